#pragma once
// The client's switches ("/NAME=value") from its command line and from a command file named
// by "/FILE": a pre-pass for the switches that decide whether this start goes on at all, and
// the main pass that fills the start settings and the hidden protocol form.
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_state.h"
#include "client/core/form_controls.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

class SettingsAccess;

struct SwitchArgument {
  std::string name;  // upper case
  std::string value;
};

// Name up to the first "=" (upper-cased), value after it unchanged; no "=": the whole argument.
SwitchArgument SplitArgument(std::string_view argument);
// A command-file line: split as an argument, then one leading and one trailing double quote of
// the value dropped.
SwitchArgument SplitCommandFileLine(std::string_view line);
// Whether this start only hands a request to the user's running client ("/UNLOAD", or "/MACRO="
// with an ID), as the pre-pass reads it: it then opens no window and ends.
bool ForwardsARequest(std::span<char* const> arguments);
// The lines of a command file, LF or CR LF ended; nullopt when it cannot be read.
std::optional<std::vector<std::string>> ReadCommandFile(const std::string& path);

// Adds an address to the in-memory list and to the protocol form's list unless an equal one
// (trimmed, case ignored) is in the in-memory list.
void AddIPAddr(std::vector<std::string>& list, FormControls* protocol_form, std::string_view address);
void AddIPXAddr(std::vector<std::string>& list, FormControls* protocol_form, std::string_view address);

class CommandLine {
 public:
  CommandLine(ClientState& state, SettingsAccess& settings, LogWriter& log);

  // `arguments`: the program's parameters 1 to n.
  void cInitPreCommandLine(std::span<char* const> arguments);
  void cInitPreCommandFile(const std::string& path);
  // The value of "/PASSWORD" is wiped from the argument's memory once read, so the process's
  // visible command line no longer shows it.
  void cInitCommandLine(std::span<char*> arguments);
  void cInitCommandFile(const std::string& path);
  void cInitCommand(std::string_view name, std::string_view value);

  void AddIPAddr(std::string_view address);
  void AddIPXAddr(std::string_view address);

  // For tests: the source of the reconnect interval's random draw.
  void seed(std::uint32_t seed) { random_.seed(seed); }

 private:
  FormControls& ProtocolForm();
  void DeleteEntries(std::string_view control, std::string_view value);

  ClientState& state_;
  SettingsAccess& settings_;
  LogWriter& log_;
  std::mt19937 random_;
};

}  // namespace tavrel::client
