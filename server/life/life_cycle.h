#pragma once
// How the server comes up, what its 1-second timer runs while it is up, and how it goes down:
// Initialize, DeInitialize, the command line, the settings and ports, the tables in their start
// order, the server's keys, the listeners, the timer's tasks and the change-password queue. The
// two programs (daemon and tray) differ only in the shell they hand in.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/base/no_case.h"
#include "server/life/event_timer.h"
#include "server/life/instance_lock.h"

namespace tavrel {
class RsaKey;
}

namespace tavrel::store {
class DataTables;
class KeyStore;
class KnownLogonTable;
class PipeLedger;
class ServerTables;
class SettingsTable;
struct ChatRow;
struct ServerSettings;
struct StoredMessageRow;
}  // namespace tavrel::store

namespace tavrel::server {

class Directory;
class DirectoryArea;
class LogonGate;
class ServerContext;
struct ServerSettings;

enum class RunMode { kService = 0, kStandalone = 1 };

inline constexpr char kOneInstanceName[] = "Global\\TavrelSOneInstance";
inline constexpr char kAlreadyRunningText[] = "Tavrel Server is already running.";
inline constexpr char kServiceFailedText[] = "Unable to start the Tavrel service.";
inline constexpr char kStartedText[] = "Tavrel Server has started.";
inline constexpr char kCouldNotStartText[] = "Tavrel Server could not start.";

// What the program around the server provides.
class ProgramShell {
 public:
  virtual ~ProgramShell() = default;
  virtual RunMode run_mode() const = 0;
  // A second instance of the standalone build.
  virtual void ShowAlreadyRunning() {}
  // The main form closes: the program ends once Initialize has returned.
  virtual void CloseMainForm() {}
  virtual void cInitScreenFonts() {}
  virtual void cInitTray() {}
  // The 1-second timer that calls `tick`, created disabled.
  virtual void CreateTimer(std::function<void()> tick) = 0;
  virtual void EnableTimer(bool on) = 0;
  virtual void FreeTimer() = 0;
  // Start-up is still making progress (service build): a step's text, or empty for a row loaded
  // or a repair step.
  virtual void Progress(std::string_view step) { (void)step; }
  // What the server is doing, for the service manager's status (service build): set once the
  // server has started and whenever the ports it serves change.
  virtual void Status(std::string_view text) { (void)text; }
};

// What the life cycle runs of the server's other services: the timer's tasks, the lists they
// load at start-up and free at shutdown. Each does nothing until its service is installed.
class ServerTasks {
 public:
  virtual ~ServerTasks() = default;
  // Timer tasks.
  virtual void cConnectOutPipes() {}
  virtual void cConnectOutAudits() {}
  virtual void cProcessPipes() {}
  virtual void cProcessChannelDelete() {}
  virtual void cProcessSMTPQueue() {}
  virtual void cProcessPipesAck() {}
  virtual void cProcessReceipts() {}
  // Start-up: the pending-message list and the chat rooms.
  virtual void cAddMessage(const std::string& message_id) { (void)message_id; }
  virtual void cAddMessageUser(const std::string& message_id, const std::string& uid) { (void)message_id, (void)uid; }
  // Once the users are known: stored messages that nobody waits for any more are removed.
  virtual void cRemoveUnaddressedMessages() {}
  virtual void cAddChat(const store::ChatRow& row) { (void)row; }
  // Once the pipes are loaded, before any link: their queue tables are counted.
  virtual void cRefreshTDPipeQueues(std::span<const std::string> pipe_ids) { (void)pipe_ids; }
  // Shutdown. The client threads of pipes and the audit link must end here (their links are
  // already closed), before every link thread is joined.
  virtual void EndClientThreads() {}
  // Shutdown, first of all: stored messages go to no link any more, as their receipts may go
  // unread from here on.
  virtual void StopHandingStored() {}
  // Shutdown, as it begins: the commits the links' last records wait for are written without
  // gathering more, what is queued in one transaction.
  virtual void HurryTableWrites() {}
  // Shutdown, while the links still read: the receipts of what the users were sent before the
  // stop are waited for, at most until `deadline`.
  virtual void AwaitStoredReceipts(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
  // Shutdown, once every link thread has ended: commits still queued are written, before any
  // table closes, as far as `deadline` allows.
  virtual void EndTableWrites(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
  virtual void cSaveTDChatHistoryAll() {}
  virtual void DeInitializeChannels() {}
  virtual void DeInitializeChat() {}
  virtual void DeInitializeMessages() {}
  virtual void DeInitializePipes() {}
};

// Tasks put in front of those already installed: every call a service does not take goes on
// to them.
class ChainedTasks : public ServerTasks {
 public:
  explicit ChainedTasks(ServerTasks& next) : next_(next) {}
  void cConnectOutPipes() override { next_.cConnectOutPipes(); }
  void cConnectOutAudits() override { next_.cConnectOutAudits(); }
  void cProcessPipes() override { next_.cProcessPipes(); }
  void cProcessChannelDelete() override { next_.cProcessChannelDelete(); }
  void cProcessSMTPQueue() override { next_.cProcessSMTPQueue(); }
  void cProcessPipesAck() override { next_.cProcessPipesAck(); }
  void cProcessReceipts() override { next_.cProcessReceipts(); }
  void cAddMessage(const std::string& message_id) override { next_.cAddMessage(message_id); }
  void cAddMessageUser(const std::string& message_id, const std::string& uid) override {
    next_.cAddMessageUser(message_id, uid);
  }
  void cRemoveUnaddressedMessages() override { next_.cRemoveUnaddressedMessages(); }
  void cAddChat(const store::ChatRow& row) override { next_.cAddChat(row); }
  void cRefreshTDPipeQueues(std::span<const std::string> pipe_ids) override { next_.cRefreshTDPipeQueues(pipe_ids); }
  void EndClientThreads() override { next_.EndClientThreads(); }
  void StopHandingStored() override { next_.StopHandingStored(); }
  void HurryTableWrites() override { next_.HurryTableWrites(); }
  void AwaitStoredReceipts(std::chrono::steady_clock::time_point deadline) override {
    next_.AwaitStoredReceipts(deadline);
  }
  void EndTableWrites(std::chrono::steady_clock::time_point deadline) override { next_.EndTableWrites(deadline); }
  void cSaveTDChatHistoryAll() override { next_.cSaveTDChatHistoryAll(); }
  void DeInitializeChannels() override { next_.DeInitializeChannels(); }
  void DeInitializeChat() override { next_.DeInitializeChat(); }
  void DeInitializeMessages() override { next_.DeInitializeMessages(); }
  void DeInitializePipes() override { next_.DeInitializePipes(); }

 protected:
  ServerTasks& next_;
};

class ServerLife;

struct LifeOptions {
  // The command line without the program name.
  std::vector<std::string> arguments;
  // The folder of the running program; found from the running executable when empty.
  std::string program_folder;
  // Installs the other services' handler areas and tasks once the in-memory lists exist, before
  // any table is loaded or link accepted.
  std::function<void(ServerLife&)> install;
  // How often a port that could not be bound is tried again.
  std::chrono::milliseconds listen_retry{std::chrono::seconds(3)};
  // How long the holder of the client port has to greet as a server does.
  std::chrono::milliseconds greeting_wait{std::chrono::seconds(3)};
  // How long a stop may take before the process ends where it stands (none: as long as it
  // takes). The tables' last writes and copies are given up well before it.
  std::chrono::seconds stop_limit{0};
};

// A command-line argument split at its first "=": the name upper-cased, the value as given.
struct CommandSwitch {
  std::string name;
  std::string value;
};
CommandSwitch SplitSwitch(std::string_view argument);
// Blanks and control characters cut from both ends.
std::string TrimText(std::string_view text);
// A whole decimal number with an optional sign (leading blanks allowed), within 32 bits.
std::optional<std::int32_t> ParseWholeNumber(std::string_view text);
// The data folder of "/DATA=<folder>" (the last one given), made absolute; empty when none.
std::string DataFolderSwitch(const std::vector<std::string>& arguments);
// The folder of the server's tables and log: "/DATA=", else the program folder where the running
// user may write it (a build tree, a copy of one's own), else that user's own data folder,
// ~/.local/share/Corvane/TavrelS ($XDG_DATA_HOME), made private. Both programs share it.
inline constexpr char kServerDataName[] = "TavrelS";
std::string ServerDataFolder(const std::vector<std::string>& arguments, const std::string& program_folder);
// The running settings the transport, log and dispatchers read, from the settings row.
void ApplyRunningSettings(const store::ServerSettings& from, ServerSettings& to);

class ServerLife {
 public:
  ServerLife(LifeOptions options, ProgramShell& shell);
  ~ServerLife();
  ServerLife(const ServerLife&) = delete;
  ServerLife& operator=(const ServerLife&) = delete;

  // True when the server has started. A failed start has already run DeInitialize.
  bool Initialize();
  // Shuts the server down; runs once, later calls do nothing.
  void DeInitialize();
  // The 1-second timer's handler.
  void TEventTimer();

  // Process-wide values.
  RunMode run_mode() const { return shell_.run_mode(); }
  const std::string& program_folder() const { return program_folder_; }
  const std::string& data_folder() const { return data_folder_; }
  const std::string& version() const { return version_; }
  const std::string& local_address() const { return local_address_; }
  int platform_id() const { return platform_id_; }
  bool started() const { return started_.load(); }
  // The started line, followed by the ports not served yet, if any.
  std::string StatusText() const;

  // The server's parts; the lists and tables exist from the " Structures" step on.
  ServerContext& ctx() { return *ctx_; }
  store::ServerTables& tables() { return *tables_; }
  store::SettingsTable& settings() { return *settings_; }
  store::DataTables& data() { return *data_; }
  Directory& directory() { return *directory_; }
  EventTimer& timer() { return timer_; }
  // The key store and the server's RSA object, from cInitSecurity on (null before).
  store::KeyStore* key_store() { return key_store_.get(); }
  // The turns of every logon's check of a secret, clients, consoles and pipes alike.
  LogonGate& logon_gate() { return *logon_gate_; }
  // The counts of the stored messages and the pipes' queues (TDPipeLedger).
  store::PipeLedger& ledger() { return *ledger_; }

  // Installs the other services' tasks; `tasks` must outlive this object (see Own).
  void SetTasks(ServerTasks& tasks) { tasks_ = &tasks; }
  // The tasks installed so far, for a service that puts its own in front of them.
  ServerTasks& tasks() { return *tasks_; }
  // Keeps an installed service alive until every thread that may call it has ended.
  void Own(std::shared_ptr<void> part) { owned_.push_back(std::move(part)); }

  // The change-password queue: the logon's approval queues users that must choose a new password.
  void QueueChangePassword(std::string uid);
  void cProcessChangePassword();

  // Start-up steps, each usable on its own.
  bool cInitOneInstance();
  void cInitVariables();
  void cInitCommandLine();
  void cInitCommand(std::string_view name, std::string_view value);
  void cInitSettings();
  void cInitPorts();
  void cInitSecurity();

 private:
  class Tasks;

  void Log(std::string_view text);
  // Runs one guarded step: an error is logged as "Exception: [message] " + routine.
  template <class Work>
  void Guarded(std::string_view routine, Work&& work);
  void CloseMainForm();
  void RefreshTables(bool& failed);
  // The users, then who waits for each stored message: the rows that name their recipients are
  // the truth, and users they name that the users table lacks are restored.
  void LoadUsersAndPending(const std::set<std::string, NoCaseLess>& stored_messages, const std::vector<store::StoredMessageRow>& addressed,
                           bool users_existed);
  void LoadPipes();
  void StartListeners();

  LifeOptions options_;
  ProgramShell& shell_;
  std::string program_folder_;
  std::string data_folder_;
  std::string version_;
  std::string local_address_;
  int platform_id_ = 0;
  // False with "/SYNC_COMMITS=0": commits left to the system's cache.
  bool sync_commits_ = true;

  // Outlives the services and the links whose logons wait for it.
  std::unique_ptr<LogonGate> logon_gate_;
  // Outlives the services that count rows in it; freeing it touches no table.
  std::unique_ptr<store::PipeLedger> ledger_;
  std::unique_ptr<ServerTasks> default_tasks_;
  ServerTasks* tasks_;
  std::unique_ptr<Tasks> timer_tasks_;

  std::unique_ptr<ServerContext> ctx_;
  std::unique_ptr<store::ServerTables> tables_;
  std::unique_ptr<store::SettingsTable> settings_;
  std::unique_ptr<store::DataTables> data_;
  std::unique_ptr<Directory> directory_;
  std::unique_ptr<DirectoryArea> directory_area_;
  std::unique_ptr<store::KeyStore> key_store_;
  std::unique_ptr<store::KnownLogonTable> known_logons_;
  EventTimer timer_;

  std::mutex change_password_lock_;
  std::deque<std::string> change_password_queue_;

  // A Tavrel Server already listens on the client port this one is set to; another holder is
  // named in the log, to be waited for.
  bool AnotherServerServes() const;
  // Steps back before anything started: closes what the start opened, without a shutdown.
  void Withdraw();

  // The ports whose listener still tries to bind, by LinkPort.
  mutable std::mutex waiting_lock_;
  std::array<int, 3> waiting_ports_{};

  ServerInstanceLock instance_lock_;
  bool instance_ = false;
  std::atomic<bool> started_{false};

  // Services installed from outside and what they need. Last, so that they go first: they use
  // every part above. Freed after the context's threads, last owned first.
  std::vector<std::shared_ptr<void>> owned_;
};

}  // namespace tavrel::server
