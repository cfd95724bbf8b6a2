/*
 * Makes the folder lazily on the first path() call, which FilePath also triggers, and deletes it
 * with its contents in the destructor.
 */
#include "platform/private_temp_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tavrel::platform {

PrivateTempFolder::~PrivateTempFolder() {
  // When the folder was never made there is nothing to remove; removal errors are ignored.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

const std::string& PrivateTempFolder::path() {
  if (!path_.empty()) return path_;
  const char* env = std::getenv("TMPDIR");
  std::string base = (env != nullptr && env[0] == '/') ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // With prefix "tavrel", pid 4242 and no TMPDIR, this gives "/tmp/tavrel-4242-XXXXXX", whose X's
  // mkdtemp replaces.
  std::string pattern = base + "/" + prefix_ + "-" + std::to_string(::getpid()) + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder 0700 and fails rather than reuse an existing one.
  if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  // On failure path_ stays empty, so the next call tries again.
  return path_;
}

std::string PrivateTempFolder::FilePath(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return {};
  const std::string& folder = path();
  if (folder.empty()) return {};
  return folder + "/" + std::string(name);
}

}  // namespace tavrel::platform
