#include "server/links/pipe_traffic.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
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
constexpr std::int32_t kPipeJoinUID = 10;
constexpr std::int32_t kPipeMessageID = 101;
constexpr std::size_t kNumberItemBytes = 8;
// A message a confirming peer has not confirmed this long after it went out is sent again, once
// the peer confirmed what went out a while after it, or nothing at all meanwhile.
constexpr auto kResendAfter = std::chrono::seconds(10);
constexpr auto kPassedOver = std::chrono::seconds(2);
// Messages sent again at most per link and tick, oldest first.
constexpr std::size_t kResendAtOnce = 256;

}  // namespace

PipeTraffic::PipeTraffic(ServerContext& ctx, Directory& directory, store::ServerTables& tables,
                         store::PipeLedger& ledger, PipeLinkService& link, Presence* presence, Channels* channels,
                         ChatRooms* chats)
    : ctx_(ctx),
      directory_(directory),
      tables_(tables),
      link_(link),
      presence_(presence),
      channels_(channels),
      chats_(chats),
      log_sync_([this](std::uint64_t first, std::uint64_t last,
                       const std::vector<store::LogSync::Failure>& failed) { QueuesSynced(first, last, failed); },
                [this](const std::filesystem::path& log, std::string& error) { return MendQueueLog(log, error); }),
      ledger_(ledger) {
  releaser_ = std::jthread([this](std::stop_token stop) { ReleaseOnWrite(stop); });
}

PipeTraffic::~PipeTraffic() {
  releaser_.request_stop();
  if (releaser_.joinable()) releaser_.join();
}

void PipeTraffic::ReleaseOnWrite(const std::stop_token& stop) {
  for (;;) {
    {
      std::unique_lock lock(write_wake_->lock);
      if (!write_wake_->written.wait(lock, stop, [&] { return write_wake_->due; })) return;
      write_wake_->due = false;
    }
    try {
      ReleaseWritten();
    } catch (const std::exception& e) {
      LogException(e.what(), "cOutStreamPipeQueue");
    }
  }
}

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
    // What an earlier link wrote goes before a replay could send it again.
    ReleaseWritten();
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
    ReleaseWritten();
    ResendUnconfirmed();
    AdoptStranded();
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
    ReleaseWritten();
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
    if (channels_ == nullptr || !Exists(session_id)) return;
    ReleaseWritten();
    {
      // Asked again on the same link: what is kept meanwhile waits for this replay.
      std::lock_guard lock(kept_lock_);
      if (const auto state = links_.find(session_id); state != links_.end()) state->second.ready = false;
    }
    channels_->cOutPipeQueue(session_id);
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

std::optional<std::int64_t> PipeTraffic::AppendRow(ByteView record, const std::string& pid,
                                                    const std::string& origin, bool keep) {
  sqlite::Error error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto queue = OpenQueue(pid, true);
    if (!queue) return std::nullopt;
    {
      std::lock_guard table_lock(queue->lock);
      if (!queue->table) return std::nullopt;
      if (const auto rowid = InsertRow(*queue->table, pid, record, error)) {
        // Noted before a replay can read it: a confirmation of the copy the replay sends must
        // find it, not be followed by a note of a row already gone.
        if (keep) Register(pid, *rowid, record);
        ledger_.Added(queue->name);
        NoteWritten(*queue, record, origin);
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

std::optional<std::int64_t> PipeTraffic::InsertRow(sqlite::Database& table, const std::string& pid, ByteView record,
                                                    sqlite::Error& error) {
  std::int64_t above = 0;
  {
    std::lock_guard lock(rowid_lock_);
    if (const auto it = top_rowid_.find(pid); it != top_rowid_.end()) above = it->second;
  }
  // The engine's own choice (the last row's id and one) would give a row that went last its id
  // again.
  const std::string quoted = sqlite::QuoteIdentifier(store::kPipeQueueLayout.table);
  sqlite::Statement insert = table.PrepareCached(
      "INSERT INTO " + quoted + " (rowid, " + sqlite::QuoteIdentifier("Stream") + ") VALUES (max(?1, (SELECT " +
      "ifnull(max(rowid), 0) + 1 FROM " + quoted + ")), ?2)");
  if (!insert.valid()) {
    error = table.error();
    return std::nullopt;
  }
  if (!insert.BindInt(1, above + 1).BindBlob(2, record).Run()) {
    error = insert.error();
    return std::nullopt;
  }
  const std::int64_t rowid = table.LastInsertRowId();
  NoteRowid(pid, rowid);
  return rowid;
}

void PipeTraffic::NoteRowid(const std::string& pid, std::int64_t rowid) {
  std::lock_guard lock(rowid_lock_);
  std::int64_t& top = top_rowid_[pid];
  top = std::max(top, rowid);
}

void PipeTraffic::NoteWritten(const store::RegisteredTable& queue, ByteView record, const std::string& origin) {
  if (tables_.commit_sync() != store::CommitSync::kDisk) return;
  std::filesystem::path log = queue.table->path();
  log += "-wal";
  // A join is synced with the message that follows it.
  const bool message =
      record.size() >= kNumberItemBytes && TaggedRecord{Bytes(record)}.MessageNumber() == pipe_msg::kMessage;
  {
    // Noted before any round can tell of the commit.
    std::lock_guard lock(unsynced_lock_);
    const std::uint64_t commit = log_sync_.Dirty(log);
    unsynced_.push_back({commit, log, queue.name, message ? Bytes(record) : Bytes{}, origin});
    written_since_.try_emplace(std::this_thread::get_id(), commit);
  }
  if (message) ++queue_writes_;
}

std::uint64_t PipeTraffic::QueueWrites() const { return queue_writes_.load(); }

bool PipeTraffic::SyncQueues() {
  std::uint64_t from = std::numeric_limits<std::uint64_t>::max();
  {
    std::lock_guard lock(unsynced_lock_);
    if (const auto it = written_since_.find(std::this_thread::get_id()); it != written_since_.end()) {
      from = it->second;
      written_since_.erase(it);
    }
  }
  return log_sync_.SyncNow(from);
}

void PipeTraffic::AfterQueueSynced(std::function<void()> done) {
  {
    // The waiter's own failures are refused to the senders; nothing is left to ask for them.
    std::lock_guard lock(unsynced_lock_);
    written_since_.erase(std::this_thread::get_id());
  }
  log_sync_.SyncThen(std::move(done));
}

void PipeTraffic::QueuesSynced(std::uint64_t first, std::uint64_t last,
                                  const std::vector<store::LogSync::Failure>& failed) {
  std::vector<Unsynced> lost;
  std::vector<std::string> first_failures;
  {
    std::lock_guard lock(unsynced_lock_);
    if (failed.empty()) {
      while (!unsynced_.empty() && unsynced_.front().commit <= last) unsynced_.pop_front();
      return;
    }
    for (const store::LogSync::Failure& failure : failed) {
      if (failing_logs_.insert(failure.log.string()).second) first_failures.push_back(failure.log.string());
    }
    for (auto it = unsynced_.begin(); it != unsynced_.end();) {
      if (it->commit < first || it->commit > last) {
        ++it;
        continue;
      }
      const bool failed_log = std::any_of(failed.begin(), failed.end(),
                                          [&](const store::LogSync::Failure& f) { return f.log == it->log; });
      if (failed_log) lost.push_back(std::move(*it));
      it = unsynced_.erase(it);
    }
  }
  for (const store::LogSync::Failure& failure : failed) {
    const std::string queue = failure.log.filename().string().substr(0, failure.log.filename().string().size() - 4);
    const auto messages = std::count_if(lost.begin(), lost.end(), [&](const Unsynced& u) {
      return u.log == failure.log && !u.message.empty();
    });
    const bool said = std::find(first_failures.begin(), first_failures.end(), failure.log.string()) == first_failures.end();
    if (said && messages == 0) continue;
    Log("The pipe queue " + queue + " could not be synced to the disk [" + failure.error + "]: " +
        std::to_string(messages) + " message(s) written to it since its last sync were refused or left unconfirmed.");
  }
  // Refused where they came from, as a message the store could not keep; the copy of a pipe's
  // message is not confirmed to it (its link waits for this sync), so the pipe sends it again.
  MessageHandlers* messages = ctx_.handlers().messages;
  if (ctx_.ShuttingDown()) return;
  for (Unsynced& u : lost) {
    if (u.message.empty() || u.origin.empty() || messages == nullptr) continue;
    TaggedRecord record{std::move(u.message)};
    record.Seek(kNumberItemBytes);
    messages->cMessageRelayed(record, u.origin, false);
  }
}

bool PipeTraffic::MendQueueLog(const std::filesystem::path& log, std::string& error) {
  const std::string file = log.filename().string();
  const std::string name = file.substr(0, file.size() - 4);
  const auto queue = tables_.cSearchTable(name);
  bool mended = false;
  if (!queue) {
    // Closed: its commits went into the table as it closed, unless the log is still there.
    std::error_code ec;
    mended = !std::filesystem::exists(log, ec);
    if (!mended) error = "the queue is closed";
  } else {
    std::lock_guard table_lock(queue->lock);
    if (!queue->table) {
      error = "the queue is closed";
      return false;
    }
    // Every commit copied into the table, which is synced, and the log emptied; then the
    // emptied log synced, so that no frame written before its failure is ever read again.
    sqlite::Statement checkpoint = queue->table->Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint.valid() || checkpoint.Step() != sqlite::Statement::Result::kRow) {
      error = queue->table->error().message;
      return false;
    }
    if (checkpoint.Int(0) != 0) {
      error = "the log is in use";
      return false;
    }
    const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
      error = std::strerror(errno);
      return false;
    }
    mended = fd < 0 || ::fdatasync(fd) == 0;
    if (!mended) error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }
  if (!mended) return false;
  {
    std::lock_guard lock(unsynced_lock_);
    failing_logs_.erase(log.string());
  }
  Log("The pipe queue " + name + " is synced to the disk again.");
  return true;
}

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
    return AppendRow(record, pid, {}, false).has_value();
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

std::shared_ptr<Connection> PipeTraffic::UpLinkOf(const std::string& session_id) {
  if (session_id.empty()) return nullptr;
  auto lock = ctx_.sessions().Lock();
  const TSession* session = ctx_.sessions().cSearchSession(session_id);
  // A pipe seen down (its peer ended the link) takes nothing more, though its socket is closed
  // only after its users are set offline: a row written there would go unread.
  if (session == nullptr || session->PipeState == kPipeStateDown) return nullptr;
  return Transport::UpLink(*session);
}

std::uint64_t PipeTraffic::LinkIdOf(const std::string& session_id) {
  const auto link = ctx_.sessions().cGetSessionLink(session_id);
  return link ? link->id() : 0;
}

PipeTraffic::LinkState& PipeTraffic::StateOf(const std::string& session_id, std::uint64_t link) {
  LinkState& state = links_[session_id];
  if (state.link != link) {
    state = LinkState{};
    state.link = link;
  }
  return state;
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
  NoteRowid(pid, rowid);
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

PipeLink::PipeKeep PipeTraffic::cOutStreamPipeKeep(ByteView record, const std::string& pid,
                                                   const std::string& origin) {
  using Result = PipeLink::PipeKeep::Result;
  try {
    if (!KindOf(record).kept) return {};
    // Written before it goes: a death of either server from here on finds it in the table.
    const auto rowid = AppendRow(record, pid, origin, true);
    if (!rowid) return {Result::kFailed, 0};
    return {Result::kKept, *rowid};
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamPipeQueue");
    return {Result::kFailed, 0};
  }
}

bool PipeTraffic::SendRow(const std::shared_ptr<Connection>& link, const std::string& session_id,
                          const std::string& pid, std::int64_t rowid, ByteView record, std::int32_t encrypt,
                          bool keep) {
  NoteRowid(pid, rowid);
  TaggedRecord copy{Bytes(record)};
  const std::int32_t number = copy.MessageNumber();
  auto written = keep ? nullptr : std::make_shared<std::atomic<bool>>(false);
  std::string message_id;
  if (written && number == pipe_msg::kMessage) message_id = copy.cGetString(kPipeMessageID);
  std::function<void()> note;
  if (written) {
    // The row goes as soon as the packet is written, not at the next tick: a death of this
    // server meanwhile would send it again.
    note = [written, wake = write_wake_] {
      written->store(true);
      {
        std::lock_guard lock(wake->lock);
        wake->due = true;
      }
      wake->written.notify_one();
    };
  }
  const SharedPacket packet =
      ctx_.transport().cOutStreamToStrings(copy.bytes(), session_id, false, encrypt, std::move(note));
  if (!packet) return false;
  if (keep) {
    // Noted before it goes: the peer's confirmation may come back before the send returns.
    {
      std::lock_guard lock(kept_lock_);
      if (const auto kept = kept_.find(pid); kept != kept_.end()) {
        if (const auto row = kept->second.rows.find(rowid); row != kept->second.rows.end()) {
          const Clock::time_point now = Clock::now();
          if (row->second.link != link->id()) row->second.first_sent = now;
          row->second.link = link->id();
          row->second.sent = now;
        }
      }
    }
    return ctx_.transport().cOutStreamLink(packet, link, session_id, number);
  }
  {
    std::lock_guard lock(kept_lock_);
    unwritten_.push_back({pid, rowid, session_id, std::move(message_id), written, packet});
  }
  if (!ctx_.transport().cOutStreamLink(packet, link, session_id, number)) {
    std::lock_guard lock(kept_lock_);
    std::erase_if(unwritten_, [&](const Unwritten& u) { return u.pid == pid && u.rowid == rowid; });
    return false;
  }
  return true;
}

void PipeTraffic::ReleaseWritten(bool at_stop) {
  if (ctx_.ShuttingDown() && !at_stop) return;
  std::lock_guard releasing(release_lock_);
  std::vector<Unwritten> written;
  {
    std::lock_guard lock(kept_lock_);
    std::erase_if(unwritten_, [&](Unwritten& u) {
      // The transport holds the packet until its lines are written or dropped with their link,
      // and notes the write while it holds it: so whether it is gone is asked first, and whether
      // it was written after.
      const bool gone = u.packet.expired();
      std::atomic_thread_fence(std::memory_order_acquire);
      if (u.written->load()) {
        written.push_back(std::move(u));
        return true;
      }
      return gone;
    });
  }
  // Messages that go with no confirmation are named, per link, in the order they went.
  std::map<std::string, std::vector<std::string>> unconfirmed;
  for (const Unwritten& u : written) {
    Release(u.pid, u.rowid);
    if (!u.message_id.empty()) unconfirmed[u.session_id].push_back(u.message_id);
  }
  for (const auto& [session_id, ids] : unconfirmed) {
    std::string name;
    {
      auto lock = ctx_.sessions().Lock();
      if (const TSession* session = ctx_.sessions().cSearchSession(session_id)) name = session->Name;
    }
    std::string line = name + " Pipe: " + std::to_string(ids.size()) +
                       " queued message(s) went to the other server, which does not confirm what it takes, "
                       "without a confirmation:";
    for (const std::string& id : ids) line += " " + id;
    Log(line);
  }
}

void PipeTraffic::cOutStreamPipeKept(ByteView record, const std::string& pid, std::int64_t rowid,
                                     const std::string& target, std::int32_t encrypt) {
  try {
    const auto link = UpLinkOf(target);
    if (!link) return;
    bool confirming = false;
    {
      // Not ready: the replay under way (or the next one) sends it in its turn. What is known of
      // the link is taken before the send, so that its end meanwhile cannot let the row go.
      std::lock_guard lock(kept_lock_);
      const auto state = links_.find(target);
      if (state == links_.end() || state->second.link != link->id()) return;
      LinkState& known = state->second;
      if (rowid <= known.replay_last) return;
      if (!known.ready) {
        known.deferred.insert(rowid);
        return;
      }
      confirming = known.confirming;
    }
    SendRow(link, target, pid, rowid, record, encrypt, confirming);
    if (!confirming) ReleaseWritten();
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

bool PipeTraffic::cPipeQueueSend(const std::string& session_id, std::int64_t rowid, ByteView record,
                                 std::int32_t encrypt) {
  try {
    const std::string pid = PidOf(session_id);
    const auto link = UpLinkOf(session_id);
    if (pid.empty() || !link) return false;
    bool confirming = false;
    {
      std::lock_guard lock(kept_lock_);
      const auto state = links_.find(session_id);
      if (state == links_.end() || state->second.link != link->id()) return false;
      LinkState& known = state->second;
      known.deferred.erase(rowid);
      known.unfound.erase(rowid);
      // A packet of the row still waiting to be written on this link (a replay asked for twice).
      const bool waiting = std::any_of(unwritten_.begin(), unwritten_.end(), [&](const Unwritten& u) {
        return u.rowid == rowid && u.session_id == session_id && u.pid == pid && !u.packet.expired();
      });
      if (waiting) return true;
      known.replay_last = std::max(known.replay_last, rowid);
      confirming = known.confirming;
    }
    // A record that is not kept (one without an id) goes once it went out, as to a peer that
    // does not confirm.
    const bool keep = confirming && Register(pid, rowid, record);
    if (!keep) {
      std::lock_guard lock(kept_lock_);
      if (const auto it = kept_.find(pid); it != kept_.end()) Unregister(it->second, {rowid});
    }
    const bool sent = SendRow(link, session_id, pid, rowid, record, encrypt, keep);
    if (!keep) ReleaseWritten();
    return sent;
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeQueue");
    return false;
  }
}

bool PipeTraffic::cPipeQueueReplayed(const std::string& session_id) {
  const auto link = UpLinkOf(session_id);
  if (!link) return true;
  std::lock_guard lock(kept_lock_);
  // A replay of a link that has gone meanwhile readies nothing: the next link has its own.
  const auto state = links_.find(session_id);
  if (state == links_.end() || state->second.link != link->id()) return true;
  LinkState& known = state->second;
  // Rows offered while the replay ran are written before they are offered, so a look that
  // missed one finds it next time; one that two looks missed went (dropped) meanwhile.
  for (const std::int64_t rowid : known.unfound) known.deferred.erase(rowid);
  known.unfound = known.deferred;
  if (!known.deferred.empty()) return false;
  known.ready = true;
  return true;
}

void PipeTraffic::cPipeApproved(const std::string& session_id) {
  try {
    const std::uint64_t link = LinkIdOf(session_id);
    std::vector<std::string> ids;
    {
      std::lock_guard lock(kept_lock_);
      StateOf(session_id, link).ready = false;
      for (const auto& [id, state] : links_) ids.push_back(id);
    }
    // Accepted links get a fresh session each time: the ended ones are forgotten here.
    for (const std::string& id : ids) {
      if (id == session_id || Exists(id)) continue;
      std::lock_guard lock(kept_lock_);
      links_.erase(id);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cProcessPipes");
  }
}

void PipeTraffic::cInPipeConfirm(const std::string& session_id, const std::string& message_id) {
  try {
    const std::string pid = PidOf(session_id);
    if (pid.empty()) return;
    const std::uint64_t link = LinkIdOf(session_id);
    std::vector<std::int64_t> confirmed;
    std::set<std::string, NoCaseLess> channels;
    {
      std::lock_guard lock(kept_lock_);
      LinkState& state = StateOf(session_id, link);
      const Clock::time_point now = Clock::now();
      state.confirming = true;
      state.confirmed = now;
      state.resending = false;
      KeptRecords& kept = kept_[pid];
      const auto found = kept.by_message.find(message_id);
      if (found == kept.by_message.end()) return;
      confirmed.assign(found->second.begin(), found->second.end());
      for (const std::int64_t rowid : confirmed) {
        const auto row = kept.rows.find(rowid);
        if (row == kept.rows.end()) continue;
        channels.insert(row->second.channel_id);
        if (row->second.link != link) continue;
        state.confirmed_sent = std::max(state.confirmed_sent, row->second.first_sent);
        if (row->second.sent != row->second.first_sent) {
          state.answered = now;
          state.answered_sent = std::max(state.answered_sent, row->second.sent);
        }
        if (row->second.resent && state.resent_waiting > 0) --state.resent_waiting;
      }
      Unregister(kept, confirmed);
    }
    DeleteRows(pid, confirmed);
    DeleteRows(pid, TakeSettledJoins(pid, &channels));
  } catch (const std::exception& e) {
    LogException(e.what(), "cInPipeConfirm");
  }
}

std::optional<Bytes> PipeTraffic::ReadRow(const std::string& pid, std::int64_t rowid) {
  const auto queue = OpenQueue(pid, false);
  if (!queue) return std::nullopt;
  std::lock_guard table_lock(queue->lock);
  if (!queue->table) return std::nullopt;
  sqlite::Statement read = queue->table->PrepareCached("SELECT " + sqlite::QuoteIdentifier("Stream") + " FROM " +
                                                       sqlite::QuoteIdentifier(store::kPipeQueueLayout.table) +
                                                       " WHERE rowid = ?1");
  if (!read.valid() || read.BindInt(1, rowid).Step() != sqlite::Statement::Result::kRow) return std::nullopt;
  return read.Bytes(0);
}

void PipeTraffic::ResendUnconfirmed() {
  struct Resend {
    std::string session_id;
    std::string pid;
    std::shared_ptr<Connection> link;
    std::vector<std::int64_t> rowids;
    std::size_t messages = 0;
  };
  std::vector<Resend> due;
  {
    std::lock_guard lock(kept_lock_);
    for (const auto& [session_id, state] : links_) {
      if (state.ready && state.confirming) due.push_back({session_id, {}, nullptr, {}, 0});
    }
  }
  const Clock::time_point now = Clock::now();
  for (Resend& resend : due) {
    resend.pid = PidOf(resend.session_id);
    resend.link = UpLinkOf(resend.session_id);
    if (resend.pid.empty() || !resend.link) continue;
    std::lock_guard lock(kept_lock_);
    const auto state = links_.find(resend.session_id);
    const auto kept = kept_.find(resend.pid);
    if (state == links_.end() || state->second.link != resend.link->id() || kept == kept_.end()) continue;
    LinkState& link = state->second;
    // Passed over: the peer took (and confirmed) what went out well after it, so it refused it.
    // Or the peer has confirmed nothing for a while: it may have refused everything since, or it
    // may be slow; the oldest alone tells which.
    const bool quiet = now - link.confirmed >= kResendAfter;
    // A message sent again and confirmed says the later copy was taken only when nothing else is
    // confirmed a while after it: a peer that was only slow goes on confirming the first copies
    // of what followed.
    Clock::time_point taken_sent = link.confirmed_sent;
    if (link.confirmed == link.answered && now - link.answered >= kPassedOver) {
      taken_sent = std::max(taken_sent, link.answered_sent);
    }
    const bool batch_settled = link.resent_waiting == 0 || taken_sent > link.resent + kPassedOver;
    const bool probe_due = quiet && now - std::max(link.resent, link.confirmed) >= kResendAfter;
    if (!batch_settled && !probe_due) continue;
    std::set<std::string, NoCaseLess> channels;
    for (const auto& [rowid, row] : kept->second.rows) {
      if (resend.messages >= (quiet ? 1 : kResendAtOnce)) break;
      if (row.message_id.empty() || row.link != link.link || now - row.sent < kResendAfter) continue;
      if (!quiet && row.sent + kPassedOver >= taken_sent) continue;
      resend.rowids.push_back(rowid);
      channels.insert(row.channel_id);
      ++resend.messages;
    }
    if (resend.messages == 0) continue;
    // The batch before is settled: only this one waits.
    for (auto& [rowid, row] : kept->second.rows) row.resent = false;
    for (const std::int64_t rowid : resend.rowids) kept->second.rows[rowid].resent = true;
    link.resent = now;
    link.resent_waiting = resend.messages;
    // Each goes after the joins of its channel, as it did the first time.
    for (const std::string& channel_id : channels) {
      if (const auto joins = kept->second.joins_by_channel.find(channel_id); joins != kept->second.joins_by_channel.end()) {
        resend.rowids.insert(resend.rowids.end(), joins->second.begin(), joins->second.end());
      }
    }
    std::sort(resend.rowids.begin(), resend.rowids.end());
  }
  const std::int32_t encrypt = link_.Encrypt();
  for (Resend& resend : due) {
    if (resend.messages == 0) continue;
    bool said = false;
    {
      std::lock_guard lock(kept_lock_);
      if (const auto state = links_.find(resend.session_id); state != links_.end()) {
        said = state->second.resending;
        state->second.resending = true;
      }
    }
    if (!said) {
      std::string name;
      {
        auto lock = ctx_.sessions().Lock();
        if (const TSession* session = ctx_.sessions().cSearchSession(resend.session_id)) name = session->Name;
      }
      Log(name + " Pipe: " + std::to_string(resend.messages) +
          " queued message(s) the other server has not confirmed are sent again.");
    }
    for (const std::int64_t rowid : resend.rowids) {
      const auto record = ReadRow(resend.pid, rowid);
      if (!record) {
        // Gone from the table (a note a replay left of a row that went meanwhile): nothing waits.
        std::lock_guard lock(kept_lock_);
        if (const auto kept = kept_.find(resend.pid); kept != kept_.end()) Unregister(kept->second, {rowid});
        continue;
      }
      if (!SendRow(resend.link, resend.session_id, resend.pid, rowid, *record, encrypt, true)) break;
    }
  }
}

// ---- the queues' counts ----

void PipeTraffic::cRefreshTDPipeQueues(std::span<const std::string> pipe_ids) {
  try {
    std::set<std::string, NoCaseLess> configured;
    for (const std::string& pid : pipe_ids) configured.insert(store::PipeQueueName(pid));
    for (const store::PipeLedger::QueueCount& found : ledger_.StartQueues(pipe_ids)) {
      if (found.rows > 0 && !configured.contains(found.queue)) NoteStranded(found);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cRefreshTDPipeLedger");
  }
}

void PipeTraffic::NoteStranded(const store::PipeLedger::QueueCount& found) {
  Stranded stranded{found.queue.substr(3), found.queue, {}};
  // The queue of a pipe that dials in is named by that pipe: it waits for it.
  bool dials_in = false;
  for (const std::string& uid : directory_.cGetUsersByPipe(stranded.pid)) {
    auto users = directory_.LockUsers();
    const TUser* user = directory_.cSearchUser(uid);
    dials_in = dials_in || (user != nullptr && user->Type == kUserTypeIncomingPipe);
  }
  if (dials_in) return;
  std::int64_t messages = 0;
  if (const auto queue = tables_.cAddTable(found.queue, false)) {
    std::lock_guard table_lock(queue->lock);
    sqlite::Error error;
    if (queue->table) {
      store::ReadRows(*queue->table, store::kPipeQueueLayout, [&](const store::RowView& row) {
        const TaggedRecord record{row.Blob("Stream")};
        const std::int32_t number = record.size() >= kNumberItemBytes ? record.MessageNumber() : 0;
        if (number == pipe_msg::kMessage) ++messages;
        if (number != kPipeJoin) return true;
        if (std::string uid(record.cGetString(kPipeJoinUID)); !uid.empty()) stranded.uids.insert(std::move(uid));
        return true;
      }, error);
    }
  }
  const std::string held = "The pipe queue " + found.queue + " holds " + std::to_string(found.rows) +
                           " queued record(s), " + std::to_string(messages) +
                           " of them messages, of a pipe that is in no pipe entry; they are kept";
  if (stranded.uids.empty()) {
    Log(held + ".");
    return;
  }
  Log(held + ", and go on through the first pipe that brings back one of the " + std::to_string(stranded.uids.size()) +
      " user(s) they are for.");
  std::lock_guard lock(stranded_lock_);
  stranded_.push_back(std::move(stranded));
}

void PipeTraffic::AdoptStranded() {
  std::vector<Stranded> stranded;
  {
    std::lock_guard lock(stranded_lock_);
    if (stranded_.empty()) return;
    stranded = stranded_;
  }
  for (const Stranded& queue : stranded) {
    // The pipe through which one of its users is reached now.
    std::string pid;
    for (const std::string& uid : queue.uids) {
      {
        auto users = directory_.LockUsers();
        const TUser* user = directory_.cSearchUser(uid);
        if (user == nullptr || (user->Type != kUserTypeIncomingPipe && user->Type != kUserTypeOutgoingPipe) ||
            SameText(user->PID, queue.pid) || store::PipeQueueName(user->PID).empty()) {
          continue;
        }
        pid = user->PID;
      }
      break;
    }
    if (pid.empty()) continue;
    const std::string session_id = link_.cSearchPipe(pid);
    if (session_id.empty() || !Adopt(queue, pid, session_id)) continue;
    std::lock_guard lock(stranded_lock_);
    std::erase_if(stranded_, [&](const Stranded& s) { return s.queue == queue.queue; });
  }
}

bool PipeTraffic::Adopt(const Stranded& stranded, const std::string& pid, const std::string& session_id) {
  const auto from = tables_.cAddTable(stranded.queue, false);
  const auto to = OpenQueue(pid, true);
  if (!from || !to || from == to) return false;
  std::vector<std::pair<std::int64_t, Bytes>> moved;  // the new rows
  std::int64_t last = 0;                              // the last row taken
  {
    // Copied in one commit; what the stranded queue takes meanwhile waits for the next tick.
    std::scoped_lock tables_lock(from->lock, to->lock);
    if (!from->table || !to->table) return false;
    std::vector<std::pair<std::int64_t, Bytes>> rows;
    sqlite::Error error;
    store::ReadRows(*from->table, store::kPipeQueueLayout, [&](const store::RowView& row) {
      rows.emplace_back(row.rowid(), row.Blob("Stream"));
      return true;
    }, error);
    if (rows.empty()) return true;
    sqlite::Transaction transaction(*to->table);
    if (!transaction.active()) {
      LogException(to->table->error().message, "cOutStreamPipeQueue");
      return false;
    }
    for (auto& [rowid, stream] : rows) {
      const auto added = InsertRow(*to->table, pid, stream, error);
      if (!added) {
        LogException(error.message, "cOutStreamPipeQueue");
        return false;
      }
      last = rowid;
      moved.emplace_back(*added, std::move(stream));
    }
    if (!transaction.Commit()) {
      LogException(to->table->error().message, "cOutStreamPipeQueue");
      return false;
    }
    for (const auto& [rowid, stream] : moved) NoteWritten(*to, stream, {});
  }
  ledger_.Added(to->name, static_cast<std::int64_t>(moved.size()));
  for (const auto& [rowid, stream] : moved) Register(pid, rowid, stream);
  // On the disk in their new queue before they leave the old one.
  if (!SyncQueues()) return false;
  bool empty = false;
  {
    std::lock_guard table_lock(from->lock);
    if (!from->table) return false;
    sqlite::Transaction transaction(*from->table);
    sqlite::Statement remove = from->table->Prepare("DELETE FROM " +
                                                    sqlite::QuoteIdentifier(store::kPipeQueueLayout.table) +
                                                    " WHERE rowid <= ?1");
    if (!transaction.active() || !remove.valid() || !remove.BindInt(1, last).Run()) {
      LogException(from->table->error().message, "cOutStreamPipeQueue");
      return false;
    }
    const std::int64_t deleted = from->table->Changes();
    remove = sqlite::Statement();
    ledger_.Removing(from->name, deleted);
    if (!transaction.Commit()) {
      ledger_.Kept(from->name, deleted);
      LogException(from->table->error().message, "cOutStreamPipeQueue");
      return false;
    }
    sqlite::Error error;
    empty = store::CountRows(*from->table, store::kPipeQueueLayout, error).value_or(1) == 0;
  }
  std::string name;
  {
    auto lock = ctx_.sessions().Lock();
    if (const TSession* session = ctx_.sessions().cSearchSession(session_id)) name = session->Name;
  }
  Log("The " + std::to_string(moved.size()) + " queued record(s) of the pipe queue " + stranded.queue +
      " go on through the pipe " + name + " (" + to->name + ").");
  const std::int32_t encrypt = link_.Encrypt();
  for (const auto& [rowid, stream] : moved) cOutStreamPipeKept(stream, pid, rowid, session_id, encrypt);
  return empty;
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
      // The next link of the pipe says again whether its peer confirms; what went to a peer that
      // does not and was not written yet stays.
      std::lock_guard lock(kept_lock_);
      links_.erase(session_id);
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

void PipeTraffic::EndWrites() {
  releaser_.request_stop();
  if (releaser_.joinable()) releaser_.join();
  try {
    ReleaseWritten(true);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamPipeQueue");
  }
}

void PipeTasks::EndTableWrites(std::chrono::steady_clock::time_point deadline) {
  traffic_.EndWrites();
  next_.EndTableWrites(deadline);
}

void PipeTasks::DeInitializePipes() {
  link_.DeInitializePipes();
  next_.DeInitializePipes();
}

}  // namespace tavrel::server
