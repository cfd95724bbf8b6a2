/*
 * Checks and splits server addresses written as a host with an optional ":port".
 * CheckServerAddress trims the text and returns either the address or a reason.
 * SplitLocationAddress splits without checking, and SameServer compares two texts through it, with
 * their hosts trimmed and upper-cased.
 */
#include "client/core/server_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "client/core/text_helpers.h"

namespace tavrel::client {
namespace {

constexpr std::size_t kLongestHostName = 253;
constexpr std::size_t kLongestLabel = 63;

// Any host made only of digits and dots goes to the IPv4 check, so "1.2.3" fails as no IPv4
// address instead of passing as a host name.
bool Numeric(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isdigit(c) != 0 || c == '.'; });
}

// Labels of letters, digits, "-" and "_" (names of Windows networks have them), split by single
// dots, none beginning or ending with "-".
bool HostName(std::string_view host) {
  if (host.size() > kLongestHostName) return false;
  std::size_t start = 0;
  // Running while start <= size lets a trailing dot produce an empty last label: "a.b." gives "a",
  // "b" and "", and so fails.
  while (start <= host.size()) {
    // npos is clamped to the end, so the last label runs to the end of the host and start moves
    // past size, which ends the loop.
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > kLongestLabel || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; }))
      return false;
    start = dot + 1;
  }
  return true;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

CheckedAddress CheckServerAddress(std::string_view text) {
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return {std::nullopt, "it gives no server address"};
  // Only the first colon splits: "h:80:1" leaves the port text "80:1", which fails the digit
  // check.
  const std::size_t colon = trimmed.find(':');
  const std::string host = trimmed.substr(0, colon);
  if (host.empty()) return {std::nullopt, "no host name or address comes before \":\""};
  if (Numeric(host)) {
    in_addr ignored{};
    if (::inet_pton(AF_INET, host.c_str(), &ignored) != 1) return {std::nullopt, Quoted(host) + " is no IPv4 address"};
  } else if (!HostName(host)) {
    return {std::nullopt, Quoted(host) + " is no host name (letters, digits, \"-\" and \".\") or IPv4 address"};
  }
  ServerAddress address{host, 0};
  if (colon != std::string::npos) {
    const std::string_view port = std::string_view(trimmed).substr(colon + 1);
    if (port.empty()) return {std::nullopt, "no port follows \":\""};
    std::int32_t number = 0;
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c) != 0; }) ||
        !ParseInt32(port, number))
      return {std::nullopt, Quoted(port) + " is no port number"};
    if (number < 1 || number > 65535) return {std::nullopt, "the port " + std::string(port) + " is not between 1 and 65535"};
    address.port = number;
  }
  return {std::move(address), {}};
}

ServerAddress SplitLocationAddress(std::string_view text) {
  const std::size_t colon = text.find(':');
  ServerAddress address{std::string(text.substr(0, colon)), 0};
  // A failed parse resets the port to 0, so "h:x" gives host "h" and port 0.
  if (colon != std::string_view::npos && !ParseInt32(text.substr(colon + 1), address.port)) address.port = 0;
  return address;
}

bool SameServer(std::string_view a, std::string_view b, std::int32_t default_port) {
  const auto endpoint = [default_port](std::string_view text) {
    ServerAddress address = SplitLocationAddress(Trim(text));
    address.host = UpperCase(Trim(address.host));
    // The 0 of a missing port becomes default_port, so with a default of 80, "srv" and "SRV:80"
    // name the same server.
    if (address.port < 1 || address.port > 65535) address.port = default_port;
    return address;
  };
  const ServerAddress first = endpoint(a);
  const ServerAddress second = endpoint(b);
  // Two empty hosts never count as the same server.
  return !first.host.empty() && first.host == second.host && first.port == second.port;
}

}  // namespace tavrel::client
