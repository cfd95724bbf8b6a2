#include "server/store/group_commit.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "server/store/table_discipline.h"

namespace tavrel::store {
namespace {

// Steps per transaction: enough to take a burst, few enough that the table lock is not held
// for long.
constexpr std::size_t kMostPerTransaction = 512;
// Ticks of the writer thread (a linger each at most) without a lingering step after which it
// sleeps until woken.
constexpr int kIdleTicks = 50;

// A step that throws fails alone; the writer's role must never be left with a thread gone.
bool RunStep(const GroupCommit::Step& step, sqlite::Database& db, sqlite::Error& error) {
  try {
    return step(db, error);
  } catch (const std::exception& e) {
    error = sqlite::Error{SQLITE_ERROR, 0, e.what()};
    return false;
  }
}

}  // namespace

GroupCommit::GroupCommit(ServerTables& tables, TableId table) : tables_(tables), table_(table) {}

void GroupCommit::Hurry() {
  std::lock_guard guard(lock_);
  hurrying_ = true;
  writer_wake_.notify_one();
}

std::size_t GroupCommit::Commits() const {
  std::lock_guard guard(lock_);
  return commits_;
}

bool GroupCommit::Write(const Step& step, sqlite::Error& error) {
  auto work = std::make_shared<Work>();
  work->step = &step;
  work->waits = true;
  std::unique_lock lock(lock_);
  Queue(work);
  if (!leading_) {
    leading_ = true;
    Lead(lock, work.get());
  } else {
    work->wake.wait(lock, [&] { return work->done || work->lead; });
    if (work->lead) Lead(lock, work.get());
  }
  error = std::move(work->error);
  return work->ok;
}

void GroupCommit::Post(Step step, Failed failed) {
  Submit(std::move(step), [failed = std::move(failed)](bool committed, const sqlite::Error& error, Finished) {
    if (!committed && failed) failed(error);
  });
}

void GroupCommit::Submit(Step step, Done done, bool defer) {
  auto work = std::make_shared<Work>();
  work->owned_step = std::move(step);
  work->step = &work->owned_step;
  work->done_step = std::move(done);
  defer = defer || (deferring_ && deferring_());
  std::unique_lock lock(lock_);
  Queue(std::move(work));
  if (!leading_ && !defer) WakeWriter(lock);
}

void GroupCommit::Linger(Step step, Failed failed) {
  auto work = std::make_shared<Work>();
  work->owned_step = std::move(step);
  work->step = &work->owned_step;
  work->done_step = [failed = std::move(failed)](bool committed, const sqlite::Error& error, Finished) {
    if (!committed && failed) failed(error);
  };
  work->lingers = true;
  work->queued_at = std::chrono::steady_clock::now();
  std::unique_lock lock(lock_);
  Queue(std::move(work));
  lingered_since_tick_ = true;
  if (writer_ticking_ || stopping_) return;
  // The writer thread is asleep until woken: wake it once, to tick while lingering steps come.
  writer_ticking_ = true;
  if (!writer_.joinable()) writer_ = std::thread([this] { RunWriter(); });
  lock.unlock();
  writer_wake_.notify_one();
}

void GroupCommit::Queue(std::shared_ptr<Work> work) {
  if (!work->lingers) {
    work->queued_at = std::chrono::steady_clock::now();
    // A quarter of each new gap, the first after a pause counted as twice the gathering's wait at
    // most: a few steps close together make the gap short.
    const auto longest = std::chrono::duration_cast<std::chrono::steady_clock::duration>(2 * gather_delay_);
    const auto gap = last_urgent_at_ == std::chrono::steady_clock::time_point{} ? longest
                                                                                : std::min(longest, work->queued_at - last_urgent_at_);
    urgent_gap_ = urgent_gap_ == std::chrono::steady_clock::duration::max() ? gap : urgent_gap_ + (gap - urgent_gap_) / 4;
    last_urgent_at_ = work->queued_at;
    // A writer gathering a transaction has enough now.
    if (++urgent_ == gather_steps_) writer_wake_.notify_one();
  }
  queue_.push_back(Entry{std::move(work)});
}

std::optional<std::chrono::steady_clock::time_point> GroupCommit::GatherUntil() const {
  if (gather_steps_ == 0 || urgent_ == 0 || urgent_ >= gather_steps_ || stopping_ || hurrying_ ||
      urgent_gap_ >= gather_delay_ ||
      tables_.commit_sync() != CommitSync::kDisk) {
    return std::nullopt;
  }
  for (const Entry& entry : queue_) {
    // A caller blocked in Write is not kept waiting.
    if (entry.work->waits) return std::nullopt;
    if (entry.work->lingers) continue;
    const auto until = entry.work->queued_at + gather_delay_;
    if (until <= std::chrono::steady_clock::now()) return std::nullopt;
    return until;
  }
  return std::nullopt;
}

bool GroupCommit::Due() const {
  if (queue_.empty()) return false;
  // The front is the oldest step queued: with no urgent step, a lingering one.
  return urgent_ > 0 || stopping_ || std::chrono::steady_clock::now() - queue_.front().work->queued_at >= linger_;
}

void GroupCommit::Flush() {
  std::unique_lock lock(lock_);
  if (leading_ || !Due()) return;
  // A commit that syncs its log waits for the disk: the table's own thread writes it, and the
  // calling thread goes on taking what comes meanwhile, which shares the next transaction.
  if (tables_.commit_sync() == CommitSync::kDisk) {
    WakeWriter(lock);
    return;
  }
  leading_ = true;
  Lead(lock, nullptr);
}

void GroupCommit::WakeWriter(std::unique_lock<std::mutex>& lock) {
  if (stopping_) return;  // Close writes what is left
  if (!writer_.joinable()) writer_ = std::thread([this] { RunWriter(); });
  if (writer_asked_) return;
  writer_asked_ = true;
  lock.unlock();
  writer_wake_.notify_one();
  lock.lock();
}

void GroupCommit::RunWriter() {
  std::unique_lock lock(lock_);
  int idle_ticks = 0;
  for (;;) {
    if (writer_ticking_) {
      // Until the oldest lingering step is due: most are written by a transaction of another
      // step before then, and the thread then only looks at the next one.
      auto until = std::chrono::steady_clock::now() + linger_;
      if (!queue_.empty() && queue_.front().work->lingers) until = std::min(until, queue_.front().work->queued_at + linger_);
      writer_wake_.wait_until(lock, until, [this] { return writer_asked_ || stopping_; });
    } else {
      writer_wake_.wait(lock, [this] { return writer_asked_ || stopping_ || writer_ticking_; });
    }
    writer_asked_ = false;
    if (!leading_ && Due()) {
      leading_ = true;
      Lead(lock, nullptr);
    }
    if (stopping_) return;
    if (lingered_since_tick_) {
      lingered_since_tick_ = false;
      idle_ticks = 0;
    } else if (writer_ticking_ && ++idle_ticks >= kIdleTicks && queue_.empty()) {
      writer_ticking_ = false;
      idle_ticks = 0;
    }
  }
}

GroupCommit::~GroupCommit() { Close(); }

std::size_t GroupCommit::Close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(lock_);
  stopping_ = true;
  stop_deadline_ = deadline;
  timed_out_ = 0;
  lock.unlock();
  writer_wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  lock.lock();
  // A caller's thread may still be writing (its own step, then all that is queued while
  // stopping); what no thread writes is written here.
  for (;;) {
    unled_.wait(lock, [this] { return !leading_; });
    if (queue_.empty()) break;
    leading_ = true;
    Lead(lock, nullptr);
  }
  stopping_ = false;
  hurrying_ = false;
  stop_deadline_ = std::chrono::steady_clock::time_point::max();
  writer_asked_ = false;
  writer_ticking_ = false;
  return std::exchange(timed_out_, 0);
}

bool GroupCommit::OutOfTime() const {
  return stopping_ && stop_deadline_ != std::chrono::steady_clock::time_point::max() &&
         std::chrono::steady_clock::now() >= stop_deadline_;
}

void GroupCommit::Lead(std::unique_lock<std::mutex>& lock, const Work* mine) {
  // Lingering steps left alone wait for the next step, or for the writer thread's tick.
  while (Due()) {
    const std::shared_ptr<Work> next = queue_.front().work;
    if ((mine == nullptr || mine->done) && next->waits) {
      // Own step committed: the next waiting writer takes the role, so no thread writes for
      // others for long.
      next->lead = true;
      lock.unlock();
      next->wake.notify_one();
      lock.lock();
      return;
    }
    if (mine != nullptr && mine->done && !stopping_) {
      // What is left nobody waits for: the table's own thread writes it.
      leading_ = false;
      WakeWriter(lock);
      return;
    }
    if (mine == nullptr) {
      if (const auto until = GatherUntil()) {
        writer_wake_.wait_until(lock, *until, [this] { return urgent_ >= gather_steps_ || stopping_ || hurrying_; });
        continue;
      }
    }
    std::vector<Entry> batch;
    // A stop writes what is left in one transaction: one sync, not one per bounded batch.
    while (!queue_.empty() && (stopping_ || hurrying_ || batch.size() < kMostPerTransaction)) {
      if (!queue_.front().work->lingers) --urgent_;
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    const bool out_of_time = OutOfTime();
    const auto deadline = stopping_ ? stop_deadline_ : std::chrono::steady_clock::time_point::max();
    lock.unlock();
    std::size_t unrun = batch.size();
    if (out_of_time) {
      // Left to the next start, which finds the table as these steps would have found it.
      for (Entry& entry : batch) entry.work->error = {};
    } else {
      unrun = RunBatch(batch, deadline);
    }
    lock.lock();
    timed_out_ += unrun;
    if (!out_of_time) ++commits_;
    for (Entry& entry : batch) entry.work->done = true;
    lock.unlock();
    for (Entry& entry : batch) {
      Work& work = *entry.work;
      if (work.waits) {
        if (&work != mine) work.wake.notify_one();
      } else if (work.done_step) {
        try {
          work.done_step(work.ok, work.error, entry.work);
        } catch (const std::exception&) {
          // Nothing left to tell it to; the writer's role must go on.
        }
      }
    }
    batch.clear();
    lock.lock();
  }
  leading_ = false;
  if (stopping_) unled_.notify_all();
}

std::size_t GroupCommit::RunBatch(std::vector<Entry>& batch, std::chrono::steady_clock::time_point deadline) {
  std::size_t unrun = 0;
  {
    TableUse use = tables_.Use(table_);
    if (!use) {
      // The open routine has logged why; the steps fail with an empty error.
      for (Entry& entry : batch) entry.work->error = {};
    } else if (batch.size() == 1) {
      RunAlone(*use, *batch.front().work);
    } else {
      bool all = false;
      {
        sqlite::Transaction transaction(*use);
        all = transaction.active();
        for (Entry& entry : batch) {
          if (!all) break;
          Work& work = *entry.work;
          all = RunStep(*work.step, *use, work.error);
        }
        all = all && transaction.Commit();
      }
      if (all) {
        for (Entry& entry : batch) entry.work->ok = true;
      } else {
        // Rolled back: each step on its own, so that one failure fails no other step; while
        // stopping, only as long as the stop's time lasts.
        for (Entry& entry : batch) {
          entry.work->error = {};
          if (std::chrono::steady_clock::now() >= deadline) {
            ++unrun;
            continue;
          }
          RunAlone(*use, *entry.work);
        }
      }
    }
  }
  return unrun;
}

bool GroupCommit::RunAlone(sqlite::Database& db, Work& work) {
  sqlite::Transaction transaction(db);
  work.ok = transaction.active() && RunStep(*work.step, db, work.error) && transaction.Commit();
  if (!work.ok && work.error.code == 0) work.error = db.error();
  return work.ok;
}

}  // namespace tavrel::store
