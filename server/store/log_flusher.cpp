#include "server/store/log_flusher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::store {
namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

LogFlusher::LogFlusher(std::filesystem::path log_file, std::chrono::milliseconds busy_period,
                       std::chrono::milliseconds idle_period)
    : log_file_(std::move(log_file)), busy_period_(busy_period), idle_period_(idle_period) {
  thread_ = std::thread([this] { Run(); });
}

LogFlusher::~LogFlusher() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::size_t LogFlusher::Syncs() const {
  std::lock_guard guard(lock_);
  return syncs_;
}

void LogFlusher::Run() {
  int fd = -1;
  timespec synced{};  // the log's change time at the last sync
  auto last_change = std::chrono::steady_clock::now();
  std::unique_lock lock(lock_);
  while (!stop_) {
    const bool busy = std::chrono::steady_clock::now() - last_change < std::chrono::seconds(1);
    wake_.wait_for(lock, busy ? busy_period_ : idle_period_, [this] { return stop_; });
    if (stop_) break;
    lock.unlock();
    struct stat st{};
    // The log is made at the table's first write and removed when the table closes; a log
    // removed under an open descriptor is let go and looked for again.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_nlink == 0)) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      fd = ::open(log_file_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && ::fstat(fd, &st) != 0) st = {};
    }
    bool synced_now = false;
    if (fd >= 0 && !SameTime(st.st_mtim, synced)) {
      synced = st.st_mtim;
      last_change = std::chrono::steady_clock::now();
      // Starts the writing out and does not wait for it, nor flush the disk's cache: the copy's
      // own sync still makes the log durable, it only finds the writing done or under way.
      synced_now = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
    }
    lock.lock();
    if (synced_now) ++syncs_;
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace tavrel::store
