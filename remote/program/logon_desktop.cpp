#include "remote/program/logon_desktop.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace tavrel::remote {
namespace {

constexpr char kLogin1[] = "org.freedesktop.login1";
// Long enough for a busy bus, short enough not to stall the host when logind does not answer.
constexpr int kCallTimeoutMs = 500;
constexpr qint64 kAnswerKeptMs = 200;

// One property of a login1 object, or an invalid variant.
QVariant Property(const QString& path, const QString& interface, const QString& name) {
  QDBusMessage get = QDBusMessage::createMethodCall(kLogin1, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
  get << interface << name;
  const QDBusMessage reply = QDBusConnection::systemBus().call(get, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

}  // namespace

LogonDesktopProbe::LogonDesktopProbe(QString seat) {
  if (seat.isEmpty()) seat = qEnvironmentVariable("XDG_SEAT");
  if (seat.isEmpty()) seat = QStringLiteral("seat0");
  seat_path_ = QStringLiteral("/org/freedesktop/login1/seat/") + seat;
}

bool LogonDesktopProbe::Active() {
  if (!asked_.isValid() || asked_.elapsed() >= kAnswerKeptMs) {
    active_ = Ask();
    asked_.start();
  }
  return active_;
}

bool LogonDesktopProbe::Ask() const {
  if (!QDBusConnection::systemBus().isConnected()) return false;
  // ActiveSession is a (session id, object path) pair; no active session gives an empty id.
  const QVariant active = Property(seat_path_, QStringLiteral("org.freedesktop.login1.Seat"), QStringLiteral("ActiveSession"));
  if (!active.canConvert<QDBusArgument>()) return false;
  const QDBusArgument pair = active.value<QDBusArgument>();
  if (pair.currentSignature() != QLatin1String("(so)")) return false;
  QString id;
  QDBusObjectPath session;
  pair.beginStructure();
  pair >> id >> session;
  pair.endStructure();
  if (id.isEmpty() || session.path().isEmpty()) return false;
  return Property(session.path(), QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("Class")).toString() ==
         QLatin1String("greeter");
}

}  // namespace tavrel::remote
