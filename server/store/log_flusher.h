#pragma once
// Writes a table's write-ahead log out to the disk beside its commits. Each copy of the log back
// into the table syncs the log first: left to it, that sync writes out everything committed
// since the last copy, for milliseconds, and a copy the committing connection makes itself (at
// the copier's limit) holds up the commit and the relay behind it meanwhile. Synced here a few
// times a second, the log is mostly clean by then. Syncing more often never weakens what a
// commit promises; the table's engine is not touched.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace tavrel::store {

class LogFlusher {
 public:
  // `log_file`: the table's "-wal" file (it may not exist yet). Syncs it every `busy_period`
  // while it changes, and looks again only every `idle_period` once it has stopped changing.
  LogFlusher(std::filesystem::path log_file, std::chrono::milliseconds busy_period,
             std::chrono::milliseconds idle_period);
  ~LogFlusher();
  LogFlusher(const LogFlusher&) = delete;
  LogFlusher& operator=(const LogFlusher&) = delete;

  // Syncs done so far (the log had changed since the one before).
  std::size_t Syncs() const;

 private:
  void Run();

  const std::filesystem::path log_file_;
  const std::chrono::milliseconds busy_period_;
  const std::chrono::milliseconds idle_period_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::size_t syncs_ = 0;
  std::thread thread_;
};

}  // namespace tavrel::store
