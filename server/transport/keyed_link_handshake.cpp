/*
 * Carries out the key exchange of a server link. The peer's public key is loaded, checked against
 * a signature made with that same key over its own bytes, and kept as the session's RSA object.
 * The peer's session keys are taken from its security record into the session, and this server's
 * own public key, signature and session key are added to outgoing records. A received packet is
 * opened by checking its net sum, cutting its marker item and deciphering it with the session's
 * keys, or with this server's key pair for RSA. Session state is touched only under the session
 * table lock, and key fields only with the session's cipher or decipher lock also held.
 */
#include "server/transport/keyed_link_handshake.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>

#include "protocol/envelope.h"
#include "protocol/rsa_key.h"
#include "server/base/session_table.h"
#include "server/transport/server_context.h"

namespace tavrel::server {
namespace {

constexpr int kPeerKeySizeCode = 2;  // 512 bits until the key itself says otherwise
// The key items of the security records of pipes and the audit link.
constexpr std::int32_t kDESKeyTag = 107, kDES3KeyTag = 108, kAESKeyTag = 109, kRC4KeyTag = 110;

}  // namespace

// Any code from kCipherDES to kCipherSessionStream, inclusive, counts as keyed.
bool IsKeyedCipher(std::int32_t code) { return code >= kCipherDES && code <= kCipherSessionStream; }

PeerKeyCheck TakePeerKey(ServerContext& ctx, const Bytes& key_bytes, const std::optional<Bytes>& signature,
                         std::string_view session_id) {
  auto key = std::make_shared<RsaKey>();
  key->set_key_size_code(kPeerKeySizeCode);
  if (!key->LoadPublicKey(key_bytes)) return PeerKeyCheck::kBadKey;
  // An absent signature and one whose length is not exactly the modulus size both give
  // kNoSignature, before any verification is tried.
  if (!signature || signature->size() != key->modulus_bytes()) return PeerKeyCheck::kNoSignature;
  if (!key->Verify(key_bytes, *signature)) return PeerKeyCheck::kBadSignature;
  auto lock = ctx.sessions().Lock();
  TSession* session = ctx.sessions().cSearchSession(session_id);
  // A session that ended during the checks gives kBadKey, the same result as a key that would not
  // load.
  if (session == nullptr) return PeerKeyCheck::kBadKey;
  // The RSA object is swapped under CipherLock, taken while the table lock is still held.
  std::lock_guard cipher_lock(session->CipherLock);
  session->RSA = std::move(key);
  return PeerKeyCheck::kPassed;
}

PeerKeyItems ReadPeerKeyItems(const TaggedRecord& record, KeyTags tags) {
  PeerKeyItems items;
  // A later pair with the same tag overwrites an earlier one, so the key and the signature may
  // come from different pairs.
  record.ForEachPair([&](std::int32_t t, ByteView value) {
    if (t == tags.key) items.key = Bytes(value);
    else if (t == tags.signature) items.signature = Bytes(value);
    return true;
  });
  return items;
}

std::optional<std::int32_t> PeerCipherOf(ServerContext& ctx, const std::string& session_id) {
  auto lock = ctx.sessions().Lock();
  const TSession* session = ctx.sessions().cSearchSession(session_id);
  if (session == nullptr) return std::nullopt;
  return session->CipherMethod;
}

bool KeysShown(std::int32_t own, std::int32_t peer) { return IsKeyedCipher(own) || IsKeyedCipher(peer); }

bool PeerKeyAccepted(ServerContext& ctx, const std::string& session_id, const std::function<void()>& prepare_certificate,
                     const std::function<PeerKeyItems()>& read) {
  if (prepare_certificate) prepare_certificate();
  const PeerKeyItems items = read();
  // A missing key fails without calling TakePeerKey; a missing signature reaches it and fails
  // there with kNoSignature.
  return items.key && TakePeerKey(ctx, *items.key, items.signature, session_id) == PeerKeyCheck::kPassed;
}

bool AddShownKey(ServerContext& ctx, TaggedRecord& record, bool shown, KeyTags tags,
                 const std::function<void()>& prepare_certificate) {
  // When keys are not shown, nothing is added, the prepare hook is not run, and the call succeeds.
  if (!shown) return true;
  if (prepare_certificate) prepare_certificate();
  return AddOwnPublicKey(ctx, record, tags.key, tags.signature);
}

TaggedRecord SecurityRecord(ServerContext& ctx, std::int32_t number, std::int32_t encrypt) {
  TaggedRecord out = TaggedRecord::WithMessage(number);
  // A cipher without a session key adds nothing, which leaves only the message number.
  AddOwnSessionKey(ctx, out, encrypt);
  return out;
}

// For example, kCipherAES gives kCipherRSA, and any unkeyed code gives kCipherFixedStream.
std::int32_t SecurityCipher(std::int32_t encrypt) { return IsKeyedCipher(encrypt) ? kCipherRSA : kCipherFixedStream; }

LinkPacket OpenSessionPacket(ServerContext& ctx, ByteView packet, const std::string& session_id, Bytes& body) {
  return OpenLinkPacket(packet, body, [&](Bytes& bytes, std::int32_t marker) {
    return cDecryptNetSumSession(ctx, bytes, marker, session_id);
  });
}

bool cDecryptStreamSession(ServerContext& ctx, Bytes& record, std::int32_t code, std::string_view session_id) {
  if (code == kCipherNone) return true;
  try {
    CipherContext cipher;
    bool have_key = false;
    {
      auto lock = ctx.sessions().Lock();
      TSession* session = ctx.sessions().cSearchSession(session_id);
      // A session that is gone leaves have_key false, so every code except kCipherNone then fails.
      if (session != nullptr) {
        std::lock_guard decipher_lock(session->DecipherLock);
        // The keys are copied into the local context so the deciphering itself runs after both
        // locks have been released.
        switch (code) {
          case kCipherDES:
            have_key = session->DES.has_value();
            if (have_key) cipher.des = *session->DES;
            break;
          case kCipherTripleDES:
            have_key = session->DES3.has_value();
            if (have_key) cipher.des3 = *session->DES3;
            break;
          case kCipherAES:
            have_key = session->AES.has_value();
            if (have_key) cipher.aes = *session->AES;
            break;
          case kCipherSessionStream:
            have_key = !session->StreamKey.empty();
            cipher.session_stream_key = session->StreamKey;
            break;
          // Other codes take no key from the session.
          default: have_key = true; break;
        }
      }
    }
    // The key set stays referenced for the call, so the own key cannot be freed under it.
    const ServerKeys keys = ctx.codec().Keys();
    cipher.own_key = keys.rsa.get();
    // RSA deciphering needs this server's private key; without it, the record fails just as it
    // does when a peer key is missing.
    if (code == kCipherRSA && (!keys.rsa || !keys.rsa->has_private())) have_key = false;
    if (!have_key || !tavrel::cDecryptStream(record, code, cipher)) {
      // Each failure empties the record, so no partly deciphered bytes reach the caller.
      record.clear();
      return false;
    }
    return true;
  } catch (const std::exception&) {
    record.clear();
    return false;
  }
}

bool cDecryptNetSumSession(ServerContext& ctx, Bytes& record, std::int32_t marker, std::string_view session_id) {
  const std::int32_t code = CipherCodeForMarker(marker);
  if (code < kCipherRSA || code > kCipherFixedStream) return true;
  return cDecryptStreamSession(ctx, record, code, session_id);
}

void StorePeerKeys(ServerContext& ctx, const TaggedRecord& record, std::string_view session_id) {
  std::optional<DesKey> des;
  std::optional<Des3Key> des3;
  std::optional<AesKey> aes;
  std::optional<Bytes> stream_key;
  // The record is parsed before the table lock is taken, so the lock is held only while the keys
  // are assigned.
  record.ForEachPair([&](std::int32_t t, ByteView value) {
    const auto copy = [&](auto& key) {
      using Key = typename std::remove_reference_t<decltype(key)>::value_type;
      // The item must be exactly the length of the key array; an item of any other length is
      // skipped, and the session keeps its earlier key.
      if (value.size() != std::tuple_size_v<Key>) return;
      Key k{};
      std::copy(value.begin(), value.end(), k.begin());
      key = k;
    };
    switch (t) {
      case kDESKeyTag: copy(des); break;
      case kDES3KeyTag: copy(des3); break;
      case kAESKeyTag: copy(aes); break;
      // The stream key is taken at any length, including empty.
      case kRC4KeyTag: stream_key = Bytes(value); break;
      default: break;
    }
    return true;
  });
  auto lock = ctx.sessions().Lock();
  TSession* session = ctx.sessions().cSearchSession(session_id);
  // Keys parsed for a session that is gone are dropped.
  if (session == nullptr) return;
  std::lock_guard decipher_lock(session->DecipherLock);
  // Only keys present in the record replace the session's; the others keep their earlier values.
  if (des) session->DES = des;
  if (des3) session->DES3 = des3;
  if (aes) session->AES = aes;
  if (stream_key) session->StreamKey = std::move(*stream_key);
}

bool AddOwnPublicKey(ServerContext& ctx, TaggedRecord& record, std::int32_t key_tag, std::int32_t signature_tag) {
  const std::shared_ptr<const RsaKey> key = ctx.codec().Keys().rsa;
  if (!key || !key->has_private()) return false;
  const Bytes public_key = key->PublicKeyBytes();
  // An empty public key gets no signature, so the call returns false and the record is left
  // unchanged.
  const std::optional<Bytes> signature = public_key.empty() ? std::nullopt : key->Sign(public_key);
  if (!signature) return false;
  record.AddStream(key_tag, public_key).AddStream(signature_tag, *signature);
  return true;
}

void AddOwnSessionKey(ServerContext& ctx, TaggedRecord& record, std::int32_t encrypt) {
  const ServerKeys keys = ctx.codec().Keys();
  switch (encrypt) {
    case kCipherDES: record.AddKey(kDESKeyTag, keys.des); break;
    case kCipherTripleDES: record.AddKey(kDES3KeyTag, keys.des3); break;
    case kCipherAES: record.AddKey(kAESKeyTag, keys.aes); break;
    case kCipherSessionStream: record.AddString(kRC4KeyTag, keys.stream_key); break;
    default: break;
  }
}

}  // namespace tavrel::server
