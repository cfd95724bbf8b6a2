#pragma once
// Copies a table's write-ahead log back into the table on a thread and a connection of its own.
// Left to the engine, the copy runs on the committing connection when the log is full and syncs
// the log and then the table: for milliseconds, about once a second at an office's load, every
// commit (and the relay of every message behind it) waits for the disk.
//
// SQLite before 3.51.3 can lose pages when a copy starts while another connection's commit
// starts the log again from its beginning (the WAL-reset race). Only the committing connection
// starts the log again, and only in a transaction that began once the whole log had been copied
// back. So after a copy that took the whole log, the next copy here waits until the committing
// connection has committed again, or the log has grown past what that copy saw: such a commit
// either started the log again or wrote after frames not yet copied, and no later commit starts
// it again before another whole copy. The committing connection's own copies and these are
// never made at once.
//
// Under steady commits a copy seldom takes the whole log (commits add frames while it runs), so
// the log would only grow; at `limit` frames the committing connection copies the rest itself,
// with little left to copy or sync, and its next commit starts the log again.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/sqlite/sqlite_database.h"

namespace tavrel::store {

class LogCopier {
 public:
  // `table`: the committing connection, in write-ahead-log mode; it must outlive this object,
  // and no commit may run on it while this object is made or destroyed (the caller holds the
  // table's lock). Copies once `threshold` frames were added since the last copy; once gone,
  // leaves the copies to the engine again, at the same threshold.
  LogCopier(sqlite::Database& table, int threshold, int limit);
  ~LogCopier();
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;

  // False when the second connection could not be opened: the engine then copies as before.
  bool running() const { return thread_.joinable(); }

  struct Counts {
    std::size_t copies = 0;          // made by the copier's thread
    std::size_t on_committer = 0;    // made by the committing connection at the limit
    std::size_t held_back = 0;       // copies put off until the committing connection committed
    std::size_t whole = 0;           // copies, of either, that took the whole log
  };
  Counts counts() const;

 private:
  void Committed(int frames);
  void Run();
  // Called holding copy_lock_: false while a commit may still start the log again.
  bool MayStart() const;
  void Record(const std::optional<sqlite::Database::LogCopy>& copy);
  bool Due(int frames) const;
  // The log's salts from its header, 0 when it cannot be read.
  std::uint64_t LogSalts() const;

  sqlite::Database& table_;
  const std::string log_file_;
  std::optional<sqlite::Database> copier_;
  const int threshold_;
  const int limit_;

  // Written by the committing thread (each commit that wrote frames).
  std::atomic<int> frames_{0};
  std::atomic<std::size_t> commits_{0};
  std::atomic<int> copied_{0};  // frames copied back of the present log
  std::atomic<bool> maybe_restarted_{false};  // by the next commit, after a whole copy
  std::atomic<std::uint64_t> whole_salts_{0};  // the log's, when the whole copy ended
  std::atomic<bool> asked_{false};

  // One copy at a time, by either connection; guards the fields below.
  mutable std::mutex copy_lock_;
  // The last copy took the whole log. So taken at the start: a log left whole by the last run
  // may be started again by the first commit.
  bool whole_ = true;
  int whole_frames_ = 0;            // the log's frames then
  std::size_t whole_commits_ = 0;   // commits seen when it ended
  Counts counts_;

  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tavrel::store
