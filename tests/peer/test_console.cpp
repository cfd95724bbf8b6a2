/*
 * Drives the console side of the handshake on the same pattern as the test client: each step
 * method reads or sends one record, ReadAny opens packets with the peer's cipher context, and the
 * transcript is logged until Approved. Unlike the client, it sends no SessionAck, can take over an
 * open socket through Adopt, and reads the global-code flag and the server version from
 * UserConnect. Identify carries the console version and attaches a key only when asked, and a
 * UserDisconnect only raises a flag. RunConsoleHandshake runs the steps on an existing console, so
 * a connected or an adopted one can use it.
 */
#include "tests/peer/test_console.h"

#include <algorithm>

#include "protocol/envelope.h"
#include "protocol/string_cipher.h"

namespace tavrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

namespace tag {
inline constexpr std::int32_t kText = 16, kCipherMethod = 101, kGlobalCodeSet = 104, kPublicKey = 106, kDESKey = 107,
                              kDES3Key = 108, kAESKey = 109, kRC4Key = 110, kKeySignature = 111, kAccount = 112,
                              kPassword = 113, kAccountRequired = 114, kVersion = 115;
}

// The same inclusive range as the client's: codes inside it trigger the key checks in ReadConnect
// and SendIdentify.
bool IsBlockCipher(std::int32_t code) { return code >= kCipherDES && code <= kCipherSessionStream; }

}  // namespace

const char* ConsoleOutcomeName(ConsoleOutcome outcome) {
  switch (outcome) {
    case ConsoleOutcome::kApproved: return "approved";
    case ConsoleOutcome::kDisconnected: return "disconnected";
    case ConsoleOutcome::kBadServerKey: return "bad server key";
    case ConsoleOutcome::kClosed: return "closed";
    case ConsoleOutcome::kTimeout: return "timeout";
  }
  return "?";
}

// Connects with no receive buffer or source address. The handshake is left to the caller.
std::unique_ptr<TestConsole> TestConsole::Connect(const std::string& host, int port, ConsoleOptions options) {
  auto peer = TestPeer::Connect(host, port);
  if (!peer) return nullptr;
  return std::unique_ptr<TestConsole>(new TestConsole(std::move(peer), options));
}

// Wraps an already open descriptor; null when TestPeer::Adopt refuses it.
std::unique_ptr<TestConsole> TestConsole::Adopt(int fd, ConsoleOptions options) {
  auto peer = TestPeer::Adopt(fd);
  if (!peer) return nullptr;
  return std::unique_ptr<TestConsole>(new TestConsole(std::move(peer), options));
}

TestConsole::TestConsole(std::unique_ptr<TestPeer> peer, ConsoleOptions options)
    : peer_(std::move(peer)), options_(options) {}

TestConsole::~TestConsole() = default;

// Unlike the client, passes no line size to SendRecord.
bool TestConsole::SendStep(const TaggedRecord& record, std::int32_t code) {
  const bool sent = peer_->SendRecord(record, code);
  if (sent && in_handshake_) transcript_.push_back({'C', record.MessageNumber(), CipherMarkerFor(code)});
  return sent;
}

// Drops packets that fail to open or are shorter than 8 bytes within one overall deadline, and
// consumes the message number from the record.
std::optional<ConsoleReceived> TestConsole::ReadAny(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto packet = peer_->ReadPacket(Left(deadline));
    if (!packet) return std::nullopt;
    OpenedPacket opened = OpenPacket(*packet, peer_->cipher());
    if (opened.status != OpenedPacket::Status::kOk || opened.record.size() < 8) continue;
    ConsoleReceived received;
    received.marker = opened.marker;
    received.record = TaggedRecord(std::move(opened.record));
    received.number = received.record.ExtractInteger();
    if (in_handshake_) transcript_.push_back({'S', received.number, received.marker});
    return received;
  }
}

// disconnected_ is never reset, so once a UserDisconnect has been seen, disconnected() stays true.
bool TestConsole::NoteNotice(const ConsoleReceived& received) {
  if (received.number == console_msg::kMsg) last_msg_ = received.record.cGetString(tag::kText);
  if (received.number != console_msg::kUserDisconnect) return false;
  disconnected_ = true;
  return true;
}

bool TestConsole::ReadConnect() {
  const auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    auto received = ReadAny(Left(deadline));
    if (!received) return false;
    if (received->number != console_msg::kUserConnect) continue;
    const TaggedRecord& r = received->record;
    cipher_code_ = r.cGetInteger(tag::kCipherMethod);
    // Read before the cipher check, so these values are set for every cipher code, not only block
    // ones.
    global_code_set_ = r.cGetBoolean(tag::kGlobalCodeSet);
    server_version_ = r.cGetString(tag::kVersion);
    if (!IsBlockCipher(cipher_code_)) return true;
    const auto key = r.cGetStream(tag::kPublicKey);
    const auto signature = r.cGetStream(tag::kKeySignature);
    // The size code is always 2; the console ignores any size item in UserConnect.
    server_key_.set_key_size_code(2);
    RsaKey verifier;
    server_key_verified_ = key && signature && verifier.LoadPublicKey(*key) && verifier.Verify(*key, *signature) &&
                           server_key_.LoadPublicKey(*key);
    if (server_key_verified_) peer_->cipher().peer_key = &server_key_;
    return server_key_verified_;
  }
}

// The version is always sent. With send_key false, a block cipher session still sends Identify,
// just without key or signature.
bool TestConsole::SendIdentify() {
  TaggedRecord identify = TaggedRecord::WithMessage(console_msg::kIdentify);
  identify.AddString(tag::kVersion, options_.console_version);
  if (IsBlockCipher(cipher_code_) && options_.send_key) {
    // The server's key size wins when a key is loaded; for example, with no server key and
    // key_bits 1024 a 1024-bit pair is generated.
    const int bits = server_key_.has_public() ? server_key_.key_bits() : options_.key_bits;
    if (!own_key_.has_private() || own_key_.key_bits() != bits) {
      own_key_.set_key_size_code(KeySizeToCode(bits));
      if (!own_key_.Generate()) return false;
    }
    const Bytes key = own_key_.PublicKeyBytes();
    const auto signature = own_key_.Sign(key);
    if (key.empty() || !signature) return false;
    identify.AddStream(tag::kPublicKey, key).AddStream(tag::kKeySignature, *signature);
    peer_->cipher().own_key = &own_key_;
  }
  return SendStep(identify, kCipherFixedStream);
}

// Unlike the client's version, this stops with false on a UserDisconnect and discards other
// records instead of holding them.
bool TestConsole::ReadLogonRequest() {
  const auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    auto received = ReadAny(Left(deadline));
    if (!received || NoteNotice(*received)) return false;
    if (received->number != console_msg::kUserLogon) continue;
    // Kept as the value of tag 114 in the server's request.
    account_required_ = received->record.cGetBoolean(tag::kAccountRequired);
    return true;
  }
}

bool TestConsole::SendLogon(const std::string& account, const std::string& password) {
  TaggedRecord logon = TaggedRecord::WithMessage(console_msg::kUserLogon);
  logon.AddString(tag::kAccount, account).AddString(tag::kPassword, password.empty() ? Bytes{} : cEncryptString(password));
  // Only account and password are sent; an empty password goes as empty bytes rather than through
  // the string cipher.
  return SendStep(logon, cipher_code_ == kCipherFixedStream ? kCipherFixedStream : kCipherRSA);
}

// Any Security record counts as success; the keys are copied only when their lengths match the
// cipher's arrays, and session_key_ keeps the last one present.
ConsoleOutcome TestConsole::ReadSecurity() {
  const auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    auto received = ReadAny(Left(deadline));
    if (!received) return peer_->closed() ? ConsoleOutcome::kClosed : ConsoleOutcome::kTimeout;
    if (NoteNotice(*received)) return ConsoleOutcome::kDisconnected;
    if (received->number != console_msg::kSecurity) continue;
    TaggedRecord& r = received->record;
    CipherContext& cipher = peer_->cipher();
    if (auto key = r.cGetStream(tag::kDESKey); key && key->size() == cipher.des.size()) {
      std::copy(key->begin(), key->end(), cipher.des.begin());
      session_key_ = *key;
    }
    if (auto key = r.cGetStream(tag::kDES3Key); key && key->size() == cipher.des3.size()) {
      std::copy(key->begin(), key->end(), cipher.des3.begin());
      session_key_ = *key;
    }
    if (auto key = r.cGetStream(tag::kAESKey); key && key->size() == cipher.aes.size()) {
      std::copy(key->begin(), key->end(), cipher.aes.begin());
      session_key_ = *key;
    }
    if (r.Has(tag::kRC4Key)) {
      cipher.session_stream_key = r.cGetString(tag::kRC4Key);
      session_key_ = cipher.session_stream_key;
    }
    return ConsoleOutcome::kApproved;
  }
}

bool TestConsole::SendSecurityAck() {
  return SendStep(TaggedRecord::WithMessage(console_msg::kSecurity), kCipherFixedStream);
}

ConsoleOutcome TestConsole::ReadApproved() {
  const auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    auto received = ReadAny(Left(deadline));
    if (!received) return peer_->closed() ? ConsoleOutcome::kClosed : ConsoleOutcome::kTimeout;
    if (NoteNotice(*received)) return ConsoleOutcome::kDisconnected;
    if (received->number != console_msg::kApproved) {
      // Records that arrive before Approved are held for later Read calls; unlike the client,
      // Approved itself is not stored.
      Hold(std::move(*received));
      continue;
    }
    in_handshake_ = false;
    return ConsoleOutcome::kApproved;
  }
}

bool TestConsole::Send(const TaggedRecord& record) { return Send(record, cipher_code_); }

bool TestConsole::Send(const TaggedRecord& record, std::int32_t cipher_code) { return SendStep(record, cipher_code); }

bool TestConsole::WaitClosed(std::chrono::milliseconds timeout) { return peer_->WaitClosed(timeout); }

void TestConsole::Close() { peer_->Close(); }

// The steps run in a fixed order, and the first failure decides the outcome. A failed send,
// including an Identify whose key generation failed, is reported as kClosed.
ConsoleOutcome RunConsoleHandshake(TestConsole& console, const std::string& account, const std::string& password) {
  if (!console.ReadConnect()) {
    if (console.peer().closed()) return ConsoleOutcome::kClosed;
    // A nonzero cipher code is taken to mean UserConnect arrived but its key did not verify; zero
    // means nothing arrived in time.
    return console.cipher_code() != 0 ? ConsoleOutcome::kBadServerKey : ConsoleOutcome::kTimeout;
  }
  if (!console.SendIdentify()) return ConsoleOutcome::kClosed;
  if (!console.ReadLogonRequest()) {
    if (console.disconnected()) return ConsoleOutcome::kDisconnected;
    return console.peer().closed() ? ConsoleOutcome::kClosed : ConsoleOutcome::kTimeout;
  }
  if (!console.SendLogon(account, password)) return ConsoleOutcome::kClosed;
  const ConsoleOutcome security = console.ReadSecurity();
  if (security != ConsoleOutcome::kApproved) return security;
  if (!console.SendSecurityAck()) return ConsoleOutcome::kClosed;
  return console.ReadApproved();
}

std::unique_ptr<TestConsole> ConsoleLogon(const std::string& host, int port, const std::string& account,
                                          const std::string& password, ConsoleOptions options,
                                          ConsoleOutcome* outcome) {
  ConsoleOutcome ignored = ConsoleOutcome::kTimeout;
  // With no outcome pointer, the result goes to a local. Only a refused connection returns null;
  // otherwise the console comes back wherever the handshake stopped.
  ConsoleOutcome& result = outcome != nullptr ? *outcome : ignored;
  auto console = TestConsole::Connect(host, port, options);
  if (!console) return nullptr;
  result = RunConsoleHandshake(*console, account, password);
  return console;
}

}  // namespace tavrel::testing
