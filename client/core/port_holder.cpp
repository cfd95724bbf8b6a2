/*
 * Finds who holds a UDP port by reading the kernel's IPv4 socket table, then its IPv6 one, and
 * naming the user whose uid owns the first socket bound to that port.
 */
#include "client/core/port_holder.h"

#include <pwd.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace tavrel::client {
namespace {

std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  // When the entry does not fit this buffer, getpwuid_r fails and the numeric "uid N" text is
  // used.
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace

std::optional<PortHolder> UdpPortHolder(std::uint16_t port, const std::string& proc) {
  for (const char* table : {"/net/udp", "/net/udp6"}) {
    // A table that cannot be opened yields no lines, so it is passed over rather than reported.
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      // The port is the hex text after the last colon, so a local address ending ":0035" gives
      // port 53; text that cannot be read skips the line.
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      unsigned long local_port = 0;
      try {
        local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
      } catch (const std::exception&) {
        continue;
      }
      if (local_port == port) return PortHolder{uid, UserName(static_cast<uid_t>(uid))};
    }
  }
  return std::nullopt;
}

}  // namespace tavrel::client
