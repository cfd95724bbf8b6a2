/*
 * Runs the server's side of each accepted client, incoming pipe and console link. Each link gets a
 * session and its area's greeting, then a read loop on the calling thread that joins line-framed
 * chunks into packets and routes each one by the session's kind. When the link ends, cleanup sets
 * its users offline and deletes the session. Until a link's session is authenticated, its packets
 * are held to tighter limits, and all such links share one byte budget in pre_logon_bytes_. Client
 * records are checked and deciphered here. Logon numbers are always routed; the rest are routed
 * only for an authenticated session.
 */
#include "server/intake_dispatch.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <exception>
#include <vector>

#include "protocol/line_framing.h"
#include "protocol/log_writer.h"
#include "protocol/unique_id.h"
#include "server/connection.h"
#include "server/server_codec.h"
#include "server/server_context.h"
#include "server/server_log.h"
#include "server/session_table.h"
#include "server/system_utils.h"
#include "server/transport.h"

namespace tavrel::server {
namespace {

// Where the pairs of a record begin: after its message number item.
constexpr std::size_t kRecordBody = 8;
// The presence status treated as offline; a user already at this status is not announced again.
constexpr std::int32_t kStatusOffline = 2;

// Handlers read pairs from the current position, so each hand-off rewinds to the first pair. This
// lets one record go to a handler and then to an echo, each starting at the same place.
TaggedRecord& AtBody(TaggedRecord& record) {
  record.Seek(kRecordBody);
  return record;
}

}  // namespace

Intake::Intake(ServerContext& ctx) : ctx_(ctx) {}

// Returns an empty id when no unique id is made, the table refuses the session, or anything
// throws; callers treat an empty id as no link.
std::string Intake::MakeSession(const std::shared_ptr<Connection>& socket, int kind) {
  try {
    const std::string id = cCreateUniqueID();
    if (id.empty()) return {};
    // The sessions lock covers both the add and the field setup, so no other thread sees a
    // half-filled session.
    auto lock = ctx_.sessions().Lock();
    TSession* session = ctx_.sessions().cAddSession(id);
    if (session == nullptr) return {};
    session->Kind = kind;
    session->ServerThread = socket;
    session->Active = true;
    session->Connected = true;
    return id;
  } catch (...) {
    return {};
  }
}

// The socket thread entry goes first. For an unknown session that deletion is all that happens.
void Intake::CloseLink(const std::string& session_id) {
  ctx_.transport().cDeleteSocketThread(session_id);
  auto lock = ctx_.sessions().Lock();
  if (TSession* session = ctx_.sessions().cSearchSession(session_id)) {
    if (session->ServerThread) session->ServerThread->Disconnect();
    ctx_.sessions().cDeleteSession(session_id);
  }
}

// The read loop returns only when the link ends. Unless the server is shutting down, the user is
// then taken offline. The socket is disconnected on every path, including after an exception.
void Intake::cUserNewConnect(const std::shared_ptr<Connection>& socket) {
  try {
    const std::string id = MakeSession(socket, kSessionClient);
    if (!id.empty()) {
      ctx_.handlers().logon->cOutUserConnect(id);
      cThreadProcess(socket, id, kSessionClient);
    }
    if (!ctx_.ShuttingDown() && !id.empty()) EndClientLink(id);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cUserNewConnect"));
  }
  socket->Disconnect();
}

// Session fields are copied under the lock, and the lock is released before the other areas are
// called.
void Intake::EndClientLink(const std::string& session_id) {
  bool exists = false;
  bool api_client = false;
  std::string uid;
  {
    auto lock = ctx_.sessions().Lock();
    if (const TSession* session = ctx_.sessions().cSearchSession(session_id)) {
      exists = true;
      api_client = session->ApiClient;
      uid = session->UID;
    }
  }
  if (!exists) return;
  ServerHandlers& h = ctx_.handlers();
  if (!api_client) {
    const auto user = h.directory->cSearchUser(uid);
    // Only a user whose current session is this one is taken offline, so a user who has logged on
    // again over another link keeps their status.
    if (user && CompareIdText(user->session_id, session_id) == 0) {
      if (user->status_code != kStatusOffline) {
        ctx_.log().cWriteLog(user->identity + " abrupt disconnect.");
        h.presence->cSetStatus(uid, kStatusOffline, kOfflineLostSignal);
        h.presence->cSetServerID(uid, "");
        h.presence->cOutStatus(uid, session_id);
      }
      // Chat rooms are left even when the user was already offline.
      h.chats->cLeaveUserChats(uid, session_id);
      ctx_.log().cWriteLog(user->identity + " user offline.");
    }
  }
  CloseLink(session_id);
}

void Intake::cPipeNewConnect(const std::shared_ptr<Connection>& socket) {
  try {
    const std::string id = MakeSession(socket, kSessionIncomingPipe);
    if (!id.empty()) {
      ctx_.log().cWriteLog("An incoming pipe is attempting to connect from " + ctx_.transport().cGetSessionIP(id));
      ctx_.handlers().pipes->cOutPipeConnect(id);
      cThreadProcess(socket, id, kSessionIncomingPipe);
    }
    // Cleanup runs even when no session was made, and EndPipeLink then skips the session lookup.
    if (!ctx_.ShuttingDown()) EndPipeLink(id);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cPipeNewConnect"));
  }
  socket->Disconnect();
}

// For a known session, every user reached through the pipe's PID who is not already offline is set
// offline and announced. The consoles get the pipe list before that work and again after the
// session is gone.
void Intake::EndPipeLink(const std::string& session_id) {
  bool existed = false;
  std::string name;
  std::string pid;
  if (!session_id.empty()) {
    auto lock = ctx_.sessions().Lock();
    if (TSession* session = ctx_.sessions().cSearchSession(session_id)) {
      existed = true;
      name = session->Name;
      pid = session->PID;
      session->PipeState = 2;
    }
  }
  ServerHandlers& h = ctx_.handlers();
  if (existed) {
    if (name.empty()) name = "Unknown";
    ctx_.log().cWriteLog(name + " Pipe: Incoming pipe has disconnected.");
    h.console->cOutConsolePipesAll();
    ctx_.log().cWriteLog(name + " Pipe: Incoming pipe abruptly setting users offline ...");
    for (const std::string& uid : h.directory->cGetUsersByPipe(pid)) {
      const auto user = h.directory->cSearchUser(uid);
      if (!user || user->status_code == kStatusOffline) continue;
      ctx_.log().cWriteLog(user->identity + " abrupt disconnect, pipe down.");
      h.presence->cSetStatus(uid, kStatusOffline, kOfflineLostSignal);
      h.presence->cSetServerID(uid, "");
      h.presence->cOutStatus(uid, session_id);
    }
    ctx_.log().cWriteLog(name + " Pipe: Incoming pipe done abruptly setting users offline.");
  }
  CloseLink(session_id);
  h.console->cOutConsolePipesAll();
}

void Intake::cConsoleNewConnect(const std::shared_ptr<Connection>& socket) {
  try {
    const std::string id = MakeSession(socket, kSessionConsole);
    if (!id.empty()) {
      ctx_.handlers().console->cOutConsoleConnect(id);
      cThreadProcess(socket, id, kSessionConsole);
    }
    // Unless the server is shutting down, the console session is closed here with no further
    // notice.
    if (!ctx_.ShuttingDown()) {
      ctx_.log().cWriteLog(socket->peer_address() + " console has disconnected.");
      CloseLink(id);
    }
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cConsoleNewConnect"));
  }
  socket->Disconnect();
}

void Intake::cThreadProcess(const std::shared_ptr<Connection>& socket, const std::string& session_id, int kind) {
  const LinkLimits& limits = ctx_.link_limits();
  // An accepted link is held to the pre-logon bounds until its session has logged on.
  bool pre_logon = kind == kSessionClient || kind == kSessionIncomingPipe || kind == kSessionConsole;
  PacketJoiner joiner;
  const PacketJoiner::Limits open_limits = joiner.limits();
  if (pre_logon) joiner.set_limits({open_limits.max_open_packets, limits.pre_logon_link_bytes});
  // This link's share of pre_logon_bytes_, given back whatever way the loop ends.
  std::size_t counted = 0;
  // Moves the change in this link's buffered bytes into the shared total. With 300 counted, 500
  // buffered adds 200, and 100 buffered subtracts 200. Once pre_logon is false it counts 0, which
  // returns the link's whole share.
  const auto account = [&] {
    const std::size_t now = pre_logon ? joiner.buffered_bytes() : 0;
    if (now >= counted) pre_logon_bytes_.fetch_add(now - counted);
    else pre_logon_bytes_.fetch_sub(counted - now);
    counted = now;
  };
  // Its destructor subtracts whatever is still counted on every exit from this function, including
  // an exception.
  struct GiveBack {
    std::atomic<std::size_t>& total;
    std::size_t& counted;
    ~GiveBack() { total.fetch_sub(counted); }
  } give_back{pre_logon_bytes_, counted};
  try {
    // A read waits at most this long, so that unfinished packets of a silent link still go.
    timeval wait{};
    // For example, an idle_check of 2500 ms gives tv_sec 2 and tv_usec 500000. A timed-out recv
    // then reports EAGAIN or EWOULDBLOCK.
    wait.tv_sec = static_cast<time_t>(limits.idle_check.count() / 1000);
    wait.tv_usec = static_cast<suseconds_t>((limits.idle_check.count() % 1000) * 1000);
    ::setsockopt(socket->fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    auto next_sweep = std::chrono::steady_clock::now() + limits.idle_check;
    // Runs at most once per idle_check and drops unfinished packets idle longer than
    // unfinished_idle. The shared total is re-counted only when something was dropped.
    const auto sweep = [&] {
      const auto now = std::chrono::steady_clock::now();
      if (now < next_sweep) return;
      next_sweep = now + limits.idle_check;
      if (joiner.open_packets() > 0 && joiner.DropIdle(now, limits.unfinished_idle) > 0) account();
    };

    LineReader reader(kMaxBytesWithoutEOL);
    // The buffer is at least one byte, even when the setting is zero or negative.
    std::vector<char> buffer(static_cast<std::size_t>(std::max(1, ctx_.settings().TCPPacketSize.load())));
    const auto on_line = [&](ByteView line) {
      const auto split = SplitPacketLine(line, kUniqueIdLength);
      // A line that does not split into a packet id and chunk is ignored.
      if (!split) return;
      // Before the logon all links together hold a bounded amount beyond each one's floor; the
      // packet that would pass it goes.
      if (pre_logon && !split->chunk.empty() &&
          joiner.buffered_bytes() + split->chunk.size() > limits.pre_logon_floor_bytes &&
          pre_logon_bytes_.load() + split->chunk.size() > limits.pre_logon_total_bytes) {
        // The whole open packet with that id goes, not just the chunk. For example, with a floor
        // of 4096 and 4000 bytes held, a 200-byte chunk passes only if the shared total still has
        // room for it.
        joiner.Discard(split->id);
        account();
        return;
      }
      const auto packet = joiner.Add(split->id, split->chunk);
      // Re-counted after every chunk, so the shared total follows the joiner's buffered bytes.
      if (pre_logon) account();
      if (packet && !ctx_.ShuttingDown()) {
        Dispatch(kind, *packet, session_id);
        if (pre_logon && ctx_.sessions().cIsSessionAuthenticated(session_id)) {
          // pre_logon is cleared before account runs, so that call gives back the link's whole
          // share; the open limits then return.
          pre_logon = false;
          account();
          joiner.set_limits(open_limits);
        }
      }
    };
    // An interrupted read is retried, and a timeout only runs the sweep. A closed peer, any other
    // error, or data the reader refuses ends the loop.
    for (;;) {
      const ssize_t received = ::recv(socket->fd(), buffer.data(), buffer.size(), 0);
      if (received < 0 && errno == EINTR) continue;
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sweep();
        continue;
      }
      if (received <= 0) break;
      if (!reader.Feed(ByteView(buffer.data(), static_cast<std::size_t>(received)), on_line)) break;
      sweep();
    }
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cThreadProcess"));
  }
}

// Client records are handled in this class; other kinds go to their installed area, and an unknown
// kind is dropped.
void Intake::Dispatch(int kind, ByteView payload, const std::string& session_id) {
  ServerHandlers& h = ctx_.handlers();
  switch (kind) {
    case kSessionClient: cUserDispatch(payload, session_id); break;
    case kSessionIncomingPipe: h.pipes->cPipeDispatch(payload, session_id); break;
    case kSessionOutgoingPipe: h.pipes->cOutPipeDispatch(payload, session_id); break;
    case kSessionConsole: h.console->cConsoleDispatch(payload, session_id); break;
    case kSessionAudit: h.audit->cOutAuditDispatch(payload, session_id); break;
    default: break;
  }
}

void Intake::cUserDispatch(ByteView payload, const std::string& session_id) {
  if (payload.empty()) return;
  try {
    Bytes stream(payload);
    // The marker is read before the net sum is removed, and deciphering needs it later.
    const std::int32_t marker = ServerCodec::cGetNetSum(stream);
    if (!ServerCodec::cWithoutNetSum(stream)) {
      ctx_.log().cWriteLog("cUserDispatch CRC32 check failed, indicates server processing or poor line conditions");
      return;
    }
    // Too short to hold the marker item, or no longer a record after deciphering: nothing
    // can be routed.
    if (stream.size() < 8) return;
    // The trailing eight bytes are cut before deciphering.
    stream.resize(stream.size() - 8);
    if (!ctx_.codec().cDecryptNetSum(stream, marker) || stream.size() < kRecordBody) return;

    TaggedRecord record(std::move(stream));
    const std::int32_t number = record.ExtractInteger();
    // Keep-alives are never traced, even when tracing is on.
    const bool trace = ctx_.settings().Trace.load() && number != msg::kSessionAck;
    if (trace) ctx_.log().cWriteLog("TRACE: cUserDispatch " + std::to_string(number) + " " + session_id);

    ServerHandlers& h = ctx_.handlers();
    // Logon-phase numbers reach the logon area before authentication. Any other number from an
    // unauthenticated session, or during shutdown, is dropped silently.
    switch (number) {
      case msg::kUserLogon: h.logon->cInUserLogon(AtBody(record), session_id); break;
      case msg::kSecurity: h.logon->cInUserSecurity(AtBody(record), session_id); break;
      case msg::kIdentify: h.logon->cInUserIdentify(AtBody(record), session_id); break;
      case msg::kConnectRequest: h.logon->cInUserConnectRequest(AtBody(record), session_id); break;
      case msg::kUserQuery: h.logon->cInUserQuery(AtBody(record), session_id); break;
      case msg::kUserRegister: h.logon->cInUserRegister(AtBody(record), session_id); break;
      default: {
        if (!ctx_.sessions().cIsSessionAuthenticated(session_id) || ctx_.ShuttingDown()) return;
        bool report = true;
        switch (number) {
          case msg::kStatus: h.presence->cInStatus(AtBody(record), session_id); break;
          case msg::kRequestStatus: h.presence->cInUserRequestStatus(AtBody(record), session_id); break;
          case msg::kStatusMode: h.presence->cInUserStatusMode(AtBody(record), session_id); break;
          case msg::kRequestStatusTracking: h.presence->cInUserRequestStatusTracking(AtBody(record), session_id); break;
          case msg::kRequestStatusQuery: h.presence->cInUserRequestStatusQuery(AtBody(record), session_id); break;
          case msg::kPasswordChange: h.logon->cInUserChangePassword(AtBody(record), session_id); break;
          case msg::kMessageCheck: h.messages->cInMessageCheck(AtBody(record), session_id); break;
          case msg::kMessageGet: h.messages->cInMessageGet(AtBody(record), session_id); break;
          case msg::kMessageDelivered:
            // A refused receipt is not reported either.
            report = h.messages->cInMessageDelivered(AtBody(record), session_id);
            break;
          case msg::kChatRoomGet: h.chats->cInChatRoomGet(AtBody(record), session_id); break;
          case msg::kChatHistoryGet: h.chats->cInChatHistoryGet(AtBody(record), session_id); break;
          // These receipts have no handler here; they only go to the audit below.
          case msg::kRunDelivered:
          case msg::kRebootDelivered:
          case msg::kTaskDelivered:
          case msg::kRemoteDelivered: break;
          default: cCommonDispatch(AtBody(record), number, session_id); break;
        }
        // Receipts are reported to the audit only after they are handled, and the record is
        // rewound again for that.
        switch (number) {
          case msg::kMessageDelivered:
          case msg::kRunDelivered:
          case msg::kRebootDelivered:
          case msg::kTaskDelivered:
          case msg::kRemoteDelivered:
            if (report) h.audit->cOutStreamEchoAudit(AtBody(record), number);
            break;
          default: break;
        }
      }
    }
    if (trace) ctx_.log().cWriteLog("TRACE: cUserDispatched " + std::to_string(number) + " " + session_id);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cUserDispatch"));
  }
}

// Goes to the members of the channel named by the record's first pair.
void Intake::Echo(TaggedRecord& record, const std::string& session_id, bool queue) {
  ctx_.handlers().channels->cOutStreamEcho(AtBody(record), session_id, queue);
}

void Intake::RoomEcho(TaggedRecord& record, const std::string& session_id) {
  ServerHandlers& h = ctx_.handlers();
  // A public room reaches every user, both local and through pipes, without queueing. Any other
  // room reaches only its channel's members.
  if (h.chats->cIsChatRoomPublic(AtBody(record))) {
    h.channels->cOutStreamEchoChannel(AtBody(record), "", session_id, false, true, true);
  } else {
    Echo(record, session_id, false);
  }
}

void Intake::ChatEcho(TaggedRecord& record, const std::string& session_id, bool room_wide) {
  // The chat area leaves the delivering session out; without it the channels echo as usual.
  if (ctx_.handlers().chats->cOutStreamEchoChat(AtBody(record), session_id, room_wide)) return;
  if (room_wide) RoomEcho(record, session_id);
  else Echo(record, session_id, false);
}

void Intake::cCommonDispatch(TaggedRecord& record, std::int32_t number, const std::string& session_id) {
  try {
    // A record the sender check refuses is dropped before any area sees it.
    if (!senders_.Allowed(record, number, session_id)) return;
    ServerHandlers& h = ctx_.handlers();
    switch (number) {
      case msg::kJoin: h.channels->cInJoin(AtBody(record), session_id); break;
      case msg::kLeave: h.channels->cInLeave(AtBody(record), session_id); break;
      case msg::kLeaveAll: h.channels->cInLeaveAll(AtBody(record), session_id); break;
      case msg::kMessage:
        // Only a message the message area accepts is echoed, and it is queued for members who
        // cannot take it now.
        if (h.messages->cInMessage(AtBody(record), session_id)) Echo(record, session_id, true);
        break;
      case msg::kUserDelete:
        if (h.messages->cInUserDelete(AtBody(record), session_id)) {
          h.channels->cOutStreamEchoChannel(AtBody(record), "", session_id, false, true, true);
        }
        break;
      // A keep-alive names no channel: it goes nowhere.
      case msg::kSessionAck: break;
      case msg::kChatTitle:
        if (h.chats->cInChatTitleSet(AtBody(record), session_id)) ChatEcho(record, session_id, true);
        break;
      case msg::kChatKeys:
        if (h.chats->cInChatKeys(AtBody(record), session_id)) ChatEcho(record, session_id, false);
        break;
      case msg::kChatUserSet:
        if (h.chats->cInChatUserAdd(AtBody(record), session_id)) ChatEcho(record, session_id, false);
        break;
      case msg::kChatKey:
      case msg::kChatWindowShow:
      case msg::kChatUsersAnnounce:
      case msg::kChatUserListening:
      case msg::kChatUserWindowShow:
      case msg::kChatUserModerator:
      case msg::kChatUserParticipants:
      case msg::kChatUserExpel:
      case msg::kChatAnnounceState:
        if (h.chats->cInChatRelay(AtBody(record), number, session_id)) ChatEcho(record, session_id, false);
        break;
      case msg::kChatLeave:
        // The leave is echoed to the whole room before the chat area handles it.
        ChatEcho(record, session_id, true);
        h.chats->cInChatLeave(AtBody(record));
        break;
      case msg::kChatRoomSet: h.chats->cInChatRoomSet(AtBody(record), session_id); break;
      case msg::kChatUserLeave:
        if (h.chats->cInChatUserLeave(AtBody(record), session_id)) ChatEcho(record, session_id, false);
        break;
      case msg::kChatCountSet:
      // These two have no handler and go room-wide as they are.
      case msg::kChatRoomDelete: ChatEcho(record, session_id, true); break;
      case msg::kChatPasswordSet:
        if (h.chats->cInChatRoomPasswordSet(AtBody(record), session_id)) ChatEcho(record, session_id, true);
        break;
      case msg::kChatJoinPasswordRequest: h.chats->cInChatJoinPasswordRequest(AtBody(record), session_id); break;
      case msg::kChatJoinUserRequest: h.chats->cInChatJoinUserRequest(AtBody(record), session_id); break;
      // Any other number is echoed, unqueued, to the channel named by its first pair.
      default: Echo(record, session_id, false); break;
    }
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cCommonDispatch"));
  }
}

}  // namespace tavrel::server
