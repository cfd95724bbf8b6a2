#include "server/base/logon_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::server {
namespace {

using namespace std::chrono_literals;
using Clock = LogonGate::Clock;
using Ticket = LogonGate::Ticket;

// Attempts against a gate on a clock of the test's own: each waits for its turn, then fails (or
// succeeds) at once, as a guesser's link is answered.
class Attempts {
 public:
  explicit Attempts(LogonGate& gate) : gate_(gate) {}

  // Enters; the index of the attempt, or none when refused.
  std::optional<int> Enter(const LogonGate::Request& request, Clock::time_point now) {
    const int index = static_cast<int>(entries_.size());
    auto& entry = entries_.emplace_back();
    entry.ticket = gate_.Enter(request, [this, index](Clock::time_point turn) { entries_[index].turn = turn; }, now);
    if (entry.ticket.refused()) return std::nullopt;
    entry.turn = entry.ticket.turn();
    return index;
  }
  std::optional<Clock::time_point> Turn(int index) const { return entries_[index].turn; }
  Ticket& ticket(int index) { return entries_[index].ticket; }

 private:
  struct Entry {
    Ticket ticket;
    std::optional<Clock::time_point> turn;
  };
  LogonGate& gate_;
  std::deque<Entry> entries_;
};

// A guesser keeps `parallel` attempts on their way (the n-th is `request(n)`), each failing the
// moment its turn comes, for `span`: the times of the checks.
std::vector<Clock::duration> Guess(LogonGate& gate, const std::function<LogonGate::Request(int n)>& request,
                                   int parallel, Clock::duration span) {
  Attempts attempts(gate);
  const auto t0 = Clock::now();
  auto now = t0;
  std::vector<int> on_their_way;
  std::vector<Clock::duration> checks;
  int sent = 0;
  while (now - t0 < span) {
    // Refused ones come back at once: a guesser wastes no time.
    while (static_cast<int>(on_their_way.size()) < parallel) {
      const auto entered = attempts.Enter(request(sent++), now);
      if (!entered) break;
      on_their_way.push_back(*entered);
    }
    // The next turn given, if any: time moves to it.
    std::optional<std::pair<Clock::time_point, std::size_t>> next;
    for (std::size_t i = 0; i < on_their_way.size(); ++i) {
      if (const auto turn = attempts.Turn(on_their_way[i]); turn && (!next || *turn < next->first)) next = {{*turn, i}};
    }
    if (!next) {
      now += 100ms;  // all refused: try again a little later
      continue;
    }
    now = std::max(now, next->first);
    if (now - t0 >= span) break;
    checks.push_back(now - t0);
    attempts.ticket(on_their_way[next->second]).Failed(now);
    on_their_way.erase(on_their_way.begin() + static_cast<std::ptrdiff_t>(next->second));
  }
  return checks;
}

int Within(const std::vector<Clock::duration>& checks, Clock::duration from, Clock::duration to) {
  return static_cast<int>(std::count_if(checks.begin(), checks.end(), [&](auto at) { return at >= from && at < to; }));
}

std::string Address(int n) { return "10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250); }
std::string Uid(int n) { return "uid FRESH-" + std::to_string(n); }

// However many links a guesser keeps on their way, from however many addresses, and whether it
// guesses an account or the global code with fresh UIDs, its checks come at the pace's times:
// three at once, then after about 1, 2, 4, 8, 16 and 32 seconds, then about once a minute.
TEST(LogonGate, GuessesComeAtThePacesTimesHoweverManyWait) {
  struct Case {
    const char* what;
    std::function<LogonGate::Request(int n)> request;
    int parallel;
  };
  const Case cases[] = {
      {"one link at a time", [](int) { return LogonGate::Request{"account alice", "uid G", "10.0.0.9"}; }, 1},
      {"four links", [](int) { return LogonGate::Request{"account alice", "uid G", "10.0.0.9"}; }, 4},
      {"64 links", [](int) { return LogonGate::Request{"account alice", "uid G", "10.0.0.9"}; }, 64},
      {"64 addresses", [](int n) { return LogonGate::Request{"account alice", "uid G", Address(n % 64)}; }, 256},
      {"a fresh address each", [](int n) { return LogonGate::Request{"account alice", "uid G", Address(n)}; }, 64},
      {"a fresh UID each", [](int n) { return LogonGate::Request{"account alice", Uid(n), "10.0.0.9"}; }, 16},
      {"fresh UIDs under the code", [](int n) { return LogonGate::Request{"code", Uid(n), "10.0.0.9"}; }, 16},
      {"fresh UIDs from 64 addresses", [](int n) { return LogonGate::Request{"code", Uid(n), Address(n % 64)}; }, 256},
  };
  for (const Case& c : cases) {
    LogonGate gate;
    const auto checks = Guess(gate, c.request, c.parallel, 5min);
    const int first = Within(checks, 0s, 1min);
    EXPECT_GE(first, 7) << c.what;
    EXPECT_LE(first, 10) << c.what;
    for (int minute = 1; minute < 5; ++minute) {
      EXPECT_LE(Within(checks, minute * 1min, (minute + 1) * 1min), 2) << c.what << ", minute " << minute + 1;
    }
    ASSERT_GE(checks.size(), 4u) << c.what;
    EXPECT_EQ(checks[2], Clock::duration::zero()) << c.what;
    EXPECT_GE(checks[3], 1s) << c.what;
  }
}

// The owner's device (its UID) completed a logon before: it is familiar wherever it comes from.
// Guessers of its account from 64 addresses, and at its own address under other UIDs, leave it a
// turn at once, at its address and at a new one; its new PC waits with the strangers. Only a
// guesser who names its UID and fails puts a line of it (at an address it logged on from, that
// address's; elsewhere, the one of all other addresses) where strangers wait.
TEST(LogonGate, AFamiliarDeviceIsSparedEveryoneElsesPaces) {
  LogonGate gate;
  Attempts attempts(gate);
  const auto t0 = Clock::now();
  {
    auto first = attempts.Enter({"account alice", "uid A", "10.0.0.1"}, t0);
    ASSERT_TRUE(first && attempts.Turn(*first) == t0);
    EXPECT_FALSE(attempts.ticket(*first).familiar());
    // Right, but not approved yet: nothing is learnt.
    attempts.ticket(*first).Accepted(t0);
  }
  EXPECT_FALSE(gate.Known("account alice", "uid A"));
  gate.Learn({"account alice", "uid A", "10.0.0.1"});
  ASSERT_TRUE(gate.Known("account alice", "uid A"));
  // 64 addresses and the owner's own guess on for a minute, with attempts of theirs still waiting.
  const auto checks = Guess(
      gate,
      [](int n) {
        return LogonGate::Request{"account alice", Uid(n), n % 2 == 0 ? Address(n % 64) : std::string("10.0.0.1")};
      },
      256, 1min);
  EXPECT_LE(Within(checks, 0s, 1min), 10);
  std::vector<Ticket> strangers;
  for (int a = 0; a < 64; ++a) strangers.push_back(gate.Enter({"account alice", Uid(a), Address(a)}, {}));
  for (int a = 0; a < 3; ++a) strangers.push_back(gate.Enter({"account alice", Uid(a), "10.0.0.1"}, {}));
  auto now = Clock::now() + 1min;
  for (const char* address : {"10.0.0.1", "10.2.0.1"}) {
    auto owner = attempts.Enter({"account alice", "uid A", address}, now);
    ASSERT_TRUE(owner && attempts.Turn(*owner)) << address;
    EXPECT_TRUE(attempts.ticket(*owner).familiar());
    EXPECT_EQ(*attempts.Turn(*owner), now) << address;
    attempts.ticket(*owner).Succeeded(now);
  }
  // Its new PC is a stranger until it logs on.
  auto new_pc = attempts.Enter({"account alice", "uid NEW", "10.2.0.1"}, now);
  EXPECT_TRUE(!new_pc || !attempts.Turn(*new_pc) || *attempts.Turn(*new_pc) > now);
  // A guesser naming the owner's UID, at its own address or at others: one failure and that line
  // is spared no more, the owner on it waits where strangers wait (never refused) until it is
  // approved again; its other lines are spared still.
  const auto copy_fails = [&](const std::string& address) {
    auto copy = attempts.Enter({"account alice", "uid A", address}, now);
    ASSERT_TRUE(copy && attempts.Turn(*copy) == now) << "a spared line waited";
    attempts.ticket(*copy).Failed(now);
  };
  const auto owner_spared = [&](const std::string& address) {
    auto owner = attempts.Enter({"account alice", "uid A", address}, now);
    EXPECT_TRUE(owner) << address << ": the owner was refused";
    if (!owner) return false;
    const bool at_once = attempts.Turn(*owner) == now;
    attempts.ticket(*owner).GiveUp(now);
    return at_once;
  };
  copy_fails("10.0.0.1");
  EXPECT_FALSE(owner_spared("10.0.0.1"));
  EXPECT_TRUE(owner_spared("10.3.0.1"));
  EXPECT_TRUE(owner_spared("10.2.0.1"));
  gate.Learn({"account alice", "uid A", "10.0.0.1"});
  EXPECT_TRUE(owner_spared("10.0.0.1")) << "approved again, still not spared";
  copy_fails("10.4.0.1");
  EXPECT_FALSE(owner_spared("10.3.0.1"));
  EXPECT_TRUE(owner_spared("10.2.0.1"));
  EXPECT_TRUE(owner_spared("10.0.0.1"));
}

// Under the global code, everything not familiar at an address shares its pace: fresh UIDs, and
// UIDs that logged on there before as other PCs' (spraying inside a NAT is paced as outside). A
// PC that logged on before has its own line, at its address or at a new one.
TEST(LogonGate, UnfamiliarAttemptsShareTheirAddresssPaceAndAKnownPcIsSpared) {
  LogonGate gate;
  Attempts attempts(gate);
  const auto t0 = Clock::now();
  for (const char* uid : {"uid PC", "uid OTHER"}) {
    auto pc = attempts.Enter({"code", uid, "10.0.0.1"}, t0);
    ASSERT_TRUE(pc && attempts.Turn(*pc) == t0);
    attempts.ticket(*pc).Succeeded(t0);
  }
  auto now = t0;
  for (int i = 0; i < 7; ++i) {
    auto stale = attempts.Enter({"code", Uid(i), "10.0.0.1"}, now);
    ASSERT_TRUE(stale && attempts.Turn(*stale));
    now = *attempts.Turn(*stale);
    attempts.ticket(*stale).Failed(now);
  }
  auto fresh = attempts.Enter({"code", "uid NEW", "10.0.0.1"}, now);
  ASSERT_TRUE(fresh && attempts.Turn(*fresh));
  EXPECT_GT(*attempts.Turn(*fresh), now) << "a fresh UID bought a turn";
  auto elsewhere = attempts.Enter({"code", "uid ELSEWHERE", "10.0.0.2"}, now);
  EXPECT_TRUE(!elsewhere || !attempts.Turn(*elsewhere) || *attempts.Turn(*elsewhere) > now)
      << "the code's own pace did not hold a fresh UID elsewhere";
  for (const char* address : {"10.0.0.1", "10.0.0.3"}) {
    auto again = attempts.Enter({"code", "uid PC", address}, now);
    ASSERT_TRUE(again && attempts.Turn(*again)) << address;
    EXPECT_EQ(*attempts.Turn(*again), now) << address;
    attempts.ticket(*again).Succeeded(now);
  }
}

// A guess that gives up while it waits leaves the pace as it was: the next one's turn comes
// no sooner, and no later.
TEST(LogonGate, GivingUpAWaitMovesNothing) {
  LogonGate gate;
  Attempts attempts(gate);
  const LogonGate::Request bob{"account bob", "uid B", "10.0.0.9"};
  auto now = Clock::now();
  for (int i = 0; i < 4; ++i) {
    auto guess = attempts.Enter(bob, now);
    ASSERT_TRUE(guess && attempts.Turn(*guess));
    now = *attempts.Turn(*guess);
    attempts.ticket(*guess).Failed(now);
  }
  // Four failures: the next turn is two seconds off.
  auto waiting = attempts.Enter(bob, now);
  auto behind = attempts.Enter(bob, now);
  ASSERT_TRUE(waiting && behind && attempts.Turn(*waiting));
  const auto due = *attempts.Turn(*waiting);
  EXPECT_NEAR(std::chrono::duration<double>(due - now).count(), 2.0, 0.05);
  EXPECT_FALSE(attempts.Turn(*behind));
  // The first gives its turn up before it comes: the next has it, at the same time.
  attempts.ticket(*waiting).GiveUp(now + 1s);
  ASSERT_TRUE(attempts.Turn(*behind));
  EXPECT_EQ(*attempts.Turn(*behind), due);
  attempts.ticket(*behind).GiveUp(due);
  auto next = attempts.Enter(bob, due);
  ASSERT_TRUE(next && attempts.Turn(*next));
  EXPECT_EQ(*attempts.Turn(*next), due);
}

// A few attempts of one address wait for one pace; more are refused at once, and the address is
// said to be refused once a minute. Other addresses still wait, and however late its turn would
// come, an attempt is not refused for that.
TEST(LogonGate, MoreWaitersThanAFewOfOneAddressAreRefusedAtOnce) {
  LogonGate gate({.shortest = 1s, .longest = 60s, .waiting_per_address = 4});
  Attempts attempts(gate);
  auto now = Clock::now();
  const LogonGate::Request carol{"account carol", "uid C", "10.0.0.9"};
  for (int i = 0; i < 3; ++i) {
    auto guess = attempts.Enter(carol, now);
    ASSERT_TRUE(guess);
    attempts.ticket(*guess).Failed(now);
  }
  std::vector<Ticket> tickets;
  int refused = 0, said = 0;
  for (int i = 0; i < 10; ++i) {
    Ticket& ticket = tickets.emplace_back(gate.Enter(carol, {}, now));
    if (ticket.refused()) {
      ++refused;
      said += ticket.first_refusal() ? 1 : 0;
    }
  }
  EXPECT_EQ(refused, 6);
  EXPECT_EQ(said, 1);
  EXPECT_EQ(gate.Waiting(), 4u);
  EXPECT_TRUE(attempts.Enter({"account carol", "uid C", "10.0.0.10"}, now)) << "another address was refused";
  EXPECT_EQ(gate.Waiting(), 5u);
  tickets.clear();
  EXPECT_EQ(gate.Waiting(), 1u) << "tickets let go still wait";

  // A familiar device's line refuses nobody: all who name it wait there in turn.
  const LogonGate::Request dave{"account dave", "uid D", "10.0.0.9"};
  gate.Learn(dave);
  for (int i = 0; i < 3; ++i) {
    auto guess = attempts.Enter(dave, now);
    ASSERT_TRUE(guess);
    attempts.ticket(*guess).Failed(now);
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(tickets.emplace_back(gate.Enter(dave, {}, now)).refused()) << "attempt " << i << " on a line";
  }
  EXPECT_EQ(gate.Waiting(), 11u);
  tickets.clear();

  // A pace at its longest spacing: the waiters' turns come a minute apart, none refused.
  LogonGate slow({.shortest = 30s, .longest = 60s, .free_failures = 0, .free_failures_at_address = 0});
  Attempts slow_attempts(slow);
  auto first = slow_attempts.Enter(carol, now);
  ASSERT_TRUE(first);
  slow_attempts.ticket(*first).Failed(now);
  EXPECT_TRUE(slow_attempts.Enter(carol, now));
  EXPECT_TRUE(slow_attempts.Enter(carol, now)) << "a turn more than a minute off was refused";
}

// Known pairs come back from the table, those unused for longer than they are kept do not; a
// pair is told to be kept when it is learned, moved to another address, or used on a second day,
// not again at every logon; the right secret of a logon not yet approved makes nothing known.
TEST(LogonGate, KnownPairsAreLoadedLearnedAndForgotten) {
  std::vector<KnownLogon> told;
  LogonGate::Outlets outlets;
  outlets.known_changed = [&](const KnownLogon& k, bool known) {
    if (known) told.push_back(k);
  };
  LogonGate gate({.known_for = std::chrono::hours(24 * 30)}, outlets);
  const auto wall = std::chrono::system_clock::now();
  const auto ago = [&](int hours) { return wall - std::chrono::hours(hours); };
  const std::vector<KnownLogon> stored = {{"account a", "uid A", "10.0.0.1", ago(3), ago(3)},
                                          {"account b", "uid B", "10.0.0.1", ago(24 * 31), ago(24 * 31)}};
  gate.Load(stored);
  EXPECT_TRUE(gate.Known("account a", "uid A"));
  EXPECT_FALSE(gate.Known("account b", "uid B"));
  EXPECT_FALSE(gate.Known("account a", "uid B"));
  EXPECT_FALSE(gate.Known("account b", "uid A"));

  Attempts attempts(gate);
  const auto now = Clock::now();
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.2"}) {
    auto logon = attempts.Enter({"account a", "uid A", address}, now);
    ASSERT_TRUE(logon);
    attempts.ticket(*logon).Succeeded(now);
  }
  auto unapproved = attempts.Enter({"account c", "uid C", "10.0.0.2"}, now);
  ASSERT_TRUE(unapproved);
  attempts.ticket(*unapproved).Accepted(now);
  auto wrong = attempts.Enter({"account d", "uid D", "10.0.0.2"}, now);
  ASSERT_TRUE(wrong);
  attempts.ticket(*wrong).Failed(now);
  ASSERT_EQ(told.size(), 1u) << "a logon three hours on, then from a new address, then again";
  EXPECT_EQ(told[0].address, "10.0.0.2");
  EXPECT_EQ(told[0].first, ago(3));
  EXPECT_FALSE(gate.Known("account c", "uid C"));
  EXPECT_FALSE(gate.Known("account d", "uid D"));
  gate.Learn({"account c", "uid C", "10.0.0.2"});
  EXPECT_TRUE(gate.Known("account c", "uid C"));
  ASSERT_EQ(told.size(), 2u);

  // A pair first used thirteen hours ago is used on a second day: told so once.
  LogonGate later({}, outlets);
  later.Load(std::vector<KnownLogon>{{"account e", "uid E", "10.0.0.5", ago(13), ago(13)}});
  told.clear();
  for (int i = 0; i < 2; ++i) later.Learn({"account e", "uid E", "10.0.0.5"});
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, ago(13));
  EXPECT_GE(told[0].last, wall);
}

// A guesser keeps `links` attempts on their way (the n-th is `guess(n)`, a new one 100 ms after
// each answer), each failing at its turn, while the owner logs on now and then (its n-th logon
// `owner(n)`, right at its turn), for `span`: the owner's waits, none for a refusal, and the
// guesses checked.
struct Duel {
  std::vector<std::optional<Clock::duration>> owner_waits;
  int checked = 0;
};
Duel OwnerBesideAGuesser(LogonGate& gate, const std::function<LogonGate::Request(int n)>& guess, int links,
                         const std::function<LogonGate::Request(int n)>& owner, Clock::duration owner_every,
                         Clock::duration span) {
  Attempts attempts(gate);
  Duel duel;
  const auto t0 = Clock::now();
  auto now = t0;
  std::vector<std::optional<int>> guessing(static_cast<std::size_t>(links));
  std::vector<Clock::time_point> guess_at(static_cast<std::size_t>(links), t0);
  std::optional<int> logon;
  auto owner_at = t0 + 2s;
  Clock::time_point entered;
  int guesses = 0, logons = 0;
  while (now - t0 < span) {
    for (std::size_t i = 0; i < guessing.size(); ++i) {
      if (guessing[i] || now < guess_at[i]) continue;
      guessing[i] = attempts.Enter(guess(guesses++), now);
      if (!guessing[i]) guess_at[i] = now + 100ms;
    }
    if (!logon && now >= owner_at) {
      entered = now;
      logon = attempts.Enter(owner(logons++), now);
      if (!logon) {
        duel.owner_waits.push_back(std::nullopt);
        owner_at = now + owner_every;
      }
    }
    // Time moves to the next turn or the next attempt's coming.
    auto next = logon ? Clock::time_point::max() : owner_at;
    if (logon && attempts.Turn(*logon)) next = std::min(next, *attempts.Turn(*logon));
    for (std::size_t i = 0; i < guessing.size(); ++i) {
      if (!guessing[i]) next = std::min(next, guess_at[i]);
      else if (attempts.Turn(*guessing[i])) next = std::min(next, *attempts.Turn(*guessing[i]));
    }
    now = std::max(now, next);
    if (logon && attempts.Turn(*logon) && *attempts.Turn(*logon) <= now) {
      attempts.ticket(*logon).Succeeded(now);
      duel.owner_waits.push_back(now - entered);
      logon.reset();
      owner_at = now + owner_every;
    }
    for (std::size_t i = 0; i < guessing.size(); ++i) {
      if (!guessing[i] || !attempts.Turn(*guessing[i]) || *attempts.Turn(*guessing[i]) > now) continue;
      attempts.ticket(*guessing[i]).Failed(now);
      ++duel.checked;
      guessing[i].reset();
      guess_at[i] = now + 100ms;
    }
  }
  return duel;
}

// Ten minutes of guessing, at the owner's own address or against its account from addresses it
// never used, or the global code from one address: the owner's device is never refused and waits
// for nobody, at its address or at new ones, unless the guesser names its UID at the owner's
// address (or other PCs' UIDs there): then it waits its turn behind them, one turn for each of
// the guesser's links at most. The owner's new PC, a stranger as yet, waits two of the longest
// waits at most behind one link. The guesses checked
// follow the pace however many links make them.
TEST(LogonGate, TheOwnerBesideGuessersWaitsForNoneButThoseNamingItsUid) {
  const auto at = [](std::string principal, std::string device, std::string address) {
    return [=](int) { return LogonGate::Request{principal, device, address}; };
  };
  const auto alice_at_new = [](int n) { return LogonGate::Request{"account alice", "uid A", "10.2.0." + std::to_string(n % 250)}; };
  struct Case {
    const char* what;
    std::function<LogonGate::Request(int n)> guess;
    int links;
    std::function<LogonGate::Request(int n)> owner;
    Clock::duration wait_at_most;
    std::size_t logons = 5;  // in ten minutes, at least
    // Checked in ten minutes at most: copied UIDs' spared lines and their address's pace each
    // let about one a minute through.
    int most_checked = 20;
  };
  const Case cases[] = {
      {"one link at the owner's address", at("account alice", "uid G", "10.0.0.1"), 1,
       at("account alice", "uid A", "10.0.0.1"), 0s},
      {"four links at the owner's address", at("account alice", "uid G", "10.0.0.1"), 4,
       at("account alice", "uid A", "10.0.0.1"), 0s},
      {"twelve links at the owner's address, fresh UIDs",
       [](int n) { return LogonGate::Request{"account alice", Uid(n), "10.0.0.1"}; }, 12,
       at("account alice", "uid A", "10.0.0.1"), 0s},
      {"one link from new addresses, the owner at new ones",
       [](int n) { return LogonGate::Request{"account alice", "uid G", Address(n)}; }, 1, alice_at_new, 0s},
      {"wrong codes from one address, the PC at new ones",
       [](int n) { return LogonGate::Request{"code", Uid(n), "10.0.0.66"}; }, 1,
       [](int n) { return LogonGate::Request{"code", "uid PC", "10.3.0." + std::to_string(n % 250)}; }, 0s},
      {"64 addresses naming the owner's UID", [](int n) { return LogonGate::Request{"account alice", "uid A", Address(n % 64)}; },
       64, at("account alice", "uid A", "10.0.0.1"), 0s},
      {"four links at the owner's address naming its UID", at("account alice", "uid A", "10.0.0.1"), 4,
       at("account alice", "uid A", "10.0.0.1"), 5 * 60s + 1s, 2},
      {"four links at the owner's address naming other PCs' UIDs there",
       [](int n) { return LogonGate::Request{"account user-" + std::to_string(n % 40), "uid C" + std::to_string(n % 40), "10.0.0.1"}; },
       4, at("account alice", "uid A", "10.0.0.1"), 5 * 60s + 1s, 2, 26},
      {"one link from new addresses, the owner's new PCs at new ones",
       [](int n) { return LogonGate::Request{"account alice", "uid G", Address(n)}; }, 1,
       [](int n) { return LogonGate::Request{"account alice", Uid(1000 + n), "10.2.0." + std::to_string(n % 250)}; },
       2 * 60s + 1s},
  };
  for (const Case& c : cases) {
    LogonGate gate;
    // The owner's PC logged on from its address before.
    gate.Learn({c.owner(0).principal, c.owner(0).principal == "code" ? "uid PC" : "uid A", "10.0.0.1"});
    // Other users' PCs logged on there too.
    for (int n = 0; n < 40; ++n) gate.Learn({"account user-" + std::to_string(n), "uid C" + std::to_string(n), "10.0.0.1"});
    const Duel duel = OwnerBesideAGuesser(gate, c.guess, c.links, c.owner, 17s, 10min);
    ASSERT_GE(duel.owner_waits.size(), c.logons) << c.what;
    Clock::duration slowest{};
    for (std::size_t i = 0; i < duel.owner_waits.size(); ++i) {
      ASSERT_TRUE(duel.owner_waits[i]) << c.what << ": logon " << i << " refused";
      slowest = std::max(slowest, *duel.owner_waits[i]);
    }
    EXPECT_LE(slowest, c.wait_at_most) << c.what;
    // Three at once, then after about 1, 2, 4 ... 32 seconds, then about once a minute.
    EXPECT_GE(duel.checked, 12) << c.what;
    EXPECT_LE(duel.checked, c.most_checked) << c.what;
  }
}

// Many accounts guessed from one address on twelve links, those whose PCs logged on there too:
// the address's pace paces them as guessing one, a few more at once than one account's; a PC
// that logged on there is not held back by them.
TEST(LogonGate, SprayingFromOneAddressIsPacedAsGuessingOne) {
  LogonGate gate;
  for (int n = 0; n < 300; n += 7) gate.Learn({"account user-" + std::to_string(n), "uid U" + std::to_string(n), "10.0.0.9"});
  const auto checks = Guess(
      gate, [](int n) { return LogonGate::Request{"account user-" + std::to_string(n % 300), Uid(n), "10.0.0.9"}; }, 12,
      5min);
  EXPECT_LE(Within(checks, 0s, 1min), 12);
  ASSERT_GE(checks.size(), 12u);
  EXPECT_GE(checks[11], 24s) << "twelve names on twelve links were checked too soon";
  for (int minute = 1; minute < 5; ++minute) {
    EXPECT_LE(Within(checks, minute * 1min, (minute + 1) * 1min), 2) << "minute " << minute + 1;
  }
  Attempts owner(gate);
  const auto now = Clock::now() + 5min;
  const auto pc = owner.Enter({"account user-7", "uid U7", "10.0.0.9"}, now);
  ASSERT_TRUE(pc && owner.Turn(*pc));
  EXPECT_EQ(*owner.Turn(*pc), now);
}

// UIDs travel in records, so a guesser names familiar PCs' UIDs as easily as fresh ones: a
// spray over 40 accounts naming each one's own UID, from the PCs' address or from a new one, one
// guesser naming 50 familiar PCs' UIDs under the global code, and made-up accounts beside the
// global code from 20 addresses (as AccountLogon sends them): each buys at most a few checks more
// than the same guesser with fresh UIDs, or with plain code guesses, in the same time.
TEST(LogonGate, CopiedUidsAndMadeUpAccountsBuyNoMoreChecks) {
  const auto spray = [](const std::string& address, bool copied) {
    return [=](int n) {
      const int account = n % 40;
      return LogonGate::Request{"account user-" + std::to_string(account),
                                copied ? "uid U" + std::to_string(account) : Uid(n), address};
    };
  };
  const auto code = [](bool copied) {
    return [=](int n) { return LogonGate::Request{"code", copied ? "uid PC" + std::to_string(n % 50) : Uid(n), "10.9.0.1"}; };
  };
  const auto made_up = [](bool account) {
    return [=](int n) {
      return account ? LogonGate::Request{"account ghost-" + std::to_string(n), Uid(n), Address(n % 20), "code"}
                     : LogonGate::Request{"code", Uid(n), Address(n % 20)};
    };
  };
  struct Case {
    const char* what;
    std::function<LogonGate::Request(int)> attack, plain;
    int links;
    Clock::duration span;
  };
  const Case cases[] = {
      {"a spray naming the accounts' UIDs from their address", spray("10.0.0.9", true), spray("10.0.0.9", false), 12, 3min},
      {"a spray naming the accounts' UIDs from a new address", spray("10.7.0.1", true), spray("10.7.0.1", false), 12, 3min},
      {"50 familiar PCs' UIDs against the code", code(true), code(false), 12, 5min},
      {"made-up accounts beside the code from 20 addresses", made_up(true), made_up(false), 80, 2min},
  };
  for (const Case& c : cases) {
    std::size_t checked[2] = {};
    for (int copied = 0; copied < 2; ++copied) {
      LogonGate gate;
      for (int a = 0; a < 40; ++a) gate.Learn({"account user-" + std::to_string(a), "uid U" + std::to_string(a), "10.0.0.9"});
      for (int p = 0; p < 50; ++p) gate.Learn({"code", "uid PC" + std::to_string(p), "10.0.0.9"});
      checked[copied] = Guess(gate, copied != 0 ? c.attack : c.plain, c.links, c.span).size();
    }
    std::cout << "FIGURES: " << c.what << ": " << checked[1] << " checked, " << checked[0] << " with fresh UIDs"
              << std::endl;
    EXPECT_LE(checked[1], 3 * checked[0]) << c.what;
    EXPECT_LE(checked[1], checked[0] + 12) << c.what;
  }
}

// Strangers fail with fresh names from fresh addresses, far more than the gate keeps paces for:
// it keeps no more, and an account guessed before them is paced as before, not afresh.
TEST(LogonGate, AFloodOfNewNamesNeitherGrowsTheGateNorMakesItForget) {
  LogonGate gate({.most_paces = 512});
  Attempts attempts(gate);
  auto now = Clock::now();
  const LogonGate::Request alice{"account alice", "uid G", "10.0.0.9"};
  for (int i = 0; i < 9; ++i) {
    const auto guess = attempts.Enter(alice, now);
    ASSERT_TRUE(guess && attempts.Turn(*guess));
    now = *attempts.Turn(*guess);
    attempts.ticket(*guess).Failed(now);
  }
  const auto due = now + 60s;
  for (int n = 0; n < 20000; ++n) {
    Attempts flood(gate);
    const auto guess = flood.Enter({"account stranger-" + std::to_string(n), Uid(n), Address(n)}, now);
    ASSERT_TRUE(guess && flood.Turn(*guess));
    flood.ticket(*guess).Failed(now);
  }
  EXPECT_LE(gate.PacesKept(), 512u);
  const auto next = attempts.Enter(alice, now);
  ASSERT_TRUE(next && attempts.Turn(*next));
  EXPECT_GE(*attempts.Turn(*next), due - 1s) << "the flood made the gate forget alice's failures";
}

// Pairs learned by logons. A flood of fresh devices from one address gives up only that
// address's; one spread an address at a time churns its own latest, and a quiet PC's pair of one
// day stays; a PC that moves is one pair. Pairs used on more than one day give way to nothing
// newer: a flood of them gives up its own, and a new PC is still learnt. Once a pair is unused for
// longer than pairs count, it goes first.
TEST(KnownPairs, AFloodEvictsOnlyItsOwn) {
  KnownPairs pairs({.new_per_address = 4, .most = 16, .known_for = std::chrono::hours(24 * 30),
                    .settled_after = std::chrono::hours(12)});
  const auto t0 = std::chrono::system_clock::now();
  const auto day = std::chrono::hours(24);
  std::vector<KnownLogon> told, forgotten;
  const auto logged = [&](std::string principal, std::string address, std::chrono::system_clock::time_point first,
                          std::chrono::system_clock::time_point last) {
    pairs.Logged({principal, "uid " + principal, std::move(address), first, last}, last, &told, &forgotten);
  };
  const auto known = [&](const std::string& principal) { return pairs.Known(principal, "uid " + principal, t0); };
  logged("pc", "10.0.0.1", t0 - 2 * day, t0 - day);
  logged("alice", "10.0.0.2", t0, t0);
  EXPECT_EQ(pairs.settled(), 1u);
  for (int n = 0; n < 100; ++n) logged("fresh-" + std::to_string(n), "10.0.0.9", t0, t0);
  EXPECT_TRUE(known("fresh-99"));
  EXPECT_FALSE(known("fresh-95"));
  EXPECT_EQ(pairs.size(), 6u);
  for (int n = 0; n < 100; ++n) logged("spread-" + std::to_string(n), "10.1.0." + std::to_string(n), t0, t0);
  EXPECT_EQ(pairs.size(), 16u);
  EXPECT_TRUE(known("pc"));
  EXPECT_TRUE(known("alice")) << "a flood spread over addresses gave up a quiet PC's pair";
  EXPECT_TRUE(known("spread-99"));
  for (int n = 0; n < 40; ++n) logged("roamer", "10.2.0." + std::to_string(n), t0, t0);
  EXPECT_TRUE(known("roamer"));
  EXPECT_EQ(told.size(), 242u);
  EXPECT_EQ(forgotten.size(), 203u - pairs.size());

  // Alice's second day; then devices of one address, each used on two days: they give up their
  // own, and a new PC is learnt beside them.
  logged("alice", "10.0.0.2", t0, t0 + std::chrono::hours(13));
  EXPECT_EQ(pairs.settled(), 2u);
  for (int n = 0; n < 30; ++n) logged("regular-" + std::to_string(n), "10.0.0.7", t0 - 2 * day, t0 - day);
  EXPECT_EQ(pairs.settled(), 14u);
  EXPECT_TRUE(known("pc"));
  EXPECT_TRUE(known("alice"));
  EXPECT_TRUE(known("regular-29"));
  logged("new-pc", "10.0.0.3", t0, t0);
  EXPECT_TRUE(known("new-pc"));
  EXPECT_EQ(pairs.size(), 16u);

  // A month on, the pair unused longest makes room first.
  const auto later = t0 + 31 * day;
  pairs.Logged({"dave", "uid dave", "10.0.0.4", later, later}, later, &told, &forgotten);
  EXPECT_TRUE(pairs.Known("dave", "uid dave", later));
  EXPECT_EQ(forgotten.back().principal, "pc");
  EXPECT_EQ(pairs.size(), 16u);
}

// Fresh PCs logging on from two addresses on many threads at once: the table the gate tells ends
// with the pairs the gate keeps, each learned before it is given up.
TEST(LogonGate, KnownPairsReachTheTableInTheOrderTheyChanged) {
  std::mutex lock;
  std::map<std::string, int> table;
  LogonGate::Outlets outlets;
  outlets.known_changed = [&](const KnownLogon& pair, bool known) {
    std::lock_guard guard(lock);
    if (known) table[pair.device] = 1;
    else table.erase(pair.device);
  };
  LogonGate gate({.shortest = 0ms, .new_pairs_per_address = 8}, outlets);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < 3000; ++n) {
          Ticket ticket = gate.Enter({"code", Uid(t * 3000 + n), Address(t % 2)}, {});
          if (ticket.turn()) ticket.Succeeded();
        }
      });
    }
  }
  // A thread that finds the account's turn taken gives up its attempt, so on a loaded machine
  // one address's threads may find it free less than eight times: each address keeps its newest
  // eight at most, and one of them has eight.
  std::lock_guard guard(lock);
  EXPECT_EQ(table.size(), gate.KnownPairsKept());
  EXPECT_GE(table.size(), 8u);
  EXPECT_LE(table.size(), 16u);
  for (const auto& [device, kept] : table) EXPECT_TRUE(gate.Known("code", device)) << device;
}

// A name a logon record may carry: whole UTF-8 characters, at most so many, so its bytes are
// bounded too (four a character).
TEST(LogonGate, NamesAreWholeCharactersBoundedInBytes) {
  const std::string four = "\xF0\x9F\x98\x80";  // one character of four bytes
  std::string repeated;
  for (int i = 0; i < 250; ++i) repeated += four;
  struct Case {
    const char* what;
    std::string name;
    bool fits;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"250 letters", std::string(250, 'a'), true},
      {"251 letters", std::string(251, 'a'), false},
      {"250 characters of four bytes", repeated, true},
      {"251 characters of four bytes", repeated + four, false},
      {"a lead byte and 2,999 continuation bytes", "a" + std::string(2999, '\x80'), false},
      {"a lone continuation byte", "ab\x80", false},
      {"an overlong form", "\xC0\x80", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"a character cut short", "ab\xE2\x82", false},
      {"Latin-1, not UTF-8", "Jos\xE9", false},
      {"accented, in UTF-8", "Jos\xC3\xA9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(FitsLogonRecord(c.name, kAccountCharacters), c.fits) << c.what;
}

// An address's failed logons: the first few of a minute are logged line by line, the rest are
// summed up in one line once the minute is over; a refusal is said once a minute.
TEST(FailureLines, AFloodIsSummedUpOnceAMinute) {
  FailureLines lines(5, 2);
  const auto t0 = Clock::now();
  std::vector<std::string> said;
  int written = 0;
  for (int i = 0; i < 1000; ++i) written += lines.Failed("10.0.0.9", t0 + i * 10ms, &said) ? 1 : 0;
  EXPECT_EQ(written, 5);
  EXPECT_TRUE(said.empty());
  EXPECT_TRUE(lines.Refused("10.0.0.9", t0, &said));
  EXPECT_FALSE(lines.Refused("10.0.0.9", t0 + 1s, &said));
  EXPECT_TRUE(lines.Failed("10.0.0.10", t0 + 20s, &said)) << "another address was held back";
  lines.Sweep(t0 + 61s, &said);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "Security: 995 more failed logons from 10.0.0.9 in a minute were not logged one by one.");
  EXPECT_TRUE(lines.Failed("10.0.0.9", t0 + 62s, &said));
  // More addresses than are followed: the one followed longest is summed up to make room.
  FailureLines two(5, 2);
  said.clear();
  for (int i = 0; i < 10; ++i) two.Failed("10.0.0.11", t0, &said);
  two.Failed("10.0.0.12", t0 + 1s, &said);
  EXPECT_TRUE(said.empty());
  two.Failed("10.0.0.13", t0 + 2s, &said);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "Security: 5 more failed logons from 10.0.0.11 in a minute were not logged one by one.");
}

// The gate asks for a sweep when it follows a minute of failures, and the sum of the minute is
// written at that sweep, whether more logons come or not; a sweep it could not have asked for is
// asked for again at the next failure.
TEST(LogonGate, AMinutesFailuresAreSummedUpWhenItEnds) {
  std::vector<Clock::time_point> asked;
  std::vector<std::string> lines;
  bool can_sweep = true;
  LogonGate::Outlets outlets;
  outlets.sweep_at = [&](Clock::time_point at) {
    asked.push_back(at);
    return can_sweep;
  };
  outlets.log = [&](std::string_view line) { lines.emplace_back(line); };
  LogonGate gate({}, outlets);
  const auto t0 = Clock::now();
  for (int i = 0; i < 8; ++i) gate.FailedOutside("10.0.0.9", t0 + i * 10ms);
  ASSERT_EQ(asked, std::vector<Clock::time_point>{t0 + 1min});
  EXPECT_EQ(gate.SweepLines(t0 + 59s), t0 + 1min);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(gate.SweepLines(t0 + 1min), std::nullopt);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Security: 3 more failed logons from 10.0.0.9 in a minute were not logged one by one."});
  gate.FailedOutside("10.0.0.9", t0 + 70s);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked.back(), t0 + 70s + 1min);
  can_sweep = false;
  EXPECT_EQ(gate.SweepLines(t0 + 131s), std::nullopt);
  gate.FailedOutside("10.0.0.9", t0 + 140s);
  gate.FailedOutside("10.0.0.9", t0 + 141s);
  EXPECT_EQ(asked.size(), 4u) << "a sweep that could not be asked for was not asked for again";
}

}  // namespace
}  // namespace tavrel::server
