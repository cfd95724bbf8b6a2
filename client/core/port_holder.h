#pragma once
// Who holds a UDP port of this machine: the start-up names the user whose program took the
// peer ports, so that a second user of the machine learns why the protocol is not available.
#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::client {

struct PortHolder {
  unsigned long uid = 0;
  std::string name;  // "uid N" for a user without a name
};

// The user whose socket is bound to UDP `port` (IPv4 or IPv6), read from the kernel's socket
// tables under `proc`; nothing when no socket holds the port or the tables cannot be read.
std::optional<PortHolder> UdpPortHolder(std::uint16_t port, const std::string& proc = "/proc");

}  // namespace tavrel::client
