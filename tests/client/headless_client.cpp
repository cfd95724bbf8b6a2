// A headless client start for the process tests: the whole start-up and close path with the
// headless windows and no links (peer mode, nothing sent). The folder of the program file it was
// started as is the program folder. TAVREL_CONTROL_PORT moves the control port so parallel tests
// do not meet; TAVREL_HEADLESS_KEYS ("shift,ctrl") stands for the keys held at start. Prints "READY" once
// start-up has run, and at the end the message boxes that were shown and the macros run.
#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <span>
#include <string>

#include "client/core/client_startup.h"
#include "client/core/command_line.h"
#include "client/core/headless_shell.h"
#include "client/core/headless_windows.h"
#include "client/core/lan_manager.h"
#include "client/core/settings_access.h"
#include "client/core/settings_block.h"
#include "client/core/system_helpers.h"
#include "platform/network_account.h"
#include "platform/private_temp_folder.h"
#include "platform/program_launcher.h"
#include "platform/settings_store.h"
#include "platform/user_data_folder.h"
#include "protocol/log_writer.h"

namespace {

using namespace tavrel;
using namespace tavrel::client;

class NoLinks final : public StartupHooks {
 public:
  void cGetMACAddress() override {}
  void cInitIPComponents(const DatagramSocketSetup&) override {}
  void cInitIPX(std::int32_t) override {}
  TransportState cEnableProtocols() override { return TransportState{true, true, false, false, false}; }
  void DetachDatagramEvents() override {}
  void cDisableProtocols() override {}
  void FreeIPX() override {}
  void SetClosing() override {}
  void cInitNDS() override {}
  void cInitDomain() override {}
  void cInitADSI() override {}
  void cInitGW() override {}
  DirectoryFacts Directory() override { return {}; }
  std::string cGetNDSFullName(const std::string&) override { return {}; }
  bool CreateTDLocation(const std::string&) override { return true; }
  bool RefreshTDLocations(const std::string&) override { return true; }
  std::vector<LocationSummary> Locations() override { return {}; }
  std::optional<std::string> cShowLocations() override { return std::nullopt; }
  void cConnect(const std::string&) override {}
  bool TCPConnected() override { return false; }
  bool ServerApproved() override { return false; }
  void ChangeStatus(std::string_view, std::int32_t, bool, bool) override {}
  void SetAdvertisePending() override {}
  void cIdleHook(bool) override {}
  void FreeList(std::string_view) override {}
};

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const std::string program_file = platform::StartedProgramFile(argc > 0 ? argv[0] : nullptr);
  const std::string folder = std::filesystem::path(program_file).parent_path().string() + "/";

  LogWriter log(folder + "Tavrel.log", "Tavrel (" TAVREL_VERSION_TEXT "): ");
  platform::SettingsStore store = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  platform::SettingsStore machine_store = platform::SettingsStore::ForScope(platform::SettingsScope::kMachine);
  ClientState state;
  HeadlessWindows windows(store, state.policy);
  const std::string keys = Environment("TAVREL_HEADLESS_KEYS");
  windows.set_key_down(ModifierKey::kShift, keys.find("shift") != std::string::npos);
  windows.set_key_down(ModifierKey::kCtrl, keys.find("ctrl") != std::string::npos);
  HeadlessCollaboration collaboration;
  HeadlessShell shell;
  HeadlessHistoryPanes panes(windows);
  NoLinks links;
  SettingsAccess settings(store, windows, state, log);
  CommandLine command_line(state, settings, log);
  platform::LinuxNetworkAccountSource network("/nonexistent/smb.conf");
  LanManager lan(network, log);
  SettingsBlockReader reader(state, settings, lan, windows, log);
  platform::PosixProgramLauncher launcher;
  platform::PrivateTempFolder temp("tavrel");
  temp.path();  // the windows keep sounds and attachments there
  SystemHelpers helpers(state.run, lan, windows, launcher, temp, log);

  StartupConfig config{program_file, ControlPortFromEnvironment(), {}, {}};
  ClientStartup startup(StartupServices{state, log, store, machine_store, windows, collaboration, shell, panes, links,
                                        settings, command_line, reader, lan, helpers, temp},
                        config);
  shell.set_close_handler([&] {
    if (startup.FormCloseQuery()) startup.FormClose();
    startup.FormDestroy();
    QCoreApplication::quit();
  });

  startup.Initialize(std::span<char*>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
  std::cout << "READY" << std::endl;
  const int result = QCoreApplication::exec();
  for (const auto& call : windows.calls()) {
    if (call.rfind("TFMsg.Execute", 0) == 0 || call.rfind("ExecuteMacro", 0) == 0) std::cout << call << "\n";
  }
  std::cout << "EXIT" << std::endl;
  // As the program: a forwarded request that reached no client of this user fails.
  return state.run.ControlFailure.empty() ? result : 1;
}
