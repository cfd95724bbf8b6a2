#pragma once
// Small system helpers of the server: version, addresses, memory, socket error texts and
// unique ids.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::server {

class ServerLog;

// The platform id the server reports: 2, the family whose behaviour it keeps.
int cGetWindowsVersion();
// The program's version, four numbers joined by ".".
std::string cGetVersion();
// The first IPv4 address of the host name, dotted; "0.0.0.0" when it cannot be resolved
// (then with an error line).
std::string cGetIPAddress(ServerLog& log);
// Every IPv4 address of the host name, dotted, in the resolver's order.
std::vector<std::string> cGetRoutes();
// The text before the first ":", or all of it.
std::string cExtractHost(std::string_view text);
// The whole number after the first ":"; 0 when there is none or it is not a whole number.
int cExtractPort(std::string_view text);
// 1 memory load (percent), 2 total and 3 available physical memory, 4 total and 5 available
// page file (memory plus swap), 6 total and 7 available address space, in KB; else 0.
std::int64_t cGlobalMemoryStatus(int selector);
// Raises the open-file soft limit to the hard limit: every link is a descriptor, and the
// default of 1024 would cap a server near a thousand clients. The limit in force afterwards.
std::uint64_t RaiseOpenFileLimit();
// The text of a socket error code, or the code in decimal digits.
std::string cGetWinsockText(int error_code);
// The socket error code for a system errno value (0 for one without a counterpart).
int WinsockErrorFromErrno(int error);
// A new GUID text, 38 characters, upper case; empty when none can be made.
std::string cCreateUniqueID();
// The packet-id length is fixed at that of a GUID text; true when the text is at least that
// long with "}" at its last place.
bool cIsUniqueID(std::string_view text);

}  // namespace tavrel::server
