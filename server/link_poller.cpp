/*
 * Runs a set of epoll threads, each with its own Loop, that read adopted links without blocking
 * and pass their bytes to the link's callbacks. Adopt starts the threads on first use, picks a
 * loop round-robin, queues the link on that loop's pending list under its lock and writes the
 * loop's eventfd to interrupt the wait. Each Run pass serves ready links, then registers pending
 * ones, then trims the heap and sweeps when due. Stop sets each loop's stop flag and wakes it, and
 * the thread ends every link it still owns before returning.
 */
#include "server/link_poller.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_map>

namespace tavrel::server {
namespace {

// Gives the allocator's free pages back. A sanitizer's allocator stands in for the C library's,
// whose trim would then walk an arena never set up.
void TrimHeap() {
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

// At most this many ready links are served per wait; the rest stay ready, since registration is
// level-triggered, and return on the next pass.
constexpr int kEventsPerWait = 64;
// 64 KiB read buffer per poll thread, which also caps each recv whatever ReadSize asks for.
constexpr std::size_t kReadBuffer = 64u << 10;

}  // namespace

struct LinkPoller::Loop {
  int epoll = -1;
  // Registered with a null data pointer, which is how Run tells a wake-up from a link event.
  int wake = -1;
  std::mutex lock;                                 // guards pending and stop
  std::vector<std::unique_ptr<PolledLink>> pending;
  bool stop = false;
  std::unordered_map<PolledLink*, std::unique_ptr<PolledLink>> links;  // the poll thread's own

  Loop() {
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A throwing constructor never reaches the destructor, so Close runs here to release whichever
    // descriptor was opened.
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
  ~Loop() { Close(); }
  void Close() {
    if (epoll >= 0) ::close(epoll);
    if (wake >= 0) ::close(wake);
    epoll = wake = -1;
  }
  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
  }
};

// At least one thread, so the modulo in Adopt never divides by zero, and a sweep period of at
// least 1 ms, so a zero period does not sweep on every pass.
LinkPoller::LinkPoller(std::size_t threads, std::chrono::milliseconds sweep_period)
    : thread_count_(std::max<std::size_t>(1, threads)), sweep_period_(std::max(sweep_period, std::chrono::milliseconds(1))) {}

LinkPoller::~LinkPoller() { Stop(); }

// Holds lock_ throughout, so it cannot race Stop: once stopped_ is set, every later link goes back
// to the caller.
std::unique_ptr<PolledLink> LinkPoller::Adopt(std::unique_ptr<PolledLink> link) {
  std::lock_guard guard(lock_);
  if (stopped_) return link;
  // If making a Loop or a thread throws partway, loops_ is cut back to the loops whose threads
  // run, keeping loops_[i] paired with threads_[i].
  try {
    if (threads_.empty()) {
      loops_.reserve(thread_count_);
      for (std::size_t i = 0; i < thread_count_; ++i) loops_.push_back(std::make_unique<Loop>());
      for (auto& loop : loops_) threads_.emplace_back([this, raw = loop.get()] { Run(*raw); });
    }
  } catch (const std::exception&) {
    // Threads that did start stay and serve; with none the link keeps its own thread.
    if (threads_.empty()) {
      loops_.clear();
      return link;
    }
    loops_.resize(threads_.size());
  }
  // With 3 threads, adoptions go to loops 0, 1, 2, 0 and so on.
  Loop& loop = *loops_[next_++ % threads_.size()];
  // Counted before the link reaches its thread, so LinkCount includes pending links; forget in Run
  // takes the count back.
  links_.fetch_add(1);
  {
    std::lock_guard loop_guard(loop.lock);
    loop.pending.push_back(std::move(link));
  }
  loop.Wake();
  // A null result tells the caller that the poller now owns the link.
  return nullptr;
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
    // Joining happens outside lock_, so a callback that calls Adopt on a draining poll thread does
    // not deadlock.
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

void LinkPoller::Run(Loop& loop) {
  std::vector<char> buffer(kReadBuffer);
  epoll_event events[kEventsPerWait];
  auto next_sweep = std::chrono::steady_clock::now() + sweep_period_;
  // Starts due, so the first park after startup trims at once.
  auto next_trim = std::chrono::steady_clock::now();
  bool parked_since_trim = false;

  // Removes the link from epoll and the map and returns ownership; callbacks run only after the
  // erase, so this loop never touches the link again.
  const auto forget = [&](PolledLink* link) {
    ::epoll_ctl(loop.epoll, EPOLL_CTL_DEL, link->fd(), nullptr);
    auto it = loop.links.find(link);
    std::unique_ptr<PolledLink> owned = std::move(it->second);
    loop.links.erase(it);
    links_.fetch_sub(1);
    return owned;
  };
  const auto end = [&](PolledLink* link) {
    auto owned = forget(link);
    owned->OnEnd();
  };

  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto until = parked_since_trim ? std::min(next_sweep, std::max(next_trim, now)) : next_sweep;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // The +1 ms covers the truncating cast: with 0.4 ms left the cast gives 0, and a zero timeout
    // would spin. The max with 0 keeps an overdue deadline from turning into a negative, infinite
    // timeout.
    const int count = ::epoll_wait(loop.epoll, events, kEventsPerWait, static_cast<int>(std::max<long long>(0, wait) + 1));
    for (int i = 0; i < count; ++i) {
      auto* link = static_cast<PolledLink*>(events[i].data.ptr);
      if (link == nullptr) {
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = ::read(loop.wake, &value, sizeof value);
        continue;
      }
      // A ReadSize of 0 still reads one byte; bytes beyond the size stay in the socket for a later
      // pass.
      const std::size_t size = std::min(buffer.size(), std::max<std::size_t>(1, link->ReadSize()));
      const ssize_t received = ::recv(link->fd(), buffer.data(), size, MSG_DONTWAIT);
      if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      // 0 means the peer closed; any error other than the retryable ones also ends the link.
      if (received <= 0) {
        end(link);
        continue;
      }
      switch (link->OnBytes(ByteView(buffer.data(), static_cast<std::size_t>(received)))) {
        case PollStep::kKeep: break;
        case PollStep::kEnd: end(link); break;
        case PollStep::kRelease: {
          auto owned = forget(link);
          // The raw pointer is taken first because ownership moves into the call.
          PolledLink* raw = owned.get();
          raw->OnReleased(std::move(owned));
          break;
        }
      }
    }

    std::vector<std::unique_ptr<PolledLink>> adopted;
    bool stop = false;
    {
      std::lock_guard guard(loop.lock);
      // Takes every pending link at once and leaves an empty list for Adopt, keeping the lock
      // short.
      adopted.swap(loop.pending);
      stop = loop.stop;
    }
    for (auto& link : adopted) {
      PolledLink* raw = link.get();
      loop.links.emplace(raw, std::move(link));
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.ptr = raw;
      // A link that epoll refuses still gets OnEnd, and its count is taken back.
      if (::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, raw->fd(), &event) != 0) end(raw);
    }
    // Links adopted in this same pass are already in the map, so the drain below ends them too.
    if (stop) break;
    // Links that park have just given their threads back; the memory those threads used is
    // returned to the system now and then instead of staying with the allocator.
    if (!adopted.empty()) parked_since_trim = true;
    if (parked_since_trim && std::chrono::steady_clock::now() >= next_trim) {
      TrimHeap();
      parked_since_trim = false;
      // Trims at most once a second, however often links park.
      next_trim = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }

    if (std::chrono::steady_clock::now() >= next_sweep) {
      const auto at = std::chrono::steady_clock::now();
      // Counts from the actual sweep time, so a late pass pushes later sweeps back instead of
      // bunching them.
      next_sweep = at + sweep_period_;
      for (auto& entry : loop.links) entry.second->OnSweep(at);
    }
  }
  while (!loop.links.empty()) end(loop.links.begin()->first);
}

}  // namespace tavrel::server
