#include "server/failed_logons.h"

#include <algorithm>
#include <thread>

namespace tavrel::server {

std::chrono::milliseconds FailedLogons::Failed(const std::string& address, Clock::time_point now) {
  if (schedule_.shortest <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
  std::lock_guard guard(lock_);
  if (entries_.size() >= kMaxAddresses && !entries_.contains(address)) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.last >= schedule_.forget_after; });
    // Still full of recent failures: the oldest one makes room.
    if (entries_.size() >= kMaxAddresses) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
      }));
    }
  }
  Entry& entry = entries_[address];
  if (entry.failures > 0 && now - entry.last >= schedule_.forget_after) entry.failures = 0;
  entry.last = now;
  ++entry.failures;
  auto wait = schedule_.shortest;
  for (int i = 1; i < entry.failures && wait < schedule_.longest; ++i) wait *= 2;
  return std::min(wait, std::max(schedule_.longest, schedule_.shortest));
}

void FailedLogons::FailedAndWait(const std::string& address) {
  const auto wait = Failed(address);
  if (wait > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(wait);
}

}  // namespace tavrel::server
