#pragma once
// The logon gate: when a secret (a password, the global code) may be checked. Every attempt
// names whose secret it tries (its principal) and where it comes from, and waits for its turn
// before anything is checked: a link that gives up while it waits has learnt nothing, cost
// nothing, and left the pace as it was. Two paces give the turns, one check at a time each, in
// the order the attempts came, and each waits longer after every failure and less as time
// passes: one per principal and address, and one per principal across every address it has
// never logged on from. A principal that logged on from an address before is known there and
// spared the second, so guessers elsewhere never hold its owner back; whoever shares its address
// shares the first pace with it. Only a few attempts of one address wait for one pace at a time,
// and none whose turn could not come within the longest wait: more are refused at once, to try
// again later. The gate holds no thread: an attempt that waits is told its turn's time when it
// is given, and waits for it as its link can.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrel::server {

struct LogonPace {
  // The wait after the free failures; twice as long after each further one, up to the longest.
  // Zero: nothing waits but for the check before it.
  std::chrono::milliseconds shortest{1000};
  std::chrono::milliseconds longest{std::chrono::seconds(60)};
  // Failures that cost no wait: a mistyped password or two.
  int free_failures = 2;
  // The failures a pace has seen count half as much after this long.
  std::chrono::milliseconds half_life{std::chrono::minutes(10)};
  // Attempts of one address that may wait for one pace at once.
  int waiting_per_address = 4;
  // How long a principal that logged on from an address stays known there.
  std::chrono::hours known_for{24 * 30};
};

// The pace a server runs with: the default, its times scaled down by the factor
// TAVREL_LOGON_PACE_SCALE gives (from 0.001 to 1; tests that cannot wait minutes).
LogonPace ServerLogonPace();

// A principal that logged on from an address, and when it last did.
struct KnownLogon {
  std::string principal;
  std::string address;
  std::chrono::system_clock::time_point last;
};

class LogonGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Told (without the gate's lock, from whichever thread gave the turn) when a waiting attempt's
  // turn comes: its secret may be checked from then on.
  using Waker = std::function<void(Clock::time_point turn)>;

  struct Request {
    // Whose secret: an account, a UID under the global code, a console or pipe account.
    std::string principal;
    // Where from: the peer address, or what stands for it (a local user of the machine).
    std::string address;
    // When set, principals not known at the address share this group's paces instead of their
    // own: fresh UIDs under the global code buy nothing.
    std::string group;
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

    // Refused at once: too many attempts of its address wait, or its turn could not come soon.
    bool refused() const { return refused_; }
    // The first refusal of its address for a while: worth a log line.
    bool first_refusal() const { return first_refusal_; }
    // The turn's time when it was given at once; none while the attempt waits for it (the
    // waker tells it).
    std::optional<Clock::time_point> turn() const { return turn_; }
    // Whether the principal had logged on from the address before.
    bool known() const { return known_; }

    // The outcome of the check its turn allowed. A right secret makes the principal known at
    // the address from now on.
    void Succeeded(Clock::time_point now = Clock::now()) { Settle(Outcome::kRight, now); }
    void Failed(Clock::time_point now = Clock::now()) { Settle(Outcome::kWrong, now); }
    // Gives the place or the turn up (as letting the ticket go does).
    void GiveUp(Clock::time_point now = Clock::now()) { Settle(Outcome::kNone, now); }

   private:
    friend class LogonGate;
    enum class Outcome { kNone, kRight, kWrong };
    void Settle(Outcome outcome, Clock::time_point now);

    LogonGate* gate_ = nullptr;
    std::uint64_t id_ = 0;
    std::optional<Clock::time_point> turn_;
    bool known_ = false;
    bool refused_ = false;
    bool first_refusal_ = false;
  };

  // `learned` is told each pair that becomes known, and a known pair's last logon anew once a
  // day; it is called without the gate's lock held.
  explicit LogonGate(LogonPace pace = {}, std::function<void(const KnownLogon&)> learned = {});
  LogonGate(const LogonGate&) = delete;
  LogonGate& operator=(const LogonGate&) = delete;

  // `waker` is kept until the ticket goes, and called at most once.
  Ticket Enter(const Request& request, Waker waker, Clock::time_point now = Clock::now());
  // For an attempt served by a thread of its own: enters and, when its turn is not yet, calls
  // `waits` and waits for the turn on this thread. None when `gone` (asked now and then) said
  // first to give the attempt up.
  std::optional<Ticket> EnterAndWait(const Request& request, const std::function<bool()>& gone,
                                     const std::function<void()>& waits = {});

  // Pairs kept from earlier runs; those older than the pace's known_for are left out.
  void Load(std::span<const KnownLogon> known);
  bool Known(const std::string& principal, const std::string& address);
  // Attempts waiting for their turn, or for their turn's time, all told.
  std::size_t Waiting() const;
  const LogonPace& pace() const { return pace_; }

 private:
  struct Pace {
    double failures = 0;  // easing with time
    Clock::time_point counted{};
    Clock::time_point next{};  // the next check comes no sooner
    std::uint64_t holder = 0;  // the attempt whose turn it is
    std::deque<std::uint64_t> queue;
  };
  struct Attempt {
    std::string principal;
    std::string address;
    std::string pair;
    std::vector<std::string> paces;
    Waker waker;
    bool given = false;  // its turn, at `turn`
    Clock::time_point turn{};
    bool waits = false;  // counted among the waiting
  };
  struct Wake {
    Waker waker;
    Clock::time_point turn;
  };

  // The lock is held for all of these.
  // The pace's failures as they count at `now`.
  double Failures(const Pace& pace, Clock::time_point now) const;
  std::chrono::nanoseconds Spacing(double failures) const;
  bool KnownLocked(const std::string& pair, std::chrono::system_clock::time_point now) const;
  Pace& PaceOf(const std::string& key, Clock::time_point now);
  // Gives the turn of each pace to its first waiting attempt when that attempt is first in all
  // of its paces; the attempts told go to `woken`.
  void Advance(const std::vector<std::string>& paces, Clock::time_point now, std::vector<Wake>* woken);
  // When an attempt coming now could have its turn at the latest, its forerunners all failing.
  Clock::time_point LatestTurn(const Pace& pace, Clock::time_point now) const;
  void Sweep(Clock::time_point now);
  static std::string Pair(const std::string& principal, const std::string& address) {
    return principal + '\n' + address;
  }

  void Settle(Ticket& ticket, Ticket::Outcome outcome, Clock::time_point now);

  const LogonPace pace_;
  const std::function<void(const KnownLogon&)> learned_;
  mutable std::mutex lock_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::string, Pace> paces_;
  std::unordered_map<std::uint64_t, Attempt> attempts_;
  // By pace and address: attempts waiting now.
  std::unordered_map<std::string, int> waiting_;
  std::size_t waiting_total_ = 0;
  // When each address was last refused, so that a flood writes a line a minute.
  std::unordered_map<std::string, Clock::time_point> refused_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> known_;
  std::size_t sweep_at_;
};

}  // namespace tavrel::server
