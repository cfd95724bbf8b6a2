/*
 * Turns records into framed lines and delivers them to a link's socket, either at once or through
 * a per-link send thread started from the worker pool. cOutStreamToStrings cuts an enveloped
 * record into id-prefixed lines; QueuePacket and HandLines then look up or create the link's
 * TSocketThread in a registry keyed by connection id. On a poll thread lines are held and written
 * together when the round ends; elsewhere they are written directly while the link is idle, and
 * whatever is left is queued for SendLoop. The registry and stopped_ are shared under
 * registry_lock_, and each removal checks that the entry is still the same thread before deleting
 * it.
 */
#include "server/transport/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>

#include "protocol/line_framing.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"
#include "server/base/connection.h"
#include "server/base/server_codec.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/transport/link_poller.h"
#include "server/transport/server_context.h"
#include "server/transport/worker_threads.h"

namespace tavrel::server {
namespace {

// Lines gathered into one write of the send thread.
constexpr std::size_t kPiecesPerWrite = 64;

// Maps errno to the Winsock-style code the log text uses; when the mapping gives 0, the raw errno
// is looked up instead.
std::string SocketErrorText(int error) {
  const int code = WinsockErrorFromErrno(error);
  return cGetWinsockText(code != 0 ? code : error);
}

}  // namespace

Transport::Transport(ServerContext& ctx) : ctx_(ctx) {}
Transport::~Transport() { StopSendThreads(); }

// Each connection gets the next id from the counter; the id is also the registry key for its send
// thread.
std::shared_ptr<Connection> Transport::MakeConnection(int fd, std::string peer_address, int peer_port) {
  // However the link ends, its send thread goes with it: an entry left behind would hold the
  // socket open for good.
  auto connection = std::make_shared<Connection>(
      next_connection_id_.fetch_add(1), fd, std::move(peer_address), peer_port,
      [this](std::uint64_t id) { DropSendThread(id); }, [this](std::uint64_t id) { WriteHeldBeforeEnd(id); });
  // connections_ holds only weak pointers, so dead entries pile up until a sweep. The sweep runs
  // when the map reaches the threshold, and the threshold then becomes twice the live count but
  // never below 64: a sweep that leaves 100 live links runs again at 200 entries.
  std::lock_guard guard(connections_lock_);
  if (connections_.size() >= sweep_connections_at_) {
    std::erase_if(connections_, [](const auto& entry) { return entry.second.expired(); });
    sweep_connections_at_ = std::max<std::size_t>(64, 2 * connections_.size());
  }
  connections_.emplace(connection->id(), connection);
  return connection;
}

// Only links that are still alive are disconnected; expired entries are skipped and stay in the
// map until the next sweep.
void Transport::DisconnectAll() {
  std::lock_guard guard(connections_lock_);
  for (auto& [id, weak] : connections_) {
    if (auto connection = weak.lock()) connection->Disconnect();
  }
}

// Room for line framing is taken off the configured packet size; a setting no larger than
// kChunkReserve still gives a chunk length of 1, so framing always makes progress.
std::size_t Transport::ChunkSize() const {
  const int size = ctx_.settings().TCPPacketSize.load() - kChunkReserve;
  return size < 1 ? 1 : static_cast<std::size_t>(size);
}

void Transport::Trace(const std::string& line) {
  if (ctx_.settings().Trace.load()) ctx_.log().cWriteLog(line);
}

bool Transport::cOutStringSocket(ByteView text, Connection& socket) {
  return cOutStringSocket(std::span<const ByteView>(&text, 1), socket);
}

// Writes the pieces in order with as few sendmsg calls as possible; `whole` receives the number of
// pieces written completely, on failure as well as on success.
bool Transport::cOutStringSocket(std::span<const ByteView> texts, Connection& socket, std::size_t* whole) {
  std::size_t piece = 0;
  const auto end = [&](bool ok) {
    if (whole != nullptr) *whole = piece;
    return ok;
  };
  try {
    const int fd = socket.fd();
    if (fd < 0) return end(false);
    // Blocks without a timeout until the socket can take data, retrying only when a signal
    // interrupts the wait.
    pollfd wait{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&wait, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return end(false);

    std::size_t offset = 0;  // bytes of texts[piece] already written
    int retries = 0;
    // Each pass gathers up to kPiecesPerWrite pieces, the first one starting at `offset` when it
    // was written in part before.
    while (piece < texts.size()) {
      iovec pieces[kPiecesPerWrite];
      std::size_t count = 0;
      for (std::size_t i = piece; i < texts.size() && count < kPiecesPerWrite; ++i, ++count) {
        const ByteView text = texts[i].substr(i == piece ? offset : 0);
        pieces[count] = iovec{const_cast<char*>(text.data()), text.size()};
      }
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = count;
      // MSG_NOSIGNAL makes a closed peer show up as an error from sendmsg instead of raising
      // SIGPIPE.
      const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
      if (sent < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        // A full socket buffer gets at most five short waits of 10 microseconds each; the sixth
        // straight EAGAIN fails, and so does a wait that times out or fails.
        if (error == EAGAIN || error == EWOULDBLOCK) {
          if (++retries > 5) {
            Trace("TRACE: cOutStringSocket Blocked");
            return end(false);
          }
          const timespec brief{0, 10'000};
          if (::ppoll(&wait, 1, &brief, nullptr) < 1) {
            Trace("TRACE: cOutStringSocket Aborted [" + SocketErrorText(error) + "]");
            return end(false);
          }
          continue;
        }
        Trace("TRACE: cOutStringSocket Winsock [" + SocketErrorText(error) + "]");
        return end(false);
      }
      if (sent == 0) return end(false);
      // Moves piece and offset past the bytes sent. With pieces of 100 and 50 bytes and 120 sent,
      // piece becomes 1 with offset 20.
      for (auto left = static_cast<std::size_t>(sent); piece < texts.size();) {
        const std::size_t rest = texts[piece].size() - offset;
        if (left < rest) {
          offset += left;
          break;
        }
        left -= rest;
        ++piece;
        offset = 0;
      }
      // The retry count only limits consecutive blocked writes; any progress resets it.
      retries = 0;
    }
    return end(true);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cOutStringSocket"));
    return end(false);
  }
}

// Returns a packet with no lines for an empty record and nullptr when enveloping or id creation
// fails; callers treat nullptr as failure.
SharedPacket Transport::cOutStreamToStrings(ByteView record, std::string_view session_id, bool already_enveloped,
                                            std::int32_t cipher_code, std::function<void()> written,
                                            std::shared_ptr<const std::atomic<bool>> withdrawn) {
  try {
    auto framed = std::make_shared<FramedPacket>();
    framed->written = std::move(written);
    framed->withdrawn = std::move(withdrawn);
    if (record.empty()) return framed;
    Bytes packet(record);
    // Envelopes a copy of the record; already enveloped records go out byte for byte.
    if (!already_enveloped && !ctx_.codec().cEncryptNetSum(packet, cipher_code, session_id)) return nullptr;
    const std::string id = cCreateUniqueID();
    if (id.empty()) {
      ctx_.log().cWriteLog(ExceptionText("No packet id could be made", "cOutStreamToStrings"));
      return nullptr;
    }
    const std::size_t chunk = ChunkSize();
    // The reservation assumes full-size chunks plus the terminator line: 2500 bytes with chunk
    // 1000 reserves 4 lines, three data lines and the closing one.
    const std::size_t lines = packet.size() / chunk + 2;
    framed->wire.reserve(packet.size() + lines * (id.size() + kEOL.size()));
    framed->ends.reserve(lines);
    ByteView rest(packet);
    while (!rest.empty()) {
      const std::size_t n = NextChunkLength(rest, chunk);
      // Every line is the packet id, one chunk and kEOL; ends[i] is the wire offset just past line
      // i, which is how the lines are found in `wire` later.
      framed->wire.append(id).append(rest.substr(0, n)).append(kEOL);
      framed->ends.push_back(framed->wire.size());
      rest.remove_prefix(n);
    }
    // A line holding only the id closes the record.
    framed->wire.append(id).append(kEOL);
    framed->ends.push_back(framed->wire.size());
    return framed;
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cOutStreamToStrings"));
    return nullptr;
  }
}

// Writes one log line naming the route by session type; session types other than those listed log
// nothing.
void Transport::TraceCongestion(std::int64_t age, std::string_view session_id) {
  const std::string prefix = "TRACE: Network congestion delay of [" + std::to_string(age) + "] seconds detected in route to ";
  switch (ctx_.sessions().cGetSessionType(session_id)) {
    case kSessionClient: {
      const std::string uid = ctx_.sessions().cGetSessionUID(session_id);
      DirectoryService& directory = *ctx_.handlers().directory;
      ctx_.log().cWriteLog(prefix + directory.cGetUserIdentity(uid) + " on network (" + directory.cGetUserIP(uid) + ")");
      break;
    }
    case kSessionIncomingPipe:
    case kSessionOutgoingPipe:
      ctx_.log().cWriteLog(prefix + "pipe " + ctx_.sessions().cGetSessionName(session_id));
      break;
    case kSessionAudit:
      ctx_.log().cWriteLog(prefix + "audit");
      break;
    default:
      break;
  }
}

// Hands on exactly one line, [line, line + 1).
void Transport::cOutStringSocketThread(const SharedPacket& packet, std::uint32_t line,
                                       const std::shared_ptr<Connection>& socket, std::string_view session_id,
                                       std::int32_t message_number) {
  HandLines(packet, line, line + 1, socket, session_id, message_number);
}

// Sends lines [first, last) of the packet in order. The order is held lines first, then a direct
// write while the link is idle, then the send thread's queue for what is left.
void Transport::HandLines(const SharedPacket& packet, std::size_t first, std::size_t last,
                          const std::shared_ptr<Connection>& socket, std::string_view session_id,
                          std::int32_t message_number) {
  try {
    const auto key = static_cast<std::int64_t>(socket->id());
    std::shared_ptr<TSocketThread> thread;
    {
      std::lock_guard guard(registry_lock_);
      // After StopSendThreads nothing is sent and no entry is created.
      if (stopped_) return;
      int index = 0;
      if (registry_.Find(key, index)) {
        thread = registry_.GetObject(index);
      } else {
        // A link that has ended gets no new entry: nobody would remove it again. Its end
        // disconnects before it removes the entry, under this lock.
        if (!socket->connected()) return;
        thread = std::make_shared<TSocketThread>(socket);
        registry_.Insert(index, key);
        registry_.PutObject(index, thread);
      }
    }
    // Hold returning false means the lines could not be held, and they go the direct way below.
    if (LinkPoller::OnPollThread()) {
      // What a poll thread's round sends to an idle link goes out in one write as the round ends.
      bool first_held = false;
      if (thread->Hold(packet, first, last, ctx_.TickCount(), message_number, session_id, first_held)) {
        // Only the call that held the first lines schedules the flush. If no round end can take
        // the callback, the lines are written here at once.
        if (first_held && !LinkPoller::AtRoundEnd([this, thread] { WriteHeld(thread); })) WriteHeld(thread);
        return;
      }
    } else if (thread->HasHeld()) {
      // Held by a poll thread: those lines go first.
      WriteHeld(thread);
    }
    // An idle link takes the lines at once, outside every lock but its queue's: nothing waits,
    // so no limit applies and no thread needs waking.
    int error = 0;
    // WriteIdle reports the first line it did not write, or nothing when the socket failed.
    const auto next = thread->WriteIdle(packet, first, last, ctx_.TickCount(), error);
    if (!next) {
      WriteFailed(thread, error);
      return;
    }
    // When every line went out but older lines are still queued, QueueLines still runs with no
    // lines, so the send thread is started if it is not running yet.
    if (*next == last && !thread->HasQueued()) return;
    std::vector<TSocketThread::HeldLine> lines;
    lines.reserve(last - *next);
    for (std::size_t line = *next; line < last; ++line) {
      lines.push_back({QueuedLine{packet, static_cast<std::uint32_t>(line), 0, 0}, message_number});
    }
    QueueLines(thread, lines, session_id);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cOutStringSocketThread"));
  }
}

// Flushes what a poll thread held for this link and queues whatever the socket did not take, under
// the session id the held lines carry.
void Transport::WriteHeld(const std::shared_ptr<TSocketThread>& thread) {
  try {
    std::vector<TSocketThread::HeldLine> rest;
    std::string session_id;
    int error = 0;
    if (!thread->WriteHeld(rest, session_id, error)) {
      WriteFailed(thread, error);
      return;
    }
    if (!rest.empty() || thread->HasQueued()) QueueLines(thread, rest, session_id);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cOutStringSocketThread"));
  }
}

// Best-effort flush run by the connection's end hook; a failure or lines left over are ignored
// because the link is ending anyway.
void Transport::WriteHeldBeforeEnd(std::uint64_t link_id) {
  try {
    std::shared_ptr<TSocketThread> thread;
    {
      std::lock_guard guard(registry_lock_);
      int index = 0;
      if (!registry_.Find(static_cast<std::int64_t>(link_id), index)) return;
      thread = registry_.GetObject(index);
    }
    // What the socket does not take at once would be cut off by the end all the same.
    std::vector<TSocketThread::HeldLine> rest;
    std::string session_id;
    int error = 0;
    if (thread) thread->WriteHeld(rest, session_id, error);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cOutStringSocketThread"));
  }
}

// The entry is removed only if it is still this thread, so a newer send thread under the same link
// id survives.
void Transport::WriteFailed(const std::shared_ptr<TSocketThread>& thread, int error) {
  {
    std::lock_guard guard(registry_lock_);
    int index = 0;
    if (registry_.Find(static_cast<std::int64_t>(thread->socket()->id()), index) && registry_.GetObject(index) == thread) {
      registry_.Delete(index);
    }
  }
  thread->Terminate();
  // As when the send thread fails a write: the link is closed rather than left with a hole.
  thread->socket()->Disconnect();
  Trace("TRACE: cOutStringSocket Winsock [" + SocketErrorText(error) + "]");
}

// Applies the abort limits line by line. Lines past a limit are not queued and only give a refusal
// text; the others are stamped with the current tick and queued.
void Transport::QueueLines(const std::shared_ptr<TSocketThread>& thread, std::span<const TSocketThread::HeldLine> lines,
                           std::string_view session_id) {
  const ServerSettings& settings = ctx_.settings();
  const bool trace = settings.Trace.load();
  std::int64_t congestion_age = 0;
  std::vector<std::string> refusals;
  std::shared_ptr<TSocketThread> start;
  {
    std::lock_guard guard(registry_lock_);
    if (stopped_) return;
    const std::int64_t now = ctx_.TickCount();
    for (const TSocketThread::HeldLine& held : lines) {
      const std::int64_t age = thread->GetQueueTime(now);
      // Congestion is noted only when the last digit of the queue age changes, and only the last
      // age noted is logged, once, after the lock is released.
      if (trace && age > 0 && age % 10 != thread->last_congestion_digit) {
        thread->last_congestion_digit = age % 10;
        congestion_age = age;
      }
      const std::string tail = "] " + std::to_string(held.message_number) + " " + std::string(session_id);
      if (settings.AbortTime.load() && age > settings.AbortTimeThreshold.load()) {
        refusals.push_back("TRACE: Abort session queue time exceeded [" +
                           std::to_string(settings.AbortTimeThreshold.load()) + tail);
      } else if (settings.AbortSize.load() && thread->GetQueueSize() > settings.AbortSizeThreshold.load()) {
        refusals.push_back("TRACE: Abort session queue size exceeded [" +
                           std::to_string(settings.AbortSizeThreshold.load()) + tail);
      } else {
        QueuedLine line = held.line;
        line.tick = now;
        thread->OutString(std::move(line));
      }
    }
    // `started` ensures a single SendLoop per thread object, however many callers queue lines.
    if (!thread->started && thread->HasQueued()) {
      thread->started = true;
      start = thread;
    }
  }
  // The thread is made when something first has to wait, after the registry lock is released.
  if (start && !ctx_.workers().Start([this, start] { SendLoop(start); })) {
    std::lock_guard guard(registry_lock_);
    int index = 0;
    const auto key = static_cast<std::int64_t>(start->socket()->id());
    if (registry_.Find(key, index) && registry_.GetObject(index) == start) registry_.Delete(index);
  }
  // Logging waits until the registry lock is released.
  if (congestion_age > 0) TraceCongestion(congestion_age, session_id);
  if (trace) {
    for (const std::string& refusal : refusals) ctx_.log().cWriteLog(refusal);
  }
}

// Drains the queue in batches of up to kPiecesPerWrite lines until it is empty or a write fails,
// then drops the queue and removes its own entry.
void Transport::SendLoop(const std::shared_ptr<TSocketThread>& thread) {
  try {
    for (;;) {
      const std::vector<QueuedLine> lines = thread->NextLines(kPiecesPerWrite);
      if (lines.empty()) break;
      std::vector<ByteView> texts;
      texts.reserve(lines.size());
      for (const QueuedLine& line : lines) texts.push_back(line.text());
      std::size_t whole = 0;
      const bool written = cOutStringSocket(texts, *thread->socket(), &whole);
      // WriteDone is called whether or not the write succeeded, before the lines are reported as
      // written.
      thread->WriteDone();
      // Lines that went out before a failure may have reached the peer.
      for (std::size_t i = 0; i < whole && i < lines.size(); ++i) lines[i].packet->LineWritten(lines[i].index);
      if (!written) {
        // The peer would get a record with a hole in it; the link is closed instead.
        thread->socket()->Disconnect();
        break;
      }
    }
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "TSocketThread.Execute"));
  }
  // Runs on every exit, also after an exception, so queued lines are released and the registry
  // entry does not outlive the loop.
  thread->DropQueue();
  try {
    std::lock_guard guard(registry_lock_);
    int index = 0;
    if (registry_.Find(static_cast<std::int64_t>(thread->socket()->id()), index) &&
        registry_.GetObject(index) == thread) {
      registry_.Delete(index);
    }
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "TSocketThread.DoTerminate"));
  }
}

// Always returns true: a failed write shows up as a disconnect, not as a return value.
bool Transport::QueuePacket(const SharedPacket& packet, const std::shared_ptr<Connection>& socket,
                            std::string_view session_id, std::int32_t message_number) {
  if (packet->line_count() == 0) return true;
  // Counted before the lines are handed over: an idle link may deliver them at once, and
  // whoever has the record must find it in the figures.
  ctx_.sessions().cSetSessionBytes(session_id, message_number, packet->QueueBytes(), 0);
  HandLines(packet, 0, packet->line_count(), socket, session_id, message_number);
  return true;
}

// A session with no socket counts as success with nothing sent; only a record that could not be
// framed returns false.
bool Transport::cOutStreamSession(ByteView record, std::string_view session_id, bool already_enveloped,
                                  std::int32_t cipher_code, std::int32_t message_number) {
  try {
    const auto socket = ctx_.sessions().cGetSessionSocket(session_id);
    if (!socket) return true;
    const SharedPacket packet = cOutStreamToStrings(record, session_id, already_enveloped, cipher_code);
    if (!packet) return false;
    return QueuePacket(packet, socket, session_id, message_number);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cOutStreamSession"));
    return false;
  }
}

// Same as the record overload for a packet framed already, which lets one packet be sent to
// several sessions.
bool Transport::cOutStreamSession(const SharedPacket& packet, std::string_view session_id,
                                  std::int32_t message_number) {
  try {
    if (!packet) return false;
    const auto socket = ctx_.sessions().cGetSessionSocket(session_id);
    if (!socket) return true;
    return QueuePacket(packet, socket, session_id, message_number);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cOutStreamSession"));
    return false;
  }
}

bool Transport::cOutStreamLink(const SharedPacket& packet, const std::shared_ptr<Connection>& socket,
                               std::string_view session_id, std::int32_t message_number) {
  try {
    if (!packet) return false;
    if (!socket) return true;
    return QueuePacket(packet, socket, session_id, message_number);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cOutStreamLink"));
    return false;
  }
}

void Transport::cOutSessionAck(std::string_view session_id) {
  try {
    const TaggedRecord ack = TaggedRecord::WithMessage(kMsgSessionAck);
    // The session ack is enveloped here (already_enveloped is false) with cipher code 106.
    cOutStreamSession(ack.bytes(), session_id, false, 106, kMsgSessionAck);
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cOutSessionAck"));
  }
}

void Transport::cDeleteSocketThread(std::string_view session_id) {
  try {
    // The link is looked for whether or not it is still connected: an ended link's entry would
    // otherwise keep its socket open.
    if (const auto socket = ctx_.sessions().cGetSessionLink(session_id)) DropSendThread(socket->id());
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cDeleteSocketThread"));
  }
}

// Disconnects before dropping the entry, so HandLines cannot create a new one for this link
// afterwards.
void Transport::ReleaseLink(const std::shared_ptr<Connection>& link) {
  if (!link) return;
  link->Disconnect();
  // A link not made here has no hook that does this.
  DropSendThread(link->id());
}

// Removes the entry under the link id whatever thread it holds, and terminates that thread outside
// the lock.
void Transport::DropSendThread(std::uint64_t link_id) {
  try {
    std::shared_ptr<TSocketThread> thread;
    {
      std::lock_guard guard(registry_lock_);
      int index = 0;
      if (!registry_.Find(static_cast<std::int64_t>(link_id), index)) return;
      thread = registry_.GetObject(index);
      registry_.Delete(index);
    }
    if (thread) thread->Terminate();
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cDeleteSocketThread"));
  }
}

// A dialled link counts as up only when the session is acknowledged, connected and active and its
// client connection is still connected.
std::shared_ptr<Connection> Transport::DialledLink(const TSession& s) {
  if (!s.SecurityAck || !s.Connected || !s.Active || !s.ClientThread) return nullptr;
  auto client = s.ClientThread->TcpClient();
  return client && client->connected() ? client : nullptr;
}

std::shared_ptr<Connection> Transport::AcceptedLink(const TSession& s) {
  if (!s.SecurityAck || !s.Connected || !s.Active || !s.ServerThread || !s.ServerThread->connected()) return nullptr;
  return s.ServerThread;
}

// Outgoing pipes and audit sessions use the connection this side dialled; clients, incoming pipes
// and consoles use the accepted one. Any other kind has no link.
std::shared_ptr<Connection> Transport::UpLink(const TSession& session) {
  switch (session.Kind) {
    case kSessionOutgoingPipe:
    case kSessionAudit:
      return DialledLink(session);
    case kSessionClient:
    case kSessionIncomingPipe:
    case kSessionConsole:
      return AcceptedLink(session);
    default:
      return nullptr;
  }
}

bool Transport::cIsDialledLinkUp(std::string_view session_id) {
  try {
    // The session table stays locked while the pointer returned by the search is in use.
    auto lock = ctx_.sessions().Lock();
    const TSession* s = ctx_.sessions().cSearchSession(session_id);
    return s != nullptr && DialledLink(*s) != nullptr;
  } catch (...) {
    return false;
  }
}

bool Transport::cIsAcceptedLinkUp(std::string_view session_id) {
  try {
    auto lock = ctx_.sessions().Lock();
    const TSession* s = ctx_.sessions().cSearchSession(session_id);
    return s != nullptr && AcceptedLink(*s) != nullptr;
  } catch (...) {
    return false;
  }
}

bool Transport::cOutSession(std::string_view session_id) {
  try {
    auto lock = ctx_.sessions().Lock();
    const TSession* s = ctx_.sessions().cSearchSession(session_id);
    return s != nullptr && UpLink(*s) != nullptr;
  } catch (const std::exception& e) {
    ctx_.log().cWriteLog(ExceptionText(e.what(), "cOutSession"));
    return false;
  }
}

std::string Transport::cGetSessionIP(std::string_view session_id) {
  try {
    auto lock = ctx_.sessions().Lock();
    const TSession* s = ctx_.sessions().cSearchSession(session_id);
    // Gives an empty string when the session is missing or has no accepted connection.
    return s != nullptr && s->ServerThread ? s->ServerThread->peer_address() : std::string{};
  } catch (...) {
    return {};
  }
}

// Setting stopped_ first, under the same lock, keeps HandLines and QueueLines from adding entries
// while the threads are terminated.
void Transport::StopSendThreads() {
  std::lock_guard guard(registry_lock_);
  stopped_ = true;
  for (int i = registry_.GetCount() - 1; i >= 0; --i) {
    if (const auto& thread = registry_.GetObject(i)) thread->Terminate();
  }
  registry_.Clear();
}

std::size_t Transport::SendThreadCount() {
  std::lock_guard guard(registry_lock_);
  return static_cast<std::size_t>(registry_.GetCount());
}

// Gives 0 when the session has no socket or its link has no send thread.
std::int64_t Transport::QueuedBytes(std::string_view session_id) {
  const auto socket = ctx_.sessions().cGetSessionSocket(session_id);
  if (!socket) return 0;
  std::lock_guard guard(registry_lock_);
  int index = 0;
  if (!registry_.Find(static_cast<std::int64_t>(socket->id()), index)) return 0;
  return registry_.GetObject(index)->GetQueueSize();
}

std::int64_t Transport::QueuedBytesAll() {
  std::lock_guard guard(registry_lock_);
  std::int64_t total = 0;
  for (int i = 0; i < registry_.GetCount(); ++i) total += registry_.GetObject(i)->GetQueueSize();
  return total;
}

}  // namespace tavrel::server
