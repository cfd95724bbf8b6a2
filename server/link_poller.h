#pragma once
// A few event-driven threads that watch links which would otherwise each hold a thread while
// they sit silent. A link belongs to one poll thread from its adoption until it ends or is
// released, so its bytes are taken in order by one thread at a time; work that may wait is
// for the link's owner to run elsewhere once the link is released.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/bytes.h"

namespace tavrel::server {

enum class PollStep { kKeep, kEnd, kRelease };

class PolledLink {
 public:
  virtual ~PolledLink() = default;
  virtual int fd() const = 0;
  // Most bytes to take in one read.
  virtual std::size_t ReadSize() const = 0;
  virtual PollStep OnBytes(ByteView bytes) = 0;
  // Called at least once every sweep period.
  virtual void OnSweep(std::chrono::steady_clock::time_point now) = 0;
  // The link has ended: peer closed, read failed, OnBytes said so, or the poller stopped.
  virtual void OnEnd() = 0;
  // The link has left the poller (OnBytes said kRelease) and is the callee's again.
  virtual void OnReleased(std::unique_ptr<PolledLink> self) = 0;
};

class LinkPoller {
 public:
  LinkPoller(std::size_t threads, std::chrono::milliseconds sweep_period);
  ~LinkPoller();
  LinkPoller(const LinkPoller&) = delete;
  LinkPoller& operator=(const LinkPoller&) = delete;

  // Hands the link to a poll thread (started on first use); gives it back when the poller
  // has been stopped or cannot take it.
  std::unique_ptr<PolledLink> Adopt(std::unique_ptr<PolledLink> link);
  // Ends every link still polled (OnEnd on its poll thread) and joins the threads; links
  // adopted afterwards are refused.
  void Stop();
  // Links polled now, those on their way to a poll thread included.
  std::size_t LinkCount() const { return links_.load(); }

 private:
  struct Loop;
  void Run(Loop& loop);

  const std::size_t thread_count_;
  const std::chrono::milliseconds sweep_period_;
  mutable std::mutex lock_;
  bool stopped_ = false;
  std::size_t next_ = 0;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> links_{0};
};

}  // namespace tavrel::server
