#pragma once
// Failed logons, per source address: each address has one attempt in progress at a time, and
// the refusal of a failed one waits (holding the address's turn) the shortest time for the
// first failure, twice as long for each further one up to the longest; an address that has not
// failed for a while starts again. Many links from one address therefore guess no faster than
// one: the wait is spent on the failing link's own thread, and other addresses are served
// meanwhile.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace tavrel::server {

struct FailedLogonSchedule {
  std::chrono::milliseconds shortest{1000};
  std::chrono::milliseconds longest{4000};
  // An address whose last failure is this old starts again from the shortest wait.
  std::chrono::milliseconds forget_after{std::chrono::minutes(10)};
};

class FailedLogons {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FailedLogons(FailedLogonSchedule schedule = {}) : schedule_(schedule) {}
  FailedLogons(const FailedLogons&) = delete;
  FailedLogons& operator=(const FailedLogons&) = delete;

  // The right of one attempt from an address to be checked; the next attempt from the address
  // begins when it is let go.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : owner_(other.owner_), address_(std::move(other.address_)) { other.owner_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    // False when the address had too many attempts waiting already: refuse this one unchecked.
    explicit operator bool() const { return owner_ != nullptr; }
    // Notes the failure and waits its delay, still holding the turn.
    void FailedAndWait();

   private:
    friend class FailedLogons;
    Turn(FailedLogons* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    FailedLogons* owner_ = nullptr;
    std::string address_;
  };

  // Waits until no other attempt from the address is in progress.
  Turn Begin(const std::string& address);
  // Notes one failure from the address and returns how long its refusal is to wait.
  std::chrono::milliseconds Failed(const std::string& address, Clock::time_point now = Clock::now());

  // How many attempts of the address wait for their turn.
  int Waiting(const std::string& address);

  // Attempts of one address that may wait for their turn; more are refused at once.
  static constexpr int kMaxWaiting = 8;

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
    bool busy = false;  // an attempt holds the turn
    int waiting = 0;
  };
  // Addresses remembered at most; the table is swept of forgotten ones when it is full.
  static constexpr std::size_t kMaxAddresses = 4096;

  void End(const std::string& address);
  // Makes room for a new address; the lock is held.
  void Sweep(const std::string& address, Clock::time_point now);

  FailedLogonSchedule schedule_;
  std::mutex lock_;
  std::condition_variable turn_free_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tavrel::server
