#include "server/transport/worker_threads.h"

#include <chrono>
#include <system_error>

namespace tavrel::server {
namespace {

// How many threads wait for work at most, and for how long: enough for the steps of a burst of
// logons, few enough that a quiet server holds next to nothing.
constexpr std::size_t kMostWaiting = 16;
constexpr auto kWaitForWork = std::chrono::seconds(10);

}  // namespace

bool WorkerThreads::Start(std::function<void()> body) {
  ReapEnded();
  std::lock_guard guard(lock_);
  if (handed_.size() < waiting_) {
    handed_.push_back(std::move(body));
    work_.notify_one();
    return true;
  }
  const std::uint64_t id = next_id_++;
  try {
    // The new thread reports its end under the same lock, so it is always found in threads_.
    threads_.emplace(id, std::thread([this, id, body = std::move(body)]() mutable { Serve(id, std::move(body)); }));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void WorkerThreads::Serve(std::uint64_t id, std::function<void()> body) {
  for (;;) {
    body();
    body = nullptr;
    // Threads that ended before this one are joined now, so that their stacks go back even
    // when no thread starts for a while.
    ReapEnded();
    std::unique_lock guard(lock_);
    if (stopping_ || waiting_ >= kMostWaiting) {
      ended_.push_back(id);
      return;
    }
    ++waiting_;
    work_.wait_for(guard, kWaitForWork, [this] { return !handed_.empty() || stopping_; });
    --waiting_;
    // A body handed over is run whatever else happened meanwhile.
    if (handed_.empty()) {
      ended_.push_back(id);
      return;
    }
    body = std::move(handed_.front());
    handed_.pop_front();
  }
}

void WorkerThreads::ReapEnded() {
  std::vector<std::thread> done;
  {
    std::lock_guard guard(lock_);
    for (std::uint64_t id : ended_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_.clear();
  }
  for (auto& thread : done) thread.join();
}

void WorkerThreads::JoinAll() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  work_.notify_all();
  for (;;) {
    std::vector<std::thread> all;
    {
      std::lock_guard guard(lock_);
      if (threads_.empty()) {
        ended_.clear();
        return;
      }
      for (auto& [id, thread] : threads_) all.push_back(std::move(thread));
      threads_.clear();
    }
    for (auto& thread : all) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // a worker that shuts the server down cannot wait for itself
      } else {
        thread.join();
      }
    }
  }
}

std::size_t WorkerThreads::Running() const {
  std::lock_guard guard(lock_);
  std::size_t ended = 0;
  for (std::uint64_t id : ended_) ended += threads_.count(id);
  return threads_.size() - ended - waiting_;
}

}  // namespace tavrel::server
