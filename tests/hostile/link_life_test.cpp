// The built TavrelS and the links it ends itself: every one gives its socket back, whoever ended
// it and why, and links that never log on, on any of its ports, cost neither a thread each nor
// room for the users.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "tests/hostile/hostile_support.h"
#include "tests/server_pipes/pipe_peer.h"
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
  // A server whose logons need an account, with `count` users; `arguments` go to the program,
  // `change` to its settings.
  void Start(int count, const std::vector<std::string>& arguments = {},
             const std::function<void(store::ServerSettings&)>& change = {}) {
    server_.Configure([&](store::ServerSettings& s) {
      s.Encrypt = 106;
      s.UserAccounts = true;
      s.ConsoleAccounts = true;
      if (change) change(s);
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

// Silent links, as many as the environment says (480 unless TAVREL_SILENT_LINKS says otherwise);
// the server program may be another build's (TAVREL_SILENT_SERVER), to take the same figures of it.
int SilentLinkCount() {
  const char* text = std::getenv("TAVREL_SILENT_LINKS");
  const int value = text != nullptr ? std::atoi(text) : 0;
  // Whole rounds of the 24 addresses, so that each address closes its own oldest.
  return value > 0 ? (value + 23) / 24 * 24 : 480;
}

struct SilentPort {
  const char* name;
  int (PipeServer::*port)() const;
};

void PrintTo(const SilentPort& port, std::ostream* out) { *out << port.name; }

class SilentLinks : public LinkLife, public ::testing::WithParamInterface<SilentPort> {};

// Silent links from 24 addresses to a port are served by the poll threads, not by a thread (or
// two) each; beyond the bound of all pre-logon links (half the descriptors the server may open)
// the oldest go first. Meanwhile the owner gets in at once: a user, root's console (on the
// kernel's word), a configured pipe.
TEST_P(SilentLinks, HoldNoThreadAndTheOldestGoFirstWhileTheOwnerGetsIn) {
  const SilentPort& p = GetParam();
  if (const char* other = std::getenv("TAVREL_SILENT_SERVER"); other != nullptr && *other != '\0') {
    server_.UseProgram(other);
  }
  server_.AddPipes({pipe_test::Pipe("Back", "127.0.0.1", "")});
  // Root's console logs on without an account.
  Start(1, {}, [](store::ServerSettings& s) { s.ConsoleAccounts = false; });
  const pid_t pid = server_.pid();
  const int count = SilentLinkCount();
  // As many descriptors as two links each: the table holds `count` links before their logon.
  const rlimit files{static_cast<rlim_t>(2 * count), static_cast<rlim_t>(2 * count)};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &files, nullptr), 0) << std::strerror(errno);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  const int port = (server_.*p.port)();
  const int threads_before = Threads(pid);
  const std::int64_t resident_before = ResidentKiB(pid);

  std::vector<Socket> links = DialMany(port, count, 24);
  const auto open_from = [&](std::size_t first) {
    for (std::size_t i = first; i < links.size(); ++i) {
      if (!links[i].Greeted() || links[i].Closed()) return false;
    }
    return true;
  };
  ASSERT_TRUE(life_test::WaitUntil([&] { return open_from(0); }, 60s));
  const int threads = Threads(pid);
  const std::int64_t resident = ResidentKiB(pid);
  std::cout << "FIGURES: " << count << " silent " << p.name << " links from 24 addresses: threads " << threads_before
            << " -> " << threads << ", resident KiB " << resident_before << " -> " << resident << std::endl;
  EXPECT_LE(threads - threads_before, 20);
  EXPECT_LE(resident - resident_before, std::int64_t{64} << 10);

  // Half as many again: every one taken, the oldest closed for them.
  const int more = count / 2;
  std::vector<Socket> newer = DialMany(port, more, 24);
  for (auto& s : newer) links.push_back(std::move(s));
  ASSERT_TRUE(life_test::WaitUntil([&] { return open_from(static_cast<std::size_t>(more)); }, 60s));
  int first_closed = 0;
  EXPECT_TRUE(life_test::WaitUntil([&] {
    first_closed = 0;
    for (int i = 0; i < more; ++i) first_closed += links[static_cast<std::size_t>(i)].Closed() ? 1 : 0;
    return first_closed == more;
  }, 20s)) << first_closed << " of the oldest " << more << " closed";
  EXPECT_TRUE(server_.WaitLog("Security: " + std::to_string(count) + " links have not logged on; the oldest are closed."));

  const auto started = std::chrono::steady_clock::now();
  if (port == server_.client_port()) {
    EXPECT_EQ(LogOn(users_[0], users_[0].password), LogonOutcome::kApproved);
  } else if (port == server_.console_port()) {
    auto console = testing::TestConsole::Connect("127.0.0.1", port);
    ASSERT_TRUE(console);
    EXPECT_EQ(testing::RunConsoleHandshake(*console, "", ""), testing::ConsoleOutcome::kApproved);
  } else {
    EXPECT_TRUE(pipe_test::ScriptedPipePeer::Dial(port, CreateUniqueID(), "Back"));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << "FIGURES: the owner beside " << count << " silent " << p.name << " links in "
            << std::chrono::duration<double>(took).count() << " s" << std::endl;
  EXPECT_LE(took, 5s);
}

INSTANTIATE_TEST_SUITE_P(Ports, SilentLinks,
                         ::testing::Values(SilentPort{"client", &PipeServer::client_port},
                                           SilentPort{"console", &PipeServer::console_port},
                                           SilentPort{"pipe", &PipeServer::pipe_port}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::server::link_life_test
