// The platform layers of the server programs: named locks in place of named mutexes, and the
// service manager's notify socket.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/service_notify.h"
#include "platform/single_instance.h"
#include "tests/server_life/life_test_support.h"
#include "tests/support/scoped_env.h"

namespace tavrel::platform {
namespace {

using server::life_test::NotifyListener;
using server::life_test::TempFolder;

using test_support::ScopedEnv;

// With the lock-folder variable unset, a "Global\" name yields two candidate files (the shared
// lock folder, then /tmp), while a "Local\" or bare name yields one file in XDG_RUNTIME_DIR; names
// that are empty, stop at the prefix, hold a slash, are "..", or carry a backslash outside the two
// prefixes yield none.
TEST(NamedLock, NamesMapToMachineWideOrPerUserLockFiles) {
  TempFolder runtime_folder;
  ScopedEnv no_dir(kLockDirVariable, nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_folder.path().c_str());
  const std::string uid = std::to_string(::getuid());
  EXPECT_EQ(NamedLock::CandidatePaths("Global\\TavrelSOneInstance"),
            (std::vector<std::string>{"/run/lock/TavrelSOneInstance.lock", "/tmp/TavrelSOneInstance.lock"}));
  EXPECT_EQ(NamedLock::CandidatePaths("Local\\TavrelOne"),
            (std::vector<std::string>{runtime_folder.path() + "/TavrelOne.lock"}));
  EXPECT_EQ(NamedLock::CandidatePaths("TavrelOne"), NamedLock::CandidatePaths("Local\\TavrelOne"));
  for (const char* bad : {"", "Global\\", "Global\\a/b", "Local\\..", "a\\b"})
    EXPECT_TRUE(NamedLock::CandidatePaths(bad).empty()) << bad;
  TempFolder named;
  // Once the variable names a folder, every name goes straight into it, but a bare name gains the
  // user id so users sharing the folder never meet: "X" run as uid 1000 becomes X-1000.lock.
  ScopedEnv dir(kLockDirVariable, named.path().c_str());
  EXPECT_EQ(NamedLock::CandidatePaths("Global\\X"), std::vector<std::string>{named.path() + "/X.lock"});
  EXPECT_EQ(NamedLock::CandidatePaths("X"), std::vector<std::string>{named.path() + "/X-" + uid + ".lock"});
}

TEST(NamedLock, OneHolderAtATimeAcrossProcessesAndFreedWithTheHolder) {
  TempFolder folder;
  ScopedEnv dir(kLockDirVariable, folder.path().c_str());
  NamedLock first;
  ASSERT_EQ(first.Acquire("Global\\TavrelTest"), NamedLock::Result::kAcquired);
  EXPECT_EQ(first.path(), folder / "TavrelTest.lock");
  NamedLock second;
  // A second object in this same process is already refused, so holding belongs to the object, not
  // to the process.
  EXPECT_EQ(second.Acquire("Global\\TavrelTest"), NamedLock::Result::kAlreadyHeld);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.Acquire("Global\\TavrelOther"), NamedLock::Result::kAcquired) << "another name is free";

  // A child process sees the lock held, and a lock held by an ended process is free again.
  const pid_t child = ::fork();
  // The child exits 0 only when it finds the name held, which the parent reads back through
  // waitpid.
  if (child == 0) {
    NamedLock probe;
    ::_exit(probe.Acquire("Global\\TavrelTest") == NamedLock::Result::kAlreadyHeld ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Moving hands the held lock to the new object; the name stays refused to others until Release.
  NamedLock moved = std::move(first);
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(second.Acquire("Global\\TavrelTest"), NamedLock::Result::kAlreadyHeld);
  moved.Release();
  EXPECT_EQ(second.Acquire("Global\\TavrelTest"), NamedLock::Result::kAcquired);
  // A name that maps to no candidate file reports kUnavailable rather than kAlreadyHeld.
  EXPECT_EQ(NamedLock().Acquire("Global\\a/b"), NamedLock::Result::kUnavailable);
}

TEST(ServiceNotify, NotificationsReachThePathOrAbstractSocket) {
  TempFolder folder;
  {
    // Without NOTIFY_SOCKET nothing is sent, and both calls report false.
    ScopedEnv none("NOTIFY_SOCKET", nullptr);
    EXPECT_FALSE(ServiceNotifyAvailable());
    EXPECT_FALSE(NotifyService("READY=1"));
  }
  NotifyListener manager(folder / "notify");
  ScopedEnv path("NOTIFY_SOCKET", manager.path().c_str());
  EXPECT_TRUE(ServiceNotifyAvailable());
  EXPECT_TRUE(NotifyService("READY=1\nSTATUS=up"));
  EXPECT_TRUE(NotifyExtendTimeout(std::chrono::seconds(90)));
  // The extension is sent in microseconds, so 90 s becomes 90 × 1,000,000 = 90000000; WaitFor is
  // needed because the listener's thread collects datagrams on its own.
  EXPECT_TRUE(manager.WaitFor("EXTEND_TIMEOUT_USEC=90000000"));
  // Both lines travel in one datagram, and it arrives first.
  EXPECT_EQ(manager.messages().front(), "READY=1\nSTATUS=up");

  // An abstract name is written with a leading "@".
  const std::string name = "tavrel-notify-" + std::to_string(::getpid());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed struct leaves sun_path[0] at zero, which makes the name abstract; the bind length
  // counts only the name's bytes, so no trailing zeros become part of it.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  {
    ScopedEnv abstract("NOTIFY_SOCKET", ("@" + name).c_str());
    EXPECT_TRUE(NotifyService("STOPPING=1"));
  }
  char buffer[64] = {};
  // "STOPPING=1" is 10 bytes, and it is already queued once NotifyService has returned, so no wait
  // is needed.
  EXPECT_EQ(::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 10);
  EXPECT_EQ(std::string(buffer), "STOPPING=1");
  ::close(fd);

  ScopedEnv relative("NOTIFY_SOCKET", "relative/path");
  EXPECT_FALSE(NotifyService("READY=1")) << "only a path or an abstract name";
}

}  // namespace
}  // namespace tavrel::platform
