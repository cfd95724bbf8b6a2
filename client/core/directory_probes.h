#pragma once
// The start-up probes of the directory services of the local network: the Windows domain (through
// the LAN Manager layer), NetWare NDS, Active Directory and the GroupWise address books. Each runs
// only when the settings block enables it and leaves its detected flag, the user's memberships
// and, where the service has one, the user's full name; the status record builds its group items
// from these lists. Every step writes a trace line, which reaches the log in diagnostic mode.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_policy.h"
#include "client/core/probe_groupwise.h"
#include "client/core/probe_ldap.h"
#include "client/core/probe_netware.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

class LanManager;

// The directory memberships of the local user, as the probes found them.
struct DirectoryMemberships {
  bool DomainDetected = false;
  std::vector<std::string> DomainGroups;  // no duplicates, case ignored
  std::string DefaultDomainServer;        // without leading "\\"
  std::string DomainFullName;

  bool NDSDetected = false;
  std::string NDSUser;
  std::optional<std::vector<std::string>> NDSEntries;  // made by the NDS probe: context, then groups
  std::string NDSHomeDirectory;

  bool ADSIDetected = false;
  std::vector<std::string> ADSIGroups;  // no duplicates, case ignored
  std::string ADSIFullName;

  bool GWDetected = false;
  std::optional<std::vector<std::string>> GWGroups;  // made by the GroupWise probe
  std::string GWDisplayName;
  std::string GWEMailAddress;
};

// The LAN Manager questions the probes ask. LanManagerProbeNetwork answers them from the LAN
// Manager layer; tests answer them from a script.
class ProbeNetwork {
 public:
  virtual ~ProbeNetwork() = default;
  virtual bool LMIsAPIAvailable() = 0;
  virtual std::string LMGetDefaultUser() = 0;
  virtual std::string LMGetDCName(const std::string& domain) = 0;
  virtual std::string LMGetUserFullName(const std::string& server, const std::string& user) = 0;
  virtual std::vector<std::string> LMGetUserGroups(const std::string& server, const std::string& user) = 0;
};

class LanManagerProbeNetwork final : public ProbeNetwork {
 public:
  explicit LanManagerProbeNetwork(LanManager& lan) : lan_(lan) {}
  bool LMIsAPIAvailable() override;
  std::string LMGetDefaultUser() override;
  std::string LMGetDCName(const std::string& domain) override;
  std::string LMGetUserFullName(const std::string& server, const std::string& user) override;
  std::vector<std::string> LMGetUserGroups(const std::string& server, const std::string& user) override;

 private:
  LanManager& lan_;
};

// Makers of the outside directory clients. A maker that cannot make its client returns null.
struct DirectoryLayers {
  std::function<std::unique_ptr<NetWareBase>()> netware;
  // One per Active Directory probe run, which bounds all its queries.
  std::function<std::unique_ptr<ActiveDirectory>()> active_directory;
  std::function<std::unique_ptr<GroupWiseSession>()> groupwise;
};

// The clients of these machines: the directory through the LDAP client library with the given
// time-out per probe run, no NetWare client, no GroupWise installation.
DirectoryLayers SystemDirectoryLayers(std::chrono::milliseconds adsi_timeout = kDirectoryProbeTimeout);

// Turns an Active Directory path into a dotted group name: its "CN=" and "OU=" components,
// without periods, "DC=" components left out; empty without "CN=" and "OU=".
std::string cADSIParse(std::string_view path);

class DirectoryProbes {
 public:
  // `init_message` announces a start-up step (splash, tray hint and "INIT: " trace).
  DirectoryProbes(const ClientPolicy& policy, ProbeNetwork& network, DirectoryLayers layers,
                  DirectoryMemberships& results, LogWriter& log,
                  std::function<void(std::string_view)> init_message);

  // Start-up entry points, in the order NDS, domain, Active Directory, GroupWise.
  void cInitNDS();
  void cInitDomain();
  void cInitADSI();
  void cInitGW();

  void cIsDomainAvailable();
  void cIsNDSAvailable();
  void cIsADSIAvailable();
  void cIsGWAvailable();

  // NetWare.
  void cInitNWBase();
  // The close path frees the NetWare base with the IPX component.
  void FreeNWBase();
  std::string cGetNDSFullName(const std::string& name);

  // Active Directory; the ADSI routines use the directory of the current probe run.
  DirectoryObject cADSIBindObject(const std::string& path);
  DirectoryObject cADSIBindUser(const std::string& path);
  bool cADSIProviderAvailable();
  std::string cADSIGetUserPath(const std::string& provider, const std::string& host, const std::string& account);
  std::vector<std::string> cADSIGetUserGroups(const std::string& user_path);
  std::string cADSIGetUserFullName(const std::string& user_path);
  void cADSIPathToGroups(const std::string& user_path, const std::string& host);

  // GroupWise.
  bool cGWCreateSession();
  bool cGWObjectsAvailable();
  std::string cGWGetUserDisplayName();
  std::string cGWGetUserEMailAddress();
  std::optional<std::vector<std::string>> cGWGetUserGroups(const std::string& email_address);

 private:
  void Trace(std::string_view text) { log_.cWriteDebugLog(text); }
  // Sets the NDS name context to "[root]" with the alias and typeless-name flags.
  void NDSRootContext();
  ActiveDirectory& Directory();

  const ClientPolicy& policy_;
  ProbeNetwork& network_;
  DirectoryLayers layers_;
  DirectoryMemberships& results_;
  LogWriter& log_;
  std::function<void(std::string_view)> init_message_;

  std::unique_ptr<NetWareBase> nwbase_;  // NWBase, for the run once made
  bool nwbase_found_nds_ = false;        // client and directory services answered when it was made
  std::unique_ptr<ActiveDirectory> directory_;
  std::unique_ptr<GroupWiseSession> gw_session_;
  std::shared_ptr<GroupWiseObject> gw_account_;
};

}  // namespace tavrel::client
