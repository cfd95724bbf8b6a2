#pragma once
// The server's variant of the envelope: one set of cipher objects for every client and console
// session, the addressed session's RSA key for code 101, locks around shared key material, and
// the record rewriting and decompression helpers the handlers use.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/envelope.h"
#include "protocol/record_codec.h"

namespace tavrel {
class RsaKey;
}

namespace tavrel::server {

class ServerLog;
class SessionTable;

inline constexpr std::size_t kServerStreamKeySize = 64;

// The server's own keys, made at start-up and the same for every client and console session.
struct ServerKeys {
  std::shared_ptr<const RsaKey> rsa;  // the server's key pair
  DesKey des{};
  Des3Key des3{};
  AesKey aes{};
  Bytes stream_key;  // 64 bytes, cipher code 105
};

class ServerCodec {
 public:
  ServerCodec(SessionTable& sessions, ServerLog& log);
  ~ServerCodec();
  ServerCodec(const ServerCodec&) = delete;
  ServerCodec& operator=(const ServerCodec&) = delete;

  void SetKeys(ServerKeys keys);
  // Replaces the server's RSA key object as a whole; readers keep the one they took.
  void SetRsaKey(std::shared_ptr<const RsaKey> rsa);
  ServerKeys Keys() const;

  // Enciphers in place. On failure (unknown session or no peer key for 101, a cipher error)
  // the record is emptied and the result is false.
  bool cEncryptStream(Bytes& record, std::int32_t code, std::string_view session_id);
  // Deciphers in place with the server's objects; an error empties the record (false).
  bool cDecryptStream(Bytes& record, std::int32_t code);
  // Encipher, then the marker item, then the NetSum item. A record that cannot be enciphered
  // is left empty, logged, and the result is false: it must not be sent.
  bool cEncryptNetSum(Bytes& record, std::int32_t code, std::string_view session_id);
  // Markers 19 to 24 decipher with codes 101 to 106; any other marker leaves the record as it
  // is. The trailer is already cut. False when deciphering failed (the record is then empty).
  bool cDecryptNetSum(Bytes& record, std::int32_t marker);

  // The int32 12 bytes before the end (the cipher marker); 0 for 11 bytes or fewer.
  static std::int32_t cGetNetSum(ByteView packet);
  // Cuts the NetSum item (8 bytes) and checks it against what is left; false for a packet
  // under 8 bytes, which is left as it is.
  static bool cWithoutNetSum(Bytes& packet);
  static std::int32_t cStreamNetSum(ByteView stream);

  // Stream cipher with a fresh key schedule for each call.
  static void cEncryptRC4Key(Bytes& content, ByteView key);
  static void cDecryptRC4Key(Bytes& content, ByteView key) { cEncryptRC4Key(content, key); }

 private:
  CipherContext ContextWithServerKeys() const;
  static bool CryptFixedStream(Bytes& record);

  SessionTable& sessions_;
  ServerLog& log_;
  mutable std::mutex keys_lock_;  // the encipher and decipher locks over one immutable key set
  ServerKeys keys_;
};

// Rewrites every pair with the tag to a string or integer item, keeping all else byte for byte.
// No pair is added when the tag is absent. False (record unchanged) for a record that cannot
// be read to its end.
bool cSetString(TaggedRecord& record, std::int32_t tag, ByteView text);
bool cSetInteger(TaggedRecord& record, std::int32_t tag, std::int32_t value);

inline void AppendDESKey(TaggedRecord& record, const DesKey& key) { record.AppendKey(key); }
inline void AppendDES3Key(TaggedRecord& record, const Des3Key& key) { record.AppendKey(key); }
inline void AppendAESKey(TaggedRecord& record, const AesKey& key) { record.AppendKey(key); }
// The 8-byte floating item is written and read like a date-time item.
inline void AppendFloat(TaggedRecord& record, double value) { record.AppendDateTime(value); }
inline double ExtractFloat(TaggedRecord& record) { return record.ExtractDateTime(); }

// Inflates the whole source into the target; an empty source leaves the target as it is.
// False on damaged data (logged as "cZDecompressStream").
bool cZDecompressStream(ByteView source, Bytes& target, ServerLog& log);

}  // namespace tavrel::server
