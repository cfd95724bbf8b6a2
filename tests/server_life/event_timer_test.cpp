// The 1-second timer: the schedule of its tasks by tick number, the run-now flags, a busy tick,
// a failing task, and the thread that delivers ticks from an injected source.
#include "server/life/event_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::server {
namespace {

using namespace std::chrono_literals;

// Records, under a lock, the value of tick at each task call. The test sets tick before each
// TEventTimer call, so the recorded numbers are the test's own tick numbers, not a count kept by
// the timer. The lock matters in the busy-tick test, where a tick runs on a second thread while
// the main thread reads.
class RecordingTimerTasks final : public TimerTasks {
 public:
  void cConnectOutPipes() override { Ran("pipes"); }
  void cConnectOutAudits() override { Ran("audit"); }
  // on_process runs after the run is recorded, so a test can hold a tick inside this task with the
  // run already counted.
  void cProcessPipes() override {
    Ran("process");
    if (on_process) on_process();
  }
  void cSaveTDUserAll() override { Ran("save"); }
  // The run is recorded before the throw, so a failing password task still appears once per tick.
  void cProcessChangePassword() override {
    Ran("password");
    if (fail_password) throw std::runtime_error("boom");
  }
  void cProcessChannelDelete() override { Ran("channels"); }
  void cProcessSMTPQueue() override { Ran("smtp"); }
  void cProcessPipesAck() override { Ran("ack"); }

  // Tick numbers on which the task ran.
  std::vector<std::int64_t> Ticks(const std::string& task) {
    std::lock_guard guard(lock_);
    // Returns a copy. operator[] inserts an empty list for a task that never ran, so such a task
    // gives an empty answer rather than an error.
    return runs_[task];
  }
  std::int64_t tick = 0;
  std::function<void()> on_process;
  bool fail_password = false;

 private:
  void Ran(const std::string& task) {
    std::lock_guard guard(lock_);
    runs_[task].push_back(tick);
  }
  std::mutex lock_;
  std::map<std::string, std::vector<std::int64_t>> runs_;
};

// Builds the EventTimer over the recording tasks, with a period callback that reads minutes on
// each call and a log sink that appends to log. Members are initialized in declaration order, so
// minutes, tasks and log exist before timer is built from them.
struct Timer {
  explicit Timer(std::int32_t smtp_minutes)
      : minutes(smtp_minutes), timer(tasks, [this] { return minutes; }, [this](std::string_view t) { log.emplace_back(t); }) {}
  // The tick number is raised before each call, so ticks count from 1. From 0, RunTo(1200)
  // delivers ticks 1 to 1200; from 4, RunTo(8) delivers ticks 5 to 8.
  void RunTo(std::int64_t last) {
    while (tasks.tick < last) {
      ++tasks.tick;
      timer.TEventTimer();
    }
  }
  std::int32_t minutes;
  RecordingTimerTasks tasks;
  std::vector<std::string> log;
  EventTimer timer;
};

// Appends of, 2*of and so on up to upto onto first. For example, Multiples(10, 30, {1}) is {1, 10,
// 20, 30} and Multiples(180, 100) is empty. The loop ends only for a positive of.
std::vector<std::int64_t> Multiples(std::int64_t of, std::int64_t upto, std::vector<std::int64_t> first = {}) {
  for (std::int64_t n = of; n <= upto; n += of) first.push_back(n);
  return first;
}

TEST(EventTimer, TheScheduleOfEveryTaskByTickNumber) {
  Timer t(10);
  // Start-up sets the three run-now flags.
  t.timer.SetDialPipes();
  t.timer.SetDialAudit();
  t.timer.SetRunSMTPQueue();
  // Expected periods in ticks are: pipes 10, audit 15, process and password every tick, save 600,
  // channels 180, smtp 10 minutes times 60 = 600, and ack 30. The three flags add a run at tick 1
  // for pipes, audit and smtp.
  t.RunTo(1200);
  EXPECT_EQ(t.timer.ticks(), 1200);
  // Tick 1 plus the 120 multiples of 10 up to 1200 gives 121 runs.
  EXPECT_EQ(t.tasks.Ticks("pipes"), Multiples(10, 1200, {1}));
  EXPECT_EQ(t.tasks.Ticks("audit"), Multiples(15, 1200, {1}));
  EXPECT_EQ(t.tasks.Ticks("process").size(), 1200u);
  EXPECT_EQ(t.tasks.Ticks("password").size(), 1200u);
  EXPECT_EQ(t.tasks.Ticks("save"), (std::vector<std::int64_t>{600, 1200}));
  EXPECT_EQ(t.tasks.Ticks("channels"), Multiples(180, 1200));
  EXPECT_EQ(t.tasks.Ticks("smtp"), (std::vector<std::int64_t>{1, 600, 1200}));
  EXPECT_EQ(t.tasks.Ticks("ack"), Multiples(30, 1200));
  EXPECT_TRUE(t.log.empty());
}

TEST(EventTimer, AnEmailPeriodOfZeroOrLessRunsEveryTenMinutes) {
  struct Case {
    std::int32_t minutes;
    std::vector<std::int64_t> runs;
  };
  // With 0 or -3 minutes the period falls back to 600 ticks. With 1 minute, smtp runs every 60th
  // tick, 20 times. 25 minutes is 1500 ticks, past 1200, so it never runs. Ack runs 1200 / 30 = 40
  // times in every case.
  for (const Case& c : {Case{0, {600, 1200}}, Case{-3, {600, 1200}}, Case{1, Multiples(60, 1200)},
                        Case{25, {}}}) {
    Timer t(c.minutes);
    t.RunTo(1200);
    EXPECT_EQ(t.tasks.Ticks("smtp"), c.runs) << c.minutes;
    EXPECT_EQ(t.tasks.Ticks("ack").size(), 40u) << "the later tasks still run, minutes " << c.minutes;
  }
}

TEST(EventTimer, ARunNowFlagRunsItsTaskOnTheNextTickOnly) {
  Timer t(10);
  t.RunTo(4);
  t.timer.SetRunSMTPQueue();
  t.timer.SetDialAudit();
  // Ticks 6 to 8 are not multiples of 10 or 15, so the only runs are the ones the flags cause on
  // tick 5. Pipes had no flag set, so it stays empty.
  t.RunTo(8);
  EXPECT_EQ(t.tasks.Ticks("smtp"), std::vector<std::int64_t>{5});
  EXPECT_EQ(t.tasks.Ticks("audit"), std::vector<std::int64_t>{5});
  EXPECT_TRUE(t.tasks.Ticks("pipes").empty());
}

TEST(EventTimer, ATickThatFindsThePreviousOneRunningOnlyCounts) {
  Timer t(10);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool first = true;
  // exchange makes only the first call block: that call signals entered, then waits on the shared
  // future until the test releases it. Later calls return at once.
  t.tasks.on_process = [&] {
    if (!std::exchange(first, false)) return;
    entered.set_value();
    released.wait();
  };
  t.tasks.tick = 1;
  // Tick 1 runs on its own thread, so the main thread can call TEventTimer while tick 1 is held
  // inside cProcessPipes.
  std::thread slow([&] { t.timer.TEventTimer(); });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(t.timer.busy());
  t.timer.TEventTimer();  // overlaps the slow tick
  EXPECT_EQ(t.timer.ticks(), 2);
  EXPECT_EQ(t.tasks.Ticks("process").size(), 1u) << "the overlapping tick ran nothing";
  release.set_value();
  slow.join();
  EXPECT_FALSE(t.timer.busy());
  t.tasks.tick = 3;
  t.timer.TEventTimer();
  EXPECT_EQ(t.tasks.Ticks("process").size(), 2u);
  // The held tick reaches the password task only after release, and tick is set to 3 only after
  // join, so that run is still recorded as tick 1.
  EXPECT_EQ(t.tasks.Ticks("password"), (std::vector<std::int64_t>{1, 3}));
}

TEST(EventTimer, AFailingTaskIsLoggedAndSkipsTheRestOfItsTickOnly) {
  Timer t(10);
  t.tasks.fail_password = true;
  // Each of the 30 ticks throws in the password task and logs one line. Ack would run only on tick
  // 30 here, but it comes after password, so it is never reached. Pipes comes before password, so
  // it still runs on ticks 10, 20 and 30.
  t.RunTo(30);
  EXPECT_EQ(t.log.size(), 30u);
  EXPECT_EQ(t.log.front(), "Exception: [boom] TEventTimer");
  EXPECT_TRUE(t.tasks.Ticks("ack").empty()) << "tasks after the failing one are skipped";
  EXPECT_EQ(t.tasks.Ticks("pipes"), (std::vector<std::int64_t>{10, 20, 30})) << "the next ticks run again";
  EXPECT_FALSE(t.timer.busy());
}

// Ticks released one by one by the test.
class ManualTicks final : public TickSource {
 public:
  // Blocks until a tick is pending or a stop is requested. The stop check comes first, so a stop
  // returns false even when ticks are still pending. Each true answer uses up one pending tick.
  bool WaitTick(std::stop_token stop) override {
    std::unique_lock lock(lock_);
    wake_.wait(lock, stop, [&] { return pending_ > 0; });
    if (stop.stop_requested()) return false;
    --pending_;
    return true;
  }
  // Ticks released before anyone waits are kept in the count. The notify is sent after the lock is
  // released.
  void Release(int ticks) {
    {
      std::lock_guard guard(lock_);
      pending_ += ticks;
    }
    wake_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable_any wake_;
  int pending_ = 0;
};

TEST(TimerThread, TicksComeOnItsOwnThreadWhileEnabled) {
  ManualTicks source;
  std::mutex lock;
  std::condition_variable ticked;
  std::vector<std::thread::id> threads;
  TimerThread timer(
      [&] {
        std::lock_guard guard(lock);
        threads.push_back(std::this_thread::get_id());
        ticked.notify_all();
      },
      source);
  source.Release(3);  // waiting before the timer is enabled
  timer.Enable(true);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(ticked.wait_for(guard, 30s, [&] { return threads.size() == 3; }));
  }
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
  timer.Enable(false);
  EXPECT_FALSE(timer.enabled());
  // Two more ticks are made pending after disabling. The count is read right afterwards and must
  // still be 3.
  source.Release(2);
  std::lock_guard guard(lock);
  EXPECT_EQ(threads.size(), 3u) << "no tick once disabled";
}

// A tick that disables its own timer and frees it: the thread it runs on ends by itself,
// without the handler it runs being freed under it or its tick source being asked again.
TEST(TimerThread, ATickMayDisableAndFreeItsOwnTimer) {
  // Counts the WaitTick calls made by the timer's thread, so the test can tell whether the source
  // was asked again after the handler freed the timer.
  struct Counting final : TickSource {
    bool WaitTick(std::stop_token stop) override {
      calls.fetch_add(1);
      return inner.WaitTick(stop);
    }
    ManualTicks inner;
    std::atomic<int> calls{0};
  } source;
  // Goes with the last copy of the tick handler.
  struct Sentinel {
    // Set by the destructor. After the move below, the handler's capture is the only owner of the
    // sentinel, so ended becomes ready when the last copy of the handler is destroyed.
    std::promise<void> gone;
    ~Sentinel() { gone.set_value(); }
  };
  auto sentinel = std::make_shared<Sentinel>();
  std::future<void> ended = sentinel->gone.get_future();
  // True if the sentinel was already destroyed right after the reset inside the handler, which
  // would mean the handler's own captures were freed while it still ran.
  std::atomic<bool> freed_under_tick{false};
  // The WaitTick call count seen inside the tick; it stays -1 until a tick runs.
  std::atomic<int> calls_at_tick{-1};
  std::unique_ptr<TimerThread> timer;
  timer = std::make_unique<TimerThread>(
      [&, keep = std::move(sentinel)] {
        // Locals: the handler's captures may be what a faulty timer frees.
        auto& own = timer;
        auto& done = ended;
        auto& freed = freed_under_tick;
        calls_at_tick = source.calls.load();
        // Disables and then destroys the timer from within its own tick; own refers to the test's
        // unique_ptr.
        own->Enable(false);
        own.reset();
        freed = done.wait_for(0s) == std::future_status::ready;
      },
      source);
  timer->Enable(true);
  source.inner.Release(1);
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the thread ended";
  EXPECT_FALSE(freed_under_tick.load()) << "the running handler was freed under its tick";
  // Equal counts mean no WaitTick call was made after the one that delivered this tick.
  EXPECT_EQ(source.calls.load(), calls_at_tick.load()) << "the source was asked again after the timer was freed";
}

}  // namespace
}  // namespace tavrel::server
