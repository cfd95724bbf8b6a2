// The built TavrelS's logon gate as attackers meet it: guessers beside the owner, spread over
// 64 addresses or over addresses never used before, one link at a time or many, spraying many
// accounts from one address, fresh UIDs under the global code, clients with a stale code behind
// the owner's address, a kill and a restart, floods of waiting links, of over-long names and of
// fresh UIDs, users of one NAT address coming back at once, and other users of the machine
// failing their consoles beside root's. Each case gives the owner's logon time (or the server's
// memory and log) as its figure; the guesses checked follow the gate's pace however they come.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "server/road/logon.h"
#include "server/store/known_logons.h"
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

// The most checks of one pace in the test's window of 15 seconds at the server's own pace: three at once, then after
// about 1, 2, 4 and 8 seconds (and the next at about 15).
constexpr int kChecksInWindow = 8;
// The owner's logon time that counts as "at once", on a loaded machine.
constexpr auto kOwnerTime = 2s;
// The longest wait of a pace, and what the cases that scale the pace's times down scale it by.
constexpr auto kLongestWait = 60s;
constexpr double kShortPace = 0.05;

// A sanitized server keeps freed memory aside for a while: its resident size says nothing of ours.
#ifdef TAVREL_SANITIZED_BUILD
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string Address(int n) { return "127.0.0." + std::to_string(2 + n); }
// Addresses nobody used before: the n-th of a block of its own.
std::string FreshAddress(int block, int n) {
  return "127." + std::to_string(block) + "." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

// The server program under test: this build's, or the one TAVREL_GATE_SERVER names (to take
// the same figures of another build).
void ChooseProgram(PipeServer& server) {
  if (const char* other = std::getenv("TAVREL_GATE_SERVER"); other != nullptr && *other != '\0') {
    server.UseProgram(other);
  }
}

// The server under test with accounts on, its users in the tables, started.
void StartWithAccounts(PipeServer& server, const std::vector<PipeServer::UserRow>& users) {
  ChooseProgram(server);
  server.Configure([](store::ServerSettings& s) {
    s.Encrypt = 106;
    s.UserAccounts = true;
  });
  server.AddUsers(users);
  server.Start();
}

// A count the environment may set for a longer measurement (bench/README), else the test's own.
double FromEnvironment(const char* name, double fallback) {
  const char* text = std::getenv(name);
  const double value = text != nullptr ? std::atof(text) : 0;
  return value > 0 ? value : fallback;
}

// How long each phase of a case guesses (TAVREL_GATE_SECONDS), and the scale of the pace for the
// cases that need minutes of guessing (TAVREL_GATE_SCALE; 1 guesses at the server's own pace).
Clock::duration Window() {
  static const auto window = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(FromEnvironment("TAVREL_GATE_SECONDS", 15)));
  return window;
}
bool WindowIsTheTests() { return std::getenv("TAVREL_GATE_SECONDS") == nullptr; }

std::uintmax_t FileBytes(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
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
  // Waits for every thread to end of itself.
  void Join() { threads_.clear(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
};

// LogonFailed in the server's UserLogon: the password was wrong.
constexpr std::int32_t kLogonFailedTag = 137;

// What became of one guess.
enum class Answer {
  kChecked,  // the secret was checked and found wrong
  kRefused,  // told to come back later, nothing checked
  kNone,     // given up, or the link went before an answer
};

// One guess from `source`: the whole handshake, then its answer awaited for `patience` at most
// (a guesser that gives up waiting leaves), or until told to stop.
Answer Guess(int port, const std::string& source, const std::string& uid, const std::string& account,
             const std::string& password, const std::string& code, Clock::duration patience,
             const std::atomic<bool>& stop, bool account_logon = false) {
  ClientOptions from;
  from.source_address = source;
  from.account_logon = account_logon;
  // Long names go in lines a link before its logon may send.
  from.line_bytes = 1024;
  auto link = TestClient::Connect("127.0.0.1", port, from);
  if (!link || !link->ReadConnect() || !link->SendIdentify() || !link->ReadLogonRequest() ||
      !link->SendLogon(uid, account, password, code)) {
    return Answer::kNone;
  }
  const auto give_up = Clock::now() + patience;
  while (!stop && Clock::now() < give_up && !link->peer().closed()) {
    const auto received = link->Read(100ms);
    if (!received) continue;
    // A wrong password is asked again, a wrong code is told so before the link closes.
    if (received->number == testing::client_msg::kMsg ||
        (received->number == testing::client_msg::kUserLogon && received->record.cGetBoolean(kLogonFailedTag))) {
      return Answer::kChecked;
    }
    if (received->number == testing::client_msg::kUserDisconnect) return Answer::kRefused;
  }
  return Answer::kNone;
}

// Where the guesses come from.
enum class From {
  kOwnersAddress,   // 127.0.0.1, where the owner logged on before
  kAddresses,       // 127.0.0.2 on, as many as the case says
  kFreshAddresses,  // each guess from an address never used before
};

// What the owner's logons must show.
enum class Bound {
  kShown,          // only its time is shown
  kAtOnce,         // in at once, every time
  kLongestWaits,   // never refused, and in within about as many of the pace's longest waits as
                   // the case says
};

struct Attack {
  const char* name;
  bool code;         // guesses of the global code (accounts off) with fresh UIDs, else passwords
  From from;
  int addresses;     // kAddresses: how many
  int links;         // links each address keeps guessing on
  int names;         // accounts guessed in turn (spraying); 1: alice's alone
  bool restart;      // a second phase after the server is killed and started again
  bool owner_moves;  // the owner logs on from a new address each time
  double scale;      // the pace's times scaled down by this (1: the server's own)
  Bound bound;
  int most_checks;   // guesses checked in a window at most
  bool fresh_uids = false;   // passwords guessed under a fresh UID each time, not the owner's
  int waits = 2;             // kLongestWaits: how many
  bool names_known = false;  // the accounts guessed logged on from the guessers' address before
};

void PrintTo(const Attack& attack, std::ostream* out) { *out << attack.name; }

class LogonGateAttack : public ::testing::TestWithParam<Attack> {
 protected:
  void SetUp() override {
    const Attack& a = GetParam();
    ChooseProgram(server_);
    if (Scale() < 1) server_.SetEnvironment("TAVREL_LOGON_PACE_SCALE", std::to_string(Scale()));
    server_.Configure([&](store::ServerSettings& s) {
      s.Encrypt = 106;
      s.UserAccounts = !a.code;
      s.GlobalCode = a.code ? "the-code" : "";
    });
    std::vector<PipeServer::UserRow> users = {{owner_uid_, "alice", "right", "Alice"}};
    for (int n = 1; a.names_known && n < a.names; ++n) {
      users.push_back({CreateUniqueID(), "user-" + std::to_string(n), "right", "User " + std::to_string(n)});
    }
    server_.AddUsers(users);
    server_.Start();
    // The owner logs on from its own address: its PC is known from now on.
    ASSERT_EQ(OwnerLogon("127.0.0.1", 30s), LogonOutcome::kApproved);
    // Every account guessed logged on from the guessers' address before, with its own PC.
    for (std::size_t u = 1; u < users.size(); ++u) {
      ClientOptions options;
      options.source_address = Address(0);
      LogonOutcome outcome = LogonOutcome::kTimeout;
      testing::Logon("127.0.0.1", server_.client_port(), users[u].uid, users[u].account, "right", "", options,
                     &outcome);
      ASSERT_EQ(outcome, LogonOutcome::kApproved) << users[u].account;
    }
  }

  LogonOutcome OwnerLogon(const std::string& from, Clock::duration patience) {
    const Attack& a = GetParam();
    ClientOptions options;
    options.source_address = from;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(patience);
    LogonOutcome outcome = LogonOutcome::kTimeout;
    testing::Logon("127.0.0.1", server_.client_port(), owner_uid_, a.code ? "" : "alice", a.code ? "" : "right",
                   a.code ? "the-code" : "", options, &outcome);
    return outcome;
  }

  // The owner's logon as its client makes it: asked to come back later, it comes back a second
  // on, until `within`. The time it took and whether it was asked to come back; no time when it
  // did not get in.
  std::pair<std::optional<Clock::duration>, bool> OwnerIn(const std::string& from, Clock::duration within) {
    const auto started = Clock::now();
    bool refused = false;
    while (Clock::now() - started < within) {
      const LogonOutcome outcome = OwnerLogon(from, within);
      if (outcome == LogonOutcome::kApproved) return {Clock::now() - started, refused};
      if (outcome != LogonOutcome::kDisconnected) break;
      refused = true;
      std::this_thread::sleep_for(1s);
    }
    return {std::nullopt, refused};
  }

  // Guessers at work for a window while the owner logs on again and again.
  void Phase(const char* phase) {
    const Attack& a = GetParam();
    std::atomic<int> serial{0}, checked{0};
    Crowd guessers;
    const std::atomic<bool>& stop = guessers.stop();
    const auto started = Clock::now();
    const int addresses = a.from == From::kAddresses ? a.addresses : 1;
    for (int n = 0; n < addresses * a.links; ++n) {
      // Half the links wait for their answers, half give up soon; one link alone waits.
      const Clock::duration patience = n % 2 == 0 ? Clock::duration(30s) : Clock::duration(300ms);
      guessers.Add([&, n, patience] {
        while (!stop) {
          const int guess = serial++;
          const std::string from = a.from == From::kOwnersAddress ? "127.0.0.1"
                                   : a.from == From::kAddresses   ? Address(n % addresses)
                                                                  : FreshAddress(100, guess);
          // Under the code, a fresh UID each time; spraying, the next name each time.
          const std::string uid = a.code || a.fresh_uids ? CreateUniqueID() : owner_uid_;
          const std::string account = a.code ? "" : guess % a.names == 0 ? "alice" : "user-" + std::to_string(guess % a.names);
          const std::string secret = "guess-" + std::to_string(guess / a.names % 2);
          if (Guess(server_.client_port(), from, uid, account, a.code ? "" : secret, a.code ? secret : "", patience,
                    stop) == Answer::kChecked) {
            ++checked;
          }
          std::this_thread::sleep_for(100ms);
        }
      });
    }
    ASSERT_TRUE(life_test::WaitUntil([&] { return checked > 0; }, 30s));
    std::this_thread::sleep_for(1s);
    const auto longest = std::chrono::duration_cast<Clock::duration>(kLongestWait * Scale());
    // So many longest waits, with room for a loaded machine.
    const auto bound = a.waits * longest + 3s;
    Clock::duration slowest{};
    int in = 0, tries = 0, refused = 0;
    int moves = 0;
    const auto owner_from = [&] { return a.owner_moves ? FreshAddress(200, moves++) : std::string("127.0.0.1"); };
    switch (a.bound) {
      case Bound::kShown:
      case Bound::kAtOnce:
        // Tries spread over the window, never asked to come back.
        for (int i = 0; i < (a.bound == Bound::kAtOnce ? 10 : 1); ++i) {
          std::this_thread::sleep_until(std::max(Clock::now(), started + i * (Window() - 3s) / 10));
          ++tries;
          const auto [took, asked_back] = OwnerIn(owner_from(), a.bound == Bound::kAtOnce ? 10s : 20s);
          refused += asked_back ? 1 : 0;
          if (!took) continue;
          ++in;
          slowest = std::max(slowest, *took);
          if (a.bound == Bound::kAtOnce) {
            EXPECT_LE(*took, kOwnerTime) << phase << ", logon " << i;
            EXPECT_FALSE(asked_back) << phase << ", logon " << i;
          }
        }
        break;
      case Bound::kLongestWaits:
        // A try now and then for the rest of the window (the guesser keeps trying in between):
        // each one in, none asked to come back.
        for (bool first = true; Clock::now() - started < Window(); first = false) {
          if (!first) std::this_thread::sleep_for(longest / 12);
          ++tries;
          const auto begun = Clock::now();
          const LogonOutcome outcome = OwnerLogon(owner_from(), bound + 5s);
          const auto took = Clock::now() - begun;
          if (outcome == LogonOutcome::kApproved) {
            ++in;
            slowest = std::max(slowest, took);
            EXPECT_LE(took, bound) << phase << ", logon " << tries;
          } else {
            refused += outcome == LogonOutcome::kDisconnected ? 1 : 0;
            ADD_FAILURE() << phase << ", logon " << tries << ": " << testing::OutcomeName(outcome) << " after "
                          << std::chrono::duration<double>(took).count() << " s";
          }
        }
        break;
    }
    const auto rest = Window() - (Clock::now() - started);
    if (rest > Clock::duration::zero()) std::this_thread::sleep_for(rest);
    const double guessed_for = std::chrono::duration<double>(Clock::now() - started).count();
    const int checks = checked;
    guessers.Stop();
    std::cout << "FIGURES: " << a.name << " " << phase << ": owner in " << in << " of " << tries << " (" << refused
              << " refused), slowest " << std::chrono::duration<double>(slowest).count() << " s; " << checks
              << " guesses checked in " << guessed_for << " s of " << serial << " sent" << std::endl;
    if (a.bound != Bound::kShown) {
      EXPECT_EQ(in, tries) << phase;
    }
    // Sent as fast as links open, from however many addresses, given up or not: checked at the
    // pace's times (a phase drawn out by a slow owner says nothing of the first window).
    if (WindowIsTheTests() && guessed_for < std::chrono::duration<double>(Window() + 5s).count()) {
      EXPECT_LE(checks, a.most_checks) << phase;
    }
  }

  double Scale() const {
    const double scale = GetParam().scale;
    return scale < 1 ? FromEnvironment("TAVREL_GATE_SCALE", scale) : scale;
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

// With the pace's times scaled down twenty times, a window holds five minutes of guessing: about
// a dozen checks.
constexpr int kChecksInScaledWindow = 14;
// Spraying from one address: its pace over names unknown there lets a few more go at once.
constexpr int kSprayChecksInWindow = 10;

INSTANTIATE_TEST_SUITE_P(
    Attacks, LogonGateAttack,
    ::testing::Values(
        Attack{"BesideTheOwner", false, From::kOwnersAddress, 1, 12, 1, false, false, 1, Bound::kShown, kChecksInWindow},
        Attack{"From64Addresses", false, From::kAddresses, 64, 1, 1, true, false, 1, Bound::kAtOnce, kChecksInWindow},
        Attack{"FreshUidsUnderTheCodeFrom64Addresses", true, From::kAddresses, 64, 1, 1, false, false, 1,
               Bound::kAtOnce, kChecksInWindow},
        Attack{"StaleCodeClientsBehindTheOwnersAddress", true, From::kOwnersAddress, 1, 20, 1, true, false, 1,
               Bound::kAtOnce, kChecksInWindow},
        Attack{"OneLinkAtATimeBesideTheOwner", false, From::kOwnersAddress, 1, 1, 1, false, false, kShortPace,
               Bound::kLongestWaits, kChecksInScaledWindow},
        Attack{"OneLinkAtATimeFromNewAddressesOwnerOnNewOnes", false, From::kFreshAddresses, 1, 1, 1, false, true,
               kShortPace, Bound::kLongestWaits, kChecksInScaledWindow},
        Attack{"WrongCodesFromOneAddressPcOnNewOnes", true, From::kAddresses, 1, 1, 1, false, true, kShortPace,
               Bound::kLongestWaits, kChecksInScaledWindow},
        // (Under fresh UIDs: naming alice's, its guesses of alice would go to her PC's line.)
        Attack{"SprayingFromOneAddress", false, From::kAddresses, 1, 12, 300, false, false, 1, Bound::kAtOnce,
               kSprayChecksInWindow, true},
        // Guessers beside the owner under other UIDs, four or twelve links: its PC waits for none.
        Attack{"FourLinksBesideTheOwner", false, From::kOwnersAddress, 1, 4, 1, false, false, 1, Bound::kAtOnce,
               kChecksInWindow, true},
        Attack{"TwelveLinksBesideTheOwner", false, From::kOwnersAddress, 1, 12, 1, false, false, 1, Bound::kAtOnce,
               kChecksInWindow, true},
        // Its PC from a new address each time beside guessers at five addresses.
        Attack{"FiveAddressesOwnersPcOnNewOnes", false, From::kAddresses, 5, 1, 1, false, true, 1, Bound::kAtOnce,
               kChecksInWindow, true},
        // Two passwords over 40 accounts whose PCs logged on from the sprayer's address.
        Attack{"SprayingOverAccountsKnownThere", false, From::kAddresses, 1, 12, 40, false, false, 1, Bound::kAtOnce,
               kSprayChecksInWindow, true, 2, true},
        // Four links naming the owner's UID beside it: it waits its turn in their line.
        Attack{"FourLinksNamingTheOwnersUidBesideIt", false, From::kOwnersAddress, 1, 4, 1, false, false, kShortPace,
               Bound::kLongestWaits, kChecksInScaledWindow, false, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Links the server holds before their logon: a few hundred unless TAVREL_GATE_WAITING says.
int WaitingLinks() { return static_cast<int>(FromEnvironment("TAVREL_GATE_WAITING", 300)); }

// A stranger fills the table of links before their logon with links waiting for their turn,
// guessing accounts that do not exist, each from a few addresses of its own (more than a few
// from one address are refused), and keeps making more: they hold no thread and no CPU of the
// server, and a user from another address logs on every time, since the links closed for the
// newcomers are the stranger's.
TEST(LogonGateFlood, WaitingLinksCostNoThreadAndShutNobodyOut) {
  const int target = WaitingLinks();
  PipeServer server("flood");
  const std::string user_uid = CreateUniqueID();
  StartWithAccounts(server, {{user_uid, "user", "right", "User"}});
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
    options.source_address = FreshAddress(150, from);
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
          if (auto answered = guess(name, 9 * name + i)) answered->ReadSecurity();
        }
        for (int i = 3; i < 9; ++i) {
          auto link = guess(name, 9 * name + i);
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
  // As a client does, the user tries again when a link is lost on the way (a loaded machine may
  // close one while the table is full); shut out is not getting in, again and again, for half a
  // minute.
  int in = 0, tries = 0;
  Clock::duration slowest{};
  for (int i = 0; i < 20; ++i) {
    const auto started = Clock::now();
    bool approved = false;
    while (!approved && Clock::now() - started < 30s) {
      LogonOutcome outcome = LogonOutcome::kTimeout;
      ++tries;
      testing::Logon("127.0.0.1", server.client_port(), user_uid, "user", "right", "", {}, &outcome);
      approved = outcome == LogonOutcome::kApproved;
      EXPECT_NE(outcome, LogonOutcome::kLogonFailed) << "logon " << i << ": the right password was refused";
    }
    if (approved) {
      ++in;
      slowest = std::max(slowest, Clock::now() - started);
    }
  }
  trickle.Stop();
  std::cout << "FIGURES: user beside the flood in " << in << " of 20 (" << tries << " tries), slowest "
            << std::chrono::duration<double>(slowest).count() << " s" << std::endl;
  EXPECT_EQ(in, 20);
  // Most logons get in at the first try: a link lost now and then is the machine's load.
  EXPECT_LE(tries, 30);
}

// A stranger with no secret sends wrong logons with fresh names of 3,000 bytes from 16
// addresses, as fast as links open: the server's memory and its log barely grow, and the owner
// still logs on at once.
TEST(LogonGateFlood, FreshLongNamesCostNeitherMemoryNorLog) {
  PipeServer server("names");
  const std::string owner_uid = CreateUniqueID();
  StartWithAccounts(server, {{owner_uid, "alice", "right", "Alice"}});
  LogonOutcome outcome = LogonOutcome::kTimeout;
  testing::Logon("127.0.0.1", server.client_port(), owner_uid, "alice", "right", "", {}, &outcome);
  ASSERT_EQ(outcome, LogonOutcome::kApproved);
  const pid_t pid = server.pid();
  const auto log = std::filesystem::path(server.folder()) / "TavrelS.log";
  const std::int64_t resident_before = ResidentKiB(pid);
  const auto log_before = FileBytes(log);

  const int kLogons = static_cast<int>(FromEnvironment("TAVREL_GATE_NAMES", 3000));
  std::atomic<int> sent{0}, answered{0};
  Crowd strangers;
  for (int t = 0; t < 16; ++t) {
    strangers.Add([&, t] {
      for (int n = sent++; n < kLogons && !strangers.stop(); n = sent++) {
        std::string name = "stranger-" + std::to_string(n) + "-";
        name.resize(3000, 'x');
        if (Guess(server.client_port(), Address(t), CreateUniqueID(), name, "guess", "", 2s, strangers.stop()) !=
            Answer::kNone) {
          ++answered;
        }
      }
    });
  }
  strangers.Join();
  const std::int64_t resident = ResidentKiB(pid);
  const auto log_after = FileBytes(log);
  const auto started = Clock::now();
  testing::Logon("127.0.0.1", server.client_port(), owner_uid, "alice", "right", "", {}, &outcome);
  const auto took = Clock::now() - started;
  std::cout << "FIGURES: " << kLogons << " logons with fresh 3,000-byte names (" << answered
            << " answered): resident KiB " << resident_before << " -> " << resident << ", log bytes " << log_before
            << " -> " << log_after << "; the owner in " << std::chrono::duration<double>(took).count() << " s"
            << std::endl;
  EXPECT_EQ(outcome, LogonOutcome::kApproved);
  EXPECT_LE(took, kOwnerTime);
  if (!kSanitized) {
    EXPECT_LE(resident - resident_before, std::int64_t{32} << 10);
  }
  // A few lines an address, and what went beyond them summed up.
  EXPECT_LE(log_after - log_before, std::uintmax_t{256} << 10);
}

// The rows of TDKnownLogon, read beside the running server: all of them, and those of one
// device.
std::pair<std::int64_t, std::int64_t> KnownRows(const PipeServer& server, const std::string& device) {
  sqlite::Error error;
  auto db = sqlite::Database::Open(std::filesystem::path(server.folder()) / "TDKnownLogon",
                                   sqlite::Database::Access::kReadOnly, &error);
  if (!db) return {-1, -1};
  std::int64_t all = 0, of = 0;
  store::ReadRows(*db, store::kKnownLogonLayout, [&](const store::RowView& row) {
    ++all;
    of += row.Text("Device") == device ? 1 : 0;
    return true;
  }, error);
  return {all, of};
}

// Anyone with the global code logs on as fresh UIDs from one address, and as one UID from many:
// the pairs the server keeps (in memory and in TDKnownLogon) stay few, and a PC known at its
// own address before is in at once after. With accounts on, the right code without an account
// makes nothing known.
TEST(LogonGateFlood, FreshUidsAndAddressesKeepTheKnownPairsBounded) {
  PipeServer server("uids");
  ChooseProgram(server);
  server.Configure([](store::ServerSettings& s) {
    s.Encrypt = 106;
    s.GlobalCode = "the-code";
  });
  server.Start();
  const std::string pc = CreateUniqueID();
  // As a client logs on: asked to come back later, it comes back.
  const auto logon = [&](const std::string& uid, const std::string& from) {
    ClientOptions options;
    options.source_address = from;
    LogonOutcome outcome = LogonOutcome::kTimeout;
    for (int tries = 0; tries < 100; ++tries) {
      testing::Logon("127.0.0.1", server.client_port(), uid, "", "", "the-code", options, &outcome);
      if (outcome != LogonOutcome::kDisconnected) break;
      std::this_thread::sleep_for(20ms);
    }
    return outcome;
  };
  ASSERT_EQ(logon(pc, "127.0.0.1"), LogonOutcome::kApproved);
  const std::int64_t resident_before = ResidentKiB(server.pid());

  const int kFresh = static_cast<int>(FromEnvironment("TAVREL_GATE_UIDS", 1500));
  constexpr int kMoving = 40;
  // A few more addresses for a long flood, each with ports enough for its links.
  const int sources = 1 + kFresh / 10000;
  std::atomic<int> next{0}, in{0}, refused{0};
  const auto started = Clock::now();
  Crowd flood;
  for (int t = 0; t < 8; ++t) {
    flood.Add([&] {
      for (int n = next++; n < kFresh + kMoving; n = next++) {
        // The same UID from one address after another, or a fresh UID from one address.
        const bool moving = n >= kFresh;
        const LogonOutcome outcome = logon(moving ? std::string("MOVING-UID") : CreateUniqueID(),
                                           moving ? FreshAddress(100, n - kFresh) : Address(1 + n % sources));
        in += outcome == LogonOutcome::kApproved ? 1 : 0;
        refused += outcome == LogonOutcome::kDisconnected ? 1 : 0;
      }
    });
  }
  flood.Join();
  const double flooded_for = std::chrono::duration<double>(Clock::now() - started).count();
  const std::int64_t resident = ResidentKiB(server.pid());
  const auto begun = Clock::now();
  const LogonOutcome pc_outcome = logon(pc, "127.0.0.1");
  const auto took = Clock::now() - begun;
  // What is queued for the table is written by the time the server stops.
  server.Stop();
  const auto [rows, moving_rows] = KnownRows(server, LogonDevice("MOVING-UID"));
  std::cout << "FIGURES: " << in << " logons with the code (" << refused << " still asked to come back) in " << flooded_for << " s (" << in / flooded_for
            << " a second), resident KiB " << resident_before << " -> " << resident << "; the known PC in "
            << std::chrono::duration<double>(took).count() << " s; TDKnownLogon " << rows << " rows, "
            << moving_rows << " of the UID from " << kMoving << " addresses" << std::endl;
  EXPECT_EQ(in, kFresh + kMoving);
  EXPECT_EQ(pc_outcome, LogonOutcome::kApproved);
  EXPECT_LE(took, kOwnerTime);
  EXPECT_GE(rows, 2);
  EXPECT_LE(rows, 1024 * sources + 50) << "an address's fresh UIDs are not bounded";
  EXPECT_EQ(moving_rows, 1) << "one UID from many addresses is not one PC";

  // Accounts on: a logon with the right code and no account is asked for its account, and
  // neither it nor its UID becomes known anywhere.
  server.Configure([](store::ServerSettings& s) { s.UserAccounts = true; });
  server.Start();
  for (int n = 0; n < 20; ++n) {
    const std::string uid = "NO-ACCOUNT-" + std::to_string(n);
    ClientOptions options;
    options.source_address = "127.0.0.4";
    auto link = TestClient::Connect("127.0.0.1", server.client_port(), options);
    ASSERT_TRUE(link && link->ReadConnect() && link->SendIdentify() && link->ReadLogonRequest() &&
                link->SendLogon(uid, "", "", "the-code"));
    EXPECT_EQ(link->ReadSecurity(), LogonOutcome::kLogonFailed);
  }
  server.Stop();
  EXPECT_EQ(KnownRows(server, LogonDevice("NO-ACCOUNT-0")).second, 0) << "a logon without its account became known";
  EXPECT_EQ(KnownRows(server, "").first, rows);
}

// A PC used on more than one day (as the gate's table says), and in once today from its address;
// behind that address a colleague with the global code logs 1,100 fresh UIDs on, then four links
// guess the code there: the PC is still known, and in at once every time.
TEST(LogonGateFlood, APcUsedOnTwoDaysOutlivesAFloodOfFreshUidsAtItsAddress) {
  PipeServer server("steer");
  ChooseProgram(server);
  server.Configure([](store::ServerSettings& s) {
    s.Encrypt = 106;
    s.GlobalCode = "the-code";
  });
  const std::string pc = CreateUniqueID();
  {
    store::ServerTables tables(server.folder(), [](std::string_view text) { ADD_FAILURE() << text; });
    store::KnownLogonTable known(tables);
    known.Start(0);
    const auto seconds = [](auto ago) {
      return std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() - ago).time_since_epoch())
          .count();
    };
    known.Note({"code", LogonDevice(pc), "127.0.0.1", seconds(std::chrono::hours(72)), seconds(std::chrono::hours(24))});
  }
  server.Start();
  const auto logon = [&](const std::string& uid, const std::string& code) {
    ClientOptions options;
    options.source_address = "127.0.0.1";
    LogonOutcome outcome = LogonOutcome::kTimeout;
    testing::Logon("127.0.0.1", server.client_port(), uid, "", "", code, options, &outcome);
    return outcome;
  };
  ASSERT_EQ(logon(pc, "the-code"), LogonOutcome::kApproved);
  std::atomic<int> next{0}, in{0};
  {
    Crowd flood;
    for (int t = 0; t < 8; ++t) {
      flood.Add([&] {
        for (int n = next++; n < 1100; n = next++) {
          // As a client does, it comes back when asked to.
          for (int tries = 0; tries < 100; ++tries) {
            const LogonOutcome outcome = logon(CreateUniqueID(), "the-code");
            in += outcome == LogonOutcome::kApproved ? 1 : 0;
            if (outcome != LogonOutcome::kDisconnected) break;
            std::this_thread::sleep_for(20ms);
          }
        }
      });
    }
  }
  std::atomic<int> checked{0};
  Crowd guessers;
  for (int l = 0; l < 4; ++l) {
    guessers.Add([&] {
      while (!guessers.stop()) {
        if (Guess(server.client_port(), "127.0.0.1", CreateUniqueID(), "", "", "wrong-code", 30s, guessers.stop()) ==
            Answer::kChecked) {
          ++checked;
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ASSERT_TRUE(life_test::WaitUntil([&] { return checked >= 3; }, 30s));
  int pc_in = 0;
  Clock::duration slowest{};
  for (int i = 0; i < 10; ++i) {
    const auto begun = Clock::now();
    const LogonOutcome outcome = logon(pc, "the-code");
    const auto took = Clock::now() - begun;
    slowest = std::max(slowest, took);
    pc_in += outcome == LogonOutcome::kApproved ? 1 : 0;
    EXPECT_EQ(outcome, LogonOutcome::kApproved) << "logon " << i << ": " << testing::OutcomeName(outcome);
    EXPECT_LE(took, kOwnerTime) << "logon " << i;
  }
  guessers.Stop();
  std::cout << "FIGURES: " << in << " fresh UIDs logged on at the PC's address, then 4 links guessing the code "
            << "there (" << checked << " checked): the PC in " << pc_in << " of 10, slowest "
            << std::chrono::duration<double>(slowest).count() << " s" << std::endl;
  EXPECT_EQ(in, 1100);
}

// Self-registration of a name an account has already is refused, and says so; the name's owner
// stays the only one who logs on with it.
TEST(LogonGateNames, ASecondAccountUnderATakenNameIsRefused) {
  PipeServer server("taken");
  ChooseProgram(server);
  server.Configure([](store::ServerSettings& s) {
    s.Encrypt = 106;
    s.UserAccounts = true;
    s.UserRegistrations = true;
  });
  const std::string owner = CreateUniqueID();
  server.AddUsers({{owner, "alice", "right", "Alice"}});
  server.Start();
  const auto registered = [&](const std::string& account, const std::string& password) -> std::optional<bool> {
    ClientOptions from;
    from.source_address = Address(3);
    auto link = TestClient::Connect("127.0.0.1", server.client_port(), from);
    if (!link || !link->ReadConnect()) return std::nullopt;
    TaggedRecord request = TaggedRecord::WithMessage(testing::client_msg::kUserRegister);
    request.AddString(112, account).AddString(113, cEncryptString(password));
    if (!link->Send(request, 106)) return std::nullopt;
    const auto answer = link->ReadUntil(testing::client_msg::kUserRegister);
    if (!answer || answer->record.cGetString(112) != account) return std::nullopt;
    return answer->record.cGetBoolean(140);
  };
  EXPECT_EQ(registered("alice", "mine-now"), false);
  EXPECT_EQ(registered("carl", "carl's"), true);
  EXPECT_TRUE(life_test::WaitUntil(
      [&] { return server.Count("alice new account registration refused, an account of that name exists.") == 1; }, 10s));
  EXPECT_EQ(server.Count("alice new account registered."), 0);
  ClientOptions from;
  from.source_address = Address(3);
  LogonOutcome outcome = LogonOutcome::kTimeout;
  testing::Logon("127.0.0.1", server.client_port(), CreateUniqueID(), "alice", "mine-now", "", from, &outcome);
  EXPECT_EQ(outcome, LogonOutcome::kLogonFailed) << "the refused registration logs on";
  testing::Logon("127.0.0.1", server.client_port(), CreateUniqueID(), "alice", "right", "", from, &outcome);
  EXPECT_EQ(outcome, LogonOutcome::kApproved);
}

// Twelve users behind one NAT address, each known there, online; the NAT drops their links,
// and all twelve log on again at once while the server still holds the old links, or while it
// sees them close just as the new logons come: every one is back online within 15 seconds, and
// stays so, whatever the old sessions' ends do meanwhile.
TEST(LogonGateNat, TwelveUsersOfOneAddressComeBackAtOnce) {
  PipeServer server("nat");
  constexpr int kUsers = 12;
  std::vector<std::string> uids;
  std::vector<PipeServer::UserRow> users;
  for (int u = 0; u < kUsers; ++u) {
    uids.push_back(CreateUniqueID());
    users.push_back({uids.back(), "nat-" + std::to_string(u), "right", "Nat " + std::to_string(u)});
  }
  StartWithAccounts(server, users);
  // A logon from the NAT's address; `before` runs just before the logon record goes.
  const auto online = [&](int u, const std::function<void()>& before) -> std::unique_ptr<TestClient> {
    ClientOptions options;
    options.source_address = "127.0.0.8";
    auto client = TestClient::Connect("127.0.0.1", server.client_port(), options);
    if (!client || !client->ReadConnect() || !client->SendIdentify() || !client->ReadLogonRequest()) return nullptr;
    if (before) before();
    if (!client->SendLogon(uids[u], "nat-" + std::to_string(u), "right", "") ||
        client->ReadSecurity() != LogonOutcome::kApproved || !client->SendSecurityAck() ||
        client->ReadApproved() != LogonOutcome::kApproved ||
        !client->SendStatus(testing::MakeStatus(uids[u], 1, "Available", "Nat " + std::to_string(u))) ||
        !client->Send(BuildRequestStatus()) || !PipeServer::WaitStatus(*client, uids[u], 1, "Available")) {
      return nullptr;
    }
    return client;
  };
  std::vector<std::unique_ptr<TestClient>> links(kUsers);
  for (int u = 0; u < kUsers; ++u) {
    links[u] = online(u, {});
    ASSERT_TRUE(links[u]) << "user " << u;
  }
  for (int round = 0; round < 6; ++round) {
    // The old links: left as they are (the server ends them), or closed as the logons go.
    const bool closing = round % 2 == 1;
    std::vector<std::unique_ptr<TestClient>> old = std::move(links);
    links.clear();
    links.resize(kUsers);
    std::vector<double> took(kUsers, -1);
    {
      Crowd comers;
      for (int u = 0; u < kUsers; ++u) {
        comers.Add([&, u] {
          const auto started = Clock::now();
          links[u] = online(u, [&] {
            if (closing) old[u]->Close();
          });
          if (links[u]) took[u] = std::chrono::duration<double>(Clock::now() - started).count();
        });
      }
    }
    double slowest = 0;
    int in = 0;
    for (int u = 0; u < kUsers; ++u) {
      if (took[u] < 0) continue;
      ++in;
      slowest = std::max(slowest, took[u]);
      EXPECT_LE(took[u], 15.0) << "round " << round << ", user " << u;
    }
    std::cout << "FIGURES: round " << round << (closing ? " (old links closed)" : " (old links held)") << ": " << in
              << " of " << kUsers << " back online, slowest " << slowest << " s" << std::endl;
    ASSERT_EQ(in, kUsers) << "round " << round;
    // A moment later, every one still online as the server says, on its new link.
    std::this_thread::sleep_for(1s);
    for (int u = 0; u < kUsers; ++u) {
      ASSERT_FALSE(links[u]->peer().closed()) << "round " << round << ", user " << u << "'s new link was ended";
      ASSERT_TRUE(links[u]->Send(BuildRequestStatus()));
      EXPECT_TRUE(PipeServer::WaitStatus(*links[u], uids[u], 1, "Available")) << "round " << round << ", user " << u;
    }
  }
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
  std::atomic<int> denied{0};
  Crowd others;
  const auto started = Clock::now();
  for (int u = 0; u < 8; ++u) {
    others.Add([&] {
      while (!others.stop()) {
        auto console = testing::TestConsole::Adopt(ConnectAs(65534, server.console_port()));
        // Refused after its check, the console is told why first.
        if (console && testing::RunConsoleHandshake(*console, "", "") == testing::ConsoleOutcome::kDisconnected &&
            !console->last_msg().empty()) {
          ++denied;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ASSERT_TRUE(life_test::WaitUntil([&] { return denied > 0; }, 30s));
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
  const auto rest = Window() - (Clock::now() - started);
  if (rest > Clock::duration::zero()) std::this_thread::sleep_for(rest);
  others.Stop();
  const int checked = denied;
  std::cout << "FIGURES: root's console beside 8 other local users in " << in << " of 6, slowest "
            << std::chrono::duration<double>(slowest).count() << " s; their refusals " << checked << std::endl;
  EXPECT_EQ(in, 6);
  EXPECT_LE(checked, kChecksInWindow + 2) << "the other users' attempts were not paced";
}

// What an attacker sends: the n-th guess's address, UID, account, password and code.
struct Shot {
  std::string from, uid, account, password, code;
  bool account_logon = false;
};

// `links` links guess as fast as they are answered for the window, with the pace's times scaled
// down by `scale`; the guesses checked.
int ChecksInWindow(PipeServer& server, int links, const std::function<Shot(int n)>& shot) {
  std::atomic<int> serial{0}, checked{0};
  Crowd guessers;
  for (int l = 0; l < links; ++l) {
    guessers.Add([&] {
      while (!guessers.stop()) {
        const Shot s = shot(serial++);
        if (Guess(server.client_port(), s.from, s.uid, s.account, s.password, s.code, 30s, guessers.stop(),
                  s.account_logon) == Answer::kChecked) {
          ++checked;
        }
      }
    });
  }
  std::this_thread::sleep_for(Window());
  guessers.Stop();
  return checked;
}

// The scale of the pace for the cases that compare two ways of guessing over minutes of it.
double ComparedScale() { return FromEnvironment("TAVREL_GATE_SCALE", kShortPace); }

// UIDs travel in records: a guesser names the UIDs of PCs that logged on (every account's own,
// or under the global code 50 PCs'), from the PCs' address or from one they never used. Each
// buys at most a few checks more than the same guesser with fresh UIDs, and the owner beside
// them logs on at once.
TEST(LogonGateCopiedUids, BuyNoMoreChecksThanFreshOnes) {
  constexpr int kAccounts = 40;
  struct Case {
    const char* what;
    bool code;
    bool inside;  // from the address the PCs logged on from
  };
  const Case cases[] = {
      {"spray over 40 accounts from their address", false, true},
      {"spray over 40 accounts from a new address", false, false},
      {"50 PCs' UIDs against the code from a new address", true, false},
  };
  for (const Case& c : cases) {
    int checked[2] = {};
    for (int copied = 0; copied < 2; ++copied) {
      PipeServer server("copies");
      ChooseProgram(server);
      server.SetEnvironment("TAVREL_LOGON_PACE_SCALE", std::to_string(ComparedScale()));
      server.Configure([&](store::ServerSettings& s) {
        s.Encrypt = 106;
        s.UserAccounts = !c.code;
        s.GlobalCode = c.code ? "the-code" : "";
      });
      std::vector<PipeServer::UserRow> users = {{CreateUniqueID(), "alice", "right", "Alice"}};
      const int pcs = c.code ? 50 : kAccounts;
      for (int n = 0; n < pcs; ++n) {
        users.push_back({CreateUniqueID(), "user-" + std::to_string(n), "right", "User " + std::to_string(n)});
      }
      server.AddUsers(users);
      server.Start();
      // Every PC logs on from the PCs' address (the owner's from her own): each is familiar.
      for (std::size_t u = 0; u < users.size(); ++u) {
        ClientOptions options;
        options.source_address = u == 0 ? "127.0.0.1" : Address(0);
        LogonOutcome outcome = LogonOutcome::kTimeout;
        testing::Logon("127.0.0.1", server.client_port(), users[u].uid, c.code ? "" : users[u].account,
                       c.code ? "" : "right", c.code ? "the-code" : "", options, &outcome);
        ASSERT_EQ(outcome, LogonOutcome::kApproved) << c.what << ": " << users[u].account;
      }
      const std::string from = c.inside ? Address(0) : Address(7);
      std::atomic<bool> watching{true};
      Clock::duration slowest{};
      int in = 0, tries = 0;
      std::jthread owner([&] {
        std::this_thread::sleep_for(Window() / 3);
        for (; watching && tries < 5; ++tries) {
          const auto begun = Clock::now();
          LogonOutcome outcome = LogonOutcome::kTimeout;
          ClientOptions options;
          options.source_address = "127.0.0.1";
          testing::Logon("127.0.0.1", server.client_port(), users[0].uid, c.code ? "" : "alice", c.code ? "" : "right",
                         c.code ? "the-code" : "", options, &outcome);
          if (outcome == LogonOutcome::kApproved) ++in;
          slowest = std::max(slowest, Clock::now() - begun);
          std::this_thread::sleep_for(1s);
        }
      });
      checked[copied] = ChecksInWindow(server, 12, [&](int n) {
        const int pc = 1 + n % pcs;
        const std::string uid = copied != 0 ? users[static_cast<std::size_t>(pc)].uid : CreateUniqueID();
        const std::string wrong = "guess-" + std::to_string(n / pcs);
        if (c.code) return Shot{from, uid, "", "", wrong};
        return Shot{from, uid, users[static_cast<std::size_t>(pc)].account, wrong, ""};
      });
      watching = false;
      owner.join();
      std::cout << "FIGURES: " << c.what << (copied != 0 ? ", copied UIDs: " : ", fresh UIDs: ") << checked[copied]
                << " checked in " << std::chrono::duration<double>(Window()).count() << " s at pace scale "
                << ComparedScale() << "; owner in " << in << " of " << tries << ", slowest "
                << std::chrono::duration<double>(slowest).count() << " s" << std::endl;
      EXPECT_EQ(in, tries) << c.what;
      EXPECT_LE(slowest, kOwnerTime) << c.what;
    }
    EXPECT_GE(checked[0], 3) << c.what << ": the fresh guesses were hardly checked";
    EXPECT_LE(checked[1], 3 * std::max(checked[0], 4)) << c.what;
  }
}

// AccountLogon asks for an account: a made-up name each time beside a wrong global code, from
// 20 addresses, is checked at the code's pace, no more often than plain code guesses; and a wrong
// code is answered as a right code with a wrong password is, so the answer tells nothing.
TEST(LogonGateMadeUpAccounts, ArePacedAsCodeGuessesAndAnsweredAlike) {
  int checked[2] = {};
  for (int account_logon = 0; account_logon < 2; ++account_logon) {
    PipeServer server("madeup");
    ChooseProgram(server);
    server.SetEnvironment("TAVREL_LOGON_PACE_SCALE", std::to_string(ComparedScale()));
    server.Configure([](store::ServerSettings& s) {
      s.Encrypt = 106;
      s.UserAccounts = true;
      s.GlobalCode = "the-code";
    });
    server.AddUsers({{CreateUniqueID(), "alice", "right", "Alice"}});
    server.Start();
    checked[account_logon] = ChecksInWindow(server, 40, [&](int n) {
      if (account_logon != 0) {
        return Shot{Address(n % 20), CreateUniqueID(), "ghost-" + std::to_string(n), "guess", "wrong-" + std::to_string(n),
                    true};
      }
      return Shot{Address(n % 20), CreateUniqueID(), "", "", "wrong-" + std::to_string(n)};
    });
    std::cout << "FIGURES: " << (account_logon != 0 ? "AccountLogon with made-up names" : "plain code guesses")
              << " from 20 addresses: " << checked[account_logon] << " checked in "
              << std::chrono::duration<double>(Window()).count() << " s at pace scale " << ComparedScale() << std::endl;
  }
  EXPECT_GE(checked[0], 3) << "the plain code guesses were hardly checked";
  EXPECT_LE(checked[1], 3 * std::max(checked[0], 4));

  // A wrong code with an account, and the right code with a wrong password: the same answer.
  PipeServer server("alike");
  ChooseProgram(server);
  server.Configure([](store::ServerSettings& s) {
    s.Encrypt = 106;
    s.UserAccounts = true;
    s.GlobalCode = "the-code";
  });
  server.AddUsers({{CreateUniqueID(), "alice", "right", "Alice"}});
  server.Start();
  const auto answer = [&](const std::string& code) {
    ClientOptions options;
    options.source_address = Address(3);
    std::vector<std::int32_t> records;
    bool failed = false;
    auto link = TestClient::Connect("127.0.0.1", server.client_port(), options);
    if (!link || !link->ReadConnect() || !link->SendIdentify() || !link->ReadLogonRequest() ||
        !link->SendLogon(CreateUniqueID(), "alice", "wrong", code)) {
      ADD_FAILURE() << "no handshake";
      return std::pair(records, failed);
    }
    while (auto received = link->Read(5s)) {
      records.push_back(received->number);
      if (received->number == testing::client_msg::kUserLogon) failed = received->record.cGetBoolean(kLogonFailedTag);
    }
    EXPECT_TRUE(link->WaitClosed(10s)) << "the link stayed open after a failed logon";
    return std::pair(records, failed);
  };
  const auto wrong_code = answer("not-the-code");
  const auto wrong_password = answer("the-code");
  EXPECT_EQ(wrong_code, wrong_password);
  EXPECT_TRUE(wrong_password.second) << "a wrong password was not answered LogonFailed";
  EXPECT_TRUE(server.WaitLog("Security: An invalid global security code was received from " + Address(3)));
}

// Self-registration as a flood meets it: 300 addresses each register as fast as they are
// answered for 25 seconds: at most 1,000 accounts in any minute, each address at the pace of a stranger's logon
// attempts, and the server's memory grows by a few MiB; names that are no logon's, and
// lookalikes of an account (another case, full-width letters, a zero-width space), are refused
// and told why.
TEST(LogonGateRegistrations, AreBoundedPacedAndNamesCheckedAsAtLogon) {
  PipeServer server("register");
  ChooseProgram(server);
  server.SetEnvironment("TAVREL_LOGON_PACE_SCALE", "0.05");
  server.Configure([](store::ServerSettings& s) {
    s.Encrypt = 106;
    s.UserAccounts = true;
    s.UserRegistrations = true;
  });
  server.AddUsers({{CreateUniqueID(), "alice", "right", "Alice"}});
  server.Start();
  struct Answered {
    bool registered = false;
    std::string told;
  };
  const auto attempt = [&](const std::string& from, const std::string& account) -> std::optional<Answered> {
    ClientOptions options;
    options.source_address = from;
    options.line_bytes = 1024;
    auto link = TestClient::Connect("127.0.0.1", server.client_port(), options);
    if (!link || !link->ReadConnect()) return std::nullopt;
    TaggedRecord request = TaggedRecord::WithMessage(testing::client_msg::kUserRegister);
    request.AddString(112, account).AddString(113, cEncryptString("secret"));
    if (!link->Send(request, 106)) return std::nullopt;
    Answered answered;
    while (auto received = link->Read(10s)) {
      if (received->number == testing::client_msg::kMsg) answered.told = received->record.cGetString(16);
      if (received->number != testing::client_msg::kUserRegister) continue;
      answered.registered = received->record.cGetBoolean(140);
      return answered;
    }
    return std::nullopt;
  };
  // Lookalikes and names no logon carries.
  const std::string lookalikes[] = {
      "Alice", "ALICE", "\xEF\xBD\x81lice" /* a full-width a */, "ali\xE2\x80\x8B" "ce" /* a zero-width space */,
      "\xEF\xBB\xBF" "alice" /* a byte order mark */, std::string(300, 'x'), "bad\xFF\xFEname", "",
  };
  int from = 0;
  for (const std::string& name : lookalikes) {
    const auto answered = attempt(FreshAddress(60, from++), name);
    ASSERT_TRUE(answered) << name.size() << " bytes";
    EXPECT_FALSE(answered->registered) << name;
    EXPECT_FALSE(answered->told.empty()) << name << ": refused without a word";
  }
  const auto carl = attempt(FreshAddress(60, from++), "carl");
  ASSERT_TRUE(carl);
  EXPECT_TRUE(carl->registered);
  const auto second_carl = attempt(FreshAddress(60, from++), "\xEF\xBC\xA3" "arl" /* a full-width C */);
  ASSERT_TRUE(second_carl);
  EXPECT_FALSE(second_carl->registered) << "a lookalike of a registered name";

  // The flood: one address alone, then 300 addresses.
  const pid_t pid = server.pid();
  const std::int64_t resident_before = ResidentKiB(pid);
  std::atomic<int> made{0}, serial{0};
  std::atomic<int> one_address{0};
  {
    Crowd crowd;
    for (int l = 0; l < 4; ++l) {
      crowd.Add([&] {
        while (!crowd.stop()) {
          if (const auto a = attempt(Address(9), "solo-" + std::to_string(serial++)); a && a->registered) ++one_address;
        }
      });
    }
    std::this_thread::sleep_for(Window());
  }
  const auto started = Clock::now();
  {
    Crowd crowd;
    for (int l = 0; l < 16; ++l) {
      crowd.Add([&, l] {
        for (int n = 0; !crowd.stop(); ++n) {
          const int i = serial++;
          if (const auto a = attempt(FreshAddress(61, (16 * n + l) % 300), "flood-" + std::to_string(i));
              a && a->registered) {
            ++made;
          }
        }
      });
    }
    // Long enough to offer more than 1,000 within the minute.
    std::this_thread::sleep_for(25s);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::int64_t resident = ResidentKiB(pid);
  std::cout << "FIGURES: registrations from one address on 4 links: " << one_address.load() << " in "
            << std::chrono::duration<double>(Window()).count() << " s at pace scale 0.05; from 300 addresses: "
            << made.load() << " in " << seconds << " s; resident KiB " << resident_before << " -> " << resident
            << std::endl;
  // Five free, then 1, 2, 4 ... up to 60 s scaled: about a dozen in five minutes of the pace.
  EXPECT_LE(one_address.load(), kChecksInScaledWindow + 3);
  EXPECT_GE(one_address.load(), 5) << "an address could not register its first few";
  EXPECT_LE(made.load(), 1000) << "more than 1,000 accounts a minute";
  EXPECT_GE(made.load(), 300) << "the addresses could not register their first few";
  const auto lines = server.Log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("1000 accounts were registered in a minute.") != std::string::npos;
  })) << "the flood never met the bound of all";
  if (!kSanitized) {
    EXPECT_LE(resident - resident_before, std::int64_t{64} << 10);
  }
}

// A user's new password, once the server logged it as changed, survives the server's sudden
// death: after kill -9 and a start, the new password logs on and the old one is refused.
TEST(LogonGatePasswords, AChangedPasswordSurvivesAKill) {
  PipeServer server("password");
  const std::string uid = CreateUniqueID();
  StartWithAccounts(server, {{uid, "vm", "leaked", "Vm"}});
  LogonOutcome outcome = LogonOutcome::kTimeout;
  auto link = testing::Logon("127.0.0.1", server.client_port(), uid, "vm", "leaked", "", {}, &outcome);
  ASSERT_EQ(outcome, LogonOutcome::kApproved);
  TaggedRecord change = TaggedRecord::WithMessage(testing::client_msg::kPasswordChange);
  change.AddString(113, cEncryptString("fresh"));
  ASSERT_TRUE(link->Send(change));
  ASSERT_TRUE(server.WaitLog("Vm has changed password."));
  link.reset();
  ASSERT_TRUE(server.Kill());
  server.Start();
  testing::Logon("127.0.0.1", server.client_port(), uid, "vm", "fresh", "", {}, &outcome);
  EXPECT_EQ(outcome, LogonOutcome::kApproved) << "the new password was lost";
  testing::Logon("127.0.0.1", server.client_port(), uid, "vm", "leaked", "", {}, &outcome);
  EXPECT_EQ(outcome, LogonOutcome::kLogonFailed) << "the old password came back";
}

}  // namespace
}  // namespace tavrel::server::gate_test
