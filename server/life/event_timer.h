#pragma once
// The server's 1-second housekeeping timer: the tick handler with its counter, busy flag and
// run-now flags and the schedule of the periodic tasks; and the thread that delivers the ticks
// in the daemon, driven by a tick source that tests replace.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

namespace tavrel::server {

// The periodic tasks, in the order a tick runs them.
class TimerTasks {
 public:
  virtual ~TimerTasks() = default;
  virtual void cConnectOutPipes() = 0;
  virtual void cConnectOutAudits() = 0;
  virtual void cProcessPipes() = 0;
  virtual void cSaveTDUserAll() = 0;
  // Every tick: the users whose pending-message lists grew are written, so that a server that
  // dies does not forget who its stored messages are for.
  virtual void cSaveTDUserMessages() {}
  // Every tick: receipts the messages table could not take are written again.
  virtual void cProcessReceipts() {}
  virtual void cProcessChangePassword() = 0;
  virtual void cProcessChannelDelete() = 0;
  virtual void cProcessSMTPQueue() = 0;
  virtual void cProcessPipesAck() = 0;
};

class EventTimer {
 public:
  // `smtp_minutes` gives the minutes between e-mail queue runs as set; 0 or less runs every
  // 10 minutes. `log` receives the line of a task that failed.
  EventTimer(TimerTasks& tasks, std::function<std::int32_t()> smtp_minutes, std::function<void(std::string_view)> log);

  // One tick. Safe to call while another tick runs (from a task, or another thread): that call
  // only counts.
  void TEventTimer();

  void SetDialPipes() { dial_pipes_.store(true); }
  void SetDialAudit() { dial_audit_.store(true); }
  void SetRunSMTPQueue() { run_smtp_queue_.store(true); }

  std::int64_t ticks() const { return ticks_.load(); }
  bool busy() const { return busy_.load(); }

 private:
  void Run(std::int64_t n);

  TimerTasks& tasks_;
  std::function<std::int32_t()> smtp_minutes_;
  std::function<void(std::string_view)> log_;
  std::atomic<std::int64_t> ticks_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> dial_pipes_{false};
  std::atomic<bool> dial_audit_{false};
  std::atomic<bool> run_smtp_queue_{false};
};

// Where ticks come from.
class TickSource {
 public:
  virtual ~TickSource() = default;
  // Waits until the next tick is due; false when stop was requested first.
  virtual bool WaitTick(std::stop_token stop) = 0;
};

// One tick a second on the steady clock. A tick that overran its second is followed by the next
// at once; missed seconds are not made up, as with a window timer.
class SteadyTickSource final : public TickSource {
 public:
  explicit SteadyTickSource(std::chrono::milliseconds interval = std::chrono::milliseconds(1000))
      : interval_(interval) {}
  bool WaitTick(std::stop_token stop) override;

 private:
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point next_{};
  std::mutex lock_;
  std::condition_variable_any wake_;
};

// Runs the tick handler on a thread of its own while enabled.
class TimerThread {
 public:
  TimerThread(std::function<void()> on_tick, TickSource& source) : on_tick_(std::move(on_tick)), source_(source) {}
  ~TimerThread() { Enable(false); }
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Disabling waits for a tick in progress to end.
  void Enable(bool on);
  bool enabled() const { return thread_.joinable(); }

 private:
  std::function<void()> on_tick_;
  TickSource& source_;
  std::jthread thread_;
};

}  // namespace tavrel::server
