#include "server/life/life_cycle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/service_notify.h"
#include "platform/user_data_folder.h"
#include "protocol/bytes.h"
#include "protocol/log_writer.h"
#include "protocol/rsa_key.h"
#include "protocol/unique_id.h"
#include "server/base/logon_gate.h"
#include "server/base/server_codec.h"
#include "server/base/server_log.h"
#include "server/base/server_settings.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/life/directory.h"
#include "server/life/port_probe.h"
#include "server/store/data_tables.h"
#include "server/store/key_store.h"
#include "server/store/known_logons.h"
#include "server/store/pipe_ledger.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/transport/link_deadlines.h"
#include "server/transport/server_context.h"
#include "server/transport/staging_budget.h"
#include "server/transport/transport.h"

namespace tavrel::server {
namespace {

namespace fs = std::filesystem;

constexpr int kRsaKeySizeCode = 2;  // 512 bits
constexpr std::chrono::milliseconds kShutdownPause{250};
// How long a stop waits for the records the links have read to be handled (each waits at most
// for its stored copy's commit).
constexpr std::chrono::seconds kStopReadingLimit{10};
constexpr std::chrono::seconds kStoredReceiptsWait{5};

// Ends the process when a stop has not ended in time: a stop that waits on a stalled disk would
// otherwise be killed by the service manager with nothing said. The tables are then as a crash
// leaves them, which the next start takes up; what the server acknowledged is on the disk.
class StopWatch {
 public:
  StopWatch(std::chrono::seconds limit, std::function<void()> overrun) {
    thread_ = std::thread([this, limit, overrun = std::move(overrun)] {
      std::unique_lock wait(lock_);
      if (ended_.wait_for(wait, limit, [this] { return done_; })) return;
      // Said on a thread of its own: the log's own lock may be held by a write the disk stalls.
      auto said = std::make_shared<std::atomic<bool>>(false);
      std::thread([overrun, said] {
        overrun();
        *said = true;
      }).detach();
      for (int i = 0; i < 20 && !*said; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::_Exit(1);
    });
  }
  ~StopWatch() {
    {
      std::lock_guard guard(lock_);
      done_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

std::string ProgramFolderOfThisProcess() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fs::current_path(ec).string();
  return exe.parent_path().string();
}

// Drops a trailing "/" so that folder + file name reads as one path.
std::string FolderText(const fs::path& folder) {
  std::string text = folder.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// ---- command line ----

CommandSwitch SplitSwitch(std::string_view argument) {
  const auto equals = argument.find('=');
  CommandSwitch result;
  result.name = std::string(argument.substr(0, equals));
  for (char& c : result.name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (equals != std::string_view::npos) result.value = std::string(argument.substr(equals + 1));
  return result;
}

std::string TrimText(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::int32_t> ParseWholeNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::string DataFolderSwitch(const std::vector<std::string>& arguments) {
  std::string folder;
  for (const std::string& argument : arguments) {
    const CommandSwitch s = SplitSwitch(argument);
    if (s.name == "/DATA") folder = TrimText(s.value);
  }
  if (folder.empty()) return folder;
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  return FolderText(ec ? fs::path(folder) : absolute);
}

std::string ServerDataFolder(const std::vector<std::string>& arguments, const std::string& program_folder) {
  if (std::string folder = DataFolderSwitch(arguments); !folder.empty()) return folder;
  return FolderText(platform::UserDataFolder(program_folder, kServerDataName));
}

void ApplyRunningSettings(const store::ServerSettings& from, ServerSettings& to) {
  to.ConsoleLog = from.ConsoleLog;
  to.Trace = from.Trace;
  to.AbortTime = from.AbortTime;
  to.AbortTimeThreshold = from.AbortTimeThreshold;
  to.AbortSize = from.AbortSize;
  to.AbortSizeThreshold = from.AbortSizeThreshold;
  to.MessageBodyLimit = !from.MessageSize ? kDefaultMessageBodyLimit : std::max<std::int64_t>(from.MessageSizeBytes, 0);
}

// ---- the timer's task table ----

class ServerLife::Tasks final : public TimerTasks {
 public:
  explicit Tasks(ServerLife& life) : life_(life) {}
  void cConnectOutPipes() override { life_.tasks_->cConnectOutPipes(); }
  void cConnectOutAudits() override { life_.tasks_->cConnectOutAudits(); }
  void cProcessPipes() override { life_.tasks_->cProcessPipes(); }
  void cSaveTDUserAll() override {
    if (life_.directory_) life_.directory_->cSaveTDUserAll();
  }
  void cSaveTDUserMessages() override {
    if (life_.directory_ && life_.directory_->TakeMessagesAdded()) life_.directory_->cSaveTDUserAll();
  }
  void cProcessChangePassword() override { life_.cProcessChangePassword(); }
  void cProcessChannelDelete() override { life_.tasks_->cProcessChannelDelete(); }
  void cProcessSMTPQueue() override { life_.tasks_->cProcessSMTPQueue(); }
  void cProcessPipesAck() override { life_.tasks_->cProcessPipesAck(); }
  void cProcessReceipts() override { life_.tasks_->cProcessReceipts(); }

 private:
  ServerLife& life_;
};

// ---- life cycle ----

ServerLife::ServerLife(LifeOptions options, ProgramShell& shell)
    : options_(std::move(options)),
      shell_(shell),
      default_tasks_(std::make_unique<ServerTasks>()),
      tasks_(default_tasks_.get()),
      timer_tasks_(std::make_unique<Tasks>(*this)),
      timer_(*timer_tasks_,
             [this]() -> std::int32_t { return settings_ ? settings_->Snapshot()->SMTPMinutes : 10; },
             [this](std::string_view text) { Log(text); }) {
  program_folder_ = options_.program_folder.empty() ? ProgramFolderOfThisProcess() : options_.program_folder;
  // The data folder is known before anything is written: the log file lives in it.
  data_folder_ = ServerDataFolder(options_.arguments, program_folder_);
  ServerOptions server{data_folder_, {}};
  server.link_limits.staged_total_bytes = StagingBudgetBytes(server.link_limits.staged_total_bytes);
  ctx_ = std::make_unique<ServerContext>(std::move(server));
  // Which device logged on as whom goes to its table as it is learned, and what the gate gives up
  // leaves it, so that a restart keeps what the gate held.
  LogonGate::Outlets outlets;
  outlets.known_changed = [this](const KnownLogon& pair, bool known) {
    if (!known_logons_) return;
    const auto seconds = [](std::chrono::system_clock::time_point at) {
      return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    };
    known_logons_->Queue({pair.principal, pair.device, pair.address, seconds(pair.first), seconds(pair.last)}, known);
  };
  outlets.known_queued = [this] {
    if (known_logons_) known_logons_->Write();
  };
  outlets.log = [this](std::string_view text) { Log(text); };
  // A minute's failed logons are summed up when it is over, logons coming or not.
  outlets.sweep_at = [this](LogonGate::Clock::time_point when) {
    return ctx_->link_deadlines().Watch(nullptr, when, [this](const std::shared_ptr<Connection>&, auto now) {
      return logon_gate_->SweepLines(now);
    });
  };
  logon_gate_ = std::make_unique<LogonGate>(ServerLogonPace(), std::move(outlets));
}

ServerLife::~ServerLife() {
  DeInitialize();
  shell_.EnableTimer(false);
  ctx_->Stop();
  // Each service before those it was made from, and all of them before the context, tables
  // and lists they use.
  tasks_ = default_tasks_.get();
  while (!owned_.empty()) owned_.pop_back();
}

void ServerLife::Log(std::string_view text) { ctx_->log().cWriteLog(text); }

template <class Work>
void ServerLife::Guarded(std::string_view routine, Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    Log(ExceptionText(e.what(), routine));
  } catch (...) {
    Log(ExceptionText("Unknown error", routine));
  }
}

void ServerLife::CloseMainForm() {
  shell_.CloseMainForm();
  DeInitialize();
}

bool ServerLife::cInitOneInstance() {
  std::string why;
  std::string notice;
  switch (instance_lock_.Acquire(data_folder_, &why, &notice)) {
    case ServerInstanceLock::Result::kAcquired:
      // Before the log exists: the system's log and standard error carry it.
      if (!notice.empty()) platform::WriteEventLog("TavrelS", notice);
      return true;
    case ServerInstanceLock::Result::kAlreadyRunning: return false;
    case ServerInstanceLock::Result::kUnavailable: break;
  }
  // Without its lock a second start on the same tables could not be told apart: none runs.
  platform::WriteEventLog("TavrelS", why);
  return false;
}

bool ServerLife::AnotherServerServes() const {
  // Whichever account runs it and wherever its locks lie, a server listens on its client port;
  // any other holder of the port is waited for, whatever it answers. The port handed over at
  // boot is this server's.
  const int port = ctx_->settings().PortSCOND.load();
  if (port <= 0 || ListenedByThisProcess(port)) return false;
  const PortListener listener = WhoListens(port, options_.greeting_wait);
  if (listener.answer == PortAnswer::kOther) {
    ctx_->log().cWriteLog("Tavrel Server waits for port " + std::to_string(port) + " (clients), which " +
                          listener.holder + " holds.");
  }
  return listener.answer == PortAnswer::kServer;
}

void ServerLife::cInitVariables() {
  std::error_code ec;
  if (!fs::exists(data_folder_, ec)) {
    fs::create_directories(data_folder_, ec);
    if (!ec) ::chmod(data_folder_.c_str(), 0700);
  }
  version_ = cGetVersion();
  platform_id_ = cGetWindowsVersion();
  local_address_ = cGetIPAddress(ctx_->log());
}

void ServerLife::cInitCommandLine() {
  for (const std::string& argument : options_.arguments) {
    const CommandSwitch s = SplitSwitch(argument);
    cInitCommand(s.name, s.value);
  }
}

void ServerLife::cInitCommand(std::string_view name, std::string_view value) {
  const std::string text = TrimText(value);
  if (name == "/TCP_PACKET") {
    ctx_->settings().TCPPacketSize = ParseWholeNumber(text).value_or(kDefaultTCPPacketSize);
  } else if (name == "/TCP_TIMEOUT") {
    ctx_->settings().TCPTimeout = ParseWholeNumber(text).value_or(kDefaultTCPTimeout);
  } else if (name == "/SYNC_COMMITS") {
    // Only an explicit 0 gives up the sync of each commit.
    sync_commits_ = ParseWholeNumber(text) != 0;
  }
  // "/DATA" was taken when the server was made; other names are ignored.
}

void ServerLife::cInitSettings() {
  bool made_id = false;
  settings_->Update([&](store::ServerSettings& s) {
    if (s.ID.empty()) {
      s.ID = cCreateUniqueID();
      made_id = true;
    }
    if (s.MessagePurgeInterval == 0) {
      s.MessagePurgeInterval = 90.0;
      s.MessagePurge = false;
    }
    if (s.SMTPMinutes == 0) s.SMTPMinutes = 10;
    if (s.SMTPAttempts == 0) s.SMTPAttempts = 5;
  });
  if (made_id) settings_->cSaveTDSetting();
  ApplyRunningSettings(*settings_->Snapshot(), ctx_->settings());
}

void ServerLife::cInitPorts() {
  const auto snapshot = settings_->Snapshot();
  struct Port {
    const std::string& text;
    std::atomic<int>& port;
    int fallback;
    std::string_view invalid;
  };
  ServerSettings& running = ctx_->settings();
  const std::array<Port, 4> ports{{
      {snapshot->PortSCOND, running.PortSCOND, kDefaultClientPort,
       "Invalid port specified for Server(InP), using default port instead."},
      {snapshot->PortSREMD, running.PortSREMD, kDefaultConsolePort,
       "Invalid port specified for Console(InP), using default port instead."},
      {snapshot->PortSPIPED, running.PortSPIPED, kDefaultPipePort,
       "Invalid port specified for PipesIn(InP/OutP), using default port instead."},
      {snapshot->PortSUDP, running.PortSUDP, kDefaultViewerPort,
       "Invalid port specified for Viewer(OutP), using default port instead."},
  }};
  for (const Port& p : ports) {
    p.port = p.fallback;
    if (p.text.empty()) continue;
    const auto number = ParseWholeNumber(p.text);
    // A number outside the port range would be cut to some other port.
    if (!number || *number < 0 || *number > 65535) {
      Log(p.invalid);
      continue;
    }
    p.port = *number;
  }
}

void ServerLife::cInitSecurity() {
  // Until a pair is loaded the server's key is an empty one; a loaded pair replaces it whole
  // (links of other threads may be reading the key meanwhile).
  auto empty = std::make_shared<RsaKey>();
  empty->set_key_size_code(kRsaKeySizeCode);
  ServerCodec& codec = ctx_->codec();
  key_store_ = std::make_unique<store::KeyStore>(
      *tables_, kRsaKeySizeCode, [&codec](std::shared_ptr<const RsaKey> rsa) { codec.SetRsaKey(std::move(rsa)); });
  ServerKeys keys;
  keys.stream_key.resize(kServerStreamKeySize);
  if (!RandomBytes(keys.des.data(), keys.des.size()) || !RandomBytes(keys.des3.data(), keys.des3.size()) ||
      !RandomBytes(keys.aes.data(), keys.aes.size()) || !RandomBytes(keys.stream_key.data(), keys.stream_key.size()))
    throw std::runtime_error("The system's random source failed");
  keys.rsa = std::move(empty);
  codec.SetKeys(std::move(keys));
  const std::int32_t code = settings_->Snapshot()->RunningEncrypt;
  if (code >= 102 && code <= 105) key_store_->cPrepareTDCertificate();
}

namespace {

struct PortRole {
  std::string_view handler;  // as the warning line names it
  std::string_view served;   // as the status names it
};
constexpr std::array<PortRole, 3> kPortRoles{{
    {"connection socket handler", "clients"},
    {"server console socket handler", "console"},
    {"pipe socket handler", "pipes"},
}};

}  // namespace

void ServerLife::StartListeners() {
  const ServerSettings& running = ctx_->settings();
  const std::array<std::pair<LinkPort, int>, 3> listeners{{
      {LinkPort::kClient, running.PortSCOND.load()},
      {LinkPort::kConsole, running.PortSREMD.load()},
      {LinkPort::kPipe, running.PortSPIPED.load()},
  }};
  for (const auto& [which, port] : listeners) {
    const std::size_t index = static_cast<std::size_t>(which);
    const std::string handler(kPortRoles[index].handler);
    const std::string warning = "Warning: Tavrel Server could not enable " + handler +
                                ".  Possibly another application using this socket port. [";
    // The system's words do not say which port; whoever reads the line must find its holder.
    const std::string on_port = " (port " + std::to_string(port) + ")";
    try {
      // A port held by another program (an outgoing connection's local port, say) is tried
      // again until it is free: warned about once, and a line when it is served.
      std::string error;
      {
        std::lock_guard guard(waiting_lock_);
        waiting_ports_[index] = port;
      }
      auto bound = [this, index, handler, port = port] {
        {
          std::lock_guard guard(waiting_lock_);
          waiting_ports_[index] = 0;
        }
        Log("Tavrel Server enabled " + handler + " on port " + std::to_string(port) + ".");
        if (started_.load()) shell_.Status(StatusText());
      };
      if (ctx_->StartListener(which, port, "0.0.0.0", &error, options_.listen_retry, std::move(bound))) {
        std::lock_guard guard(waiting_lock_);
        waiting_ports_[index] = 0;
      } else {
        Log(warning + error + on_port + "]");
      }
    } catch (const std::exception& e) {
      Log(warning + e.what() + on_port + "]");
    }
  }
}

std::string ServerLife::StatusText() const {
  std::string waiting;
  {
    std::lock_guard guard(waiting_lock_);
    for (std::size_t i = 0; i < waiting_ports_.size(); ++i) {
      if (waiting_ports_[i] == 0) continue;
      waiting += (waiting.empty() ? "" : ", ") + std::to_string(waiting_ports_[i]) + " (" +
                 std::string(kPortRoles[i].served) + ")";
    }
  }
  if (waiting.empty()) return kStartedText;
  return std::string(kStartedText) + " Waiting for port " + waiting + ".";
}

void ServerLife::LoadPipes() {
  const auto rows = data_->cRefreshTDPipe();
  std::vector<std::string> pipe_ids;
  SessionTable& sessions = ctx_->sessions();
  auto lock = sessions.Lock();
  for (const auto& row : rows) {
    pipe_ids.push_back(row.PID);
    TSession* session = sessions.cAddSession(row.PID);
    if (session == nullptr) continue;
    SessionTable::cClearSession(*session);
    const bool outgoing = !row.DIP.empty() || row.SIP.empty();
    sessions.SetKind(*session, outgoing ? kSessionOutgoingPipe : kSessionIncomingPipe);
    session->PID = row.PID;
    session->SIP = row.SIP;
    session->DIP = row.DIP;
    session->Active = row.Active;
    session->Name = row.Name;
    session->Account = row.Account;
    session->Password = row.Password;
    session->PipeState = 2;  // not connected
  }
  lock.unlock();
  tasks_->cRefreshTDPipeQueues(pipe_ids);
}

void ServerLife::RefreshTables(bool& failed) {
  const bool audit_queue = settings_->Snapshot()->AuditQueueEnable;
  TextSet stored_messages;
  std::vector<store::StoredMessageRow> addressed;
  const bool users_existed = tables_->Exists(store::kUserLayout.table);
  struct Table {
    store::TableId id;
    std::string_view label;
    bool wanted;
    std::function<void()> load;
  };
  const std::array<Table, 8> order{{
      {store::TableId::kAccount, "accounts", true, [&] { directory_->LoadAccounts(data_->cRefreshTDAccount()); }},
      {store::TableId::kProfile, "profiles", true, [&] { directory_->LoadProfiles(data_->cRefreshTDProfile()); }},
      {store::TableId::kMessage, "messages", true,
       [&] {
         std::int64_t rows = 0;
         for (store::StoredMessageRow& row : data_->cRefreshTDMessageRows()) {
           ++rows;
           tasks_->cAddMessage(row.ID);
           // A row that names its recipients is the truth about them; the users' saved lists
           // only speak for rows written before rows named them.
           if (row.Recipients) addressed.push_back(std::move(row));
           else stored_messages.insert(row.ID);
         }
         if (ledger_) ledger_->StartMessages(rows);
       }},
      {store::TableId::kUser, "users", true, [&] { LoadUsersAndPending(stored_messages, addressed, users_existed); }},
      {store::TableId::kChat, "chats", true,
       [&] {
         for (const auto& row : data_->cRefreshTDChat()) tasks_->cAddChat(row);
       }},
      {store::TableId::kPipe, "pipes", true, [&] { LoadPipes(); }},
      {store::TableId::kAuditQueue, "audit queue", audit_queue, nullptr},
      {store::TableId::kSMTPQueue, "smtp queue", true, nullptr},
  }};
  // What the ledger knew of the tables it counts goes to their repairs.
  if (ledger_) ledger_->Open();
  for (const Table& table : order) {
    if (!table.wanted) continue;
    shell_.Progress("Starting " + std::string(table.label) + " ...");
    if (!tables_->StartTable(table.id)) {
      failed = true;
      continue;
    }
    if (table.load) table.load();
  }
}

void ServerLife::LoadUsersAndPending(const TextSet& stored_messages,
                                     const std::vector<store::StoredMessageRow>& addressed, bool users_existed) {
  bool read_whole = false;
  const std::vector<store::UserRow> rows = data_->cRefreshTDUser(&read_whole);
  // What the users' saved lists say is believed only of a table that was read whole.
  const bool users_whole =
      users_existed && read_whole && !rows.empty() && !tables_->WasRebuilt(store::kUserLayout.table);
  directory_->LoadUsers(rows, stored_messages,
                        [&](const std::string& id, const std::string& uid) { tasks_->cAddMessageUser(id, uid); });

  // A user that a stored message waits for is a user of this server whatever the user table
  // says: its row may not have been written before a crash, or may be lost with the table.
  std::vector<store::UserRow> missing;
  {
    TextSet seen;
    auto users = directory_->LockUsers();
    for (const store::StoredMessageRow& row : addressed) {
      for (const std::string& uid : *row.Recipients) {
        if (!store::IsStoredUniqueID(uid) || directory_->cSearchUser(uid) != nullptr || !seen.insert(uid).second)
          continue;
        store::UserRow& user = missing.emplace_back();
        user.UID = uid;
        user.Identity = kUnknownIdentity;
        user.Type = kUserTypeLocal;
        user.STI = kStatusOffline;
      }
    }
  }
  if (!missing.empty()) {
    directory_->LoadUsers(missing, {}, {});
    Log(std::to_string(missing.size()) +
        " user(s) waiting for stored messages were missing from the users table and were restored from the "
        "stored messages.");
  }
  if (!users_whole && !addressed.empty()) {
    Log("The users table was missing, empty or damaged: the users' waiting messages were rebuilt from the " +
        std::to_string(addressed.size()) + " stored message(s).");
  }
  for (const store::StoredMessageRow& row : addressed) {
    for (const std::string& uid : *row.Recipients) tasks_->cAddMessageUser(row.ID, uid);
  }
  if (!missing.empty()) directory_->cSaveTDUserAll();
  // A row that names no recipients has only the users' lists to say who waits for it: it is
  // let go only when they were read whole.
  if (users_whole) tasks_->cRemoveUnaddressedMessages();
}

bool ServerLife::Initialize() {
  try {
    if (!cInitOneInstance()) {
      if (shell_.run_mode() == RunMode::kStandalone) shell_.ShowAlreadyRunning();
      CloseMainForm();
      return false;
    }
    instance_ = true;
    const std::uint64_t open_files = RaiseOpenFileLimit();

    Guarded("Initialize Variables", [&] {
      cInitVariables();
      shell_.cInitScreenFonts();
      cInitCommandLine();
    });
    Guarded("Initialize Structures", [&] {
      tables_ = std::make_unique<store::ServerTables>(data_folder_, [this](std::string_view text) { Log(text); });
      tables_->set_commit_sync(sync_commits_ ? store::CommitSync::kDisk : store::CommitSync::kSystem);
      ledger_ = std::make_unique<store::PipeLedger>(*tables_);
      if (shell_.run_mode() == RunMode::kService) tables_->SetProgress([this] { shell_.Progress({}); });
      settings_ = std::make_unique<store::SettingsTable>(*tables_);
      data_ = std::make_unique<store::DataTables>(*tables_);
      known_logons_ = std::make_unique<store::KnownLogonTable>(*tables_);
      directory_ = std::make_unique<Directory>(*ctx_, *tables_, *data_,
                                               [this] { return settings_->Snapshot()->RunningEncrypt; });
      directory_area_ = std::make_unique<DirectoryArea>(*directory_);
      ctx_->handlers().directory = directory_area_.get();
      {
        std::lock_guard guard(change_password_lock_);
        change_password_queue_.clear();
      }
      if (options_.install) options_.install(*this);
    });
    // The viewer port comes with the settings: the lines before them wait for it.
    ctx_->log().HoldViewerDatagrams();
    Guarded("Initialize sUDP", [&] { ctx_->log().OpenViewerSocket(); });
    Log("Tavrel Server " + version_);
    Guarded("Initialize Setting", [&] {
      if (!tables_) throw std::runtime_error("The tables were not made");
      tables_->cRepairTD("TDSetting", "settings");
      tables_->cCreateTDSetting();
      settings_->cRefreshTDSetting();
      cInitSettings();
      cInitPorts();
    });
    ctx_->log().ReleaseViewerDatagrams();
    if (AnotherServerServes()) {
      Log(kAlreadyRunningText);
      Withdraw();
      if (shell_.run_mode() == RunMode::kStandalone) shell_.ShowAlreadyRunning();
      CloseMainForm();
      return false;
    }
    ctx_->log().OpenViewerChannel();
    Guarded("Initialize TEvent Timer", [&] { shell_.CreateTimer([this] { TEventTimer(); }); });
    bool failed = false;
    Guarded("Initialize Refresh Tables", [&] {
      if (!tables_ || !directory_) {
        failed = true;
        throw std::runtime_error("The tables were not made");
      }
      RefreshTables(failed);
    });

    if (failed) {
      Log(kCouldNotStartText);
      CloseMainForm();
      return false;
    }
    Guarded("Initialize Known Logons", [&] {
      const auto now = std::chrono::system_clock::now();
      const auto oldest = std::chrono::duration_cast<std::chrono::seconds>(
          (now - logon_gate_->pace().known_for).time_since_epoch());
      std::vector<KnownLogon> known;
      for (store::KnownLogonRow& row : known_logons_->Start(oldest.count())) {
        known.push_back({std::move(row.principal), std::move(row.device), std::move(row.address),
                         std::chrono::system_clock::time_point(std::chrono::seconds(row.first_logon)),
                         std::chrono::system_clock::time_point(std::chrono::seconds(row.last_logon))});
      }
      logon_gate_->Load(known);
    });
    cInitSecurity();
    StartListeners();
    Log("MEMORY: " + std::to_string(cGlobalMemoryStatus(3) / 1000) + "MB RAM currently available on this server.");
    Log("FILES: " + std::to_string(open_files) + " open files (each link takes one) allowed to this server.");
    for (const std::string& address : cGetRoutes()) Log("SERVER: " + address);
    // The started line says which ports are not served yet.
    Log(StatusText());
    if (shell_.run_mode() == RunMode::kStandalone) shell_.cInitTray();
    timer_.SetDialPipes();
    timer_.SetDialAudit();
    timer_.SetRunSMTPQueue();
    shell_.EnableTimer(true);
    started_ = true;
    shell_.Status(StatusText());
    return true;
  } catch (const std::exception& e) {
    Log(ExceptionText(e.what(), "Initialize"));
  } catch (...) {
    Log(ExceptionText("Unknown error", "Initialize"));
  }
  return false;
}

void ServerLife::Withdraw() {
  // Nothing has run yet but the settings table, the log and the viewer's socket: they close
  // without the shutdown's lines, which the viewer would show as the running server's own.
  instance_ = false;
  Guarded("Withdraw", [&] {
    if (tables_) tables_->CloseSharedTables();
  });
  try {
    ctx_->log().CloseLogFile();
    ctx_->log().CloseViewerSocket();
  } catch (...) {
  }
  instance_lock_.Release();
}

void ServerLife::DeInitialize() {
  try {
    if (instance_) {
      instance_ = false;
      started_ = false;
      // A bounded stop gives its last commits and the copies of the logs back a share of its
      // time each; what they leave, the next start redoes from what is on the disk.
      const auto stop_began = std::chrono::steady_clock::now();
      auto writes_by = std::chrono::steady_clock::time_point::max();
      auto tables_by = writes_by;
      std::optional<StopWatch> watch;
      if (const auto limit = options_.stop_limit; limit.count() > 0) {
        writes_by = stop_began + limit * 3 / 5;
        tables_by = stop_began + limit * 4 / 5;
        watch.emplace(limit, [this, limit] {
          Log("Tavrel Server did not stop within " + std::to_string(limit.count()) +
              " seconds: it ends now, and its next start takes up what the tables hold.");
        });
      }
      Guarded("DeInitializeStored", [&] { tasks_->StopHandingStored(); });
      Log("Tavrel Server is shutting down ...");
      // The links' last records wait for their commits: those go at once, and their logs are no
      // longer copied back meanwhile.
      Guarded("DeInitializeHurry", [&] {
        if (tables_) tables_->EndLogCopies();
        tasks_->HurryTableWrites();
      });
      // The users' receipts of what they were sent before the stop are read while they come, so
      // that the next start does not offer it again.
      Guarded("DeInitializeReceipts", [&] {
        tasks_->AwaitStoredReceipts(std::min(stop_began + kStoredReceiptsWait, writes_by));
      });
      // What the links have read is handled before the flag drops every record still to come:
      // a sender told nothing may take a message for delivered that the server had taken in.
      Guarded("DeInitializeReading", [&] {
        if (const std::size_t unsettled = ctx_->StopReading(kStopReadingLimit); unsettled > 0) {
          Log("Shutting down: " + std::to_string(unsettled) +
              " link(s) still had records they had read to handle; those records were dropped.");
        }
      });
      ctx_->SetShutdown();
      Guarded("DeInitializeSockets", [&] {
        Log("Shutting down sockets ...");
        ctx_->CloseListeners();
      });
      Guarded("DeInitializeSessions", [&] {
        Log("Shutting down sessions ...");
        ctx_->DisconnectSessions();
      });
      Guarded("DeInitializeDisableTimers", [&] { shell_.EnableTimer(false); });
      // Every link thread ends here, so nothing below is used by a thread while it is freed.
      Guarded("DeInitializeThreads", [&] {
        tasks_->EndClientThreads();
        ctx_->transport().StopSendThreads();
        ctx_->JoinThreads();
      });
      // Nothing hands a commit any more: what is queued (receipts' deletions among it) is
      // written before the first table closes.
      Guarded("DeInitializeWrites", [&] { tasks_->EndTableWrites(writes_by); });
      Guarded("DeInitializeKnownLogons", [&] {
        if (known_logons_) known_logons_->Close();
      });
      Log("Shutting down users table ...");
      Guarded("cSaveTDUserAll", [&] {
        if (directory_) directory_->cSaveTDUserAll();
      });
      Log("Shutting down chat table ...");
      Guarded("cSaveTDChatHistoryAll", [&] { tasks_->cSaveTDChatHistoryAll(); });
      Guarded("DeInitializeTimers", [&] {
        Log("Shutting down timers ...");
        shell_.FreeTimer();
      });
      Guarded("DeInitializeSecurity", [&] {
        Log("Shutting down security ...");
        ctx_->codec().SetKeys({});
      });
      Guarded("DeInitializeTables", [&] {
        Log("Shutting down tables ...");
        if (tables_) tables_->CloseSharedTables(tables_by);
        // The stored messages and the queues change no more: their counts are written exactly.
        if (ledger_) ledger_->Close();
      });
      Guarded("DeInitializeChannels", [&] {
        Log("Shutting down channels ...");
        tasks_->DeInitializeChannels();
      });
      Guarded("DeInitializeProfiles", [&] {
        Log("Shutting down profiles ...");
        if (directory_) directory_->DeInitializeProfiles();
      });
      Guarded("DeInitializeUsers", [&] {
        Log("Shutting down users ...");
        if (directory_) directory_->DeInitializeUsers();
      });
      Guarded("DeInitializeGroups", [&] {
        Log("Shutting down groups ...");
        if (directory_) directory_->DeInitializeGroups();
      });
      Guarded("DeInitializeChat", [&] {
        Log("Shutting down chats ...");
        tasks_->DeInitializeChat();
      });
      Guarded("DeInitializeAccounts", [&] {
        Log("Shutting down accounts ...");
        if (directory_) directory_->cClearAccounts();
      });
      Guarded("DeInitializeMessages", [&] { tasks_->DeInitializeMessages(); });
      Guarded("DeInitializeChangePassword", [&] {
        std::lock_guard guard(change_password_lock_);
        change_password_queue_.clear();
      });
      Guarded("DeInitializePipes", [&] { tasks_->DeInitializePipes(); });
      Guarded("DeInitializeSocketThreads", [&] { ctx_->transport().StopSendThreads(); });
      Guarded("DeInitializeMiscTables", [&] {
        if (tables_) tables_->cDeleteTableAll();
      });
      std::this_thread::sleep_for(kShutdownPause);
      Log("Tavrel Server is shut down.");
      Guarded("DeInitializeDeleteSessions", [&] {
        SessionTable& sessions = ctx_->sessions();
        auto lock = sessions.Lock();
        for (std::size_t i = sessions.Count(); i-- > 0;) sessions.cDeleteSession(sessions.At(i).SessionID);
      });
      Guarded("DeInitializeTCP", [&] { ctx_->FreeListeners(); });
      try {
        ctx_->log().CloseLogFile();
        ctx_->log().CloseViewerSocket();
      } catch (...) {
      }
    }
    instance_lock_.Release();
  } catch (const std::exception& e) {
    Log(ExceptionText(e.what(), "DeInitialize"));
  } catch (...) {
    Log(ExceptionText("Unknown error", "DeInitialize"));
  }
}

void ServerLife::TEventTimer() { timer_.TEventTimer(); }

void ServerLife::QueueChangePassword(std::string uid) {
  std::lock_guard guard(change_password_lock_);
  change_password_queue_.push_back(std::move(uid));
}

void ServerLife::cProcessChangePassword() {
  if (ctx_->ShuttingDown()) return;
  try {
    std::deque<std::string> queued;
    {
      std::lock_guard guard(change_password_lock_);
      queued.swap(change_password_queue_);
    }
    for (const std::string& uid : queued) {
      std::string session_id;
      bool found = false;
      if (directory_) {
        auto lock = directory_->LockUsers();
        if (const TUser* user = directory_->cSearchUser(uid)) {
          found = true;
          session_id = user->SessionID;
        }
      }
      if (found) ctx_->handlers().logon->cOutUserChangePassword(session_id);
    }
  } catch (const std::exception& e) {
    Log(ExceptionText(e.what(), "cProcessChangePassword"));
  }
}

}  // namespace tavrel::server
