#pragma once
// A server's address as a location keeps it and the switches give it: a host name or dotted IPv4
// address, optionally ":" and a port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::client {

struct ServerAddress {
  std::string host;
  std::int32_t port = 0;  // 0: none given
};

// The address a text gives, or why it gives none: an empty text, a host that is neither a host
// name nor a dotted IPv4 address, a port that is no number from 1 to 65535. Blanks around the
// text do not count.
struct CheckedAddress {
  std::optional<ServerAddress> address;
  std::string why;  // a sentence, without its full stop; empty when the address is good
};
CheckedAddress CheckServerAddress(std::string_view text);

// A saved location's address as connecting reads it, whatever it holds: the host up to the first
// ":", and the port after it, 0 where there is none or it is no port.
ServerAddress SplitLocationAddress(std::string_view text);

// Whether two addresses name the same server: the same host, letter case aside, and the same
// port, an address without a port standing for `default_port`.
bool SameServer(std::string_view a, std::string_view b, std::int32_t default_port);

}  // namespace tavrel::client
