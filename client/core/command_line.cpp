/*
 * Reads the client's "/NAME=value" switches from its arguments and from command files. The
 * pre-pass (cInitPreCommandLine) sets only the start flags that decide whether this start goes on:
 * unload, send-and-quit, second instance and macro. From a command file it takes only "/MESSAGE".
 * The main pass (cInitCommandLine) hands every switch to cInitCommand, which writes state_.start
 * and, for protocol switches, the protocol form from settings_. A protocol switch given while that
 * form is not open throws inside its Guarded call.
 */
#include "client/core/command_line.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "client/core/guard.h"
#include "client/core/settings_access.h"
#include "client/core/text_helpers.h"

namespace tavrel::client {
namespace {

// The fallback is returned whenever ParseInt32 reports failure, whatever it left in n: "abc" gives
// the fallback, "12" gives 12.
std::int32_t NumberOr(std::string_view value, std::int32_t fallback) {
  std::int32_t n = fallback;
  return ParseInt32(value, n) ? n : fallback;
}

// Sizes, buffers and keep-alive periods of 0 or less would stall or break the links: they
// count as "not a number".
std::int32_t PositiveOr(std::string_view value, std::int32_t fallback) {
  // "0" and "-5" give the fallback, "8192" gives 8192.
  const std::int32_t n = NumberOr(value, fallback);
  return n > 0 ? n : fallback;
}

// Duplicates are checked against the in-memory list only, before the form test: a repeated address
// returns quietly even with no form, while a new one throws. The list changes only once the form
// is known, so the list and the form's items gain the address together.
void AddAddress(std::vector<std::string>& list, FormControls* form, std::string_view control,
                std::string_view address) {
  for (const auto& entry : list) {
    if (SameText(entry, address)) return;
  }
  if (form == nullptr) throw std::runtime_error("The protocol form is not open");
  list.emplace_back(address);
  form->AddItem(control, address);
}

}  // namespace

// "/wait=5" gives {"/WAIT", "5"}, "/peer" gives {"/PEER", ""}, and "/x=a=b" gives value "a=b",
// because only the first "=" splits. The value keeps its case.
SwitchArgument SplitArgument(std::string_view argument) {
  const auto eq = argument.find('=');
  if (eq == std::string_view::npos) return {UpperCase(argument), {}};
  return {UpperCase(argument.substr(0, eq)), std::string(argument.substr(eq + 1))};
}

// The line /MESSAGE="c:\m.txt" gives the value c:\m.txt. A value of a single quote is emptied by
// the first erase, and the second test then skips.
SwitchArgument SplitCommandFileLine(std::string_view line) {
  SwitchArgument arg = SplitArgument(line);
  if (!arg.value.empty() && arg.value.front() == '"') arg.value.erase(0, 1);
  if (!arg.value.empty() && arg.value.back() == '"') arg.value.pop_back();
  return arg;
}

// Opened in binary, so a CR stays in each line and is stripped below. An empty file gives an empty
// vector, not nullopt. A last line with no newline is still read.
std::optional<std::vector<std::string>> ReadCommandFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // Files written on Windows end their lines with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

void AddIPAddr(std::vector<std::string>& list, FormControls* protocol_form, std::string_view address) {
  AddAddress(list, protocol_form, "CIP", address);
}

void AddIPXAddr(std::vector<std::string>& list, FormControls* protocol_form, std::string_view address) {
  AddAddress(list, protocol_form, "CIPX", address);
}

// Null entries are skipped. A bare "/MACRO" does not count, and the switch name matches in any
// case because SplitArgument upper-cases it.
bool ForwardsARequest(std::span<char* const> arguments) {
  return std::any_of(arguments.begin(), arguments.end(), [](const char* raw) {
    if (raw == nullptr) return false;
    const SwitchArgument arg = SplitArgument(raw);
    return arg.name == "/UNLOAD" || (arg.name == "/MACRO" && !arg.value.empty());
  });
}

CommandLine::CommandLine(ClientState& state, SettingsAccess& settings, LogWriter& log)
    : state_(state), settings_(settings), log_(log), random_(std::random_device{}()) {}

// Switches are read left to right, so a later one overrides an earlier one. Unknown switches are
// ignored, and nothing here needs the protocol form.
void CommandLine::cInitPreCommandLine(std::span<char* const> arguments) {
  Guarded(log_, "cInitPreCommandLine", [&] {
    StartSettings& s = state_.start;
    for (const char* raw : arguments) {
      if (raw == nullptr) continue;
      const SwitchArgument arg = SplitArgument(raw);
      if (arg.name == "/UNLOAD") {
        s.UnloadRequested = true;
      } else if (arg.name == "/MESSAGE") {
        s.SendAndQuit = true;
        s.MessageFile = Trim(arg.value);
      } else if (arg.name == "/FILE") {
        cInitPreCommandFile(arg.value);
      } else if (arg.name == "/ALREADY") {
        s.AllowSecondInstance = true;
      } else if (arg.name == "/MACRO") {
        s.MacroName = arg.value;
      }
    }
  });
}

// A missing or unreadable file is skipped without a message.
void CommandLine::cInitPreCommandFile(const std::string& path) {
  Guarded(log_, "cInitPreCommandFile", [&] {
    const auto lines = ReadCommandFile(path);
    if (!lines) return;
    for (const auto& line : *lines) {
      const SwitchArgument arg = SplitCommandFileLine(line);
      if (arg.name == "/MESSAGE") {
        state_.start.SendAndQuit = true;
        state_.start.MessageFile = Trim(arg.value);
      }
    }
  });
}

// "/FILE" is expanded here and never reaches cInitCommand. The password is wiped only after
// cInitCommand has copied it into StartPassword; wiping first would leave the logon with an empty
// password.
void CommandLine::cInitCommandLine(std::span<char*> arguments) {
  Guarded(log_, "cInitCommandLine", [&] {
    for (char* raw : arguments) {
      if (raw == nullptr) continue;
      const SwitchArgument arg = SplitArgument(raw);
      if (arg.name == "/FILE") {
        cInitCommandFile(arg.value);
        continue;
      }
      cInitCommand(arg.name, arg.value);
      if (arg.name == "/PASSWORD") {
        // strchr finds the same first "=" that SplitArgument split at, so exactly the value's
        // bytes become zeros in the process's own argument memory.
        char* value = std::strchr(raw, '=');
        if (value != nullptr) std::memset(value + 1, 0, std::strlen(value + 1));
      }
    }
  });
}

void CommandLine::cInitCommandFile(const std::string& path) {
  Guarded(log_, "cInitCommandFile", [&] {
    const auto lines = ReadCommandFile(path);
    if (!lines) return;
    for (const auto& line : *lines) {
      const SwitchArgument arg = SplitCommandFileLine(line);
      // A command file cannot name another.
      if (arg.name == "/FILE") continue;
      cInitCommand(arg.name, arg.value);
    }
  });
}

FormControls& CommandLine::ProtocolForm() {
  FormControls* form = settings_.protocol_form();
  if (form == nullptr) throw std::runtime_error("The protocol form is not open");
  return *form;
}

void CommandLine::DeleteEntries(std::string_view control, std::string_view value) {
  FormControls& form = ProtocolForm();
  std::vector<std::string> items = form.Items(control);
  // The loop walks backwards so that erasing an item shifts only indices already visited. It
  // removes every item equal to the value, ignoring case, not only the first.
  for (std::size_t i = items.size(); i-- > 0;) {
    if (SameText(items[i], value)) items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
  }
  form.SetItems(control, std::move(items));
}

// Names are compared exactly, so they must already be upper case, as SplitArgument makes them;
// unknown names do nothing.
void CommandLine::cInitCommand(std::string_view name, std::string_view value) {
  Guarded(log_, "cInitCommand", [&] {
    StartSettings& s = state_.start;
    if (name == "/MULTICAST") {
      FormControls& form = ProtocolForm();
      // The two radio buttons are set as a pair, so after either switch exactly one of them is
      // checked.
      form.SetChecked("RMulticast", true);
      form.SetChecked("RBroadcast", false);
    } else if (name == "/BROADCAST") {
      FormControls& form = ProtocolForm();
      form.SetChecked("RMulticast", false);
      form.SetChecked("RBroadcast", true);
    } else if (name == "/BROADADDR" || name == "/BROADADDR+") {
      AddIPAddr(value);
    } else if (name == "/BROADADDR-") {
      DeleteEntries("CIP", value);
    } else if (name == "/BROADADDRIPX" || name == "/BROADADDRIPX+") {
      AddIPXAddr(value);
    } else if (name == "/BROADADDRIPX-") {
      DeleteEntries("CIPX", value);
    } else if (name == "/MULTIADDR") {
      ProtocolForm().SetText("EMulticast", value);
    } else if (name == "/MULTITTL") {
      ProtocolForm().SetText("EMulticastTTL", Trim(value));
    } else if (name == "/WAIT") {
      // A value that is not a number gives 0.
      s.WaitSeconds = NumberOr(value, 0);
    } else if (name == "/SUPPRESS") {
      s.SuppressMessages = true;
    } else if (name == "/UDPBUFFER") {
      s.UDPBufferSize = PositiveOr(value, kDefaultUDPBufferSize);
    } else if (name == "/TCP_PACKET") {
      s.TCPPacketSize = PositiveOr(value, kDefaultTCPPacketSize);
    } else if (name == "/TCP_BUFFER") {
      s.TCPBufferSize = PositiveOr(value, kDefaultTCPBufferSize);
    } else if (name == "/TCP_KEEPALIVE_ACTIVE") {
      s.KeepAliveActive = PositiveOr(value, kDefaultKeepAliveActive);
    } else if (name == "/TCP_KEEPALIVE_NORMAL") {
      s.KeepAliveNormal = PositiveOr(value, kDefaultKeepAliveNormal);
    } else if (name == "/TCP_BASEPORT") {
      // 0 leaves the port to the system; a number that is no port at all counts as none.
      const std::int32_t port = NumberOr(value, kDefaultTCPBasePort);
      // "70000" and "-1" give the default, "0" gives 0, and "8080" gives 8080.
      s.TCPBasePort = port >= 0 && port <= 65535 ? port : kDefaultTCPBasePort;
    } else if (name == "/TCP_RECONNECT") {
      // 0 switches reconnection off; a negative spread has no meaning.
      const std::int32_t spread = NumberOr(value, kDefaultReconnectSpread);
      s.ReconnectSpread = spread >= 0 ? spread : kDefaultReconnectSpread;
      // The interval is drawn here, once per switch, from random_: with spread 5 the draw is 0 to
      // 4, so the interval is 1000 to 5000 ms. With spread 0 it is 0, meaning reconnection is off.
      s.ReconnectIntervalMs =
          s.ReconnectSpread > 0
              ? std::uniform_int_distribution<std::int32_t>(0, s.ReconnectSpread - 1)(random_) * 1000 + 1000
              : 0;
    } else if (name == "/LOCATION") {
      s.StartLocationName = std::string(value);
    } else if (name == "/SERVER") {
      s.StartServerAddress = std::string(value);
    } else if (name == "/PEER") {
      // Order on the line matters: a "/SERVER" after "/PEER" sets the address again.
      s.StartLocationName.clear();
      s.StartServerAddress.clear();
    } else if (name == "/ACCOUNT") {
      s.StartAccount = Trim(value);
    } else if (name == "/PASSWORD") {
      s.StartPassword = Trim(value);
    } else if (name == "/MESSAGE") {
      s.SendAndQuit = true;
      s.MessageFile = Trim(value);
    } else if (name == "/ADVERTISE") {
      s.AdvertiseValue = NumberOr(value, kDefaultAdvertiseValue);
    }
  });
}

void CommandLine::AddIPAddr(std::string_view address) {
  // The form pointer may be null; AddAddress decides what that means.
  Guarded(log_, "AddIPAddr", [&] { client::AddIPAddr(state_.lists.IPBroadcast, settings_.protocol_form(), address); });
}

void CommandLine::AddIPXAddr(std::string_view address) {
  Guarded(log_, "AddIPXAddr", [&] { client::AddIPXAddr(state_.lists.IPX, settings_.protocol_form(), address); });
}

}  // namespace tavrel::client
