/*
 * `StepAlarm` holds one turn time under a mutex: `Ring` sets it once and hands it to the listener
 * stored by `Listen`, or wakes threads blocked in `Wait`. `AtTurn` runs work at once when its turn
 * has passed; otherwise it rings a known turn into the alarm and returns the work wrapped in a
 * `LaterStep` that checks `gone` first.
 */
#include "server/base/later_step.h"

#include <algorithm>
#include <thread>

namespace tavrel::server {

void StepAlarm::Ring(Clock::time_point at) {
  std::function<void(Clock::time_point)> listener;
  {
    std::lock_guard guard(lock_);
    if (at_) return;
    at_ = at;
    // The listener is moved out under the lock and called after it is released, so it runs at most
    // once, and a listener that calls back into the alarm does not block on `lock_`.
    listener = std::move(listener_);
  }
  rung_.notify_all();
  if (listener) listener(at);
}

void StepAlarm::Listen(std::function<void(Clock::time_point at)> listener) {
  std::optional<Clock::time_point> at;
  {
    std::lock_guard guard(lock_);
    if (!at_) {
      listener_ = std::move(listener);
      return;
    }
    at = at_;
  }
  listener(*at);
}

bool StepAlarm::Wait(const std::function<bool()>& gone, std::chrono::milliseconds look) {
  for (;;) {
    if (gone && gone()) return false;
    std::unique_lock guard(lock_);
    if (!at_) {
      // Wakes on a ring or after `look`, so `gone` is asked again at least that often.
      rung_.wait_for(guard, look, [this] { return at_.has_value(); });
      continue;
    }
    const auto now = Clock::now();
    if (now >= *at_) return true;
    const auto at = *at_;
    guard.unlock();
    // Sleeps no longer than `look`, so a link that ends before its turn is noticed within that
    // time.
    std::this_thread::sleep_for(std::min<Clock::duration>(look, at - now));
  }
}

std::optional<LaterStep> AtTurn(std::optional<StepAlarm::Clock::time_point> turn, std::shared_ptr<StepAlarm> alarm,
                                std::function<void()> work, std::function<bool()> gone) {
  if (turn && *turn <= StepAlarm::Clock::now()) {
    work();
    return std::nullopt;
  }
  if (turn) alarm->Ring(*turn);
  return LaterStep{std::move(alarm), [work = std::move(work), gone = std::move(gone)] {
                     if (!gone()) work();
                   }};
}

}  // namespace tavrel::server
