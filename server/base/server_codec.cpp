/*
 * Wraps the protocol's cipher calls with the server's key set, kept in keys_ under keys_lock_ and
 * copied out for each call, and with the addressed session's RSA key for kCipherRSA.
 * cEncryptNetSum and cDecryptNetSum sit on cEncryptStream and cDecryptStream. Each failure, thrown
 * or returned, empties the record and yields false. The rest rewrites tagged records pair by pair
 * and inflates streams.
 */
#include "server/base/server_codec.h"

#include <exception>
#include <string>

#include "protocol/checksum.h"
#include "protocol/compression.h"
#include "protocol/log_writer.h"
#include "protocol/rsa_key.h"
#include "protocol/string_cipher.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"

namespace tavrel::server {

ServerCodec::ServerCodec(SessionTable& sessions, ServerLog& log) : sessions_(sessions), log_(log) {}
ServerCodec::~ServerCodec() = default;

void ServerCodec::SetKeys(ServerKeys keys) {
  std::lock_guard guard(keys_lock_);
  keys_ = std::move(keys);
}

void ServerCodec::SetRsaKey(std::shared_ptr<const RsaKey> rsa) {
  std::lock_guard guard(keys_lock_);
  keys_.rsa = std::move(rsa);
}

ServerKeys ServerCodec::Keys() const {
  std::lock_guard guard(keys_lock_);
  return keys_;
}

CipherContext ServerCodec::ContextWithServerKeys() const {
  CipherContext ctx;
  // Only the symmetric keys and the stream key are copied; this context serves every code but
  // kCipherRSA.
  std::lock_guard guard(keys_lock_);
  ctx.des = keys_.des;
  ctx.des3 = keys_.des3;
  ctx.aes = keys_.aes;
  ctx.session_stream_key = keys_.stream_key;
  return ctx;
}

// The fixed key needs none of the server's keys: every record would otherwise copy them under
// their lock.
bool ServerCodec::CryptFixedStream(Bytes& record) {
  cCryptFixedKey(record);
  return true;
}

bool ServerCodec::cEncryptStream(Bytes& record, std::int32_t code, std::string_view session_id) {
  if (code == kCipherNone) return true;
  // The fixed stream copies no keys at all.
  if (code == kCipherFixedStream) return CryptFixedStream(record);
  try {
    bool ok = false;
    if (code == kCipherRSA) {
      std::shared_ptr<const RsaKey> peer_key;
      {
        // The table lock, then the session's CipherLock, held only to copy the key's shared_ptr;
        // the cipher runs after both are released, and the copy keeps the key alive.
        auto lock = sessions_.Lock();
        if (TSession* session = sessions_.cSearchSession(session_id)) {
          std::lock_guard cipher_lock(session->CipherLock);
          peer_key = session->RSA;
        }
      }
      // An unknown session or one without a key leaves `ok` false, so the record is emptied.
      if (peer_key) {
        CipherContext ctx;
        ctx.peer_key = peer_key.get();
        ok = tavrel::cEncryptStream(record, code, ctx);
      }
    } else {
      CipherContext ctx = ContextWithServerKeys();
      ok = tavrel::cEncryptStream(record, code, ctx);
    }
    // Emptied so that no partial output can be sent.
    if (!ok) record.clear();
    return ok;
  } catch (const std::exception&) {
    record.clear();
    return false;
  }
}

bool ServerCodec::cDecryptStream(Bytes& record, std::int32_t code) {
  if (code == kCipherNone) return true;
  if (code == kCipherFixedStream) return CryptFixedStream(record);
  try {
    // The key set stays referenced for the call, so own_key cannot be freed under it.
    const ServerKeys keys = Keys();
    CipherContext ctx;
    ctx.des = keys.des;
    ctx.des3 = keys.des3;
    ctx.aes = keys.aes;
    ctx.session_stream_key = keys.stream_key;
    // A raw pointer into `keys.rsa`, valid while the local copy lives.
    ctx.own_key = keys.rsa.get();
    // Without a server key pair, RSA fails before the cipher is called.
    if (code == kCipherRSA && !keys.rsa) {
      record.clear();
      return false;
    }
    const bool ok = tavrel::cDecryptStream(record, code, ctx);
    if (!ok) record.clear();
    return ok;
  } catch (const std::exception&) {
    record.clear();
    return false;
  }
}

bool ServerCodec::cEncryptNetSum(Bytes& record, std::int32_t code, std::string_view session_id) {
  try {
    // A code without a marker fails like a cipher error, before anything is enciphered.
    const std::int32_t marker = CipherMarkerFor(code);
    if (marker == 0 || !cEncryptStream(record, code, session_id)) {
      record.clear();
      log_.cWriteLog(ExceptionText("The record could not be enciphered with cipher code " + std::to_string(code),
                                   "cEncryptNetSum"));
      return false;
    }
    // The trailer is added only after enciphering succeeded.
    AppendEnvelopeTrailer(record, marker);
    return true;
  } catch (const std::exception& e) {
    record.clear();
    log_.cWriteLog(ExceptionText(e.what(), "cEncryptNetSum"));
    return false;
  }
}

bool ServerCodec::cDecryptNetSum(Bytes& record, std::int32_t marker) {
  const std::int32_t code = CipherCodeForMarker(marker);
  // Any code outside kCipherRSA to kCipherFixedStream leaves the record untouched and counts as
  // success.
  if (code < kCipherRSA || code > kCipherFixedStream) return true;
  return cDecryptStream(record, code);
}

std::int32_t ServerCodec::cGetNetSum(ByteView packet) {
  if (packet.size() <= 11) return 0;
  // The marker's value sits 12 bytes from the end, before the 8-byte NetSum item; a 20-byte packet
  // gives bytes 8 to 11.
  return GetInt32(packet.data() + packet.size() - 12);
}

bool ServerCodec::cWithoutNetSum(Bytes& packet) {
  if (packet.size() < 8) return false;
  const std::int32_t stored = GetInt32(packet.data() + packet.size() - 4);
  // The item is cut even when the sums differ, and the sum covers what is left.
  packet.resize(packet.size() - 8);
  return NetSum(packet) == stored;
}

std::int32_t ServerCodec::cStreamNetSum(ByteView stream) { return NetSum(stream); }

void ServerCodec::cEncryptRC4Key(Bytes& content, ByteView key) {
  // A fresh state each call gives the same keystream for the same key, so deciphering is the same
  // call.
  StreamCipher state;
  tavrel::cEncryptRC4Key(content, key, state);
}

namespace {

// One item at `pos`: its length field and its bytes; false when it does not fit.
bool ReadItem(ByteView bytes, std::size_t& pos, ByteView& item) {
  // Sizes are unsigned; pos never passes the end, so this cannot wrap.
  if (bytes.size() - pos < 4) return false;
  const std::int32_t length = GetInt32(bytes.data() + pos);
  if (length < 0 || bytes.size() - pos - 4 < static_cast<std::size_t>(length)) return false;
  // The item includes its 4-byte length field.
  item = bytes.substr(pos, 4 + static_cast<std::size_t>(length));
  pos += item.size();
  return true;
}

template <class WriteValue>
bool RewriteTag(TaggedRecord& record, std::int32_t tag, WriteValue write_value) {
  const ByteView bytes = record.bytes();
  std::size_t pos = 0;
  ByteView item;
  if (!ReadItem(bytes, pos, item)) return false;  // the message number
  Bytes out(item);
  while (pos < bytes.size()) {
    // A tag item is exactly a 4-byte length and the int32 tag read at offset 4.
    if (!ReadItem(bytes, pos, item) || item.size() != 8) return false;
    out.append(item);
    const bool replace = GetInt32(item.data() + 4) == tag;
    // Every tag needs a value item; a missing one fails the whole rewrite.
    if (!ReadItem(bytes, pos, item)) return false;
    if (replace) {
      write_value(out);
    } else {
      out.append(item);
    }
  }
  // The record is replaced only after it was read to its end, so a failure leaves it unchanged.
  const std::size_t position = record.position();
  record.bytes() = std::move(out);
  record.Seek(position);
  return true;
}

}  // namespace

bool cSetString(TaggedRecord& record, std::int32_t tag, ByteView text) {
  return RewriteTag(record, tag, [&](Bytes& out) {
    // A string item: its length, then its bytes.
    PutInt32(out, static_cast<std::int32_t>(text.size()));
    out.append(text);
  });
}

bool cSetInteger(TaggedRecord& record, std::int32_t tag, std::int32_t value) {
  return RewriteTag(record, tag, [&](Bytes& out) {
    // An integer item: length 4, then the value.
    PutInt32(out, 4);
    PutInt32(out, value);
  });
}

bool cZDecompressStream(ByteView source, Bytes& target, ServerLog& log) {
  if (source.empty()) return true;
  auto inflated = DecompressStream(source);
  if (!inflated) {
    log.cWriteLog(ExceptionText("The stream could not be decompressed", "cZDecompressStream"));
    return false;
  }
  // The target is replaced only on success.
  target = std::move(*inflated);
  return true;
}

}  // namespace tavrel::server
