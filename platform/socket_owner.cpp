#include "platform/socket_owner.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace tavrel::platform {

namespace {

// Local addresses a loopback sender's socket may be bound to, as the tables write them: the
// loopback address or every address (IPv4; IPv6 and dual-stack sockets in the "6" table).
bool LoopbackOrAny(const std::string& address) {
  return address == "0100007F" || address == "00000000" || address == "00000000000000000000000000000000" ||
         address == "0000000000000000FFFF00000100007F" || address == "00000000000000000000000001000000";
}

// The port of a table's "address:port" field.
std::optional<std::uint16_t> PortOf(const std::string& end) {
  const auto colon = end.find(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    const unsigned long port = std::stoul(end.substr(colon + 1), nullptr, 16);
    if (port > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(port);
  } catch (...) {
    return std::nullopt;
  }
}

// Calls `found(port, remote_port, uid)` for every loopback-or-any socket the table lists, until
// it returns true.
template <typename Found>
void ReadTable(const std::string& table, Found&& found) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    const auto local_port = PortOf(local);
    if (!local_port || !LoopbackOrAny(local.substr(0, local.find(':')))) continue;
    if (found(*local_port, PortOf(remote).value_or(0), static_cast<uid_t>(uid))) return;
  }
}

std::optional<uid_t> OwnerIn(std::uint16_t port, const std::string& table) {
  std::optional<uid_t> owner;
  ReadTable(table, [&](std::uint16_t local_port, std::uint16_t, uid_t uid) {
    if (local_port != port) return false;
    owner = uid;
    return true;
  });
  return owner;
}

}  // namespace

std::optional<uid_t> UdpSocketOwner(std::uint16_t port, const std::string& table) {
  if (auto owner = OwnerIn(port, table)) return owner;
  return OwnerIn(port, table + "6");
}

std::map<std::uint16_t, uid_t> UdpSocketOwners(const std::string& table) {
  std::map<std::uint16_t, uid_t> owners;
  for (const std::string& name : {table, table + "6"})
    ReadTable(name, [&](std::uint16_t port, std::uint16_t, uid_t uid) {
      owners.emplace(port, uid);
      return false;
    });
  return owners;
}

std::optional<uid_t> TcpPeerOwner(std::uint16_t port, std::uint16_t remote_port, const std::string& table) {
  std::optional<uid_t> owner;
  for (const std::string& name : {table, table + "6"}) {
    ReadTable(name, [&](std::uint16_t local_port, std::uint16_t peer_port, uid_t uid) {
      if (local_port != port || peer_port != remote_port) return false;
      owner = uid;
      return true;
    });
    if (owner) return owner;
  }
  return std::nullopt;
}

std::optional<uid_t> AccountId(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->pw_uid;
}

}  // namespace tavrel::platform
