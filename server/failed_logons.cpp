/*
 * Serialises logon attempts per source address and spaces out their failures. Begin blocks until
 * the address's entry is not busy. The returned Turn keeps the entry busy until it is destroyed.
 * FailedAndWait gets a doubling delay from Failed and sleeps through it while still holding the
 * turn. All table state lives in entries_ under lock_, and turn_free_ wakes the waiters whenever a
 * turn ends.
 */
#include "server/failed_logons.h"

#include <algorithm>
#include <thread>

namespace tavrel::server {

// A moved-from Turn has a null owner, so each turn is released exactly once.
FailedLogons::Turn::~Turn() {
  if (owner_ != nullptr) owner_->End(address_);
}

void FailedLogons::Turn::FailedAndWait() {
  if (owner_ == nullptr) return;
  // Failed takes the lock only briefly; the sleep runs without it, so other addresses proceed
  // while this one stays busy.
  const auto wait = owner_->Failed(address_);
  if (wait > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(wait);
}

FailedLogons::Turn FailedLogons::Begin(const std::string& address) {
  std::unique_lock guard(lock_);
  Sweep(address, Clock::now());
  Entry& entry = entries_[address];
  if (entry.busy && entry.waiting >= kMaxWaiting) return {};
  ++entry.waiting;
  // An entry with waiters or a busy turn is never idle, so Sweep cannot erase the entry referenced
  // here while this thread waits.
  turn_free_.wait(guard, [&] { return !entry.busy; });
  --entry.waiting;
  entry.busy = true;
  return Turn(this, address);
}

int FailedLogons::Waiting(const std::string& address) {
  std::lock_guard guard(lock_);
  const auto it = entries_.find(address);
  return it != entries_.end() ? it->second.waiting : 0;
}

void FailedLogons::End(const std::string& address) {
  {
    std::lock_guard guard(lock_);
    if (auto it = entries_.find(address); it != entries_.end()) it->second.busy = false;
  }
  turn_free_.notify_all();
}

void FailedLogons::Sweep(const std::string& address, Clock::time_point now) {
  if (entries_.size() < kMaxAddresses || entries_.contains(address)) return;
  const auto idle = [](const Entry& e) { return !e.busy && e.waiting == 0; };
  std::erase_if(entries_, [&](const auto& e) { return idle(e.second) && now - e.second.last >= schedule_.forget_after; });
  // Still full of recent failures: the oldest idle one makes room.
  if (entries_.size() < kMaxAddresses) return;
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (idle(it->second) && (oldest == entries_.end() || it->second.last < oldest->second.last)) oldest = it;
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

std::chrono::milliseconds FailedLogons::Failed(const std::string& address, Clock::time_point now) {
  if (schedule_.shortest <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
  std::lock_guard guard(lock_);
  Sweep(address, now);
  Entry& entry = entries_[address];
  // An address whose last failure is older than forget_after starts counting again at one.
  if (entry.failures > 0 && now - entry.last >= schedule_.forget_after) entry.failures = 0;
  entry.last = now;
  ++entry.failures;
  auto wait = schedule_.shortest;
  // With the defaults of 1000 and 4000 ms, failures 1, 2, 3 and 4 give waits of 1000, 2000, 4000
  // and 4000 ms.
  for (int i = 1; i < entry.failures && wait < schedule_.longest; ++i) wait *= 2;
  // The cap is the larger of the two bounds, so a longest set below shortest still waits shortest.
  return std::min(wait, std::max(schedule_.longest, schedule_.shortest));
}

}  // namespace tavrel::server
