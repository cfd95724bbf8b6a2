/*
 * Runs the deadline checks of many links on one jthread, started on the first Watch, with the
 * checks kept in a multimap ordered by due time. Watch adds an entry and wakes the thread when
 * that entry is the new earliest or when the map has reached sweep_at_. Run takes the entries that
 * are due, and once the map is large also those whose links have ended, then runs their checks
 * outside the lock and puts back the ones that ask for another time. The destructor calls Stop,
 * which joins the thread.
 */
#include "server/transport/link_deadlines.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "server/base/connection.h"

namespace tavrel::server {

bool LinkDeadlines::Watch(const std::shared_ptr<Connection>& link, Clock::time_point when, Check check) {
  std::lock_guard guard(lock_);
  // After Stop, Watch refuses new entries and no thread is started again.
  if (stopped_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  const bool earliest = due_.empty() || when < due_.begin()->first;
  // A null link is marked unlinked, so the sweep never takes its entry before its time.
  due_.emplace(when, Entry{link, std::move(check), link != nullptr});
  // Links made and dropped fast: those ended are let go of before they pile up.
  if (earliest || due_.size() >= sweep_at_) wake_.notify_all();
  return true;
}

void LinkDeadlines::Stop() {
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
  }
  std::lock_guard guard(lock_);
  due_.clear();
}

std::size_t LinkDeadlines::Count() const {
  std::lock_guard guard(lock_);
  return due_.size();
}

void LinkDeadlines::Run(std::stop_token stop) {
  std::unique_lock guard(lock_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    std::vector<Entry> ready;
    for (auto it = due_.begin(); it != due_.end() && it->first <= now;) {
      ready.push_back(std::move(it->second));
      it = due_.erase(it);
    }
    if (due_.size() >= sweep_at_) {
      for (auto it = due_.begin(); it != due_.end();) {
        const auto link = it->second.link.lock();
        // Only entries whose link is gone or no longer connected are taken early.
        if (!it->second.linked || (link && link->connected())) {
          ++it;
          continue;
        }
        ready.push_back(std::move(it->second));
        it = due_.erase(it);
      }
      // The next sweep waits until the map has doubled, with a floor of 64; for example, 100
      // entries left after a sweep set the bar at 200.
      sweep_at_ = std::max<std::size_t>(64, 2 * due_.size());
    }
    if (ready.empty()) {
      // Until the first is due, an earlier one comes, or the ended ones are to be let go of.
      const bool timed = !due_.empty();
      const Clock::time_point first = timed ? due_.begin()->first : Clock::time_point::max();
      const auto woken = [&] { return due_.size() >= sweep_at_ || (!due_.empty() && due_.begin()->first < first); };
      if (timed) wake_.wait_until(guard, stop, first, woken);
      else wake_.wait(guard, stop, woken);
      continue;
    }
    // Checks run without the lock, so a check may call Watch without deadlocking.
    guard.unlock();
    std::vector<std::pair<Clock::time_point, Entry>> again;
    for (Entry& entry : ready) {
      const auto link = entry.link.lock();
      try {
        // A link that is gone or disconnected is passed as null; `now` is the time read at the
        // start of this pass.
        if (const auto next = entry.check(link && link->connected() ? link : nullptr, now)) {
          again.emplace_back(*next, std::move(entry));
        }
      } catch (...) {
        // A check that failed is done with its link.
      }
    }
    ready.clear();
    guard.lock();
    for (auto& [when, entry] : again) due_.emplace(when, std::move(entry));
  }
}

}  // namespace tavrel::server
