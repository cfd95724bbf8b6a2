// The built TavrelS and the links it ends itself: every one gives its socket back, whoever ended
// it and why, and links that never log on cost neither a thread each nor room for the users.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "tests/hostile/hostile_support.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::server::link_life_test {
namespace {

using namespace std::chrono_literals;
using pipe_test::PipeServer;
using testing::ClientOptions;
using testing::LogonOutcome;
using testing::TestClient;


// A socket closed with the object, and what has come on it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), greeted_(other.greeted_) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // Reads what has come; true once the peer has closed the link.
  bool Closed() {
    std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        greeted_ = true;
        continue;
      }
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
  }
  // True once the server has written to the link (its greeting): it has taken the link.
  bool Greeted() {
    Closed();
    return greeted_;
  }

 private:
  int fd_;
  bool greeted_ = false;
};

// A link to the port from the loopback address given (127.0.0.x), saying nothing.
Socket Dial(int port, const std::string& from) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s.fd() < 0 || ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "cannot dial from " << from << ": " << std::strerror(errno);
  }
  return s;
}

std::string Address(int n) { return "127.0.0." + std::to_string(2 + n); }

// `count` silent links, spread over `addresses` source addresses in turn.
std::vector<Socket> DialMany(int port, int count, int addresses) {
  std::vector<Socket> links;
  links.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) links.push_back(Dial(port, Address(i % addresses)));
  return links;
}

int CountClosed(std::vector<Socket>& links) {
  int n = 0;
  for (Socket& s : links) n += s.Closed() ? 1 : 0;
  return n;
}

using User = PipeServer::UserRow;

class LinkLife : public ::testing::Test {
 protected:
  // A server whose logons need an account, with `count` users; `arguments` go to the program.
  void Start(int count, const std::vector<std::string>& arguments = {}) {
    server_.Configure([](store::ServerSettings& s) {
      s.Encrypt = 106;
      s.UserAccounts = true;
      s.ConsoleAccounts = true;
    });
    server_.AddAccounts({{"boss", cEncryptString("right"), true, false}});
    for (int i = 0; i < count; ++i) {
      users_.push_back({CreateUniqueID(), "user" + std::to_string(i), "pass-" + std::to_string(i), "User"});
    }
    server_.AddUsers(users_);
    server_.AddArguments(arguments);
    server_.Start();
  }

  LogonOutcome LogOn(const User& u, const std::string& password) {
    LogonOutcome outcome = LogonOutcome::kTimeout;
    auto client = testing::Logon("127.0.0.1", server_.client_port(), u.uid, u.account, password, "", {}, &outcome);
    if (outcome != LogonOutcome::kApproved && client) {
      EXPECT_TRUE(client->WaitClosed(30s)) << u.account;
    }
    return outcome;
  }

  // Waits until the server holds at most `most` open files; says how many it held last.
  bool WaitOpenFiles(int most, int& last) const {
    return life_test::WaitUntil([&] { return (last = OpenFiles(server_.pid())) <= most; }, 30s);
  }

  PipeServer server_{"links"};
  std::vector<User> users_;
};

// Links the server closes before their logon (out of time, or for newer links of the same
// address), refused logons and a refused console: once their peers have seen the end, the
// server's open files are back where they were.
TEST_F(LinkLife, EveryLinkTheServerEndsGivesBackItsSocket) {
  Start(4, {"/TCP_TIMEOUT=3000"});
  // The tables a logon opens stay open: they are counted before.
  ASSERT_EQ(LogOn(users_[0], users_[0].password), LogonOutcome::kApproved);
  int last = 0;
  ASSERT_TRUE(WaitOpenFiles(1 << 20, last));
  const int before = last;

  // 300 from one address pass its bound of 256 at once; the rest and 120 more from 24 others
  // wait out their three seconds.
  std::vector<Socket> silent = DialMany(server_.client_port(), 300, 1);
  std::vector<Socket> spread = DialMany(server_.client_port(), 120, 24);
  for (auto& s : spread) silent.push_back(std::move(s));
  EXPECT_TRUE(life_test::WaitUntil([&] { return CountClosed(silent) == static_cast<int>(silent.size()); }, 30s))
      << CountClosed(silent) << " of " << silent.size() << " closed";
  EXPECT_TRUE(server_.WaitLog("Security: 127.0.0.2 holds 256 links that have not logged on; its oldest are closed."));

  // Wrong passwords of three accounts, and a console with a wrong password.
  std::vector<std::thread> guesses;
  for (int i = 1; i <= 3; ++i) {
    guesses.emplace_back([&, i] { EXPECT_EQ(LogOn(users_[i], "wrong"), LogonOutcome::kLogonFailed); });
  }
  for (auto& t : guesses) t.join();
  auto console = testing::TestConsole::Connect("127.0.0.1", server_.console_port());
  ASSERT_TRUE(console);
  EXPECT_NE(testing::RunConsoleHandshake(*console, "boss", "wrong"), testing::ConsoleOutcome::kApproved);
  EXPECT_TRUE(console->WaitClosed(30s));

  EXPECT_TRUE(WaitOpenFiles(before + 5, last)) << "before " << before << ", now " << last;
  std::cout << "FIGURES: open files before " << before << ", after " << silent.size() + 4
            << " links the server ended: " << last << std::endl;
  silent.clear();
  EXPECT_EQ(LogOn(users_[0], users_[0].password), LogonOutcome::kApproved);
}

// Silent links from 24 addresses are served by the poll threads, not by a thread each; beyond
// the bound of all pre-logon links (half the descriptors the server may open) the oldest go
// first, and a user still logs on.
TEST_F(LinkLife, LinksThatNeverLogOnHoldNoThreadAndTheOldestGoFirst) {
  Start(1);
  const pid_t pid = server_.pid();
  // 640 descriptors: at most 320 links before their logon.
  const rlimit files{640, 640};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &files, nullptr), 0) << std::strerror(errno);
  const int threads_before = Threads(pid);
  const std::int64_t resident_before = ResidentKiB(pid);

  std::vector<Socket> links = DialMany(server_.client_port(), 480, 24);
  // Every link taken: the newest 320 greeted and open, the oldest 160 closed.
  const auto newest_open = [&] {
    for (std::size_t i = 160; i < links.size(); ++i) {
      if (!links[i].Greeted() || links[i].Closed()) return false;
    }
    return true;
  };
  ASSERT_TRUE(life_test::WaitUntil(newest_open, 30s));
  const int threads = Threads(pid);
  const std::int64_t resident = ResidentKiB(pid);
  std::cout << "FIGURES: 480 silent links from 24 addresses: threads " << threads_before << " -> " << threads
            << ", resident KiB " << resident_before << " -> " << resident << std::endl;
  EXPECT_LT(threads, 64);
  EXPECT_LT(resident - resident_before, 200 << 10);
  int first_closed = 0;
  EXPECT_TRUE(life_test::WaitUntil([&] {
    first_closed = 0;
    for (std::size_t i = 0; i < 160; ++i) first_closed += links[i].Closed() ? 1 : 0;
    return first_closed == 160;
  }, 20s)) << first_closed << " of the oldest 160 closed";
  EXPECT_TRUE(server_.WaitLog("Security: 320 links have not logged on; the oldest are closed."));

  EXPECT_EQ(LogOn(users_[0], users_[0].password), LogonOutcome::kApproved);
}

}  // namespace
}  // namespace tavrel::server::link_life_test
