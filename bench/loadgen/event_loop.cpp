/*
 * Runs many non-blocking TCP client connections on worker threads, each of which has its own epoll
 * loop. Other threads reach a worker through Post, which queues a task under a lock and wakes the
 * loop through an eventfd; Adopt uses Post to hand over a connection, whose connect then starts on
 * the loop thread. Each loop pass handles socket events (connect completion, flushing, bounded
 * reads passed to OnData), then runs posted tasks, then calls Pump on pumping connections, and
 * finally flushes every connection that gained output through Write. The file also provides a
 * loopback address helper and a raise of the open-descriptor limit.
 */
#include "bench/loadgen/event_loop.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavrel::loadgen {
namespace {

// Up to 512 events per wait. The 50 ms idle bound lets the loop notice stop_ even when nothing
// happens.
constexpr int kMaxEvents = 512;
constexpr int kIdleWaitMs = 50;
// Each read goes into a 64 KiB buffer on the loop thread's stack.
constexpr std::size_t kReadChunk = 64 * 1024;
// Reads per readiness event before other connections get their turn.
constexpr int kReadsPerEvent = 4;

}  // namespace

// ---- Connection ----

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// TCP_NODELAY sends small writes at once. EINPROGRESS means the result arrives later as EPOLLOUT
// or an error. An immediate success calls OnConnected right away.
bool Connection::StartConnect(const sockaddr_in& address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd_ < 0) return false;
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  connecting_ = rc != 0;
  epoll_event event{};
  event.events = EPOLLIN | (connecting_ ? EPOLLOUT : 0u);
  event.data.ptr = this;
  // want_out_ mirrors the registered interest, so UpdateInterest calls epoll_ctl only when that
  // interest changes.
  want_out_ = connecting_;
  if (::epoll_ctl(worker_.epoll_, EPOLL_CTL_ADD, fd_, &event) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  if (!connecting_) OnConnected();
  return true;
}

// Write only appends and queues the connection once per loop pass. Sending happens in the loop's
// flush step, so several writes in one pass go out together.
void Connection::Write(ByteView bytes) {
  if (fd_ < 0 || bytes.empty()) return;
  out_.append(bytes);
  if (!dirty_) {
    dirty_ = true;
    worker_.dirty_.push_back(this);
  }
}

// Deregistering comes before close. closed_reported_ makes OnClosed run at most once, even when
// Close is called again.
void Connection::Close() {
  if (fd_ >= 0) {
    ::epoll_ctl(worker_.epoll_, EPOLL_CTL_DEL, fd_, nullptr);
    ::close(fd_);
    fd_ = -1;
  }
  out_.clear();
  out_pos_ = 0;
  SetPumping(false);
  if (!closed_reported_) {
    closed_reported_ = true;
    OnClosed();
  }
}

void Connection::SetPumping(bool on) {
  if (on == pumping_) return;
  pumping_ = on;
  auto& pumps = worker_.pumps_;
  if (on) pumps.push_back(this);
  else pumps.erase(std::remove(pumps.begin(), pumps.end(), this), pumps.end());
}

void Connection::UpdateInterest() {
  if (fd_ < 0) return;
  const bool want = connecting_ || pending() > 0;
  if (want == want_out_) return;
  want_out_ = want;
  epoll_event event{};
  event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
  event.data.ptr = this;
  ::epoll_ctl(worker_.epoll_, EPOLL_CTL_MOD, fd_, &event);
}

// Sends until the socket would block. The sent prefix is then dropped when it is more than half
// the buffer. For example, with 100 bytes and 60 sent, 40 remain at position 0; with 30 sent, the
// buffer is left as it is.
void Connection::Flush() {
  while (fd_ >= 0 && !connecting_ && pending() > 0) {
    const ssize_t sent = ::send(fd_, out_.data() + out_pos_, pending(), MSG_NOSIGNAL);
    worker_.sends_.fetch_add(1, std::memory_order_relaxed);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Close();
      return;
    }
    out_pos_ += static_cast<std::size_t>(sent);
  }
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  } else if (out_pos_ > out_.size() / 2) {
    out_.erase(0, out_pos_);
    out_pos_ = 0;
  }
  UpdateInterest();
}

void Connection::HandleEvents(std::uint32_t events) {
  if (fd_ < 0) return;
  if (connecting_) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR gives the outcome of the pending connect. Anything but 0 closes the connection.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      Close();
      return;
    }
    connecting_ = false;
    OnConnected();
    if (fd_ >= 0) Flush();
    return;
  }
  if ((events & EPOLLOUT) != 0) Flush();
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) return;
  char buffer[kReadChunk];
  // At most four chunks are read per event, so one busy socket cannot starve the rest. A short
  // read means the socket is drained for now. Interest is level-triggered, so data left behind is
  // reported again by the next wait.
  for (int turn = 0; turn < kReadsPerEvent && fd_ >= 0; ++turn) {
    const ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
    worker_.receives_.fetch_add(1, std::memory_order_relaxed);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Close();
      return;
    }
    if (received == 0) {
      Close();
      return;
    }
    OnData(ByteView(buffer, static_cast<std::size_t>(received)));
    if (static_cast<std::size_t>(received) < sizeof buffer) return;
  }
}

// ---- Worker ----

Worker::Worker() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  // A null pointer marks the eventfd and &tick_fd_ marks the timer. Every other event carries a
  // Connection pointer.
  event.data.ptr = nullptr;  // the wake descriptor
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &event);
  tick_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  event.data.ptr = &tick_fd_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, tick_fd_, &event);
  // The thread starts last, once every descriptor it waits on exists.
  thread_ = std::thread([this] { Run(); });
}

Worker::~Worker() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (tick_fd_ >= 0) ::close(tick_fd_);
  if (epoll_ >= 0) ::close(epoll_);
}

void Worker::Post(std::function<void()> task) {
  {
    std::lock_guard guard(tasks_lock_);
    tasks_.push_back(std::move(task));
  }
  Wake();
}

void Worker::Wake() {
  const std::uint64_t one = 1;
  // Adding 1 makes the eventfd readable. The result is ignored because any pending count already
  // leaves it readable.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// A zero period disarms the timer. For example, 2.5 ms becomes 0 s and 2500000 ns, with the first
// expiry one period from now.
void Worker::SetTick(std::chrono::nanoseconds period) {
  itimerspec spec{};
  spec.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000000000);
  spec.it_interval.tv_nsec = static_cast<long>(period.count() % 1000000000);
  spec.it_value = spec.it_interval;
  ::timerfd_settime(tick_fd_, 0, &spec, nullptr);
}

void Worker::Adopt(std::unique_ptr<Connection> connection, const sockaddr_in& address) {
  // std::function needs a copyable callable: the connection travels in a shared holder.
  auto holder = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
  Post([this, holder, address] {
    Connection* c = holder->get();
    connections_.push_back(std::move(*holder));
    // The worker owns the connection before its connect starts, so a connection that fails at once
    // is still closed and destroyed with the others.
    if (!c->StartConnect(address)) c->Close();
  });
}

void Worker::RunTasks() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard guard(tasks_lock_);
    // Tasks run outside the lock, so a task may Post again. Such a task lands in the next batch.
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
}

void Worker::Run() {
  epoll_event events[kMaxEvents];
  while (!stop_.load()) {
    // Pumps wait for events too: whatever lets a sender go on is an event on this worker or a
    // Wake from another (timer ticks cost more than the load itself in a virtual machine).
    const int n = ::epoll_wait(epoll_, events, kMaxEvents, kIdleWaitMs);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr || events[i].data.ptr == &tick_fd_) {
        std::uint64_t count = 0;
        const int fd = events[i].data.ptr == nullptr ? wake_fd_ : tick_fd_;
        // Reading resets the eventfd counter or consumes the timer's expirations. Without this,
        // level-triggered epoll would report the descriptor again at once.
        [[maybe_unused]] const ssize_t r = ::read(fd, &count, sizeof count);
        continue;
      }
      static_cast<Connection*>(events[i].data.ptr)->HandleEvents(events[i].events);
    }
    RunTasks();
    // Pump may switch pumping off, which edits the list.
    const std::vector<Connection*> pumps = pumps_;
    for (Connection* c : pumps) {
      if (c->open()) c->Pump();
    }
    // Flushing may close a connection; Close never adds to the list.
    for (std::size_t i = 0; i < dirty_.size(); ++i) {
      Connection* c = dirty_[i];
      c->dirty_ = false;
      c->Flush();
    }
    dirty_.clear();
  }
  // Once stopped, tasks still queued run, which may adopt connections. Then every connection is
  // closed, so OnClosed runs for each before the thread ends.
  RunTasks();
  for (auto& c : connections_) c->Close();
  connections_.clear();
}

void Worker::Stop() {
  // After the first join the thread is no longer joinable, so the destructor's Stop returns at
  // once after an explicit Stop.
  if (!thread_.joinable()) return;
  stop_.store(true);
  Wake();
  thread_.join();
}

WorkerPool::WorkerPool(int count) {
  // There is always at least one worker, even for a count of 0 or less.
  for (int i = 0; i < std::max(1, count); ++i) workers_.push_back(std::make_unique<Worker>());
}

void WorkerPool::Stop() {
  for (auto& w : workers_) w->Stop();
}

void WorkerPool::SetTick(std::chrono::nanoseconds period) {
  for (auto& w : workers_) w->SetTick(period);
}

std::uint64_t WorkerPool::sends() const {
  std::uint64_t total = 0;
  for (const auto& w : workers_) total += w->sends();
  return total;
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Returns the resulting soft limit, or 0 when it cannot be read. For example, with soft 1024, hard
// 4096 and 10000 wanted, a process without the right to raise the hard limit ends at 4096.
std::uint64_t RaiseDescriptorLimit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    // Root may raise the hard limit as well; anyone else stays under it.
    if (limit.rlim_max < wanted) {
      rlimit raised{wanted, wanted};
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // The soft limit is set to what was wanted, capped at the hard limit. The limit is read again
    // afterwards, so the value returned is the one in force even if setting it failed.
    limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace tavrel::loadgen
