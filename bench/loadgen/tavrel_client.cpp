/*
 * Runs one client's logon handshake and the key cache that all clients of a run share. OnConnected
 * sends an unenciphered SessionAck; each received line is split, joined into a packet, opened with
 * the session cipher, and its leading integer is dispatched by HandleRecord according to the
 * current stage. SharedKeys keeps the verified server key and one own key pair under a mutex, so
 * clients reuse them instead of repeating RSA work. Fail keeps the first reason and closes;
 * OnClosed always tells the role, after a failure too.
 */
#include "bench/loadgen/tavrel_client.h"

#include <algorithm>

namespace tavrel::loadgen {
namespace {

// The key exchange in UserConnect is done only for codes in the range from kCipherDES to
// kCipherSessionStream.
bool IsBlockCipher(std::int32_t code) { return code >= kCipherDES && code <= kCipherSessionStream; }

// Copies only a stream of exactly N bytes. For N of 8, a 7-byte value returns false and leaves the
// key array as it was.
template <std::size_t N>
bool CopyKey(const TaggedRecord& record, std::int32_t tag, std::array<std::uint8_t, N>& key) {
  const auto value = record.cGetStream(tag);
  if (!value || value->size() != N) return false;
  std::copy(value->begin(), value->end(), key.begin());
  return true;
}

}  // namespace

// The lock is held for the whole call, so concurrent clients load and verify a given key once.
// Different key bytes replace the cache, and a failed load or verification returns null and leaves
// the cache unchanged.
std::shared_ptr<const RsaKey> SharedKeys::ServerKey(ByteView key, ByteView signature) {
  std::lock_guard guard(lock_);
  if (server_key_ && key == server_key_bytes_) return server_key_;
  auto loaded = std::make_shared<RsaKey>();
  if (!loaded->LoadPublicKey(key) || !loaded->Verify(key, signature)) return nullptr;
  server_key_bytes_ = Bytes(key);
  server_key_ = std::move(loaded);
  return server_key_;
}

// A new pair is generated only when the requested size differs from the cached one. Generation
// happens under the lock, so other clients wait rather than each making a pair. On failure, null
// is returned and the earlier pair is kept.
std::shared_ptr<const SharedKeys::Own> SharedKeys::OwnKey(int bits) {
  std::lock_guard guard(lock_);
  if (own_ && own_->key->key_bits() == bits) return own_;
  auto key = std::make_shared<RsaKey>();
  key->set_key_size_code(KeySizeToCode(bits));
  if (!key->Generate()) return nullptr;
  auto own = std::make_shared<Own>();
  own->public_key = key->PublicKeyBytes();
  const auto signature = key->Sign(own->public_key);
  if (own->public_key.empty() || !signature) return nullptr;
  own->signature = *signature;
  own->key = std::move(key);
  own_ = std::move(own);
  return own_;
}

TavrelClient::TavrelClient(Worker& worker, ClientSettings settings, SharedKeys& keys, Role& role,
                           std::uint64_t index)
    : Connection(worker),
      settings_(std::move(settings)),
      keys_(keys),
      role_(role),
      index_(index),
      packet_ids_(0x9E3779B97F4A7C15ull ^ (index * 0xBF58476D1CE4E5B9ull)) {}

void TavrelClient::Send(const TaggedRecord& record) { Send(record, cipher_code_); }

void TavrelClient::Send(const TaggedRecord& record, std::int32_t cipher_code) {
  Bytes packet = record.bytes();
  if (!cEncryptNetSum(packet, cipher_code, cipher_)) {
    Fail("a record could not be enciphered");
    return;
  }
  // Chunks are kept kChunkReserve below the packet size to leave room for framing.
  Write(FrameLines(packet, packet_ids_.Next(), kDefaultPacketSize - kChunkReserve));
}

void TavrelClient::OnConnected() {
  stage_ = Stage::kAwaitConnect;
  // No cipher is agreed yet, so the first record goes out unenciphered.
  Send(TaggedRecord::WithMessage(msg::kSessionAck), kCipherNone);
}

void TavrelClient::OnData(ByteView data) {
  const bool ok = reader_.Feed(data, [this](ByteView line) {
    // Lines still buffered after a close are dropped.
    if (!open()) return;
    const auto split = SplitPacketLine(line);
    if (!split) return;
    auto packet = joiner_.Add(split->id, split->chunk);
    if (!packet) return;
    OpenedPacket opened = OpenPacket(*packet, cipher_);
    // A packet that does not open, or is shorter than 8 bytes, is skipped without ending the
    // session.
    if (opened.status != OpenedPacket::Status::kOk || opened.record.size() < 8) return;
    TaggedRecord record(std::move(opened.record));
    const std::int32_t number = record.ExtractInteger();
    HandleRecord(number, record);
  });
  if (!ok) Fail("a line without end");
}

void TavrelClient::OnClosed() {
  // A close before kReady counts as a handshake failure, while a close after kReady keeps the
  // stage.
  if (stage_ != Stage::kReady && stage_ != Stage::kFailed) {
    stage_ = Stage::kFailed;
    if (failure_.empty()) failure_ = "closed during the handshake";
  }
  role_.OnClosed(*this);
}

void TavrelClient::Fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  // A ready session stays kReady when it fails, so its stage still shows that logon succeeded.
  if (stage_ != Stage::kReady) stage_ = Stage::kFailed;
  Close();
}

void TavrelClient::HandleRecord(std::int32_t number, TaggedRecord& record) {
  // Before kReady a UserDisconnect is a refusal; once ready, it goes to the role like any other
  // record.
  if (number == msg::kUserDisconnect && stage_ != Stage::kReady) {
    Fail("refused by the server");
    return;
  }
  switch (stage_) {
    case Stage::kAwaitConnect: {
      if (number != msg::kUserConnect) return;
      cipher_code_ = record.cGetInteger(tag::kCipherMethod);
      TaggedRecord identify = TaggedRecord::WithMessage(msg::kIdentify);
      if (IsBlockCipher(cipher_code_)) {
        const auto key = record.cGetStream(tag::kPublicKey);
        const auto signature = record.cGetStream(tag::kKeySignature);
        if (key && signature) server_key_ = keys_.ServerKey(*key, *signature);
        if (!server_key_) {
          Fail("the server's key did not verify");
          return;
        }
        // The own key pair is requested at the size of the server's key.
        own_ = keys_.OwnKey(server_key_->key_bits());
        if (!own_) {
          Fail("no key pair of our own");
          return;
        }
        cipher_.peer_key = server_key_.get();
        cipher_.own_key = own_->key.get();
        identify.AddStream(tag::kPublicKey, own_->public_key).AddStream(tag::kKeySignature, own_->signature);
      }
      stage_ = Stage::kAwaitLogonRequest;
      // Identify always goes out under the fixed stream cipher, whatever code the server chose.
      Send(identify, kCipherFixedStream);
      return;
    }
    case Stage::kAwaitLogonRequest: {
      if (number != msg::kUserLogon) return;
      TaggedRecord logon = TaggedRecord::WithMessage(msg::kUserLogon);
      logon.AddString(tag::kUID, settings_.uid)
          .AddString(tag::kGlobalCode, Bytes{})
          .AddString(tag::kAccount, Bytes{})
          .AddString(tag::kPassword, Bytes{})
          .AddBoolean(tag::kApiClient, false)
          .AddString(tag::kClientVersion, kClientVersion)
          .AddInteger(tag::kStatusMode, settings_.status_mode);
      stage_ = Stage::kAwaitSecurity;
      // The logon is enciphered with RSA unless the server chose the fixed stream cipher.
      Send(logon, cipher_code_ == kCipherFixedStream ? kCipherFixedStream : kCipherRSA);
      return;
    }
    case Stage::kAwaitSecurity: {
      if (number == msg::kUserLogon && record.cGetBoolean(tag::kLogonFailed)) {
        Fail("logon failed");
        return;
      }
      if (number != msg::kSecurity) return;
      // The fixed stream cipher needs no session key. Any code outside the cases below stays
      // unkeyed and fails.
      bool keyed = cipher_code_ == kCipherFixedStream;
      switch (cipher_code_) {
        case kCipherDES: keyed = CopyKey(record, tag::kDESKey, cipher_.des); break;
        case kCipherTripleDES: keyed = CopyKey(record, tag::kDES3Key, cipher_.des3); break;
        case kCipherAES: keyed = CopyKey(record, tag::kAESKey, cipher_.aes); break;
        case kCipherSessionStream:
          cipher_.session_stream_key = record.cGetString(tag::kRC4Key);
          keyed = !cipher_.session_stream_key.empty();
          break;
        default: break;
      }
      if (!keyed) {
        Fail("Security carried no session key");
        return;
      }
      stage_ = Stage::kAwaitApproved;
      // The acknowledgement still uses the fixed stream; later sends without a code use
      // cipher_code_ and the key just stored.
      Send(TaggedRecord::WithMessage(msg::kSecurity), kCipherFixedStream);
      return;
    }
    case Stage::kAwaitApproved:
      if (number != msg::kApproved) return;
      stage_ = Stage::kReady;
      role_.OnApproved(*this);
      return;
    case Stage::kReady:
      role_.OnRecord(*this, number, record);
      return;
    case Stage::kConnecting:
    case Stage::kFailed:
      return;
  }
}

}  // namespace tavrel::loadgen
