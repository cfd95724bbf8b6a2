/*
 * Answers the account questions through the C library's reentrant passwd and group lookups, so the
 * results come from whichever account databases the name service is set to use. Every lookup goes
 * through LookUp. The full name and the groups both start from the entry that getpwnam_r finds,
 * and Samba only parses the configured smb.conf path.
 */
#include "platform/network_account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tavrel::platform {
namespace {

// Cap for the doubling from 16384: the last try is at 1 MiB, and an ERANGE there ends in failure.
constexpr std::size_t kMaxBuffer = 1u << 20;

// getpw*_r / getgr*_r with a buffer that grows while the entry does not fit.
template <typename Entry, typename Call>
bool LookUp(Entry& entry, std::vector<char>& buffer, Call&& call) {
  buffer.resize(16384);
  while (true) {
    Entry* result = nullptr;
    const int rc = call(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A missing entry gives 0 with a null result, so it fails just as an error does.
    return rc == 0 && result != nullptr;
  }
}

}  // namespace

std::string LinuxNetworkAccountSource::LoggedOnUser() {
  struct passwd pw {};
  std::vector<char> buffer;
  const uid_t uid = ::getuid();
  if (!LookUp(pw, buffer, [uid](passwd* e, char* b, std::size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); }))
    return {};
  return pw.pw_name != nullptr ? pw.pw_name : "";
}

std::string LinuxNetworkAccountSource::HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is held back so that the zero-filled array stays terminated even if the name is
  // truncated.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::string host(name);
  const auto dot = host.find('.');
  // "build7.example.org" becomes "build7".
  if (dot != std::string::npos) host.resize(dot);
  return host;
}

std::optional<std::string> LinuxNetworkAccountSource::UserFullName(const std::string& user) {
  if (user.empty()) return std::nullopt;
  struct passwd pw {};
  std::vector<char> buffer;
  if (!LookUp(pw, buffer, [&user](passwd* e, char* b, std::size_t n, passwd** r) {
        return ::getpwnam_r(user.c_str(), e, b, n, r);
      }))
    return std::nullopt;
  std::string gecos = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
  // A comment "Build Robot,Room 4" yields "Build Robot"; an empty comment yields an empty string,
  // not nullopt.
  const auto comma = gecos.find(',');
  if (comma != std::string::npos) gecos.resize(comma);
  return gecos;
}

std::optional<std::vector<std::string>> LinuxNetworkAccountSource::UserGroups(const std::string& user) {
  if (user.empty()) return std::nullopt;
  struct passwd pw {};
  std::vector<char> buffer;
  if (!LookUp(pw, buffer, [&user](passwd* e, char* b, std::size_t n, passwd** r) {
        return ::getpwnam_r(user.c_str(), e, b, n, r);
      }))
    return std::nullopt;
  std::vector<gid_t> gids(64);
  int count = static_cast<int>(gids.size());
  while (::getgrouplist(user.c_str(), pw.pw_gid, gids.data(), &count) < 0) {
    // A failed call sets count to the size it needs. A count that did not grow, or one past 65536,
    // gives an empty list rather than nullopt.
    if (count <= static_cast<int>(gids.size()) || count > 65536) return std::vector<std::string>{};
    gids.resize(static_cast<std::size_t>(count));
  }
  gids.resize(static_cast<std::size_t>(count));
  std::vector<std::string> names;
  for (const gid_t gid : gids) {
    struct group gr {};
    std::vector<char> gbuffer;
    // A group id with no name in the database is skipped, so the list can be shorter than the ids.
    if (LookUp(gr, gbuffer, [gid](group* e, char* b, std::size_t n, group** r) { return ::getgrgid_r(gid, e, b, n, r); }) &&
        gr.gr_name != nullptr)
      names.emplace_back(gr.gr_name);
  }
  return names;
}

std::optional<SambaConfig> LinuxNetworkAccountSource::Samba() { return SambaConfig::Load(smb_conf_path_); }

}  // namespace tavrel::platform
