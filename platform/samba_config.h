#pragma once
// The [global] parameters of Samba's smb.conf: where a Linux machine keeps its Windows
// workgroup, domain, realm and domain controllers.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::platform {

class SambaConfig {
 public:
  // Parameter names are matched as Samba does: case, blanks and "_" do not count.
  static std::string NormalName(std::string_view name);
  static SambaConfig Parse(std::string_view text);
  // nullopt when the file cannot be read.
  static std::optional<SambaConfig> Load(const std::string& path);

  // The raw value, or nullopt when the parameter is not set.
  std::optional<std::string> Get(std::string_view name) const;
  // With Samba's defaults: workgroup "WORKGROUP", security "user", winbind separator "\".
  std::string Workgroup() const;
  std::string Security() const;  // lower case
  std::string Realm() const;
  std::string WinbindSeparator() const;
  // The first "password server" entry that names a server ("*" asks for discovery: none).
  std::string PasswordServer() const;
  std::string NetbiosName() const;  // empty when not set

 private:
  std::map<std::string, std::string> global_;
};

}  // namespace tavrel::platform
