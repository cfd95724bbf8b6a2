#pragma once
// What the ends of a keyed link between servers (a pipe from either side, the audit link; the
// console link where it is the same) do alike in their handshake: which cipher the peer named,
// the public keys shown and checked, the security record, and opening a received packet.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/server_codec.h"

namespace tavrel::server {

class ServerContext;

// Cipher codes that exchange RSA keys and a session key: DES, triple DES, AES, session RC4.
bool IsKeyedCipher(std::int32_t code);

// A peer's public key checked against its signature and kept as the session's RSA object.
enum class PeerKeyCheck { kPassed, kBadKey, kBadSignature, kNoSignature };
PeerKeyCheck TakePeerKey(ServerContext& ctx, const Bytes& key, const std::optional<Bytes>& signature,
                         std::string_view session_id);

// Deciphers a pipe or audit record (trailer already cut) by its marker with the session's peer
// keys (and this server's key pair for code 101); other markers leave it unchanged. False (the
// record emptied) when it cannot be deciphered.
bool cDecryptNetSumSession(ServerContext& ctx, Bytes& record, std::int32_t marker, std::string_view session_id);
bool cDecryptStreamSession(ServerContext& ctx, Bytes& record, std::int32_t code, std::string_view session_id);
// Keys the session's peer cipher objects from a PipeSecurity or AuditSecurity record (107 DES,
// 108 triple DES, 109 AES, 110 stream-cipher key text).
void StorePeerKeys(ServerContext& ctx, const TaggedRecord& record, std::string_view session_id);
// This server's public key and its signature of those bytes, under the given tags; false when
// the key pair is not loaded (prepare the certificate first) or cannot sign.
bool AddOwnPublicKey(ServerContext& ctx, TaggedRecord& record, std::int32_t key_tag, std::int32_t signature_tag);
// This server's session key of its cipher for a security record (107 DES, 108 triple DES,
// 109 AES, 110 stream-cipher key text); nothing for the fixed-key cipher.
void AddOwnSessionKey(ServerContext& ctx, TaggedRecord& record, std::int32_t encrypt);

// The tags a link carries a public key and its signature under.
struct KeyTags {
  std::int32_t key = 0;
  std::int32_t signature = 0;
};

// A peer's public key and its signature as its identify carried them.
struct PeerKeyItems {
  std::optional<Bytes> key;
  std::optional<Bytes> signature;
};
// The last key and signature of the record.
PeerKeyItems ReadPeerKeyItems(const TaggedRecord& record, KeyTags tags);

// The cipher the peer named in its connect; none once its session is gone.
std::optional<std::int32_t> PeerCipherOf(ServerContext& ctx, const std::string& session_id);
// Public keys go both ways when either end enciphers with a keyed cipher.
bool KeysShown(std::int32_t own, std::int32_t peer);

// The peer's key from its identify (read after the certificate is prepared) checked against its
// signature and kept for the session; false when there is none or it does not verify.
bool PeerKeyAccepted(ServerContext& ctx, const std::string& session_id, const std::function<void()>& prepare_certificate,
                     const std::function<PeerKeyItems()>& read);
// This server's key and signature added to an identify when keys are shown; false when they are
// shown but the key pair cannot sign.
bool AddShownKey(ServerContext& ctx, TaggedRecord& record, bool shown, KeyTags tags,
                 const std::function<void()>& prepare_certificate);

// The security record of message `number`: this server's session key of `encrypt`, sent under
// SecurityCipher(encrypt) (the peer's key for a keyed cipher, the fixed key otherwise).
TaggedRecord SecurityRecord(ServerContext& ctx, std::int32_t number, std::int32_t encrypt);
std::int32_t SecurityCipher(std::int32_t encrypt);

// A received packet checked by its net sum, its marker item cut and deciphered by
// `decipher(bytes, marker)`; the body is left in `body` when kOpened.
enum class LinkPacket { kOpened, kBadSum, kUnreadable };
template <class Decipher>
LinkPacket OpenLinkPacket(ByteView packet, Bytes& body, Decipher&& decipher) {
  body = Bytes(packet);
  const std::int32_t marker = ServerCodec::cGetNetSum(body);
  if (!ServerCodec::cWithoutNetSum(body)) return LinkPacket::kBadSum;
  // Too short to hold the marker item, or no longer a record after deciphering: nothing can be
  // routed.
  if (body.size() < 8) return LinkPacket::kUnreadable;
  body.resize(body.size() - 8);
  constexpr std::size_t kNumberItem = 8;  // what a record holds before its body
  if (!decipher(body, marker) || body.size() < kNumberItem) return LinkPacket::kUnreadable;
  return LinkPacket::kOpened;
}

// The same for a server link, deciphered with its session's peer keys.
LinkPacket OpenSessionPacket(ServerContext& ctx, ByteView packet, const std::string& session_id, Bytes& body);

}  // namespace tavrel::server
