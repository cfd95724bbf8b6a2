#pragma once
// What the machine tells about the logged-on user, the computer and its Windows network: the
// user and groups from the account database (NSS: local files, winbind, sssd), the host name,
// and Samba's configuration where the machine has one.
#include <optional>
#include <string>
#include <vector>

#include "platform/samba_config.h"

namespace tavrel::platform {

class NetworkAccountSource {
 public:
  virtual ~NetworkAccountSource() = default;
  // The login name of the process's real user; empty when unknown.
  virtual std::string LoggedOnUser() = 0;
  // The host name up to its first "."; empty on failure.
  virtual std::string HostName() = 0;
  // The full name (the first field of the account's comment); nullopt for an unknown user.
  virtual std::optional<std::string> UserFullName(const std::string& user) = 0;
  // The names of the user's groups in the order the database gives them; nullopt for an
  // unknown user.
  virtual std::optional<std::vector<std::string>> UserGroups(const std::string& user) = 0;
  // nullopt when the machine has no readable smb.conf.
  virtual std::optional<SambaConfig> Samba() = 0;
};

class LinuxNetworkAccountSource final : public NetworkAccountSource {
 public:
  explicit LinuxNetworkAccountSource(std::string smb_conf_path = "/etc/samba/smb.conf")
      : smb_conf_path_(std::move(smb_conf_path)) {}
  std::string LoggedOnUser() override;
  std::string HostName() override;
  std::optional<std::string> UserFullName(const std::string& user) override;
  std::optional<std::vector<std::string>> UserGroups(const std::string& user) override;
  std::optional<SambaConfig> Samba() override;

 private:
  std::string smb_conf_path_;
};

}  // namespace tavrel::platform
