#pragma once
// What the two server programs share: the life-cycle options from the command line, with the
// installation of the server's services.
#include <optional>
#include <vector>

#include "platform/program_usage.h"
#include "server/life/life_cycle.h"

namespace tavrel::server {

LifeOptions MakeLifeOptions(int argc, char** argv);

// Names on standard error each switch the program does not know, as the clients do; the start
// goes on without it. A data folder not written as "/DATA=folder" (an empty value, "/DATA:x",
// "/DATAA=x") refuses the start with exit code 2: the server would otherwise make new, empty
// tables in its default folder and serve from those.
std::optional<int> RefuseBadServerSwitches(int argc, char** argv, const platform::ProgramUsage& usage);

}  // namespace tavrel::server
