/*
 * Drives the client side of the logon handshake over a TestPeer, one step per method, and then
 * sends and reads records under the session cipher. ReadAny opens each packet with the peer's
 * cipher context and, while in_handshake_ is set, logs every successful send and every opened
 * record to transcript_. The steps depend on their order: ReadConnect sets the cipher code and
 * points the cipher context at the verified server key, SendIdentify points it at the own key, and
 * ReadSecurity copies the session keys into it. Logon runs the steps in order and reports where
 * they stopped.
 */
#include "tests/peer/test_client.h"

#include <algorithm>

#include "protocol/envelope.h"
#include "protocol/string_cipher.h"

namespace tavrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

namespace tag {
// UserConnect
inline constexpr std::int32_t kCipherMethod = 101, kPublicKey = 106, kKeySignature = 111, kKeySizeCode = 112;
// Identify and UserLogon
inline constexpr std::int32_t kAccountLogon = 114, kGlobalCode = 100, kUID = 102, kAccount = 112, kPassword = 113,
                              kApiClient = 123, kClientVersion = 131, kStatusMode = 136, kLogonFailed = 137;
// Security
inline constexpr std::int32_t kDESKey = 107, kDES3Key = 108, kAESKey = 109, kRC4Key = 110;
// Msg and UserDisconnect
inline constexpr std::int32_t kText = 16, kKeepLocation = 132;
}  // namespace tag

// Codes in this inclusive range need the RSA key exchange in ReadConnect and SendIdentify; any
// other code skips both.
bool IsBlockCipher(std::int32_t code) { return code >= kCipherDES && code <= kCipherSessionStream; }

}  // namespace

// Every enumerator has a case; "?" is only reached by a value cast from outside the enum.
const char* OutcomeName(LogonOutcome outcome) {
  switch (outcome) {
    case LogonOutcome::kApproved: return "approved";
    case LogonOutcome::kLogonFailed: return "logon failed";
    case LogonOutcome::kDisconnected: return "disconnected";
    case LogonOutcome::kBadServerKey: return "bad server key";
    case LogonOutcome::kClosed: return "closed";
    case LogonOutcome::kTimeout: return "timeout";
  }
  return "?";
}

// SessionAck goes out under kCipherNone because no key is known yet; the client is returned
// whether or not that send succeeds.
std::unique_ptr<TestClient> TestClient::Connect(const std::string& host, int port, ClientOptions options) {
  auto peer = TestPeer::Connect(host, port, options.receive_buffer, options.source_address);
  if (!peer) return nullptr;
  std::unique_ptr<TestClient> client(new TestClient(std::move(peer), options));
  if (options.send_session_ack) client->SendStep(TaggedRecord::WithMessage(client_msg::kSessionAck), kCipherNone);
  return client;
}

TestClient::TestClient(std::unique_ptr<TestPeer> peer, ClientOptions options)
    : peer_(std::move(peer)), options_(options) {}

TestClient::~TestClient() = default;

// Only sends that succeed are logged, with the marker derived from the cipher code, so the
// transcript shows what the server could have seen.
bool TestClient::SendStep(const TaggedRecord& record, std::int32_t code) {
  const bool sent = peer_->SendRecord(record, code, options_.line_bytes);
  if (sent && in_handshake_) transcript_.push_back({'C', record.MessageNumber(), CipherMarkerFor(code)});
  return sent;
}

// One deadline covers every retry, so packets that do not open or are shorter than 8 bytes are
// dropped without stretching the wait. ExtractInteger consumes the message number, which leaves
// the record positioned after it.
std::optional<Received> TestClient::ReadAny(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto packet = peer_->ReadPacket(Left(deadline));
    if (!packet) return std::nullopt;
    OpenedPacket opened = OpenPacket(*packet, peer_->cipher());
    if (opened.status != OpenedPacket::Status::kOk || opened.record.size() < 8) continue;
    Received received;
    received.marker = opened.marker;
    received.record = TaggedRecord(std::move(opened.record));
    received.number = received.record.ExtractInteger();
    if (in_handshake_) transcript_.push_back({'S', received.number, received.marker});
    return received;
  }
}

// last_msg_ is overwritten by each Msg; any other number leaves both fields untouched.
bool TestClient::NoteNotice(const Received& received) {
  if (received.number == client_msg::kMsg) last_msg_ = received.record.cGetString(tag::kText);
  if (received.number != client_msg::kUserDisconnect) return false;
  // A missing KeepLocation counts as true on the client.
  keep_location_ = received.record.Has(tag::kKeepLocation) ? received.record.cGetBoolean(tag::kKeepLocation) : true;
  return true;
}

// Records other than UserConnect are discarded rather than held. For a code outside the block
// range it returns true with server_key_verified_ false.
bool TestClient::ReadConnect() {
  const auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    auto received = ReadAny(Left(deadline));
    if (!received) return false;
    if (received->number != client_msg::kUserConnect) continue;
    const TaggedRecord& r = received->record;
    cipher_code_ = r.cGetInteger(tag::kCipherMethod);
    if (!IsBlockCipher(cipher_code_)) {
      server_key_verified_ = false;
      return true;
    }
    const auto key = r.cGetStream(tag::kPublicKey);
    const auto signature = r.cGetStream(tag::kKeySignature);
    // The key size from KeySizeCode, 512 bits when the server sends none.
    server_key_.set_key_size_code(r.Has(tag::kKeySizeCode) ? KeySizeToCode(r.cGetInteger(tag::kKeySizeCode)) : 2);
    RsaKey verifier;
    // The signature is checked with a throwaway key loaded from the same key bytes; only if that
    // check passes is the key loaded into server_key_, whose address the cipher context then
    // keeps.
    server_key_verified_ = key && signature && verifier.LoadPublicKey(*key) && verifier.Verify(*key, *signature) &&
                           server_key_.LoadPublicKey(*key);
    if (server_key_verified_) peer_->cipher().peer_key = &server_key_;
    return server_key_verified_;
  }
}

// The own pair is regenerated only when it has no private key or its size differs from the
// server's, for example a held 512-bit pair against a 1024-bit server key. Identify always goes
// out under kCipherFixedStream.
bool TestClient::SendIdentify() {
  TaggedRecord identify = TaggedRecord::WithMessage(client_msg::kIdentify);
  if (IsBlockCipher(cipher_code_)) {
    const int server_bits = server_key_.key_bits();
    if (!own_key_.has_private() || own_key_.key_bits() != server_bits) {
      own_key_.set_key_size_code(KeySizeToCode(server_bits));
      if (!own_key_.Generate()) return false;
    }
    const Bytes key = own_key_.PublicKeyBytes();
    const auto signature = own_key_.Sign(key);
    if (key.empty() || !signature) return false;
    identify.AddStream(tag::kPublicKey, key).AddStream(tag::kKeySignature, *signature);
    peer_->cipher().own_key = &own_key_;
  }
  // Tag 114 is added only when requested, never as false.
  if (options_.account_logon) identify.AddBoolean(tag::kAccountLogon, true);
  return SendStep(identify, kCipherFixedStream);
}

// ReadUntil holds every other record for later Read calls and passes each one through NoteNotice,
// so a UserDisconnect that arrives here still sets last_keep_location().
bool TestClient::ReadLogonRequest() {
  auto received = ReadUntil(client_msg::kUserLogon, options_.timeout);
  return received.has_value();
}

bool TestClient::SendLogon(const std::string& uid, const std::string& account, const std::string& password,
                           const std::string& global_code) {
  // Stored before sending, so uid() reports this UID until Security supplies another.
  uid_ = uid;
  TaggedRecord logon = TaggedRecord::WithMessage(client_msg::kUserLogon);
  logon.AddString(tag::kUID, uid)
      .AddString(tag::kGlobalCode, global_code.empty() ? Bytes{} : cEncryptString(global_code))
      .AddString(tag::kAccount, account)
      .AddString(tag::kPassword, password.empty() ? Bytes{} : cEncryptString(password))
      .AddBoolean(tag::kApiClient, options_.api_client)
      .AddString(tag::kClientVersion, options_.client_version)
      .AddInteger(tag::kStatusMode, options_.status_mode);
  // Any session code other than kCipherFixedStream sends under kCipherRSA, which needs the server
  // key set by ReadConnect.
  return SendStep(logon, cipher_code_ == kCipherFixedStream ? kCipherFixedStream : kCipherRSA);
}

// Returns kApproved as soon as Security arrives; the final approval is left to ReadApproved.
// Records that match none of the cases are dropped, and a UserLogon without LogonFailed is
// skipped.
LogonOutcome TestClient::ReadSecurity() {
  const auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    auto received = ReadAny(Left(deadline));
    if (!received) return peer_->closed() ? LogonOutcome::kClosed : LogonOutcome::kTimeout;
    if (NoteNotice(*received)) return LogonOutcome::kDisconnected;
    if (received->number == client_msg::kUserLogon) {
      if (received->record.cGetBoolean(tag::kLogonFailed)) return LogonOutcome::kLogonFailed;
      continue;
    }
    if (received->number != client_msg::kSecurity) continue;
    TaggedRecord& r = received->record;
    const Bytes uid = r.cGetString(tag::kUID);
    // An empty UID item keeps the UID that was sent.
    if (!uid.empty()) uid_ = uid;
    CipherContext& cipher = peer_->cipher();
    // A key is taken only when its length matches the cipher's array. When several are present,
    // session_key_ ends up holding the last one in the order DES, DES3, AES, RC4.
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
    return LogonOutcome::kApproved;
  }
}

bool TestClient::SendSecurityAck() {
  return SendStep(TaggedRecord::WithMessage(client_msg::kSecurity), kCipherFixedStream);
}

LogonOutcome TestClient::ReadApproved() {
  const auto deadline = Clock::now() + options_.timeout;
  for (;;) {
    auto received = ReadAny(Left(deadline));
    if (!received) return peer_->closed() ? LogonOutcome::kClosed : LogonOutcome::kTimeout;
    if (NoteNotice(*received)) return LogonOutcome::kDisconnected;
    if (received->number != client_msg::kApproved) {
      // Held records come back in order from later Read calls, so traffic sent ahead of Approved
      // is not lost.
      Hold(std::move(*received));
      continue;
    }
    approved_ = std::move(*received);
    // Ends transcript logging; records sent or read after this point are not logged.
    in_handshake_ = false;
    return LogonOutcome::kApproved;
  }
}

// Before ReadConnect this uses the initial code 100.
bool TestClient::Send(const TaggedRecord& record) { return Send(record, cipher_code_); }

bool TestClient::Send(const TaggedRecord& record, std::int32_t cipher_code) { return SendStep(record, cipher_code); }

// The status is taken by value, so filling in the UID leaves the caller's record unchanged.
bool TestClient::SendStatus(StatusRecord status) {
  if (status.uid.empty()) status.uid = uid_;
  return Send(BuildStatus(status));
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) { return peer_->WaitClosed(timeout); }

void TestClient::Close() { peer_->Close(); }

std::unique_ptr<TestClient> Logon(const std::string& host, int port, const std::string& uid, const std::string& account,
                                  const std::string& password, const std::string& global_code, ClientOptions options,
                                  LogonOutcome* outcome) {
  LogonOutcome ignored = LogonOutcome::kTimeout;
  // With no outcome pointer, results go to a local variable so the steps below can always assign.
  LogonOutcome& result = outcome != nullptr ? *outcome : ignored;
  auto client = TestClient::Connect(host, port, options);
  if (!client) return nullptr;
  result = LogonOutcome::kTimeout;
  if (!client->ReadConnect()) {
    if (client->peer().closed()) result = LogonOutcome::kClosed;
    else if (client->cipher_code() != 100) result = LogonOutcome::kBadServerKey;
    return client;
  }
  if (!client->SendIdentify() || !client->ReadLogonRequest()) {
    result = client->peer().closed() ? LogonOutcome::kClosed : LogonOutcome::kTimeout;
    // The optional is tested for presence, not for its value, so any UserDisconnect seen while
    // waiting yields kDisconnected, even one with KeepLocation false.
    if (client->last_keep_location()) result = LogonOutcome::kDisconnected;
    return client;
  }
  // A failed send leaves the result at kTimeout.
  if (!client->SendLogon(uid, account, password, global_code)) return client;
  result = client->ReadSecurity();
  if (result != LogonOutcome::kApproved) return client;
  if (!client->SendSecurityAck()) {
    result = LogonOutcome::kClosed;
    return client;
  }
  result = client->ReadApproved();
  return client;
}

// identity fills both identity and logon_user; host name, address and status time are fixed
// values.
StatusRecord MakeStatus(const std::string& uid, std::int32_t code, const std::string& text, const std::string& identity,
                        const std::string& version) {
  StatusRecord status;
  status.uid = uid;
  status.status_code = code;
  status.status_text = text;
  status.identity = identity;
  status.logon_user = identity;
  status.computer_name = "TESTHOST";
  status.ip_address = "127.0.0.1";
  status.client_version = version;
  status.status_time = 45000.5;
  return status;
}

}  // namespace tavrel::testing
