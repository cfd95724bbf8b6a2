// A tiny client start for tests: restores the user's options, applies the command line and this
// program's own settings block, gives the forms back (saving them) and prints what it got.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "client/core/client_state.h"
#include "client/core/command_line.h"
#include "client/core/headless_windows.h"
#include "client/core/lan_manager.h"
#include "client/core/settings_access.h"
#include "client/core/settings_block.h"
#include "platform/network_account.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"

int main(int argc, char** argv) {
  using namespace tavrel;
  using namespace tavrel::client;
  // Without TAVREL_PROBE_LOG, the log goes to /dev/null.
  const char* log_path = std::getenv("TAVREL_PROBE_LOG");
  LogWriter log(log_path != nullptr ? log_path : "/dev/null", "Tavrel (" TAVREL_VERSION_TEXT "): ");
  // User-scope settings store. The test points XDG_CONFIG_HOME at a fresh folder for each run.
  platform::SettingsStore store = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  ClientState state;
  HeadlessWindows windows(store, state.policy);
  SettingsAccess settings(store, windows, state, log);
  platform::LinuxNetworkAccountSource network("/nonexistent/smb.conf");
  LanManager lan(network, log);
  CommandLine command_line(state, settings, log);
  SettingsBlockReader reader(state, settings, lan, windows, log);

  // Drops the program name. A zero argc gives an empty span.
  std::span<char*> arguments(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));
  // Order of steps: the early switches are read, the forms are opened and restored from the store,
  // then the full command line is applied and the settings block is read last. The test shows the
  // block's multicast value replacing the one from the switch.
  command_line.cInitPreCommandLine(arguments);
  settings.OptOpen();
  settings.ProtOpen();
  settings.RefreshOptions();
  settings.RefreshProtocol();
  command_line.cInitCommandLine(arguments);
  reader.cInitCP();

  const ClientPolicy& p = state.policy;
  std::cout << "ServerTCPPort=" << p.ServerTCPPort << "\n"
            << "UDPBroadcastPort=" << p.UDPBroadcastPort << "\n"
            << "IdentityEachRun=" << p.IdentityEachRun << "\n"
            << "IdentityMachine=" << p.IdentityMachine << "\n"
            << "IdentityLocked=" << !settings.options_form()->Enabled("EIdentity") << "\n"
            << "MessageSend=" << p.cFeatureSendAllowed(kFeatureMessage) << "\n"
            << "EMulticast=" << settings.protocol_form()->Text("EMulticast") << "\n"
            << "TCPPacketSize=" << state.start.TCPPacketSize << "\n"
            << "PasswordLength=" << state.start.StartPassword.size() << "\n";

  // Closing the forms saves them, so the test can read the switch and block values back from the
  // store.
  settings.ProtClose();
  settings.OptClose();

  // Reads the process's own command line, with each NUL turned into a space. The test uses it to
  // check whether the password text is still visible there.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::stringstream text;
  text << cmdline.rdbuf();
  std::string shown = text.str();
  for (char& c : shown) {
    if (c == '\0') c = ' ';
  }
  std::cout << "cmdline=" << shown << "\n";
  return 0;
}
