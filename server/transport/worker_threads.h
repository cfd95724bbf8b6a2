#pragma once
// The connection and send threads of the server, and the logon steps run off the poll threads.
// A thread whose work is done waits a while for more before it ends, so that a burst of logons
// does not make and end a thread for every step; the ended ones are joined when the next one
// starts, and shutdown joins them all before what they use is freed.
#include <condition_variable>
#include <cstdint>
#include <deque>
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

  // Runs the body on a thread that waits for work, else on a new one. False when no thread
  // could be made.
  bool Start(std::function<void()> body);
  // Joins the threads that have ended.
  void ReapEnded();
  // Joins every thread, also those that start while it waits; waiting threads end at once.
  void JoinAll();
  // Threads running a body (not those waiting for one).
  std::size_t Running() const;

 private:
  void Serve(std::uint64_t id, std::function<void()> body);

  mutable std::mutex lock_;
  std::condition_variable work_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> ended_;
  // Bodies handed to waiting threads; never more than wait.
  std::deque<std::function<void()>> handed_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

}  // namespace tavrel::server
