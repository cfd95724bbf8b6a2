#pragma once
// The client's questions about the Windows network it runs in: logged-on user, computer name,
// default domain and workgroup, a domain's controller, a user's full name and groups. On Linux
// the answers come from the account database and the host name, and the Windows network
// (workgroup, domain, realm, controllers) from Samba's configuration; without smb.conf the
// network library counts as missing and those questions find nothing.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_account.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

class LanManager {
 public:
  // Runs cInitializeAPI once.
  LanManager(platform::NetworkAccountSource& source, LogWriter& log);

  bool cInitializeAPI();
  bool LMIsAPIAvailable() const { return available_; }
  // 2: the client behaves as on the NT family.
  std::int32_t LMGetPlatformId() const { return 2; }
  // The system's major version (the kernel's).
  std::int32_t LMGetMajorVersion() const;

  std::string LMGetDefaultUser();
  std::string LMGetDefaultComputerName();
  std::string LMGetDefaultDomain();
  std::string LMGetDefaultWorkgroup();
  std::string LMGetAuthenticatingAgent();
  std::string LMGetDefaultDomainName();
  std::string LMGetDCName(const std::string& domain);
  std::string LMGetUserFullName(const std::string& server, const std::string& user);
  std::vector<std::string> LMGetUserGroups(const std::string& server, const std::string& user);

 private:
  struct WorkstationUser {
    std::string logon_domain;
    std::string logon_server;
  };
  std::optional<WorkstationUser> WorkstationUserInfo();
  // The NetBIOS name of the computer: smb.conf's "netbios name", else the host name in capitals,
  // at most 15 characters.
  std::string NetbiosName();
  // The domain of the process's own account: the user's winbind domain, else the computer.
  std::string TokenAccountDomain();

  platform::NetworkAccountSource& source_;
  LogWriter& log_;
  std::optional<platform::SambaConfig> samba_;
  bool available_ = false;
  std::map<std::string, std::string> controllers_;  // upper-cased domain -> "\\server"
  std::string default_domain_;
};

}  // namespace tavrel::client
