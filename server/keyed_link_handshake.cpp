/*
 * Supports the keyed handshake on a link. It reads a peer's key and signature out of a tagged
 * record and checks that key, and it adds the server's own public key when either side uses a
 * keyed cipher. It also builds the security record that carries the session key and opens session
 * packets with that session's decryption. Session lookups hold the session table lock only while
 * they read the cipher.
 */
#include "server/keyed_link_handshake.h"

#include "protocol/envelope.h"
#include "server/pipe_link.h"
#include "server/server_context.h"
#include "server/session_table.h"

namespace tavrel::server {

// Every pair is scanned, so a repeated tag keeps its last value, and a tag that never appears
// leaves that item empty.
PeerKeyItems ReadPeerKeyItems(const TaggedRecord& record, KeyTags tags) {
  PeerKeyItems items;
  record.ForEachPair([&](std::int32_t t, ByteView value) {
    if (t == tags.key) items.key = Bytes(value);
    else if (t == tags.signature) items.signature = Bytes(value);
    return true;
  });
  return items;
}

// Returns nullopt when no session has this id.
std::optional<std::int32_t> PeerCipherOf(ServerContext& ctx, const std::string& session_id) {
  auto lock = ctx.sessions().Lock();
  const TSession* session = ctx.sessions().cSearchSession(session_id);
  if (session == nullptr) return std::nullopt;
  return session->CipherMethod;
}

// Keys are exchanged when either side's cipher is keyed, so a keyed peer still gets keys from a
// side with a fixed cipher.
bool KeysShown(std::int32_t own, std::int32_t peer) { return IsKeyedCipher(own) || IsKeyedCipher(peer); }

bool PeerKeyAccepted(ServerContext& ctx, const std::string& session_id, const std::function<void()>& prepare_certificate,
                     const std::function<PeerKeyItems()>& read) {
  if (prepare_certificate) prepare_certificate();
  const PeerKeyItems items = read();
  // Accepted only when a key was read and TakePeerKey returns kPassed; the certificate callback
  // runs before the read.
  return items.key && TakePeerKey(ctx, *items.key, items.signature, session_id) == PeerKeyCheck::kPassed;
}

bool AddShownKey(ServerContext& ctx, TaggedRecord& record, bool shown, KeyTags tags,
                 const std::function<void()>& prepare_certificate) {
  // Nothing to add counts as success.
  if (!shown) return true;
  if (prepare_certificate) prepare_certificate();
  return AddOwnPublicKey(ctx, record, tags.key, tags.signature);
}

TaggedRecord SecurityRecord(ServerContext& ctx, std::int32_t number, std::int32_t encrypt) {
  TaggedRecord out = TaggedRecord::WithMessage(number);
  AddOwnSessionKey(ctx, out, encrypt);
  return out;
}

// A keyed cipher maps to RSA and any other value to the fixed stream.
std::int32_t SecurityCipher(std::int32_t encrypt) { return IsKeyedCipher(encrypt) ? kCipherRSA : kCipherFixedStream; }

LinkPacket OpenSessionPacket(ServerContext& ctx, ByteView packet, const std::string& session_id, Bytes& body) {
  return OpenLinkPacket(packet, body, [&](Bytes& bytes, std::int32_t marker) {
    return cDecryptNetSumSession(ctx, bytes, marker, session_id);
  });
}

}  // namespace tavrel::server
