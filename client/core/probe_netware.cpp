/*
 * Implements the NetWare client for machines that have none. Every context, identity and directory
 * read throws a runtime_error, while the path parser and the bindery property read answer nullopt
 * instead.
 */
#include "client/core/probe_netware.h"

#include <stdexcept>

namespace tavrel::client {
namespace {

// Marked noreturn, so the members that return a value can end in it without a return statement.
[[noreturn]] void NoClient() { throw std::runtime_error("No NetWare client"); }

}  // namespace

void NoNetWareClient::NWDSSetContext(std::string_view) { NoClient(); }
void NoNetWareClient::AddContextFlags(std::uint32_t) { NoClient(); }
void NoNetWareClient::SetTypelessNames(bool) { NoClient(); }
std::string NoNetWareClient::NWDSWhoAmI() { NoClient(); }
std::vector<std::string> NoNetWareClient::NWDSReadValues(std::string_view, std::string_view) { NoClient(); }
NetWareHomeDirectory NoNetWareClient::NWDSReadHomeDirectory(std::string_view) { NoClient(); }
std::optional<NetWarePath> NoNetWareClient::NWParsePath(std::string_view) { return std::nullopt; }
std::optional<std::string> NoNetWareClient::NWReadPropertyValue(std::string_view, std::string_view, int) {
  return std::nullopt;
}

}  // namespace tavrel::client
