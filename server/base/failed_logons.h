#pragma once
// Logon throttling. Every secret check names its source address and the account (or other
// secret) it tries. Failures of an account from one address make its next checks from there
// wait, the shortest time after the first failure, twice as long after each further one up to
// the longest; failures of one address beyond a few make its next checks of accounts not yet
// logged on from it wait the same way. Waiting checks of one account and address, and the paced
// ones of one address, go one at a time in the order they came, and only the check itself holds
// that turn: an attempt waits, it is never refused for others' failures. Others' guesses from
// elsewhere never queue an account's checks from its own address. An account that logged on
// from an address before is known there: it is not paced by that address's failures, and its
// right secret needs no turn at all (the caller checks it first), so the users behind a busy
// address log on again at once after a lost network, whoever guesses meanwhile. A failure, an
// account and a known address that are quiet for a while are forgotten.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace tavrel::server {

struct FailedLogonSchedule {
  std::chrono::milliseconds shortest{1000};
  std::chrono::milliseconds longest{4000};
  // An address or account whose last failure is this old starts again from the shortest wait.
  std::chrono::milliseconds forget_after{std::chrono::minutes(10)};
  // Failures of an address that do not yet slow its other accounts' checks: one mistyped
  // password behind an office's address slows only its own account.
  int free_address_failures = 3;
  // An attempt waits this long for its turn at most; then it is let go unchecked, to come back.
  std::chrono::milliseconds longest_turn_wait{std::chrono::seconds(60)};
  // How long an account that logged on from an address is known there.
  std::chrono::milliseconds known_for{std::chrono::hours(24 * 30)};
};

class FailedLogons {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FailedLogons(FailedLogonSchedule schedule = {}) : schedule_(schedule) {}
  FailedLogons(const FailedLogons&) = delete;
  FailedLogons& operator=(const FailedLogons&) = delete;

  // The right of one attempt to check its secret; the next attempt of the address or account
  // begins when it is let go.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept
        : owner_(other.owner_), address_(std::move(other.address_)), key_(std::move(other.key_)), paced_(other.paced_) {
      other.owner_ = nullptr;
    }
    Turn& operator=(Turn&&) = delete;
    ~Turn() { Release(); }
    // False when the attempt waited its longest for the turn and was let go unchecked.
    explicit operator bool() const { return owner_ != nullptr; }
    // Lets the turn go: once the secret is checked, nothing else of the logon holds it.
    void Release();
    // Notes the failure, lets the turn go, and waits the failure's delay on this thread.
    void FailedAndWait();
    // Notes that the account logged on from the address, and lets the turn go.
    void Succeeded();

   private:
    friend class FailedLogons;
    Turn(FailedLogons* owner, std::string address, std::string key, bool paced)
        : owner_(owner), address_(std::move(address)), key_(std::move(key)), paced_(paced) {}
    FailedLogons* owner_ = nullptr;
    std::string address_;
    std::string key_;
    bool paced_ = false;
  };

  // Waits until no other check of the address or of the key is in progress and their failures'
  // delays have passed. `abandoned`, asked now and then while waiting, ends the wait unchecked
  // (the link went, the server stops).
  Turn Begin(const std::string& address, const std::string& key, const std::function<bool()>& abandoned = {});
  // Notes one failure of the key from the address and returns how long its refusal is to wait.
  std::chrono::milliseconds Failed(const std::string& address, const std::string& key,
                                   Clock::time_point now = Clock::now());
  // A failure of the key alone (no address pacing).
  std::chrono::milliseconds Failed(const std::string& key, Clock::time_point now = Clock::now()) {
    return Failed({}, key, now);
  }

  // Whether the key logged on from the address before (and not too long ago).
  bool Known(const std::string& address, const std::string& key);
  // Notes that the key logged on from the address without a turn (a known key's right secret).
  void Accepted(const std::string& address, const std::string& key);

  // How many attempts wait for their turn on the address.
  int Waiting(const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
    Clock::time_point not_before{};  // the next check may not start earlier
    bool busy = false;               // an attempt holds the turn
    std::set<std::uint64_t> queue;   // the waiting attempts, in the order they came
  };
  using Table = std::map<std::string, Entry>;
  // Entries remembered at most per table; a full table is swept of forgotten ones.
  static constexpr std::size_t kMaxEntries = 4096;

  void End(const std::string& address, const std::string& key, bool paced);
  // The lock is held.
  void NoteKnown(const std::string& address, const std::string& key, Clock::time_point now);
  static std::string Pair(const std::string& address, const std::string& key) { return address + '\n' + key; }
  // The wait after `failures` failures of which `free` cost nothing.
  std::chrono::milliseconds Delay(int failures, int free) const;
  // Makes room for a new entry; the lock is held.
  void Sweep(Table& table, const std::string& name, Clock::time_point now);
  Entry& Note(Table& table, const std::string& name, Clock::time_point now);

  FailedLogonSchedule schedule_;
  std::mutex lock_;
  std::condition_variable turn_free_;
  Table addresses_;
  Table keys_;  // by address and key
  std::map<std::string, Clock::time_point> known_;  // address and key of accepted logons
  std::uint64_t next_seq_ = 0;
};

}  // namespace tavrel::server
