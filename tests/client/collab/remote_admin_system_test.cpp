// The machine's side of remote administration: logind reached over a private D-Bus standing in
// for the system bus (a fake login1 service that records each call and can refuse), and the
// processes of /proc with their owner and the end signal.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client/collab/remote_admin_system.h"
#include "tests/support/private_bus.h"

namespace tavrel::client {
namespace {

struct Calls {
  std::mutex lock;
  std::vector<std::string> made;
  std::atomic<bool> refuse{false};
  void Add(std::string call) {
    std::lock_guard hold(lock);
    made.push_back(std::move(call));
  }
  std::vector<std::string> Take() {
    std::lock_guard hold(lock);
    return std::exchange(made, {});
  }
};

class FakeManager : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
 public:
  explicit FakeManager(Calls& calls) : calls_(calls) {}
 public slots:
  void Reboot(bool interactive) { Take("Reboot", interactive); }
  void PowerOff(bool interactive) { Take("PowerOff", interactive); }
  QDBusObjectPath GetSessionByPID(uint pid) {
    calls_.Add("GetSessionByPID " + std::to_string(pid));
    return QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/session/_37"));
  }

 private:
  void Take(const char* name, bool interactive) {
    calls_.Add(std::string(name) + (interactive ? " interactive" : ""));
    if (calls_.refuse) sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), QStringLiteral("no"));
  }
  Calls& calls_;
};

class FakeSession : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
 public:
  explicit FakeSession(Calls& calls) : calls_(calls) {}
 public slots:
  void Terminate() { calls_.Add("Terminate"); }

 private:
  Calls& calls_;
};

// The fake service answers on a thread of its own: the client's calls block until answered.
class FakeLogind : public QThread {
 public:
  FakeLogind(QString address, Calls& calls) : address_(std::move(address)), calls_(calls) {}
  std::atomic<bool> ready{false};

 protected:
  void run() override {
    {
      QDBusConnection bus = QDBusConnection::connectToBus(address_, QStringLiteral("fake-logind"));
      FakeManager manager(calls_);
      FakeSession session(calls_);
      bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &manager, QDBusConnection::ExportAllSlots);
      bus.registerObject(QStringLiteral("/org/freedesktop/login1/session/_37"), &session,
                         QDBusConnection::ExportAllSlots);
      ready = bus.registerService(QStringLiteral("org.freedesktop.login1"));
      exec();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
  }

 private:
  QString address_;
  Calls& calls_;
};

using test_support::PrivateBus;

TEST(RemoteAdminSystem, LogindTakesEachActionAndItsRefusalIsAFailure) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  // Read by Qt when the system bus is first used.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  Calls calls;
  FakeLogind logind(QString::fromStdString(bus.address()), calls);
  logind.start();
  for (int i = 0; i < 500 && !logind.ready; ++i) QThread::msleep(10);  // bounds a failure only
  ASSERT_TRUE(logind.ready);

  const auto power = MakeLogindPower();
  struct Case {
    PowerAction action;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {PowerAction::kReboot, {"Reboot"}},
      {PowerAction::kPowerOff, {"PowerOff"}},
      {PowerAction::kLogOff, {"GetSessionByPID " + std::to_string(::getpid()), "Terminate"}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(power->Exit(c.action, true));
    EXPECT_EQ(calls.Take(), c.calls);
  }
  calls.refuse = true;
  EXPECT_FALSE(power->Exit(PowerAction::kReboot, false));
  EXPECT_EQ(calls.Take(), std::vector<std::string>{"Reboot"});
  logind.quit();
  logind.wait();
}

TEST(RemoteAdminSystem, ProcessesOfTheUserEndOnRequest) {
  const auto processes = MakeProcProcesses();
  EXPECT_EQ(processes->Owner(::getpid()), static_cast<std::int64_t>(::getuid()));
  EXPECT_EQ(processes->Owner(0), -1);
  EXPECT_EQ(processes->Owner(1 << 30), -1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(processes->Owner(child), static_cast<std::int64_t>(::getuid()));
  EXPECT_TRUE(processes->Terminate(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(processes->Terminate(child));
}

}  // namespace
}  // namespace tavrel::client

#include "remote_admin_system_test.moc"
