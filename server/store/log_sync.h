#pragma once
// Makes the commits of tables whose write-ahead logs are not synced at each commit durable when
// something is about to depend on them: the logs written since their last sync are synced
// together, on the calling thread or on a thread of its own, and whoever waited is told. Writes
// that come while one sync runs share the next one, so a burst costs a sync or two.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace tavrel::store {

class LogSync {
 public:
  LogSync() = default;
  // Syncs what is still dirty and tells whoever waits.
  ~LogSync();
  LogSync(const LogSync&) = delete;
  LogSync& operator=(const LogSync&) = delete;

  // The table whose log this is has a commit that is not synced yet.
  void Dirty(const std::filesystem::path& log_file);
  // Returns once every commit noted so far is on the disk.
  void SyncNow();
  // `done` once every commit noted so far is on the disk: at once on the calling thread when
  // nothing waits to be synced, else on the syncing thread.
  void SyncThen(std::function<void()> done);
  // Syncs made so far.
  std::size_t Syncs() const;

 private:
  // One sync of what is dirty, by the thread that holds the role; called holding the lock.
  void SyncOnce(std::unique_lock<std::mutex>& lock);
  // Tells the waiters whose commits are synced; called holding the lock, which it lets go.
  void TellSynced(std::unique_lock<std::mutex>& lock);
  void Run();

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::set<std::filesystem::path> dirty_;
  std::uint64_t noted_ = 0;   // commits noted
  std::uint64_t synced_ = 0;  // commits on the disk
  bool syncing_ = false;
  std::size_t syncs_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tavrel::store
