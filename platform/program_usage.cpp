#include "platform/program_usage.h"

#include <algorithm>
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
  for (std::size_t i = 0; i <= form.size(); ++i) {
    const char c = i < form.size() ? form[i] : ' ';
    if (c == '[') ++depth;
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

}  // namespace

bool AsksForHelp(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view argument(argv[i]);
    if (argument == "--help" || argument == "-h") return true;
  }
  return false;
}

int PrintUsage(const ProgramUsage& usage) {
  std::string text;
  const std::string lead = "Usage: " + std::string(usage.name) + " ";
  std::string_view forms = usage.switches;
  bool first = true;
  while (first || !forms.empty()) {
    const std::size_t end = std::min(forms.find('\n'), forms.size());
    const std::string_view form = forms.substr(0, end);
    forms.remove_prefix(std::min(forms.size(), end + 1));
    // A further form begins with the program's name, under the first one's.
    text += first ? Wrapped(lead, lead.size(), form) : Wrapped("       ", lead.size(), form);
    first = false;
  }
  text += std::string(usage.name) + ": " + std::string(usage.summary) + ". See " + std::string(usage.name) + "(" +
          std::string(usage.section) + ").\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace tavrel::platform
