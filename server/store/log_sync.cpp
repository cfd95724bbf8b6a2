#include "server/store/log_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

namespace tavrel::store {
namespace {

// A log that is gone was copied back into its table and removed, the table synced first.
void SyncFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::close(fd);
}

}  // namespace

LogSync::~LogSync() {
  std::unique_lock lock(lock_);
  stop_ = true;
  lock.unlock();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  lock.lock();
  while (synced_ < noted_) {
    if (syncing_) changed_.wait(lock);
    else SyncOnce(lock);
  }
  TellSynced(lock);
}

void LogSync::Dirty(const std::filesystem::path& log_file) {
  std::lock_guard guard(lock_);
  dirty_.insert(log_file);
  ++noted_;
}

std::size_t LogSync::Syncs() const {
  std::lock_guard guard(lock_);
  return syncs_;
}

void LogSync::SyncOnce(std::unique_lock<std::mutex>& lock) {
  syncing_ = true;
  std::set<std::filesystem::path> files;
  files.swap(dirty_);
  const std::uint64_t covered = noted_;
  lock.unlock();
  for (const auto& file : files) SyncFile(file);
  lock.lock();
  syncing_ = false;
  synced_ = std::max(synced_, covered);
  ++syncs_;
  changed_.notify_all();
}

void LogSync::TellSynced(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> told;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->first > synced_) {
      ++it;
      continue;
    }
    told.push_back(std::move(it->second));
    it = waiting_.erase(it);
  }
  lock.unlock();
  for (auto& done : told) {
    try {
      done();
    } catch (const std::exception&) {
      // Nothing left to tell it to; the others are told all the same.
    }
  }
  lock.lock();
}

void LogSync::SyncNow() {
  std::unique_lock lock(lock_);
  const std::uint64_t wanted = noted_;
  while (synced_ < wanted) {
    if (syncing_) changed_.wait(lock);
    else SyncOnce(lock);
  }
}

void LogSync::SyncThen(std::function<void()> done) {
  std::unique_lock lock(lock_);
  if (synced_ >= noted_) {
    lock.unlock();
    done();
    return;
  }
  waiting_.emplace_back(noted_, std::move(done));
  if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { Run(); });
  lock.unlock();
  changed_.notify_all();
}

void LogSync::Run() {
  std::unique_lock lock(lock_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || (!waiting_.empty() && !syncing_); });
    if (stop_) return;
    if (std::any_of(waiting_.begin(), waiting_.end(), [this](const auto& w) { return w.first > synced_; }))
      SyncOnce(lock);
    TellSynced(lock);
  }
}

}  // namespace tavrel::store
