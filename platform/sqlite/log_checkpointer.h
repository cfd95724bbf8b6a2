#pragma once
// Copies a write-ahead log back into its database file on a thread of its own, so that the
// connection that commits never waits for the copy and its syncs. After each commit that
// leaves the log at `pages` or more, the writer's connection wakes the thread; should the
// thread fall far behind, the writer copies what it can itself, as the engine would.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sqlite/sqlite_database.h"

namespace tavrel::sqlite {

class LogCheckpointer {
 public:
  // Past this many times `pages`, the writer no longer leaves the copy to the thread.
  static constexpr int kWriterTakesOver = 8;

  // Copies that found a log to copy.
  struct Runs {
    std::uint64_t by_thread = 0;
    std::uint64_t by_writer = 0;
  };

  // `writer` is in write-ahead log mode and stays open until this is gone. Null when the
  // thread's own connection cannot be opened; the engine's checkpoints are then left as they are.
  static std::unique_ptr<LogCheckpointer> Start(Database& writer, int pages);
  // Gives the checkpoints back to the writer's connection (every `pages` pages).
  ~LogCheckpointer();
  LogCheckpointer(const LogCheckpointer&) = delete;
  LogCheckpointer& operator=(const LogCheckpointer&) = delete;

  Runs runs() const { return {by_thread_.load(), by_writer_.load()}; }

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  LogCheckpointer(Key, sqlite3* writer, Database own, int pages);

 private:
  static int AfterCommit(void* self, sqlite3* db, const char* name, int pages_in_log);
  void Run(const std::stop_token& stop);

  sqlite3* writer_;
  Database own_;
  const int pages_;
  std::atomic<bool> asked_{false};   // the thread has a copy to make or has made it
  std::atomic<bool> copied_{false};  // the thread's copy is done; the writer finishes it
  std::atomic<std::uint64_t> by_thread_{0};
  std::atomic<std::uint64_t> by_writer_{0};
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace tavrel::sqlite
