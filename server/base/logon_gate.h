#pragma once
// The logon gate: when a secret (a password, the global code) may be checked. Every attempt
// names whose secret it tries (its principal, and the global code beside an account when both are
// asked), what it comes as (its device: a client's UID, else its address) and where it comes from,
// and waits for its turn before anything is checked: a link that gives up while it waits has
// learnt nothing, cost nothing, and left the paces as they were. Paces give the turns, one check
// at a time each, and each waits longer after every failure and less as time passes.
// Familiarity decides where an attempt waits, never how many guesses are checked: a failed check
// counts against every pace it could count against, its address's, its principal's and the global
// code's, whatever device it names. A device that completed an approved logon as the principal is
// familiar, wherever it comes from, and has a line of its own (at an address it logged on from of
// late, that address's; elsewhere one line for all other addresses). While that line has not
// failed since the last approval, an attempt on it waits for nobody but the line and the checks
// of familiar lines at its address (a pace that only their failures slow, so that naming many
// copied UIDs from one address is paced as guessing one); once it failed, it waits on the line and
// then where a stranger waits, until the device is approved again. Strangers take the shared
// paces, which refuse an address with a few attempts waiting for them already (it is told to come
// back later): its address's, whatever principal it names, with a few more failures free (several
// new users of one terminal server); then the principal's and the code's, across every address. A
// familiar device's attempts are never refused. Within a pace the turns go round the addresses
// waiting for it in the order they came, and within an address first come first served. Nothing
// is refused for waiting long. The gate holds no thread, and its memory is bounded: an attempt
// that waits is told its turn's time when it is given, and waits for it as its link can.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/base/failure_lines.h"
#include "server/base/known_pairs.h"
#include "server/base/pace_counts.h"

namespace tavrel::server {

struct LogonPace {
  // The wait after the free failures; twice as long after each further one, up to the longest.
  // Zero: nothing waits but for the check before it.
  std::chrono::milliseconds shortest{1000};
  std::chrono::milliseconds longest{std::chrono::seconds(60)};
  // Failures that cost no wait: a mistyped password or two.
  int free_failures = 2;
  // Those of an address's pace.
  int free_failures_at_address = 5;
  // The failures a pace has seen count half as much after this long.
  std::chrono::milliseconds half_life{std::chrono::minutes(10)};
  // Attempts of one address that may wait for one of the shared paces at once.
  int waiting_per_address = 4;
  // How long a device that logged on as a principal stays familiar, when a logon makes it one used
  // on more than one day, and how many pairs are kept: those of one day per address, and in all.
  std::chrono::hours known_for{24 * 30};
  std::chrono::hours settled_after{12};
  std::size_t new_pairs_per_address = 1024;
  std::size_t most_known = std::size_t{1} << 17;
  // Paces whose failures are kept one by one (the others' in a coarser table).
  std::size_t most_paces = std::size_t{1} << 16;
  // Failed logons of one address logged line by line in a minute; the rest are summed up.
  int failure_lines_per_minute = 5;
};

// The most characters of a name a logon record may carry: an account's (as the tables keep it)
// and a UID's. A longer name, or one that is not UTF-8 text, is no one's, and is refused before
// the gate.
inline constexpr std::size_t kAccountCharacters = 250;
inline constexpr std::size_t kUidCharacters = 64;
bool FitsLogonRecord(std::string_view name, std::size_t characters);

// The pace a server runs with: the default, its times scaled down by the factor
// TAVREL_LOGON_PACE_SCALE gives (from 0.001 to 1; tests that cannot wait minutes).
LogonPace ServerLogonPace();

class LogonGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Told (without the gate's lock, from whichever thread gave the turn) when a waiting attempt's
  // turn comes: its secret may be checked from then on.
  using Waker = std::function<void(Clock::time_point turn)>;

  struct Request {
    // Whose secret: an account, the global code, a console or pipe account.
    std::string principal;
    // What the attempt comes as: a client's UID; empty, its address stands for it.
    std::string device;
    // Where from: the peer address, or what stands for it (a local user of the machine).
    std::string address;
    // A second principal the attempt tries beside its own (the global code beside an account):
    // its one pace counts the attempt too.
    std::string also = {};
  };

  // What the gate tells.
  struct Outlets {
    // A pair that became known or changed (a new address, a second day, its last logon anew once
    // a day) (true), or one given up to make room (false). Told under the gate's lock, in the
    // order the changes were made, so it must only queue them.
    std::function<void(const KnownLogon&, bool known)> known_changed;
    // Told without the lock after changes were queued: the time to write them.
    std::function<void()> known_queued;
    // Lines for the log (failed logons summed up), told without the lock.
    std::function<void(std::string_view)> log;
    // Asked, without the lock, to call SweepLines at that time (and again at the time it
    // returns); false when it cannot.
    std::function<bool(Clock::time_point)> sweep_at;
  };

  // One attempt's place. Let go without an outcome (the link went), it gives its place or its
  // turn up and leaves the paces as they were.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { Settle(Outcome::kNone, Clock::now()); }

    // Refused at once: its address has a few attempts waiting for one of its paces already.
    bool refused() const { return refused_; }
    // The first refusal of its address for a while: worth a log line.
    bool first_refusal() const { return first_refusal_; }
    // The turn's time when it was given at once; none while the attempt waits for it (the
    // waker tells it).
    std::optional<Clock::time_point> turn() const { return turn_; }
    // Whether the device had completed a logon as the principal before.
    bool familiar() const { return familiar_; }

    // The outcome of the check its turn allowed: right, and the logon complete, so the device is
    // familiar from now on.
    void Succeeded(Clock::time_point now = Clock::now()) { Settle(Outcome::kKnown, now); }
    // Right, but the logon has still to be approved: the device becomes familiar when the gate is
    // told so then (Learn).
    void Accepted(Clock::time_point now = Clock::now()) { Settle(Outcome::kRight, now); }
    // True when the failure's lines may be written (its address has not failed too often in the
    // last minute).
    bool Failed(Clock::time_point now = Clock::now()) { return Settle(Outcome::kWrong, now); }
    // Gives the place or the turn up (as letting the ticket go does), or, after its check, ends
    // the attempt neither right nor wrong.
    void GiveUp(Clock::time_point now = Clock::now()) { Settle(Outcome::kNone, now); }

   private:
    friend class LogonGate;
    enum class Outcome { kNone, kRight, kKnown, kWrong };
    bool Settle(Outcome outcome, Clock::time_point now);

    LogonGate* gate_ = nullptr;
    std::uint64_t id_ = 0;
    std::optional<Clock::time_point> turn_;
    bool familiar_ = false;
    bool refused_ = false;
    bool first_refusal_ = false;
  };

  explicit LogonGate(LogonPace pace = {}, Outlets outlets = {});
  LogonGate(const LogonGate&) = delete;
  LogonGate& operator=(const LogonGate&) = delete;

  // `waker` is kept until the ticket goes, and called at most once.
  Ticket Enter(const Request& request, Waker waker, Clock::time_point now = Clock::now());
  // A failed logon that took no turn (refused before the gate): whether its lines may be written.
  bool FailedOutside(const std::string& address, Clock::time_point now = Clock::now());
  // A logon approved: its device is familiar as its principal from now on.
  void Learn(const Request& logon);
  // A self-registration from the address: true when the address's pace lets an unfamiliar
  // attempt through now, which it then counts as one that failed; false, it is to come back later.
  bool Register(const std::string& address, Clock::time_point now = Clock::now());
  // Writes the sums of the failure lines' minutes that are over; when to be called again, if at
  // all.
  std::optional<Clock::time_point> SweepLines(Clock::time_point now = Clock::now());

  // Pairs kept from earlier runs; those older than the pace's known_for are left out, and those
  // beyond the bounds given up (told as forgotten).
  void Load(std::span<const KnownLogon> known);
  bool Known(const std::string& principal, const std::string& device);
  // Attempts waiting for their turn, or for their turn's time, all told.
  std::size_t Waiting() const;
  // Known pairs and paces with failures kept, for a look at the gate's size.
  std::size_t KnownPairsKept() const;
  std::size_t PacesKept() const;
  const LogonPace& pace() const { return pace_; }

 private:
  struct PaceRef {
    std::uint64_t name = 0;
    int free_failures = 0;
  };
  // Who holds a pace's turn, and who waits for it: the addresses in the order their turns come,
  // each with its attempts in the order they came.
  struct Turns {
    using Line = std::pair<std::string, std::deque<std::uint64_t>>;
    std::uint64_t holder = 0;
    std::list<Line> rotation;
    std::unordered_map<std::string, std::list<Line>::iterator> lines;
  };
  struct Attempt {
    std::string principal;
    std::string device;
    std::string address;
    std::string also;
    bool familiar = false;
    bool spared = false;  // on a familiar line that has not failed since its approval
    bool here = false;    // that line is its address's
    // The paces it takes in order (`count`), then those its failure counts against as well.
    std::array<PaceRef, 5> paces{};
    int count = 0;
    int total = 0;
    int held = 0;  // of them taken
    Waker waker;
    bool given = false;  // its turn, at `turn`
    Clock::time_point turn{};
    bool waits = false;  // counted among the waiting
  };
  struct Wake {
    Waker waker;
    Clock::time_point turn;
  };
  // What is told once the lock is let go.
  struct Tellings {
    std::vector<Wake> woken;
    std::vector<KnownLogon> learned;
    std::vector<KnownLogon> forgotten;
    bool known_changed = false;
    std::vector<std::string> said;
    std::optional<Clock::time_point> sweep_at;
  };

  // The lock is held for all of these.
  std::chrono::nanoseconds Spacing(double failures, int free_failures) const;
  // Fills the attempt's paces: spared, or where a stranger waits (after its line, if it has one).
  void Route(Attempt& attempt, bool spared) const;
  // Counts the attempt among those waiting for its paces (+1), or no more (-1).
  void CountWaiting(const Attempt& attempt, int by);
  // Gives each pace that is free to the next attempt waiting for it, and the attempts that
  // took all their paces their turns.
  void Advance(std::uint64_t pace, Clock::time_point now, Tellings& tellings);
  void Queue(std::uint64_t pace, const Attempt& attempt, std::uint64_t id);
  void Unqueue(std::uint64_t pace, const Attempt& attempt, std::uint64_t id);
  void DropIfIdle(std::uint64_t pace);
  std::string WaitingKey(std::uint64_t pace, const std::string& address) const;

  bool Settle(Ticket& ticket, Ticket::Outcome outcome, Clock::time_point now);
  void LearnLocked(const std::string& principal, const std::string& device, const std::string& address,
                   Tellings& tellings);
  // Asks for a sweep of the failure lines when a minute is followed and none is asked for yet.
  void ArmSweep(Tellings& tellings);
  // Hands the known pairs' changes on while the lock is held, so that a pair learned by one
  // thread and given up by another is told in that order.
  void Keep(Tellings& tellings) const;
  void Tell(Tellings& tellings);

  const LogonPace pace_;
  const Outlets outlets_;
  mutable std::mutex lock_;
  std::uint64_t next_id_ = 1;
  PaceCounts counts_;
  KnownPairs known_;
  FailureLines lines_;
  std::unordered_map<std::uint64_t, Turns> turns_;
  std::unordered_map<std::uint64_t, Attempt> attempts_;
  // By pace and address: attempts waiting now.
  std::unordered_map<std::string, int> waiting_;
  std::size_t waiting_total_ = 0;
  bool sweep_asked_ = false;
};

}  // namespace tavrel::server
