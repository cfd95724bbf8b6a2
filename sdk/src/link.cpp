// The component's link: start-up and tear-down, the socket and its receive thread, the line
// framing and envelope of both directions, and the handshake up to the server's approval.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/network_account.h"
#include "protocol/date_time.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"
#include "sdk/src/guarded.h"
#include "sdk/src/ksdk_impl.h"
#include "server/base/system_utils.h"

namespace tavrel::sdk {
namespace {

namespace tag {
// kAccountLogon and kAccountRequired share the number 114. The first goes out in the identify
// record; the second is read from the server's logon request.
inline constexpr std::int32_t kCipherMethod = 101, kPublicKey = 106, kKeySignature = 111;
inline constexpr std::int32_t kGlobalCode = 100, kUID = 102, kAccount = 112, kPassword = 113, kApiClient = 123,
                              kClientVersion = 131, kStatusMode = 136, kAccountLogon = 114;
inline constexpr std::int32_t kAccountRequired = 114, kLogonFailed = 137;
inline constexpr std::int32_t kDESKey = 107, kDES3Key = 108, kAESKey = 109, kRC4Key = 110;
inline constexpr std::int32_t kServerVersion = 126, kText = 16, kRegistered = 140, kCount = 124;
}  // namespace tag

constexpr std::int32_t kStatusModeAll = 2;

// Codes in this range need the RSA exchange: cInConnect verifies the server's key, and
// cOutIdentify sends a signed own key.
bool KeyedCode(std::int32_t code) { return code >= kCipherDES && code <= kCipherSessionStream; }

template <std::size_t N>
bool CopyKey(ByteView value, std::array<std::uint8_t, N>& key) {
  // A value of any other length is ignored and the key is left as it was.
  if (value.size() != N) return false;
  std::copy(value.begin(), value.end(), key.begin());
  return true;
}

// The Windows Sockets number of a failure, for its text.
int WinsockCode(const std::error_code& error) {
  // The four resolver failures map to fixed numbers and system errors map from errno. Anything
  // else gives 0, and the caller then uses error.message() for the text.
  if (error == asio::error::host_not_found) return 11001;
  if (error == asio::error::host_not_found_try_again) return 11002;
  if (error == asio::error::no_recovery) return 11003;
  if (error == asio::error::no_data) return 11004;
  if (error.category() == std::system_category() || error.category() == asio::system_category())
    return server::WinsockErrorFromErrno(error.value());
  return 0;
}

// The first address of this host's name, dotted; "0.0.0.0" when there is none.
std::string FirstHostAddress() {
  const std::vector<std::string> routes = server::cGetRoutes();
  return routes.empty() ? std::string("0.0.0.0") : routes.front();
}

}  // namespace

// ---- start-up and tear-down ----

TKSDK::Impl::Impl(TKSDK& owner) : self(owner) {
  // Code 101 goes out under the server's key; marker 19 comes in under the own pair.
  out_cipher.peer_key = &server_key;
  // Each context points at a key member of this same Impl, which is why Impl cannot be copied.
  in_cipher.own_key = &own_key;
}

TKSDK::Impl::~Impl() = default;

void TKSDK::Impl::Initialize() {
  // Each step is guarded on its own, so a failure in one still lets the next run. The receive
  // thread starts last, after the properties and own status are set.
  Guarded("cInitComponent", [&] { cInitComponent(); });
  // The five tables and their locks are members; nothing more to make.
  Guarded("cInitStatus", [&] { cInitStatus(); });
  // The component holds no key material until a server asks for a keyed cipher.
  Guarded("cInitSockets", [&] { cInitSockets(); });
}

void TKSDK::Impl::cInitComponent() {
  std::lock_guard guard(props_lock);
  // Resets every property to its default and drops any cipher chosen before.
  props = Properties{};
  cipher_code = kCipherNone;
}

void TKSDK::Impl::cInitStatus() {
  // Fills the own status from the logged-on user, the host name and the first local address.
  platform::LinuxNetworkAccountSource account;
  TKOwnStatus own;
  own.LogonUser = account.LoggedOnUser();
  own.ComputerName = account.HostName();
  own.IPAddress = FirstHostAddress();
  std::lock_guard guard(props_lock);
  props.Own = std::move(own);
}

void TKSDK::Impl::cInitSockets() {
  // The thread only waits on thread_wake until Connect sets resume.
  thread = std::thread([this] { ThreadMain(); });
}

void TKSDK::Impl::cDeinitialize() {
  // Raised first so the receive thread, dispatch and error reports stop before the link is shut
  // down.
  destroying = true;
  Guarded("cDeinitialize Socket", [&] {
    // Shutting the socket wakes the receive thread out of a blocked read.
    cForceDisconnect();
    {
      std::lock_guard guard(hand_over_lock);
      if (hand_over) {
        std::lock_guard task(hand_over->lock);
        // Wakes a receive thread waiting on main-thread dispatch. Work that has already started is
        // still awaited to its end.
        hand_over->cancelled = true;
        hand_over->done_signal.notify_all();
      }
    }
    {
      std::lock_guard guard(thread_lock);
      terminate = true;
    }
    thread_wake.notify_all();
    if (thread.joinable()) {
      // A thread cannot join itself, for example when a handler destroys the component, so in that
      // case the thread is detached instead.
      if (std::this_thread::get_id() == thread.get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  });
  Guarded("cDeinitialize FStatusGIDs", [&] {
    std::lock_guard guard(props_lock);
    props.Own.GIDs.clear();
  });
  Guarded("cDeinitialize FStatusProp", [&] {
    std::lock_guard guard(props_lock);
    props.Own.Props.clear();
  });
  Guarded("cDeinitialize Clear", [&] {
    ClearStatusAll();
    ClearMessageAll();
    ClearChannelAll();
    ClearCommandAll();
    ClearChatAll();
  });
  // Closed last, once no receive thread will read the socket again.
  Guarded("cDeinitialize FTCP", [&] { CloseSocket(); });
}

// ---- the socket ----

void TKSDK::Impl::ReportSocketError(const std::error_code& error, std::string_view routine) {
  // Stays silent while this side is closing, so failures caused by its own shutdown are not
  // reported as errors.
  if (closing || destroying) return;
  const int code = WinsockCode(error);
  // Uses the Windows Sockets text when a number was found, otherwise the system's message.
  const std::string text = code != 0 ? server::cGetWinsockText(code) : error.message();
  cWriteLog(ExceptionText(text, routine));
  Fire(self.OnClientError, "cOnClientError", text);
}

// Returns true only when a new socket was opened. An already open socket gives false without any
// report. A port written into the IP property wins over Port, which is used when the extracted
// port is 0. Setting greeting_armed lets the server's first connect record be handled.
bool TKSDK::Impl::Connect() {
  bool opened = false;
  Guarded("Connect", [&] {
    std::lock_guard guard(send_lock);
    if (socket && socket->is_open()) return;
    const Properties p = Props();
    greeting_armed = true;
    int port = server::cExtractPort(p.IP);
    if (port == 0) port = p.Port;
    const std::string host = server::cExtractHost(p.IP);
    closing = false;
    std::error_code error;
    // The resolver takes an empty name for this machine: no address names no server.
    if (host.find_first_not_of(" \t") == std::string::npos) {
      // Reported as an unknown host instead of letting the resolver turn the empty name into this
      // machine.
      ReportSocketError(asio::error::host_not_found, "Connect");
      return;
    }
    asio::ip::tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(host, std::to_string(port), error);
    if (error) {
      ReportSocketError(error, "Connect");
      return;
    }
    auto opening = std::make_unique<asio::ip::tcp::socket>(io);
    // Tries each resolved address in turn.
    asio::connect(*opening, endpoints, error);
    if (error) {
      ReportSocketError(error, "Connect");
      return;
    }
    // Stored only after success, so a failed attempt leaves no socket behind.
    socket = std::move(opening);
    socket_fd = socket->native_handle();
    // A new connection starts without the keys of the one before.
    cipher_code = kCipherNone;
    // Both contexts are rebuilt with their key pointers kept. The server key is cleared so this
    // connection cannot use the previous one's key.
    const RsaKey* peer = out_cipher.peer_key;
    out_cipher = CipherContext{};
    out_cipher.peer_key = peer;
    in_cipher = CipherContext{};
    in_cipher.own_key = &own_key;
    server_key = RsaKey{};
    connected = true;
    opened = true;
  });
  // Resume is set after send_lock is released. The woken thread then reads the new socket.
  if (opened) {
    {
      std::lock_guard guard(thread_lock);
      resume = true;
    }
    thread_wake.notify_all();
  }
  return opened;
}

// Does not close the descriptor. Shutting it down wakes readers and writers while the number stays
// reserved until CloseSocket.
void TKSDK::Impl::cForceDisconnect() {
  closing = true;
  // Wakes the receive thread out of its read and a sender out of a blocked write; the receive
  // thread closes the socket itself.
  const int fd = socket_fd.load();
  // Reading the number once guards against a concurrent CloseSocket setting it to -1 between the
  // check and the call.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TKSDK::Impl::CloseSocket() {
  std::lock_guard guard(send_lock);
  if (!socket) return;
  // Cleared before closing so a later cForceDisconnect cannot shut down a number the system has
  // handed out again.
  socket_fd = -1;
  std::error_code ignored;
  socket->close(ignored);
  socket.reset();
}

// Writes until every byte is out. On a transient error it waits for writability, then sleeps for
// delay milliseconds and adds 500. Because delay is passed by reference, the waits grow 100, 600,
// 1100 and so on across the whole packet. Zero bytes without an error fails without a report.
bool TKSDK::Impl::cOutStringSocket(ByteView text, int& delay) {
  while (!text.empty()) {
    std::error_code error;
    const std::size_t sent = socket->write_some(asio::buffer(text.data(), text.size()), error);
    if (error == asio::error::interrupted || error == asio::error::would_block || error == asio::error::timed_out) {
      // Waits without a time limit. cForceDisconnect's shutdown wakes it.
      pollfd wait{socket->native_handle(), POLLOUT, 0};
      ::poll(&wait, 1, -1);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      delay += 500;
      continue;
    }
    if (error || sent == 0) {
      if (error) ReportSocketError(error, "cOutStringSocket");
      return false;
    }
    text.remove_prefix(sent);
  }
  return true;
}

// Builds one packet and sends it. With no open socket or an empty record, nothing is sent and the
// result is still true. A failed encipher or an empty packet id gives false. Framing and writing
// happen under send_lock, so the lines of two packets never interleave.
bool TKSDK::Impl::cOutStream(const TaggedRecord& record, std::int32_t code) {
  bool result = false;
  Guarded("cOutStream", [&] {
    std::lock_guard guard(send_lock);
    if (!socket || !socket->is_open() || record.empty()) {
      result = true;
      return;
    }
    Bytes packet = record.bytes();
    if (!cEncryptNetSum(packet, code, out_cipher)) {
      // Never out as it stands: a record marked as enciphered must be.
      cWriteLog("Security: The record " + std::to_string(record.MessageNumber()) +
                " could not be enciphered with cipher code " + std::to_string(code) + " and was not sent.");
      return;
    }
    const std::string id = CreateUniqueID();
    if (id.empty()) return;
    // Splits the packet into lines of at most kChunkSize bytes, each tagged with the id, so the
    // receiver can join them.
    const Bytes lines = FrameLines(packet, id, kChunkSize);
    int delay = 100;
    result = cOutStringSocket(lines, delay);
  });
  return result;
}

// ---- the receive thread ----

void TKSDK::Impl::ThreadMain() {
  // Runs one pass per Connect: it waits for resume, reads the connection to its end, then closes
  // the socket. It then reconnects for a logon retry or reports the disconnection.
  receive_thread_id = std::this_thread::get_id();
  for (;;) {
    {
      std::unique_lock guard(thread_lock);
      // Resume is consumed, so each Connect gives exactly one pass.
      thread_wake.wait(guard, [&] { return resume || terminate; });
      if (terminate) return;
      resume = false;
    }
    Guarded("TClientThread.Execute", [&] { cThreadProcess(); });
    // Cleared before the socket closes and before OnClientDisconnected fires.
    connected = false;
    if (destroying) return;
    cForceDisconnect();
    CloseSocket();
    // RetryLogon's Connect has already set resume, so the loop goes straight into the new
    // connection without firing OnClientDisconnected.
    if (RetryLogon()) continue;
    Fire(self.OnClientDisconnected, "cOnClientDisconnected");
  }
}

// Allows one reconnection per host answer. cInLogon takes the answer out on the new connection; if
// that connection ends before the server asks, the second visit finds retry_connected set and
// drops the answer.
bool TKSDK::Impl::RetryLogon() {
  {
    std::lock_guard guard(props_lock);
    // A connection that ended before the answer was sent gets no second one.
    if (!retry_logon || retry_connected) {
      retry_logon.reset();
      return false;
    }
    retry_connected = true;
  }
  // Connect runs here on the receive thread itself. On failure the answer is dropped and the
  // disconnection is reported.
  if (!destroying && Connect()) return true;
  std::lock_guard guard(props_lock);
  retry_logon.reset();
  return false;
}

void TKSDK::Impl::cThreadProcess() {
  asio::ip::tcp::socket* link = nullptr;
  {
    std::lock_guard guard(send_lock);
    link = socket.get();
  }
  // With no socket opened the pass ends at once, and the thread's cleanup and disconnect report
  // follow.
  if (link == nullptr) return;
  LineReader reader;
  PacketJoiner joiner(PacketJoiner::Limits{kMaxPendingPackets, kMaxPendingBytes});
  std::array<char, kReceiveSize> buffer{};
  // The loop ends when this side closes, on a read error, on end of stream or when Feed refuses
  // the data.
  while (!closing && !destroying) {
    std::error_code error;
    const std::size_t got = link->read_some(asio::buffer(buffer), error);
    if (error || got == 0) {
      // End of stream and a reset are ordinary ends and are not reported.
      if (error && error != asio::error::eof && error != asio::error::connection_reset)
        ReportSocketError(error, "cInStringSocket");
      break;
    }
    const bool fits = reader.Feed(ByteView(buffer.data(), got), [&](ByteView line) {
      if (closing || destroying) return;
      // A failure while handling one line is logged, and the following lines are still handled.
      try {
        HandleLine(line, joiner);
      } catch (const std::exception& e) {
        LogException(e.what(), "sThreadProcess Dispatch");
      }
    });
    if (!fits) break;
  }
  // Drops packets whose chunks had not all arrived.
  joiner.Clear();
}

void TKSDK::Impl::HandleLine(ByteView line, PacketJoiner& joiner) {
  // The packet id is a GUID text; a line without "}" where it ends is no packet's.
  const auto split = SplitPacketLine(line, kUniqueIdLength);
  // A line whose id cannot be split off is dropped.
  if (!split) return;
  // Returns the packet only once all its chunks are in. The limits cap how many packets, and how
  // many bytes, may be gathering at once.
  std::optional<Bytes> packet = joiner.Add(split->id, split->chunk);
  if (packet) cThreadDispatch(*packet);
}

// Without VCL or a poster, the packet is dispatched on the receive thread. Otherwise it is posted
// to the main thread, and this thread blocks until it has run, so packets are handled one at a
// time and in order.
void TKSDK::Impl::cThreadDispatch(const Bytes& packet) {
  if (destroying) return;
  const Properties p = Props();
  if (!p.VCL || !p.Poster) {
    cDispatch(packet);
    return;
  }
  auto task = std::make_shared<HandOver>();
  {
    std::lock_guard guard(hand_over_lock);
    // Checked again under the lock. cDeinitialize sets destroying before it takes this lock, so
    // either it sees this task and cancels it, or the thread returns here.
    if (destroying) return;
    hand_over = task;
  }
  try {
    // The lambda holds copies of the task pointer and the packet, so it stays valid after this
    // thread stops waiting.
    p.Poster([this, task, packet] {
      {
        std::lock_guard guard(task->lock);
        if (task->cancelled) return;
        task->started = true;
      }
      cDispatch(packet);
      {
        std::lock_guard guard(task->lock);
        task->done = true;
      }
      task->done_signal.notify_all();
    });
    std::unique_lock guard(task->lock);
    // Waits until the work is done. Only a cancellation before the work started ends the wait
    // early.
    task->done_signal.wait(guard, [&] { return task->done || (task->cancelled && !task->started); });
  } catch (const std::exception& e) {
    // A poster that throws is logged, and the hand-over is still cleared below.
    LogException(e.what(), "cThreadDispatch");
  }
  std::lock_guard guard(hand_over_lock);
  hand_over.reset();
}

// ---- handshake: senders ----

void TKSDK::Impl::cOutIdentify() {
  // Sends the logon flag. For keyed ciphers it also sends the own public key with its signature.
  // The server key is read under send_lock because it is replaced under it. A 2048-bit server key,
  // for instance, has 256 modulus bytes, and 256 × 8 gives 2048 for KeySizeToCode.
  Guarded("cOutIdentify", [&] {
    TaggedRecord record = TaggedRecord::WithMessage(msg::kIdentify);
    record.AddBoolean(tag::kAccountLogon, Props().Logon);
    if (KeyedCode(cipher_code)) {
      int size_code = 2;
      {
        std::lock_guard guard(send_lock);
        size_code = KeySizeToCode(static_cast<int>(server_key.modulus_bytes() * 8));
      }
      // The own pair matches the server's key size; one is made per component and size.
      if (!own_key.has_private() || own_key.key_size_code() != size_code) {
        // A pair is made only when there is none yet, or when the server's key size differs from
        // the one made.
        own_key.set_key_size_code(size_code);
        // Guarded catches this, and no identify record goes out.
        if (!own_key.Generate()) throw std::runtime_error("No key pair could be made");
      }
      const Bytes own_public = own_key.PublicKeyBytes();
      const auto signature = own_key.Sign(own_public);
      if (own_public.empty() || !signature) throw std::runtime_error("The own key could not be signed");
      record.AddStream(tag::kPublicKey, own_public);
      record.AddStream(tag::kKeySignature, *signature);
    }
    cOutStream(record, kCipherFixedStream);
  });
}

void TKSDK::Impl::cOutRegister() {
  Guarded("cOutRegister", [&] {
    const Properties p = Props();
    TaggedRecord record = TaggedRecord::WithMessage(msg::kUserRegister);
    record.AddString(tag::kAccount, p.Account);
    // An empty password goes out empty instead of being enciphered.
    record.AddString(tag::kPassword, p.Password.empty() ? Bytes() : cEncryptString(p.Password));
    cOutStream(record, kCipherFixedStream);
  });
}

void TKSDK::Impl::cOutQuery() {
  Guarded("cOutQuery", [&] { cOutStream(TaggedRecord::WithMessage(msg::kUserQuery), kCipherFixedStream); });
}

void TKSDK::Impl::cOutLogon(std::string_view account, std::string_view password) {
  Guarded("cOutLogon", [&] {
    const Properties p = Props();
    TaggedRecord record = TaggedRecord::WithMessage(msg::kUserLogon);
    record.AddString(tag::kUID, p.UID);
    record.AddString(tag::kGlobalCode, cEncryptString(p.Global));
    record.AddString(tag::kAccount, account);
    record.AddString(tag::kPassword, password);
    record.AddBoolean(tag::kApiClient, false);
    record.AddString(tag::kClientVersion, p.Own.ClientVersion);
    record.AddInteger(tag::kStatusMode, kStatusModeAll);
    // Uses the fixed stream cipher when the server chose it. Otherwise the record is sent as RSA
    // under the server's key, which out_cipher reaches through peer_key.
    cOutStream(record, cipher_code == kCipherFixedStream ? kCipherFixedStream : kCipherRSA);
  });
}

void TKSDK::Impl::cOutSecurity() {
  Guarded("cOutSecurity", [&] { cOutStream(TaggedRecord::WithMessage(msg::kSecurity), kCipherFixedStream); });
}

void TKSDK::Impl::cOutChangePassword(std::string_view password) {
  Guarded("cOutChangePassword", [&] {
    TaggedRecord record = TaggedRecord::WithMessage(msg::kPasswordChange);
    record.AddString(tag::kPassword, password);
    // Uses the cipher agreed for this connection.
    cOutStream(record, cipher_code);
  });
}

// ---- handshake: handlers ----

void TKSDK::Impl::cInConnect(const TaggedRecord& record) {
  Guarded("cInConnect", [&] {
    // The exchange lets only the first connect record after a Connect through. A one-shot Register
    // request, or else Query, replaces the cipher exchange, and Register wins when both are set.
    if (!greeting_armed.exchange(false)) return;
    bool do_register = false;
    bool do_query = false;
    {
      std::lock_guard guard(props_lock);
      if (props.Register) {
        props.Register = false;
        do_register = true;
      } else if (props.Query) {
        props.Query = false;
        do_query = true;
      }
    }
    if (do_register) {
      cOutRegister();
      return;
    }
    if (do_query) {
      cOutQuery();
      return;
    }
    Progress(kProgressSecuring);
    std::int32_t method = kCipherNone;
    std::optional<Bytes> public_key;
    std::optional<Bytes> signature;
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == tag::kCipherMethod) method = AsInteger(value);
      if (t == tag::kPublicKey) public_key = Bytes(value);
      if (t == tag::kKeySignature) signature = Bytes(value);
      return true;
    });
    // Stored even when refused, since the link is closed right after. Only codes from kCipherDES
    // to kCipherFixedStream are accepted.
    cipher_code = method;
    // Codes 100 and 101 carry no session cipher; nothing could be exchanged under them.
    if (method < kCipherDES || method > kCipherFixedStream) {
      cWriteLog("Security: The server asked for the unsupported cipher method " + std::to_string(method) +
                ", the connection was closed.");
      Progress(kUnsupportedCipher);
      cForceDisconnect();
      return;
    }
    if (KeyedCode(method)) {
      RsaKey loaded;
      // The key must load and verify against its own signature. The && order loads it before
      // Verify runs.
      const bool verified = public_key && signature && loaded.LoadPublicKey(*public_key) &&
                            loaded.Verify(*public_key, *signature);
      if (!verified) {
        cWriteLog("Security: The server's digital certificate could not be verified, the connection was closed.");
        Progress(kBadServerKey);
        cForceDisconnect();
        return;
      }
      loaded.set_key_size_code(KeySizeToCode(static_cast<int>(loaded.modulus_bytes() * 8)));
      // Installed under send_lock because cOutStream enciphers under that lock.
      std::lock_guard guard(send_lock);
      server_key = std::move(loaded);
    }
    cOutIdentify();
  });
}

// If the logon did not fail, it answers with a host answer kept from a refused connection, taking
// it out, or else with the properties. After a failure with an account required, abort starts
// true, so a missing handler or one that leaves it set means denial. An accepted answer is stored
// enciphered, and the link is closed for RetryLogon to reconnect.
void TKSDK::Impl::cInLogon(const TaggedRecord& record) {
  Guarded("cInLogon", [&] {
    Progress(kProgressAuthenticating);
    const bool account_required = record.cGetBoolean(tag::kAccountRequired);
    const bool logon_failed = record.cGetBoolean(tag::kLogonFailed);
    if (!logon_failed) {
      std::optional<std::pair<std::string, Bytes>> retry;
      {
        std::lock_guard guard(props_lock);
        retry.swap(retry_logon);
      }
      if (retry) {
        cOutLogon(retry->first, retry->second);
        return;
      }
      const Properties p = Props();
      cOutLogon(p.Account, p.Password.empty() ? Bytes() : cEncryptString(p.Password));
      return;
    }
    if (account_required) {
      std::string account;
      std::string password;
      bool abort = true;
      Fire(self.OnClientLogon, "cOnClientLogon", account, password, abort);
      if (!abort) {
        {
          std::lock_guard guard(props_lock);
          retry_logon.emplace(account, password.empty() ? Bytes() : cEncryptString(password));
          retry_connected = false;
        }
        // The plain text is wiped once it has been enciphered into the stored answer.
        std::fill(password.begin(), password.end(), '\0');
        cForceDisconnect();
        return;
      }
    }
    Progress(kProgressDenied);
    cForceDisconnect();
  });
}

void TKSDK::Impl::cInSecurity(const TaggedRecord& record) {
  Guarded("cInSecurity", [&] {
    Progress(kProgressEstablishing);
    std::string uid;
    CipherContext keys;
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      switch (t) {
        // Each key of the wrong length is ignored by CopyKey.
        case tag::kUID: uid.assign(value); break;
        case tag::kDESKey: CopyKey(value, keys.des); break;
        case tag::kDES3Key: CopyKey(value, keys.des3); break;
        case tag::kAESKey: CopyKey(value, keys.aes); break;
        case tag::kRC4Key: keys.session_stream_key.assign(value); break;
        default: break;
      }
      return true;
    });
    // Both directions get the same session keys. in_cipher is changed without a lock because only
    // the dispatching thread uses it; out_cipher is changed under send_lock.
    in_cipher.des = keys.des;
    in_cipher.des3 = keys.des3;
    in_cipher.aes = keys.aes;
    in_cipher.session_stream_key = keys.session_stream_key;
    {
      std::lock_guard guard(send_lock);
      out_cipher.des = keys.des;
      out_cipher.des3 = keys.des3;
      out_cipher.aes = keys.aes;
      out_cipher.session_stream_key = keys.session_stream_key;
    }
    bool changed = false;
    {
      std::lock_guard guard(props_lock);
      // An empty or unchanged UID fires nothing.
      if (!uid.empty() && uid != props.UID) {
        props.UID = uid;
        changed = true;
      }
    }
    if (changed) Fire(self.OnClientUID, "cOnClientUID", uid);
    cOutSecurity();
  });
}

void TKSDK::Impl::cInApproved(const TaggedRecord& record) {
  Guarded("cInApproved", [&] {
    const std::string version(record.cGetString(tag::kServerVersion));
    {
      std::lock_guard guard(props_lock);
      props.ServerVersion = version;
    }
    // A server that is at least kMinimumServerVersion completes the connection. An older one gets
    // the update message and is disconnected. For example, with a minimum of "1.10", a server
    // reporting "1.9" compares as -1 and is refused.
    if (CompareVersions(version, kMinimumServerVersion) >= 0) {
      Progress(kProgressConnected);
      Fire(self.OnClientConnected, "cOnClientConnected");
      return;
    }
    Fire(self.OnServerMessage, "cOnServerMessage", std::string(kServerUpdateRequired));
    cForceDisconnect();
  });
}

void TKSDK::Impl::cInChangePassword() {
  Guarded("cInChangePassword", [&] {
    std::string password;
    Fire(self.OnClientChangePassword, "cOnClientChangePassword", password);
    // An empty answer, including the case of no handler, sends nothing.
    if (password.empty()) return;
    const Bytes enciphered = cEncryptString(password);
    std::fill(password.begin(), password.end(), '\0');
    cOutChangePassword(enciphered);
  });
}

void TKSDK::Impl::cInRegister(const TaggedRecord& record) {
  Guarded("cInRegister", [&] {
    const std::string account(record.cGetString(tag::kAccount));
    const bool registered = record.cGetBoolean(tag::kRegistered);
    Fire(self.OnClientRegister, "cOnClientRegister", account, registered);
    // A registration or query connection ends after its one answer.
    cForceDisconnect();
  });
}

void TKSDK::Impl::cInQuery(const TaggedRecord& record) {
  Guarded("cInQuery", [&] {
    const std::int32_t count = record.cGetInteger(tag::kCount);
    Fire(self.OnClientQuery, "cOnClientQuery", count);
    cForceDisconnect();
  });
}

void TKSDK::Impl::cInMsg(const TaggedRecord& record) {
  Guarded("cInMsg", [&] { Fire(self.OnServerMessage, "cOnServerMessage", std::string(record.cGetString(tag::kText))); });
}

void TKSDK::Impl::cInDisconnect() {
  Guarded("cInDisconnect", [&] { cForceDisconnect(); });
}

}  // namespace tavrel::sdk
