#include "server/store/group_commit.h"

#include <sqlite3.h>

#include <exception>
#include <utility>

#include "server/store/table_discipline.h"

namespace tavrel::store {
namespace {

// Steps per transaction: enough to take a burst, few enough that the table lock is not held
// for long.
constexpr std::size_t kMostPerTransaction = 128;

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

std::size_t GroupCommit::Commits() const {
  std::lock_guard guard(lock_);
  return commits_;
}

bool GroupCommit::Write(const Step& step, sqlite::Error& error) {
  auto work = std::make_shared<Work>();
  work->step = &step;
  work->waits = true;
  std::unique_lock lock(lock_);
  queue_.push_back(Entry{work});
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
  auto work = std::make_shared<Work>();
  work->owned_step = std::move(step);
  work->step = &work->owned_step;
  work->failed = std::move(failed);
  std::unique_lock lock(lock_);
  queue_.push_back(Entry{std::move(work)});
  if (leading_) return;
  leading_ = true;
  Lead(lock, nullptr);
}

void GroupCommit::Lead(std::unique_lock<std::mutex>& lock, const Work* mine) {
  while (!queue_.empty()) {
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
    std::vector<Entry> batch;
    while (!queue_.empty() && batch.size() < kMostPerTransaction) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    RunBatch(batch);
    lock.lock();
    ++commits_;
    for (Entry& entry : batch) entry.work->done = true;
    lock.unlock();
    for (Entry& entry : batch)
      if (entry.work->waits && entry.work.get() != mine) entry.work->wake.notify_one();
    batch.clear();
    lock.lock();
  }
  leading_ = false;
}

void GroupCommit::RunBatch(std::vector<Entry>& batch) {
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
        // Rolled back: each step on its own, so that one failure fails no other step.
        for (Entry& entry : batch) {
          entry.work->error = {};
          RunAlone(*use, *entry.work);
        }
      }
    }
  }
  // Failures of posted steps are told outside the table lock.
  for (Entry& entry : batch) {
    Work& work = *entry.work;
    if (work.ok || work.waits || !work.failed) continue;
    try {
      work.failed(work.error);
    } catch (const std::exception&) {
      // Nothing left to tell it to; the writer's role must go on.
    }
  }
}

bool GroupCommit::RunAlone(sqlite::Database& db, Work& work) {
  sqlite::Transaction transaction(db);
  work.ok = transaction.active() && RunStep(*work.step, db, work.error) && transaction.Commit();
  if (!work.ok && work.error.code == 0) work.error = db.error();
  return work.ok;
}

}  // namespace tavrel::store
