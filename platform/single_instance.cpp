/*
 * Implements named locks as flock on files. CandidatePaths turns a name into lock-file paths: a
 * shared folder for "Global\" names, the user's runtime folder for the rest. Acquire tries those
 * paths in order. The lock lasts as long as the descriptor in fd_. Release unlocks and closes it,
 * Acquire and AcquireFile release any earlier lock first, and a move hands the descriptor on.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/runtime_folder.h"

namespace tavrel::platform {
namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Rejects names that would break the path or leave the folder, such as "a/b", ".." or an empty
// name.
bool UsableBase(std::string_view base) {
  if (base.empty() || base == "." || base == "..") return false;
  for (char c : base) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

int OpenLockFile(const std::string& path) {
  // Another user's lock file can still be opened read-only, which is all flock needs.
  for (const int flags : {O_RDWR | O_CREAT, O_RDWR, O_RDONLY}) {
    int fd = -1;
    do {
      // O_NOFOLLOW makes open fail when the path is a symbolic link.
      fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    if (errno == ENOENT && (flags & O_CREAT) == 0) break;
  }
  return -1;
}

// A lock of the user's own folder: this user's file, which no one else may open to hold it.
int OpenOwnLockFile(const std::string& path, std::string& refusal) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    refusal = "The lock file " + path + " cannot be opened: " + std::strerror(errno) + ".";
    return -1;
  }
  struct stat info {};
  // fstat on the open descriptor checks the very file that was opened: it must be a regular file
  // owned by the effective user.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    refusal = "The lock file " + path + " is not this user's own.";
    return -1;
  }
  // Group and other permission bits are cleared to 0600; a failing fchmod is not reported.
  if ((info.st_mode & 077) != 0) ::fchmod(fd, 0600);
  return fd;
}

bool IsGlobal(std::string_view mutex_name) { return mutex_name.substr(0, kGlobalPrefix.size()) == kGlobalPrefix; }

}  // namespace

NamedLock::NamedLock(NamedLock&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), refusal_(std::move(other.refusal_)) {
  // The moved-from lock is left empty, so its Release closes nothing.
  other.fd_ = -1;
}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  // Without this, a self-move would release the lock and then keep the closed descriptor.
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    refusal_ = std::move(other.refusal_);
    other.fd_ = -1;
  }
  return *this;
}

std::vector<std::string> NamedLock::CandidatePaths(std::string_view mutex_name) {
  bool global = false;
  std::string_view base = mutex_name;
  // The "Global\" and "Local\" prefixes are dropped; a name with neither counts as local.
  if (base.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) {
    global = true;
    base.remove_prefix(kGlobalPrefix.size());
  } else if (base.substr(0, kLocalPrefix.size()) == kLocalPrefix) {
    base.remove_prefix(kLocalPrefix.size());
  }
  if (!UsableBase(base)) return {};

  const std::string shared_name = std::string(base) + ".lock";
  std::vector<std::string> paths;
  if (global) {
    // A folder named by the variable replaces both defaults: "Global\App" gives "<dir>/App.lock";
    // otherwise /run/lock is tried before /tmp.
    if (const std::string dir = Environment(kLockDirVariable); !dir.empty()) {
      paths.push_back(dir + "/" + shared_name);
    } else {
      paths.push_back("/run/lock/" + shared_name);
      paths.push_back("/tmp/" + shared_name);
    }
    return paths;
  }
  // A local name lies in the user's own folder, where no other user can hold it.
  const RuntimeFolder folder = UserRuntimeFolder();
  if (folder.path.empty()) return paths;
  // The folder a variable names may serve several users' runs, each with its own names.
  const bool named = !Environment(kLockDirVariable).empty();
  // For "Local\App" and uid 1000 this gives "<folder>/App-1000.lock" when the variable is set,
  // else "<folder>/App.lock".
  paths.push_back(folder.path + "/" + std::string(base) + (named ? "-" + std::to_string(::getuid()) : "") + ".lock");
  return paths;
}

NamedLock::Result NamedLock::Acquire(std::string_view mutex_name) {
  Release();
  refusal_.clear();
  const std::vector<std::string> candidates = CandidatePaths(mutex_name);
  if (candidates.empty()) {
    // For a local name the runtime folder's refusal is reported; a global name has none to give.
    if (!IsGlobal(mutex_name)) refusal_ = UserRuntimeFolder().refusal;
    return Result::kUnavailable;
  }
  for (const std::string& candidate : candidates) {
    // A global path goes through AcquireFile, which has fallbacks for opening; a local one must be
    // this user's own file, and any refusal is recorded in refusal_.
    const Result result = IsGlobal(mutex_name) ? AcquireFile(candidate) : Lock(candidate, OpenOwnLockFile(candidate, refusal_));
    // kAlreadyHeld on one path ends the search; only kUnavailable moves on to the next path.
    if (result != Result::kUnavailable) return result;
  }
  return Result::kUnavailable;
}

NamedLock::Result NamedLock::AcquireFile(const std::string& path) {
  Release();
  return Lock(path, OpenLockFile(path));
}

NamedLock::Result NamedLock::Lock(const std::string& path, int fd) {
  if (fd < 0) return Result::kUnavailable;
  // path_ is set even when the lock then fails.
  path_ = path;
  int locked = -1;
  do {
    // With LOCK_NB another holder gives EWOULDBLOCK at once instead of a wait.
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    fd_ = fd;
    return Result::kAcquired;
  }
  const int error = errno;
  ::close(fd);
  // Only a lock held elsewhere gives kAlreadyHeld; any other error counts as unavailable.
  return error == EWOULDBLOCK ? Result::kAlreadyHeld : Result::kUnavailable;
}

void NamedLock::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  // A second Release, or one on an empty lock, does nothing.
  fd_ = -1;
}

}  // namespace tavrel::platform
