#pragma once
// What runs over an approved pipe: the synchronisation the accepting server starts after each
// approval (statuses, queued records, chat rooms, both ways), the keep-alive, the queue tables
// of records that could not reach a pipe, and the loss of a dialled pipe with its users set
// offline. The accepting side's loss is the intake's end of an incoming pipe link.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/handlers.h"
#include "server/base/no_case.h"
#include "server/life/life_cycle.h"
#include "server/store/log_sync.h"
#include "server/store/pipe_ledger.h"
#include "server/transport/socket_thread.h"

namespace tavrel::sqlite {
class Database;
struct Error;
}

namespace tavrel::store {
class ServerTables;
struct RegisteredTable;
}

namespace tavrel::server {

class Channels;
class ChatRooms;
class Connection;
class Directory;
class PipeLinkService;
class Presence;
class ServerContext;

class PipeTraffic {
 public:
  // The presence, channels and chat rooms may be missing; their part of the synchronisation is
  // then left out.
  PipeTraffic(ServerContext& ctx, Directory& directory, store::ServerTables& tables, store::PipeLedger& ledger,
              PipeLinkService& link, Presence* presence, Channels* channels, ChatRooms* chats);
  ~PipeTraffic();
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
  // confirm, until its write has ended on a link still up. Not kept: another number, or a
  // Message without id (the caller sends and queues it as before); failed: the table could not
  // take it. `origin` is the session the record came from (empty for the server's own): should
  // the row's commit not reach the disk, the message is refused there.
  PipeLink::PipeKeep cOutStreamPipeKeep(ByteView record, const std::string& pid, const std::string& origin);
  // The kept row is sent on `target` now when that session's replay is done on its current
  // link; else the replay sends it in its turn.
  void cOutStreamPipeKept(ByteView record, const std::string& pid, std::int64_t rowid, const std::string& target,
                          std::int32_t encrypt);
  // The kept row goes, unsent.
  void cOutStreamPipeDrop(const std::string& pid, std::int64_t rowid);
  // A replay sends a row on the session's link (see PipeLink::cPipeQueueSend).
  bool cPipeQueueSend(const std::string& session_id, std::int64_t rowid, ByteView record, std::int32_t encrypt);
  // The session's replay found no row after its last: true when it has ended, and what is kept
  // from now on is sent at once; false when rows kept meanwhile are still to be taken.
  bool cPipeQueueReplayed(const std::string& session_id);
  // The session was approved anew: nothing goes out live before its replay.
  void cPipeApproved(const std::string& session_id);
  // The peer has the message: its rows go, and the joins nothing waits for any more. Any
  // confirmation also says that the peer on this link confirms what it takes (a confirming
  // peer says so on each link before this side sends it anything that waits for one).
  void cInPipeConfirm(const std::string& session_id, const std::string& message_id);

  // Messages written to the queue tables so far, counted. Their commits are not synced one by
  // one: whoever acknowledges something that depends on one (the next record of the link that
  // sent it, a confirmation to the pipe it came from) first has them synced, together. A queue
  // whose sync fails refuses the messages written to it since its last sync to the sessions
  // they came from (and logs it); SyncQueues then says false to the thread that wrote one.
  std::uint64_t QueueWrites() const;
  bool SyncQueues();
  // `done` once every queue write so far has been synced (at once when nothing waits).
  void AfterQueueSynced(std::function<void()> done);

  // Start-up, once the pipes are loaded: each queue is counted against what the server knew of
  // it, and what it lacks is logged. A queue with records of a pipe that is in no pipe entry
  // (deleted, or lost with a damaged pipes table) and that no pipe dialling in names is kept and
  // logged with its count; its records go on through the first pipe that brings back a user
  // they are for (the timer looks).
  void cRefreshTDPipeQueues(std::span<const std::string> pipe_ids);

  // The end of a dialled pipe's connection (not while shutting down): the pipe is down, its
  // users are offline, the link is closed and the session freed when the console deleted it.
  void cOutPipeLost(const std::string& session_id);

  // Shutdown, once no link sends any more and before the tables close: the rows whose packets
  // were written go, so that the next start does not send them again.
  void EndWrites();

 private:
  using Clock = std::chrono::steady_clock;
  // The rows of one pipe's queue table that wait for the peer.
  struct KeptRow {
    std::string message_id;  // empty for a Join
    std::string channel_id;
    std::uint64_t link = 0;  // the link a message went out on last (0: not yet)
    Clock::time_point sent{};
    // When it first went out on that link: a confirmation of a message sent more than once may
    // be of its first copy, and so says nothing of what went out after that.
    Clock::time_point first_sent{};
    bool resent = false;  // went out again on that link and waits for its confirmation
  };
  struct KeptRecords {
    std::map<std::int64_t, KeptRow> rows;
    std::map<std::string, std::set<std::int64_t>, NoCaseLess> by_message;
    std::map<std::string, int, NoCaseLess> waiting_by_channel;  // message rows per channel
    std::map<std::string, std::set<std::int64_t>, NoCaseLess> joins_by_channel;
  };
  // What this side knows of the current link of a pipe session: the state of an earlier link
  // never speaks for a later one.
  struct LinkState {
    std::uint64_t link = 0;
    bool ready = false;       // its replay is done
    bool confirming = false;  // its peer confirms what it takes
    Clock::time_point confirmed{};       // the last confirmation
    Clock::time_point confirmed_sent{};  // when the newest message confirmed first went out
    // The last confirmation of a message that went out more than once, and when the newest such
    // copy went out: it may have been the first copy that was confirmed.
    Clock::time_point answered{};
    Clock::time_point answered_sent{};
    bool resending = false;              // sent again since the last confirmation
    Clock::time_point resent{};          // when messages last went out again
    std::size_t resent_waiting = 0;      // of those, the ones not confirmed yet
    // The replay takes rows in order, up to `replay_last`. A row kept before the replay has
    // ended is left to it (`deferred`), so that it goes once and never behind a later row (a
    // message before the Join that names its channel's members); `unfound`: those the replay's
    // last look did not find.
    std::int64_t replay_last = 0;
    std::set<std::int64_t> deferred;
    std::set<std::int64_t> unfound;
  };
  // A row sent to a peer that does not confirm it: it goes once its packet has been written to
  // the socket, whatever ends the link after; it stays when the packet went with a link that
  // ended first.
  struct Unwritten {
    std::string pid;
    std::int64_t rowid = 0;
    std::string session_id;
    std::string message_id;  // empty for another record
    std::shared_ptr<std::atomic<bool>> written;
    std::weak_ptr<const FramedPacket> packet;
  };
  // A queue write whose commit waits for a sync.
  struct Unsynced {
    std::uint64_t commit = 0;
    std::filesystem::path log;
    std::string queue;
    Bytes message;       // the record of a Message; empty for another row
    std::string origin;  // the session it came from
  };

  void Log(std::string_view text);
  std::string PidOf(const std::string& session_id);
  // The session's link when it may be sent to; null otherwise.
  std::shared_ptr<Connection> UpLinkOf(const std::string& session_id);
  // The id of the session's link, up or not; 0 without one.
  std::uint64_t LinkIdOf(const std::string& session_id);
  // The state of the session's current link, made afresh when the one kept is another link's;
  // the caller holds the kept lock.
  LinkState& StateOf(const std::string& session_id, std::uint64_t link);
  // Notes a kept row; false when the record is not one that is kept.
  bool Register(const std::string& pid, std::int64_t rowid, ByteView record);
  // Forgets the kept row and deletes it from the table.
  void Release(const std::string& pid, std::int64_t rowid);
  // Forgets the rows; the caller holds the kept lock.
  static void Unregister(KeptRecords& kept, const std::vector<std::int64_t>& rowids);
  // Sends the row on the link. `keep`: it stays until the peer confirms it; otherwise it goes once
  // its write has ended with the link still up. False when it could not be sent.
  bool SendRow(const std::shared_ptr<Connection>& link, const std::string& session_id, const std::string& pid,
               std::int64_t rowid, ByteView record, std::int32_t encrypt, bool keep);
  // The rows whose packets to peers that do not confirm have been written go; those dropped
  // with their link stay for its next replay. Not while the server shuts down, but at its end.
  void ReleaseWritten(bool at_stop = false);
  // Messages a confirming peer has not confirmed long after they went out, while it confirmed
  // what went after them (it refused them, its disk full say), go again, a batch at a time: the
  // next once the peer has confirmed or passed over the last. A peer that has confirmed nothing
  // for a while (a full disk, or a stalled one) is sent the oldest alone, at most once in that
  // while, so that resends never pile up faster than it confirms.
  void ResendUnconfirmed();
  std::optional<Bytes> ReadRow(const std::string& pid, std::int64_t rowid);
  // Rows of Joins whose channel no waiting message needs and that is closed (or gone) here:
  // of the given channels, or of every channel.
  std::vector<std::int64_t> TakeSettledJoins(const std::string& pid, const std::set<std::string, NoCaseLess>* only);
  bool ChannelOpen(const std::string& channel_id);
  std::shared_ptr<store::RegisteredTable> OpenQueue(const std::string& pid, bool create);
  // `keep`: the row is noted as kept as it is written.
  std::optional<std::int64_t> AppendRow(ByteView record, const std::string& pid, const std::string& origin,
                                        bool keep);
  // Inserts a row under a row id above every one this server has known in the pipe's queue; the
  // caller holds the queue's lock.
  std::optional<std::int64_t> InsertRow(sqlite::Database& table, const std::string& pid, ByteView record,
                                        sqlite::Error& error);
  // A row id of the pipe's queue is known here (kept, sent or written).
  void NoteRowid(const std::string& pid, std::int64_t rowid);
  // Runs ReleaseWritten each time a packet to a peer that does not confirm has been written.
  void ReleaseOnWrite(const std::stop_token& stop);
  // A row was appended to the queue table: its commit waits for the next sync.
  void NoteWritten(const store::RegisteredTable& queue, ByteView record, const std::string& origin);
  // A round of queue syncs ended: the messages written to the logs that failed are refused.
  void QueuesSynced(std::uint64_t first, std::uint64_t last, const std::vector<store::LogSync::Failure>& failed);
  // A queue's log that failed is made sound again: its commits copied into the table and synced.
  bool MendQueueLog(const std::filesystem::path& log, std::string& error);
  // A queue of no configured pipe, and the users its joins name.
  struct Stranded {
    std::string pid;
    std::string queue;
    std::set<std::string, NoCaseLess> uids;
  };
  void NoteStranded(const store::PipeLedger::QueueCount& found);
  // Timer: a stranded queue whose user is now reached through another pipe goes into that
  // pipe's queue.
  void AdoptStranded();
  // Moves the records into the pipe's queue, oldest first, and sends them; true once the
  // stranded queue is empty.
  bool Adopt(const Stranded& stranded, const std::string& pid, const std::string& session_id);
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

  // Held from taking the written rows to their deletion: a replay's own release waits for one
  // under way on the release thread, so that it cannot read and resend a row about to go.
  std::mutex release_lock_;
  std::mutex kept_lock_;
  std::map<std::string, KeptRecords, NoCaseLess> kept_;  // by pipe id
  std::map<std::string, LinkState, NoCaseLess> links_;   // by session
  std::vector<Unwritten> unwritten_;
  std::set<const store::RegisteredTable*> tuned_;         // queue tables set to their log mode
  std::atomic<std::uint64_t> queue_writes_{0};
  std::mutex unsynced_lock_;
  std::deque<Unsynced> unsynced_;
  // The first commit each thread wrote since it last asked for a sync.
  std::map<std::thread::id, std::uint64_t> written_since_;
  std::set<std::string> failing_logs_;  // said once until mended
  std::mutex stranded_lock_;
  std::vector<Stranded> stranded_;
  store::LogSync log_sync_;
  store::PipeLedger& ledger_;
  // The highest row id known of each pipe's queue: a row id once seen never names another row
  // while the server runs, so a late confirmation, a replay that walks on by row id or a note
  // left from a row already gone never meets a newer row under an old id.
  std::mutex rowid_lock_;
  std::map<std::string, std::int64_t, NoCaseLess> top_rowid_;
  // Told by the writing thread, which may hold the link's locks: it only notes the write.
  struct WriteWake {
    std::mutex lock;
    std::condition_variable_any written;
    bool due = false;
  };
  std::shared_ptr<WriteWake> write_wake_ = std::make_shared<WriteWake>();
  std::jthread releaser_;  // last: stopped before anything it uses goes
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
  void EndTableWrites(std::chrono::steady_clock::time_point deadline) override;
  void DeInitializePipes() override;

 private:
  PipeLinkService& link_;
  PipeTraffic& traffic_;
};

}  // namespace tavrel::server
