#pragma once
// What the transport and the dispatchers call in the server's other subsystems. Each area is
// an interface whose default does nothing: a record routed to an area that is not installed
// is dropped, and a query answers "unknown". The areas are installed before the listeners
// start and must outlive the server context's threads.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/later_step.h"

namespace tavrel::server {

// Runs work on the thread that serves a link, after what the link has handed it before; callable
// from any thread. The link reads nothing further until the work has run.
using LinkResume = std::function<void(std::function<void()> work)>;

// A change a link's record staged but not handled yet will make to a channel's members (a Join
// adds, a Leave takes away): a Message staged after it is stored for the members its channel
// will have by its turn.
struct StagedMember {
  std::string channel_id;
  std::string uid;
  bool joins = true;
};
using StagedMembers = std::vector<StagedMember>;

// Client logon and security handshake.
class LogonHandlers {
 public:
  virtual ~LogonHandlers() = default;
  // The greeting of a new client link.
  virtual void cOutUserConnect(const std::string& session_id) { (void)session_id; }
  // A logon whose secret may not be checked yet leaves the check for later: it runs on a
  // thread that may wait, once its alarm is rung and the time has come.
  virtual std::optional<LaterStep> cInUserLogon(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
    return std::nullopt;
  }
  virtual void cInUserSecurity(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual void cInUserIdentify(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual void cInUserConnectRequest(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInUserQuery(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual void cInUserRegister(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual void cInUserChangePassword(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  // Asks the session's user for a new password (PasswordChange, 218).
  virtual void cOutUserChangePassword(const std::string& session_id) { (void)session_id; }
  // UserDisconnect (202) to the session; KeepLocation tells the client to stay on its location.
  virtual void cOutUserDisconnect(const std::string& session_id, bool keep_location) {
    (void)session_id, (void)keep_location;
  }
  // A send-and-quit session's message has been taken: UserDisconnect, and the link ends.
  virtual void EndAfterMessage(const std::string& session_id) { cOutUserDisconnect(session_id, false); }
  // Msg (201): a text the client shows in a message box.
  virtual void cOutUserMsg(const std::string& text, const std::string& session_id) { (void)text, (void)session_id; }
};

// What the link ends need of a user record, copied under the users lock.
struct UserSnapshot {
  std::string uid;
  std::string identity;
  std::int32_t status_code = 0;
  std::string session_id;  // the user's current session
};

// The directory of users.
class DirectoryService {
 public:
  virtual ~DirectoryService() = default;
  virtual std::optional<UserSnapshot> cSearchUser(const std::string& uid) {
    (void)uid;
    return std::nullopt;
  }
  // UIDs of the users reached through the pipe.
  virtual std::vector<std::string> cGetUsersByPipe(const std::string& pid) {
    (void)pid;
    return {};
  }
  virtual std::string cGetUserIdentity(const std::string& uid) {
    (void)uid;
    return {};
  }
  virtual std::string cGetUserIP(const std::string& uid) {
    (void)uid;
    return {};
  }
};

// Presence and status fan-out.
class PresenceHandlers {
 public:
  virtual ~PresenceHandlers() = default;
  virtual void cInStatus(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual void cInUserRequestStatus(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInUserStatusMode(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInUserRequestStatusTracking(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInUserRequestStatusQuery(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cSetStatus(const std::string& uid, std::int32_t status_code, const std::string& status_text) {
    (void)uid, (void)status_code, (void)status_text;
  }
  virtual void cSetServerID(const std::string& uid, const std::string& server_id) { (void)uid, (void)server_id; }
  // Sets the user offline as cSetStatus does, but only while the session is still the user's and
  // the user is not offline already, checked and set at once: true when it did. An ending
  // session thus never undoes what a newer session of the user has said meanwhile.
  virtual bool cSetOfflineOfSession(const std::string& uid, const std::string& session_id,
                                    const std::string& status_text) {
    (void)uid, (void)session_id, (void)status_text;
    return false;
  }
  // Announces the user's stored status as if it had come from the session.
  virtual void cOutStatus(const std::string& uid, const std::string& session_id) { (void)uid, (void)session_id; }
  // Rebuilds the user's built and groupless statuses and empties its status cache.
  virtual void cBuildUser(const std::string& uid) { (void)uid; }
  // Every status the session's user may see, to that client session.
  virtual void cOutStatusesToUserSession(const std::string& session_id, bool use_subscription) {
    (void)session_id, (void)use_subscription;
  }
  // The groupless status of each listed user, to the client session.
  virtual void cOutClearStatusesToUserSession(const std::string& session_id, const std::vector<std::string>& uids) {
    (void)session_id, (void)uids;
  }
  // The user's built status to every session that may see it.
  virtual void cOutStatusToAll(const std::string& uid, const std::string& origin_session_id) {
    (void)uid, (void)origin_session_id;
  }
};

// Channels and echo routing.
class ChannelHandlers {
 public:
  virtual ~ChannelHandlers() = default;
  virtual void cInJoin(TaggedRecord& record, const std::string& origin) { (void)record, (void)origin; }
  virtual void cInLeave(TaggedRecord& record, const std::string& origin) { (void)record, (void)origin; }
  virtual void cInLeaveAll(TaggedRecord& record, const std::string& origin) { (void)record, (void)origin; }
  // Adds to `staged` the member changes the Join or Leave (`number`) will make once handled;
  // nothing for one that will be refused.
  virtual void cStagedMembers(const TaggedRecord& record, std::int32_t number, const std::string& origin,
                              StagedMembers& staged) {
    (void)record, (void)number, (void)origin, (void)staged;
  }
  // To the members of the channel named by the record's first pair. False when the record is a
  // Message that must wait for a pipe whose queue table could not take it: it then went nowhere.
  virtual bool cOutStreamEcho(TaggedRecord& record, const std::string& origin, bool queue) {
    (void)record, (void)origin, (void)queue;
    return true;
  }
  // To the pipes behind which members of the record's channel live, and nothing else; false as
  // cOutStreamEcho.
  virtual bool cOutStreamEchoPipes(TaggedRecord& record, const std::string& origin) {
    (void)record, (void)origin;
    return true;
  }
  // An empty channel id means every user.
  virtual bool cOutStreamEchoChannel(TaggedRecord& record, const std::string& channel_id, const std::string& origin,
                                     bool queue, bool local, bool pipes) {
    (void)record, (void)channel_id, (void)origin, (void)queue, (void)local, (void)pipes;
    return true;
  }
};

// Message store and forward.
class MessageHandlers {
 public:
  virtual ~MessageHandlers() = default;
  // False when the record is refused: it is then neither echoed nor reported.
  virtual bool cInMessage(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
    return true;
  }
  // As cInMessage for a record that came over a pipe; `kept` is false when a copy owed to local
  // recipients could not be stored, so that the sending server keeps its own.
  virtual bool cInPipeMessage(TaggedRecord& record, const std::string& session_id, bool& kept) {
    kept = true;
    return cInMessage(record, session_id);
  }
  // What became of a Message: echoed on (`relay`), and whether the copy owed to local recipients
  // exists here (`kept`).
  struct Fate {
    bool relay = false;
    bool kept = true;
    // The echo reaches this server's users too; false for a resend of a copy stored here before,
    // which goes on to the pipes alone.
    bool local = true;
  };
  // The same for a link whose thread must not wait for the stored copy's commit: the fate when
  // the record was settled at once; otherwise nothing, and `settled` is given it later through
  // `resume`, which runs it on the link's own thread. The commit waits until FlushWrites or, on
  // a poll thread, the end of its round. `from_pipe` as cInPipeMessage.
  // `staged`: the member changes of the link's records staged before it (none: nothing staged).
  virtual std::optional<Fate> cInMessage(TaggedRecord& record, const std::string& session_id, bool from_pipe,
                                         const LinkResume& resume, std::function<void(Fate)> settled,
                                         const StagedMembers* staged) {
    (void)resume, (void)settled, (void)staged;
    Fate fate;
    fate.relay = from_pipe ? cInPipeMessage(record, session_id, fate.kept) : cInMessage(record, session_id);
    return fate;
  }
  // Starts the commits that the calls above left waiting.
  virtual void FlushWrites() {}
  // After the echo of a Message the handler let through: `relayed` false when the echo could
  // not take it (a pipe's queue table could not), so that it went nowhere and its sender is told.
  virtual void cMessageRelayed(TaggedRecord& record, const std::string& session_id, bool relayed) {
    (void)record, (void)session_id, (void)relayed;
  }
  // The user is reached through a pipe: the stored copies waiting for it here go to that pipe.
  virtual void cPassPendingToPipe(const std::string& uid) { (void)uid; }
  virtual void cInMessageCheck(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInMessageGet(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual bool cInMessageDelivered(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
    return true;
  }
  virtual bool cInUserDelete(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
    return true;
  }
  // A notice from the server to one user, on a channel of its own (not stored).
  virtual void cOutMessage(const std::string& recipient_uid, const std::string& sender_uid, const std::string& subject,
                           const std::vector<std::string>& lines) {
    (void)recipient_uid, (void)sender_uid, (void)subject, (void)lines;
  }
  // UserDelete (803) for the user to every client and pipe session.
  virtual void cOutUserDeleteAll(const std::string& uid) { (void)uid; }
  // Removes the user from the directory and from its table.
  virtual void cDeleteUserRecord(const std::string& uid) { (void)uid; }
};

// Chat rooms. A handler that answers false refuses the record: it is then not echoed either.
class ChatHandlers {
 public:
  virtual ~ChatHandlers() = default;
  virtual void cInChatRoomGet(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual void cInChatHistoryGet(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual bool cInChatTitleSet(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
    return true;
  }
  virtual bool cInChatKeys(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
    return true;
  }
  virtual bool cInChatUserAdd(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
    return true;
  }
  virtual void cInChatLeave(TaggedRecord& record) { (void)record; }
  virtual void cInChatRoomSet(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual bool cInChatUserLeave(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
    return true;
  }
  virtual bool cInChatRoomPasswordSet(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
    return true;
  }
  virtual void cInChatJoinPasswordRequest(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInChatJoinUserRequest(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  // The chat records that are only relayed (903, 905 to 911, 924).
  virtual bool cInChatRelay(TaggedRecord& record, std::int32_t number, const std::string& session_id) {
    (void)record, (void)number, (void)session_id;
    return true;
  }
  // The echo of a chat record after its handler, leaving the delivering session out: to every
  // user when `room_wide` and the room is public, else to the record's channel. False when not
  // done here; the channels then echo it.
  virtual bool cOutStreamEchoChat(TaggedRecord& record, const std::string& session_id, bool room_wide) {
    (void)record, (void)session_id, (void)room_wide;
    return false;
  }
  // Whether a client's own Join may add members to this channel: a room with a password takes
  // joins only from its owner or its members (others join through the password approval).
  virtual bool cMayJoinChannel(const std::string& channel_id, const std::string& session_id) {
    (void)channel_id, (void)session_id;
    return true;
  }
  // The Public flag of the room named by the record; false for an unknown room.
  virtual bool cIsChatRoomPublic(const TaggedRecord& record) {
    (void)record;
    return false;
  }
  virtual void cLeaveUserChats(const std::string& uid, const std::string& session_id) { (void)uid, (void)session_id; }
};

// The console link.
class ConsoleLink {
 public:
  virtual ~ConsoleLink() = default;
  virtual void cOutConsoleConnect(const std::string& session_id) { (void)session_id; }
  // One complete enveloped record of a console link. A logon whose secret may not be checked
  // yet leaves the check for later, as a client's does.
  virtual std::optional<LaterStep> cConsoleDispatch(ByteView packet, const std::string& session_id) {
    (void)packet, (void)session_id;
    return std::nullopt;
  }
  // The pipe list to every console.
  virtual void cOutConsolePipesAll() {}
  // The chat rooms (ChatsSet, 2001) to every logged-on console: a member came or went.
  virtual void cOutConsoleChatsAll() {}
  // A user of this server whose presence changed (a logon, a status, going offline): that
  // user's entry of the user list (UsersGroupsSet, 801) to every approved console.
  virtual void cOutConsoleUserAll(const std::string& uid) { (void)uid; }
  // Msg (201) to one console.
  virtual void cOutConsoleMsg(const std::string& text, const std::string& session_id) { (void)text, (void)session_id; }
};

// The server-to-server pipe links.
class PipeLink {
 public:
  virtual ~PipeLink() = default;
  virtual void cOutPipeConnect(const std::string& session_id) { (void)session_id; }
  // A record of an accepted pipe link; a logon may leave its check for later, as a client's does.
  virtual std::optional<LaterStep> cPipeDispatch(ByteView packet, const std::string& session_id) {
    (void)packet, (void)session_id;
    return std::nullopt;
  }
  virtual void cOutPipeDispatch(ByteView packet, const std::string& session_id) { (void)packet, (void)session_id; }
  // Every record of the link's last read has been dispatched: what they await is settled now.
  virtual void cPipeReadEnd(const std::string& session_id) { (void)session_id; }
  // The session of the pipe: the incoming one with that pipe id, else the outgoing one; empty
  // when there is none.
  virtual std::string cSearchPipe(const std::string& pid) {
    (void)pid;
    return {};
  }
  // Keeps a record (not enciphered) in the pipe's queue table until the pipe is back; false when
  // the table could not take it.
  virtual bool cOutStreamPipeQueue(ByteView record, const std::string& pid) {
    (void)record, (void)pid;
    return true;
  }
  // A record that may wait for its pipe (a Message with its id, or a Join) is written to the
  // pipe's queue table before it goes anywhere, and stays there until the peer has it.
  struct PipeKeep {
    enum class Result { kNotKept, kKept, kFailed };
    Result result = Result::kNotKept;  // not kept: a record the link sends and queues as it always has
    std::int64_t rowid = 0;
  };
  // `origin`: the session the record came from (empty for the server's own), where the message
  // is refused should its row's commit not reach the disk.
  virtual PipeKeep cOutStreamPipeKeep(ByteView record, const std::string& pid, const std::string& origin) {
    (void)record, (void)pid, (void)origin;
    return {};
  }
  // The kept row goes on `target` (the pipe's session, may be empty) once its replay is done.
  virtual void cOutStreamPipeKept(ByteView record, const std::string& pid, std::int64_t rowid,
                                  const std::string& target) {
    (void)record, (void)pid, (void)rowid, (void)target;
  }
  // The row goes: its record goes nowhere after all (another copy of it could not be kept).
  virtual void cOutStreamPipeDrop(const std::string& pid, std::int64_t rowid) { (void)pid, (void)rowid; }
  // A replay sends a queued row on the session's link: true when it went out. The row stays
  // until the peer confirms it, or, for a peer that never confirms, until its write has ended
  // on a link still up. False when the link is not up: the replay ends there.
  virtual bool cPipeQueueSend(const std::string& session_id, std::int64_t rowid, ByteView record) {
    (void)session_id, (void)rowid, (void)record;
    return false;
  }
  // A replay found no row after the last it sent: true when it has ended, and records kept from
  // now on go out at once; false when rows kept meanwhile wait for it (it looks again).
  virtual bool cPipeQueueReplayed(const std::string& session_id) {
    (void)session_id;
    return true;
  }
  // Messages written to the queue tables so far, counted: whoever sees the count move while it
  // handles a record has the writes synced (SyncQueues, AfterQueueSynced) before it acknowledges
  // anything more.
  virtual std::uint64_t QueueWrites() { return 0; }
  // True once every queue write so far is on the disk; false when one the calling thread made
  // could not be synced (what depended on it has been refused by its id, or is to be kept
  // unconfirmed by the caller).
  virtual bool SyncQueues() { return true; }
  // `done` once every queue write so far is on the disk: at once when nothing waits, else on a
  // thread of the pipes' own.
  virtual void AfterQueueSynced(std::function<void()> done) { done(); }
};

// The audit and reporting link.
class AuditLink {
 public:
  virtual ~AuditLink() = default;
  // Reports the record when its number passes the audit filter.
  virtual void cOutStreamEchoAudit(TaggedRecord& record, std::int32_t message_number) {
    (void)record, (void)message_number;
  }
  virtual void cOutAuditDispatch(ByteView packet, const std::string& session_id) { (void)packet, (void)session_id; }
  // Whether deliveries are reported at all (the filter lets them through and the audit is on),
  // so that a caller may leave out the work of describing them.
  virtual bool ReportsDeliveries() { return true; }
  // Reports a delivery: state 1 handed to the recipient's link, 2 sent by e-mail.
  virtual void cOutMessageDeliveredAudit(const std::string& message_id, const std::string& uid,
                                         const std::string& identity, std::int32_t state) {
    (void)message_id, (void)uid, (void)identity, (void)state;
  }
  // Drops the audit link; while it is enabled the next dial goes to the address then set.
  virtual void cDisconnectOutAudits() {}
};

// The e-mail gateway.
class MailGateway {
 public:
  virtual ~MailGateway() = default;
  // Queues a relayed Message for its "SMTP=" recipients.
  virtual void cOutStreamEchoSMTP(const TaggedRecord& record) { (void)record; }
};

// The installed areas; each pointer is never null (an area not installed is its default).
struct ServerHandlers {
  LogonHandlers* logon;
  DirectoryService* directory;
  PresenceHandlers* presence;
  ChannelHandlers* channels;
  MessageHandlers* messages;
  ChatHandlers* chats;
  ConsoleLink* console;
  PipeLink* pipes;
  AuditLink* audit;
  MailGateway* mail;
};

}  // namespace tavrel::server
