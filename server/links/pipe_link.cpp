/*
 * Connects this server to others over pipes and runs the handshake from both ends. On the dialling
 * side cConnectOutPipes gives each active outgoing pipe a TClientThread, dials with DialTcp and
 * hands the connection to the thread, which runs cOutPipeNewConnect for the life of that link. The
 * handshake steps alternate between the two sides in a fixed order: PipeConnect (accepting, then
 * dialling), Identify (accepting, then dialling), Logon request and credentials, then Security
 * from each side, then Approved from each side, and each step's handler sends the next record.
 * Dispatch opens every packet, counts its bytes and routes it by side. Messages are staged per
 * link and confirmed in Settle only after they are stored and their queues synced, with recent
 * message ids kept in seen_ so a resent copy is confirmed without being stored twice.
 */
#include "server/links/pipe_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <type_traits>
#include <utility>

#include "protocol/envelope.h"
#include "protocol/log_writer.h"
#include "protocol/rsa_key.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "server/base/connection.h"
#include "server/base/server_codec.h"
#include "server/base/server_log.h"
#include "server/base/server_settings.h"
#include "server/base/system_utils.h"
#include "server/chat/chat_rooms.h"
#include "server/console/console_link.h"
#include "server/life/life_cycle.h"
#include "server/links/console_pipes.h"
#include "server/links/pipe_traffic.h"
#include "server/road/channels.h"
#include "server/road/presence.h"
#include "server/store/key_store.h"
#include "server/store/settings_table.h"
#include "server/transport/intake_dispatch.h"
#include "server/transport/keyed_link_handshake.h"
#include "server/transport/pre_logon_links.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"

namespace tavrel::server {
namespace {

namespace tag = pipe_msg::tag;
using namespace pipe_msg;

// Where the pairs of a record begin: after its message number item.
constexpr std::size_t kRecordBody = 8;
// The tags under which an Identify record carries the public key and its signature; AddShownKey
// writes them and ReadPeerKeyItems reads them.
constexpr KeyTags kKeyTags{tag::kPublicKey, tag::kKeySignature};
// Written to PipeState by both approval handlers once a link has finished its handshake.
constexpr int kPipeStateApproved = 1;
// Message ids remembered from pipes: what a reconnect sends again is the few messages whose
// confirmations the break cut off, well within this many.
constexpr std::size_t kSeenMessages = 8192;
// Socket error codes of name resolution, in the Windows Sockets numbering of the log texts.
constexpr int kHostNotFound = 11001, kTryAgain = 11002, kNoRecovery = 11003, kNoData = 11004;

// Dispatch has already read the message number with ExtractInteger, so every handler gets its
// record through this, with the read position moved back to the first pair at byte 8.
TaggedRecord& AtBody(TaggedRecord& record) {
  record.Seek(kRecordBody);
  return record;
}

// Copies the value's bytes as they are; no decoding is done.
std::string TextOf(ByteView value) { return std::string(value); }

// Turns a getaddrinfo result into the Windows numbering that cGetWinsockText shows in the logs.
// Any code not listed, EAI_NONAME among them, reports host not found. So does a result of 0 when
// no address came back: DialTcp then passes 0, and the default case answers kHostNotFound.
int ResolveError(int gai_error) {
  switch (gai_error) {
    case EAI_AGAIN: return kTryAgain;
    case EAI_FAIL: return kNoRecovery;
#ifdef EAI_NODATA
    // EAI_NODATA is not defined on every platform, hence the guard.
    case EAI_NODATA: return kNoData;
#endif
    case EAI_SYSTEM: return WinsockErrorFromErrno(errno);
    default: return kHostNotFound;
  }
}

// The numeric form of an address, or empty when getnameinfo fails. DialTcp uses it for the dialled
// peer, and IsPipeSource compares it with a link's address.
std::string AddressText(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return host;
}

// One connect attempt within the time left; the socket on success, -1 with `error` otherwise.
int ConnectWithin(const addrinfo& target, std::chrono::steady_clock::time_point deadline, int& error) {
  // Non-blocking, so that connect can be bounded by the deadline below. SOCK_CLOEXEC keeps the
  // socket out of any child process.
  const int fd = ::socket(target.ai_family, target.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, target.ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::connect(fd, target.ai_addr, target.ai_addrlen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. Any other error fails at once.
    if (errno != EINPROGRESS) {
      error = errno;
      ::close(fd);
      return -1;
    }
    for (;;) {
      // The time left is worked out again on every turn, so EINTR and the one-second slices never
      // stretch the total wait past the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error = ETIMEDOUT;
        ::close(fd);
        return -1;
      }
      pollfd wait{fd, POLLOUT, 0};
      // Waits at most 1000 ms per slice. The clamp happens before the cast, so a long timeout
      // cannot overflow int.
      const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error = errno;
        ::close(fd);
        return -1;
      }
      // An empty slice goes back to check the deadline again.
      if (ready == 0) continue;
      int so_error = 0;
      socklen_t length = sizeof so_error;
      // Once the socket is writable, SO_ERROR holds the connect's result. If getsockopt itself
      // fails, its errno is counted as that result.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) so_error = errno;
      if (so_error != 0) {
        error = so_error;
        ::close(fd);
        return -1;
      }
      break;
    }
  }
  // The link's threads read and write it blocking.
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears O_NONBLOCK. If the flags cannot be read or set, the socket is closed and the dial
  // fails.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---- helpers shared with the audit link ----

std::string CipherLineText(std::string_view subject, std::int32_t code, bool outgoing) {
  // A code not listed here gives an empty text, and every caller then logs nothing.
  std::string_view text;
  switch (code) {
    case kCipherDES: text = "encrypted RSA+DES encryption, digital certificates and signing."; break;
    case kCipherTripleDES: text = "encrypted RSA+Triple DES encryption, digital certificates and signing."; break;
    case kCipherAES: text = "encrypted RSA+AES standard encryption, digital certificates and signing."; break;
    case kCipherSessionStream: text = "encrypted RSA+RC4, digital certificates and signing."; break;
    case kCipherFixedStream: text = "encrypted RC4."; break;
    default: return {};
  }
  // For example, subject " Pipe: " with kCipherAES and outgoing true gives " Pipe: Outgoing
  // encrypted RSA+AES standard encryption, digital certificates and signing."; the caller puts the
  // pipe's name in front.
  return std::string(subject) + (outgoing ? "Outgoing " : "Incoming ") + std::string(text);
}

// The host always comes from cExtractHost. The default port is replaced only when the address
// holds a colon and the extracted port lies in 1..65535, so "host:70000" or "host:0" still dials
// the default port.
DialTarget SplitDialAddress(std::string_view address, int default_port) {
  DialTarget target{cExtractHost(address), default_port};
  if (address.find(':') != std::string_view::npos) {
    const int port = cExtractPort(address);
    if (port > 0 && port <= 65535) target.port = port;
  }
  return target;
}

// Resolves with AF_UNSPEC, so both IPv4 and IPv6 answers are tried in the order getaddrinfo lists
// them. All attempts share one deadline, and the first address that connects is used.
DialResult DialTcp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  DialResult result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0 || found == nullptr) {
    // A failed resolution reports its error in the Windows numbering and tries no connection.
    result.error = ResolveError(resolved);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each failed attempt overwrites this, so the error reported is the one from the last address
  // tried.
  int error = ETIMEDOUT;
  for (const addrinfo* target = found; target != nullptr; target = target->ai_next) {
    const int fd = ConnectWithin(*target, deadline, error);
    if (fd >= 0) {
      // As on accepted links: a small record (a confirmation above all) goes out at once rather
      // than after the peer's delayed acknowledgement.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      result.fd = fd;
      result.peer_address = AddressText(target->ai_addr, target->ai_addrlen);
      break;
    }
    // Once the shared deadline has passed, the remaining addresses are not tried.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(found);
  if (result.fd < 0) {
    // errno is converted to the Windows numbering. When no Windows code matches (the conversion
    // gives 0), the raw errno is reported instead.
    result.error = WinsockErrorFromErrno(error);
    if (result.error == 0) result.error = error;
  }
  return result;
}

// Clears the handshake flags and every key a previous link set. The keys are cleared under the
// locks the cipher and decipher paths take, so a new link starts without the old link's keys. The
// two locks are taken one after the other, never both at once.
void ResetPeerState(TSession& session) {
  session.SecurityAck = false;
  session.Authenticated = false;
  {
    std::lock_guard cipher_lock(session.CipherLock);
    session.RSA.reset();
  }
  std::lock_guard decipher_lock(session.DecipherLock);
  session.DES.reset();
  session.DES3.reset();
  session.AES.reset();
  session.StreamKey.clear();
}

// ---- client thread ----

TClientThread::TClientThread(std::string session_id, std::function<bool(const std::string&)> execute)
    : session_id_(std::move(session_id)), execute_(std::move(execute)) {
  // The thread starts at once and waits in Execute until Resume or Terminate wakes it.
  thread_ = std::thread([this] { Execute(); });
}

// When the last reference is dropped on the thread itself (inside execute_), it cannot join itself
// and is detached. From any other thread the destructor waits for it to end.
TClientThread::~TClientThread() {
  Terminate();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::shared_ptr<Connection> TClientThread::TcpClient() const {
  std::lock_guard guard(lock_);
  return client_;
}

// Hands over a dialled connection and wakes the thread for one run of execute_. Once the thread is
// terminated, the connection is disconnected instead, so it is never left open with no reader.
void TClientThread::Resume(std::shared_ptr<Connection> client) {
  {
    std::lock_guard guard(lock_);
    if (terminated_) {
      if (client) client->Disconnect();
      return;
    }
    client_ = std::move(client);
    // A second Resume before the thread wakes replaces client_ and still gives only one run.
    pending_ = true;
  }
  resumed_.notify_all();
}

// Disconnects the connection but keeps it in client_. TcpClient then returns it with connected()
// false, which cConnectOutPipes reads as a reason to dial again.
void TClientThread::CloseClient() {
  std::shared_ptr<Connection> client = TcpClient();
  if (client) client->Disconnect();
}

// The flag is set under the lock, but the disconnect happens outside it. This lets a run blocked
// reading inside execute_ return.
void TClientThread::Terminate() {
  std::shared_ptr<Connection> client;
  {
    std::lock_guard guard(lock_);
    terminated_ = true;
    client = client_;
  }
  resumed_.notify_all();
  if (client) client->Disconnect();
}

// Does nothing when called on the thread itself, which could not join itself.
void TClientThread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool TClientThread::Finished() const {
  std::lock_guard guard(lock_);
  return finished_;
}

// Makes one call to execute_ per Resume. The loop ends when execute_ returns false or throws, or
// when Terminate is called.
void TClientThread::Execute() {
  for (;;) {
    {
      std::unique_lock guard(lock_);
      resumed_.wait(guard, [this] { return pending_ || terminated_; });
      if (terminated_) break;
      pending_ = false;
    }
    bool go_on = false;
    try {
      // An exception from the run counts as a request to stop.
      go_on = execute_(session_id_);
    } catch (...) {
      go_on = false;
    }
    if (!go_on) break;
  }
  std::lock_guard guard(lock_);
  // terminated_ makes any later Resume disconnect its connection instead of queueing it. finished_
  // lets ThreadOf replace this thread and ReapEndedThreads join it.
  terminated_ = true;
  finished_ = true;
  // A dial that came while the thread was ending: nobody will read that link, so it is closed
  // and the dialler tries again with a new thread.
  if (pending_ && client_) client_->Disconnect();
}

// ---- the service ----

PipeLinkService::PipeLinkService(ServerContext& ctx, Directory& directory, store::SettingsTable& settings,
                                 LogonGate& gate, std::function<void()> prepare_certificate, PipeOptions options)
    : ctx_(ctx),
      directory_(directory),
      settings_(settings),
      prepare_certificate_(std::move(prepare_certificate)),
      options_(options),
      gate_(gate) {}

// Ends and joins every client thread. It also sets threads_ended_, so ThreadOf makes no new thread
// afterwards.
PipeLinkService::~PipeLinkService() { EndClientThreads(); }

// Reads the cipher code from the current settings snapshot on every call, so a change in settings
// applies to the next record sent.
std::int32_t PipeLinkService::Encrypt() const { return settings_.Snapshot()->RunningEncrypt; }

void PipeLinkService::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void PipeLinkService::LogException(std::string_view message, std::string_view routine) {
  Log(ExceptionText(message, routine));
}

// Passes the record's bytes with the cipher code and its message number to the transport and
// returns the transport's answer; most callers ignore it.
bool PipeLinkService::Send(const TaggedRecord& record, const std::string& session_id, std::int32_t code) {
  return ctx_.transport().cOutStreamSession(record.bytes(), session_id, false, code, record.MessageNumber());
}

// ---- client threads ----

std::shared_ptr<TClientThread> PipeLinkService::ThreadOf(const std::string& session_id, bool make) {
  // The caller holds the session lock.
  TSession* session = ctx_.sessions().cSearchSession(session_id);
  // There is no thread for a session that no longer exists.
  if (session == nullptr) return nullptr;
  // When the session's ClientThread holds no TClientThread, the cast gives null; with make set, a
  // new thread is then made.
  auto thread = std::dynamic_pointer_cast<TClientThread>(session->ClientThread);
  // A thread that ended (its session was an incoming pipe for a while) is replaced.
  if (!make || (thread && !thread->Finished())) return thread;
  std::lock_guard guard(threads_lock_);
  // After EndClientThreads no new thread is made, so a dial cannot start a thread while shutdown
  // is under way.
  if (threads_ended_) return nullptr;
  // Each run serves one whole connection through cOutPipeNewConnect, then decides whether to wait
  // for the next dial. It stops on shutdown, or when the session is gone or is no longer an
  // outgoing pipe.
  thread = std::make_shared<TClientThread>(session_id, [this](const std::string& id) {
    cOutPipeNewConnect(id);
    if (ctx_.ShuttingDown()) return false;
    // A session deleted meanwhile (by the console) ends its thread.
    auto lock = ctx_.sessions().Lock();
    const TSession* s = ctx_.sessions().cSearchSession(id);
    return s != nullptr && s->Kind == kSessionOutgoingPipe;
  });
  // The thread is kept both in the session, where ThreadOf finds it, and in threads_, where the
  // service reaps, terminates and joins it.
  session->ClientThread = thread;
  threads_.push_back(thread);
  return thread;
}

// stable_partition moves the finished threads to the end of the list. They are joined after
// threads_lock_ is released, and since each has already set finished_, the joins return promptly.
void PipeLinkService::ReapEndedThreads() {
  std::vector<std::shared_ptr<TClientThread>> ended;
  {
    std::lock_guard guard(threads_lock_);
    const auto split = std::stable_partition(threads_.begin(), threads_.end(),
                                             [](const auto& thread) { return !thread->Finished(); });
    ended.assign(std::make_move_iterator(split), std::make_move_iterator(threads_.end()));
    threads_.erase(split, threads_.end());
  }
  for (const auto& thread : ended) thread->Join();
}

// Terminates every thread whose session id matches (compared by SameText). It stays in threads_
// until ReapEndedThreads or EndClientThreads removes it.
void PipeLinkService::EndClientThread(const std::string& session_id) {
  std::lock_guard guard(threads_lock_);
  for (const auto& thread : threads_) {
    if (SameText(thread->session_id(), session_id)) thread->Terminate();
  }
}

// Marks the service ended and takes the whole list. Every thread is terminated before any is
// joined, so they wind down together.
void PipeLinkService::EndClientThreads() {
  std::vector<std::shared_ptr<TClientThread>> threads;
  {
    std::lock_guard guard(threads_lock_);
    threads_ended_ = true;
    threads.swap(threads_);
  }
  // Terminating also ends a connection dialled after the sessions were closed.
  for (const auto& thread : threads) thread->Terminate();
  for (const auto& thread : threads) thread->Join();
}

// ---- dialling ----

void PipeLinkService::cConnectOutPipes() {
  // Takes the list of outgoing pipe sessions first, then looks each one up again under the lock,
  // because the console may delete a session in between. A pipe is dialled only when it is active,
  // has a strict GUID id, has a thread, and that thread has no connected link.
  try {
    ReapEndedThreads();
    for (const std::string& id : ctx_.sessions().cGetSessionsByType(kSessionOutgoingPipe)) {
      if (ctx_.ShuttingDown()) break;
      bool dial = false;
      {
        auto lock = ctx_.sessions().Lock();
        const TSession* session = ctx_.sessions().cSearchSession(id);
        if (session == nullptr || session->Kind != kSessionOutgoingPipe) continue;
        // A pipe id that is not a strict GUID text never goes out: it would name users and a
        // queue table on the other side.
        if (!session->Active || !IsStrictUniqueID(session->PID)) continue;
        const auto thread = ThreadOf(id, true);
        if (!thread) continue;
        const auto client = thread->TcpClient();
        dial = !(client && client->connected());
      }
      // The dial happens outside the session lock, because DialTcp can block for up to
      // connect_timeout.
      if (dial) cConnectOutPipe(id);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cConnectOutPipes");
  }
}

void PipeLinkService::cConnectOutPipe(const std::string& session_id) {
  try {
    std::string dip;
    std::string name;
    std::shared_ptr<TClientThread> thread;
    {
      auto lock = ctx_.sessions().Lock();
      const TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      dip = session->DIP;
      name = session->Name;
      // With make false, only a thread that cConnectOutPipes already made is used; without one
      // nothing is dialled.
      thread = ThreadOf(session_id, false);
    }
    if (!thread) return;
    Log("The server is attempting to connect an outgoing pipe " + name + " to " + dip);
    // PortSPIPED is used when DIP names no port of its own.
    const DialTarget target = SplitDialAddress(dip, ctx_.settings().PortSPIPED.load());
    const DialResult dialled = DialTcp(target.host, target.port, options_.connect_timeout);
    if (dialled.fd < 0) {
      // Closing any earlier link keeps TcpClient showing it disconnected, so the next pass of
      // cConnectOutPipes dials again.
      thread->CloseClient();
      Log(name + " Pipe: Outgoing pipe unable to connect to " + dip + " [" + cGetWinsockText(dialled.error) + "]");
      return;
    }
    auto client = ctx_.transport().MakeConnection(dialled.fd, dialled.peer_address, target.port);
    // If shutdown began during the dial, the new connection is dropped rather than handed to a
    // thread that EndClientThreads may be ending.
    if (ctx_.ShuttingDown()) {
      client->Disconnect();
      return;
    }
    // Wakes the thread, which runs cOutPipeNewConnect on this connection. A thread already
    // terminated disconnects it instead.
    thread->Resume(std::move(client));
  } catch (const std::exception& e) {
    LogException(e.what(), "cConnectOutPipe");
  }
}

// Runs on the client thread, once for each connection. It resets the session's peer state and loop
// mark, opens the exchange with a session ack, and then reads the link through cThreadProcess.
// When that returns, and the server is not shutting down, the pipe is reported lost to the traffic
// service.
void PipeLinkService::cOutPipeNewConnect(const std::string& session_id) {
  try {
    std::shared_ptr<Connection> client;
    std::string dip;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      if (const auto thread = ThreadOf(session_id, false)) client = thread->TcpClient();
      dip = session->DIP;
      // A new connection is approved by its own handshake, never by the last one's.
      ResetPeerState(*session);
      // Marked connected before any record is read on the new link.
      session->Connected = true;
    }
    // Drops this session's loop mark left by the previous link, together with the marks of
    // sessions that no longer exist.
    ForgetLink(session_id);
    if (!client) return;
    Log("The server is attempting to authenticate the outgoing pipe to " + dip);
    ctx_.transport().cOutSessionAck(session_id);
    // The link is read as an outgoing pipe. Only after this call returns does the pipe count as
    // lost.
    ctx_.intake().cThreadProcess(client, session_id, kSessionOutgoingPipe);
    if (!ctx_.ShuttingDown() && traffic_ != nullptr) traffic_->cOutPipeLost(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeNewConnect");
  }
}

// With disable, Active is cleared, so cConnectOutPipes no longer dials the pipe and IsPipeSource
// no longer accepts its address. The session itself stays. An outgoing pipe drops its client
// thread's link; an incoming one drops its server-side connection.
void PipeLinkService::cPipeDisconnect(const std::string& session_id, bool disable) {
  try {
    auto lock = ctx_.sessions().Lock();
    TSession* session = ctx_.sessions().cSearchSession(session_id);
    if (session == nullptr) return;
    if (disable) session->Active = false;
    if (session->Kind == kSessionOutgoingPipe) {
      if (session->ClientThread) {
        if (auto client = session->ClientThread->TcpClient(); client && client->connected()) client->Disconnect();
      }
    } else if (session->Kind == kSessionIncomingPipe) {
      if (session->ServerThread && session->ServerThread->connected()) session->ServerThread->Disconnect();
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cPipeDisconnect");
  }
}

// ---- loop detection ----

bool PipeLinkService::CheckServerID(const std::string& server_id, const std::string& name,
                                    const std::string& session_id) {
  // A peer that sends no server id passes unchecked.
  if (server_id.empty()) return true;
  const std::string own = settings_.Snapshot()->ID;
  // A pipe that reaches this same server is disabled, and false stops its handshake.
  if (!own.empty() && SameText(server_id, own)) {
    Log(name + " Pipe: You cannot create a pipe that connects a server to itself, disabling pipe.");
    cPipeDisconnect(session_id, true);
    return false;
  }
  std::string other;
  {
    auto lock = ctx_.sessions().Lock();
    SessionTable& sessions = ctx_.sessions();
    // Looks for another pipe session, incoming or outgoing, with the same server id, leaving this
    // session out. Only the first one found is kept.
    for (std::size_t i = 0; i < sessions.Count() && other.empty(); ++i) {
      const TSession& s = sessions.At(i);
      if ((s.Kind == kSessionIncomingPipe || s.Kind == kSessionOutgoingPipe) &&
          CompareIdText(s.SessionID, session_id) != 0 && SameText(s.ServerID, server_id)) {
        other = s.SessionID;
      }
    }
  }
  // The other pipe is disabled only once this link has passed its logon, so that a peer that
  // merely names a server id cannot take a working pipe down.
  if (!other.empty()) {
    std::lock_guard guard(loops_lock_);
    // The loop is only recorded here. DisableLoopedPipe acts on it after this link's logon, and a
    // later mark for the same session replaces this one.
    looped_[session_id] = other;
  }
  return true;
}

// Called once this link has authenticated: by Decide on the accepting side and by
// cInOutPipeSecurity on the dialling side. It removes the mark and disables the other pipe, not
// this one. For example, if pipes A and B both reach server X and B passes its logon, A is
// disabled and disconnected.
void PipeLinkService::DisableLoopedPipe(const std::string& session_id) {
  std::string other;
  {
    std::lock_guard guard(loops_lock_);
    const auto it = looped_.find(session_id);
    if (it == looped_.end()) return;
    other = it->second;
    looped_.erase(it);
  }
  std::string name;
  {
    auto lock = ctx_.sessions().Lock();
    const TSession* session = ctx_.sessions().cSearchSession(session_id);
    // The mark is already erased, so a session that has gone disables nothing.
    if (session == nullptr) return;
    name = session->Name;
  }
  Log(name + " Pipe: Pipe loop has been detected, disabling pipe.");
  cPipeDisconnect(other, true);
}

void PipeLinkService::ForgetLink(const std::string& session_id) {
  std::lock_guard guard(loops_lock_);
  if (const auto it = looped_.find(session_id); it != looped_.end()) looped_.erase(it);
  // Entries of links that ended before their logon.
  std::erase_if(looped_, [this](const auto& entry) { return ctx_.sessions().cGetSessionType(entry.first) == 0; });
}

void PipeLinkService::ForgetEndedLinks() {
  std::lock_guard guard(loops_lock_);
  // Avoids looking up any session when nothing is marked. TakeApproved calls this on every take.
  if (looped_.empty()) return;
  std::erase_if(looped_, [this](const auto& entry) { return ctx_.sessions().cGetSessionType(entry.first) == 0; });
}

// ---- keys ----

void PipeLinkService::SendSecurity(const std::string& session_id) {
  // Both sides send their security record through this. The cipher it goes under is chosen by
  // SecurityCipher from the running cipher code.
  const std::int32_t encrypt = Encrypt();
  Send(SecurityRecord(ctx_, kPipeSecurity, encrypt), session_id, SecurityCipher(encrypt));
}

// ---- accepting side ----

void PipeLinkService::cOutPipeConnect(const std::string& session_id) {
  try {
    // Goes under the fixed stream cipher because no keys have been exchanged yet. It carries the
    // cipher method and server id, but no pipe id.
    TaggedRecord out = TaggedRecord::WithMessage(kPipeConnect);
    out.AddInteger(tag::kCipherMethod, Encrypt()).AddString(tag::kServerID, settings_.Snapshot()->ID);
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeConnect");
  }
}

void PipeLinkService::cInPipeConnect(TaggedRecord& record, const std::string& session_id) {
  try {
    std::string pid;
    std::string name;
    std::string server_id;
    std::int32_t cipher = 0;
    // Tags not listed are ignored, and a tag that appears twice keeps its last value.
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      switch (t) {
        case tag::kPID: pid = TextOf(value); break;
        case tag::kName: name = TextOf(value); break;
        case tag::kCipherMethod: cipher = AsInteger(value); break;
        case tag::kServerID: server_id = TextOf(value); break;
        default: break;
      }
      return true;
    });
    const std::string address = ctx_.transport().cGetSessionIP(session_id);
    // The pipe id names the pipe's users and its queue table: only a GUID text will do.
    if (!IsStrictUniqueID(pid)) {
      Log("Security: An invalid pipe id was received from pipe " + address);
      // Only a disconnect request is sent; the link is not closed here.
      cOutPipeDisconnect(session_id);
      return;
    }
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      // A link keeps the pipe id it was named with.
      if (!session->PID.empty() && !SameText(session->PID, pid)) return;
      session->CipherMethod = cipher;
      session->PID = pid;
      session->Name = name;
    }
    // Runs after the pipe id and name are stored, so a loop is logged and disabled under the
    // pipe's name.
    if (!CheckServerID(server_id, name, session_id)) return;
    {
      auto lock = ctx_.sessions().Lock();
      if (TSession* session = ctx_.sessions().cSearchSession(session_id)) session->ServerID = server_id;
    }
    // The first line logs this side's outgoing cipher, the second the peer's incoming one.
    if (const std::string line = CipherLineText(" Pipe: ", Encrypt(), true); !line.empty()) Log(name + line);
    if (const std::string line = CipherLineText(" Pipe: ", cipher, false); !line.empty()) Log(name + line);
    Log("The server is attempting to authenticate the pipe " + name);
    cOutPipeIdentify(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInPipeConnect");
  }
}

// Nothing is sent while the peer's cipher is unknown. KeysShown decides from both ciphers whether
// this side's key goes in. When AddShownKey fails, the certificate problem is logged and nothing
// is sent.
void PipeLinkService::cOutPipeIdentify(const std::string& session_id) {
  try {
    const std::optional<std::int32_t> peer = PeerCipherOf(ctx_, session_id);
    if (!peer) return;
    TaggedRecord out = TaggedRecord::WithMessage(kPipeIdentify);
    if (!AddShownKey(ctx_, out, KeysShown(Encrypt(), *peer), kKeyTags, prepare_certificate_)) {
      Log("Security: The server's digital certificate is invalid or corrupted");
      return;
    }
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeIdentify");
  }
}

// The peer's key is read only when this side's own cipher is keyed. A record that carries no key
// still leads on to the logon request. A key that fails any check disconnects the link.
void PipeLinkService::cInPipeIdentify(TaggedRecord& record, const std::string& session_id) {
  try {
    if (IsKeyedCipher(Encrypt())) {
      const PeerKeyItems items = ReadPeerKeyItems(record, kKeyTags);
      // The certificate preparer runs before the peer's key is taken. It may be empty, in which
      // case it is skipped.
      if (prepare_certificate_) prepare_certificate_();
      if (items.key) {
        const std::string address = ctx_.transport().cGetSessionIP(session_id);
        std::string line;
        switch (TakePeerKey(ctx_, *items.key, items.signature, session_id)) {
          case PeerKeyCheck::kPassed: break;
          case PeerKeyCheck::kBadKey: line = "Security: An invalid RSA public key was received from pipe " + address; break;
          case PeerKeyCheck::kBadSignature:
            line = "Security: An invalid RSA signature was received from pipe " + address;
            break;
          case PeerKeyCheck::kNoSignature:
            line = "Security: An invalid RSA public key signature was received from pipe " + address;
            break;
        }
        if (!line.empty()) {
          Log(line);
          cOutPipeDisconnect(session_id);
          return;
        }
      }
    }
    // Asks the dialling side for its pipe account.
    cOutPipeLogon(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInPipeIdentify");
  }
}

void PipeLinkService::cOutPipeLogon(const std::string& session_id) {
  try {
    Send(TaggedRecord::WithMessage(kPipeLogon), session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeLogon");
  }
}

bool PipeLinkService::cSearchPipeLogon(std::string_view account, ByteView password) {
  try {
    // Both the given password and each stored one are decrypted before comparing. The accounts are
    // read from a copy, so no directory lock is held during the comparison.
    const Bytes wanted = cDecryptString(password);
    for (const TSysAccount& entry : directory_.AccountsCopy()) {
      if (entry.Account != account) continue;
      // The first account whose name matches exactly (case-sensitive) decides the result. It must
      // be marked Pipe and its decrypted password must equal the given one; no later entry is
      // tried.
      return entry.Pipe && cDecryptString(entry.Password) == wanted;
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cSearchPipeLogon");
  }
  return false;
}

// Gathers the source addresses of the active configured pipes under the session lock. It matches
// the address as text first, and only then by resolving each source, which happens outside the
// lock. An empty address never matches.
bool PipeLinkService::IsPipeSource(const std::string& address) {
  if (address.empty()) return false;
  std::vector<std::string> sources;
  {
    auto lock = ctx_.sessions().Lock();
    SessionTable& sessions = ctx_.sessions();
    for (std::size_t i = 0; i < sessions.Count(); ++i) {
      const TSession& s = sessions.At(i);
      // Configured pipes only: an accepted link (its own connection) is no entry of the admin's.
      const bool configured = (s.Kind == kSessionOutgoingPipe || (s.Kind == kSessionIncomingPipe && !s.ServerThread)) &&
                              CompareIdText(s.SessionID, s.PID) == 0;
      if (configured && s.Active && !s.SIP.empty()) sources.push_back(s.SIP);
    }
  }
  for (const std::string& source : sources) {
    // A source written exactly as the link's address matches without any lookup.
    if (SameText(source, address)) return true;
  }
  // A source given as a host name: any of its addresses.
  for (const std::string& source : sources) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(source.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) continue;
    bool match = false;
    for (const addrinfo* a = found; a != nullptr && !match; a = a->ai_next) {
      // Compares numeric forms exactly, so a source name matches when any one of the addresses it
      // resolves to is the link's address.
      match = AddressText(a->ai_addr, a->ai_addrlen) == address;
    }
    ::freeaddrinfo(found);
    if (match) return true;
  }
  return false;
}

// Reads the account and password, refuses names that cannot belong to any account, and then joins
// the logon gate. The step it returns runs Decide once the gate gives this attempt its turn.
std::optional<LaterStep> PipeLinkService::cInPipeLogon(TaggedRecord& record, const std::string& session_id) {
  try {
    auto attempt = std::make_shared<Attempt>();
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == tag::kAccount) attempt->account = TextOf(value);
      else if (t == tag::kPassword) attempt->password = Bytes(value);
      return true;
    });
    attempt->address = ctx_.transport().cGetSessionIP(session_id);
    if (!FitsLogonRecord(attempt->account, kAccountCharacters)) {
      // No account has such a name: refused before the gate, which keeps nothing of it.
      if (gate_.FailedOutside(attempt->address)) {
        Log("Security: A pipe attempted to logon with an account name not UTF-8 or longer than " +
            std::to_string(kAccountCharacters) + " characters from " + attempt->address);
      }
      cOutPipeMsg(kPipeAccessDeniedText, session_id);
      cOutPipeDisconnect(session_id);
      return std::nullopt;
    }
    // Pipe passwords cost the same time to guess as a user's or a console's.
    const std::shared_ptr<Connection> link = ctx_.sessions().cGetSessionSocket(session_id);
    // If the link's connection is already gone, nothing is decided.
    if (!link) return std::nullopt;
    auto alarm = std::make_shared<StepAlarm>();
    // The attempt is entered as "pipe" or "pipe <account>" with the link's address. The gate's
    // callback rings the alarm at the time of this attempt's turn.
    attempt->ticket = gate_.Enter({attempt->account.empty() ? "pipe" : "pipe " + attempt->account, {},
                                   attempt->address},
                                  [alarm](LogonGate::Clock::time_point turn) { alarm->Ring(turn); });
    if (attempt->ticket.refused()) {
      // Only the first refusal is logged, so a burst of attempts writes one line.
      if (attempt->ticket.first_refusal()) {
        Log("Security: " + attempt->address +
            " pipe logon attempts already wait their turn; the pipe was asked to try again later.");
      }
      cOutPipeDisconnect(session_id);
      return std::nullopt;
    }
    // Decide runs at the attempt's turn unless the server is shutting down or the link has ended
    // first. The attempt is shared, so it lives until then.
    auto step = AtTurn(
        attempt->ticket.turn(), std::move(alarm), [this, attempt, session_id] { Decide(*attempt, session_id); },
        [this, link] { return ctx_.ShuttingDown() || link->Ended(); });
    // While the step is pending, the link is held in the pre-logon link list under its id.
    if (step) attempt->hold.emplace(ctx_.pre_logon_links(), link->id());
    return step;
  } catch (const std::exception& e) {
    LogException(e.what(), "cInPipeLogon");
  }
  return std::nullopt;
}

// Three cases are checked. Without pipe accounts, only a configured pipe's source address may
// link. With them, an empty account or password is refused. Otherwise the account is checked
// against the pipe accounts.
void PipeLinkService::Decide(Attempt& attempt, const std::string& session_id) {
  try {
    const std::string& account = attempt.account;
    const std::string& address = attempt.address;
    bool accepted = false;
    // What was refused, said unless the address has failed often of late.
    std::string refusal;
    if (!settings_.Snapshot()->PipeAccounts) {
      // Without pipe accounts only the address the admin named for a pipe may link.
      accepted = IsPipeSource(address);
      if (!accepted) {
        refusal = "Security: A pipe attempted to logon without an account from " + address +
                  ", which is not the source address of an active pipe.";
      }
    } else if (account.empty() || attempt.password.empty()) {
      refusal = "Security: A pipe attempted to logon without an account from " + address;
    } else {
      accepted = cSearchPipeLogon(account, attempt.password);
      if (!accepted) refusal = "Security: A pipe attempted to logon with an invalid account " + account + " from " + address;
    }
    if (!accepted) {
      // The failure is always recorded with the gate; the refusal is logged only when Failed says
      // to.
      if (attempt.ticket.Failed()) Log(refusal);
      cOutPipeMsg(kPipeAccessDeniedText, session_id);
      cOutPipeDisconnect(session_id);
      return;
    }
    attempt.ticket.Succeeded();
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      // Authenticated lets RouteAccepting pass on records that are not part of the handshake, and
      // lets cInPipeSecurity go ahead.
      session->Authenticated = true;
    }
    // Checked only now, so that a peer which fails its logon can never disable another pipe.
    DisableLoopedPipe(session_id);
    cOutPipeSecurity(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInPipeLogon");
  }
}

void PipeLinkService::cOutPipeSecurity(const std::string& session_id) {
  try {
    SendSecurity(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeSecurity");
  }
}

void PipeLinkService::cInPipeSecurity(TaggedRecord& record, const std::string& session_id) {
  try {
    // Keys and approval only for a link whose logon was accepted.
    if (!ctx_.sessions().cIsSessionAuthenticated(session_id)) return;
    // The peer's keys are stored before Approved is sent.
    StorePeerKeys(ctx_, record, session_id);
    cOutPipeApproved(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInPipeSecurity");
  }
}

void PipeLinkService::cOutPipeApproved(const std::string& session_id) {
  try {
    // The first record sent under the running cipher rather than the fixed stream.
    Send(TaggedRecord::WithMessage(kPipeApproved), session_id, Encrypt());
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeApproved");
  }
}

void PipeLinkService::cInPipeApproved(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    const std::string address = ctx_.transport().cGetSessionIP(session_id);
    std::string name;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      // A link that has not authenticated cannot become approved, whatever it sends.
      if (session == nullptr || !session->Authenticated) return;
      session->PipeState = kPipeStateApproved;
      // An incoming pipe takes its link's address as its source.
      session->SIP = address;
      session->Active = true;
      session->Connected = true;
      session->SecurityAck = true;
      name = session->Name;
    }
    Log(name + " Pipe: Incoming pipe is connected.");
    if (traffic_ != nullptr) traffic_->cPipeApproved(session_id);
    AnnounceConfirming(session_id);
    // Every console gets the pipe list again, now showing this pipe connected.
    ctx_.handlers().console->cOutConsolePipesAll();
    std::lock_guard guard(approved_lock_);
    // Kept until TakeApproved hands the id out.
    approved_.push_back(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInPipeApproved");
  }
}

void PipeLinkService::cInPipeConnectRequest(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  // Starts the accepting side's handshake again from PipeConnect.
  cOutPipeConnect(session_id);
}

void PipeLinkService::cOutPipeMsg(const std::string& text, const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(kPipeMsg);
    // The dialling side writes this text to its log (cInOutPipeMsg).
    out.AddString(tag::kText, text);
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeMsg");
  }
}

void PipeLinkService::cOutPipeDisconnect(const std::string& session_id) {
  try {
    // Asks the dialling side to drop the link; its cInOutPipeDisconnect closes the connection.
    Send(TaggedRecord::WithMessage(kPipeDisconnect), session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutPipeDisconnect");
  }
}

// ---- dialling side ----

void PipeLinkService::cInOutPipeConnect(TaggedRecord& record, const std::string& session_id) {
  try {
    const std::int32_t cipher = record.cGetInteger(tag::kCipherMethod);
    const std::string server_id = record.cGetString(tag::kServerID);
    std::string name;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      session->CipherMethod = cipher;
      name = session->Name;
    }
    // The dialling side runs the same self and loop check on the accepting server's id.
    if (!CheckServerID(server_id, name, session_id)) return;
    {
      auto lock = ctx_.sessions().Lock();
      if (TSession* session = ctx_.sessions().cSearchSession(session_id)) session->ServerID = server_id;
    }
    if (const std::string line = CipherLineText(" Pipe: ", cipher, false); !line.empty()) Log(name + line);
    // The reply names the pipe. The outgoing cipher line is logged only after it is sent.
    cOutOutPipeConnect(session_id);
    if (const std::string line = CipherLineText(" Pipe: ", Encrypt(), true); !line.empty()) Log(name + line);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutPipeConnect");
  }
}

void PipeLinkService::cOutOutPipeConnect(const std::string& session_id) {
  try {
    std::string pid;
    std::string name;
    {
      auto lock = ctx_.sessions().Lock();
      const TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      pid = session->PID;
      name = session->Name;
    }
    TaggedRecord out = TaggedRecord::WithMessage(kPipeConnect);
    // The pipe id sent here must be a strict GUID text, or the accepting side refuses the link.
    out.AddString(tag::kPID, pid)
        .AddString(tag::kName, name)
        .AddInteger(tag::kCipherMethod, Encrypt())
        .AddString(tag::kServerID, settings_.Snapshot()->ID);
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutOutPipeConnect");
  }
}

void PipeLinkService::cInOutPipeIdentify(TaggedRecord& record, const std::string& session_id) {
  try {
    const std::optional<std::int32_t> peer = PeerCipherOf(ctx_, session_id);
    if (!peer) return;
    // The accepting server's key must verify; otherwise this side says nothing more.
    if (KeysShown(Encrypt(), *peer) && !PeerKeyAccepted(ctx_, session_id, prepare_certificate_, [&] {
          return PeerKeyItems{record.cGetStream(tag::kPublicKey), record.cGetStream(tag::kKeySignature)};
        })) {
      return;
    }
    cOutOutPipeIdentify(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutPipeIdentify");
  }
}

void PipeLinkService::cOutOutPipeIdentify(const std::string& session_id) {
  try {
    const std::optional<std::int32_t> peer = PeerCipherOf(ctx_, session_id);
    if (!peer) return;
    TaggedRecord out = TaggedRecord::WithMessage(kPipeIdentify);
    // When no key can be added, nothing is sent and nothing is logged on this side.
    if (!AddShownKey(ctx_, out, KeysShown(Encrypt(), *peer), kKeyTags, prepare_certificate_)) return;
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutOutPipeIdentify");
  }
}

void PipeLinkService::cInOutPipeLogon(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  // The accepting side's logon request is answered with this pipe's account.
  cOutOutPipeLogon(session_id);
}

void PipeLinkService::cOutOutPipeLogon(const std::string& session_id) {
  try {
    std::string account;
    std::string password;
    {
      auto lock = ctx_.sessions().Lock();
      const TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      account = session->Account;
      password = session->Password;
    }
    TaggedRecord out = TaggedRecord::WithMessage(kPipeLogon);
    out.AddString(tag::kAccount, account).AddString(tag::kPassword, password);
    const std::int32_t encrypt = Encrypt();
    // The credentials go under RSA unless the running cipher is the fixed stream, in which case
    // they go under the fixed stream too.
    Send(out, session_id, encrypt == kCipherFixedStream ? kCipherFixedStream : kCipherRSA);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutOutPipeLogon");
  }
}

void PipeLinkService::cInOutPipeSecurity(TaggedRecord& record, const std::string& session_id) {
  try {
    // Runs without checking Authenticated; a Security record arriving on this side means the peer
    // has accepted the logon.
    StorePeerKeys(ctx_, record, session_id);
    // The accepting server has taken this side's logon: the link is authenticated.
    DisableLoopedPipe(session_id);
    cOutOutPipeSecurity(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutPipeSecurity");
  }
}

void PipeLinkService::cOutOutPipeSecurity(const std::string& session_id) {
  try {
    SendSecurity(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutOutPipeSecurity");
  }
}

void PipeLinkService::cInOutPipeApproved(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    std::string name;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      // Only the approval state changes; Active and SIP stay as the admin configured them.
      session->PipeState = kPipeStateApproved;
      session->SecurityAck = true;
      name = session->Name;
    }
    if (traffic_ != nullptr) traffic_->cPipeApproved(session_id);
    ctx_.handlers().console->cOutConsolePipesAll();
    // Before the approval: the accepting server knows whether this side confirms before it
    // sends anything that might wait for a confirmation.
    AnnounceConfirming(session_id);
    cOutOutPipeApproved(session_id);
    Log(name + " Pipe: Outgoing pipe is connected.");
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutPipeApproved");
  }
}

void PipeLinkService::cOutOutPipeApproved(const std::string& session_id) {
  try {
    Send(TaggedRecord::WithMessage(kPipeApproved), session_id, Encrypt());
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutOutPipeApproved");
  }
}

void PipeLinkService::cInOutPipeMsg(TaggedRecord& record, const std::string& session_id) {
  (void)session_id;
  try {
    // Logs the peer's text exactly as sent.
    Log(std::string(record.cGetString(tag::kText)));
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutPipeMsg");
  }
}

void PipeLinkService::cInOutPipeDisconnect(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    std::shared_ptr<Connection> client;
    {
      auto lock = ctx_.sessions().Lock();
      // The connection is taken under the session lock but closed outside it. The thread's read
      // loop then ends, and its run decides whether to wait for a redial.
      if (const auto thread = ThreadOf(session_id, false)) client = thread->TcpClient();
    }
    if (client) client->Disconnect();
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutPipeDisconnect");
  }
}

// ---- dispatch ----

std::optional<LaterStep> PipeLinkService::cPipeDispatch(ByteView packet, const std::string& session_id) {
  // The accepting side's entry; it can return the delayed logon step.
  return Dispatch(packet, session_id, true);
}

void PipeLinkService::cOutPipeDispatch(ByteView packet, const std::string& session_id) {
  // The dialling side's entry; any step is dropped, since the dialling side never returns one.
  Dispatch(packet, session_id, false);
}

// Confirms the Messages staged from the packets read so far.
void PipeLinkService::cPipeReadEnd(const std::string& session_id) { Settle(session_id); }

std::optional<LaterStep> PipeLinkService::Dispatch(ByteView packet, const std::string& session_id, bool accepting) {
  const std::string routine = accepting ? "cPipeDispatch" : "cOutPipeDispatch";
  std::optional<LaterStep> later;
  try {
    std::string pid;
    bool authenticated = false;
    const auto size = static_cast<std::int64_t>(packet.size());
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return std::nullopt;
      // Counts the raw size of every packet, including those that then fail to open.
      session->BytesTotal += size;
      pid = session->PID;
      authenticated = session->Authenticated;
    }
    Bytes stream;
    // Opens the packet into stream. Only a bad checksum is logged; any other failure drops the
    // packet silently.
    const LinkPacket opened = OpenSessionPacket(ctx_, packet, session_id, stream);
    if (opened == LinkPacket::kBadSum) {
      Log(routine + " CRC32 check failed, indicates server processing or poor line conditions");
    }
    if (opened != LinkPacket::kOpened) return std::nullopt;

    TaggedRecord record(std::move(stream));
    const std::int32_t number = record.ExtractInteger();
    // Session acks carry keep-alives and confirmations, so they are left out of the trace.
    const bool trace = ctx_.settings().Trace.load() && number != kSessionAck;
    const std::string tail = " " + std::to_string(number) + " " + pid + " " + session_id;
    if (trace) Log("TRACE: " + routine + tail);

    // Counted before routing: whoever sees the record delivered must find it in the figures.
    if (number == kMessage || number == kStatus) {
      auto lock = ctx_.sessions().Lock();
      if (TSession* session = ctx_.sessions().cSearchSession(session_id)) {
        if (number == kMessage) session->MessageBytes += size;
        else session->StatusBytes += size;
      }
    }

    if (number == kMessage) {
      // Messages are only staged here and not settled, so a run of Messages is confirmed together
      // at the next record of another kind or at the end of the read.
      if (accepting) RouteAccepting(number, record, session_id, authenticated);
      else RouteDialling(number, record, session_id);
    } else {
      // What the Messages before it send goes first; what it writes to a queue table is on the
      // disk before the link's next record is handled.
      Settle(session_id);
      // The queue write counter is compared afterwards, so queues are synced only when this
      // record's handler actually wrote to one.
      const std::uint64_t queued = QueueWrites();
      if (accepting) later = RouteAccepting(number, record, session_id, authenticated);
      else RouteDialling(number, record, session_id);
      if (QueueWrites() != queued) SyncQueues();
    }
    if (trace) Log("TRACE: " + routine + "ed" + tail);
  } catch (const std::exception& e) {
    LogException(e.what(), routine);
  }
  return later;
}

std::optional<LaterStep> PipeLinkService::RouteAccepting(std::int32_t number, TaggedRecord& record,
                                                        const std::string& session_id, bool authenticated) {
  // Handshake records are handled whether or not the link has authenticated; anything else needs
  // authentication first.
  switch (number) {
    case kPipeConnect: cInPipeConnect(AtBody(record), session_id); return std::nullopt;
    case kPipeIdentify: cInPipeIdentify(AtBody(record), session_id); return std::nullopt;
    case kPipeLogon: return cInPipeLogon(AtBody(record), session_id);
    case kPipeSecurity: cInPipeSecurity(AtBody(record), session_id); return std::nullopt;
    case kPipeApproved: cInPipeApproved(AtBody(record), session_id); return std::nullopt;
    case kPipeConnectRequest: cInPipeConnectRequest(AtBody(record), session_id); return std::nullopt;
    default: break;
  }
  if (!authenticated || ctx_.ShuttingDown()) return std::nullopt;
  if (number == kStatus) {
    ctx_.handlers().presence->cInStatus(AtBody(record), session_id);
  } else {
    Common(number, record, session_id);
  }
  return std::nullopt;
}

void PipeLinkService::RouteDialling(std::int32_t number, TaggedRecord& record, const std::string& session_id) {
  // The dialling side routes records without any authentication check; only shutdown stops them.
  if (ctx_.ShuttingDown()) return;
  switch (number) {
    case kStatus: ctx_.handlers().presence->cInStatus(AtBody(record), session_id); break;
    case kPipeConnect: cInOutPipeConnect(AtBody(record), session_id); break;
    case kPipeDisconnect: cInOutPipeDisconnect(AtBody(record), session_id); break;
    case kRequestStatuses:
      if (traffic_ != nullptr) traffic_->cInRequestStatusOutPipe(AtBody(record), session_id);
      break;
    case kRequestPipeQueue:
      if (traffic_ != nullptr) traffic_->cInRequestQueueOutPipe(AtBody(record), session_id);
      break;
    case kRequestChatRooms:
      if (traffic_ != nullptr) traffic_->cInRequestChatRoomOutPipe(AtBody(record), session_id);
      break;
    case kPipeLogon: cInOutPipeLogon(AtBody(record), session_id); break;
    case kPipeApproved: cInOutPipeApproved(AtBody(record), session_id); break;
    case kPipeSecurity: cInOutPipeSecurity(AtBody(record), session_id); break;
    case kPipeIdentify: cInOutPipeIdentify(AtBody(record), session_id); break;
    case kPipeMsg: cInOutPipeMsg(AtBody(record), session_id); break;
    default: Common(number, record, session_id); break;
  }
}

void PipeLinkService::Common(std::int32_t number, TaggedRecord& record, const std::string& session_id) {
  // A UserDelete for a user not reached through this pipe is dropped as a whole.
  if (number == kUserDelete && !UserDeleteAllowed(record, session_id)) return;
  if (number == kSessionAck) {
    // A keep-alive names nothing; one that names a message confirms it.
    const std::string mid(record.cGetString(tag::kMID));
    if (!mid.empty() && traffic_ != nullptr) traffic_->cInPipeConfirm(session_id, mid);
    return;
  }
  if (number == kMessage) {
    PipeMessage(record, session_id);
    return;
  }
  // Every other record goes to the shared dispatcher with its read position at the first pair.
  ctx_.intake().cCommonDispatch(AtBody(record), number, session_id);
}

void PipeLinkService::PipeMessage(TaggedRecord& record, const std::string& session_id) {
  // A Message with no id is always staged and never confirmed.
  Staged staged{{}, std::string(record.cGetString(tag::kMID))};
  const auto staged_before = [&] {
    std::lock_guard lock(staged_lock_);
    const auto it = staged_.find(session_id);
    return it != staged_.end() && std::any_of(it->second.begin(), it->second.end(), [&](const Staged& earlier) {
             return SameText(earlier.message_id, staged.message_id);
           });
  };
  // A copy already confirmed (found in seen_) or already staged in this batch is not stored again.
  // It is still queued with no finish, so Settle confirms it once more.
  if (staged.message_id.empty() || (!SeenBefore(staged.message_id) && !staged_before())) {
    staged.finish = ctx_.intake().StagePipeMessage(AtBody(record), session_id);
  }
  std::lock_guard lock(staged_lock_);
  staged_[session_id].push_back(std::move(staged));
}

void PipeLinkService::Settle(const std::string& session_id) {
  std::vector<Staged> staged;
  {
    std::lock_guard lock(staged_lock_);
    const auto it = staged_.find(session_id);
    if (it == staged_.end()) return;
    staged.swap(it->second);
    staged_.erase(it);
  }
  // Flushes pending message writes before any staged Message is finished.
  ctx_.handlers().messages->FlushWrites();
  std::vector<bool> kept(staged.size(), true);
  bool confirming = false;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (!staged[i].finish) continue;
    // Each finish reports whether the Message was stored; only stored ones are confirmed.
    kept[i] = staged[i].finish();
    confirming = confirming || (kept[i] && !staged[i].message_id.empty());
  }
  // Passed on to other pipes' queues: on the disk before the sending server lets its copies go.
  // A queue that could not be synced confirms none of them: the sending server sends them again.
  if (confirming && !SyncQueues()) return;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const std::string& mid = staged[i].message_id;
    // Not stored: the sending server keeps its copy and sends it again after a reconnect.
    if (mid.empty() || !kept[i]) continue;
    // A new Message that was stored is remembered. A copy is confirmed only if its first copy was
    // remembered. For example, if M arrives twice in one batch and the first is kept, both are
    // confirmed; if the first is not kept, neither is, and the sender sends M again.
    if (staged[i].finish) Remember(mid);
    else if (!SeenBefore(mid)) continue;
    Confirm(mid, session_id);
  }
}

void PipeLinkService::Confirm(const std::string& message_id, const std::string& session_id) {
  TaggedRecord confirm = TaggedRecord::WithMessage(kSessionAck);
  confirm.AddString(tag::kMID, message_id);
  // Confirmations always go under the fixed stream cipher.
  Send(confirm, session_id, kCipherFixedStream);
}

void PipeLinkService::AnnounceConfirming(const std::string& session_id) {
  // A confirmation of no message at all: the peer learns at once that this side confirms what
  // it takes. A peer that does not know of confirmations finds no channel of that name and
  // drops it.
  Confirm(CreateUniqueID(), session_id);
}

bool PipeLinkService::SeenBefore(const std::string& message_id) {
  std::lock_guard lock(seen_lock_);
  return seen_.contains(message_id);
}

void PipeLinkService::Remember(const std::string& message_id) {
  std::lock_guard lock(seen_lock_);
  // A repeated id keeps its old place in the order.
  if (!seen_.insert(message_id).second) return;
  seen_order_.push_back(message_id);
  // Only the newest 8192 ids are kept; the oldest is forgotten first.
  if (seen_order_.size() > kSeenMessages) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
}

// Every UID in the record must be a pipe user reached through this link's pipe id. A record with
// no UID passes, and a link with an empty pipe id fails any UID.
bool PipeLinkService::UserDeleteAllowed(const TaggedRecord& record, const std::string& session_id) {
  std::string pid;
  std::string name;
  {
    auto lock = ctx_.sessions().Lock();
    const TSession* session = ctx_.sessions().cSearchSession(session_id);
    if (session == nullptr) return false;
    pid = session->PID;
    name = session->Name;
  }
  std::vector<std::string> uids;
  record.ForEachPair([&](std::int32_t t, ByteView value) {
    if (t == tag::kUserDeleteUID) uids.emplace_back(value);
    return true;
  });
  for (const std::string& uid : uids) {
    bool reached = false;
    {
      auto lock = directory_.LockUsers();
      if (const TUser* user = directory_.cSearchUser(uid)) {
        reached = (user->Type == kUserTypeIncomingPipe || user->Type == kUserTypeOutgoingPipe) && !pid.empty() &&
                  SameText(user->PID, pid);
      }
    }
    if (!reached) {
      Log("Security: A UserDelete for " + PrivateText(uid) + " from pipe " + name +
          " was dropped: the user is not reached through that pipe.");
      return false;
    }
  }
  return true;
}

std::string PipeLinkService::cSearchPipe(const std::string& pid) {
  try {
    // Returns the session of the pipe with this id. An exception is logged and gives an empty id.
    return ctx_.sessions().PipeSessionOf(pid);
  } catch (const std::exception& e) {
    LogException(e.what(), "cSearchPipe");
    return {};
  }
}

bool PipeLinkService::cOutStreamPipeQueue(ByteView record, const std::string& pid) {
  // Without the traffic service, the queueing counts as done.
  return traffic_ == nullptr || traffic_->cOutStreamPipeQueue(record, pid);
}

PipeLink::PipeKeep PipeLinkService::cOutStreamPipeKeep(ByteView record, const std::string& pid,
                                                       const std::string& origin) {
  // Without the traffic service, a default PipeKeep is returned.
  return traffic_ != nullptr ? traffic_->cOutStreamPipeKeep(record, pid, origin) : PipeKeep{};
}

void PipeLinkService::cOutStreamPipeKept(ByteView record, const std::string& pid, std::int64_t rowid,
                                         const std::string& target) {
  if (traffic_ != nullptr) traffic_->cOutStreamPipeKept(record, pid, rowid, target, Encrypt());
}

void PipeLinkService::cOutStreamPipeDrop(const std::string& pid, std::int64_t rowid) {
  if (traffic_ != nullptr) traffic_->cOutStreamPipeDrop(pid, rowid);
}

// Without the traffic service nothing is ever written, so the count stays 0.
std::uint64_t PipeLinkService::QueueWrites() { return traffic_ != nullptr ? traffic_->QueueWrites() : 0; }

bool PipeLinkService::SyncQueues() { return traffic_ == nullptr || traffic_->SyncQueues(); }

void PipeLinkService::AfterQueueSynced(std::function<void()> done) {
  // Without the traffic service, done runs at once on the caller's thread.
  if (traffic_ != nullptr) traffic_->AfterQueueSynced(std::move(done));
  else done();
}

bool PipeLinkService::cPipeQueueSend(const std::string& session_id, std::int64_t rowid, ByteView record) {
  // Without the traffic service, a queued record cannot be sent.
  return traffic_ != nullptr && traffic_->cPipeQueueSend(session_id, rowid, record, Encrypt());
}

bool PipeLinkService::cPipeQueueReplayed(const std::string& session_id) {
  return traffic_ == nullptr || traffic_->cPipeQueueReplayed(session_id);
}

std::vector<std::string> PipeLinkService::TakeApproved() {
  // Drops the loop marks of links that have ended, then hands over each approved id once and
  // empties the list.
  ForgetEndedLinks();
  std::lock_guard guard(approved_lock_);
  std::vector<std::string> taken;
  taken.swap(approved_);
  return taken;
}

// Forgets the approved ids and loop marks; the client threads and the sessions are not touched.
void PipeLinkService::DeInitializePipes() {
  {
    std::lock_guard guard(approved_lock_);
    approved_.clear();
  }
  std::lock_guard guard(loops_lock_);
  looped_.clear();
}

// ---- composition ----

void InstallPipes(ServerLife& life, PipeOptions options) {
  // Each handler is found by dynamic_cast and may come back null. Without a ConsoleLinkService,
  // the console extensions are not installed at all.
  ServerContext& ctx = life.ctx();
  auto* console = dynamic_cast<ConsoleLinkService*>(ctx.handlers().console);
  auto* presence = dynamic_cast<Presence*>(ctx.handlers().presence);
  auto* channels = dynamic_cast<Channels*>(ctx.handlers().channels);
  auto* chats = dynamic_cast<ChatRooms*>(ctx.handlers().chats);
  // The certificate preparer does nothing when the life has no key store.
  auto link = std::make_shared<PipeLinkService>(
      ctx, life.directory(), life.settings(), life.logon_gate(),
      [&life] {
        if (store::KeyStore* keys = life.key_store()) keys->cPrepareTDCertificate();
      },
      options);
  auto traffic = std::make_shared<PipeTraffic>(ctx, life.directory(), life.tables(), life.ledger(), *link, presence,
                                               channels, chats);
  // The link and its traffic service refer to each other, and both stay owned by the life below.
  link->SetTraffic(*traffic);
  auto tasks = std::make_shared<PipeTasks>(*link, *traffic, life.tasks());
  // dial_now sets the timer's dial flag for the next tick. No now is given, so ConsolePipes uses
  // the clock.
  auto admin = std::make_shared<ConsolePipes>(ctx, life.settings(), life.tables(), *link, chats,
                                              [&life] { life.timer().SetDialPipes(); });
  // Other services reach the pipe link through the handler table from here on.
  ctx.handlers().pipes = link.get();
  if (console != nullptr) console->SetExtensions(*admin);
  life.SetTasks(*tasks);
  // Shutdown ends the client threads (EndClientThreads) before any of these is freed.
  life.Own(link);
  // The lambdas above hold life by reference, so they stay valid while life owns these objects.
  life.Own(traffic);
  life.Own(tasks);
  life.Own(admin);
}

}  // namespace tavrel::server
