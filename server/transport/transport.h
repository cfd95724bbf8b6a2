#pragma once
// The send side of the server's TCP transport and its link registry: records are enveloped,
// cut into packet-id lines and queued on the send thread of the link, under the queue limits.
// The send-thread registry is keyed by the link (a number never reused in the process), not by
// the socket descriptor, which the system hands out again at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "protocol/bytes.h"
#include "server/transport/integer_list.h"
#include "server/transport/socket_thread.h"

namespace tavrel::server {

class Connection;
class ServerContext;
struct TSession;

inline constexpr int kChunkReserve = 64;
inline constexpr std::int32_t kMsgSessionAck = 5;

class Transport {
 public:
  explicit Transport(ServerContext& ctx);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Wraps a connected socket (accepted or dialled) as a link that shutdown can reach.
  std::shared_ptr<Connection> MakeConnection(int fd, std::string peer_address, int peer_port);
  // Ends every link still open, so that every reading and writing thread returns.
  void DisconnectAll();

  // Chunk size of sent lines: TCPPacketSize less the reserve, never below 1.
  std::size_t ChunkSize() const;

  // Writes the whole text; false when it could not (with a trace line when Trace is on).
  bool cOutStringSocket(ByteView text, Connection& socket);
  // The same for several texts in turn, gathered into as few writes as the socket allows.
  // `whole`, when given, is told how many of the texts went out whole, also when a later one
  // failed: the peer may have them.
  bool cOutStringSocket(std::span<const ByteView> texts, Connection& socket, std::size_t* whole = nullptr);
  // Envelopes the record (unless already enveloped) and cuts it into lines under a fresh
  // packet id. An empty record gives no lines; a record that cannot be enciphered gives null
  // (logged). The same packet may be queued to any number of sessions. `written`: the packet's
  // hook (FramedPacket::written), for a packet that goes to one link; `withdrawn` its
  // FramedPacket::withdrawn.
  SharedPacket cOutStreamToStrings(ByteView record, std::string_view session_id, bool already_enveloped,
                                   std::int32_t cipher_code, std::function<void()> written = {},
                                   std::shared_ptr<const std::atomic<bool>> withdrawn = {});
  // Queues one line on the link's send thread, made on first use, unless a limit forbids it.
  void cOutStringSocketThread(const SharedPacket& packet, std::uint32_t line,
                              const std::shared_ptr<Connection>& socket, std::string_view session_id,
                              std::int32_t message_number);
  // The one send entry of every handler; never waits for the peer. True also when the session
  // has no link (nothing is sent); false when the record could not be enciphered or an error
  // was raised.
  bool cOutStreamSession(ByteView record, std::string_view session_id, bool already_enveloped,
                         std::int32_t cipher_code, std::int32_t message_number);
  // The same for a packet framed once for many sessions.
  bool cOutStreamSession(const SharedPacket& packet, std::string_view session_id, std::int32_t message_number);
  void cOutSessionAck(std::string_view session_id);
  // Stops the send thread of the session's link and removes it from the registry, whether or
  // not the link is still connected. A thread blocked on a peer that does not read ends once the
  // link is disconnected.
  void cDeleteSocketThread(std::string_view session_id);
  // The end of a link, whoever ended it: disconnected, and its send thread stopped and let go
  // of, so that the socket closes as soon as its reader lets go too.
  void ReleaseLink(const std::shared_ptr<Connection>& link);

  // Queues the packet on a link found up by UpLink, without looking the session up again.
  bool cOutStreamLink(const SharedPacket& packet, const std::shared_ptr<Connection>& socket,
                      std::string_view session_id, std::int32_t message_number);

  // The link of the session when it may be sent to (as cOutSession judges); null otherwise.
  // The caller holds the session lock.
  static std::shared_ptr<Connection> UpLink(const TSession& session);
  // Link-up tests; false for an unknown session.
  bool cOutSession(std::string_view session_id);
  bool cIsDialledLinkUp(std::string_view session_id);
  bool cIsAcceptedLinkUp(std::string_view session_id);
  std::string cGetSessionIP(std::string_view session_id);

  // Shutdown: every send thread is told to end and the registry is emptied; no send thread is
  // made afterwards.
  void StopSendThreads();

  std::size_t SendThreadCount();
  // Queue size of the send thread of the session's link; 0 when it has none.
  std::int64_t QueuedBytes(std::string_view session_id);
  // Queue sizes of all send threads together.
  std::int64_t QueuedBytesAll();

 private:
  bool QueuePacket(const SharedPacket& packet, const std::shared_ptr<Connection>& socket,
                   std::string_view session_id, std::int32_t message_number);
  // Lines first..last-1 of the packet: written at once while the link is idle, the rest queued
  // line by line under the limits.
  void HandLines(const SharedPacket& packet, std::size_t first, std::size_t last,
                 const std::shared_ptr<Connection>& socket, std::string_view session_id, std::int32_t message_number);
  // The lines a poll thread held for the link, written as its round ends: what the socket does
  // not take goes to the queue under the limits.
  void WriteHeld(const std::shared_ptr<TSocketThread>& thread);
  // The same as the link ends, before it is shut; nothing is queued.
  void WriteHeldBeforeEnd(std::uint64_t link_id);
  // A write failed: the link is closed rather than left with a hole.
  void WriteFailed(const std::shared_ptr<TSocketThread>& thread, int error);
  // Queues lines on the link's send thread under the limits, and starts the thread if need be.
  void QueueLines(const std::shared_ptr<TSocketThread>& thread, std::span<const TSocketThread::HeldLine> lines,
                  std::string_view session_id);
  void SendLoop(const std::shared_ptr<TSocketThread>& thread);
  void DropSendThread(std::uint64_t link_id);
  static std::shared_ptr<Connection> DialledLink(const TSession& session);
  static std::shared_ptr<Connection> AcceptedLink(const TSession& session);
  void Trace(const std::string& line);
  void TraceCongestion(std::int64_t age, std::string_view session_id);

  ServerContext& ctx_;
  std::mutex registry_lock_;
  TIntegerList<std::shared_ptr<TSocketThread>> registry_;  // key: Connection::id()
  bool stopped_ = false;                                    // guarded by registry_lock_

  std::atomic<std::uint64_t> next_connection_id_{1};
  std::mutex connections_lock_;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  // The ended links are swept out once the map has grown to this size, so that an accept costs
  // no walk over every link.
  std::size_t sweep_connections_at_ = 64;
};

}  // namespace tavrel::server
