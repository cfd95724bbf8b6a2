#include "server/transport/worker_threads.h"

#include <system_error>

namespace tavrel::server {

bool WorkerThreads::Start(std::function<void()> body) {
  ReapEnded();
  std::lock_guard guard(lock_);
  const std::uint64_t id = next_id_++;
  try {
    // The new thread reports its end under the same lock, so it is always found in threads_.
    threads_.emplace(id, std::thread([this, id, body = std::move(body)] {
                       body();
                       // Threads that ended before this one are joined now, so that their
                       // stacks go back even when no thread starts for a while.
                       ReapEnded();
                       std::lock_guard end_guard(lock_);
                       ended_.push_back(id);
                     }));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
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
  return threads_.size() - ended;
}

}  // namespace tavrel::server
