#pragma once
// What runs over an approved pipe: the synchronisation the accepting server starts after each
// approval (statuses, queued records, chat rooms, both ways), the keep-alive, the queue tables
// of records that could not reach a pipe, and the loss of a dialled pipe with its users set
// offline. The accepting side's loss is the intake's end of an incoming pipe link.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/handlers.h"
#include "server/base/no_case.h"
#include "server/life/life_cycle.h"
#include "server/store/log_sync.h"
#include "server/store/pipe_ledger.h"

namespace tavrel::sqlite {
class Database;
}

namespace tavrel::store {
class ServerTables;
struct RegisteredTable;
}

namespace tavrel::server {

class Channels;
class ChatRooms;
class Directory;
class PipeLinkService;
class Presence;
class ServerContext;

class PipeTraffic {
 public:
  // The presence, channels and chat rooms may be missing; their part of the synchronisation is
  // then left out.
  PipeTraffic(ServerContext& ctx, Directory& directory, store::ServerTables& tables, PipeLinkService& link,
              Presence* presence, Channels* channels, ChatRooms* chats);
  PipeTraffic(const PipeTraffic&) = delete;
  PipeTraffic& operator=(const PipeTraffic&) = delete;

  // Timer: synchronises the pipes approved since the last tick; the queues' counts that grew
  // are written.
  void cProcessPipes();
  // Timer: a keep-alive on every pipe whose connection is up; the joins whose channels closed
  // after their last message was confirmed go.
  void cProcessPipesAck();

  // The dialling side's answers to the accepting side's requests.
  void cInRequestStatusOutPipe(TaggedRecord& record, const std::string& session_id);
  void cInRequestQueueOutPipe(TaggedRecord& record, const std::string& session_id);
  void cInRequestChatRoomOutPipe(TaggedRecord& record, const std::string& session_id);

  // Appends the record (as it stood before it was enveloped) to the pipe's queue table; false
  // when the table could not take it.
  bool cOutStreamPipeQueue(ByteView record, const std::string& pid);

  // A Message (with its id) or a channel Join for the pipe, appended to the queue table before it
  // goes anywhere. The row stays until the peer confirms the message, or, for a Join, until no
  // message of its channel waits and the channel is closed here; to a peer that does not
  // confirm, until it went out. Not kept: another number, or a Message without id (the caller
  // sends and queues it as before); failed: the table could not take it.
  PipeLink::PipeKeep cOutStreamPipeKeep(ByteView record, const std::string& pid);
  // The kept row is sent on `target` now when that session's replay is done; else the replay
  // sends it in its turn.
  void cOutStreamPipeKept(ByteView record, const std::string& pid, std::int64_t rowid, const std::string& target,
                          std::int32_t encrypt);
  // The kept row goes, unsent.
  void cOutStreamPipeDrop(const std::string& pid, std::int64_t rowid);
  // A replay is about to send a row: true when it stays until the peer confirms it.
  bool cPipeQueueKeeps(const std::string& session_id, std::int64_t rowid, ByteView record);
  // The session's replay reached the end: what is kept from now on is sent at once.
  void cPipeQueueReplayed(const std::string& session_id);
  // The session was approved anew: nothing goes out live before its replay.
  void cPipeApproved(const std::string& session_id);
  // The peer has the message: its rows go, and the joins nothing waits for any more. Any
  // confirmation also says that the peer on this link confirms what it takes (a confirming
  // peer says so on each link before this side sends it anything that waits for one).
  void cInPipeConfirm(const std::string& session_id, const std::string& message_id);

  // Messages written to the queue tables so far, counted. Their commits are not synced one by
  // one: whoever acknowledges something that depends on one (the next record of the link that
  // sent it, a confirmation to the pipe it came from) first has them synced, together.
  std::uint64_t QueueWrites() const;
  void SyncQueues();
  // `done` once every queue write so far is on the disk (at once when nothing waits).
  void AfterQueueSynced(std::function<void()> done);

  // Start-up, once the pipes are loaded: each pipe's queue is counted against what the server
  // knew of it, and what it lacks is logged. Shutdown: the counts written exactly.
  void cRefreshTDPipeQueues(std::span<const std::string> pipe_ids);
  void CloseQueueCounts();

  // The end of a dialled pipe's connection (not while shutting down): the pipe is down, its
  // users are offline, the link is closed and the session freed when the console deleted it.
  void cOutPipeLost(const std::string& session_id);

 private:
  // The rows of one pipe's queue table that wait for the peer.
  struct KeptRow {
    std::string message_id;  // empty for a Join
    std::string channel_id;
  };
  struct KeptRecords {
    std::map<std::int64_t, KeptRow> rows;
    std::map<std::string, std::set<std::int64_t>, NoCaseLess> by_message;
    std::map<std::string, int, NoCaseLess> waiting_by_channel;  // message rows per channel
    std::map<std::string, std::set<std::int64_t>, NoCaseLess> joins_by_channel;
  };

  void Log(std::string_view text);
  std::string PidOf(const std::string& session_id);
  // Notes a kept row; false when the record is not one that is kept.
  bool Register(const std::string& pid, std::int64_t rowid, ByteView record);
  // Forgets the kept row and deletes it from the table.
  void Release(const std::string& pid, std::int64_t rowid);
  // Whether the peer on the session's link confirms what it takes.
  bool Confirming(const std::string& session_id);
  // Forgets the rows; the caller holds the kept lock.
  static void Unregister(KeptRecords& kept, const std::vector<std::int64_t>& rowids);
  // Rows of Joins whose channel no waiting message needs and that is closed (or gone) here:
  // of the given channels, or of every channel.
  std::vector<std::int64_t> TakeSettledJoins(const std::string& pid, const std::set<std::string, NoCaseLess>* only);
  bool ChannelOpen(const std::string& channel_id);
  std::shared_ptr<store::RegisteredTable> OpenQueue(const std::string& pid, bool create);
  std::optional<std::int64_t> AppendRow(ByteView record, const std::string& pid);
  // A row was appended to the queue table: its commit waits for the next sync.
  void NoteWritten(const sqlite::Database& queue, ByteView record);
  void DeleteRows(const std::string& pid, const std::vector<std::int64_t>& rowids);
  void LogException(std::string_view message, std::string_view routine);
  bool Exists(const std::string& session_id);

  ServerContext& ctx_;
  Directory& directory_;
  store::ServerTables& tables_;
  PipeLinkService& link_;
  Presence* presence_;
  Channels* channels_;
  ChatRooms* chats_;

  std::mutex kept_lock_;
  std::map<std::string, KeptRecords, NoCaseLess> kept_;  // by pipe id
  std::set<std::string, NoCaseLess> ready_;               // sessions whose replay is done
  // Sessions whose peer has confirmed on their link. A peer that never does (one that speaks the
  // pipes as they were first made) has each record once: a row goes as soon as it went out.
  std::set<std::string, NoCaseLess> confirming_;
  std::set<const store::RegisteredTable*> tuned_;         // queue tables set to their log mode
  std::atomic<std::uint64_t> queue_writes_{0};
  store::LogSync log_sync_;
  store::PipeLedger ledger_;
};

// The pipe tasks of the timer, start-up and shutdown, in front of the tasks already installed
// (which get every other call).
class PipeTasks final : public ChainedTasks {
 public:
  PipeTasks(PipeLinkService& link, PipeTraffic& traffic, ServerTasks& next)
      : ChainedTasks(next), link_(link), traffic_(traffic) {}
  void cConnectOutPipes() override;
  void cProcessPipes() override { traffic_.cProcessPipes(); }
  void cProcessPipesAck() override { traffic_.cProcessPipesAck(); }
  void cRefreshTDPipeQueues(std::span<const std::string> pipe_ids) override;
  void EndClientThreads() override;
  void DeInitializePipes() override;

 private:
  PipeLinkService& link_;
  PipeTraffic& traffic_;
};

}  // namespace tavrel::server
