/*
 * Decides from the raw command line, before the program does anything else, whether to print help,
 * the version or an unknown-switch error. WhatItAsks classifies each argument against the usage's
 * switch text. That same text is the help output: UsageText lays its forms out in 79 columns
 * through Switches and Wrapped. Dash switches must appear in the usage, or be Qt's own options
 * when the toolkit takes them. Slash switches are checked only when they are one of the help or
 * version words. UsageNamesSwitch gives the program's own parser the same whole-name match, letter
 * case aside.
 */
#include "platform/program_usage.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace tavrel::platform {
namespace {

constexpr std::size_t kWidth = 79;

// The switches of a form, each with its value and brackets: "[/SERVER=address]", "--port=port".
std::vector<std::string_view> Switches(std::string_view form) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  int depth = 0;
  // The pass runs one step past the end with a virtual space, so the last word is flushed. Spaces
  // inside brackets don't split: "[/SERVER=address] [/silent]" gives two words, and "[--a [--b]]"
  // gives one.
  for (std::size_t i = 0; i <= form.size(); ++i) {
    const char c = i < form.size() ? form[i] : ' ';
    if (c == '[') ++depth;
    // A stray "]" outside brackets is ignored rather than driving the depth below zero.
    if (c == ']' && depth > 0) --depth;
    if (c != ' ' || depth > 0) continue;
    if (i > start) words.push_back(form.substr(start, i - start));
    start = i + 1;
  }
  return words;
}

// One form of the command line after `lead`, wrapped before a switch that would pass the width,
// the lines after the first indented as far as `indent`.
std::string Wrapped(std::string_view lead, std::size_t indent, std::string_view form) {
  std::string out(lead);
  std::size_t column = out.size();
  bool first = true;
  for (const std::string_view word : Switches(form)) {
    // The first word always stays on the lead's line, and a word longer than the width still gets
    // a line to itself; nothing is split inside a word.
    if (!first && column + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + "\n";
}

// Whether the usage shows a switch of this name, as "--display" in "[--display=display]" or
// "/install" in "lumivar /install [/silent]".
bool UsageNames(std::string_view switches, std::string_view name) {
  // A hit counts only as a whole name. "--display" in "[--display=display]" has "[" before it and
  // "=" after it, so it matches, while "--disp" fails on the "l" that follows.
  for (std::size_t at = switches.find(name); at != std::string_view::npos; at = switches.find(name, at + 1)) {
    const bool starts = at == 0 || switches[at - 1] == '[' || switches[at - 1] == ' ' || switches[at - 1] == '\n';
    const std::size_t end = at + name.size();
    const bool ends = end == switches.size() || switches[end] == '=' || switches[end] == ']' || switches[end] == ' ' ||
                      switches[end] == '\n' || switches[end] == '[';
    if (starts && ends) return true;
  }
  return false;
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Qt's widget application reads these itself, with one dash or two, some with the value in the
// next argument; a restored desktop session starts a program with "-session".
bool IsQtGuiOption(std::string_view name) {
  static constexpr std::array<std::string_view, 18> kOptions = {
      "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry",
      "qwindowicon", "icon", "qwindowtitle", "title", "reverse", "session", "display", "name",
      "style", "stylesheet", "widgetcount", "qmljsdebugger"};
  // Strips two dashes, else one, so "-style" and "--style" both match "style".
  name.remove_prefix(name.starts_with("--") ? 2 : 1);
  return std::find(kOptions.begin(), kOptions.end(), name) != kOptions.end();
}

enum class Asked { kNothing, kHelp, kVersion, kUnknown };

Asked WhatItAsks(std::string_view argument, const ProgramUsage& usage, ToolkitOptions toolkit) {
  if (argument == "--help" || argument == "-h") return Asked::kHelp;
  if (argument == "--version") return Asked::kVersion;
  // The name is everything before the first "=", so "--port=8080" is checked as "--port". Dash
  // names are compared with their letter case as typed.
  const std::string_view name = argument.substr(0, argument.find('='));
  if (argument.size() > 1 && argument.front() == '-') {
    if (UsageNames(usage.switches, name)) return Asked::kNothing;
    if (toolkit == ToolkitOptions::kQtGui && IsQtGuiOption(name)) return Asked::kNothing;
    return Asked::kUnknown;
  }
  // The argument is never empty here, because the caller skips empty ones.
  if (argument.front() == '/') {
    static constexpr std::array<std::string_view, 4> kAsking = {"/?", "/H", "/HELP", "/VERSION"};
    const std::string upper = Upper(name);
    // Any other slash argument, such as "/install" or an absolute path, passes here and is left to
    // the program's parser.
    if (std::find(kAsking.begin(), kAsking.end(), upper) == kAsking.end()) return Asked::kNothing;
    // Both sides are upper-cased, so "/help" passes when the usage lists "/Help"; otherwise it
    // ends the run with exit 2.
    return UsageNames(Upper(usage.switches), upper) ? Asked::kNothing : Asked::kUnknown;
  }
  return Asked::kNothing;
}

std::string UsageText(const ProgramUsage& usage) {
  std::string text;
  const std::string lead = "Usage: " + std::string(usage.name) + " ";
  std::string_view forms = usage.switches;
  bool first = true;
  // The loop runs at least once, so an empty switches text still prints a bare "Usage: name" line.
  while (first || !forms.empty()) {
    const std::size_t end = std::min(forms.find('\n'), forms.size());
    const std::string_view form = forms.substr(0, end);
    forms.remove_prefix(std::min(forms.size(), end + 1));
    // A further form begins with the program's name, under the first one's.
    text += first ? Wrapped(lead, lead.size(), form) : Wrapped("       ", lead.size(), form);
    first = false;
  }
  // With name "lumivar", summary "Install the client" and section "8", the line reads "lumivar:
  // Install the client. See lumivar(8).".
  text += std::string(usage.name) + ": " + std::string(usage.summary) + ". See " + std::string(usage.name) + "(" +
          std::string(usage.section) + ").\n";
  return text;
}

void Print(std::FILE* to, const std::string& text) {
  std::fputs(text.c_str(), to);
  // Flushed so that the text is out before the program exits with the returned code.
  std::fflush(to);
}

}  // namespace

std::optional<int> AnswerBeforeStart(int argc, const char* const* argv, const ProgramUsage& usage,
                                     ToolkitOptions toolkit) {
  for (int i = 1; i < argc; ++i) {
    // Null and empty arguments are skipped, which also keeps front() valid in WhatItAsks.
    if (argv[i] == nullptr || argv[i][0] == '\0') continue;
    const std::string_view argument(argv[i]);
    // The first argument that asks something decides; the arguments after it are not looked at.
    switch (WhatItAsks(argument, usage, toolkit)) {
      case Asked::kNothing:
        continue;
      case Asked::kHelp:
        Print(stdout, UsageText(usage));
        return 0;
      case Asked::kVersion:
        Print(stdout, std::string(usage.name) + " " + std::string(usage.version) + "\n");
        return 0;
      case Asked::kUnknown:
        Print(stderr, std::string(usage.name) + ": unknown switch " + std::string(argument) + "\n" + UsageText(usage));
        return 2;
    }
  }
  return std::nullopt;
}

bool UsageNamesSwitch(const ProgramUsage& usage, std::string_view name) {
  // An empty name is refused up front, because finding an empty view succeeds at position 0 and
  // could count as a match.
  return !name.empty() && UsageNames(Upper(usage.switches), Upper(name));
}

}  // namespace tavrel::platform
