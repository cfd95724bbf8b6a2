#pragma once
// Checks due at a time for many links, run by one thread for all of them: a link that waits for
// its deadline holds no thread of its own. A link that ends before its time is let go of soon
// after, so that links made and dropped fast leave next to nothing behind.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace tavrel::server {

class Connection;

class LinkDeadlines {
 public:
  using Clock = std::chrono::steady_clock;
  // Given the link (null once it has gone) and the time; returns when to be asked again, or
  // nothing when done with the link.
  using Check = std::function<std::optional<Clock::time_point>(const std::shared_ptr<Connection>& link,
                                                                Clock::time_point now)>;

  LinkDeadlines() = default;
  ~LinkDeadlines() { Stop(); }
  LinkDeadlines(const LinkDeadlines&) = delete;
  LinkDeadlines& operator=(const LinkDeadlines&) = delete;

  // `check` runs on the watching thread (started on first use) at `when` or soon after, and
  // sooner once the link has ended; given no link, only at its time (a timer of the server's
  // own). False when no thread could watch it.
  bool Watch(const std::shared_ptr<Connection>& link, Clock::time_point when, Check check);
  // Ends the watching; the checks still waiting are dropped unrun.
  void Stop();
  std::size_t Count() const;

 private:
  struct Entry {
    std::weak_ptr<Connection> link;
    Check check;
    bool linked = true;
  };
  void Run(std::stop_token stop);

  mutable std::mutex lock_;
  std::condition_variable_any wake_;
  std::multimap<Clock::time_point, Entry> due_;
  // The entries of ended links are looked for once the map has grown to this size.
  std::size_t sweep_at_ = 64;
  bool stopped_ = false;
  std::jthread thread_;
};

}  // namespace tavrel::server
