#include "platform/sqlite/log_checkpointer.h"

#include <sqlite3.h>

#include <utility>

namespace tavrel::sqlite {

namespace {

// A passive copy never waits; what it cannot copy now it leaves to the next one. True when some
// of the log is in the file afterwards.
bool CopyLog(sqlite3* db, const char* name) {
  int pages_in_log = 0;
  int pages_copied = 0;
  return sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &pages_in_log, &pages_copied) == SQLITE_OK &&
         pages_copied > 0;
}

}  // namespace

std::unique_ptr<LogCheckpointer> LogCheckpointer::Start(Database& writer, int pages) {
  if (!writer.is_open() || pages <= 0) return nullptr;
  auto own = Database::Open(writer.path(), Database::Access::kReadWrite, nullptr);
  // A connection knows of the log only once it has read the file.
  if (!own || !own->Execute("SELECT count(*) FROM sqlite_master")) return nullptr;
  return std::make_unique<LogCheckpointer>(Key{}, writer.db_, std::move(*own), pages);
}

LogCheckpointer::LogCheckpointer(Key, sqlite3* writer, Database own, int pages)
    : writer_(writer), own_(std::move(own)), pages_(pages) {
  thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
  // Replaces the engine's own checkpoint after commit.
  sqlite3_wal_hook(writer_, &LogCheckpointer::AfterCommit, this);
}

LogCheckpointer::~LogCheckpointer() {
  // Takes the connection's mutex, so a commit running on another thread finishes with this hook
  // before the engine's own is back.
  sqlite3_wal_autocheckpoint(writer_, pages_);
  thread_.request_stop();
  thread_.join();
}

int LogCheckpointer::AfterCommit(void* self, sqlite3* db, const char* name, int pages_in_log) {
  auto& me = *static_cast<LogCheckpointer*>(self);
  if (pages_in_log < me.pages_) {
    // Started again after the thread's copy: nothing is left for the writer.
    if (me.copied_.load(std::memory_order_relaxed) && me.copied_.exchange(false)) me.asked_.store(false);
    return SQLITE_OK;
  }
  // The log starts again only at a write that finds all of it copied, which a copy running beside
  // the commits seldom leaves: the writer copies the few pages committed since the thread's copy.
  const bool copied = me.copied_.exchange(false);
  if (copied || pages_in_log >= me.pages_ * kWriterTakesOver) {
    if (CopyLog(db, name)) me.by_writer_.fetch_add(1, std::memory_order_relaxed);
    if (copied) me.asked_.store(false);
    return SQLITE_OK;
  }
  if (!me.asked_.exchange(true)) {
    { std::lock_guard lock(me.mutex_); }  // the thread is either waiting or will see the flag
    me.wake_.notify_one();
  }
  return SQLITE_OK;
}

void LogCheckpointer::Run(const std::stop_token& stop) {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return asked_.load() && !copied_.load(); })) return;
    }
    if (CopyLog(own_.db_, "main")) by_thread_.fetch_add(1, std::memory_order_relaxed);
    copied_.store(true);
  }
}

}  // namespace tavrel::sqlite
