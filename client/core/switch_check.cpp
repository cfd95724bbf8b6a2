#include "client/core/switch_check.h"

#include <algorithm>
#include <iostream>

#include "client/core/command_line.h"
#include "client/core/server_address.h"

namespace tavrel::client {
namespace {

class Checker {
 public:
  Checker(const platform::ProgramUsage& usage, std::span<const std::string_view> address_switches)
      : usage_(usage), address_switches_(address_switches) {}

  // `where`: empty for the command line, else the command file's path.
  void Check(const SwitchArgument& argument, std::string_view shown, const std::string& where) {
    if (!argument.name.starts_with('/')) return;
    if (!platform::UsageNamesSwitch(usage_, argument.name)) {
      // The name alone: a misspelt "/PASSWORD" must not show its value.
      found_.unknown.push_back(argument.name + (where.empty() ? "" : " in the command file " + where) + " is no switch of " +
                               std::string(usage_.name) + "; it is ignored.");
      return;
    }
    if (!found_.refused.empty() ||
        std::find(address_switches_.begin(), address_switches_.end(), argument.name) == address_switches_.end())
      return;
    const CheckedAddress checked = CheckServerAddress(argument.value);
    if (checked.address) return;
    found_.refused = std::string(shown) + (where.empty() ? "" : " in the command file " + where) + " is refused: " +
                     checked.why +
                     ". A server address is a host name or IPv4 address, with \":\" and the port where that is "
                     "not 35000.";
  }

  SwitchCheck found() && { return std::move(found_); }

 private:
  const platform::ProgramUsage& usage_;
  std::span<const std::string_view> address_switches_;
  SwitchCheck found_;
};

}  // namespace

SwitchCheck CheckClientSwitches(std::span<char* const> arguments, const platform::ProgramUsage& usage,
                                std::span<const std::string_view> address_switches) {
  Checker checker(usage, address_switches);
  bool toolkit_value = false;
  for (const char* raw : arguments) {
    if (raw == nullptr) continue;
    // The toolkit's options ("-stylesheet /path/x.qss") take their value in the next argument,
    // all but the two that take none.
    const std::string_view text(raw);
    const bool value = toolkit_value;
    toolkit_value = text.starts_with('-') && text.find('=') == std::string_view::npos && text != "-reverse" &&
                    text != "--reverse" && text != "-widgetcount" && text != "--widgetcount";
    if (value) continue;
    const SwitchArgument argument = SplitArgument(raw);
    checker.Check(argument, raw, {});
    // A command file's switches count as the command line's; one that cannot be read is
    // ignored, as the start ignores it.
    if (argument.name != "/FILE") continue;
    const auto lines = ReadCommandFile(argument.value);
    if (!lines) continue;
    for (const std::string& line : *lines) checker.Check(SplitCommandFileLine(line), line, argument.value);
  }
  return std::move(checker).found();
}

std::optional<int> RefuseBadSwitches(int argc, char** argv, const platform::ProgramUsage& usage,
                                     std::span<const std::string_view> address_switches) {
  const SwitchCheck found = CheckClientSwitches(
      std::span<char* const>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)), usage, address_switches);
  for (const std::string& line : found.unknown) std::cerr << usage.name << ": " << line << '\n';
  if (found.refused.empty()) {
    std::cerr.flush();
    return std::nullopt;
  }
  std::cerr << usage.name << ": " << found.refused << std::endl;
  return 2;
}

}  // namespace tavrel::client
