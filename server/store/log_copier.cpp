#include "server/store/log_copier.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>

namespace tavrel::store {

LogCopier::LogCopier(sqlite::Database& table, int threshold, int limit)
    : table_(table), log_file_(table.path().string() + "-wal"), threshold_(threshold), limit_(limit) {
  copier_ = sqlite::Database::Open(table.path(), sqlite::Database::Access::kReadWrite, nullptr);
  // A connection opens the log at its first read; a copy made before that finds no log. The
  // copy's syncs follow the connection's own setting: never off, or a power loss could leave
  // the table without pages whose log was started again.
  if (copier_ && !(copier_->Execute("PRAGMA journal_mode=WAL") && copier_->Execute("PRAGMA synchronous=NORMAL"))) {
    copier_.reset();
  }
  if (!copier_) return;
  table_.OnLogCommit([this](int frames) { Committed(frames); });
  thread_ = std::thread([this] { Run(); });
}

LogCopier::~LogCopier() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard guard(wake_lock_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // The copies back to the engine, as before this object.
  table_.OnLogCommit(nullptr);
  table_.Execute("PRAGMA wal_autocheckpoint=" + std::to_string(threshold_));
  // Closed while the table stays open: the table's own close, the last, copies what is left.
  copier_.reset();
}

std::uint64_t LogCopier::LogSalts() const {
  const int fd = ::open(log_file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // A log started again gets new salts in its header (bytes 16 to 23).
  std::array<unsigned char, 8> salts{};
  const bool read = ::pread(fd, salts.data(), salts.size(), 16) == static_cast<ssize_t>(salts.size());
  ::close(fd);
  if (!read) return 0;
  std::uint64_t value = 0;
  for (unsigned char byte : salts) value = value << 8 | byte;
  return value;
}

LogCopier::Counts LogCopier::counts() const {
  std::lock_guard guard(copy_lock_);
  return counts_;
}

bool LogCopier::Due(int frames) const {
  const int copied = copied_.load();
  // Fewer frames than were copied: the log was started again before the copy was counted.
  return frames >= threshold_ && (frames < copied || frames - copied >= threshold_);
}

void LogCopier::Committed(int frames) {
  const int before = frames_.exchange(frames);
  // The first commit after a whole copy may have started the log again: the log's salts tell.
  bool restarted = frames < before;
  if (maybe_restarted_.exchange(false)) restarted = restarted || LogSalts() != whole_salts_.load();
  if (restarted) copied_ = 0;
  ++commits_;
  if (frames >= limit_) {
    // Under steady commits reached every `limit_` frames (at 2 000 a second, every two seconds or
    // so): the copier's copies leave little to write, but this commit still waits on two syncs.
    std::unique_lock guard(copy_lock_, std::try_to_lock);
    if (guard.owns_lock()) {
      Record(table_.CopyLogBack());
      ++counts_.on_committer;
      return;
    }
  }
  if (Due(frames) && !asked_.exchange(true)) {
    std::lock_guard guard(wake_lock_);
    wake_.notify_one();
  }
}

bool LogCopier::MayStart() const {
  if (!whole_) return true;
  // A commit seen after the whole copy ended, or a log longer than the one copied.
  return commits_.load() > whole_commits_ || frames_.load() > whole_frames_;
}

void LogCopier::Record(const std::optional<sqlite::Database::LogCopy>& copy) {
  if (!copy) return;
  whole_ = copy->copied >= copy->frames;
  if (whole_) {
    whole_frames_ = copy->frames;
    whole_commits_ = commits_.load();
    whole_salts_ = LogSalts();
    maybe_restarted_ = true;
    ++counts_.whole;
  }
  copied_ = copy->copied;
}

void LogCopier::Run() {
  std::unique_lock wake(wake_lock_);
  for (;;) {
    wake_.wait(wake, [this] { return stop_ || asked_.load(); });
    if (stop_) return;
    wake.unlock();
    {
      std::lock_guard guard(copy_lock_);
      // Asked again by the next commit, which also ends a hold.
      asked_ = false;
      if (Due(frames_.load())) {
        if (MayStart()) {
          Record(copier_->CopyLogBack());
          ++counts_.copies;
        } else {
          ++counts_.held_back;
        }
      }
    }
    wake.lock();
  }
}

}  // namespace tavrel::store
