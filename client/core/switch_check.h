#pragma once
// What the client's switches say before it starts, on its command line and in the command file
// "/FILE" names: a switch the program does not know is named (and ignored, as ever), and a
// switch that names a server must give a server address, or the start is refused.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program_usage.h"

namespace tavrel::client {

struct SwitchCheck {
  std::vector<std::string> unknown;  // a sentence each, naming the switch but not its value
  std::string refused;               // why the start is refused; empty when it is not
};

// `arguments`: the program's parameters 1 to n; only those that begin with "/" are switches.
// `address_switches`: the switches whose value is a server address.
SwitchCheck CheckClientSwitches(std::span<char* const> arguments, const platform::ProgramUsage& usage,
                                std::span<const std::string_view> address_switches);

// Says on standard error, after the program's name, what CheckClientSwitches found; 2 (the exit
// code) when a switch was refused, nothing when the program may start.
std::optional<int> RefuseBadSwitches(int argc, char** argv, const platform::ProgramUsage& usage,
                                     std::span<const std::string_view> address_switches);

}  // namespace tavrel::client
