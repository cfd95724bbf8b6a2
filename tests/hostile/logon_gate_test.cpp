// The built TavrelS's logon gate as attackers meet it: guessers beside the owner and spread over
// 64 addresses, fresh UIDs under the global code, clients with a stale code behind the owner's
// address, a kill and a restart, a flood of links waiting for their turn, and other users of the
// machine failing their consoles beside root's. Each case gives the owner's logon time as its
// figure; the guesses checked follow the gate's pace however they come.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "tests/hostile/hostile_support.h"
#include "tests/server_pipes/pipe_process.h"

namespace tavrel::server::gate_test {
namespace {

using namespace std::chrono_literals;
using pipe_test::PipeServer;
using testing::ClientOptions;
using testing::LogonOutcome;
using testing::TestClient;
using Clock = std::chrono::steady_clock;

// How long each phase of a case guesses, and the most checks of one pace in it: three at once,
// then after about 1, 2, 4 and 8 seconds (and the next at about 15).
constexpr auto kWindow = 15s;
constexpr int kChecksInWindow = 8;
// The owner's logon time that counts as "at once", on a loaded machine.
constexpr auto kOwnerTime = 2s;

constexpr char kAccountCheck[] = "Security: A user attempted to logon with an invalid account alice from ";
constexpr char kCodeCheck[] = "Security: An invalid global security code was received from ";

std::string Address(int n) { return "127.0.0." + std::to_string(2 + n); }

// The server program under test: this build's, or the one TAVREL_GATE_SERVER names (to take
// the same figures of another build).
void ChooseProgram(PipeServer& server) {
  if (const char* other = std::getenv("TAVREL_GATE_SERVER"); other != nullptr && *other != '\0') {
    server.UseProgram(other);
  }
}

int Mentions(const PipeServer& server, std::string_view text) {
  const auto lines = server.Log();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

// Threads that run until the group goes out of scope, however the test left it.
class Crowd {
 public:
  ~Crowd() { stop_ = true; }
  template <class Body>
  void Add(Body body) {
    threads_.emplace_back(std::move(body));
  }
  const std::atomic<bool>& stop() const { return stop_; }
  void Stop() {
    stop_ = true;
    threads_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
};

// One guess from `source`: the whole handshake, then its answer awaited for `patience` at most
// (a guesser that gives up waiting leaves), or until told to stop.
void Guess(int port, const std::string& source, const std::string& uid, const std::string& account,
           const std::string& password, const std::string& code, Clock::duration patience,
           const std::atomic<bool>& stop) {
  ClientOptions from;
  from.source_address = source;
  auto link = TestClient::Connect("127.0.0.1", port, from);
  if (!link || !link->ReadConnect() || !link->SendIdentify() || !link->ReadLogonRequest() ||
      !link->SendLogon(uid, account, password, code)) {
    return;
  }
  const auto give_up = Clock::now() + patience;
  while (!stop && Clock::now() < give_up && !link->peer().closed()) {
    if (link->Read(100ms)) return;
  }
}

struct Attack {
  const char* name;
  bool code;          // guesses of the global code (accounts off), else of alice's password
  int addresses;      // guessing addresses besides the owner's; 0: the owner's own, 127.0.0.1
  int links;          // links each address keeps guessing on
  bool restart;       // a second phase after the server is killed and started again
  bool owner_bound;   // the owner is in at once every time (else its time is only shown)
};

class LogonGateAttack : public ::testing::TestWithParam<Attack> {
 protected:
  void SetUp() override {
    const Attack& a = GetParam();
    ChooseProgram(server_);
    server_.Configure([&](store::ServerSettings& s) {
      s.Encrypt = 106;
      s.UserAccounts = !a.code;
      s.GlobalCode = a.code ? "the-code" : "";
    });
    server_.AddUsers({{owner_uid_, "alice", "right", "Alice"}});
    server_.Start();
    // The owner logs on from its own address: it is known there from now on.
    ASSERT_EQ(OwnerLogon(), LogonOutcome::kApproved);
  }

  LogonOutcome OwnerLogon() {
    const Attack& a = GetParam();
    LogonOutcome outcome = LogonOutcome::kTimeout;
    testing::Logon("127.0.0.1", server_.client_port(), owner_uid_, a.code ? "" : "alice", a.code ? "" : "right",
                   a.code ? "the-code" : "", {}, &outcome);
    return outcome;
  }

  // The owner's logon as its client makes it: asked to come back later, it comes back a second
  // on, until `within`. The time it took, none when it did not get in.
  std::optional<Clock::duration> OwnerIn(Clock::duration within) {
    const auto started = Clock::now();
    while (Clock::now() - started < within) {
      const LogonOutcome outcome = OwnerLogon();
      if (outcome == LogonOutcome::kApproved) return Clock::now() - started;
      if (outcome != LogonOutcome::kDisconnected) break;
      std::this_thread::sleep_for(1s);
    }
    return std::nullopt;
  }

  // Guessers at work for a window while the owner logs on ten times.
  void Phase(const char* phase) {
    const Attack& a = GetParam();
    const char* check = a.code ? kCodeCheck : kAccountCheck;
    const int checked_before = Mentions(server_, check);
    std::atomic<int> serial{0};
    Crowd guessers;
    const std::atomic<bool>& stop = guessers.stop();
    const auto started = Clock::now();
    const int addresses = std::max(1, a.addresses);
    for (int n = 0; n < addresses * a.links; ++n) {
      const std::string from = a.addresses == 0 ? "127.0.0.1" : Address(n % addresses);
      // Half the links wait for their answers, half give up soon.
      const Clock::duration patience = n % 2 == 0 ? Clock::duration(30s) : Clock::duration(300ms);
      guessers.Add([&, from, patience] {
        while (!stop) {
          const int guess = serial++;
          // Under the code, a fresh UID each time.
          const std::string uid = a.code ? CreateUniqueID() : owner_uid_;
          Guess(server_.client_port(), from, uid, a.code ? "" : "alice", "guess-" + std::to_string(guess),
                a.code ? "stale-code" : "", patience, stop);
          std::this_thread::sleep_for(100ms);
        }
      });
    }
    ASSERT_TRUE(life_test::WaitUntil([&] { return Mentions(server_, check) > checked_before; }, 30s));
    std::this_thread::sleep_for(1s);
    Clock::duration slowest{};
    int in = 0;
    for (int i = 0; i < (a.owner_bound ? 10 : 1); ++i) {
      const auto took = OwnerIn(a.owner_bound ? 10s : 20s);
      if (!took) continue;
      ++in;
      slowest = std::max(slowest, *took);
      if (a.owner_bound) {
        EXPECT_LE(*took, kOwnerTime) << phase << ", logon " << i;
      }
    }
    const auto rest = kWindow - (Clock::now() - started);
    if (rest > Clock::duration::zero()) std::this_thread::sleep_for(rest);
    const double guessed_for = std::chrono::duration<double>(Clock::now() - started).count();
    const int checked = Mentions(server_, check) - checked_before;
    guessers.Stop();
    std::cout << "FIGURES: " << a.name << " " << phase << ": owner in " << in << " of " << (a.owner_bound ? 10 : 1)
              << ", slowest " << std::chrono::duration<double>(slowest).count() << " s; " << checked
              << " guesses checked in " << guessed_for << " s of " << serial << " sent" << std::endl;
    if (a.owner_bound) {
      EXPECT_EQ(in, 10) << phase;
    }
    // Sent as fast as links open, from however many addresses, given up or not: checked at the
    // pace's times (a phase drawn out by a slow owner says nothing of the first window).
    if (guessed_for < std::chrono::duration<double>(kWindow + 5s).count()) {
      EXPECT_LE(checked, kChecksInWindow) << phase;
    }
  }

  PipeServer server_{"gate"};
  const std::string owner_uid_ = CreateUniqueID();
};

TEST_P(LogonGateAttack, GuessesComeAtThePaceAndTheOwnerGetsIn) {
  const Attack& a = GetParam();
  Phase("before a restart");
  if (!a.restart) return;
  // Killed without a word: what the gate learnt of the owner is in the tables already.
  ASSERT_TRUE(server_.Kill());
  server_.Start();
  Phase("after a restart");
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, LogonGateAttack,
    ::testing::Values(Attack{"BesideTheOwner", false, 0, 12, false, false},
                      Attack{"From64Addresses", false, 64, 1, true, true},
                      Attack{"FreshUidsUnderTheCodeFrom64Addresses", true, 64, 1, false, true},
                      Attack{"StaleCodeClientsBehindTheOwnersAddress", true, 0, 20, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Links the server holds before their logon, as many as the environment says (a few hundred
// unless TAVREL_GATE_WAITING says otherwise).
int WaitingLinks() {
  const char* text = std::getenv("TAVREL_GATE_WAITING");
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : 300;
}

// A stranger fills the table of links before their logon with links waiting for their turn,
// guessing accounts that do not exist from 64 addresses, and keeps making more: they hold no
// thread and no CPU of the server, and a user from another address logs on every time, since
// the links closed for the newcomers are the stranger's.
TEST(LogonGateFlood, WaitingLinksCostNoThreadAndShutNobodyOut) {
  const int target = WaitingLinks();
  PipeServer server("flood");
  ChooseProgram(server);
  server.Configure([](store::ServerSettings& s) {
    s.Encrypt = 106;
    s.UserAccounts = true;
  });
  const std::string user_uid = CreateUniqueID();
  server.AddUsers({{user_uid, "user", "right", "User"}});
  server.Start();
  const pid_t pid = server.pid();
  // Half the descriptors go to links before their logon: the table holds as many as the waiting.
  const rlimit files{static_cast<rlim_t>(2 * target), static_cast<rlim_t>(2 * target)};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &files, nullptr), 0) << std::strerror(errno);
  const int threads_before = Threads(pid);
  const std::int64_t resident_before = ResidentKiB(pid);

  // Guesses of a name: the first few are checked and answered, the next wait their turn.
  std::vector<std::unique_ptr<TestClient>> waiting;
  std::mutex lock;
  std::atomic<int> principal{0};
  const auto guess = [&](int name, int from) {
    ClientOptions options;
    options.source_address = Address(from % 64);
    auto link = TestClient::Connect("127.0.0.1", server.client_port(), options);
    if (!link || !link->ReadConnect() || !link->SendIdentify() || !link->ReadLogonRequest() ||
        !link->SendLogon(CreateUniqueID(), "ghost-" + std::to_string(name), "guess", "")) {
      return std::unique_ptr<TestClient>();
    }
    return link;
  };
  const auto count_waiting = [&] {
    std::lock_guard guard(lock);
    return static_cast<int>(waiting.size());
  };
  Crowd builders;
  for (int b = 0; b < 8; ++b) {
    builders.Add([&] {
      while (count_waiting() < target) {
        const int name = principal++;
        for (int i = 0; i < 3; ++i) {
          if (auto answered = guess(name, name + i)) answered->ReadSecurity();
        }
        for (int i = 0; i < 6; ++i) {
          auto link = guess(name, name + i);
          if (!link || link->Read(200ms) || link->peer().closed()) continue;
          std::lock_guard guard(lock);
          waiting.push_back(std::move(link));
        }
      }
    });
  }
  builders.Stop();
  // Links still waiting, with nothing answered yet.
  int still = 0;
  for (auto& link : waiting) {
    const bool answered = link->Read(0ms).has_value();
    still += !answered && !link->peer().closed() ? 1 : 0;
  }
  const int threads = Threads(pid);
  const std::int64_t resident = ResidentKiB(pid);
  const double cpu_before = CpuSeconds(pid);
  std::this_thread::sleep_for(2s);
  const double idle_cpu = CpuSeconds(pid) - cpu_before;
  std::cout << "FIGURES: " << still << " links waiting (" << waiting.size() << " made): threads " << threads_before
            << " -> " << threads << ", resident KiB " << resident_before << " -> " << resident
            << ", CPU over 2 s idle " << idle_cpu << " s" << std::endl;
  EXPECT_GE(still, target / 2) << "the links did not wait";
  EXPECT_LE(threads - threads_before, 20);
  EXPECT_LE(resident - resident_before, std::int64_t{64} << 10);
  EXPECT_LT(idle_cpu, 0.2) << "waiting links keep the server busy";

  // The stranger goes on making links that wait; a user elsewhere logs on twenty times.
  Crowd trickle;
  trickle.Add([&] {
    std::vector<std::unique_ptr<TestClient>> more;
    for (int n = 0; !trickle.stop(); ++n) {
      if (auto link = guess(n % std::max(1, principal.load()), n)) more.push_back(std::move(link));
    }
  });
  int in = 0;
  Clock::duration slowest{};
  for (int i = 0; i < 20; ++i) {
    LogonOutcome outcome = LogonOutcome::kTimeout;
    const auto started = Clock::now();
    testing::Logon("127.0.0.1", server.client_port(), user_uid, "user", "right", "", {}, &outcome);
    if (outcome == LogonOutcome::kApproved) {
      ++in;
      slowest = std::max(slowest, Clock::now() - started);
    }
  }
  trickle.Stop();
  std::cout << "FIGURES: user beside the flood in " << in << " of 20, slowest "
            << std::chrono::duration<double>(slowest).count() << " s" << std::endl;
  EXPECT_EQ(in, 20);
}

// Eight other users of the machine keep failing their consoles without an account while root
// logs on to its own: root's console, on the kernel's word, checks nothing and waits for no one,
// and theirs are paced as their own user, not as the machine's loopback address.
TEST(LogonGateConsoles, RootsConsoleWaitsForNoOtherLocalUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
  PipeServer server("consoles");
  ChooseProgram(server);
  server.Configure({});
  server.Start();
  const char* refused = "Security: A console of another local user attempted to logon without an account from 127.0.0.1";
  Crowd others;
  const auto started = Clock::now();
  for (int u = 0; u < 8; ++u) {
    others.Add([&] {
      while (!others.stop()) {
        auto console = testing::TestConsole::Adopt(ConnectAs(65534, server.console_port()));
        if (console) testing::RunConsoleHandshake(*console, "", "");
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ASSERT_TRUE(server.WaitLog(refused));
  std::this_thread::sleep_for(2s);
  int in = 0;
  Clock::duration slowest{};
  for (int i = 0; i < 6; ++i) {
    const auto begun = Clock::now();
    auto root = testing::TestConsole::Adopt(ConnectAs(::geteuid(), server.console_port()));
    ASSERT_TRUE(root);
    if (testing::RunConsoleHandshake(*root, "", "") == testing::ConsoleOutcome::kApproved) ++in;
    const auto took = Clock::now() - begun;
    slowest = std::max(slowest, took);
    EXPECT_LE(took, 5s) << "logon " << i;
  }
  const auto rest = kWindow - (Clock::now() - started);
  if (rest > Clock::duration::zero()) std::this_thread::sleep_for(rest);
  others.Stop();
  const int checked = Mentions(server, refused);
  std::cout << "FIGURES: root's console beside 8 other local users in " << in << " of 6, slowest "
            << std::chrono::duration<double>(slowest).count() << " s; their refusals " << checked << std::endl;
  EXPECT_EQ(in, 6);
  EXPECT_LE(checked, kChecksInWindow + 2) << "the other users' attempts were not paced";
}

}  // namespace
}  // namespace tavrel::server::gate_test
