#include "server/transport/link_poller.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>

namespace tavrel::server {
namespace {

// tcmalloc's, where the server program links it in; absent otherwise.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

// Gives the allocator's free pages back. A sanitizer's allocator stands in for the C library's,
// whose trim would then walk an arena never set up.
void TrimHeap() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return;
#else
  ::malloc_trim(0);
#endif
#else
  ::malloc_trim(0);
#endif
}

// The loop whose thread this is, if any.
thread_local PollLoop* current_loop = nullptr;

constexpr int kEventsPerWait = 64;
constexpr std::size_t kReadBuffer = 64u << 10;
// Most bytes one link is read for in a round.
constexpr std::size_t kReadPerRound = 64u << 10;
// How long a stopping poller waits for the work that paused links wait for.
constexpr std::chrono::seconds kPauseGrace{10};

}  // namespace

struct PollLoop {
  struct Slot {
    std::unique_ptr<PolledLink> link;
    std::uint64_t serial = 0;
    bool paused = false;
    // Still in the epoll set. A paused link leaves it only once it has something to read: most
    // pauses end before the peer sends again, and two epoll_ctl calls a pause would cost more
    // than the pause's work at light load.
    bool watched = true;
    // Work waits for its time: the link is watched for its end only, which ends it at once.
    int timers = 0;
    bool hangup_only = false;
    // The peer's end has arrived: it follows the last bytes unannounced, so a short read no
    // longer means all is read.
    bool peer_ended = false;
  };
  struct Task {
    PolledLink* link;
    std::uint64_t serial;
    PollHome::Work work;
  };
  struct Timer {
    std::chrono::steady_clock::time_point when;
    Task task;
    bool retime = false;  // moves the link's timers to `when`; no work of its own
  };

  int epoll = -1;
  int wake = -1;
  std::mutex lock;  // guards pending, tasks, stop, reading, paused and closed
  std::vector<std::unique_ptr<PolledLink>> pending;
  std::vector<Task> tasks;
  std::vector<Timer> timers_in;
  bool stop = false;
  bool reading = true;
  // Once reading has stopped: the links still paused at the end of the last round (unknown
  // until the poll thread has seen the stop).
  std::optional<std::size_t> paused;
  bool closed = false;  // the poll thread has ended: work is refused
  // The poll thread's own.
  std::unordered_map<PolledLink*, Slot> links;
  std::multimap<std::chrono::steady_clock::time_point, Task> timers;
  std::uint64_t next_serial = 1;
  // Handed by AtRoundEnd during the round under way.
  std::vector<std::function<void()>> round_end;

  void EndRound() {
    // Work run here may hand more.
    for (std::size_t i = 0; i < round_end.size(); ++i) {
      auto work = std::move(round_end[i]);
      work();
    }
    round_end.clear();
  }

  PollLoop() {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll < 0 || wake < 0) {
      Close();
      throw std::system_error(errno, std::generic_category(), "epoll");
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0) {
      Close();
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
  }
  ~PollLoop() { Close(); }
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;
  void Close() {
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
    epoll = wake = -1;
  }
  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
  }
  // Edge-triggered: a link is told of once per arrival, not again at every wait while it has
  // bytes left, which cost each wait a second look at every link read in the round before. What
  // a link leaves unread (its bound for a round reached, or it paused) is looked at again by
  // the poll thread itself; adding or changing a watch tells of what is there already.
  static constexpr std::uint32_t kBytes = EPOLLIN | EPOLLRDHUP | EPOLLET;
  bool Watch(PolledLink& link, bool hangup_only = false) const {
    epoll_event event{};
    event.events = hangup_only ? EPOLLRDHUP : kBytes;
    event.data.ptr = &link;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, link.fd(), &event) == 0;
  }
  void Unwatch(PolledLink& link) const { ::epoll_ctl(epoll, EPOLL_CTL_DEL, link.fd(), nullptr); }
  // Watched for its end only, or again for its bytes too.
  bool Rewatch(PolledLink& link, bool hangup_only) const {
    epoll_event event{};
    event.events = hangup_only ? EPOLLRDHUP : kBytes;
    event.data.ptr = &link;
    return ::epoll_ctl(epoll, EPOLL_CTL_MOD, link.fd(), &event) == 0;
  }
};

bool PollHome::Run(Work work) const {
  if (!loop_) return false;
  bool first = false;
  {
    std::lock_guard guard(loop_->lock);
    if (loop_->closed) return false;
    first = loop_->tasks.empty();
    loop_->tasks.push_back({link_, serial_, std::move(work)});
  }
  // One wake-up for work handed in a row: the poll thread takes all of it at once. Its own
  // thread looks for work before it waits.
  if (first && current_loop != loop_.get()) loop_->Wake();
  return true;
}

bool PollHome::RunAt(std::chrono::steady_clock::time_point when, Work work) const {
  if (!loop_) return false;
  {
    std::lock_guard guard(loop_->lock);
    if (loop_->closed) return false;
    loop_->timers_in.push_back({when, {link_, serial_, std::move(work)}});
  }
  if (current_loop != loop_.get()) loop_->Wake();
  return true;
}

bool PollHome::Retime(std::chrono::steady_clock::time_point when) const {
  if (!loop_) return false;
  {
    std::lock_guard guard(loop_->lock);
    if (loop_->closed) return false;
    loop_->timers_in.push_back({when, {link_, serial_, {}}, true});
  }
  if (current_loop != loop_.get()) loop_->Wake();
  return true;
}

LinkPoller::LinkPoller(std::size_t threads, std::chrono::milliseconds sweep_period)
    : thread_count_(std::max<std::size_t>(1, threads)), sweep_period_(std::max(sweep_period, std::chrono::milliseconds(1))) {}

LinkPoller::~LinkPoller() { Stop(); }

std::shared_ptr<void> LinkPoller::AddRoundEnd(std::function<void()> hook) {
  std::lock_guard guard(round_ends_->lock);
  const std::uint64_t id = round_ends_->next++;
  round_ends_->hooks.emplace_back(id, std::move(hook));
  return std::shared_ptr<void>(nullptr, [ends = round_ends_, id](void*) {
    std::lock_guard guard(ends->lock);
    std::erase_if(ends->hooks, [id](const auto& entry) { return entry.first == id; });
  });
}

bool LinkPoller::OnPollThread() { return current_loop != nullptr; }

bool LinkPoller::AtRoundEnd(std::function<void()> work) {
  if (current_loop == nullptr) return false;
  current_loop->round_end.push_back(std::move(work));
  return true;
}

std::unique_ptr<PolledLink> LinkPoller::Adopt(std::unique_ptr<PolledLink> link) {
  std::lock_guard guard(lock_);
  if (stopped_) return link;
  try {
    if (threads_.empty()) {
      loops_.reserve(thread_count_);
      for (std::size_t i = 0; i < thread_count_; ++i) loops_.push_back(std::make_shared<Loop>());
      for (const auto& loop : loops_) threads_.emplace_back([this, loop] { Run(loop); });
    }
  } catch (const std::exception&) {
    // Threads that did start stay and serve; with none the link keeps its own thread.
    if (threads_.empty()) {
      loops_.clear();
      return link;
    }
    loops_.resize(threads_.size());
  }
  Loop& loop = *loops_[next_++ % threads_.size()];
  links_.fetch_add(1);
  {
    std::lock_guard loop_guard(loop.lock);
    loop.pending.push_back(std::move(link));
  }
  loop.Wake();
  return nullptr;
}

std::size_t LinkPoller::StopReading(std::chrono::milliseconds limit, const std::function<void()>& stopped) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<Loop>> loops;
  {
    std::lock_guard guard(lock_);
    loops = loops_;
    for (auto& loop : loops) {
      std::lock_guard loop_guard(loop->lock);
      loop->reading = false;
      loop->Wake();
    }
  }
  const auto paused = [&] {
    std::size_t count = 0;
    bool known = true;
    for (const auto& loop : loops) {
      std::lock_guard loop_guard(loop->lock);
      // A poll thread that has ended leaves nothing paused.
      if (loop->closed) continue;
      if (!loop->paused) known = false;
      else count += *loop->paused;
    }
    return known ? std::optional<std::size_t>(count) : std::nullopt;
  };
  std::unique_lock wait(drain_->lock);
  std::optional<std::size_t> left;
  if (stopped) {
    // A poll thread has stopped reading once it has told its paused links.
    drain_->settled.wait_until(wait, until, [&] { return paused().has_value(); });
    wait.unlock();
    stopped();
    wait.lock();
  }
  drain_->settled.wait_until(wait, until, [&] {
    left = paused();
    return left && *left == 0;
  });
  if (!left) left = paused();
  return left.value_or(loops.size());
}

void LinkPoller::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    stopped_ = true;
    for (auto& loop : loops_) {
      std::lock_guard loop_guard(loop->lock);
      loop->stop = true;
      loop->Wake();
    }
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a poll thread that stops the server cannot wait for itself
    } else {
      thread.join();
    }
  }
}

void LinkPoller::Run(const std::shared_ptr<Loop>& home) {
  Loop& loop = *home;
  current_loop = &loop;
  std::vector<char> buffer(kReadBuffer);
  epoll_event events[kEventsPerWait];
  auto next_sweep = std::chrono::steady_clock::now() + sweep_period_;
  auto next_trim = std::chrono::steady_clock::now();
  bool adopted_since_trim = false;
  bool stopping = false;
  bool reading = true;
  std::chrono::steady_clock::time_point stop_deadline;
  // Work this thread handed itself at the end of its round (a commit's completion) runs at once,
  // without a look at the sockets first, but only once in a row: the next round looks again.
  bool own_work = false;

  const auto end = [&](PolledLink* link) {
    auto it = loop.links.find(link);
    if (it->second.watched) loop.Unwatch(*link);
    std::unique_ptr<PolledLink> owned = std::move(it->second.link);
    const std::uint64_t serial = it->second.serial;
    const bool timed = it->second.timers > 0;
    loop.links.erase(it);
    links_.fetch_sub(1);
    owned->OnEnd();
    // Its timed work no longer waits for its time.
    if (!timed) return;
    std::vector<Loop::Task> dropped;
    for (auto timer = loop.timers.begin(); timer != loop.timers.end();) {
      if (timer->second.link == link && timer->second.serial == serial) {
        dropped.push_back(std::move(timer->second));
        timer = loop.timers.erase(timer);
      } else {
        ++timer;
      }
    }
    for (Loop::Task& task : dropped) task.work(nullptr);
  };
  // Links that may have bytes left unread, with their serials: read again in the next round.
  std::vector<std::pair<PolledLink*, std::uint64_t>> unread;
  // `slot` is the link's own: a link's slot stays where it is until the link ends.
  const auto step = [&](PolledLink* link, Loop::Slot& slot, PollStep next) {
    if (next == PollStep::kEnd || stopping) {
      end(link);
    } else if (next == PollStep::kPause && !slot.paused) {
      slot.paused = true;
    } else if (next == PollStep::kKeep && slot.paused) {
      slot.paused = false;
      if (!slot.watched && reading) {
        slot.watched = loop.Watch(*link);
        if (!slot.watched) end(link);
      } else if (slot.hangup_only) {
        slot.hangup_only = false;
        if (!loop.Rewatch(*link, false)) end(link);
      } else if (slot.watched) {
        unread.emplace_back(link, slot.serial);
      }
    }
  };
  const auto read_link = [&](PolledLink* link, Loop::Slot& slot) {
    if (!link->MayRead()) {
      step(link, slot, PollStep::kPause);
      return;
    }
    // A link with more waiting than one read takes it in this round, up to a bound, so that
    // what it sends meanwhile goes into the same gathering of the round's work.
    const std::size_t size = std::min(buffer.size(), std::max<std::size_t>(1, link->ReadSize()));
    std::size_t taken = 0;
    for (;;) {
      const ssize_t received = ::recv(link->fd(), buffer.data(), size, MSG_DONTWAIT);
      if (received < 0 && errno == EINTR) {
        unread.emplace_back(link, slot.serial);
        break;
      }
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (received <= 0) {
        // Its end waits for the work it still waits for, as a paused link's does: it is read
        // again, and finds its end, once that work has run.
        if (link->Waiting()) {
          slot.paused = true;
          if (slot.watched) loop.Unwatch(*link);
          slot.watched = false;
        } else {
          end(link);
        }
        break;
      }
      const PollStep next = link->OnBytes(ByteView(buffer.data(), static_cast<std::size_t>(received)));
      taken += static_cast<std::size_t>(received);
      const bool all_read = static_cast<std::size_t>(received) < size && !slot.peer_ended;
      if (next != PollStep::kKeep || all_read || taken + size > kReadPerRound) {
        // A short read took all there was; what comes later is told of.
        if (next == PollStep::kKeep && !all_read) unread.emplace_back(link, slot.serial);
        step(link, slot, next);
        break;
      }
    }
  };

  for (;;) {
    // One reading of the clock a round, taken as it is about to wait: the sweep that falls due
    // runs now, as it would have at the end of the round just ended.
    const auto now = std::chrono::steady_clock::now();
    if (!stopping && now >= next_sweep) {
      next_sweep = now + sweep_period_;
      for (auto& entry : loop.links) entry.second.link->OnSweep(now);
    }
    auto until = adopted_since_trim ? std::min(next_sweep, std::max(next_trim, now)) : next_sweep;
    if (stopping) until = std::min(until, stop_deadline);
    if (!loop.timers.empty()) until = std::min(until, loop.timers.begin()->first);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    bool queued = false;
    {
      std::lock_guard guard(loop.lock);
      queued = !loop.tasks.empty() || !loop.timers_in.empty();
    }
    const int timeout = queued || !unread.empty() ? 0 : static_cast<int>(std::max<long long>(0, wait) + 1);
    const bool polled = !(queued && own_work);
    const int count = polled ? ::epoll_wait(loop.epoll, events, kEventsPerWait, timeout) : 0;
    own_work = false;
    for (int i = 0; i < count; ++i) {
      auto* link = static_cast<PolledLink*>(events[i].data.ptr);
      if (link == nullptr) {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = ::read(loop.wake, &value, sizeof value);
        continue;
      }
      // Ended by an earlier event of this round, or paused: then it waits outside the set.
      const auto it = loop.links.find(link);
      if (it == loop.links.end()) continue;
      if (it->second.paused && it->second.timers > 0) {
        // Waiting for its time only: its end ends it now; its bytes wait.
        if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
          end(link);
        } else if (!it->second.hangup_only) {
          it->second.hangup_only = loop.Rewatch(*link, true);
          if (!it->second.hangup_only) end(link);
        }
        continue;
      }
      if (it->second.paused) {
        if (it->second.watched) {
          loop.Unwatch(*link);
          it->second.watched = false;
        }
        continue;
      }
      if ((events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) it->second.peer_ended = true;
      read_link(link, it->second);
    }
    if (!unread.empty()) {
      std::vector<std::pair<PolledLink*, std::uint64_t>> again;
      again.swap(unread);
      for (const auto& [link, serial] : again) {
        const auto it = loop.links.find(link);
        if (it == loop.links.end() || it->second.serial != serial) continue;
        // Paused, or out of the set: its next watch tells of what is there.
        if (!reading || it->second.paused || !it->second.watched || it->second.hangup_only) continue;
        read_link(link, it->second);
      }
    }

    std::vector<std::unique_ptr<PolledLink>> adopted;
    std::vector<Loop::Task> tasks;
    std::vector<Loop::Timer> timed;
    {
      std::lock_guard guard(loop.lock);
      adopted.swap(loop.pending);
      tasks.swap(loop.tasks);
      timed.swap(loop.timers_in);
      if (loop.stop && !stopping) {
        stopping = true;
        stop_deadline = std::chrono::steady_clock::now() + kPauseGrace;
      }
      if (!loop.reading && reading) {
        // No link is read again: none is left in the set to wake this thread for its bytes.
        reading = false;
        for (auto& [raw, slot] : loop.links) {
          if (slot.watched) loop.Unwatch(*raw);
          slot.watched = false;
          slot.hangup_only = false;
        }
      }
    }
    for (auto& link : adopted) {
      PolledLink* raw = link.get();
      const std::uint64_t serial = loop.next_serial++;
      loop.links.emplace(raw, Loop::Slot{std::move(link), serial, false, reading});
      raw->OnAdopted(PollHome(home, raw, serial));
      if (reading && !loop.Watch(*raw)) end(raw);
    }
    for (Loop::Task& task : tasks) {
      // A link that has ended since (or another adopted at the same address) is not the task's.
      const auto it = loop.links.find(task.link);
      if (it == loop.links.end() || it->second.serial != task.serial) task.work(nullptr);
      else step(task.link, it->second, task.work(task.link));
    }
    for (Loop::Timer& timer : timed) {
      const auto it = loop.links.find(timer.task.link);
      if (it == loop.links.end() || it->second.serial != timer.task.serial) {
        if (timer.task.work) timer.task.work(nullptr);
        continue;
      }
      Loop::Slot& slot = it->second;
      if (timer.retime) {
        std::vector<Loop::Task> moved;
        for (auto t = loop.timers.begin(); slot.timers > 0 && t != loop.timers.end();) {
          if (t->second.link == timer.task.link && t->second.serial == timer.task.serial) {
            moved.push_back(std::move(t->second));
            t = loop.timers.erase(t);
          } else {
            ++t;
          }
        }
        for (Loop::Task& task : moved) loop.timers.emplace(timer.when, std::move(task));
        continue;
      }
      ++slot.timers;
      // Its bytes wait with it; its end does not.
      if (slot.paused && !slot.hangup_only) {
        slot.hangup_only = slot.watched ? loop.Rewatch(*timer.task.link, true) : loop.Watch(*timer.task.link, true);
        slot.watched = slot.watched || slot.hangup_only;
      }
      loop.timers.emplace(timer.when, std::move(timer.task));
    }
    // The clock is read again only when there are timers to fire.
    if (!loop.timers.empty()) {
      const auto due = std::chrono::steady_clock::now();
      while (!loop.timers.empty() && loop.timers.begin()->first <= due) {
        Loop::Task task = std::move(loop.timers.begin()->second);
        loop.timers.erase(loop.timers.begin());
        const auto it = loop.links.find(task.link);
        if (it == loop.links.end() || it->second.serial != task.serial) {
          task.work(nullptr);
          continue;
        }
        --it->second.timers;
        step(task.link, it->second, task.work(task.link));
      }
    }
    if (stopping) {
      // Links that wait for work get it first, for a while; the rest end now, those that wait
      // only for their time too.
      std::vector<PolledLink*> ending;
      for (auto& [raw, slot] : loop.links)
        if (!(slot.paused || raw->Waiting()) || slot.timers > 0 || std::chrono::steady_clock::now() >= stop_deadline)
          ending.push_back(raw);
      for (PolledLink* raw : ending) end(raw);
    }
    {
      std::lock_guard guard(round_ends_->lock);
      for (const auto& entry : round_ends_->hooks) entry.second();
    }
    loop.EndRound();
    if (polled && (count > 0 || !tasks.empty())) {
      std::lock_guard guard(loop.lock);
      own_work = !loop.tasks.empty();
    }
    if (!reading) {
      std::size_t paused = 0;
      // A link waiting only for its time (a logon's turn) holds nothing it has read.
      for (const auto& [raw, slot] : loop.links) paused += (slot.paused || raw->Waiting()) && slot.timers == 0 ? 1 : 0;
      bool changed = false;
      {
        std::lock_guard guard(loop.lock);
        changed = loop.paused != paused;
        loop.paused = paused;
      }
      if (changed) {
        std::lock_guard guard(drain_->lock);
        drain_->settled.notify_all();
      }
    }
    if (stopping) {
      if (loop.links.empty()) break;
      continue;
    }
    // Links adopted have just given their threads back; the memory those threads used is
    // returned to the system now and then instead of staying with the allocator.
    if (!adopted.empty()) adopted_since_trim = true;
    if (adopted_since_trim && std::chrono::steady_clock::now() >= next_trim) {
      TrimHeap();
      adopted_since_trim = false;
      next_trim = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
  }
  std::vector<Loop::Timer> left;
  {
    std::lock_guard guard(loop.lock);
    loop.closed = true;
    loop.tasks.clear();
    left.swap(loop.timers_in);
  }
  for (Loop::Timer& timer : left) {
    if (timer.task.work) timer.task.work(nullptr);
  }
  for (auto& [when, task] : loop.timers) task.work(nullptr);
  loop.timers.clear();
  loop.EndRound();
  current_loop = nullptr;
  std::lock_guard guard(drain_->lock);
  drain_->settled.notify_all();
}

}  // namespace tavrel::server
