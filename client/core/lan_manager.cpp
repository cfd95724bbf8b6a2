#include "client/core/lan_manager.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "client/core/guard.h"
#include "client/core/text_helpers.h"

namespace tavrel::client {
namespace {

// The account domain's buffer held 15 characters and its terminator.
constexpr std::size_t kMaxAccountDomain = 15;

}  // namespace

LanManager::LanManager(platform::NetworkAccountSource& source, LogWriter& log) : source_(source), log_(log) {
  available_ = cInitializeAPI();
}

bool LanManager::cInitializeAPI() {
  bool loaded = false;
  Guarded(log_, "cInitializeAPI", [&] {
    samba_ = source_.Samba();
    loaded = samba_.has_value();
  });
  return loaded;
}

std::int32_t LanManager::LMGetMajorVersion() const {
  struct utsname names {};
  if (::uname(&names) != 0) return 0;
  return static_cast<std::int32_t>(std::strtol(names.release, nullptr, 10));
}

std::string LanManager::LMGetDefaultUser() {
  std::string user = source_.LoggedOnUser();
  // A domain account through winbind reads "DOMAIN\user"; the network user name is the last part.
  if (samba_) {
    const std::string separator = samba_->WinbindSeparator();
    const auto cut = user.find(separator);
    if (cut != std::string::npos) user.erase(0, cut + separator.size());
  }
  return user;
}

std::string LanManager::LMGetDefaultComputerName() { return source_.HostName(); }

std::string LanManager::NetbiosName() {
  std::string name = samba_ ? samba_->NetbiosName() : std::string();
  if (name.empty()) name = source_.HostName();
  name = UpperCase(name);
  if (name.size() > kMaxAccountDomain) name.resize(kMaxAccountDomain);
  return name;
}

std::optional<LanManager::WorkstationUser> LanManager::WorkstationUserInfo() {
  if (!available_) return std::nullopt;
  const std::string user = source_.LoggedOnUser();
  if (user.empty()) return std::nullopt;
  const std::string separator = samba_->WinbindSeparator();
  const auto cut = user.find(separator);
  if (cut != std::string::npos && cut > 0) {
    // Logged on by a domain controller that the machine does not name.
    return WorkstationUser{user.substr(0, cut), {}};
  }
  const std::string local = NetbiosName();
  return WorkstationUser{local, local};
}

std::string LanManager::TokenAccountDomain() {
  std::string domain;
  const std::string user = source_.LoggedOnUser();
  if (samba_) {
    const auto cut = user.find(samba_->WinbindSeparator());
    if (cut != std::string::npos) domain = user.substr(0, cut);
  }
  if (domain.empty()) domain = NetbiosName();
  return domain.size() <= kMaxAccountDomain ? domain : std::string();
}

std::string LanManager::LMGetDefaultDomain() {
  if (!default_domain_.empty()) return default_domain_;
  std::string domain;
  if (const auto info = WorkstationUserInfo()) {
    domain = info->logon_domain;
    if (SameText(info->logon_domain, info->logon_server)) domain = LMGetDefaultDomainName();
  }
  if (domain.empty()) domain = TokenAccountDomain();
  if (domain.empty() && available_) domain = samba_->Workgroup();
  if (!domain.empty()) default_domain_ = domain;
  return domain;
}

std::string LanManager::LMGetDefaultWorkgroup() { return available_ ? UpperCase(samba_->Workgroup()) : std::string(); }

std::string LanManager::LMGetAuthenticatingAgent() { return {}; }

std::string LanManager::LMGetDefaultDomainName() {
  // A machine joined to a domain names it as its workgroup.
  if (!available_) return {};
  const std::string security = samba_->Security();
  if (security != "domain" && security != "ads") return {};
  return UpperCase(samba_->Workgroup());
}

std::string LanManager::LMGetDCName(const std::string& domain) {
  const std::string key = UpperCase(domain);
  if (const auto it = controllers_.find(key); it != controllers_.end() && !it->second.empty()) return it->second;
  std::string controller;
  if (available_) {
    // Asked afresh on every miss: the configuration may name a controller by now.
    if (auto config = source_.Samba()) samba_ = std::move(config);
    const std::string security = samba_->Security();
    const bool member = security == "domain" || security == "ads";
    const bool ours = SameText(domain, samba_->Workgroup()) || (!samba_->Realm().empty() && SameText(domain, samba_->Realm()));
    const std::string server = samba_->PasswordServer();
    if (member && ours && !server.empty()) controller = "\\\\" + server;
  }
  // Entered also when empty: an empty entry is asked again next time.
  controllers_[key] = controller;
  return controller;
}

std::string LanManager::LMGetUserFullName(const std::string& server, const std::string& user) {
  if (!available_) return {};
  // The account database answers for every domain; the controller is still looked up (and
  // cached) as the question names it.
  if (server.empty()) LMGetDCName(LMGetDefaultDomain());
  const std::string name = user.empty() ? LMGetDefaultUser() : user;
  return source_.UserFullName(name).value_or("");
}

std::vector<std::string> LanManager::LMGetUserGroups(const std::string& server, const std::string& user) {
  if (!available_) return {};
  if (server.empty()) LMGetDCName(LMGetDefaultDomain());
  return source_.UserGroups(user).value_or(std::vector<std::string>{});
}

}  // namespace tavrel::client
