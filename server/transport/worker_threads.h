#pragma once
// The connection and send threads of the server. Each ends on its own; the ended ones are
// joined when the next one starts, and shutdown joins them all before what they use is freed.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrel::server {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { JoinAll(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs the body on a new thread. False when no thread could be made.
  bool Start(std::function<void()> body);
  // Joins the threads that have ended.
  void ReapEnded();
  // Joins every thread, also those that start while it waits.
  void JoinAll();
  std::size_t Running() const;

 private:
  mutable std::mutex lock_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> ended_;
};

}  // namespace tavrel::server
