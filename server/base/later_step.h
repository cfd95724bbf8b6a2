#pragma once
// The rest of a handler that must wait before it runs, for a time not known yet: whoever gives
// the time rings its alarm, from any thread, and whoever serves the link runs the step once that
// time has come. A link waiting so holds no thread of its own, and reads nothing further.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavrel::server {

class StepAlarm {
 public:
  using Clock = std::chrono::steady_clock;
  // The step may run from `at` on. Only the first ring counts.
  void Ring(Clock::time_point at);
  // Whoever runs the step is told the time once it is rung; at once when it has been.
  void Listen(std::function<void(Clock::time_point at)> listener);
  // For a thread that waits itself: true once rung and the time has come; false as soon as
  // `gone` (asked every `look`) says to stop waiting.
  bool Wait(const std::function<bool()>& gone, std::chrono::milliseconds look = std::chrono::milliseconds(200));

 private:
  std::mutex lock_;
  std::condition_variable rung_;
  std::optional<Clock::time_point> at_;
  std::function<void(Clock::time_point)> listener_;
};

// Dropped unrun (destroyed) when the link ends first.
struct LaterStep {
  std::shared_ptr<StepAlarm> alarm;
  std::function<void()> run;
};

// What a handler does at its turn, `turn` as the turn's giver told it (none: the time is still
// to come through `alarm`): done now when that time has come, and nothing is returned; else
// returned as the step, which does it once its time has come unless `gone` says by then that
// its link has ended.
std::optional<LaterStep> AtTurn(std::optional<StepAlarm::Clock::time_point> turn, std::shared_ptr<StepAlarm> alarm,
                                std::function<void()> work, std::function<bool()> gone);

}  // namespace tavrel::server
