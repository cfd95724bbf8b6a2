#pragma once
// What the transport and the dispatchers call in the server's other subsystems. Each area is
// an interface whose default does nothing: a record routed to an area that is not installed
// is dropped, and a query answers "unknown". The areas are installed before the listeners
// start and must outlive the server context's threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"

namespace tavrel::server {

// Client logon and security handshake.
class LogonHandlers {
 public:
  virtual ~LogonHandlers() = default;
  // The greeting of a new client link.
  virtual void cOutUserConnect(const std::string& session_id) { (void)session_id; }
  virtual void cInUserLogon(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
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
  // Announces the user's stored status as if it had come from the session.
  virtual void cOutStatus(const std::string& uid, const std::string& session_id) { (void)uid, (void)session_id; }
};

// Channels and echo routing.
class ChannelHandlers {
 public:
  virtual ~ChannelHandlers() = default;
  virtual void cInJoin(TaggedRecord& record, const std::string& origin) { (void)record, (void)origin; }
  virtual void cInLeave(TaggedRecord& record, const std::string& origin) { (void)record, (void)origin; }
  virtual void cInLeaveAll(TaggedRecord& record, const std::string& origin) { (void)record, (void)origin; }
  // To the members of the channel named by the record's first pair.
  virtual void cOutStreamEcho(TaggedRecord& record, const std::string& origin, bool queue) {
    (void)record, (void)origin, (void)queue;
  }
  // An empty channel id means every user.
  virtual void cOutStreamEchoChannel(TaggedRecord& record, const std::string& channel_id, const std::string& origin,
                                     bool queue, bool local, bool pipes) {
    (void)record, (void)channel_id, (void)origin, (void)queue, (void)local, (void)pipes;
  }
};

// Message store and forward.
class MessageHandlers {
 public:
  virtual ~MessageHandlers() = default;
  virtual void cInMessage(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual void cInMessageCheck(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInMessageGet(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual void cInMessageDelivered(TaggedRecord& record) { (void)record; }
  virtual void cInUserDelete(TaggedRecord& record) { (void)record; }
};

// Chat rooms.
class ChatHandlers {
 public:
  virtual ~ChatHandlers() = default;
  virtual void cInChatRoomGet(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual void cInChatHistoryGet(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInChatTitleSet(TaggedRecord& record) { (void)record; }
  virtual void cInChatKeys(TaggedRecord& record) { (void)record; }
  virtual void cInChatUserAdd(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual void cInChatLeave(TaggedRecord& record) { (void)record; }
  virtual void cInChatRoomSet(TaggedRecord& record, const std::string& session_id) { (void)record, (void)session_id; }
  virtual void cInChatUserLeave(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInChatRoomPasswordSet(TaggedRecord& record) { (void)record; }
  virtual void cInChatJoinPasswordRequest(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
  }
  virtual void cInChatJoinUserRequest(TaggedRecord& record, const std::string& session_id) {
    (void)record, (void)session_id;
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
  // One complete enveloped record of a console link.
  virtual void cConsoleDispatch(ByteView packet, const std::string& session_id) { (void)packet, (void)session_id; }
  // The pipe list to every console.
  virtual void cOutConsolePipesAll() {}
};

// The server-to-server pipe links.
class PipeLink {
 public:
  virtual ~PipeLink() = default;
  virtual void cOutPipeConnect(const std::string& session_id) { (void)session_id; }
  virtual void cPipeDispatch(ByteView packet, const std::string& session_id) { (void)packet, (void)session_id; }
  virtual void cOutPipeDispatch(ByteView packet, const std::string& session_id) { (void)packet, (void)session_id; }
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
};

}  // namespace tavrel::server
