/*
 * Builds every core piece of the client in one fixed order and holds it for the runtime's
 * lifetime. Missing clock, network, idle and launcher options fall back to system defaults.
 * Headless windows, shell, panes and collaboration come first, and optional front pieces made by
 * the option callbacks wrap them. From then on the core is handed core_windows(), core_shell() and
 * core_panes(), so it calls whichever piece is frontmost. Initialize must run before Close does
 * any work; a Close during it waits until start-up returns. ExitCode and ExitReason read the run
 * state and the outgoing counters after the run.
 */
#include "client/core/headless_runtime.h"

#include <QCoreApplication>

#include <filesystem>

#include "client/core/guard.h"
#include "platform/user_data_folder.h"
#include "protocol/date_time.h"

namespace tavrel::client {
namespace {

// Gives the program file's folder, always ending in one slash; "/opt/tavrel/tavrel" gives
// "/opt/tavrel/".
std::string FolderOf(const std::string& program_file) {
  std::string folder = std::filesystem::path(program_file).parent_path().string();
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  return folder;
}

// An empty root means the platform's default store for the scope; any other root names the store's
// folder.
platform::SettingsStore StoreAt(const std::string& root, platform::SettingsScope scope) {
  return root.empty() ? platform::SettingsStore::ForScope(scope) : platform::SettingsStore(root);
}

}  // namespace

// Members are built in the header's declaration order, not this list's, so windows_ can use store_
// and state_, which are declared before it.
ClientRuntime::ClientRuntime(RuntimeOptions options)
    : program_file_(std::move(options.program_file)),
      clock_(std::move(options.clock)),
      log_(platform::UserDataFolder(FolderOf(program_file_), "Tavrel") + "Tavrel.log", "Tavrel (" TAVREL_VERSION_TEXT "): "),
      store_(StoreAt(options.user_settings, platform::SettingsScope::kUser)),
      machine_store_(StoreAt(options.machine_settings, platform::SettingsScope::kMachine)),
      windows_(store_, state_.policy),
      panes_(windows_),
      session_window_(windows_),
      network_(options.network ? std::move(options.network)
                               : std::make_unique<platform::LinuxNetworkAccountSource>()),
      idle_(options.idle ? std::move(options.idle) : std::make_unique<ScreenSaverIdleSource>()),
      launcher_(options.launcher ? std::move(options.launcher) : std::make_unique<platform::PosixProgramLauncher>()) {
  // An empty clock option falls back to the system date-time, so Now() always has a callable.
  if (!clock_) clock_ = [] { return NowAsDateTime(); };
  windows_.set_key_down(ModifierKey::kShift, options.shift_down);
  windows_.set_key_down(ModifierKey::kCtrl, options.ctrl_down);
  // The flag goes to every headless piece that records calls, so tests can read each of them.
  windows_.set_recording(options.record_calls);
  collaboration_.set_recording(options.record_calls);
  shell_.set_recording(options.record_calls);
  session_window_.set_recording(options.record_calls);
  main_window_.set_recording(options.record_calls);
  // Without windows nobody sees a prompt: what was answered in the user's stead is kept.
  windows_.set_answer_log([this](std::string_view line) { log_.cWriteLog(line); });
  temp_.path();  // the windows keep sounds and attachments there

  // outgoing_ is made last, so a composer sent before then finds it null and is dropped.
  sending_windows_ = std::make_unique<SendingWindows>(windows_, [this](const HeadlessComposer& composer) {
    if (outgoing_) outgoing_->Send(composer);
  });
  if (options.front_collaboration) front_collaboration_ = options.front_collaboration(*this, collaboration_);
  // The sending wrapper sits over the front collaboration when there is one, so its sends go
  // through the program's piece first.
  CollaborationServices& collaboration = front_collaboration_ ? *front_collaboration_ : collaboration_;
  sending_collaboration_ = std::make_unique<SendingCollaboration>(collaboration, [this] {
    Guarded(log_, "cOutChatRoomGet", [&] {
      // links_ is built further down, so a call that comes before then sends nothing.
      if (links_) links_->cOutStream(TaggedRecord::WithMessage(913), {}, links_->link().session_cipher_code);
    });
  });
  // The front pieces are made only now, so front_windows gets the sending windows as the layer
  // below it.
  if (options.front_windows) front_windows_ = options.front_windows(*this, *sending_windows_);
  if (options.front_shell) front_shell_ = options.front_shell(*this, shell_);
  if (options.front_panes) front_panes_ = options.front_panes(*this, panes_);
  // From here on, every piece is handed core_windows(), which is already the frontmost one.
  settings_ = std::make_unique<SettingsAccess>(store_, core_windows(), state_, log_);
  lan_ = std::make_unique<LanManager>(*network_, log_);
  command_line_ = std::make_unique<CommandLine>(state_, *settings_, log_);
  block_reader_ = std::make_unique<SettingsBlockReader>(state_, *settings_, *lan_, core_windows(), log_);
  helpers_ = std::make_unique<SystemHelpers>(state_.run, *lan_, core_windows(), *launcher_, temp_, log_);
  // handlers_ serves as the session, reception and status handlers; its pointers stay null until
  // the end of the constructor, and each handler call checks for null.
  links_ = std::make_unique<ClientLinks>(ClientLinksParts{state_, *settings_, core_windows(),
                                                          *sending_collaboration_, handlers_, handlers_, handlers_,
                                                          main_window_, tables_, dial_, log_});
  identity_ = std::make_unique<IdentityTable>(tables_, state_.run);
  certificate_ = std::make_unique<CertificateTable>(tables_, core_shell());
  // Every piece that takes this lambda reads the runtime's clock, so a test clock reaches all of
  // them.
  const auto now = [this] { return Now(); };
  presence_ = std::make_unique<OwnPresence>(PresenceParts{state_, links_->link(), links_->datagrams(), *settings_,
                                                          session_window_, *lan_, memberships_, *idle_, log_, now});
  session_ = std::make_unique<ServerSession>(
      SessionParts{state_, links_->link(), links_->datagrams(), links_->server(), links_->connecting(),
                   links_->locations(), *settings_, core_windows(), core_shell(), session_window_, *certificate_,
                   *identity_, *sending_collaboration_, *presence_, store_, log_});
  status_ = std::make_unique<StatusReception>(StatusReceptionParts{state_, *settings_, core_windows(),
                                                                   session_window_, main_window_, *helpers_,
                                                                   *presence_, log_, now});
  probe_network_ = std::make_unique<LanManagerProbeNetwork>(*lan_);
  probes_ = std::make_unique<DirectoryProbes>(state_.policy, *probe_network_, SystemDirectoryLayers(), memberships_,
                                              log_, [this](std::string_view text) {
                                                // startup_ is built after the probes, so messages
                                                // before then go unshown.
                                                if (startup_) startup_->cInitMessage(text);
                                              });
  // wiring_ gets outgoing_ later through set_outgoing, because outgoing needs the start-up's
  // history, which exists only once startup_ does.
  wiring_ = std::make_unique<StartupWiring>(*links_, *session_, *presence_, *status_, *probes_, memberships_);
  StartupConfig config{program_file_, options.control_port, std::move(options.set_server),
                       std::move(options.start_password)};
  startup_ = std::make_unique<ClientStartup>(
      StartupServices{state_, log_, store_, machine_store_, core_windows(), *sending_collaboration_, core_shell(), core_panes(),
                      *wiring_, *settings_, *command_line_, *block_reader_, *lan_, *helpers_, temp_},
      config, tables_);
  // Built after startup_ because it needs startup_->history().
  reception_ = std::make_unique<MessageReception>(ReceptionParts{state_, links_->link(), links_->datagrams(),
                                                                 *settings_, core_windows(), session_window_,
                                                                 core_panes(), startup_->history(), *helpers_,
                                                                 main_window_, *presence_, log_, now});
  // Sending is allowed outside server mode, or in server mode only while the server link is
  // connected. The size limit follows the settings the server approved.
  outgoing_ = std::make_unique<OutgoingMessages>(OutgoingParts{
      state_, links_->link(), links_->datagrams(), links_->channels(), startup_->history(), *helpers_, log_, now,
      [this] { return MessageSizeLimit(session_->approved_settings()); },
      [this] { return !state_.run.ServerMode || links_->server().Connected(); },
      [this] { return session_->approved(); }, [this] { return links_->server().generation(); }});
  // Only now do records from the links reach the session, reception, status and outgoing pieces.
  handlers_.session = session_.get();
  handlers_.reception = reception_.get();
  handlers_.status = status_.get();
  handlers_.outgoing = outgoing_.get();
  handlers_.suppress_refusal_box = [this] { return state_.start.SuppressMessages; };
  wiring_->set_outgoing(outgoing_.get());
  shell_.set_close_handler([this] { Close(); });
}

// Members are destroyed in reverse order, so outgoing_, reception_, status_ and session_ go before
// links_. With the pointers cleared, a record dispatched during teardown reaches nothing.
ClientRuntime::~ClientRuntime() {
  handlers_.session = nullptr;
  handlers_.reception = nullptr;
  handlers_.status = nullptr;
  handlers_.outgoing = nullptr;
}

double ClientRuntime::Now() const { return clock_(); }

// While this flag is set, Close only marks itself deferred. Once start-up returns, the deferred
// close runs here.
void ClientRuntime::Initialize(std::span<char*> arguments) {
  initializing_ = true;
  startup_->Initialize(arguments);
  initializing_ = false;
  if (close_deferred_) Close();
}

void ClientRuntime::Close() {
  // Not beneath a start-up that would go on over what the close path freed.
  if (initializing_) {
    close_deferred_ = true;
    return;
  }
  // A second Close, from the close callback or the shell, returns here, so the close path runs
  // once.
  if (closing_) return;
  closing_ = true;
  // FormCloseQuery decides only whether FormClose runs; FormDestroy runs either way.
  if (startup_->FormCloseQuery()) startup_->FormClose();
  startup_->FormDestroy();
  closed_ = true;
  if (on_closed_) on_closed_();
}

// Control and set-server failures fail any run. Other runs succeed unless they are send-and-quit.
// For example, delivered 1 with pending 1 still gives 1.
int ClientRuntime::ExitCode() const {
  if (!state_.run.ControlFailure.empty() || !state_.run.SetServerFailure.empty()) return 1;
  if (!state_.start.SendAndQuit) return 0;
  if (!state_.run.MissingLocation.empty() || !state_.run.MessageFileFailure.empty()) return 1;
  // Sent is not enough: the server must be known to have it, and must not have said it could not
  // take it.
  return outgoing_->refused() == 0 && outgoing_->delivered() > 0 && outgoing_->pending() == 0 ? 0 : 1;
}

// Checks the causes in the same order as ExitCode, so the first failing cause names the reason.
std::string ClientRuntime::ExitReason() const {
  // A request that reached no client has been said already, and this start sent no message.
  if (ExitCode() == 0 || !state_.run.ControlFailure.empty()) return {};
  if (!state_.run.SetServerFailure.empty()) return state_.run.SetServerFailure;
  if (!state_.run.MissingLocation.empty()) return "The message was not sent: " + state_.run.MissingLocation;
  if (!state_.run.MessageFileFailure.empty()) return "The message was not sent: " + state_.run.MessageFileFailure;
  if (!outgoing_->refusal().empty()) return "The message was not delivered: " + outgoing_->refusal();
  if (outgoing_->refused() > 0) return "The message was not sent.";
  // No link ever came up: nothing went out.
  if (state_.run.ServerMode && links_->server().generation() == 0) return "The message was not sent: no server answers.";
  return "The message was not delivered: the server did not confirm it.";
}

// Goes straight to outgoing_, not through the windows, and returns what Send returns.
bool ClientRuntime::SendMessage(const RecipientList& recipients, std::string_view subject, std::string_view body,
                                  bool receipt) {
  HeadlessComposer composer;
  composer.recipients = recipients;
  composer.subject = std::string(subject);
  composer.body = std::string(body);
  composer.receipt = receipt;
  return outgoing_->Send(composer);
}

}  // namespace tavrel::client
