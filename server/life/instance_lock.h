#pragma once
// The server's single instance: two locks, both taken for the life of the process. One lies in
// the data folder, where every start on that folder finds it (as a service or as a program, as
// whichever user); one is machine-wide, in the service's runtime folder, which only the
// server's own account can write, so that no other local user can take it first. A start that
// cannot take its data-folder lock does not run.
#include <string>
#include <vector>

#include "platform/single_instance.h"

namespace tavrel::server {

inline constexpr char kInstanceLockFile[] = "TavrelSOneInstance.lock";
// The service's runtime folder (RuntimeDirectory=tavrel-server, kept between starts).
inline constexpr char kServiceRuntimeFolder[] = "/run/tavrel-server";

// The machine-wide lock: in TAVREL_LOCK_DIR when set; else in the unit's runtime folder
// (RUNTIME_DIRECTORY, made private when missing); else in the service's runtime folder when it
// is there and no one but its owner may write to it; else in a private folder of this user's
// own runtime folder ($XDG_RUNTIME_DIR/tavrel-server); else, where there is none (su -, cron), in
// FallbackLockFolder(). Empty when none is usable.
std::string MachineInstanceLockPath();
// "tavrel-server-" and the user's id in the temporary folder ($TMPDIR, else /tmp).
std::string FallbackLockFolder();
// The lock file in the data folder; a folder in which it cannot be made is locked itself.
std::string DataInstanceLockPath(const std::string& data_folder);

class ServerInstanceLock {
 public:
  ServerInstanceLock() = default;
  ~ServerInstanceLock() { Release(); }
  ServerInstanceLock(const ServerInstanceLock&) = delete;
  ServerInstanceLock& operator=(const ServerInstanceLock&) = delete;

  enum class Result { kAcquired, kAlreadyRunning, kUnavailable };
  // Takes the machine-wide lock, then (making the data folder, 0700, when missing) the data
  // folder's. kUnavailable when the data folder's lock cannot be had, with the reason in `why`.
  // Where the machine-wide lock's folder cannot be used (missing, another's, the data folder
  // itself) the start goes on with the data folder's lock alone and `notice` says why.
  Result Acquire(const std::string& data_folder, std::string* why = nullptr, std::string* notice = nullptr);
  void Release();

 private:
  platform::NamedLock machine_;
  // The data folder's lock file, or the folder itself where no file can be made in it.
  int data_fd_ = -1;
};

// Whether a running server holds the machine-wide lock or the lock of one of these data
// folders; kUnknown when one of them is there but this user may not look at it. Only looks:
// makes no folder or file, and holds nothing afterwards.
enum class InstanceState { kNotRunning, kRunning, kUnknown };
InstanceState ServerInstanceRunning(const std::vector<std::string>& data_folders);

}  // namespace tavrel::server
