#pragma once
// TCP line framing: packet id + chunk + "EOL" per line, packet id + "EOL" ends the packet.
// A chunk never holds "EOL": it is cut one byte after where the first "EOL" in its window begins.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/unique_id.h"

namespace tavrel {

inline constexpr ByteView kEOL = "EOL";
inline constexpr std::size_t kDefaultPacketSize = 8192;
// The server and the SDK keep this much of the packet size in reserve per chunk.
inline constexpr std::size_t kChunkReserve = 64;
// A reader gives up when this many bytes have gathered without "EOL" and one more arrives.
inline constexpr std::size_t kMaxBytesWithoutEOL = 65535;

// Length of the next chunk of `rest` under the chunk rule, at most `chunk_size` (>= 1).
std::size_t NextChunkLength(ByteView rest, std::size_t chunk_size);
// Every line of one packet, each ended by "EOL", the end line last, in one buffer.
Bytes FrameLines(ByteView packet, ByteView packet_id, std::size_t chunk_size);
// The same lines, one string each, without their "EOL".
std::vector<Bytes> CutIntoLines(ByteView packet, ByteView packet_id, std::size_t chunk_size);

// Cuts a received byte stream at "EOL"; empty lines are dropped.
class LineReader {
 public:
  explicit LineReader(std::size_t max_without_eol = kMaxBytesWithoutEOL) : max_(max_without_eol) {}
  // Calls on_line for each complete non-empty line. False once more than the limit has
  // gathered without "EOL": the link must be closed.
  bool Feed(ByteView data, const std::function<void(ByteView line)>& on_line);
  std::size_t buffered() const { return buffer_.size() - start_; }
  // A new limit for what comes next.
  void set_max(std::size_t max_without_eol) { max_ = max_without_eol; }

 private:
  std::size_t max_;
  Bytes buffer_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ already known to hold no "EOL" start
};

struct PacketLine {
  ByteView id;
  ByteView chunk;
};
// Splits a line or datagram into its id (the first id_length characters, the last being "}")
// and its chunk; nullopt for a line too short or whose id does not end with "}".
std::optional<PacketLine> SplitPacketLine(ByteView line, std::size_t id_length = kUniqueIdLength);

// Joins chunks per packet id in arrival order; the end line (an empty chunk) completes a packet.
// When max_open_packets are open, or their bytes leave no room, a new id takes the place of the
// ones untouched the longest, so packets that never end cannot shut out the ones that do.
class PacketJoiner {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t max_open_packets = 4096;
    std::size_t max_buffered_bytes = 256u * 1024 * 1024;
  };
  PacketJoiner() = default;
  explicit PacketJoiner(Limits limits) : limits_(limits) {}
  // The order list points into the table: moved whole, never copied.
  PacketJoiner(const PacketJoiner&) = delete;
  PacketJoiner& operator=(const PacketJoiner&) = delete;
  PacketJoiner(PacketJoiner&&) = default;
  PacketJoiner& operator=(PacketJoiner&&) = default;

  // The completed packet when the chunk is empty (an end line without buffer gives an empty
  // packet). A chunk that would pass the byte limit drops that packet's buffer.
  std::optional<Bytes> Add(ByteView id, ByteView chunk, Clock::time_point now);
  // The same at the present time, read only for a chunk that is kept: an end line keeps nothing.
  std::optional<Bytes> Add(ByteView id, ByteView chunk) {
    return Add(id, chunk, chunk.empty() ? Clock::time_point{} : Clock::now());
  }
  // Drops buffers untouched for longer than max_idle; returns how many.
  std::size_t DropIdle(Clock::time_point now, Clock::duration max_idle);
  // Drops the buffer of one packet id, if open.
  void Discard(ByteView id);
  // New limits for what comes next; buffers held already stay.
  void set_limits(Limits limits) { limits_ = limits; }
  const Limits& limits() const { return limits_; }
  std::size_t open_packets() const { return open_.size(); }
  std::size_t buffered_bytes() const { return buffered_; }
  void Clear() {
    open_.clear();
    order_.clear();
    buffered_ = 0;
  }

 private:
  struct Open {
    Bytes data;
    Clock::time_point touched;
    std::list<const Bytes*>::iterator place;  // in order_
  };
  using Table = std::unordered_map<Bytes, Open>;
  Table::iterator Erase(Table::iterator it);

  Limits limits_{};
  Table open_;
  std::list<const Bytes*> order_;  // keys of open_, the one untouched the longest first
  std::size_t buffered_ = 0;
};

}  // namespace tavrel
