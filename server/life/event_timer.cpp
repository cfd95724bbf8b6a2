#include "server/life/event_timer.h"

#include <exception>

#include "protocol/log_writer.h"

namespace tavrel::server {
namespace {

constexpr std::int32_t kDefaultSMTPMinutes = 10;

}  // namespace

EventTimer::EventTimer(TimerTasks& tasks, std::function<std::int32_t()> smtp_minutes,
                       std::function<void(std::string_view)> log)
    : tasks_(tasks), smtp_minutes_(std::move(smtp_minutes)), log_(std::move(log)) {}

void EventTimer::TEventTimer() {
  const std::int64_t n = ticks_.fetch_add(1) + 1;
  if (busy_.exchange(true)) return;
  struct Idle {
    std::atomic<bool>& busy;
    ~Idle() { busy.store(false); }
  } idle{busy_};
  try {
    Run(n);
  } catch (const std::exception& e) {
    if (log_) log_(ExceptionText(e.what(), "TEventTimer"));
  } catch (...) {
    if (log_) log_(ExceptionText("Unknown error", "TEventTimer"));
  }
}

void EventTimer::Run(std::int64_t n) {
  // A run-now flag is taken (and cleared) only when the tick reaches its task.
  if (dial_pipes_.exchange(false) || n % 10 == 0) tasks_.cConnectOutPipes();
  if (dial_audit_.exchange(false) || n % 15 == 0) tasks_.cConnectOutAudits();
  tasks_.cProcessPipes();
  if (n % 600 == 0) tasks_.cSaveTDUserAll();
  else tasks_.cSaveTDUserMessages();
  tasks_.cProcessReceipts();
  tasks_.cProcessChangePassword();
  if (n % 180 == 0) tasks_.cProcessChannelDelete();
  // A period of 0 minutes (or less) would stop every later task of the tick.
  std::int32_t minutes = smtp_minutes_ ? smtp_minutes_() : kDefaultSMTPMinutes;
  if (minutes <= 0) minutes = kDefaultSMTPMinutes;
  if (run_smtp_queue_.exchange(false) || n % (std::int64_t{minutes} * 60) == 0) tasks_.cProcessSMTPQueue();
  if (n % 30 == 0) tasks_.cProcessPipesAck();
}

bool SteadyTickSource::WaitTick(std::stop_token stop) {
  std::unique_lock lock(lock_);
  const auto now = std::chrono::steady_clock::now();
  if (next_ == std::chrono::steady_clock::time_point{}) next_ = now + interval_;
  if (next_ <= now) {
    next_ = now + interval_;
    return !stop.stop_requested();
  }
  wake_.wait_until(lock, stop, next_, [] { return false; });
  if (stop.stop_requested()) return false;
  next_ += interval_;
  return true;
}

void TimerThread::Enable(bool on) {
  if (on) {
    if (!thread_.joinable()) {
      // The thread holds its own handler and touches nothing of this object: a tick that
      // disables the timer (and frees it) from the thread itself leaves the thread to end alone.
      thread_ = std::jthread([tick = on_tick_, &source = source_](std::stop_token stop) {
        while (source.WaitTick(stop)) {
          tick();
          if (stop.stop_requested()) return;
        }
      });
    }
    return;
  }
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // From a tick of its own the thread can only be told to end.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
  thread_ = std::jthread();
}

}  // namespace tavrel::server
