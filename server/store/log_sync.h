#pragma once
// Makes the commits of tables whose write-ahead logs are not synced at each commit durable when
// something is about to depend on them: the logs written since their last sync are synced
// together, on the calling thread or on a thread of its own, and whoever waited is told. Writes
// that come while one sync runs share the next one, so a burst costs a sync or two.
//
// A log whose sync fails (or that cannot be opened) may have lost on the disk whatever it held
// since its last sync, and the engine reads a log no further than its first lost frame: the log
// stays failed, and each later sync of it is a mend (the owner copies its commits into the table
// and syncs them, and empties the log) until one succeeds. The owner is told of every round,
// with the logs that failed in it, before whoever waited for it, so that what depended on them
// can be refused first.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrel::store {

class LogSync {
 public:
  struct Failure {
    std::filesystem::path log;
    std::string error;
  };
  // A round synced the commits numbered `first` to `last`, but those of the logs in `failed`.
  using Told = std::function<void(std::uint64_t first, std::uint64_t last, const std::vector<Failure>& failed)>;
  // Makes a failed log sound again; false (with the error) when it could not.
  using Mend = std::function<bool(const std::filesystem::path& log, std::string& error)>;

  LogSync() = default;
  LogSync(Told told, Mend mend) : told_(std::move(told)), mend_(std::move(mend)) {}
  // Syncs what is still dirty and tells whoever waits (the owner no longer).
  ~LogSync();
  LogSync(const LogSync&) = delete;
  LogSync& operator=(const LogSync&) = delete;

  // The table whose log this is has a commit that is not synced yet; the commit's number (the
  // first is 1).
  std::uint64_t Dirty(const std::filesystem::path& log_file);
  // Returns once every commit noted so far has been synced: true, or false when one numbered
  // `from` or later could not be.
  bool SyncNow(std::uint64_t from);
  // `done` once every commit noted so far has been synced (or failed): at once on the calling
  // thread when nothing waits to be synced, else on the syncing thread.
  void SyncThen(std::function<void()> done);
  // Syncs made so far.
  std::size_t Syncs() const;

 private:
  // One sync of what is dirty, by the thread that holds the role; called holding the lock.
  void SyncOnce(std::unique_lock<std::mutex>& lock);
  // Tells the waiters whose commits are synced; called holding the lock, which it lets go.
  void TellSynced(std::unique_lock<std::mutex>& lock);
  // Whether a round that failed covered a commit numbered from `from` to `to`.
  bool FailedBetween(std::uint64_t from, std::uint64_t to) const;
  void Run();

  Told told_;
  Mend mend_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::filesystem::path> dirty_;
  std::set<std::filesystem::path> failed_logs_;  // to be mended before they count as synced
  // The commit numbers of the latest rounds that failed, oldest first.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> failed_rounds_;
  std::uint64_t noted_ = 0;   // commits noted
  std::uint64_t synced_ = 0;  // commits synced (or failed)
  bool syncing_ = false;
  bool closing_ = false;
  std::size_t syncs_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tavrel::store
