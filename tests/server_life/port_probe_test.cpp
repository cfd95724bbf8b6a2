// Who holds a port: the kernel's socket tables and the processes' descriptors, as small fixture
// folders standing in for /proc; whether the one that listens is a Tavrel Server; and the
// greeting probe against a silent listener and a closed port on 127.0.0.1.
#include "server/life/port_probe.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/server_life/life_test_support.h"
#include "tests/support/loopback.h"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One row: own port 0x88B8 (35000) unless told, state, inode and owner as given.
std::string Row(const std::string& local, const std::string& state, const std::string& inode,
                const std::string& owner = "998") {
  return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000   " + owner +
         "        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}

class PortHolderTables : public ::testing::Test {
 protected:
  void Table(const std::string& name, const std::string& rows) { std::ofstream(root_ / name) << kHeading << rows; }
  // A process with a descriptor that is the socket of `inode`.
  void Process(const std::string& pid, const std::string& name, const std::string& inode) {
    const fs::path fd = fs::path(root_ / "proc") / pid / "fd";
    fs::create_directories(fd);
    fs::create_symlink("socket:[" + inode + "]", fd / "3");
    std::ofstream(fs::path(root_ / "proc") / pid / "comm") << name << "\n";
  }
  // Whom it runs as.
  void RunsAs(const std::string& pid, uid_t user) {
    std::ofstream(fs::path(root_ / "proc") / pid / "status")
        << "Name:\tx\nUid:\t" << user << "\t" << user << "\t" << user << "\t" << user << "\nGid:\t0\t0\t0\t0\n";
  }
  // Its program: a file of that name, owned by this test's user.
  void Program(const std::string& pid, const std::string& name) {
    const fs::path file = root_ / name;
    std::ofstream(file) << "program\n";
    fs::create_symlink(file, fs::path(root_ / "proc") / pid / "exe");
  }
  std::optional<PortHolder> Find(int port) { return FindPortHolder(port, root_ / "tcp", root_ / "proc"); }
  life_test::TempFolder root_{"tavrel-port-holder"};
};

TEST_F(PortHolderTables, AListenerIsNamedBeforeAConnectionAndIPv6RowsCount) {
  Table("tcp", Row("0100007F:88B8", "01", "111") + Row("0100007F:88B9", "0A", "222"));
  Table("tcp6", Row("00000000000000000000000000000000:88B8", "0A", "333"));
  Process("40", "curl", "111");
  Process("41", "nc", "333");
  const auto holder = Find(35000);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, 41);
  EXPECT_EQ(HolderText(*holder), "nc (process 41)");
  EXPECT_FALSE(Find(35002)) << "no socket of that port";
  // Listed, but its process out of sight: held, by nobody we can name.
  const auto unseen = Find(35001);
  ASSERT_TRUE(unseen);
  EXPECT_EQ(unseen->pid, 0);
  EXPECT_EQ(HolderText(*unseen), "");
}

// A Tavrel Server is known by the program that holds the listening socket and the user it runs
// as, never by what it answers: a program of another name (or of a name its owner may have given
// it), the same program run by another user, and a socket of another user whose process is out
// of sight (root's too) are waited for. Only one of this server's user or of the service's
// account, out of sight, is asked for its greeting (a silent one here).
TEST_F(PortHolderTables, AServerIsKnownByItsProgramAndItsUserAndAStrangersSocketIsNone) {
  test_support::HeldPort silent;
  ASSERT_GT(silent.port(), 0);
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", silent.port());
  Table("tcp", Row("0100007F:88B8", "01", "100") + Row("0100007F:88B8", "0A", "111") +
                   Row("0100007F:88B9", "0A", "222") + Row("0100007F:88BA", "0A", "333") +
                   Row("0100007F:88BB", "0A", "444", "1000") + Row(local, "0A", "555", "998") +
                   Row("0100007F:88BC", "0A", "666") + Row("0100007F:88BE", "0A", "777", "1000") +
                   Row("0100007F:88BF", "0A", "888", "997") + Row("0100007F:88C0", "0A", "999", "0"));
  Table("tcp6", "");
  Process("1", "systemd", "111");
  RunsAs("1", 0);
  Process("40", "TavrelS", "111");
  Program("40", "TavrelS");
  RunsAs("40", 998);
  Process("41", "nc", "222");
  Program("41", "nc");
  RunsAs("41", 998);
  Process("42", "TavrelS", "333");
  Program("42", "tavrel-copy");
  RunsAs("42", 998);
  const fs::path own = root_ / "own-program";
  std::ofstream(own) << "us\n";
  Process("43", "renamed", "666");
  fs::create_symlink(own, root_ / "proc/43/exe");
  RunsAs("43", 998);
  // This very program, as another user runs it (a copy of its file or the installed one).
  Process("44", "TavrelS", "777");
  fs::create_symlink(own, root_ / "proc/44/exe");
  RunsAs("44", 1000);
  Process("45", "TavrelS", "888");
  fs::create_symlink(own, root_ / "proc/45/exe");
  RunsAs("45", 997);
  const ProcessTables where{root_ / "tcp", root_ / "proc", own, 998, 997};
  const struct {
    int port;
    PortAnswer answer;
    std::string holder;
  } cases[] = {
      {35000, PortAnswer::kServer, ""},                     // the service manager beside the server
      {35001, PortAnswer::kOther, "nc (process 41)"},       // another program
      {35002, PortAnswer::kOther, "TavrelS (process 42)"},  // named so, but another program
      {35003, PortAnswer::kOther, "a program of user 1000"},
      {silent.port(), PortAnswer::kOther, "a program of user 998"},
      {35004, PortAnswer::kServer, ""},  // this very program, by any name
      {35005, PortAnswer::kNobody, ""},
      {35006, PortAnswer::kOther, "TavrelS (process 44)"},  // another user's server
      {35007, PortAnswer::kServer, ""},                     // the service's server
      {35008, PortAnswer::kOther, "a program of user 0"},   // root's, out of sight
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const PortListener listener = WhoListens(c.port, 200ms, where);
    EXPECT_EQ(listener.answer, c.answer);
    EXPECT_EQ(listener.holder, c.holder);
  }
}

TEST(GreetingProbe, ASilentListenerIsNoServerAndAClosedPortIsNobody) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = test_support::BindLoopback(silent, 0, 4);
  ASSERT_GT(port, 0);
  // A listener that closes the link without a word.
  GreetingProbe closing(port);
  const int accepted = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  EXPECT_EQ(closing.Poll(5s), PortAnswer::kOther);
  EXPECT_EQ(ProbePort(port, 100ms), PortAnswer::kWaiting);
  ::close(silent);
  EXPECT_EQ(ProbePort(port, 5s), PortAnswer::kNobody);
}

}  // namespace
}  // namespace tavrel::server
