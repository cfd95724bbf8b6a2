/*
 * Seals records into packets and opens them again. A record is enciphered by cipher code, then two
 * 8-byte items are appended: the cipher marker, and a NetSum of everything before it. OpenPacket
 * reverses this by reading the marker, checking the NetSum and deciphering with the code the
 * marker maps back to. Keys and stream state come from the caller's CipherContext. Failures are
 * logged under the public routine's name and reported as false.
 */
#include "protocol/envelope.h"

#include <string>

#include "protocol/block_cipher.h"
#include "protocol/checksum.h"
#include "protocol/log_writer.h"
#include "protocol/rsa_key.h"
#include "protocol/string_cipher.h"
#include "protocol/system_keys.h"

namespace tavrel {
namespace {

constexpr std::size_t kItemSize = 8;  // int32 length 4 + int32 value

enum class Direction { kEncipher, kDecipher };

// Enciphers or deciphers the record in place by cipher code. On failure the record is unchanged
// and `error` says why.
bool Transform(Bytes& record, std::int32_t code, CipherContext& ctx, Direction direction, std::string& error) {
  const bool encipher = direction == Direction::kEncipher;
  // The two block directions fail differently: enciphering with an empty result, deciphering with
  // nullopt. The record is replaced only on success.
  const auto block = [&](BlockAlgorithm algorithm, std::span<const std::uint8_t> key) {
    if (encipher) {
      Bytes out = EncryptBlocks(algorithm, key, record);
      if (out.empty()) {
        error = "Invalid key";
        return false;
      }
      record = std::move(out);
      return true;
    }
    auto out = DecryptBlocks(algorithm, key, record);
    if (!out) {
      error = "Invalid file format";
      return false;
    }
    record = std::move(*out);
    return true;
  };

  switch (code) {
    case kCipherNone:
      return true;
    case kCipherRSA: {
      // Enciphering uses the peer's public key and deciphering our own private key. A missing key,
      // or one lacking the needed half, fails before any work.
      const RsaKey* key = encipher ? ctx.peer_key : ctx.own_key;
      if (key == nullptr || !(encipher ? key->has_public() : key->has_private())) {
        error = "No RSA key";
        return false;
      }
      auto out = encipher ? key->EncryptBlocks(record) : key->DecryptBlocks(record);
      if (!out) {
        error = encipher ? "RSA encryption failed" : "Invalid RSA block";
        return false;
      }
      record = std::move(*out);
      return true;
    }
    case kCipherDES:
      return block(BlockAlgorithm::kDES, ctx.des);
    case kCipherTripleDES:
      return block(BlockAlgorithm::kTripleDES, ctx.des3);
    case kCipherAES:
      return block(BlockAlgorithm::kAES, ctx.aes);
    case kCipherSessionStream:
      // An empty key would only reset the indices and run on from the last state: no peer could
      // read that, so there is no session key yet.
      if (ctx.session_stream_key.empty()) {
        error = "No session stream key";
        return false;
      }
      cEncryptRC4Key(record, ctx.session_stream_key, ctx.stream);
      return true;
    case kCipherFixedStream:
      // The fixed-key stream takes no key from the context and reports no failure here.
      cCryptFixedKey(record, ctx.stream);
      return true;
    default:
      error = "Unknown cipher code " + std::to_string(code);
      return false;
  }
}

// The NetSum item's value against the sum of everything before the item; its length field is
// neither read nor covered.
bool NetSumMatches(ByteView packet) {
  // Callers ensure at least kItemSize bytes. For a 40-byte packet, bytes 0 to 31 are summed and
  // compared with the int32 at offset 36. The marker item lies inside the covered bytes.
  const std::size_t covered = packet.size() - kItemSize;
  return GetInt32(packet.data() + covered + 4) == NetSum(packet.substr(0, covered));
}

bool GuardedTransform(Bytes& record, std::int32_t code, CipherContext& ctx, Direction direction,
                      std::string_view routine) {
  std::string error;
  if (Transform(record, code, ctx, direction, error)) return true;
  LogException(error, routine);
  return false;
}

}  // namespace

// Code 8 is no cipher. Codes from kCipherRSA to kCipherFixedStream map in order from 19, so
// kCipherRSA gives 19 and the next code gives 20. A result of 0 means the code has no marker,
// which cEncryptNetSum rejects.
std::int32_t CipherMarkerFor(std::int32_t code) {
  if (code == kCipherNone) return 8;
  if (code >= kCipherRSA && code <= kCipherFixedStream) return code - kCipherRSA + 19;
  return 0;
}

std::int32_t CipherCodeForMarker(std::int32_t marker) {
  if (marker == 8) return kCipherNone;
  if (marker >= 19 && marker <= 24) return marker - 19 + kCipherRSA;
  return 0;
}

bool cEncryptStream(Bytes& record, std::int32_t code, CipherContext& ctx) {
  return GuardedTransform(record, code, ctx, Direction::kEncipher, "cEncryptStream");
}

bool cDecryptStream(Bytes& record, std::int32_t code, CipherContext& ctx) {
  return GuardedTransform(record, code, ctx, Direction::kDecipher, "cDecryptStream");
}

// The marker item goes first so the sum covers it. The sum item goes last and is left out of its
// own sum, matching what NetSumMatches checks.
void AppendEnvelopeTrailer(Bytes& enciphered, std::int32_t marker) {
  enciphered.reserve(enciphered.size() + kEnvelopeTrailerSize);
  PutInt32(enciphered, 4);
  PutInt32(enciphered, marker);
  const std::int32_t sum = CalcNetSum(enciphered);
  PutInt32(enciphered, 4);
  PutInt32(enciphered, sum);
}

bool cEncryptNetSum(Bytes& record, std::int32_t code, CipherContext& ctx) {
  const std::int32_t marker = CipherMarkerFor(code);
  if (marker == 0) {
    LogException("Unknown cipher code " + std::to_string(code), "cEncryptNetSum");
    return false;
  }
  if (!GuardedTransform(record, code, ctx, Direction::kEncipher, "cEncryptNetSum")) return false;
  AppendEnvelopeTrailer(record, marker);
  return true;
}

std::int32_t cGetNetSum(ByteView packet) {
  // The marker value lies 12 bytes from the end: past the sum item (8) and the marker's length
  // field (4). A shorter packet gives 0, which maps to no cipher code.
  if (packet.size() < 12) return 0;
  return GetInt32(packet.data() + packet.size() - 12);
}

void WithoutNetSum(Bytes& packet) {
  // A packet too short for the sum item, or one whose sum does not match, comes out empty.
  // Otherwise only the sum item is cut, and the marker item stays.
  if (packet.size() < kItemSize) {
    packet.clear();
    return;
  }
  if (!NetSumMatches(packet)) {
    packet.clear();
    return;
  }
  packet.resize(packet.size() - kItemSize);
}

bool cDecryptNetSum(Bytes& record, std::int32_t marker, CipherContext& ctx) {
  const std::int32_t code = CipherCodeForMarker(marker);
  if (code == 0) return true;  // unknown markers are used as they are, like 8
  return GuardedTransform(record, code, ctx, Direction::kDecipher, "cDecryptNetSum");
}

OpenedPacket OpenPacket(ByteView packet, CipherContext& ctx) {
  OpenedPacket opened;
  if (packet.size() < kEnvelopeTrailerSize) {
    opened.status = OpenedPacket::Status::kTooShort;
    return opened;
  }
  // Read before the sum check, so the caller also sees the marker on kBadNetSum.
  opened.marker = cGetNetSum(packet);
  if (!NetSumMatches(packet)) {
    opened.status = OpenedPacket::Status::kBadNetSum;
    return opened;
  }
  // Drops both trailer items, marker and sum, leaving the enciphered record.
  opened.record.assign(packet.substr(0, packet.size() - kEnvelopeTrailerSize));
  if (!cDecryptNetSum(opened.record, opened.marker, ctx)) {
    // Transform leaves the record as received on failure, so it is cleared and no still-enciphered
    // bytes reach the caller.
    opened.record.clear();
    opened.status = OpenedPacket::Status::kUndecipherable;
    return opened;
  }
  opened.status = OpenedPacket::Status::kOk;
  return opened;
}

}  // namespace tavrel
