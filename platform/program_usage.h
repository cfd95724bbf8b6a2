#pragma once
// "--help" and "-h": every program prints how it is started and starts nothing. The text is its
// manual page's synopsis, which the build hands each program (program_usage.h of its own).
#include <string_view>

namespace tavrel::platform {

struct ProgramUsage {
  std::string_view name;
  std::string_view section;  // of its manual page
  std::string_view summary;
  // The switches of its command line; each further line a further form, the name first.
  std::string_view switches;
};

// True when an argument is "--help" or "-h".
bool AsksForHelp(int argc, const char* const* argv);

// The usage on standard output: "Usage: " and the forms, wrapped between switches, then the
// summary and the manual page. Returns the exit code, 0.
int PrintUsage(const ProgramUsage& usage);

}  // namespace tavrel::platform
