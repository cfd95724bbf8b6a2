#include "server/base/logon_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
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
      {"one link at a time", [](int) { return LogonGate::Request{"account alice", "10.0.0.9", {}}; }, 1},
      {"four links", [](int) { return LogonGate::Request{"account alice", "10.0.0.9", {}}; }, 4},
      {"64 links", [](int) { return LogonGate::Request{"account alice", "10.0.0.9", {}}; }, 64},
      {"64 addresses", [](int n) { return LogonGate::Request{"account alice", Address(n % 64), {}}; }, 256},
      {"a fresh address each", [](int n) { return LogonGate::Request{"account alice", Address(n), {}}; }, 64},
      {"fresh UIDs under the code",
       [](int n) { return LogonGate::Request{"uid " + std::to_string(n), "10.0.0.9", "code"}; }, 16},
      {"fresh UIDs from 64 addresses",
       [](int n) { return LogonGate::Request{"uid " + std::to_string(n), Address(n % 64), "code"}; }, 256},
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

// The first paces' failures: an account guessed from 64 addresses it never logged on from is
// paced as from one, since the principal's own pace takes them all; its owner at an address it
// logged on from before is spared that pace and never waits for them. Whoever shares the owner's
// address shares its pace there.
TEST(LogonGate, TheOwnerAtAKnownAddressIsSparedTheStrangersPace) {
  LogonGate gate;
  Attempts attempts(gate);
  const auto t0 = Clock::now();
  // Known at 10.0.0.1 from an earlier logon.
  {
    auto first = attempts.Enter({"account alice", "10.0.0.1", {}}, t0);
    ASSERT_TRUE(first && attempts.Turn(*first) == t0);
    attempts.ticket(*first).Succeeded(t0);
  }
  ASSERT_TRUE(gate.Known("account alice", "10.0.0.1"));
  // 64 addresses guess on for a minute, with attempts of theirs still waiting.
  const auto checks =
      Guess(gate, [](int n) { return LogonGate::Request{"account alice", Address(n % 64), {}}; }, 256, 1min);
  EXPECT_LE(Within(checks, 0s, 1min), 10);
  std::vector<Ticket> strangers;
  for (int a = 0; a < 64; ++a) strangers.push_back(gate.Enter({"account alice", Address(a), {}}, {}));
  auto now = Clock::now() + 1min;
  // The owner, from its own address: its turn is now.
  auto owner = attempts.Enter({"account alice", "10.0.0.1", {}}, now);
  ASSERT_TRUE(owner && attempts.Turn(*owner));
  EXPECT_EQ(*attempts.Turn(*owner), now);
  attempts.ticket(*owner).Succeeded(now);
  // The owner from a new address waits with the strangers.
  auto elsewhere = attempts.Enter({"account alice", "10.2.0.1", {}}, now);
  EXPECT_TRUE(!elsewhere || !attempts.Turn(*elsewhere) || *attempts.Turn(*elsewhere) > now);
  // A guesser at the owner's own address: its failures hold the owner back there too.
  for (int i = 0; i < 5; ++i) {
    auto beside = attempts.Enter({"account alice", "10.0.0.1", {}}, now);
    ASSERT_TRUE(beside && attempts.Turn(*beside));
    now = *attempts.Turn(*beside);
    attempts.ticket(*beside).Failed(now);
  }
  auto later = attempts.Enter({"account alice", "10.0.0.1", {}}, now);
  ASSERT_TRUE(later && attempts.Turn(*later));
  EXPECT_GT(*attempts.Turn(*later), now);
}

// Under the global code, fresh UIDs of an address share its pace; a UID that logged on from the
// address before has its own and is let in while the fresh ones wait.
TEST(LogonGate, FreshUidsShareTheirAddresssPaceAndAKnownOneIsSpared) {
  LogonGate gate;
  Attempts attempts(gate);
  const auto t0 = Clock::now();
  auto pc = attempts.Enter({"uid PC", "10.0.0.1", "code"}, t0);
  ASSERT_TRUE(pc && attempts.Turn(*pc) == t0);
  attempts.ticket(*pc).Succeeded(t0);
  auto now = t0;
  for (int i = 0; i < 5; ++i) {
    auto stale = attempts.Enter({"uid stale-" + std::to_string(i), "10.0.0.1", "code"}, now);
    ASSERT_TRUE(stale && attempts.Turn(*stale));
    now = *attempts.Turn(*stale);
    attempts.ticket(*stale).Failed(now);
  }
  auto fresh = attempts.Enter({"uid new", "10.0.0.1", "code"}, now);
  ASSERT_TRUE(fresh && attempts.Turn(*fresh));
  EXPECT_GT(*attempts.Turn(*fresh), now) << "a fresh UID bought a turn";
  auto elsewhere = attempts.Enter({"uid other", "10.0.0.2", "code"}, now);
  EXPECT_TRUE(!elsewhere || !attempts.Turn(*elsewhere) || *attempts.Turn(*elsewhere) > now)
      << "the code's own pace did not hold a fresh UID elsewhere";
  auto again = attempts.Enter({"uid PC", "10.0.0.1", "code"}, now);
  ASSERT_TRUE(again && attempts.Turn(*again));
  EXPECT_EQ(*attempts.Turn(*again), now);
}

// A guess that gives up while it waits leaves the pace as it was: the next one's turn comes
// no sooner, and no later.
TEST(LogonGate, GivingUpAWaitMovesNothing) {
  LogonGate gate;
  Attempts attempts(gate);
  const LogonGate::Request bob{"account bob", "10.0.0.9", {}};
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
  const LogonGate::Request carol{"account carol", "10.0.0.9", {}};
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
  EXPECT_TRUE(attempts.Enter({"account carol", "10.0.0.10", {}}, now)) << "another address was refused";
  EXPECT_EQ(gate.Waiting(), 5u);
  tickets.clear();
  EXPECT_EQ(gate.Waiting(), 1u) << "tickets let go still wait";

  // A pace at its longest spacing: the waiters' turns come a minute apart, none refused.
  LogonGate slow({.shortest = 30s, .longest = 60s, .free_failures = 0, .free_failures_at_address = 0});
  Attempts slow_attempts(slow);
  auto first = slow_attempts.Enter(carol, now);
  ASSERT_TRUE(first);
  slow_attempts.ticket(*first).Failed(now);
  EXPECT_TRUE(slow_attempts.Enter(carol, now));
  EXPECT_TRUE(slow_attempts.Enter(carol, now)) << "a turn more than a minute off was refused";
}

// Known pairs come back from the table, those unused for longer than they are kept do not, and a
// pair is told to be kept when it is learned, not again at every logon.
TEST(LogonGate, KnownPairsAreLoadedLearnedAndForgotten) {
  std::vector<KnownLogon> told;
  LogonGate::Outlets outlets;
  outlets.known_changed = [&](const KnownLogon& k, bool known) {
    if (known) told.push_back(k);
  };
  LogonGate gate({.known_for = std::chrono::hours(24 * 30)}, outlets);
  const auto wall = std::chrono::system_clock::now();
  const std::vector<KnownLogon> stored = {{"account a", "10.0.0.1", wall - std::chrono::hours(24)},
                                          {"account b", "10.0.0.1", wall - std::chrono::hours(24 * 31)}};
  gate.Load(stored);
  EXPECT_TRUE(gate.Known("account a", "10.0.0.1"));
  EXPECT_FALSE(gate.Known("account b", "10.0.0.1"));
  EXPECT_FALSE(gate.Known("account a", "10.0.0.2"));

  Attempts attempts(gate);
  const auto now = Clock::now();
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3"}) {
    auto logon = attempts.Enter({"account a", address, {}}, now);
    ASSERT_TRUE(logon);
    attempts.ticket(*logon).Succeeded(now);
  }
  auto wrong = attempts.Enter({"account c", "10.0.0.2", {}}, now);
  ASSERT_TRUE(wrong);
  attempts.ticket(*wrong).Failed(now);
  ASSERT_EQ(told.size(), 3u) << "a day old, new, new: each told once";
  EXPECT_EQ(told[0].address, "10.0.0.1");
  EXPECT_EQ(told[1].address, "10.0.0.2");
  EXPECT_EQ(told[2].address, "10.0.0.3");
  EXPECT_TRUE(gate.Known("account a", "10.0.0.3"));
  EXPECT_FALSE(gate.Known("account c", "10.0.0.2"));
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

// Ten minutes of guessing with one link at a time (or a few from one address), at the owner's
// own address or against its account from addresses it never used, or the global code from one
// address: the owner (at its address or at a new one each time) is never refused, and waits two
// of the longest waits at most; the guesses checked follow the pace as before.
TEST(LogonGate, TheOwnerBehindAGuesserWaitsTwoLongestWaitsAtMostAndIsNeverRefused) {
  const auto alice_at = [](std::string address) {
    return [address](int) { return LogonGate::Request{"account alice", address, {}}; };
  };
  struct Case {
    const char* what;
    std::function<LogonGate::Request(int n)> guess;
    int links;
    std::function<LogonGate::Request(int n)> owner;
  };
  const Case cases[] = {
      {"one link at the owner's address", alice_at("10.0.0.1"), 1, alice_at("10.0.0.1")},
      {"one link from new addresses, the owner at new ones",
       [](int n) { return LogonGate::Request{"account alice", Address(n), {}}; }, 1,
       [](int n) { return LogonGate::Request{"account alice", "10.2.0." + std::to_string(n % 250), {}}; }},
      {"four links from one address, the owner at a new one", alice_at("10.0.0.66"), 4,
       [](int n) { return LogonGate::Request{"account alice", "10.2.0." + std::to_string(n % 250), {}}; }},
      {"wrong codes from one address, a PC at new ones",
       [](int n) { return LogonGate::Request{"uid guess-" + std::to_string(n), "10.0.0.66", "code"}; }, 1,
       [](int n) { return LogonGate::Request{"uid PC", "10.3.0." + std::to_string(n % 250), "code"}; }},
  };
  for (const Case& c : cases) {
    LogonGate gate;
    {
      // The owner logged on from its address before.
      Attempts first(gate);
      const auto logon = first.Enter(c.owner(0).group.empty() ? alice_at("10.0.0.1")(0)
                                                              : LogonGate::Request{"uid PC", "10.0.0.1", "code"},
                                     Clock::now());
      ASSERT_TRUE(logon && first.Turn(*logon));
      first.ticket(*logon).Succeeded();
    }
    const Duel duel = OwnerBesideAGuesser(gate, c.guess, c.links, c.owner, 17s, 10min);
    ASSERT_GE(duel.owner_waits.size(), 5u) << c.what;
    Clock::duration slowest{};
    for (std::size_t i = 0; i < duel.owner_waits.size(); ++i) {
      ASSERT_TRUE(duel.owner_waits[i]) << c.what << ": logon " << i << " refused";
      slowest = std::max(slowest, *duel.owner_waits[i]);
    }
    EXPECT_LE(slowest, 2 * 60s + 1s) << c.what;
    // Three at once, then after about 1, 2, 4 ... 32 seconds, then about once a minute.
    EXPECT_GE(duel.checked, 12) << c.what;
    EXPECT_LE(duel.checked, 20) << c.what;
  }
}

// Many accounts guessed from one address on twelve links: the address's pace over the names not
// known there paces them as guessing one, a few more at once than one account's; an account
// known there is not held back by them.
TEST(LogonGate, SprayingFromOneAddressIsPacedAsGuessingOne) {
  LogonGate gate;
  {
    Attempts first(gate);
    const auto bob = first.Enter({"account bob", "10.0.0.9", {}}, Clock::now());
    ASSERT_TRUE(bob && first.Turn(*bob));
    first.ticket(*bob).Succeeded();
  }
  const auto checks =
      Guess(gate, [](int n) { return LogonGate::Request{"account user-" + std::to_string(n % 300), "10.0.0.9", {}}; },
            12, 5min);
  EXPECT_LE(Within(checks, 0s, 1min), 12);
  ASSERT_GE(checks.size(), 12u);
  EXPECT_GE(checks[11], 24s) << "twelve names on twelve links were checked too soon";
  for (int minute = 1; minute < 5; ++minute) {
    EXPECT_LE(Within(checks, minute * 1min, (minute + 1) * 1min), 2) << "minute " << minute + 1;
  }
  Attempts owner(gate);
  const auto now = Clock::now() + 5min;
  const auto bob = owner.Enter({"account bob", "10.0.0.9", {}}, now);
  ASSERT_TRUE(bob && owner.Turn(*bob));
  EXPECT_EQ(*owner.Turn(*bob), now);
}

// Strangers fail with fresh names from fresh addresses, far more than the gate keeps paces for:
// it keeps no more, and an account guessed before them is paced as before, not afresh.
TEST(LogonGate, AFloodOfNewNamesNeitherGrowsTheGateNorMakesItForget) {
  LogonGate gate({.most_paces = 512});
  Attempts attempts(gate);
  auto now = Clock::now();
  const LogonGate::Request alice{"account alice", "10.0.0.9", {}};
  for (int i = 0; i < 9; ++i) {
    const auto guess = attempts.Enter(alice, now);
    ASSERT_TRUE(guess && attempts.Turn(*guess));
    now = *attempts.Turn(*guess);
    attempts.ticket(*guess).Failed(now);
  }
  const auto due = now + 60s;
  for (int n = 0; n < 20000; ++n) {
    Attempts flood(gate);
    const auto guess = flood.Enter({"account stranger-" + std::to_string(n), Address(n), {}}, now);
    ASSERT_TRUE(guess && flood.Turn(*guess));
    flood.ticket(*guess).Failed(now);
  }
  EXPECT_LE(gate.PacesKept(), 512u);
  const auto next = attempts.Enter(alice, now);
  ASSERT_TRUE(next && attempts.Turn(*next));
  EXPECT_GE(*attempts.Turn(*next), due - 1s) << "the flood made the gate forget alice's failures";
}

// Pairs learned by logons: a principal keeps its latest addresses, an address its latest
// principals, and once all are held, a newcomer takes only a place too old to count; what is
// given up is told, so that the table gives it up too.
TEST(KnownPairs, AFloodEvictsOnlyItsOwn) {
  KnownPairs pairs({.addresses_per_principal = 3, .principals_per_address = 4, .most = 10,
                    .known_for = std::chrono::hours(24)});
  const auto t0 = std::chrono::system_clock::now();
  std::vector<KnownLogon> told, forgotten;
  pairs.Logged("pc", "10.0.0.1", t0, t0, &told, &forgotten);
  pairs.Logged("alice", "10.0.0.2", t0, t0, &told, &forgotten);
  // One address's fresh principals, one principal's fresh addresses.
  for (int n = 0; n < 100; ++n) {
    const auto at = t0 + std::chrono::seconds(n);
    pairs.Logged("fresh-" + std::to_string(n), "10.0.0.9", at, at, &told, &forgotten);
    pairs.Logged("roamer", "10.1.0." + std::to_string(n), at, at, &told, &forgotten);
  }
  EXPECT_TRUE(pairs.Known("pc", "10.0.0.1", t0));
  EXPECT_TRUE(pairs.Known("alice", "10.0.0.2", t0));
  EXPECT_TRUE(pairs.Known("fresh-99", "10.0.0.9", t0));
  EXPECT_FALSE(pairs.Known("fresh-95", "10.0.0.9", t0));
  EXPECT_TRUE(pairs.Known("roamer", "10.1.0.99", t0));
  EXPECT_FALSE(pairs.Known("roamer", "10.1.0.96", t0));
  EXPECT_EQ(pairs.size(), 2u + 4u + 3u);
  EXPECT_EQ(told.size(), 202u);
  EXPECT_EQ(forgotten.size(), 202u - pairs.size());

  // Full: a newcomer is not learned while every pair still counts, and takes the place of the
  // oldest once that one is too old.
  pairs.Logged("carol", "10.0.0.3", t0, t0, &told, &forgotten);
  EXPECT_EQ(pairs.size(), 10u);
  pairs.Logged("dave", "10.0.0.4", t0, t0, &told, &forgotten);
  EXPECT_FALSE(pairs.Known("dave", "10.0.0.4", t0));
  EXPECT_EQ(forgotten.back().principal, "dave");
  const auto later = t0 + std::chrono::hours(25);
  pairs.Logged("dave", "10.0.0.4", later, later, &told, &forgotten);
  EXPECT_TRUE(pairs.Known("dave", "10.0.0.4", later));
  EXPECT_EQ(forgotten.back().principal, "pc");
  EXPECT_EQ(pairs.size(), 10u);
}

// One principal logging on from fresh addresses on many threads at once: the table the gate
// tells ends with the pairs the gate keeps, each learned before it is given up.
TEST(LogonGate, KnownPairsReachTheTableInTheOrderTheyChanged) {
  std::mutex lock;
  std::map<std::string, int> table;
  LogonGate::Outlets outlets;
  outlets.known_changed = [&](const KnownLogon& pair, bool known) {
    std::lock_guard guard(lock);
    if (known) table[pair.address] = 1;
    else table.erase(pair.address);
  };
  LogonGate gate({.shortest = 0ms, .addresses_per_principal = 8}, outlets);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < 3000; ++n) {
          Ticket ticket = gate.Enter({"uid ROAMER", Address(t * 3000 + n), "code"}, {});
          if (ticket.turn()) ticket.Succeeded();
        }
      });
    }
  }
  std::lock_guard guard(lock);
  EXPECT_EQ(table.size(), 8u);
  for (const auto& [address, kept] : table) EXPECT_TRUE(gate.Known("uid ROAMER", address)) << address;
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

}  // namespace
}  // namespace tavrel::server
