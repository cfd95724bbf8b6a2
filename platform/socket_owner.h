#pragma once
// Who sent a loopback datagram, or who is at the other end of a link from this machine: the
// owner of the sending socket, from the kernel. A receiver that takes datagrams or links only
// from trusted users checks it, since any local user can reach a loopback port.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tavrel::platform {

// The owner of the loopback UDP socket bound to `port` (or bound to every address), read from
// `table` (/proc/net/udp) and then from its IPv6 twin (`table` + "6", where dual-stack sockets
// are listed); nullopt when no such socket is listed.
std::optional<uid_t> UdpSocketOwner(std::uint16_t port, const std::string& table = "/proc/net/udp");
// Every such socket's owner by port, from one read of both tables (for a reader that checks many
// datagrams at once).
std::map<std::uint16_t, uid_t> UdpSocketOwners(const std::string& table = "/proc/net/udp");

// The owner of the socket at the other end of the connected TCP socket `fd`, when that end is on
// this machine: the kernel's socket diagnostics are asked for the one established socket whose
// four addresses and ports mirror this connection's, so that no other row (another address, a
// closing socket of an earlier connection) can stand in for it. nullopt when no such socket is
// found or the kernel cannot be asked.
std::optional<uid_t> TcpPeerOwner(int fd);

// The account the server package creates and runs the service as.
inline constexpr char kServiceAccount[] = "tavrel";

// The id of the account `name`; nullopt when there is none.
std::optional<uid_t> AccountId(const std::string& name);
// The id of the group `name`; nullopt when there is none.
std::optional<gid_t> GroupId(const std::string& name);

}  // namespace tavrel::platform
