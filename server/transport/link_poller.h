#pragma once
// A few event-driven threads that serve many links, so that no link holds a thread of its own.
// A link belongs to one poll thread from its adoption until it ends, so its bytes and its work
// are taken in order by one thread at a time. A link that must wait for something pauses: it is
// not read until work handed to its poll thread (through its home) lets it go on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/bytes.h"

namespace tavrel::server {

// kPause: read nothing more of the link until work run through its home says otherwise.
enum class PollStep { kKeep, kEnd, kPause };

class PolledLink;
struct PollLoop;

// Where a link is polled: work handed here runs on the link's poll thread, in the order handed;
// with no link (null) when the link has ended meanwhile, since what it finishes may matter to
// others. Its result says how the link goes on.
class PollHome {
 public:
  using Work = std::function<PollStep(PolledLink* link)>;
  PollHome() = default;
  // From any thread. False (the work dropped) once the poller has stopped.
  bool Run(Work work) const;
  // The same once `when` has come, for a paused link that waits for nothing else meanwhile: it
  // holds no thread, and if it ends first (its peer hangs up, or it is closed) the work runs at
  // once with no link.
  bool RunAt(std::chrono::steady_clock::time_point when, Work work) const;
  // The link's work handed by RunAt runs at `when` instead, sooner or later than it was to.
  bool Retime(std::chrono::steady_clock::time_point when) const;

 private:
  friend class LinkPoller;
  PollHome(std::shared_ptr<PollLoop> loop, PolledLink* link, std::uint64_t serial)
      : loop_(std::move(loop)), link_(link), serial_(serial) {}
  std::shared_ptr<PollLoop> loop_;
  PolledLink* link_ = nullptr;
  std::uint64_t serial_ = 0;
};

class PolledLink {
 public:
  virtual ~PolledLink() = default;
  virtual int fd() const = 0;
  // Most bytes to take in one read.
  virtual std::size_t ReadSize() const = 0;
  virtual PollStep OnBytes(ByteView bytes) = 0;
  // Called at least once every sweep period.
  virtual void OnSweep(std::chrono::steady_clock::time_point now) = 0;
  // The link has ended: peer closed, read failed, OnBytes or its work said so, or the poller
  // stopped (a paused link once its work has run, or after a grace period).
  virtual void OnEnd() = 0;
  // On the poll thread, before the link's first read.
  virtual void OnAdopted(const PollHome& home) { (void)home; }
  // Work handed to its home is still to come, though the link reads on meanwhile: a stopping
  // poller waits for it as for a paused link's.
  virtual bool Waiting() const { return false; }
  // Asked before the link is read: when false it pauses, unread, until work handed to its home
  // lets it go on.
  virtual bool MayRead() { return true; }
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
  // Reads no more from any link, its own or adopted later, and waits up to `limit` until no
  // link is paused any more: the work paused links wait for has run, and with it every record
  // they had read. `stopped` runs once no poll thread reads any more, before that wait. The links
  // stay until Stop. Returns the links still paused at the limit.
  std::size_t StopReading(std::chrono::milliseconds limit, const std::function<void()>& stopped = {});
  // Ends every link still polled (OnEnd on its poll thread; a paused one once its work has run,
  // for a few seconds at most) and joins the threads; links adopted afterwards are refused.
  void Stop();
  // Work each poll thread runs after every round of reads and handed work, such as waking
  // whoever takes what the round has queued; until the returned handle goes, which waits for
  // a run under way.
  [[nodiscard]] std::shared_ptr<void> AddRoundEnd(std::function<void()> hook);
  // True on a poll thread, whose round ends with the hooks above.
  static bool OnPollThread();
  // On a poll thread: runs `work` once the round under way has ended, after the hooks above,
  // in the order handed (work handed meanwhile runs too). False elsewhere (nothing is kept).
  static bool AtRoundEnd(std::function<void()> work);

  // Links polled now, those on their way to a poll thread included.
  std::size_t LinkCount() const { return links_.load(); }

 private:
  using Loop = PollLoop;
  void Run(const std::shared_ptr<Loop>& home);

  const std::size_t thread_count_;
  const std::chrono::milliseconds sweep_period_;
  mutable std::mutex lock_;
  bool stopped_ = false;
  std::size_t next_ = 0;
  std::vector<std::shared_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  struct RoundEnds {
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks;
    std::uint64_t next = 1;
  };
  const std::shared_ptr<RoundEnds> round_ends_ = std::make_shared<RoundEnds>();
  // Told by each poll thread, once it reads no more, how many of its links are still paused.
  struct Drain {
    std::mutex lock;
    std::condition_variable settled;
  };
  const std::shared_ptr<Drain> drain_ = std::make_shared<Drain>();
  std::atomic<std::size_t> links_{0};
};

}  // namespace tavrel::server
