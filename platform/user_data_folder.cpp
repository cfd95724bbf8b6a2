/*
 * Decides where a program keeps per-user data and where it may load helpers from. UserDataFolder
 * keeps data beside the program when ProgramFolderIsWritable, meaning the folder passes the access
 * check and IsInstalledProgramFolder rejects it; otherwise it builds a folder under the XDG data
 * home and creates it owner-only. CompanionPath looks a bare name up first in a given helper
 * folder, then in the running executable's folder if IsTrustedFolder accepts it.
 * StartedProgramFile resolves argv[0] the way a shell would. OpenRegularFile returns a descriptor
 * only when the opened file is a regular file.
 */
#include "platform/user_data_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace tavrel::platform {
namespace {

constexpr std::string_view kCompanyFolder = "Corvane";
// The folder of the installed program folders (client, server, console), as this build installs them.
constexpr std::string_view kInstalledProgramRoot = TAVREL_PROGRAM_ROOT;

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

std::string HomeFolder() {
  // Only an absolute HOME counts; a relative or empty one falls through to the password database
  // for the effective user. The result is empty when both fail, which DataHome passes on as having
  // no data home.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
  // The account's home when the environment has none (started by a service manager).
  if (const passwd* account = ::getpwuid(::geteuid()); account != nullptr && account->pw_dir != nullptr)
    return account->pw_dir;
  return {};
}

std::string DataHome() {
  // A relative XDG_DATA_HOME is invalid and ignored, as the base directory rules say.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && *data == '/') return data;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : home + "/.local/share";
}

// Makes the folder and every missing parent; the new ones readable by their owner only.
bool MakePrivateFolders(const std::filesystem::path& folder) {
  // Walks the path one component at a time, so "/home/u/.local/share/A/B" tries mkdir on "/home",
  // then "/home/u", and so on. Folders that already exist keep their own mode; only new ones get
  // 0700, narrowed further by the umask. The root and an empty trailing component are skipped, and
  // success is judged by the final stat alone.
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string StartedProgramFile(const char* argv0) {
  namespace fs = std::filesystem;
  std::error_code error;
  const std::string_view name = argv0 != nullptr ? argv0 : "";
  if (name.find('/') != std::string_view::npos) return fs::absolute(name, error).lexically_normal().string();
  if (const char* path = std::getenv("PATH"); !name.empty() && path != nullptr) {
    std::string_view folders(path);
    for (;;) {
      // find returns npos when no ':' remains, so min makes the last PATH entry run to the end of
      // the string; an empty entry means the current folder, as shells read it.
      const std::size_t end = std::min(folders.find(':'), folders.size());
      const std::string_view folder = folders.substr(0, end);
      const fs::path file = fs::path(folder.empty() ? std::string_view(".") : folder) / name;
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
        return fs::absolute(file, error).lexically_normal().string();
      if (end == folders.size()) break;
      folders.remove_prefix(end + 1);
    }
  }
  return fs::read_symlink("/proc/self/exe", error).string();
}

bool IsInstalledProgramFolder(std::string_view folder) {
  namespace fs = std::filesystem;
  if (folder.empty()) return false;
  std::error_code error;
  const fs::path absolute = fs::absolute(fs::path(folder), error).lexically_normal();
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == "/usr" || text.starts_with("/usr/")) return true;
  std::string root = fs::path(kInstalledProgramRoot).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string parent = fs::path(text).parent_path().string();
  // Matches a folder directly inside the program root, also under any staging prefix. With root
  // "/opt/r", both "/opt/r/client" and "/stage/opt/r/client" have a parent ending in "/opt/r". A
  // root of "/" or a relative root never matches.
  return root.size() > 1 && root.front() == '/' && parent.ends_with(root);
}

bool ProgramFolderIsWritable(std::string_view program_folder) {
  if (program_folder.empty() || IsInstalledProgramFolder(program_folder)) return false;
  const std::string folder(program_folder);
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::string UserDataFolder(std::string_view program_folder, std::string_view program) {
  if (ProgramFolderIsWritable(program_folder)) return WithSlash(std::string(program_folder));
  const std::string data_home = DataHome();
  // Without any data home the program folder is used even though it failed the writable test, so
  // the result is empty only when program_folder is empty too.
  if (data_home.empty()) return WithSlash(std::string(program_folder));
  const std::filesystem::path folder =
      std::filesystem::path(data_home) / std::string(kCompanyFolder) / std::string(program);
  // A folder that cannot be made still names where the user's files belong: opening them there
  // fails and says so, where the program folder would hand them to whoever may write it.
  MakePrivateFolders(folder);
  return WithSlash(folder.string());
}

bool IsTrustedFolder(std::string_view folder) {
  if (folder.empty()) return false;
  struct stat st {};
  const std::string path(folder);
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string TrustedFolder(std::string_view folder) {
  return IsTrustedFolder(folder) ? WithSlash(std::string(folder)) : std::string();
}

std::string CompanionPath(std::string_view helper_folder, std::string_view name) {
  namespace fs = std::filesystem;
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  std::error_code error;
  // The executable's own folder, found with links resolved through /proc/self/exe, is used only
  // when trusted. TrustedFolder adds the "/" that the concatenation below relies on; helper_folder
  // is expected to carry one already.
  const std::string installed = TrustedFolder(fs::read_symlink("/proc/self/exe", error).parent_path().string());
  for (const std::string& folder : {std::string(helper_folder), installed}) {
    if (folder.empty()) continue;
    const std::string path = folder + std::string(name);
    if (fs::is_regular_file(path, error)) return path;
  }
  return {};
}

int OpenRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  // The type is checked on the opened descriptor rather than the path, so the file checked is the
  // file returned.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace tavrel::platform
