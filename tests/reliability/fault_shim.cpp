// Preloaded into a program under test (LD_PRELOAD), it watches what the program's own calls do:
//
// - The disk as a power cut leaves it. Writes to the watched files of one folder
//   (TAVREL_SHIM_FOLDER: files whose names start with TAVREL_SHIM_NAMES, "TD" unless set, but
//   the engine's shared-memory files) reach a copy of each file in another folder
//   (TAVREL_SHIM_SHADOW) only when the file is synced (fsync, fdatasync); a write that was never
//   synced is never there. A file reaches the copy folder at its first sync; one that existed
//   before the process first opened it is taken as it stands. Removals and renames reach the
//   copies with the next sync of the folder itself or of any watched file, as a journaling file
//   system commits them with whatever is synced after them. After the program is killed the
//   copies are the files as a power cut at that moment could leave them.
// - A slow disk: each sync takes at least TAVREL_SHIM_SYNC_MS milliseconds (none unless set); a
//   stalled one: while the file TAVREL_SHIM_STALL_SYNCS exists, no sync ends (five minutes at
//   most).
// - The bytes the program has read from each loopback peer (TAVREL_SHIM_READS: a file of 65 536
//   counters of 8 bytes, one per peer port), so that a test knows which records it had taken in.
// - Syncs that fail (TAVREL_SHIM_FAIL_SYNCS: a file; while it exists, a sync of a watched file
//   whose name ends in TAVREL_SHIM_FAIL_SUFFIX fails with EIO). As a disk that failed a write
//   back, what the file had not synced is lost: it never reaches the copy.
// - A send held between the write and whatever the server does next (TAVREL_SHIM_HOLD_ARMED: a
//   file; while it exists, the next send of at least TAVREL_SHIM_HOLD_BYTES bytes to the loopback
//   port TAVREL_SHIM_HOLD_PORT, or to any peer for 0, removes it, makes the file named as it with
//   ".held" added, and returns only once the file TAVREL_SHIM_HOLD_LOG holds the text
//   TAVREL_SHIM_HOLD_UNTIL, or after a minute).
//
// Only the calls named here are watched; the engine makes its writes and syncs through them
// (pwrite64, write, ftruncate64, fdatasync, fsync), and the server its sends (sendmsg).
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

struct Real {
  using OpenFn = int (*)(const char*, int, ...);
  using OpenAtFn = int (*)(int, const char*, int, ...);
  using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
  using WriteFn = ssize_t (*)(int, const void*, size_t);
  using TruncateFn = int (*)(int, off_t);
  using SyncFn = int (*)(int);
  using CloseFn = int (*)(int);
  using UnlinkFn = int (*)(const char*);
  using UnlinkAtFn = int (*)(int, const char*, int);
  using RenameFn = int (*)(const char*, const char*);
  using RecvFn = ssize_t (*)(int, void*, size_t, int);
  using ReadFn = ssize_t (*)(int, void*, size_t);
  using SendMsgFn = ssize_t (*)(int, const msghdr*, int);

  OpenFn open = Next<OpenFn>("open");
  OpenFn open64 = Next<OpenFn>("open64");
  OpenAtFn openat = Next<OpenAtFn>("openat");
  OpenAtFn openat64 = Next<OpenAtFn>("openat64");
  PwriteFn pwrite = Next<PwriteFn>("pwrite");
  PwriteFn pwrite64 = Next<PwriteFn>("pwrite64");
  WriteFn write = Next<WriteFn>("write");
  TruncateFn ftruncate = Next<TruncateFn>("ftruncate");
  TruncateFn ftruncate64 = Next<TruncateFn>("ftruncate64");
  SyncFn fsync = Next<SyncFn>("fsync");
  SyncFn fdatasync = Next<SyncFn>("fdatasync");
  CloseFn close = Next<CloseFn>("close");
  UnlinkFn unlink = Next<UnlinkFn>("unlink");
  UnlinkAtFn unlinkat = Next<UnlinkAtFn>("unlinkat");
  RenameFn rename = Next<RenameFn>("rename");
  RecvFn recv = Next<RecvFn>("recv");
  ReadFn read = Next<ReadFn>("read");
  SendMsgFn sendmsg = Next<SendMsgFn>("sendmsg");
};

const Real& R() {
  static const Real real;
  return real;
}

// A change made to a file since its last sync: bytes at an offset, or a new length.
struct Change {
  off_t offset = 0;
  std::string bytes;
  std::optional<off_t> length;
};

class Watch {
 public:
  Watch() {
    if (const char* folder = std::getenv("TAVREL_SHIM_FOLDER")) folder_ = folder;
    if (const char* shadow = std::getenv("TAVREL_SHIM_SHADOW")) shadow_ = shadow;
    if (const char* names = std::getenv("TAVREL_SHIM_NAMES"); names != nullptr && *names != '\0') names_ = names;
    if (const char* sync = std::getenv("TAVREL_SHIM_SYNC_MS")) sync_ms_ = std::atoi(sync);
    if (const char* reads = std::getenv("TAVREL_SHIM_READS")) MapReads(reads);
    if (const char* fail = std::getenv("TAVREL_SHIM_FAIL_SYNCS")) fail_switch_ = fail;
    if (const char* suffix = std::getenv("TAVREL_SHIM_FAIL_SUFFIX")) fail_suffix_ = suffix;
    if (const char* stall = std::getenv("TAVREL_SHIM_STALL_SYNCS")) stall_switch_ = stall;
  }

  // Whether a sync of the file fails now; its unsynced changes are then lost.
  bool SyncFails(int fd) {
    if (fail_switch_.empty() || !Exists(fail_switch_)) return false;
    std::lock_guard guard(lock_);
    const auto it = files_.find(fd);
    if (it == files_.end() || !it->second.ends_with(fail_suffix_)) return false;
    changes_.erase(it->second);
    return true;
  }

  // The watched name of a path ("TDMessage-wal"), empty when the path is not watched.
  std::string NameOf(const char* path) const {
    if (folder_.empty() || shadow_.empty() || path == nullptr) return {};
    const std::string text(path);
    const auto slash = text.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : text.substr(0, slash);
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (!SameFolder(dir) || name.rfind(names_, 0) != 0 || name.ends_with("-shm")) return {};
    return name;
  }
  bool IsFolder(const char* path) const { return !folder_.empty() && !shadow_.empty() && path != nullptr && SameFolder(path); }

  void SlowSync() const {
    if (sync_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sync_ms_));
    for (int waited = 0; !stall_switch_.empty() && Exists(stall_switch_) && waited < 6000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Before the real open: whether the file is there already.
  void Opening(const std::string& name, bool exists_before, int flags) {
    std::lock_guard guard(lock_);
    if (!seen_.contains(name) && exists_before && !Exists(ShadowOf(name))) CopyWhole(folder_ + "/" + name, ShadowOf(name));
    seen_.insert(name);
    if ((flags & O_TRUNC) != 0) changes_[name].push_back(Change{0, {}, 0});
  }
  // A descriptor's number may come again without a close seen here (the C library closes the
  // descriptors of its folder reads itself): the last open says what it is.
  void Opened(int fd, const std::string& name) {
    std::lock_guard guard(lock_);
    files_[fd] = name;
    folder_fds_.erase(fd);
  }
  void OpenedFolder(int fd) {
    std::lock_guard guard(lock_);
    folder_fds_.insert(fd);
    files_.erase(fd);
  }
  void Closed(int fd) {
    std::lock_guard guard(lock_);
    files_.erase(fd);
    folder_fds_.erase(fd);
  }
  void Wrote(int fd, const void* bytes, ssize_t count, off_t offset) {
    if (count <= 0) return;
    std::lock_guard guard(lock_);
    const auto it = files_.find(fd);
    if (it == files_.end()) return;
    changes_[it->second].push_back(Change{offset, std::string(static_cast<const char*>(bytes), count), std::nullopt});
  }
  void Truncated(int fd, off_t length) {
    std::lock_guard guard(lock_);
    const auto it = files_.find(fd);
    if (it == files_.end()) return;
    changes_[it->second].push_back(Change{0, {}, length});
  }
  bool Watched(int fd) {
    std::lock_guard guard(lock_);
    return files_.contains(fd);
  }
  // A sync: the folder's removals and renames so far reach the copies, and then every change of
  // the file so far reaches its copy, in order.
  void Synced(int fd) {
    std::lock_guard guard(lock_);
    const bool folder = folder_fds_.contains(fd);
    const auto it = files_.find(fd);
    if (!folder && it == files_.end()) return;
    ApplyFolderChanges();
    if (folder) return;
    const std::string shadow = ShadowOf(it->second);
    std::vector<Change> changes;
    changes.swap(changes_[it->second]);
    const int out = R().open(shadow.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (out < 0) return;
    for (const Change& change : changes) {
      if (change.length) {
        [[maybe_unused]] const int cut = R().ftruncate(out, *change.length);
      } else {
        [[maybe_unused]] const ssize_t put = R().pwrite(out, change.bytes.data(), change.bytes.size(), change.offset);
      }
    }
    R().close(out);
  }
  void Removed(const std::string& name) {
    std::lock_guard guard(lock_);
    changes_.erase(name);
    folder_changes_.push_back({name, {}});
  }
  // A file renamed into the watched names from elsewhere counts as it stands.
  void Arrived(const std::string& name) {
    std::lock_guard guard(lock_);
    changes_.erase(name);
    seen_.insert(name);
    CopyWhole(folder_ + "/" + name, ShadowOf(name));
  }
  void Renamed(const std::string& from, const std::string& to) {
    std::lock_guard guard(lock_);
    auto pending = std::move(changes_[from]);
    changes_.erase(from);
    changes_[to] = std::move(pending);
    seen_.insert(to);
    folder_changes_.push_back({from, to});
  }

  void Received(int fd, ssize_t count) {
    if (reads_ == nullptr || count <= 0) return;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.ss_family != AF_INET) return;
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    __atomic_fetch_add(&reads_[ntohs(in.sin_port)], static_cast<std::uint64_t>(count), __ATOMIC_SEQ_CST);
  }

 private:
  // A removal (no `to`) or a rename of the folder, not yet on the disk.
  struct FolderChange {
    std::string from;
    std::string to;
  };
  void ApplyFolderChanges() {
    for (const FolderChange& change : folder_changes_) {
      if (change.to.empty()) R().unlink(ShadowOf(change.from).c_str());
      else if (Exists(ShadowOf(change.from))) R().rename(ShadowOf(change.from).c_str(), ShadowOf(change.to).c_str());
      else R().unlink(ShadowOf(change.to).c_str());
    }
    folder_changes_.clear();
  }
  static bool Exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
  }
  bool SameFolder(const std::string& dir) const {
    if (dir == folder_) return true;
    struct stat a{};
    struct stat b{};
    return ::stat(dir.c_str(), &a) == 0 && ::stat(folder_.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  std::string ShadowOf(const std::string& name) const { return shadow_ + "/" + name; }
  static void CopyWhole(const std::string& from, const std::string& to) {
    const int in = R().open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    const int out = R().open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char buffer[65536];
    for (ssize_t got; out >= 0 && (got = R().read(in, buffer, sizeof buffer)) > 0;) {
      [[maybe_unused]] const ssize_t put = R().write(out, buffer, static_cast<size_t>(got));
    }
    if (out >= 0) R().close(out);
    R().close(in);
  }
  void MapReads(const char* path) {
    const int fd = R().open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    constexpr std::size_t kBytes = 65536 * sizeof(std::uint64_t);
    if (R().ftruncate(fd, kBytes) == 0) {
      void* map = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) reads_ = static_cast<std::uint64_t*>(map);
    }
    R().close(fd);
  }

  std::string folder_;
  std::string shadow_;
  std::string names_ = "TD";
  int sync_ms_ = 0;
  std::string fail_switch_;
  std::string fail_suffix_;
  std::string stall_switch_;
  std::uint64_t* reads_ = nullptr;
  std::mutex lock_;
  std::map<int, std::string> files_;
  std::set<int> folder_fds_;
  std::vector<FolderChange> folder_changes_;
  std::map<std::string, std::vector<Change>> changes_;
  std::set<std::string> seen_;
};

Watch& W() {
  static Watch watch;
  return watch;
}

class Hold {
 public:
  Hold() {
    if (const char* armed = std::getenv("TAVREL_SHIM_HOLD_ARMED")) armed_ = armed;
    if (const char* port = std::getenv("TAVREL_SHIM_HOLD_PORT")) port_ = std::atoi(port);
    if (const char* bytes = std::getenv("TAVREL_SHIM_HOLD_BYTES")) bytes_ = std::atoll(bytes);
    if (const char* log = std::getenv("TAVREL_SHIM_HOLD_LOG")) log_ = log;
    if (const char* until = std::getenv("TAVREL_SHIM_HOLD_UNTIL")) until_ = until;
  }

  void Sent(int fd, ssize_t count) {
    if (armed_.empty() || count < bytes_ || (port_ != 0 && PeerPort(fd) != port_)) return;
    // One hold per arming: whoever removes the file holds.
    if (R().unlink(armed_.c_str()) != 0) return;
    const int mark = R().open((armed_ + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (mark >= 0) R().close(mark);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline && !Logged()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static int PeerPort(int fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.ss_family != AF_INET) return -1;
    return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  }
  bool Logged() const {
    const int in = R().open(log_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = R().read(in, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
    R().close(in);
    return text.find(until_) != std::string::npos;
  }

  std::string armed_;
  int port_ = -1;
  long long bytes_ = 0;
  std::string log_;
  std::string until_;
};

Hold& H() {
  static Hold hold;
  return hold;
}

bool Exists(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0;
}

template <typename Open>
int WatchedOpen(const char* path, int flags, Open open) {
  const std::string name = W().NameOf(path);
  if (name.empty()) {
    const int fd = open();
    // The folder itself, opened to sync its entries.
    if (fd >= 0 && W().IsFolder(path)) W().OpenedFolder(fd);
    return fd;
  }
  W().Opening(name, Exists(path), flags);
  const int fd = open();
  if (fd >= 0) W().Opened(fd, name);
  return fd;
}

// A path taken from a folder descriptor: not one the watch names.
bool RelativeToFolder(int dir, const char* path) { return dir != AT_FDCWD && path[0] != '/'; }

mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return WatchedOpen(path, flags, [&] { return R().open(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  return WatchedOpen(path, flags, [&] { return R().open64(path, flags, mode); });
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (RelativeToFolder(dir, path)) return R().openat(dir, path, flags, mode);
  return WatchedOpen(path, flags, [&] { return R().openat(dir, path, flags, mode); });
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (RelativeToFolder(dir, path)) return R().openat64(dir, path, flags, mode);
  return WatchedOpen(path, flags, [&] { return R().openat64(dir, path, flags, mode); });
}

ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  const ssize_t written = R().pwrite(fd, bytes, count, offset);
  W().Wrote(fd, bytes, written, offset);
  return written;
}

ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t offset) {
  const ssize_t written = R().pwrite64(fd, bytes, count, offset);
  W().Wrote(fd, bytes, written, offset);
  return written;
}

ssize_t write(int fd, const void* bytes, size_t count) {
  if (!W().Watched(fd)) return R().write(fd, bytes, count);
  const off_t offset = ::lseek(fd, 0, SEEK_CUR);
  const ssize_t written = R().write(fd, bytes, count);
  W().Wrote(fd, bytes, written, offset);
  return written;
}

int ftruncate(int fd, off_t length) {
  const int result = R().ftruncate(fd, length);
  if (result == 0) W().Truncated(fd, length);
  return result;
}

int ftruncate64(int fd, off_t length) {
  const int result = R().ftruncate64(fd, length);
  if (result == 0) W().Truncated(fd, length);
  return result;
}

int fsync(int fd) {
  W().SlowSync();
  if (W().SyncFails(fd)) {
    errno = EIO;
    return -1;
  }
  W().Synced(fd);
  return R().fsync(fd);
}

int fdatasync(int fd) {
  W().SlowSync();
  if (W().SyncFails(fd)) {
    errno = EIO;
    return -1;
  }
  W().Synced(fd);
  return R().fdatasync(fd);
}

int close(int fd) {
  W().Closed(fd);
  return R().close(fd);
}

int unlink(const char* path) {
  const std::string name = W().NameOf(path);
  const int result = R().unlink(path);
  if (result == 0 && !name.empty()) W().Removed(name);
  return result;
}

int unlinkat(int dir, const char* path, int flags) {
  const std::string name = RelativeToFolder(dir, path) ? std::string() : W().NameOf(path);
  const int result = R().unlinkat(dir, path, flags);
  if (result == 0 && !name.empty()) W().Removed(name);
  return result;
}

int rename(const char* from, const char* to) {
  const std::string from_name = W().NameOf(from);
  const std::string to_name = W().NameOf(to);
  const int result = R().rename(from, to);
  if (result != 0) return result;
  if (!from_name.empty() && !to_name.empty()) W().Renamed(from_name, to_name);
  else if (!to_name.empty()) W().Arrived(to_name);
  else if (!from_name.empty()) W().Removed(from_name);
  return result;
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  const ssize_t sent = R().sendmsg(fd, message, flags);
  H().Sent(fd, sent);
  return sent;
}

ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  const ssize_t received = R().recv(fd, buffer, size, flags);
  if ((flags & MSG_PEEK) == 0) W().Received(fd, received);
  return received;
}

}  // extern "C"
