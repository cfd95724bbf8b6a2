#include "server/links/pipe_traffic.h"

#include <array>
#include <exception>
#include <memory>

#include "protocol/log_writer.h"
#include "server/base/connection.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/chat/chat_rooms.h"
#include "server/life/directory.h"
#include "server/links/pipe_link.h"
#include "server/road/channels.h"
#include "server/road/presence.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/intake_dispatch.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"

namespace tavrel::server {
namespace {

constexpr int kPipeStateDown = 2;
constexpr std::int32_t kPipeJoin = 1;
constexpr std::int32_t kPipeMessageID = 101;
constexpr std::size_t kNumberItemBytes = 8;

}  // namespace

PipeTraffic::PipeTraffic(ServerContext& ctx, Directory& directory, store::ServerTables& tables, PipeLinkService& link,
                         Presence* presence, Channels* channels, ChatRooms* chats)
    : ctx_(ctx),
      directory_(directory),
      tables_(tables),
      link_(link),
      presence_(presence),
      channels_(channels),
      chats_(chats),
      ledger_(tables) {}

void PipeTraffic::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void PipeTraffic::LogException(std::string_view message, std::string_view routine) {
  Log(ExceptionText(message, routine));
}

bool PipeTraffic::Exists(const std::string& session_id) {
  auto lock = ctx_.sessions().Lock();
  return ctx_.sessions().cSearchSession(session_id) != nullptr;
}

// ---- synchronisation ----

void PipeTraffic::cProcessPipes() {
  if (ctx_.ShuttingDown()) return;
  try {
    for (const std::string& id : link_.TakeApproved()) {
      if (ctx_.ShuttingDown()) break;
      if (!Exists(id)) continue;
      if (presence_ != nullptr) presence_->cOutStatusesToPipeSession(id);
      if (presence_ != nullptr) presence_->cOutRequestStatuses(id);
      if (channels_ != nullptr) channels_->cOutPipeQueue(id);
      if (presence_ != nullptr) presence_->cOutRequestPipeQueue(id);
      if (chats_ != nullptr) chats_->cOutChatRoomSet(id, true);
      if (presence_ != nullptr) presence_->cOutRequestChatRooms(id);
    }
    ledger_.Save();
  } catch (const std::exception& e) {
    LogException(e.what(), "cProcessPipes");
  }
}

void PipeTraffic::cProcessPipesAck() {
  try {
    for (const int kind : {kSessionOutgoingPipe, kSessionIncomingPipe}) {
      for (const std::string& id : ctx_.sessions().cGetSessionsByType(kind)) {
        if (ctx_.transport().cOutSession(id)) ctx_.transport().cOutSessionAck(id);
      }
    }
    std::vector<std::string> pids;
    {
      std::lock_guard lock(kept_lock_);
      for (const auto& [pid, kept] : kept_) pids.push_back(pid);
    }
    for (const std::string& pid : pids) DeleteRows(pid, TakeSettledJoins(pid, nullptr));
  } catch (const std::exception& e) {
    LogException(e.what(), "cProcessPipesAck");
  }
}

void PipeTraffic::cInRequestStatusOutPipe(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    if (presence_ != nullptr && Exists(session_id)) presence_->cOutStatusesToPipeSession(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInRequestStatusOutPipe");
  }
}

void PipeTraffic::cInRequestQueueOutPipe(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    if (channels_ != nullptr && Exists(session_id)) channels_->cOutPipeQueue(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInRequestQueueOutPipe");
  }
}

void PipeTraffic::cInRequestChatRoomOutPipe(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    if (chats_ != nullptr && Exists(session_id)) chats_->cOutChatRoomSet(session_id, true);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInRequestChatRoomOutPipe");
  }
}

// ---- queue tables ----

std::shared_ptr<store::RegisteredTable> PipeTraffic::OpenQueue(const std::string& pid, bool create) {
  // Only a GUID text may name a file of the server's folder.
  const std::string name = store::PipeQueueName(pid);
  if (name.empty()) {
    LogException("Invalid pipe id", "cOutStreamPipeQueue");
    return nullptr;
  }
  std::shared_ptr<store::RegisteredTable> queue;
  {
    auto registry = tables_.LockRegistry();
    queue = tables_.cSearchTable(name);
    if (!queue && create && !tables_.cCreateTDPipeQueue(name)) return nullptr;
    if (!queue) queue = tables_.cAddTable(name, false);
  }
  if (!queue) return nullptr;
  {
    std::lock_guard lock(kept_lock_);
    if (!tuned_.insert(queue.get()).second) return queue;
  }
  // Every message for a pipe is written here and removed again: a write-ahead log. Its commits
  // are not synced one by one on the thread that relays them: those of the messages are synced
  // together before anything is acknowledged that depends on them (SyncQueues).
  std::lock_guard table_lock(queue->lock);
  if (queue->table) store::ServerTables::UseLog(*queue->table, store::CommitSync::kSystem);
  return queue;
}

std::optional<std::int64_t> PipeTraffic::AppendRow(ByteView record, const std::string& pid) {
  const std::array<store::Field, 1> fields{{{"Stream", Bytes(record)}}};
  sqlite::Error error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto queue = OpenQueue(pid, true);
    if (!queue) return std::nullopt;
    {
      std::lock_guard table_lock(queue->lock);
      if (!queue->table) return std::nullopt;
      if (const auto rowid = store::InsertRow(*queue->table, store::kPipeQueueLayout, fields, error)) {
        ledger_.Added(queue->name);
        NoteWritten(*queue->table, record);
        return rowid;
      }
      const auto has_table = queue->table->HasTable(store::kPipeQueueLayout.table);
      if (attempt > 0 || !has_table || *has_table) break;
    }
    // A file left without its table by a death during its creation (a replay opens it as it
    // finds it): closed, and made whole by the creation on the next try.
    tables_.cDeleteTable(queue->name);
  }
  LogException(error.message, "cOutStreamPipeQueue");
  return std::nullopt;
}

void PipeTraffic::NoteWritten(const sqlite::Database& queue, ByteView record) {
  if (tables_.commit_sync() != store::CommitSync::kDisk) return;
  std::filesystem::path log = queue.path();
  log += "-wal";
  log_sync_.Dirty(log);
  // A join is synced with the message that follows it.
  if (record.size() >= kNumberItemBytes && TaggedRecord{Bytes(record)}.MessageNumber() == pipe_msg::kMessage) {
    ++queue_writes_;
  }
}

std::uint64_t PipeTraffic::QueueWrites() const { return queue_writes_.load(); }

void PipeTraffic::SyncQueues() { log_sync_.SyncNow(); }

void PipeTraffic::AfterQueueSynced(std::function<void()> done) { log_sync_.SyncThen(std::move(done)); }

void PipeTraffic::DeleteRows(const std::string& pid, const std::vector<std::int64_t>& rowids) {
  if (rowids.empty()) return;
  const auto queue = OpenQueue(pid, false);
  if (!queue) return;
  std::lock_guard table_lock(queue->lock);
  if (!queue->table) return;
  // One commit for the rows of one confirmation.
  sqlite::Transaction transaction(*queue->table);
  if (!transaction.active()) {
    LogException(queue->table->error().message, "cInPipeConfirm");
    return;
  }
  std::int64_t deleted = 0;
  for (const std::int64_t rowid : rowids) {
    sqlite::Error error;
    if (!store::DeleteRow(*queue->table, store::kPipeQueueLayout, rowid, error)) {
      LogException(error.message, "cInPipeConfirm");
      return;
    }
    deleted += queue->table->Changes();
  }
  ledger_.Removing(queue->name, deleted);
  if (!transaction.Commit()) {
    ledger_.Kept(queue->name, deleted);
    LogException(queue->table->error().message, "cInPipeConfirm");
  }
}

bool PipeTraffic::cOutStreamPipeQueue(ByteView record, const std::string& pid) {
  try {
    return AppendRow(record, pid).has_value();
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamPipeQueue");
    return false;
  }
}

// ---- records kept until the peer has them ----

std::string PipeTraffic::PidOf(const std::string& session_id) {
  auto lock = ctx_.sessions().Lock();
  const TSession* session = ctx_.sessions().cSearchSession(session_id);
  return session != nullptr ? session->PID : std::string{};
}

namespace {

// What a kept record is: a Message with its id, or a Join; the channel is its first pair.
struct KeptKind {
  bool kept = false;
  std::string message_id;
  std::string channel_id;
};

KeptKind KindOf(ByteView bytes) {
  KeptKind kind;
  if (bytes.size() < kNumberItemBytes) return kind;
  const TaggedRecord record{Bytes(bytes)};
  const std::int32_t number = record.MessageNumber();
  if (number != pipe_msg::kMessage && number != kPipeJoin) return kind;
  bool complete = true;
  kind.channel_id = FirstPairValue(record.bytes(), complete).value_or(std::string{});
  if (!complete) return kind;
  if (number == pipe_msg::kMessage) {
    kind.message_id = record.cGetString(kPipeMessageID);
    // A message without an id cannot be confirmed: it goes as it always went.
    if (kind.message_id.empty()) return kind;
  }
  kind.kept = true;
  return kind;
}

}  // namespace

bool PipeTraffic::Register(const std::string& pid, std::int64_t rowid, ByteView record) {
  const KeptKind kind = KindOf(record);
  if (!kind.kept) return false;
  std::lock_guard lock(kept_lock_);
  KeptRecords& kept = kept_[pid];
  if (!kept.rows.emplace(rowid, KeptRow{kind.message_id, kind.channel_id}).second) return true;
  if (!kind.message_id.empty()) {
    kept.by_message[kind.message_id].insert(rowid);
    ++kept.waiting_by_channel[kind.channel_id];
  } else {
    kept.joins_by_channel[kind.channel_id].insert(rowid);
  }
  return true;
}

void PipeTraffic::Release(const std::string& pid, std::int64_t rowid) {
  {
    std::lock_guard lock(kept_lock_);
    if (const auto it = kept_.find(pid); it != kept_.end()) Unregister(it->second, {rowid});
  }
  DeleteRows(pid, {rowid});
}

bool PipeTraffic::Confirming(const std::string& session_id) {
  std::lock_guard lock(kept_lock_);
  return confirming_.contains(session_id);
}

void PipeTraffic::Unregister(KeptRecords& kept, const std::vector<std::int64_t>& rowids) {
  for (const std::int64_t rowid : rowids) {
    const auto row = kept.rows.find(rowid);
    if (row == kept.rows.end()) continue;
    if (!row->second.message_id.empty()) {
      const auto waiting = kept.waiting_by_channel.find(row->second.channel_id);
      if (waiting != kept.waiting_by_channel.end() && --waiting->second <= 0) kept.waiting_by_channel.erase(waiting);
      const auto ids = kept.by_message.find(row->second.message_id);
      if (ids != kept.by_message.end()) {
        ids->second.erase(rowid);
        if (ids->second.empty()) kept.by_message.erase(ids);
      }
    } else if (const auto joins = kept.joins_by_channel.find(row->second.channel_id);
               joins != kept.joins_by_channel.end()) {
      joins->second.erase(rowid);
      if (joins->second.empty()) kept.joins_by_channel.erase(joins);
    }
    kept.rows.erase(row);
  }
}

bool PipeTraffic::ChannelOpen(const std::string& channel_id) {
  if (channels_ == nullptr) return false;
  auto lock = channels_->LockChannel(channel_id);
  const TChannel* channel = channels_->cSearchChannel(channel_id);
  return channel != nullptr && !channel->Closed;
}

std::vector<std::int64_t> PipeTraffic::TakeSettledJoins(const std::string& pid,
                                                        const std::set<std::string, NoCaseLess>* only) {
  // The channels are looked at without the kept lock; a message kept meanwhile is seen after.
  std::vector<std::string> idle;
  {
    std::lock_guard lock(kept_lock_);
    const auto it = kept_.find(pid);
    if (it == kept_.end()) return {};
    const KeptRecords& kept = it->second;
    const auto consider = [&](const std::string& channel_id) {
      if (kept.joins_by_channel.contains(channel_id) && !kept.waiting_by_channel.contains(channel_id)) {
        idle.push_back(channel_id);
      }
    };
    if (only != nullptr) {
      for (const std::string& channel_id : *only) consider(channel_id);
    } else {
      for (const auto& [channel_id, rowids] : kept.joins_by_channel) consider(channel_id);
    }
  }
  std::erase_if(idle, [&](const std::string& channel_id) { return ChannelOpen(channel_id); });
  std::vector<std::int64_t> settled;
  std::lock_guard lock(kept_lock_);
  const auto it = kept_.find(pid);
  if (it == kept_.end()) return settled;
  KeptRecords& kept = it->second;
  for (const std::string& channel_id : idle) {
    const auto joins = kept.joins_by_channel.find(channel_id);
    if (joins == kept.joins_by_channel.end() || kept.waiting_by_channel.contains(channel_id)) continue;
    settled.insert(settled.end(), joins->second.begin(), joins->second.end());
  }
  Unregister(kept, settled);
  return settled;
}

PipeLink::PipeKeep PipeTraffic::cOutStreamPipeKeep(ByteView record, const std::string& pid) {
  using Result = PipeLink::PipeKeep::Result;
  try {
    if (!KindOf(record).kept) return {};
    // Written before it goes: a death of either server from here on finds it in the table.
    const auto rowid = AppendRow(record, pid);
    if (!rowid) return {Result::kFailed, 0};
    Register(pid, *rowid, record);
    return {Result::kKept, *rowid};
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamPipeQueue");
    return {Result::kFailed, 0};
  }
}

void PipeTraffic::cOutStreamPipeKept(ByteView record, const std::string& pid, std::int64_t rowid,
                                     const std::string& target, std::int32_t encrypt) {
  try {
    bool ready = false;
    {
      std::lock_guard lock(kept_lock_);
      ready = !target.empty() && ready_.contains(target);
    }
    // Not ready: the replay under way (or the next one) sends it in its turn.
    if (!ready || !ctx_.transport().cOutSession(target)) return;
    TaggedRecord copy{Bytes(record)};
    if (!ctx_.transport().cOutStreamSession(copy.bytes(), target, false, encrypt, copy.MessageNumber())) return;
    if (!Confirming(target)) Release(pid, rowid);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamPipeQueue");
  }
}

void PipeTraffic::cOutStreamPipeDrop(const std::string& pid, std::int64_t rowid) {
  try {
    Release(pid, rowid);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamPipeQueue");
  }
}

bool PipeTraffic::cPipeQueueKeeps(const std::string& session_id, std::int64_t rowid, ByteView record) {
  try {
    const std::string pid = PidOf(session_id);
    if (pid.empty()) return false;
    if (Confirming(session_id)) return Register(pid, rowid, record);
    // Goes once it went out: the replay deletes it.
    std::lock_guard lock(kept_lock_);
    if (const auto it = kept_.find(pid); it != kept_.end()) Unregister(it->second, {rowid});
    return false;
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeQueue");
    return false;
  }
}

void PipeTraffic::cPipeQueueReplayed(const std::string& session_id) {
  std::lock_guard lock(kept_lock_);
  ready_.insert(session_id);
}

void PipeTraffic::cPipeApproved(const std::string& session_id) {
  try {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(kept_lock_);
      ready_.erase(session_id);
      ids.assign(ready_.begin(), ready_.end());
      ids.insert(ids.end(), confirming_.begin(), confirming_.end());
    }
    // Accepted links get a fresh session each time: the ended ones are forgotten here.
    for (const std::string& id : ids) {
      if (id == session_id || Exists(id)) continue;
      std::lock_guard lock(kept_lock_);
      ready_.erase(id);
      confirming_.erase(id);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cProcessPipes");
  }
}

void PipeTraffic::cInPipeConfirm(const std::string& session_id, const std::string& message_id) {
  try {
    const std::string pid = PidOf(session_id);
    if (pid.empty()) return;
    std::vector<std::int64_t> confirmed;
    std::set<std::string, NoCaseLess> channels;
    {
      std::lock_guard lock(kept_lock_);
      confirming_.insert(session_id);
      KeptRecords& kept = kept_[pid];
      const auto found = kept.by_message.find(message_id);
      if (found == kept.by_message.end()) return;
      confirmed.assign(found->second.begin(), found->second.end());
      for (const std::int64_t rowid : confirmed) {
        if (const auto row = kept.rows.find(rowid); row != kept.rows.end()) channels.insert(row->second.channel_id);
      }
      Unregister(kept, confirmed);
    }
    DeleteRows(pid, confirmed);
    DeleteRows(pid, TakeSettledJoins(pid, &channels));
  } catch (const std::exception& e) {
    LogException(e.what(), "cInPipeConfirm");
  }
}

// ---- the queues' counts ----

void PipeTraffic::cRefreshTDPipeQueues(std::span<const std::string> pipe_ids) {
  try {
    ledger_.Start(pipe_ids);
  } catch (const std::exception& e) {
    LogException(e.what(), "cRefreshTDPipeLedger");
  }
}

void PipeTraffic::CloseQueueCounts() {
  try {
    ledger_.Close();
  } catch (const std::exception& e) {
    LogException(e.what(), "cSaveTDPipeLedger");
  }
}

// ---- loss of a dialled pipe ----

void PipeTraffic::cOutPipeLost(const std::string& session_id) {
  try {
    std::string name;
    std::string pid;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      name = session->Name;
      pid = session->PID;
      session->PipeState = kPipeStateDown;
      session->Connected = false;
      session->SecurityAck = false;
    }
    {
      // The next link of the pipe says again whether its peer confirms.
      std::lock_guard lock(kept_lock_);
      ready_.erase(session_id);
      confirming_.erase(session_id);
    }
    ServerHandlers& h = ctx_.handlers();
    Log(name + " Pipe: Outgoing pipe has disconnected.");
    h.console->cOutConsolePipesAll();
    Log(name + " Pipe: Outgoing pipe abruptly setting users offline ...");
    for (const std::string& uid : directory_.cGetUsersByPipe(pid)) {
      std::string identity;
      std::int32_t code = 0;
      {
        auto lock = directory_.LockUsers();
        const TUser* user = directory_.cSearchUser(uid);
        if (user == nullptr) continue;
        identity = user->Identity;
        code = user->STI;
      }
      if (code == kStatusOffline) continue;
      Log(identity + " abrupt disconnect, pipe down.");
      h.presence->cSetStatus(uid, kStatusOffline, kOfflineLostSignal);
      h.presence->cSetServerID(uid, "");
      h.presence->cOutStatus(uid, session_id);
    }
    Log(name + " Pipe: Outgoing pipe done abruptly setting users offline.");

    ctx_.transport().cDeleteSocketThread(session_id);
    bool remove = false;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session != nullptr) {
        if (session->ClientThread) {
          if (auto client = session->ClientThread->TcpClient()) client->Disconnect();
        }
        remove = session->DeleteOnClose;
        if (remove) ctx_.sessions().cDeleteSession(session_id);
      }
    }
    h.console->cOutConsolePipesAll();
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeLost");
  }
}

// ---- tasks ----

void PipeTasks::cConnectOutPipes() {
  link_.cConnectOutPipes();
  next_.cConnectOutPipes();
}

void PipeTasks::cRefreshTDPipeQueues(std::span<const std::string> pipe_ids) {
  traffic_.cRefreshTDPipeQueues(pipe_ids);
  next_.cRefreshTDPipeQueues(pipe_ids);
}

void PipeTasks::EndClientThreads() {
  link_.EndClientThreads();
  next_.EndClientThreads();
}

void PipeTasks::DeInitializePipes() {
  link_.DeInitializePipes();
  traffic_.CloseQueueCounts();
  next_.DeInitializePipes();
}

}  // namespace tavrel::server
