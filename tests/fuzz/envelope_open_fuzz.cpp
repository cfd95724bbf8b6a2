// Opening packets with every cipher keyed. With the first byte's high bit set the body gets a
// valid trailer (marker chosen by the low bits), so the decipher paths are reached, not only
// the NetSum check.
#include <cstdint>
#include <cstdlib>

#include "protocol/checksum.h"
#include "protocol/envelope.h"
#include "protocol/rsa_key.h"

using namespace tavrel;

namespace {

// One key is shared by every input and generated once, with size code 2 as the fallback; if
// neither size generates, the run aborts.
const RsaKey& SmallKey() {
  static const RsaKey key = [] {
    RsaKey k;
    k.set_key_size_code(0);  // 128 bits: cheap to decipher many times
    if (!k.Generate()) {
      k.set_key_size_code(2);
      if (!k.Generate()) std::abort();
    }
    return k;
  }();
  return key;
}

CipherContext MakeContext() {
  CipherContext ctx;
  // Each cipher gets fixed, distinct key bytes, so an input deciphers the same way every run and a
  // finding replays.
  for (std::size_t i = 0; i < ctx.des.size(); ++i) ctx.des[i] = static_cast<std::uint8_t>(0x13 * i + 1);
  for (std::size_t i = 0; i < ctx.des3.size(); ++i) ctx.des3[i] = static_cast<std::uint8_t>(0x29 * i + 7);
  for (std::size_t i = 0; i < ctx.aes.size(); ++i) ctx.aes[i] = static_cast<std::uint8_t>(0x31 * i + 3);
  ctx.session_stream_key = "session-stream-key-for-fuzzing";
  ctx.peer_key = &SmallKey();
  ctx.own_key = &SmallKey();
  return ctx;
}

// The low seven bits of the first byte pick the marker: mode 0x85 gives index 5 % 12 = 5, marker
// 23.
constexpr std::int32_t kMarkers[] = {8, 19, 20, 21, 22, 23, 24, 0, 7, 25, -1, 0x7FFFFFFF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CipherContext ctx = MakeContext();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  Bytes packet(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (mode & 0x80) {
    const std::int32_t marker = kMarkers[(mode & 0x7F) % std::size(kMarkers)];
    // The body is kept so that a packet opened under marker 8 can be compared with it.
    const Bytes body = packet;
    // The sum is taken over the body and the marker field, then appended after a 4 of its own, so
    // the NetSum check passes and only the marker and the body decide the status.
    PutInt32(packet, 4);
    PutInt32(packet, marker);
    const std::int32_t sum = NetSum(packet);
    PutInt32(packet, 4);
    PutInt32(packet, sum);
    const OpenedPacket opened = OpenPacket(packet, ctx);
    // With a correct sum, neither too-short nor bad-NetSum may be reported, and the marker read
    // back must be the one written.
    if (opened.status == OpenedPacket::Status::kTooShort || opened.status == OpenedPacket::Status::kBadNetSum) std::abort();
    if (opened.marker != marker) std::abort();
    if (marker == 8 && (opened.status != OpenedPacket::Status::kOk || opened.record != body)) std::abort();
    // Any failure must come with an empty record, so no partly deciphered bytes reach a caller.
    if (opened.status != OpenedPacket::Status::kOk && !opened.record.empty()) std::abort();
  } else {
    const OpenedPacket opened = OpenPacket(packet, ctx);
    if (opened.status != OpenedPacket::Status::kOk && !opened.record.empty()) std::abort();
    // Too-short is allowed only when the packet is shorter than the trailer.
    if (opened.status == OpenedPacket::Status::kTooShort && packet.size() >= kEnvelopeTrailerSize) std::abort();
  }
  return 0;
}
