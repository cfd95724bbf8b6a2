#pragma once
// The process's own temporary folder: created on first use under $TMPDIR (else /tmp) with mode
// 0700, so no other user can read or plant files in it. Removed with its files when the owner
// goes away.
#include <string>
#include <string_view>

namespace tavrel::platform {

class PrivateTempFolder {
 public:
  // `prefix` begins the folder's name, e.g. "tavrel".
  explicit PrivateTempFolder(std::string prefix) : prefix_(std::move(prefix)) {}
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

  // The folder, created on the first call; empty when it cannot be made.
  const std::string& path();
  bool created() const { return !path_.empty(); }
  // A path inside the folder for a file name (no folder parts); empty without a folder or for a
  // name that holds "/" or is "." or "..".
  std::string FilePath(std::string_view name);

 private:
  std::string prefix_;
  std::string path_;
};

}  // namespace tavrel::platform
