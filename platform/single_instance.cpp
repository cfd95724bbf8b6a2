#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tavrel::platform {
namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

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
      fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    if (errno == ENOENT && (flags & O_CREAT) == 0) break;
  }
  return -1;
}

}  // namespace

NamedLock::NamedLock(NamedLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

std::vector<std::string> NamedLock::CandidatePaths(std::string_view mutex_name) {
  bool global = false;
  std::string_view base = mutex_name;
  if (base.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) {
    global = true;
    base.remove_prefix(kGlobalPrefix.size());
  } else if (base.substr(0, kLocalPrefix.size()) == kLocalPrefix) {
    base.remove_prefix(kLocalPrefix.size());
  }
  if (!UsableBase(base)) return {};

  const std::string shared_name = std::string(base) + ".lock";
  // Outside a per-user folder a local name carries the user, so each user has a lock of its own.
  const std::string user_name = std::string(base) + "-" + std::to_string(::getuid()) + ".lock";
  std::vector<std::string> paths;
  if (const std::string dir = Environment(kLockDirVariable); !dir.empty()) {
    paths.push_back(dir + "/" + (global ? shared_name : user_name));
    return paths;
  }
  if (global) {
    paths.push_back("/run/lock/" + shared_name);
    paths.push_back("/tmp/" + shared_name);
  } else {
    if (const std::string runtime = Environment("XDG_RUNTIME_DIR"); !runtime.empty() && runtime.front() == '/')
      paths.push_back(runtime + "/" + shared_name);
    paths.push_back("/tmp/" + user_name);
  }
  return paths;
}

NamedLock::Result NamedLock::Acquire(std::string_view mutex_name) {
  Release();
  for (const std::string& candidate : CandidatePaths(mutex_name)) {
    const Result result = AcquireFile(candidate);
    if (result != Result::kUnavailable) return result;
  }
  return Result::kUnavailable;
}

NamedLock::Result NamedLock::AcquireFile(const std::string& path) {
  Release();
  const int fd = OpenLockFile(path);
  if (fd < 0) return Result::kUnavailable;
  path_ = path;
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) {
    fd_ = fd;
    return Result::kAcquired;
  }
  const int error = errno;
  ::close(fd);
  return error == EWOULDBLOCK ? Result::kAlreadyHeld : Result::kUnavailable;
}

void NamedLock::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  fd_ = -1;
}

}  // namespace tavrel::platform
