#pragma once
// Bad bytes shared by the hostile-input tables: records whose items lie about their lengths,
// zlib streams that inflate far past any cap, and seeded garbage.
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/compression.h"
#include "protocol/line_framing.h"
#include "protocol/record_codec.h"

namespace tavrel::hostile {

// One lie told after the message number item.
struct Malformation {
  const char* name;
  Bytes tail;
};

inline Bytes Int32Bytes(std::int32_t value) {
  Bytes out;
  PutInt32(out, value);
  return out;
}

// Tag item (4, tag) then a value item with the given declared length and `present` bytes.
inline Bytes LyingPair(std::int32_t tag, std::int32_t declared, std::size_t present) {
  Bytes out = Int32Bytes(4) + Int32Bytes(tag) + Int32Bytes(declared);
  out.append(present, 'x');
  return out;
}

inline const std::vector<Malformation>& Malformations() {
  static const std::vector<Malformation> table = {
      {"value cut short", LyingPair(101, 100, 10)},
      {"length -1", LyingPair(101, -1, 4)},
      {"most negative length", LyingPair(101, std::numeric_limits<std::int32_t>::min(), 8)},
      {"largest length", LyingPair(101, std::numeric_limits<std::int32_t>::max(), 8)},
      {"tag item of 3 bytes", Int32Bytes(3) + Bytes("abc") + Int32Bytes(4) + Int32Bytes(1)},
      {"tag item of -4 bytes", Int32Bytes(-4) + Int32Bytes(101)},
      {"cut inside a length", Bytes("\x04\x00", 2)},
      {"tag without value", Int32Bytes(4) + Int32Bytes(10)},
      {"integer value of 1 byte", Int32Bytes(4) + Int32Bytes(122) + Int32Bytes(1) + Bytes("\x07")},
  };
  return table;
}

// The message number item, then the lie.
inline TaggedRecord Malformed(std::int32_t number, const Malformation& m) {
  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.bytes().append(m.tail);
  return record;
}

// Records that are not even a whole message number item.
inline std::vector<TaggedRecord> Stubs() {
  return {TaggedRecord(Bytes("\x04\x00\x00", 3)), TaggedRecord(Int32Bytes(2) + Bytes("\x64\x00")),
          TaggedRecord(Int32Bytes(-8) + Int32Bytes(100)), TaggedRecord(Bytes{})};
}

// A zlib stream of `inflated` zero bytes: about a thousandth of that on the wire.
inline const Bytes& Bomb() {
  static const Bytes bomb = CompressStream(Bytes(kMaxInflatedSize + (16u << 20), '\0'));
  return bomb;
}

// Bytes from a fixed seed, with an "EOL" every `line` bytes and at the end, so no run passes the
// line limit and nothing is left over to swallow what follows.
inline Bytes Garbage(std::size_t size, std::size_t line, std::uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out;
  out.reserve(size + size / line * kEOL.size());
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(static_cast<char>(random() & 0xFF));
    if ((i + 1) % line == 0) out.append(kEOL);
  }
  if (!out.ends_with(kEOL)) out.append(kEOL);
  return out;
}

}  // namespace tavrel::hostile
