// Received datagrams split and joined by packet id under small limits, and the input as a
// packet cut into datagrams and joined again.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "protocol/datagram_framing.h"
#include "protocol/line_framing.h"

using namespace tavrel;

namespace {
// Both caps are kept small so that arbitrary datagrams reach them: after each Add the loop aborts
// if the joiner holds more than three open packets or more than 1500 buffered bytes.
constexpr PacketJoiner::Limits kLimits{.max_open_packets = 3, .max_buffered_bytes = 1500};
const Bytes kId = "{89ABCDEF-0123-4567-89AB-CDEF01234567}";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    FuzzedDataProvider fdp(data, size);
    PacketJoiner joiner(kLimits);
    while (fdp.remaining_bytes() > 0) {
      // Each datagram may run up to 16 bytes past an id plus a full fragment, so oversized
      // datagrams are fed as well as well-formed ones.
      const Bytes datagram = fdp.ConsumeRandomLengthString(kUniqueIdLength + kDatagramFragmentSize + 16);
      const auto parts = SplitPacketLine(datagram);
      if (!parts) continue;
      const auto packet = joiner.Add(parts->id, parts->chunk);
      // A packet may come back only from a datagram with an empty chunk, and it can be no larger
      // than the buffered-bytes limit.
      if (packet && (!parts->chunk.empty() || packet->size() > kLimits.max_buffered_bytes)) std::abort();
      if (joiner.open_packets() > kLimits.max_open_packets || joiner.buffered_bytes() > kLimits.max_buffered_bytes) std::abort();
    }
  }

  const ByteView packet(reinterpret_cast<const char*>(data), size);
  const auto datagrams = DatagramFragment(packet, kId);
  // One datagram per started fragment, plus one more whose Add completes the packet; an empty
  // input still yields that one datagram.
  if (datagrams.size() != (size + kDatagramFragmentSize - 1) / kDatagramFragmentSize + 1) std::abort();
  PacketJoiner joiner;
  std::optional<Bytes> joined;
  for (const Bytes& d : datagrams) {
    if (d.size() > kUniqueIdLength + kDatagramFragmentSize) std::abort();
    const auto parts = SplitPacketLine(d);
    // Every datagram must parse, and a packet completed before the last datagram aborts, so only
    // the final Add may finish the join.
    if (!parts || joined) std::abort();
    joined = joiner.Add(parts->id, parts->chunk);
  }
  if (!joined || *joined != packet || joiner.open_packets() != 0) std::abort();
  return 0;
}
