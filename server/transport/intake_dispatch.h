#pragma once
// What happens to a link from its accept to its end, and how each complete record reaches its
// handler: the connect handlers of the three ports, the read loop with its reassembly, the
// client link's dispatcher with its gate, and the routing shared by the client and pipe links.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/handlers.h"
#include "server/transport/command_senders.h"
#include "server/transport/fair_budget.h"
#include "server/transport/record_order.h"
#include "server/transport/staging_budget.h"

namespace tavrel::server {

class Connection;
class ServerContext;

// Message numbers of the client link's routing tables.
namespace msg {
inline constexpr std::int32_t kJoin = 1, kLeave = 2, kLeaveAll = 3, kStatus = 4, kSessionAck = 5, kMessage = 100,
                              kRequestStatus = 204, kUserLogon = 203, kSecurity = 207, kIdentify = 208,
                              kConnectRequest = 213, kUserQuery = 214, kStatusMode = 215,
                              kRequestStatusTracking = 216, kRequestStatusQuery = 217, kPasswordChange = 218,
                              kUserRegister = 219, kMessageCheck = 400, kMessageGet = 402, kMessageDelivered = 405,
                              kUserDelete = 803, kChatTitle = 901, kChatKeys = 902, kChatUserSet = 904,
                              kChatKey = 903, kChatWindowShow = 905, kChatUsersAnnounce = 906,
                              kChatUserListening = 907, kChatUserWindowShow = 908, kChatUserModerator = 909,
                              kChatUserParticipants = 910, kChatUserExpel = 911, kChatAnnounceState = 924,
                              kChatLeave = 912, kChatRoomGet = 913, kChatRoomSet = 914,
                              kChatUserLeave = 916, kInform = 107, kChatHistoryGet = 917, kChatCountSet = 919,
                              kChatRoomDelete = 920, kChatPasswordSet = 921, kChatJoinPasswordRequest = 922,
                              kChatJoinUserRequest = 925, kRunDelivered = 1400, kRebootDelivered = 1500,
                              kTaskDelivered = 1600, kRemoteDelivered = 1700;
}

inline constexpr char kOfflineLostSignal[] = "Offline (Lost Signal)";
// Told to a client or console whose packet went for want of room.
inline constexpr char kPacketDroppedText[] =
    "The server is short of room for records arriving and dropped one you were sending. Please send it again.";

class Intake {
 public:
  explicit Intake(ServerContext& ctx);
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Handed to the dispatchers by a link served by a poll thread: a record whose handling would
  // wait goes on later through `resume`, and sets `paused`, so that the link reads nothing
  // further until then. `defer` runs a step once its time has come; the link holds no thread
  // meanwhile and reads nothing further until the step has run.
  // A Message goes on without pausing the link: its effects take their place in `order`, and
  // the link reads on meanwhile; the records after it are staged in their places there.
  struct Later {
    LinkResume resume;
    std::function<void(LaterStep step)> defer;
    bool paused = false;
    std::shared_ptr<RecordOrder> order;
    // The place of a staged record being routed (a Message takes one of its own otherwise), set
    // `placed` once the place waits for work the record left; the member changes of the records
    // staged before it.
    std::optional<std::uint64_t> place;
    bool placed = false;
    const StagedMembers* staged = nullptr;
  };

  // The connect handlers, which serve a link on a thread when the poll threads could not take
  // it; each returns when its link has ended, the client's also when its link has logged on and
  // is left to the poller.
  void cUserNewConnect(const std::shared_ptr<Connection>& socket);
  void cPipeNewConnect(const std::shared_ptr<Connection>& socket);
  void cConsoleNewConnect(const std::shared_ptr<Connection>& socket);
  // Hands a link just accepted (of kind kSessionClient, kSessionConsole or kSessionIncomingPipe)
  // to the poll threads, which serve it from its greeting on: a client for good, a console or a
  // pipe until its logon, when it gets a thread of its own. Before the logon it holds no thread
  // but while one of its records is handled. False when they cannot take it (its connect
  // handler then serves it on a thread).
  bool AdoptLink(const std::shared_ptr<Connection>& socket, int kind);

  // The read loop of a link of the given kind (also run by the dialled links' client
  // threads); returns when a read fails: peer closed, error, or too much without "EOL".
  void cThreadProcess(const std::shared_ptr<Connection>& socket, const std::string& session_id, int kind);
  // Bytes of unfinished packets held by links not yet logged on.
  std::size_t pre_logon_bytes() const { return pre_logon_budget_.bytes(); }
  // Bytes of unfinished packets held by logged-on client, console and pipe links.
  std::size_t logged_on_bytes() const { return logged_on_budget_.bytes(); }
  // What the logged-on client links served by the poll threads hold staged, as their budget
  // counts it, and how many of them wait for their turn to read.
  std::size_t staged_bytes() const { return staging_budget_.bytes(); }
  std::size_t staging_waits() const { return staging_budget_.waiting(); }
  // What one logged-on client or console link may hold of unfinished packets: its largest record.
  std::size_t LoggedOnLinkBytes() const;
  // The same for a pipe link, incoming or outgoing.
  std::size_t PipeLinkBytes() const;
  // Messages written to the pipes' queue tables so far (PipeLink::QueueWrites).
  std::uint64_t QueueWrites() const;
  // The links read on threads read no more: each handles what it has read and then waits for
  // the shutdown flag instead of reading on (and ends then, as at any shutdown). Waits up to
  // `limit` for them; returns the links still handling what they read at the limit.
  std::size_t StopReading(std::chrono::milliseconds limit);
  // The shutdown flag is set: the links that stopped reading end, and no polled link waits for
  // its turn to read any more.
  void ReleaseStopped();
  // The poll threads read no more: no polled link waits for its turn to read any more.
  void OpenStaging() { staging_budget_.Open(); }
  // Checks, deciphers and routes one record of a client link.
  void cUserDispatch(ByteView payload, const std::string& session_id, Later* later = nullptr);
  // The same in two steps: the checked and deciphered record with its number (nothing, with
  // the fault logged, when it is no record), and its routing.
  struct Decoded {
    TaggedRecord record;
    std::int32_t number;
  };
  std::optional<Decoded> DecodeUserRecord(ByteView payload);
  void RouteUserRecord(TaggedRecord& record, std::int32_t number, const std::string& session_id, Later* later);
  // Routes a deciphered record whose number the client and pipe links share; the record stays
  // the caller's, unless it goes on later (then its bytes may have been taken).
  void cCommonDispatch(TaggedRecord& record, std::int32_t number, const std::string& session_id,
                       Later* later = nullptr);
  // A pipe's Message, routed as cCommonDispatch does but without waiting for its stored copy's
  // commit: its checks are made and its write queued (its bytes taken). The step returned, run
  // later on the same thread, once the writes are flushed (MessageHandlers::FlushWrites), waits
  // for the commit and echoes the message; false when a copy owed to local recipients could not
  // be stored, so that the sending server keeps its own.
  std::function<bool()> StagePipeMessage(TaggedRecord& record, const std::string& session_id);

 private:
  class LinkReader;
  class PolledClient;
  enum class ReadEnd { kEnded, kPoll };

  // Reads the link on the calling thread until it ends or may go to the poller.
  ReadEnd ReadOnThread(LinkReader& reader);
  // Serves a client link on this thread and the poller in turn; true once the poller has it.
  bool ServeClient(std::unique_ptr<LinkReader> reader);
  // A console or pipe link on a thread of its own from its accept.
  void ServeOnThread(const std::shared_ptr<Connection>& socket, int kind);
  // A polled console or pipe link that has logged on goes on with a thread of its own.
  void ServeLoggedOn(std::unique_ptr<LinkReader> reader);
  // The greeting of a link just accepted, and the end steps of an accepted link and its
  // disconnection.
  void GreetLink(int kind, const std::string& session_id);
  void FinishLink(int kind, const std::string& session_id, const std::shared_ptr<Connection>& socket);
  // Makes the session of an accepted link; empty when that failed.
  std::string MakeSession(const std::shared_ptr<Connection>& socket, int kind);
  // Stops the send thread, closes the socket and deletes the session.
  void CloseLink(const std::string& session_id);
  // The last step of every accepted link, however it ended: its socket, send thread and
  // pre-logon place are given back.
  void ReleaseLink(const std::shared_ptr<Connection>& socket);
  void Dispatch(int kind, ByteView payload, const std::string& session_id, Later* later = nullptr);
  // A record of an accepted console or pipe link to its dispatcher.
  std::optional<LaterStep> AcceptedDispatch(int kind, ByteView payload, const std::string& session_id);
  // The logon family (and the password change), whose handlers may wait; a logon may leave its
  // check for later.
  std::optional<LaterStep> Logon(TaggedRecord& record, std::int32_t number, const std::string& session_id);
  // Runs a record of the logon family on a worker thread while the link waits; false (the
  // record untouched) when no thread could be had.
  bool OffPollThread(TaggedRecord& record, std::int32_t number, const std::string& session_id, Later& later);
  // Runs a step on a worker thread while the link waits, and what it leaves for later as a timer
  // of the poll thread; false when no thread could be had.
  bool OffPollThread(std::function<std::optional<LaterStep>()> step, Later& later, const char* routine);
  // The step once its time has come: from the poll thread when the link is polled, else on
  // this thread, which waits for it (the link's own). Dropped when the link ends first.
  void RunLater(LaterStep step, const std::string& session_id, Later* later);
  void Echo(TaggedRecord& record, const std::string& session_id, bool queue);
  // The echo of a Message the store let through, and what the store makes of its result; false
  // when it went nowhere. `local` false: a resend of a copy stored before, to the pipes alone.
  bool RelayMessage(TaggedRecord& record, const std::string& session_id, bool local = true);
  // A client's Message on a polled link: stored, then echoed in its place in the link's order.
  void MessageInOrder(TaggedRecord& record, const std::string& session_id, Later& later);
  void RoomEcho(TaggedRecord& record, const std::string& session_id);
  // The echo of a chat record: room-wide (every user for a public room) or to its channel.
  void ChatEcho(TaggedRecord& record, const std::string& session_id, bool room_wide);
  void EndClientLink(const std::string& session_id);
  void EndPipeLink(const std::string& session_id);

  // Links read on threads: registered while read, until they stop reading.
  class Reading;
  bool BeginReading(const std::shared_ptr<Connection>& socket);
  void EndReading(const Connection& socket);
  // Once reading has stopped: waits for the shutdown flag.
  ReadEnd Parked(const Connection& socket);
  bool ReadingStopped() const { return reading_stopped_.load(); }

  ServerContext& ctx_;
  CommandSenders senders_{ctx_};
  std::atomic<bool> reading_stopped_{false};
  std::mutex reading_lock_;
  std::condition_variable reading_changed_;
  std::map<const Connection*, std::shared_ptr<Connection>> reading_;
  // Unfinished packets of links whose session has not logged on, and of those that have.
  FairBudget pre_logon_budget_;
  FairBudget logged_on_budget_;
  // Records the logged-on client links served by the poll threads have staged.
  StagingBudget staging_budget_;
};

}  // namespace tavrel::server
