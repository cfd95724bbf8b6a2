#pragma once
// Named locks in place of named mutexes: a `flock` on a lock file named after the mutex, held
// for the life of the object and let go by the system when the process ends, so a crash never
// leaves a stale lock. "Global\" names are machine-wide (the file lies in /run/lock, else /tmp);
// "Local\" and bare names are per user, in the user's own runtime folder (UserRuntimeFolder:
// $XDG_RUNTIME_DIR, else a private folder in /tmp), where no other user can open the file to
// hold it. The environment variable TAVREL_LOCK_DIR, when set, holds every lock file instead, so
// separate runs (tests) can each have their own.
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::platform {

inline constexpr char kLockDirVariable[] = "TAVREL_LOCK_DIR";

class NamedLock {
 public:
  enum class Result {
    kAcquired,     // this object holds the lock
    kAlreadyHeld,  // another holder has it (the mutex "already existed")
    kUnavailable,  // no lock file could be opened: the name is bad or no folder is usable
  };

  NamedLock() = default;
  ~NamedLock() { Release(); }
  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Releases whatever this object held first.
  Result Acquire(std::string_view mutex_name);
  // The same on one lock file named by its path.
  Result AcquireFile(const std::string& path);
  void Release();
  bool held() const { return fd_ >= 0; }
  // The lock file of the last Acquire that found one.
  const std::string& path() const { return path_; }
  // Why the last Acquire of a per-user name found no lock it could use (a folder or file of
  // another user's refused), or empty.
  const std::string& refusal() const { return refusal_; }

  // The lock files a name maps to, in the order they are tried; empty for a name that cannot
  // name a file (empty, or holding "/"), and for a per-user name where the user has no folder
  // of its own.
  static std::vector<std::string> CandidatePaths(std::string_view mutex_name);

 private:
  Result Lock(const std::string& path, int fd);

  int fd_ = -1;
  std::string path_;
  std::string refusal_;
};

}  // namespace tavrel::platform
