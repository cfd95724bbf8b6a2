#pragma once
// "--help", "-h" and "--version": every program answers them and starts nothing, and refuses a
// switch it does not know in the forms people type for these. The usage is its manual page's
// synopsis, which the build hands each program (program_usage.h of its own).
#include <optional>
#include <string_view>

namespace tavrel::platform {

struct ProgramUsage {
  std::string_view name;
  std::string_view section;  // of its manual page
  std::string_view summary;
  // The switches of its command line; each further line a further form, the name first.
  std::string_view switches;
  std::string_view version;
};

// Whether the program hands its command line to Qt's widget application, which takes options
// of its own ("-platform", "-style", "-session" when a desktop session restores the program).
enum class ToolkitOptions { kNone, kQtGui };

// What the command line asks before anything starts, the first argument that asks it deciding:
// "--help" or "-h" prints the usage and "--version" the version on standard output (exit 0); a
// switch the program does not know that begins with "-", or "/?", "/H", "/HELP", "/VERSION"
// (any case, with or without a value), names itself and prints the usage on standard error
// (exit 2). Returns that exit code, or nothing when the program may start. The program's own
// switches (as its usage names them) and the slash switches its parser ignores pass.
std::optional<int> AnswerBeforeStart(int argc, const char* const* argv, const ProgramUsage& usage,
                                     ToolkitOptions toolkit = ToolkitOptions::kNone);

// Whether the usage names the switch ("/SERVER", without its value), letter case aside.
bool UsageNamesSwitch(const ProgramUsage& usage, std::string_view name);

}  // namespace tavrel::platform
