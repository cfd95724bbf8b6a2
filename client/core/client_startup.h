#pragma once
// The client's start-up (`Initialize`, every step announced on the splash, as tray hint and as
// an "INIT: " trace line) and its close path (`FormCloseQuery`, `FormClose`, `FormDestroy`),
// on the client's one thread, the Qt event loop's.
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/certificate_table.h"
#include "client/core/client_state.h"
#include "client/core/collaboration_services.h"
#include "client/core/history_panes.h"
#include "client/core/identity_table.h"
#include "client/core/loopback_control.h"
#include "client/core/main_window_shell.h"
#include "client/core/message_history.h"
#include "client/core/personal_folder.h"
#include "client/core/personal_tables.h"
#include "client/core/shortcut_table.h"
#include "client/core/startup_hooks.h"
#include "client/core/window_services.h"
#include "platform/private_temp_folder.h"
#include "platform/settings_store.h"
#include "protocol/envelope.h"
#include "protocol/log_writer.h"
#include "protocol/rsa_key.h"

class QTimer;

namespace tavrel::client {

class CommandLine;
class LanManager;
class SettingsAccess;
class SettingsBlockReader;
class SystemHelpers;

inline constexpr std::string_view kProtocolNotAvailableText =
    "The selected protocol is not available.\r\n\r\nTavrel requires either the TCP/IP or IPX/SPX protocol in order "
    "to communicate.  The protocol selected within the options of Tavrel must be installed on the workstation and "
    "both the sender and receiver must be configured to use the same protocol within options.";

// Everything start-up works with, owned by the program.
struct StartupServices {
  ClientState& state;
  LogWriter& log;
  platform::SettingsStore& store;          // the user's settings
  platform::SettingsStore& machine_store;  // the machine's settings
  WindowServices& windows;
  CollaborationServices& collaboration;
  MainWindowShell& shell;
  HistoryPanes& panes;
  StartupHooks& hooks;
  SettingsAccess& settings;
  CommandLine& command_line;
  SettingsBlockReader& block_reader;
  LanManager& lan;
  SystemHelpers& helpers;
  platform::PrivateTempFolder& temp;
};

struct StartupConfig {
  std::string program_file;  // the running program, full path
  std::uint16_t control_port = 35007;
  // A server address to save as the "Default" location before one is chosen, as the connection
  // wizard's Finish does, and to start on (the headless program's "/SETSERVER"); empty: none.
  std::string set_server;
  // The logon's password from a file or standard input (the headless program's
  // "/PASSWORDFILE="), in place of "/PASSWORD=": it never stands on the command line.
  std::optional<std::string> start_password;
};

// The cipher objects made by cInitSecurity and freed by the close path.
struct ClientSecurity {
  RsaKey own_key;     // the client's own pair (MyCertificate)
  RsaKey server_key;  // the server's public key
  CipherContext ciphers;
};

class ClientStartup {
 public:
  ClientStartup(StartupServices services, StartupConfig config);
  // With the program's one set of personal tables, which the links, identity and certificate
  // of the same program also use: start-up gives it its message and notice outputs.
  ClientStartup(StartupServices services, StartupConfig config, PersonalTables& tables);
  ~ClientStartup();
  ClientStartup(const ClientStartup&) = delete;
  ClientStartup& operator=(const ClientStartup&) = delete;

  // The whole start-up; `arguments` are the program's parameters 1 to n (the real ones: the
  // command line wipes the password it reads from them).
  void Initialize(std::span<char*> arguments);

  // Step text on the visible splash and as tray hint (else the hint "Tavrel"), and the trace
  // line "INIT: " + text.
  void cInitMessage(std::string_view text);

  void cInitVariables();
  void cInitIPW();
  void cInitScreenFonts();
  void cInitFirstTime();
  void cInitSecurity();
  void cInitNT351();
  void cInitVoice();
  void cInitResources();
  void cInitIPComponents();
  void cInitIPX();
  void cInitNetworks();
  void cInitSplashCreate();
  void cInitSplashDisplay();
  void cInitSplashClose();
  bool cIsShellTray();
  void TTrayTimer();
  bool cProtocolAvailable();
  void cInitCAPI();
  void cInitStatus();
  void cInitAutoReply();
  void cInitTMacro();
  void cInitDisplayMain(bool minimized);

  // The close path of the main window.
  bool FormCloseQuery();
  void FormClose();
  void FormDestroy();
  // The dispatcher and the loopback socket ignore records from FormClose on.
  bool closing() const { return closing_; }
  bool tray_timer_active() const;

  PersonalTables& tables() { return tables_; }
  MessageHistory& history() { return history_; }
  IdentityTable& identity() { return identity_; }
  ShortcutTable& shortcuts() { return shortcuts_; }
  CertificateTable& certificate() { return certificate_; }
  PersonalFolder& folder() { return folder_; }
  LoopbackControl& loopback() { return loopback_; }
  // The cipher objects between cInitSecurity and the close path; null otherwise.
  ClientSecurity* security() { return security_.get(); }

 private:
  ClientStartup(StartupServices services, StartupConfig config, PersonalTables* shared);
  void NormalStart(std::span<char*> arguments);
  // What follows the protocol check; after the "not available" box once it is closed.
  void NormalStartAfterProtocol();
  // The "not available" text, with the user whose program holds the peer ports.
  std::string ProtocolNotAvailableText();
  void Announce(std::string_view text) { cInitMessage(text); }
  // "/SUPPRESS" is read by the main pass, after the single-instance test; the already-running
  // box must honour it all the same.
  void PreReadSuppress(std::span<char*> arguments);
  bool OptionChecked(std::string_view control);
  // Saves config_.set_server and chooses it; false (with the reason in the run state) when it
  // could not be saved.
  bool SetServer(const std::string& table);
  void OpenPersonalTable(std::string_view opening, const std::string& path, std::string_view name);

  StartupServices s_;
  StartupConfig config_;
  std::unique_ptr<PersonalTables> own_tables_;  // only when no shared set was given
  PersonalTables& tables_;
  MessageHistory history_;
  IdentityTable identity_;
  ShortcutTable shortcuts_;
  CertificateTable certificate_;
  PersonalFolder folder_;
  LoopbackControl loopback_;
  std::unique_ptr<ClientSecurity> security_;
  std::unique_ptr<QTimer> tray_timer_;
  std::mt19937 random_;
  bool closing_ = false;
  // Gone with this object: a box closed later starts nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tavrel::client
