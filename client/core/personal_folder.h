#pragma once
// The start-up choices of the personal-files folder, the user's identity, the program's
// desktop links and the connection location (which decides server or peer mode).
#include <string>
#include <string_view>

#include "client/core/client_state.h"
#include "client/core/main_window_shell.h"
#include "client/core/startup_hooks.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

class LanManager;
class SettingsAccess;
class SystemHelpers;

// The full path of a personal table: the personal-files folder (the user's data folder when none
// is set), trimmed, plus the table's name, with %VARIABLE% references expanded.
std::string PersonalTablePath(const ClientRunState& run, std::string_view table);

// Where files the user saves (attachments, exported chats) go unless chosen: the program folder
// when the user may write it, else the user's download folder.
std::string DefaultSaveFolder(const ClientRunState& run);

// The machine-wide key whose "Tavrel" value the start removes.
inline constexpr std::string_view kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

class PersonalFolder {
 public:
  // `machine_store`: the machine-wide settings; `program_file`: the running program.
  PersonalFolder(ClientState& state, SettingsAccess& settings, SystemHelpers& helpers, LanManager& lan,
                 StartupHooks& hooks, MainWindowShell& shell, platform::SettingsStore& machine_store,
                 std::string program_file, LogWriter& log);

  void cInitMyFiles();
  void cInitIdentity();
  void cInitShortcuts();
  void cInitPurgeKey();
  // The id of the first location whose name (or server address), trimmed and upper-cased,
  // equals the upper-cased argument; empty when none.
  std::string cSearchLocationName(std::string_view name);
  std::string cSearchLocationIP(std::string_view address);
  void cInitLocations();

 private:
  ClientState& state_;
  SettingsAccess& settings_;
  SystemHelpers& helpers_;
  LanManager& lan_;
  StartupHooks& hooks_;
  MainWindowShell& shell_;
  platform::SettingsStore& machine_store_;
  std::string program_file_;
  LogWriter& log_;
};

}  // namespace tavrel::client
