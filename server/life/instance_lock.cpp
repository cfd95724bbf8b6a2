#include "server/life/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tavrel::server {
namespace fs = std::filesystem;
namespace {

std::string EnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// No link, a folder, and no one but its owner may write to it.
bool SafeFolder(const std::string& path, struct stat& info) {
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 022) == 0;
}

// A folder of this user's own that no one else may write to, made 0700 when missing.
bool PrivateFolder(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  ::mkdir(path.c_str(), 0700);
  struct stat info {};
  return SafeFolder(path, info) && info.st_uid == ::geteuid();
}

std::string InFolder(const std::string& folder) { return folder + "/" + kInstanceLockFile; }

}  // namespace

std::string FallbackLockFolder() {
  std::string temporary = EnvironmentText("TMPDIR");
  if (temporary.empty() || temporary.front() != '/') temporary = "/tmp";
  return temporary + "/tavrel-server-" + std::to_string(::geteuid());
}

std::string MachineInstanceLockPath() {
  if (const std::string dir = EnvironmentText(platform::kLockDirVariable); !dir.empty()) return InFolder(dir);
  // The unit's RuntimeDirectory= (the first, when it names several).
  if (std::string runtime = EnvironmentText("RUNTIME_DIRECTORY"); !runtime.empty()) {
    runtime = runtime.substr(0, runtime.find(':'));
    return PrivateFolder(runtime) ? InFolder(runtime) : std::string();
  }
  // A program started by hand finds the service's lock there; only the server's account and
  // root may open it.
  if (struct stat info {}; SafeFolder(kServiceRuntimeFolder, info) &&
                           (info.st_uid == ::geteuid() || info.st_uid == 0 || ::geteuid() == 0))
    return InFolder(kServiceRuntimeFolder);
  if (const std::string user = EnvironmentText("XDG_RUNTIME_DIR"); !user.empty()) {
    if (PrivateFolder(user + "/tavrel-server")) return InFolder(user + "/tavrel-server");
  }
  // A folder another user made first under this name is not this user's: PrivateFolder refuses it.
  if (const std::string own = FallbackLockFolder(); PrivateFolder(own)) return InFolder(own);
  return {};
}

std::string DataInstanceLockPath(const std::string& data_folder) {
  std::error_code ec;
  const fs::path data = fs::absolute(data_folder, ec);
  return InFolder((ec ? fs::path(data_folder) : data).lexically_normal().string());
}

ServerInstanceLock::Result ServerInstanceLock::Acquire(const std::string& data_folder, std::string* why,
                                                      std::string* notice) {
  using Named = platform::NamedLock::Result;
  Release();
  const auto tell = [&](const std::string& text) {
    if (notice != nullptr) *notice = text + ": the server takes the lock in its data folder alone.";
  };
  // The machine-wide lock first: a second server is turned away before it touches its folder.
  if (const std::string machine = MachineInstanceLockPath(); machine.empty()) {
    tell("No folder for the machine-wide lock can be used (TAVREL_LOCK_DIR, the runtime folders, " +
         FallbackLockFolder() + ")");
  } else if (std::error_code same; fs::weakly_canonical(machine, same) ==
                                       fs::weakly_canonical(DataInstanceLockPath(data_folder), same)) {
    // One file locked twice would turn this very start away as "already running".
    tell("The lock folder " + fs::path(machine).parent_path().string() + " is the data folder");
  } else if (const Named taken = machine_.AcquireFile(machine); taken == Named::kAlreadyHeld) {
    return Result::kAlreadyRunning;
  } else if (taken == Named::kUnavailable) {
    tell("The lock file " + machine + " cannot be made or locked");
  }
  std::error_code ec;
  if (!fs::exists(data_folder, ec)) {
    fs::create_directories(data_folder, ec);
    if (!ec) ::chmod(data_folder.c_str(), 0700);
  }
  const std::string path = DataInstanceLockPath(data_folder);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  // A folder the server may not write to still has its start turned away by the tables, with
  // their own words; meanwhile the folder itself is the lock.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = ::open(data_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (why != nullptr) *why = "The lock file " + path + " cannot be opened: " + std::strerror(errno);
    Release();
    return Result::kUnavailable;
  }
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    Release();
    if (error == EWOULDBLOCK) return Result::kAlreadyRunning;
    if (why != nullptr) *why = "The lock file " + path + " cannot be locked: " + std::strerror(error);
    return Result::kUnavailable;
  }
  data_fd_ = fd;
  return Result::kAcquired;
}

void ServerInstanceLock::Release() {
  if (data_fd_ >= 0) ::close(data_fd_);
  data_fd_ = -1;
  machine_.Release();
}

InstanceState ServerInstanceRunning(const std::vector<std::string>& data_folders) {
  std::vector<std::string> paths;
  if (const std::string dir = EnvironmentText(platform::kLockDirVariable); !dir.empty()) {
    paths.push_back(InFolder(dir));
  } else {
    paths.push_back(InFolder(kServiceRuntimeFolder));
    if (const std::string user = EnvironmentText("XDG_RUNTIME_DIR"); !user.empty())
      paths.push_back(InFolder(user + "/tavrel-server"));
    paths.push_back(InFolder(FallbackLockFolder()));
  }
  for (const std::string& folder : data_folders) {
    if (folder.empty()) continue;
    paths.push_back(DataInstanceLockPath(folder));
    paths.push_back(folder);
  }
  InstanceState state = InstanceState::kNotRunning;
  for (const std::string& path : paths) {
    // Opened only to look: a lock file that is not there is held by no one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) state = InstanceState::kUnknown;
      continue;
    }
    struct stat info {};
    bool held = false;
    if (::fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::flock(fd, LOCK_UN);
      else held = errno == EWOULDBLOCK;
    }
    ::close(fd);
    if (held) return InstanceState::kRunning;
  }
  return state;
}

}  // namespace tavrel::server
