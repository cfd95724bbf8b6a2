#include "server/store/log_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

namespace tavrel::store {
namespace {

// Rounds that failed, remembered for the waiters that ask about them; a waiter older than all of
// them is told of a failure.
constexpr std::size_t kFailedRoundsKept = 1024;

// The error of a sync of the file; none when it is on the disk. A log that is gone was copied
// back into its table and removed, the table synced first.
std::optional<std::string> SyncFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::string(std::strerror(errno));
  }
  std::optional<std::string> error;
  if (::fdatasync(fd) != 0) error = std::strerror(errno);
  ::close(fd);
  return error;
}

}  // namespace

LogSync::~LogSync() {
  std::unique_lock lock(lock_);
  stop_ = true;
  closing_ = true;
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

std::uint64_t LogSync::Dirty(const std::filesystem::path& log_file) {
  std::lock_guard guard(lock_);
  dirty_.insert(log_file);
  return ++noted_;
}

std::size_t LogSync::Syncs() const {
  std::lock_guard guard(lock_);
  return syncs_;
}

void LogSync::SyncOnce(std::unique_lock<std::mutex>& lock) {
  syncing_ = true;
  std::set<std::filesystem::path> files;
  files.swap(dirty_);
  const std::uint64_t first = synced_ + 1;
  const std::uint64_t covered = noted_;
  const std::set<std::filesystem::path> were_failed = failed_logs_;
  const bool tell = !closing_;
  lock.unlock();
  std::vector<Failure> failed;
  std::vector<std::filesystem::path> mended;
  for (const auto& file : files) {
    std::optional<std::string> error;
    if (were_failed.contains(file)) {
      std::string why;
      if (mend_ && mend_(file, why)) mended.push_back(file);
      else error = why.empty() ? std::string("not mended") : why;
    } else {
      error = SyncFile(file);
    }
    if (error) failed.push_back({file, *error});
  }
  // What depended on a failed log is refused before anyone waiting is told.
  if (tell && told_) {
    try {
      told_(first, covered, failed);
    } catch (const std::exception&) {
      // The failure stands whatever the owner made of it.
    }
  }
  lock.lock();
  for (const auto& file : mended) failed_logs_.erase(file);
  for (const Failure& failure : failed) failed_logs_.insert(failure.log);
  if (!failed.empty()) {
    failed_rounds_.emplace_back(first, covered);
    if (failed_rounds_.size() > kFailedRoundsKept) failed_rounds_.pop_front();
  }
  syncing_ = false;
  synced_ = std::max(synced_, covered);
  ++syncs_;
  changed_.notify_all();
}

bool LogSync::FailedBetween(std::uint64_t from, std::uint64_t to) const {
  if (from > to) return false;
  // Rounds forgotten may have covered it.
  if (failed_rounds_.size() >= kFailedRoundsKept && from <= failed_rounds_.front().second) return true;
  return std::any_of(failed_rounds_.begin(), failed_rounds_.end(),
                     [&](const auto& round) { return round.first <= to && round.second >= from; });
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

bool LogSync::SyncNow(std::uint64_t from) {
  std::unique_lock lock(lock_);
  const std::uint64_t wanted = noted_;
  while (synced_ < wanted) {
    if (syncing_) changed_.wait(lock);
    else SyncOnce(lock);
  }
  return !FailedBetween(from, wanted);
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
