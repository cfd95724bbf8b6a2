#pragma once
// Who sent a loopback datagram, or who is at the other end of a loopback link: the owner of the
// sending socket, read from the kernel's socket table. A receiver that takes datagrams only from trusted users checks it, since any
// local user can send to a loopback port.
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

// The owner of the loopback TCP socket whose own port is `port` and whose other end is port
// `remote_port` (the peer of a loopback link accepted on `remote_port`), read from `table`
// (/proc/net/tcp) and its IPv6 twin; nullopt when no such socket is listed.
std::optional<uid_t> TcpPeerOwner(std::uint16_t port, std::uint16_t remote_port,
                                  const std::string& table = "/proc/net/tcp");

// The id of the account `name`; nullopt when there is none.
std::optional<uid_t> AccountId(const std::string& name);

}  // namespace tavrel::platform
