// A received TCP byte stream: the reader must cut the same lines however the stream is split
// into reads, and the joiner must keep its limits. The input also round-trips as a packet.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocol/line_framing.h"

using namespace tavrel;

namespace {

// Read also aborts if the reader buffers more than kMaxLine + 2 bytes.
constexpr std::size_t kMaxLine = 300;
constexpr PacketJoiner::Limits kLimits{.max_open_packets = 4, .max_buffered_bytes = 2048};
const Bytes kId = "{0123ABCD-4567-89EF-0123-456789ABCDEF}";

struct Outcome {
  bool ok = true;
  std::vector<Bytes> lines;
};

// The stream is fed in slices of piece bytes, and feeding stops at the first failed Feed with ok
// false; each line must be non-empty, at most kMaxLine bytes long and free of kEOL.
Outcome Read(ByteView stream, std::size_t piece) {
  Outcome out;
  LineReader reader(kMaxLine);
  for (std::size_t pos = 0; pos < stream.size() && out.ok; pos += piece) {
    out.ok = reader.Feed(stream.substr(pos, piece), [&](ByteView line) {
      if (line.empty() || line.size() > kMaxLine || line.find(kEOL) != ByteView::npos) std::abort();
      out.lines.emplace_back(line);
    });
    if (out.ok && reader.buffered() > kMaxLine + 2) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::size_t piece = fdp.ConsumeIntegralInRange<std::size_t>(1, 64);
  const std::size_t chunk = fdp.ConsumeIntegralInRange<std::size_t>(1, 96);
  // The id length is either the standard one or any value from 0 to 40, so SplitPacketLine also
  // meets lengths that do not fit the lines.
  const std::size_t id_length = fdp.ConsumeBool() ? kUniqueIdLength : fdp.ConsumeIntegralInRange<std::size_t>(0, 40);
  const Bytes stream = fdp.ConsumeRemainingBytesAsString();

  // A piece one byte longer than the stream feeds it in a single slice; any difference from the
  // split read means the lines depend on how reads are cut.
  const Outcome whole = Read(stream, stream.size() + 1);
  const Outcome split = Read(stream, piece);
  if (whole.ok != split.ok || whole.lines != split.lines) std::abort();

  PacketJoiner joiner(kLimits);
  for (const Bytes& line : split.lines) {
    const auto parts = SplitPacketLine(line, id_length);
    if (!parts) continue;
    // A split id must have exactly the asked length and end with '}'.
    if (parts->id.size() != id_length || parts->id.back() != '}') std::abort();
    const auto packet = joiner.Add(parts->id, parts->chunk);
    if (packet && !parts->chunk.empty()) std::abort();
    if (joiner.open_packets() > kLimits.max_open_packets || joiner.buffered_bytes() > kLimits.max_buffered_bytes) std::abort();
  }
  // An hour ahead with a one-second idle limit, every open packet is idle, so the joiner must be
  // left empty.
  joiner.DropIdle(PacketJoiner::Clock::now() + std::chrono::hours(1), std::chrono::seconds(1));
  if (joiner.open_packets() != 0 || joiner.buffered_bytes() != 0) std::abort();

  // The input as a packet: framed, read back in pieces, split and joined, it is unchanged.
  const Bytes framed = FrameLines(stream, kId, chunk);
  // Any Feed failure aborts, so id plus chunk must fit every line FrameLines makes with this
  // chunk.
  LineReader reader(kUniqueIdLength + chunk);
  PacketJoiner rejoin;
  std::vector<Bytes> packets;
  for (std::size_t pos = 0; pos < framed.size(); pos += piece) {
    const bool ok = reader.Feed(ByteView(framed).substr(pos, piece), [&](ByteView line) {
      const auto parts = SplitPacketLine(line);
      if (!parts) std::abort();
      if (auto p = rejoin.Add(parts->id, parts->chunk)) packets.push_back(std::move(*p));
    });
    if (!ok) std::abort();
  }
  // Even an empty stream must come back as exactly one packet, with no bytes left in the reader.
  if (packets.size() != 1 || packets[0] != stream || reader.buffered() != 0) std::abort();
  return 0;
}
