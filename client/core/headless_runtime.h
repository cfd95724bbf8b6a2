#pragma once
// The client's one composition root: the core wired once, to the headless windows, shell,
// panes and session window (with composers that really send), and, for the windowed program,
// to its own windows and shell in front of them. The headless program and Tavrel each run
// one; tests run one or several in-process, with their own folders, settings, clock and idle
// source.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/core/certificate_table.h"
#include "client/core/client_links.h"
#include "client/core/client_startup.h"
#include "client/core/client_state.h"
#include "client/core/command_line.h"
#include "client/core/dial_up.h"
#include "client/core/directory_probes.h"
#include "client/core/forwarding_windows.h"
#include "client/core/headless_session_window.h"
#include "client/core/headless_shell.h"
#include "client/core/headless_windows.h"
#include "client/core/identity_table.h"
#include "client/core/idle_source.h"
#include "client/core/lan_manager.h"
#include "client/core/message_reception.h"
#include "client/core/outgoing_messages.h"
#include "client/core/own_presence.h"
#include "client/core/server_session.h"
#include "client/core/settings_access.h"
#include "client/core/settings_block.h"
#include "client/core/startup_wiring.h"
#include "client/core/status_reception.h"
#include "client/core/system_helpers.h"
#include "platform/network_account.h"
#include "platform/private_temp_folder.h"
#include "platform/program_launcher.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

class ClientRuntime;

struct RuntimeOptions {
  std::string program_file;         // its folder is the program folder
  std::string user_settings;        // the user's settings root; empty: the XDG config folder
  std::string machine_settings;     // the machine's settings root; empty: the machine's
  std::uint16_t control_port = kLoopbackControlPort;
  std::string set_server;           // StartupConfig::set_server
  std::optional<std::string> start_password;  // StartupConfig::start_password
  std::function<double()> clock;    // the date-time now; empty: the system's
  std::unique_ptr<IdleSource> idle;  // empty: the X screen-saver idle time
  std::unique_ptr<platform::NetworkAccountSource> network;  // empty: this machine's
  std::unique_ptr<platform::ProgramLauncher> launcher;       // empty: fork and exec
  bool shift_down = false;
  bool ctrl_down = false;
  // Whether the headless pieces keep a line for every call (what tests read); the programs turn
  // it off.
  bool record_calls = true;
  // The program's windows and main window, made in front of the headless ones they take
  // calls over from; empty: the headless ones alone.
  std::function<std::unique_ptr<WindowServices>(ClientRuntime&, WindowServices& below)> front_windows;
  std::function<std::unique_ptr<MainWindowShell>(ClientRuntime&, MainWindowShell& below)> front_shell;
  std::function<std::unique_ptr<HistoryPanes>(ClientRuntime&, HistoryPanes& below)> front_panes;
  // The collaboration (chat rooms...) in front of the headless one; empty: the headless one alone.
  std::function<std::unique_ptr<CollaborationServices>(ClientRuntime&, CollaborationServices& below)>
      front_collaboration;
};

class ClientRuntime {
 public:
  explicit ClientRuntime(RuntimeOptions options);
  ~ClientRuntime();
  ClientRuntime(const ClientRuntime&) = delete;
  ClientRuntime& operator=(const ClientRuntime&) = delete;

  // The whole start-up with the program's parameters 1 to n.
  void Initialize(std::span<char*> arguments);
  // The main window closes: the close path runs (once), then the closed callback.
  void Close();
  bool closed() const { return closed_; }
  // A close asked for while the start-up still runs (an /UNLOAD while a start-up box waits in a
  // loop of its own): it runs once the start-up has returned, and the program ends the box.
  bool close_deferred() const { return close_deferred_; }
  void set_on_closed(std::function<void()> callback) { on_closed_ = std::move(callback); }
  // A send-and-quit run ends well only when the server is known to have taken its message.
  int ExitCode() const;
  // Why a send-and-quit run ends with a non-zero code; empty otherwise (a forwarded request that
  // failed said why when it failed).
  std::string ExitReason() const;

  ClientState& state() { return state_; }
  LogWriter& log() { return log_; }
  platform::SettingsStore& store() { return store_; }
  HeadlessWindows& windows() { return windows_; }
  DialUp& dial() { return dial_; }
  // What the core calls: the program's windows when it has them, else the headless ones.
  WindowServices& core_windows() { return front_windows_ ? *front_windows_ : *sending_windows_; }
  MainWindowShell& core_shell() { return front_shell_ ? *front_shell_ : static_cast<MainWindowShell&>(shell_); }
  PersonalTables& tables() { return tables_; }
  IdentityTable& identity() { return *identity_; }
  CertificateTable& certificate() { return *certificate_; }
  HeadlessCollaboration& collaboration() { return collaboration_; }
  HeadlessShell& shell() { return shell_; }
  HeadlessHistoryPanes& panes() { return panes_; }
  HistoryPanes& core_panes() { return front_panes_ ? *front_panes_ : static_cast<HistoryPanes&>(panes_); }
  HeadlessSessionWindow& session_window() { return session_window_; }
  HeadlessLinkWindow& main_window() { return main_window_; }
  SettingsAccess& settings() { return *settings_; }
  SystemHelpers& helpers() { return *helpers_; }
  ClientLinks& links() { return *links_; }
  ServerSession& session() { return *session_; }
  OwnPresence& presence() { return *presence_; }
  StatusReception& status() { return *status_; }
  MessageReception& reception() { return *reception_; }
  ClientStartup& startup() { return *startup_; }
  MessageHistory& history() { return startup_->history(); }
  OutgoingMessages& outgoing() { return *outgoing_; }
  IdleSource& idle() { return *idle_; }
  DirectoryMemberships& memberships() { return memberships_; }
  platform::PrivateTempFolder& private_temp() { return temp_; }
  // A message the program's own composer sent in full (counts for ExitCode).
  // The date-time now, by the runtime's clock.
  double now() const { return Now(); }
  // Sends a message as the composer would: the recipients with their UIDs.
  bool SendMessage(const RecipientList& recipients, std::string_view subject, std::string_view body,
                   bool receipt = false);

 private:
  // The dispatcher's handlers, bound to the session, reception and status once they exist.
  struct Handlers final : SessionHandlers, ReceptionHandlers, StatusHandlers {
    ServerSession* session = nullptr;
    MessageReception* reception = nullptr;
    StatusReception* status = nullptr;
    OutgoingMessages* outgoing = nullptr;
    std::function<bool()> suppress_refusal_box;
    void cInConnect(const TaggedRecord& r) override { if (session) session->cInConnect(r); }
    void cInMsg(const TaggedRecord& r) override {
      // A run told to keep quiet says why on its way out instead of waiting on a box.
      const bool refusal = outgoing && outgoing->OnServerNotice(r);
      if (session && !(refusal && suppress_refusal_box && suppress_refusal_box())) session->cInMsg(r);
    }
    void cInDisconnect(const TaggedRecord& r) override {
      if (outgoing) outgoing->OnUserDisconnect(r);
      if (session) session->cInDisconnect(r);
    }
    void cInLogon(const TaggedRecord& r) override { if (session) session->cInLogon(r); }
    void cInApproved(const TaggedRecord& r) override {
      if (session) session->cInApproved(r);
      if (outgoing) outgoing->OnApproved();
    }
    void cInUserQuery(const TaggedRecord& r) override { if (outgoing) outgoing->cInUserQuery(r); }
    void cInSecurity(const TaggedRecord& r) override { if (session) session->cInSecurity(r); }
    void cInChangePassword() override { if (session) session->cInChangePassword(); }
    void cInMessageItems(const TaggedRecord& r) override { if (session) session->cInMessageItems(r); }
    void CloseSecurityNotice() override { if (session) session->CloseSecurityNotice(); }
    void cLinkDown() override { if (session) session->cLinkDown(); }
    void cInMessage(const TaggedRecord& r) override { if (reception) reception->cInMessage(r); }
    void cInInform(const TaggedRecord& r) override { if (reception) reception->cInInform(r); }
    void cInStatus(const TaggedRecord& r) override { if (status) status->cInStatus(r); }
    void cInStatusCompressed(const TaggedRecord& r) override { if (status) status->cInStatusCompressed(r); }
  };

  double Now() const;

  std::string program_file_;
  std::function<double()> clock_;
  LogWriter log_;
  platform::SettingsStore store_;
  platform::SettingsStore machine_store_;
  ClientState state_;
  HeadlessWindows windows_;
  HeadlessCollaboration collaboration_;
  HeadlessShell shell_;
  HeadlessHistoryPanes panes_;
  HeadlessSessionWindow session_window_;
  HeadlessLinkWindow main_window_;
  std::unique_ptr<platform::NetworkAccountSource> network_;
  std::unique_ptr<IdleSource> idle_;
  std::unique_ptr<platform::ProgramLauncher> launcher_;
  platform::PrivateTempFolder temp_{"tavrel"};
  CommandDialUp dial_;
  DirectoryMemberships memberships_;
  Handlers handlers_;
  PersonalTables tables_{log_};
  std::unique_ptr<CollaborationServices> front_collaboration_;
  std::unique_ptr<SendingWindows> sending_windows_;
  std::unique_ptr<SendingCollaboration> sending_collaboration_;
  std::unique_ptr<WindowServices> front_windows_;
  std::unique_ptr<MainWindowShell> front_shell_;
  std::unique_ptr<HistoryPanes> front_panes_;
  std::unique_ptr<SettingsAccess> settings_;
  std::unique_ptr<LanManager> lan_;
  std::unique_ptr<CommandLine> command_line_;
  std::unique_ptr<SettingsBlockReader> block_reader_;
  std::unique_ptr<SystemHelpers> helpers_;
  std::unique_ptr<ClientLinks> links_;
  std::unique_ptr<IdentityTable> identity_;
  std::unique_ptr<CertificateTable> certificate_;
  std::unique_ptr<OwnPresence> presence_;
  std::unique_ptr<ServerSession> session_;
  std::unique_ptr<StatusReception> status_;
  std::unique_ptr<LanManagerProbeNetwork> probe_network_;
  std::unique_ptr<DirectoryProbes> probes_;
  std::unique_ptr<StartupWiring> wiring_;
  std::unique_ptr<ClientStartup> startup_;
  std::unique_ptr<MessageReception> reception_;
  std::unique_ptr<OutgoingMessages> outgoing_;
  bool closed_ = false;
  bool closing_ = false;
  bool initializing_ = false;
  bool close_deferred_ = false;
  std::function<void()> on_closed_;
};

// The headless program's name for the same root.
using HeadlessRuntime = ClientRuntime;

}  // namespace tavrel::client
