#pragma once
// The packet envelope: the record enciphered by its cipher code, then an integer item with the
// code's marker, then an integer item with the NetSum of everything before it.
#include <cstdint>
#include <optional>

#include "protocol/bytes.h"
#include "protocol/stream_cipher.h"

namespace tavrel {

class RsaKey;

enum CipherCode : std::int32_t {
  kCipherNone = 100,
  kCipherRSA = 101,
  kCipherDES = 102,
  kCipherTripleDES = 103,
  kCipherAES = 104,
  kCipherSessionStream = 105,
  kCipherFixedStream = 106,
};

inline constexpr std::size_t kEnvelopeTrailerSize = 16;

// 100->8, 101..106->19..24; 0 for any other code.
std::int32_t CipherMarkerFor(std::int32_t code);
// The inverse; 0 for an unknown marker.
std::int32_t CipherCodeForMarker(std::int32_t marker);

// The cipher objects of one program (client) or one session (server). The stream state is
// keyed afresh before every use.
struct CipherContext {
  StreamCipher stream;
  DesKey des{};
  Des3Key des3{};
  AesKey aes{};
  Bytes session_stream_key;          // code 105
  const RsaKey* peer_key = nullptr;  // code 101 out: the receiver's public key
  const RsaKey* own_key = nullptr;   // marker 19 in: our own key pair
};

// Appends the marker item and the NetSum item of everything before it.
void AppendEnvelopeTrailer(Bytes& enciphered, std::int32_t marker);
// Enciphers the record's bytes in place; false (record unchanged) on failure. 100: as it is.
bool cEncryptStream(Bytes& record, std::int32_t code, CipherContext& ctx);
// Envelopes in place: encipher, marker item, NetSum item. False (record unchanged) on failure,
// which is logged as "cEncryptNetSum".
bool cEncryptNetSum(Bytes& record, std::int32_t code, CipherContext& ctx);
// The marker: the int32 at length - 12; 0 for a packet shorter than 12 bytes.
std::int32_t cGetNetSum(ByteView packet);
// Cuts the NetSum item and checks it; empties the packet on a mismatch or when shorter than 8.
void WithoutNetSum(Bytes& packet);
// Deciphers a record whose trailer is already cut, by marker; other markers leave it as it is.
// False on failure, logged as "cDecryptNetSum".
bool cDecryptNetSum(Bytes& record, std::int32_t marker, CipherContext& ctx);
bool cDecryptStream(Bytes& record, std::int32_t code, CipherContext& ctx);

// The receiving order in one call.
struct OpenedPacket {
  enum class Status { kOk, kTooShort, kBadNetSum, kUndecipherable };
  Status status = Status::kTooShort;
  std::int32_t marker = 0;
  Bytes record;
};
OpenedPacket OpenPacket(ByteView packet, CipherContext& ctx);

}  // namespace tavrel
