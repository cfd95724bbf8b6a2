/*
 * Probes the directory services the policy enables (a Windows domain through LAN Manager calls,
 * NetWare NDS, Active Directory and GroupWise) and writes the user's groups, full names and home
 * directory into the shared DirectoryMemberships. Each probe runs inside Guarded under its routine
 * name, first clears its Detected flag, and stops early when the policy turns it off or its
 * back-end is missing. Back-ends come from the DirectoryLayers factories on first use: the NetWare
 * client lives until FreeNWBase, the directory client only for one cIsADSIAvailable run, and the
 * GroupWise session is kept once made.
 */
#include "client/core/directory_probes.h"

#include <algorithm>
#include <stdexcept>

#include "client/core/guard.h"
#include "client/core/lan_manager.h"
#include "client/core/text_helpers.h"

namespace tavrel::client {
namespace {

bool SameNoCase(std::string_view a, std::string_view b) { return UpperCase(a) == UpperCase(b); }

// Group lists are kept free of case-insensitive duplicates, and the first spelling seen stays:
// with "Staff" present, "STAFF" is not added.
void InsertUnique(std::vector<std::string>& list, const std::string& text) {
  const bool present =
      std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return SameNoCase(entry, text); });
  if (!present) list.push_back(text);
}

// Controllers come back as "\\server".
std::string WithoutLeadingBackslashes(std::string name) {
  // Strips one leading pair of backslashes, so \\DC1 becomes DC1; other names come back unchanged.
  if (name.rfind("\\\\", 0) == 0) name.erase(0, 2);
  return name;
}

// The earliest of the markers at or after `from`, npos for none.
std::size_t FindMarker(const std::string& upper, std::size_t from, std::initializer_list<std::string_view> markers) {
  // Starting from npos, the largest size_t, min keeps the smallest position at which any marker is
  // found, so a marker that is absent never wins.
  std::size_t found = std::string::npos;
  for (const auto marker : markers) found = std::min(found, upper.find(marker, from));
  return found;
}

constexpr std::size_t kMarkerLength = 3;  // "CN=", "OU=", "DC="

}  // namespace

bool LanManagerProbeNetwork::LMIsAPIAvailable() { return lan_.LMIsAPIAvailable(); }
std::string LanManagerProbeNetwork::LMGetDefaultUser() { return lan_.LMGetDefaultUser(); }
std::string LanManagerProbeNetwork::LMGetDCName(const std::string& domain) { return lan_.LMGetDCName(domain); }
std::string LanManagerProbeNetwork::LMGetUserFullName(const std::string& server, const std::string& user) {
  return lan_.LMGetUserFullName(server, user);
}
std::vector<std::string> LanManagerProbeNetwork::LMGetUserGroups(const std::string& server, const std::string& user) {
  return lan_.LMGetUserGroups(server, user);
}

// Only the Active Directory factory gets the time-out. The GroupWise factory yields null, so with
// these layers cGWCreateSession returns false and GW is never detected.
DirectoryLayers SystemDirectoryLayers(std::chrono::milliseconds adsi_timeout) {
  DirectoryLayers layers;
  layers.netware = [] { return std::make_unique<NoNetWareClient>(); };
  layers.active_directory = [adsi_timeout] { return std::make_unique<LdapActiveDirectory>(adsi_timeout); };
  // No GroupWise client is installed on these machines: the session cannot be made.
  layers.groupwise = [] { return std::unique_ptr<GroupWiseSession>(); };
  return layers;
}

// Periods are dropped first; then CN= and OU= components are joined with periods and DC=
// components are skipped. For CN=Sales,OU=Groups,DC=corp,DC=com: CN= at 0 and OU= at 9 give Sales,
// trimmed and without its comma. OU= at 9 and DC= at 19 give Groups. No CN= or OU= follows, so the
// result is Sales.Groups.
std::string cADSIParse(std::string_view path) {
  std::string text;
  for (const char c : path) {
    if (c != '.') text += c;
  }
  const std::string upper = UpperCase(text);
  std::size_t at = upper.find("CN=");
  // Only a path without any CN= starts at its first OU=.
  if (at == std::string::npos) at = upper.find("OU=");
  std::string name;
  while (at != std::string::npos) {
    const std::size_t start = at + kMarkerLength;
    const std::size_t end = FindMarker(upper, start, {"CN=", "OU=", "DC="});
    std::string component = Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!component.empty() && component.back() == ',') component.pop_back();
    if (!name.empty()) name += '.';
    name += component;
    // The next start skips over DC= markers but still picks up a CN= or OU= after them; when none
    // is left, the loop ends.
    at = end == std::string::npos ? end : FindMarker(upper, end, {"CN=", "OU="});
  }
  return name;
}

// Policy, network, results and log are held by reference and must outlive the probes; init_message
// may be empty.
DirectoryProbes::DirectoryProbes(const ClientPolicy& policy, ProbeNetwork& network, DirectoryLayers layers,
                                 DirectoryMemberships& results, LogWriter& log,
                                 std::function<void(std::string_view)> init_message)
    : policy_(policy),
      network_(network),
      layers_(std::move(layers)),
      results_(results),
      log_(log),
      init_message_(std::move(init_message)) {}

void DirectoryProbes::cInitNDS() {
  Guarded(log_, "cInitNDS", [&] {
    // Cleared before the probe, so a disabled or failing NDS run leaves no home directory from an
    // earlier run.
    results_.NDSHomeDirectory.clear();
    cIsNDSAvailable();
  });
}

void DirectoryProbes::cInitDomain() {
  Guarded(log_, "cInitDomain", [&] {
    if (init_message_) init_message_("Checking for NT/2000/XP Domain ...");
    cIsDomainAvailable();
  });
}

void DirectoryProbes::cInitADSI() {
  Guarded(log_, "cInitADSI", [&] {
    if (init_message_) init_message_("Checking for Active Directory Services ...");
    cIsADSIAvailable();
  });
}

void DirectoryProbes::cInitGW() {
  Guarded(log_, "cInitGW", [&] {
    if (init_message_) init_message_("Checking for Groupwise Address Book Services ...");
    cIsGWAvailable();
  });
}

// ---- Windows domain ----

void DirectoryProbes::cIsDomainAvailable() {
  Guarded(log_, "cIsDomainAvailable", [&] {
    Trace(policy_.DomainEnabled ? "DOMAIN: Control panel enabled." : "DOMAIN: Control panel disabled.");
    // DomainGroups is not cleared here: each run adds to the list, and InsertUnique keeps repeats
    // out.
    results_.DomainDetected = false;
    if (!policy_.DomainEnabled) return;

    const std::string& names_text = policy_.DomainNames;
    if (Trim(names_text).empty()) {
      Trace("DOMAIN: Domain names not specified.");
    } else {
      Trace("DOMAIN: Domain names specified are " + names_text);
    }
    if (!network_.LMIsAPIAvailable()) {
      Trace("DOMAIN: Network not available.");
      return;
    }
    Trace("DOMAIN: Network available.");
    const std::vector<std::string> names = cStringToStrings(names_text, ';');
    if (names.empty()) return;
    Trace("DOMAIN: Default domain is " + names.front());

    // A configured server is used as given. Only when none is set is the controller of the first
    // listed domain looked up, with its leading backslashes stripped.
    if (!Trim(policy_.DomainServer).empty()) {
      results_.DefaultDomainServer = policy_.DomainServer;
      Trace("DOMAIN: Default domain server specified is " + policy_.DomainServer);
    } else {
      try {
        results_.DefaultDomainServer = WithoutLeadingBackslashes(network_.LMGetDCName(names.front()));
        if (results_.DefaultDomainServer.empty()) {
          Trace("DOMAIN: Default domain server detection failed.");
        } else {
          Trace("DOMAIN: Default domain server detected is " + results_.DefaultDomainServer);
        }
      } catch (...) {
        Trace("DOMAIN: Detect default domain server failure.");
      }
    }

    // Each domain is handled on its own: the first uses the default server and the rest look up
    // their own controller. A domain with no server or a failed group read is skipped without
    // stopping the others. DomainDetected turns true once any group read succeeds, even one that
    // returns no groups.
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string domain = WithoutPeriods(names[i]);
      std::string server;
      if (i == 0) {
        server = results_.DefaultDomainServer;
      } else {
        try {
          server = WithoutLeadingBackslashes(network_.LMGetDCName(domain));
        } catch (...) {
          Trace("DOMAIN: Get user groups domain controller failure.");
        }
      }
      if (server.empty()) continue;
      try {
        for (const auto& group : network_.LMGetUserGroups("\\\\" + server, network_.LMGetDefaultUser())) {
          std::string name = WithoutPeriods(group);
          // With DomainAlwaysInclude, each group is qualified by its domain written without
          // periods, so Staff in CORP becomes Staff.CORP.
          if (policy_.DomainAlwaysInclude) name += "." + domain;
          InsertUnique(results_.DomainGroups, name);
        }
        results_.DomainDetected = true;
      } catch (...) {
        Trace("DOMAIN: Get user groups failure.");
      }
    }

    // The full name is looked up only on the default server, for the same default user whose
    // groups were read.
    if (results_.DefaultDomainServer.empty()) return;
    try {
      const std::string user = network_.LMGetDefaultUser();
      if (!user.empty()) Trace("DOMAIN: Default user is " + user);
      results_.DomainFullName = network_.LMGetUserFullName(results_.DefaultDomainServer, user);
      if (results_.DomainFullName.empty()) {
        Trace("DOMAIN: Automatic full name detection failed.");
      } else {
        Trace("DOMAIN: Automatic full name detected is " + results_.DomainFullName);
      }
    } catch (...) {
      Trace("DOMAIN: Automatic full name detection failure.");
    }
  });
}

// ---- NetWare NDS ----

void DirectoryProbes::cInitNWBase() {
  // Any earlier client is dropped first. nwbase_found_nds_ caches whether both the network and NDS
  // were there, for cGetNDSFullName.
  Guarded(log_, "cInitNWBase", [&] {
    nwbase_.reset();
    nwbase_found_nds_ = false;
    if (layers_.netware) nwbase_ = layers_.netware();
    if (nwbase_) nwbase_found_nds_ = nwbase_->NetAvailable() && nwbase_->NDSAvailable();
  });
}

void DirectoryProbes::FreeNWBase() {
  nwbase_.reset();
  nwbase_found_nds_ = false;
}

// Needs nwbase_ set. It resets the name context to the root, with the flags and typeless names,
// before the calls that read by user name.
void DirectoryProbes::NDSRootContext() {
  nwbase_->NWDSSetContext("[root]");
  nwbase_->AddContextFlags(kNDSContextFlags);
  nwbase_->SetTypelessNames(true);
}

void DirectoryProbes::cIsNDSAvailable() {
  Guarded(log_, "cIsNDSAvailable", [&] {
    Trace(policy_.NDSEnabled ? "NDS: Control panel enabled." : "NDS: Control panel disabled.");
    results_.NDSDetected = false;
    if (!policy_.NDSEnabled) return;

    if (!nwbase_) cInitNWBase();
    if (!nwbase_) return;
    Trace("NDS: Initialized");
    if (!nwbase_->NetAvailable()) {
      Trace("NDS: Network not available.");
      return;
    }
    Trace("NDS: Network available.");
    if (!nwbase_->NDSAvailable()) return;
    Trace("NDS: Directory services detected.");
    results_.NDSDetected = true;

    try {
      NDSRootContext();
      results_.NDSUser = nwbase_->NWDSWhoAmI();
      // NDSEntries is reset to an empty list only after the user is known, so an unset value tells
      // a failed lookup apart from a user with no entries.
      results_.NDSEntries.emplace();
      Trace("NDS: Context user is " + results_.NDSUser);
    } catch (...) {
      Trace("NDS: Context user detection failed.");
      return;
    }
    auto& entries = *results_.NDSEntries;
    const std::string& user = results_.NDSUser;

    // When included, the context comes first in the entries: for user jsmith.sales.acme it is
    // sales.acme.
    if (policy_.NDSExcludeContexts) {
      Trace("NDS: Contexts are control panel excluded.");
    } else {
      Trace("NDS: Contexts are included.");
      // A user at the root has no context to add.
      if (const auto dot = user.find('.'); dot != std::string::npos) entries.push_back(user.substr(dot + 1));
    }

    if (policy_.NDSExcludeGroups) {
      Trace("NDS: Groups are control panel excluded.");
    } else {
      Trace("NDS: Groups are included.");
      try {
        auto groups = nwbase_->NWDSReadValues(user, "Group Membership");
        // Groups are sorted ignoring case, keeping the read order among names that differ only in
        // case, and are appended after the context.
        std::stable_sort(groups.begin(), groups.end(),
                         [](const std::string& a, const std::string& b) { return UpperCase(a) < UpperCase(b); });
        Trace("NDS: " + std::to_string(groups.size()) + " groups detected.");
        entries.insert(entries.end(), groups.begin(), groups.end());
      } catch (...) {
        Trace("NDS: Get user groups failed.");
      }
    }

    results_.NDSHomeDirectory.clear();
    try {
      NDSRootContext();
      const NetWareHomeDirectory home = nwbase_->NWDSReadHomeDirectory(user);
      const auto parsed = nwbase_->NWParsePath(home.volume_object + ":" + home.path);
      if (parsed && !parsed->volume.empty()) {
        // The volume object is cut at its first period, so SRV1_VOL1.sales.acme gives SRV1_VOL1.
        // The +1 below also removes the separator after the server name.
        std::string volume = parsed->volume.substr(0, parsed->volume.find('.'));
        // A volume object SRV1_VOL1 on the server SRV1 is the volume VOL1.
        if (!parsed->server.empty()) {
          if (const auto at = volume.find(parsed->server); at != std::string::npos) {
            volume.erase(at, parsed->server.size() + 1);
          }
        }
        results_.NDSHomeDirectory = "\\\\" + parsed->server + "\\" + volume + "\\" + parsed->path;
        Trace("NDS: Home directory " + results_.NDSHomeDirectory);
      }
    } catch (...) {
      results_.NDSHomeDirectory.clear();
      Trace("NDS: Home directory failed.");
    }
  });
}

// Returns the name unchanged unless a better one is found. A non-blank NDS Full Name that differs
// from the name, ignoring case and surrounding blanks, wins. Otherwise the bindery IDENTIFICATION
// property is used, read only when the client supports it. Without a client, nothing is read.
std::string DirectoryProbes::cGetNDSFullName(const std::string& name) {
  std::string result = name;
  Guarded(log_, "cGetNDSFullName", [&] {
    if (!nwbase_) return;
    if (nwbase_found_nds_) {
      std::optional<std::string> value;
      try {
        const auto values = nwbase_->NWDSReadValues(name, "Full Name");
        value = values.empty() ? std::string() : values.front();
      } catch (...) {
        // Not readable: the bindery may still know the name.
      }
      if (value && !Trim(*value).empty() && !SameNoCase(Trim(*value), Trim(name))) {
        result = *value;
        return;
      }
    }
    if (nwbase_->HasReadPropertyValue()) {
      if (auto identification = nwbase_->NWReadPropertyValue(name, "IDENTIFICATION", 1)) result = *identification;
    }
  });
  return result;
}

// ---- Active Directory ----

ActiveDirectory& DirectoryProbes::Directory() {
  // Made on first use; with no factory, or one that yields null, it throws instead of returning.
  if (!directory_ && layers_.active_directory) directory_ = layers_.active_directory();
  if (!directory_) throw std::runtime_error("No directory client");
  return *directory_;
}

bool DirectoryProbes::cADSIProviderAvailable() {
  bool available = false;
  Guarded(log_, "cADSIProviderAvailable", [&] { available = Directory().ProviderAvailable(); });
  return available;
}

// Not guarded: a failed bind throws to the caller.
DirectoryObject DirectoryProbes::cADSIBindObject(const std::string& path) { return Directory().Bind(path); }

DirectoryObject DirectoryProbes::cADSIBindUser(const std::string& path) {
  DirectoryObject object = cADSIBindObject(path);
  // Only user objects pass, so the full name and groups are never read from another kind of
  // object.
  if (!object.IsUser()) throw std::runtime_error("Not a user object: " + path);
  return object;
}

std::string DirectoryProbes::cADSIGetUserPath(const std::string& provider, const std::string& host,
                                              const std::string& account) {
  std::string path;
  Guarded(log_, "cADSIGetUserPath", [&] {
    try {
      // A DirectoryQueryError leaves the path empty, which cADSIPathToGroups reports as no user
      // path for the host.
      path = Directory().QueryPath(provider, host, account);
    } catch (const DirectoryQueryError&) {
      // A query that cannot run finds nobody.
      path.clear();
    }
  });
  return path;
}

std::string DirectoryProbes::cADSIGetUserFullName(const std::string& user_path) {
  std::string name;
  Guarded(log_, "cADSIGetUserFullName", [&] {
    const DirectoryObject user = cADSIBindUser(user_path);
    if (user.full_name) {
      name = *user.full_name;
    } else {
      Trace("ADSI: User fullname property not set");
    }
  });
  return name;
}

std::vector<std::string> DirectoryProbes::cADSIGetUserGroups(const std::string& user_path) {
  std::vector<std::string> groups;
  Guarded(log_, "cADSIGetUserGroups", [&] {
    const DirectoryObject user = cADSIBindUser(user_path);
    // cADSIParse reduces each group's distinguished name to its CN and OU parts joined with
    // periods.
    Directory().EnumerateGroups(user, [&](const std::string& group_path) { groups.push_back(cADSIParse(group_path)); });
  });
  return groups;
}

void DirectoryProbes::cADSIPathToGroups(const std::string& user_path, const std::string& host) {
  Guarded(log_, "cADSIPathToGroups", [&] {
    if (user_path.empty()) {
      Trace("ADSI: Unable to query the user path for " + host);
      return;
    }
    Trace("ADSI: User path for " + host + " detected as " + user_path);
    // Only the first full name found across hosts and providers is kept.
    if (results_.ADSIFullName.empty()) {
      const std::string name = cADSIGetUserFullName(user_path);
      if (!name.empty()) {
        results_.ADSIFullName = name;
        Trace("ADSI: Full name for " + user_path + " detected as " + name);
      }
    }
    const std::vector<std::string> groups = cADSIGetUserGroups(user_path);
    if (groups.empty()) {
      Trace("ADSI: No groups detected for " + user_path);
    } else {
      Trace("ADSI: Groups detected for " + user_path + " is " + std::to_string(groups.size()));
    }
    for (const auto& group : groups) InsertUnique(results_.ADSIGroups, group);
    // ADSIDetected is set once a user path was found and its groups were read, even when none came
    // back.
    results_.ADSIDetected = true;
  });
}

void DirectoryProbes::cIsADSIAvailable() {
  Guarded(log_, "cIsADSIAvailable", [&] {
    Trace(policy_.ADSIEnabled ? "ADSI: Control panel enabled." : "ADSI: Control panel disabled.");
    results_.ADSIDetected = false;
    if (!policy_.ADSIEnabled) return;

    // A fresh directory client: its time-out bounds every query of this run.
    directory_.reset();
    if (!cADSIProviderAvailable()) {
      Trace("ADSI: Network not available.");
      return;
    }
    Trace("ADSI: Network available.");
    if (Trim(policy_.ADSIHosts).empty()) {
      Trace("ADSI: Domain name not specified.");
      return;
    }
    Trace("ADSI: Hosts specified are " + policy_.ADSIHosts);
    const std::string account = network_.LMGetDefaultUser();
    for (const auto& entry : cStringToStrings(policy_.ADSIHosts, ';')) {
      const std::string host = Trim(entry);
      // Each host is queried through LDAP and then the global catalog for the same account, and
      // both results merge into one group list.
      cADSIPathToGroups(cADSIGetUserPath("LDAP", host, account), host);
      cADSIPathToGroups(cADSIGetUserPath("GC", host, account), host);
    }
  });
  // Its links are not kept beyond the probe.
  directory_.reset();
}

// ---- GroupWise ----

bool DirectoryProbes::cGWCreateSession() {
  Guarded(log_, "cGWCreateSession", [&] {
    // The session is made once and reused by later calls.
    if (!gw_session_ && layers_.groupwise) gw_session_ = layers_.groupwise();
  });
  return gw_session_ != nullptr;
}

// GroupWise counts as usable only if the account has an owner whose display name can be read; the
// name itself is not kept here.
bool DirectoryProbes::cGWObjectsAvailable() {
  if (!gw_account_) return false;
  try {
    const auto owner = gw_account_->Owner();
    if (!owner) return false;
    owner->DisplayName();
    return true;
  } catch (...) {
    return false;
  }
}

std::string DirectoryProbes::cGWGetUserDisplayName() {
  try {
    if (const auto owner = gw_account_ ? gw_account_->Owner() : nullptr) return owner->DisplayName();
  } catch (...) {
  }
  return {};
}

std::string DirectoryProbes::cGWGetUserEMailAddress() {
  try {
    if (const auto owner = gw_account_ ? gw_account_->Owner() : nullptr) return owner->EMailAddress();
  } catch (...) {
  }
  return {};
}

// Returns no value when there is no account or the search cannot run, and an empty list when no
// group holds the address. Addresses are compared trimmed and in upper case. Collections count
// from 1. A group is added once, at its first matching member, and a failing member, entry or book
// is skipped.
std::optional<std::vector<std::string>> DirectoryProbes::cGWGetUserGroups(const std::string& email_address) {
  std::optional<std::vector<std::string>> result;
  Guarded(log_, "cGWGetUserGroups", [&] {
    if (!gw_account_) throw std::runtime_error("No GroupWise account");
    const std::string address = UpperCase(Trim(email_address));
    std::vector<std::string> groups;
    const std::int32_t books = gw_account_->Count(GWCollection::kAddressBooks);
    for (std::int32_t b = 1; b <= books; ++b) {
      try {
        const auto book = gw_account_->Item(GWCollection::kAddressBooks, b);
        if (!book || book->ObjType() != kGWObjTypeAddressBook) continue;
        const std::int32_t entries = book->Count(GWCollection::kAddressBookEntries);
        for (std::int32_t e = 1; e <= entries; ++e) {
          try {
            const auto entry = book->Item(GWCollection::kAddressBookEntries, e);
            if (!entry || entry->ObjType() != kGWObjTypeGroup) continue;
            const std::int32_t members = entry->Count(GWCollection::kMembers);
            for (std::int32_t m = 1; m <= members; ++m) {
              bool listed = false;
              try {
                const auto member = entry->Item(GWCollection::kMembers, m);
                listed = member && UpperCase(Trim(member->EMailAddress())) == address;
              } catch (...) {
                continue;
              }
              if (listed) {
                groups.push_back(entry->DisplayName());
                break;
              }
            }
          } catch (...) {
            // This entry only.
          }
        }
      } catch (...) {
        // This address book only.
      }
    }
    result = std::move(groups);
  });
  return result;
}

void DirectoryProbes::cIsGWAvailable() {
  Guarded(log_, "cIsGWAvailable", [&] {
    Trace(policy_.GWEnabled ? "GW: Control panel enabled." : "GW: Control panel disabled.");
    results_.GWDetected = false;
    if (!policy_.GWEnabled) return;

    if (!cGWCreateSession()) {
      Trace("GW: Network not available.");
      return;
    }
    Trace("GW: Network available.");
    // Every later read goes through this account; without it, the probe ends with GW not detected.
    gw_account_ = gw_session_->Login("", "");
    if (!gw_account_ || !cGWObjectsAvailable()) return;
    results_.GWDisplayName = cGWGetUserDisplayName();
    results_.GWEMailAddress = cGWGetUserEMailAddress();
    // GWDetected follows whether the group search ran, not whether it found any groups.
    results_.GWGroups = cGWGetUserGroups(results_.GWEMailAddress);
    if (results_.GWGroups) {
      results_.GWDetected = true;
      Trace("GW: Addressbook detected.");
    } else {
      Trace("GW: Addressbook not detected.");
    }
  });
}

}  // namespace tavrel::client
