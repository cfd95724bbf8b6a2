#include "remote/program/logon_desktop.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <functional>

namespace tavrel::remote {
namespace {

constexpr char kLogin1[] = "org.freedesktop.login1";
// Long enough for a busy bus, short enough not to stall the host when logind does not answer.
constexpr int kCallTimeoutMs = 500;
constexpr qint64 kAnswerKeptMs = 200;

// Asks for one property of a login1 object; `done` gets the value, or an invalid variant, from
// the event loop once the bus answers.
void AskProperty(QObject& context, const QString& path, const QString& interface, const QString& name,
                 std::function<void(const QVariant&)> done) {
  QDBusMessage get = QDBusMessage::createMethodCall(kLogin1, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << interface << name;
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(get, kCallTimeoutMs), &context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &context,
                   [done = std::move(done)](QDBusPendingCallWatcher* call) {
                     call->deleteLater();
                     const QDBusMessage reply = call->reply();
                     if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return done({});
                     done(reply.arguments().constFirst().value<QDBusVariant>().variant());
                   });
}

// The session of an ActiveSession pair, (session id, object path); empty for none.
QString SessionPath(const QVariant& active) {
  if (!active.canConvert<QDBusArgument>()) return {};
  const QDBusArgument pair = active.value<QDBusArgument>();
  if (pair.currentSignature() != QLatin1String("(so)")) return {};
  QString id;
  QDBusObjectPath session;
  pair.beginStructure();
  pair >> id >> session;
  pair.endStructure();
  return id.isEmpty() ? QString() : session.path();
}

}  // namespace

LogonDesktopProbe::LogonDesktopProbe(QString seat) {
  if (seat.isEmpty()) seat = qEnvironmentVariable("XDG_SEAT");
  if (seat.isEmpty()) seat = QStringLiteral("seat0");
  seat_path_ = QStringLiteral("/org/freedesktop/login1/seat/") + seat;
  // Asked at once, so that the first input record already finds an answer.
  Ask();
}

LogonDesktopProbe::~LogonDesktopProbe() = default;

bool LogonDesktopProbe::Active() {
  // Every input record asks, on the host's own thread: the answer is the last one the bus gave,
  // and a fresh one is asked for without waiting for it.
  if (!asking_ && (!asked_.isValid() || asked_.elapsed() >= kAnswerKeptMs)) Ask();
  return active_;
}

void LogonDesktopProbe::Ask() {
  if (!QDBusConnection::systemBus().isConnected()) {
    active_ = false;
    asked_.start();
    return;
  }
  asking_ = true;
  const auto answer = [this](bool greeter) {
    active_ = greeter;
    asking_ = false;
    asked_.start();
  };
  AskProperty(context_, seat_path_, QStringLiteral("org.freedesktop.login1.Seat"), QStringLiteral("ActiveSession"),
              [this, answer](const QVariant& active) {
                const QString session = SessionPath(active);
                if (session.isEmpty()) return answer(false);
                AskProperty(context_, session, QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Class"),
                            [answer](const QVariant& kind) { answer(kind.toString() == QLatin1String("greeter")); });
              });
}

}  // namespace tavrel::remote
