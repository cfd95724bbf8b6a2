#include "platform/runtime_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/single_instance.h"

namespace tavrel::platform {
namespace {

std::string VariableText(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string FolderRefusal(const std::string& path, const std::string& why) {
  return "The folder " + path + " is not used for this user's locks and control channel: " + why + ".";
}

// The folder, made 0700 when missing, when it is this user's own.
std::string TryFolder(const std::string& path, bool make, std::string& refusal) {
  if (path.empty() || path.front() != '/') return {};
  if (make) ::mkdir(path.c_str(), 0700);
  std::string why;
  if (OwnPrivateFolder(path, &why)) return path;
  refusal = FolderRefusal(path, why);
  return {};
}

// The user's own home: $HOME, else the one the user database names.
std::string HomeFolder() {
  if (std::string home = VariableText("HOME"); !home.empty() && home.front() == '/') return home;
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return {};
  return found->pw_dir;
}

// "tavrel" in the user's cache folder ($XDG_CACHE_HOME, else ".cache" in the home): no other
// user can make a name in the home first, as anyone can in the temporary folder.
std::string HomeRuntimeFolder() {
  const char* variable = std::getenv("XDG_CACHE_HOME");
  std::string cache = variable != nullptr ? variable : "";
  if (cache.empty() || cache.front() != '/') {
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    cache = home + "/.cache";
  }
  ::mkdir(cache.c_str(), 0700);
  return cache + "/tavrel";
}

}  // namespace

bool OwnPrivateFolder(const std::string& path, std::string* why) {
  struct stat info {};
  const auto fail = [&](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  if (::lstat(path.c_str(), &info) != 0) return fail(std::string("it cannot be opened (") + std::strerror(errno) + ")");
  if (!S_ISDIR(info.st_mode)) return fail("it is not a folder");
  if (info.st_uid != ::geteuid()) return fail("it belongs to user " + std::to_string(info.st_uid));
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("other users may write to it");
  return true;
}

RuntimeFolder UserRuntimeFolder() {
  RuntimeFolder folder;
  if (const std::string chosen = VariableText(kLockDirVariable); !chosen.empty()) {
    folder.path = TryFolder(chosen, true, folder.refusal);
    if (folder.path.empty() && folder.refusal.empty()) folder.refusal = FolderRefusal(chosen, "it is not an absolute path");
    return folder;
  }
  folder.path = TryFolder(VariableText("XDG_RUNTIME_DIR"), false, folder.refusal);
  if (!folder.path.empty()) return folder;
  folder.path = TryFolder(HomeRuntimeFolder(), true, folder.refusal);
  if (!folder.path.empty()) {
    folder.refusal.clear();
    return folder;
  }
  // An account without a usable home (a service's) falls back on the temporary folder.
  std::string temporary = VariableText("TMPDIR");
  if (temporary.empty() || temporary.front() != '/') temporary = "/tmp";
  folder.path = TryFolder(temporary + "/tavrel-" + std::to_string(::geteuid()), true, folder.refusal);
  if (!folder.path.empty()) folder.refusal.clear();
  return folder;
}

}  // namespace tavrel::platform
