#pragma once
// How long the refusal of a failed logon waits, per source address: the first failure waits the
// shortest time, each further one twice as long up to the longest, and an address that has not
// failed for a while starts again. The wait is spent on the failing link's own thread, so that
// guessing passwords costs time without holding up anyone else.
#include <chrono>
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

  // Notes one failure from the address and returns how long its refusal is to wait.
  std::chrono::milliseconds Failed(const std::string& address, Clock::time_point now = Clock::now());
  // Notes the failure and waits that long on the calling thread.
  void FailedAndWait(const std::string& address);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
  };
  // Addresses remembered at most; the table is swept of forgotten ones when it is full.
  static constexpr std::size_t kMaxAddresses = 4096;

  FailedLogonSchedule schedule_;
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tavrel::server
