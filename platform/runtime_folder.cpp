#include "platform/runtime_folder.h"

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
  std::string temporary = VariableText("TMPDIR");
  if (temporary.empty() || temporary.front() != '/') temporary = "/tmp";
  folder.path = TryFolder(temporary + "/tavrel-" + std::to_string(::geteuid()), true, folder.refusal);
  if (!folder.path.empty()) folder.refusal.clear();
  return folder;
}

}  // namespace tavrel::platform
