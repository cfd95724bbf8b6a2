#include "platform/program_usage.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tavrel::platform {
namespace {

// A program with slash switches of both cases and dash switches with values, as its page shows
// them, with a second form.
constexpr ProgramUsage kUsage{"Sample", "1", "a sample", "[--display=display] [--port=port] [/SERVER=address]\n"
                                                         "Sample /install [/silent]", "3.5.0.1"};

std::optional<int> Answer(std::vector<const char*> arguments, ToolkitOptions toolkit = ToolkitOptions::kNone) {
  arguments.insert(arguments.begin(), "Sample");
  return AnswerBeforeStart(static_cast<int>(arguments.size()), arguments.data(), kUsage, toolkit);
}

TEST(AnswerBeforeStart, OwnSwitchesPassAndTheFormsTypedForHelpOrTheVersionAnswerOrAreRefused) {
  struct Case {
    std::vector<const char*> arguments;
    ToolkitOptions toolkit;
    std::optional<int> code;
  };
  const Case cases[] = {
      {{}, ToolkitOptions::kNone, std::nullopt},
      {{"--display=:1", "--port=30011", "/SERVER=10.0.0.5", "/server=x", "/install", "/silent"}, ToolkitOptions::kNone,
       std::nullopt},
      // Slash switches the parser ignores, values and names that only look like help.
      {{"/BOGUS", "/HELPDESK=1", "/MESSAGE=-x", "-", "file.txt"}, ToolkitOptions::kNone, std::nullopt},
      {{"--help"}, ToolkitOptions::kNone, 0},
      {{"-h"}, ToolkitOptions::kNone, 0},
      {{"--version"}, ToolkitOptions::kNone, 0},
      {{"/SERVER=x", "--version", "--bogus"}, ToolkitOptions::kNone, 0},
      {{"--bogus", "--help"}, ToolkitOptions::kNone, 2},
      {{"--x"}, ToolkitOptions::kNone, 2},
      {{"-x"}, ToolkitOptions::kNone, 2},
      {{"-help"}, ToolkitOptions::kNone, 2},
      {{"--help=1"}, ToolkitOptions::kNone, 2},
      {{"-v"}, ToolkitOptions::kNone, 2},
      {{"--displays=:1"}, ToolkitOptions::kNone, 2},
      {{"/?"}, ToolkitOptions::kNone, 2},
      {{"/help"}, ToolkitOptions::kNone, 2},
      {{"/HELP=1"}, ToolkitOptions::kNone, 2},
      {{"/H"}, ToolkitOptions::kNone, 2},
      {{"/Version"}, ToolkitOptions::kNone, 2},
      // Qt's own options only where Qt reads them; a restored session passes "-session".
      {{"-session", "1a2b", "-platform", "offscreen", "--style=fusion", "-reverse"}, ToolkitOptions::kQtGui,
       std::nullopt},
      {{"-session", "1a2b"}, ToolkitOptions::kNone, 2},
      {{"-bogus"}, ToolkitOptions::kQtGui, 2},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const char* a : c.arguments) line += std::string(a) + " ";
    EXPECT_EQ(Answer(c.arguments, c.toolkit), c.code) << line;
  }
}

}  // namespace
}  // namespace tavrel::platform
