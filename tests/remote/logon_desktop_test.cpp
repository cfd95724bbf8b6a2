// Whether the greeter is the active session, asked of a logind that stands in on a private D-Bus
// and is slow to answer: the host's thread never waits on it, and the answer comes once given.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <cstdlib>

#include "remote/program/logon_desktop.h"
#include "tests/support/private_bus.h"
#include "tests/support/qt_wait.h"

namespace tavrel::remote {
namespace {

constexpr int kAnswerDelayMs = 400;

// login1's seat and session objects: their Get answers late, with the greeter's session active.
class SlowLogin : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() != QLatin1String("Get") || message.arguments().size() != 2) return false;
    QThread::msleep(kAnswerDelayMs);
    const QString name = message.arguments().at(1).toString();
    QDBusMessage reply;
    if (name == QLatin1String("ActiveSession")) {
      QDBusArgument pair;
      pair.beginStructure();
      pair << QStringLiteral("c1") << QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/c1"));
      pair.endStructure();
      reply = message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(pair))));
    } else {
      reply = message.createReply(QVariant::fromValue(QDBusVariant(QStringLiteral("greeter"))));
    }
    ++answered;
    connection.send(reply);
    return true;
  }
  std::atomic<int> answered{0};
};

// The service answers on a thread of its own.
class FakeLogind : public QThread {
 public:
  explicit FakeLogind(QString address) : address_(std::move(address)) {}
  std::atomic<bool> ready{false};
  SlowLogin login;

 protected:
  void run() override {
    {
      QDBusConnection bus = QDBusConnection::connectToBus(address_, QStringLiteral("slow-logind"));
      bus.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &login, QDBusConnection::SubPath);
      ready = bus.registerService(QStringLiteral("org.freedesktop.login1"));
      exec();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("slow-logind"));
  }

 private:
  QString address_;
};

TEST(LogonDesktop, TheGreeterCheckNeverWaitsOnTheBus) {
  int argc = 1;
  char name[] = "logon_desktop_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  test_support::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  // Read by Qt when the system bus is first used.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  FakeLogind logind(QString::fromStdString(bus.address()));
  logind.start();
  for (int i = 0; i < 500 && !logind.ready; ++i) QThread::msleep(10);  // bounds a failure only
  ASSERT_TRUE(logind.ready);

  LogonDesktopProbe probe(QStringLiteral("seat0"));
  QElapsedTimer took;
  took.start();
  EXPECT_FALSE(probe.Active()) << "no answer yet";
  for (int i = 0; i < 20; ++i) probe.Active();  // input records keep asking
  EXPECT_LT(took.elapsed(), kAnswerDelayMs / 2) << "the check waited on the bus";
  EXPECT_TRUE(test_support::WaitEvents([&] { return probe.Active(); }, std::chrono::seconds(20)));
  EXPECT_EQ(logind.login.answered, 2) << "one question at a time";
  logind.quit();
  logind.wait();
}

}  // namespace
}  // namespace tavrel::remote
