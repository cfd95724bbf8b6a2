#pragma once
// A few worker threads, each running an epoll loop over many non-blocking TCP connections, so
// that ten thousand sessions need a handful of threads. Everything a connection does happens on
// its worker's thread; other threads reach it only through Post.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/bytes.h"

namespace tavrel::loadgen {

class Worker;

// One TCP connection of a worker. Writes are gathered and flushed once per loop turn, so the
// records a handler sends in one go leave in one system call.
class Connection {
 public:
  explicit Connection(Worker& worker) : worker_(worker) {}
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Worker& worker() const { return worker_; }
  bool open() const { return fd_ >= 0; }
  bool connected() const { return fd_ >= 0 && !connecting_; }
  // Bytes waiting to be written.
  std::size_t pending() const { return out_.size() - out_pos_; }

  // Queues bytes; they go out at the end of the worker's turn.
  void Write(ByteView bytes);
  // Closes at once (queued bytes are dropped); OnClosed runs once.
  void Close();
  // Asks for Pump after every turn of the worker (every batch of events, task or Wake) until
  // switched off.
  void SetPumping(bool on);

 protected:
  virtual void OnConnected() = 0;
  virtual void OnData(ByteView data) = 0;
  virtual void OnClosed() {}
  virtual void Pump() {}

 private:
  friend class Worker;
  bool StartConnect(const sockaddr_in& address);
  void HandleEvents(std::uint32_t events);
  void Flush();
  void UpdateInterest();

  Worker& worker_;
  int fd_ = -1;
  bool connecting_ = false;
  bool dirty_ = false;     // listed for the flush at the end of the turn
  bool want_out_ = false;  // EPOLLOUT requested
  bool pumping_ = false;
  bool closed_reported_ = false;
  Bytes out_;
  std::size_t out_pos_ = 0;
};

class Worker {
 public:
  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs the task on the worker's thread at its next turn.
  void Post(std::function<void()> task);
  // Interrupts the wait so that pumping connections run again.
  void Wake();
  // Runs a turn at least every `period` (0: only on events), so that paced senders send on
  // time without anything else to wake them.
  void SetTick(std::chrono::nanoseconds period);
  // Takes the connection and connects it to the address on the worker's thread; a connection
  // that cannot even start connecting is closed (OnClosed runs).
  void Adopt(std::unique_ptr<Connection> connection, const sockaddr_in& address);
  // Closes every connection, ends the thread and frees the connections.
  void Stop();

  // Counters of this worker's system calls, for the load generator's own cost.
  std::uint64_t sends() const { return sends_.load(std::memory_order_relaxed); }
  std::uint64_t receives() const { return receives_.load(std::memory_order_relaxed); }

 private:
  friend class Connection;
  void Run();
  void RunTasks();

  int epoll_ = -1;
  int wake_fd_ = -1;
  int tick_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex tasks_lock_;
  std::vector<std::function<void()>> tasks_;
  // Worker thread only.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<Connection*> dirty_;
  std::vector<Connection*> pumps_;
  std::atomic<std::uint64_t> sends_{0};
  std::atomic<std::uint64_t> receives_{0};
  std::thread thread_;
};

// A pool of workers handing out connections in turn.
class WorkerPool {
 public:
  explicit WorkerPool(int count);
  ~WorkerPool() { Stop(); }
  Worker& at(std::size_t index) { return *workers_[index % workers_.size()]; }
  std::size_t size() const { return workers_.size(); }
  void Stop();
  std::uint64_t sends() const;
  void SetTick(std::chrono::nanoseconds period);

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
};

// 127.0.0.1:port.
sockaddr_in Loopback(int port);
// Raises the soft limit of open descriptors towards the hard limit; returns the new soft limit.
std::uint64_t RaiseDescriptorLimit(std::uint64_t wanted);

}  // namespace tavrel::loadgen
