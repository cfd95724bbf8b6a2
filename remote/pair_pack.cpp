/*
 * Compresses a piece by byte-pair substitution and expands it back under a size limit. PairPack
 * escapes each byte of 0x80 or more as 0x80 followed by the byte less 0x80. On each pass it gives
 * the most frequent adjacent pair a new code, counting up from 0x81 to 0xFF. Its output is a
 * header byte of 127 plus the pair count, a two-byte little-endian data length, the data, and the
 * pairs with their two bytes swapped. PairUnpack checks all of this before expanding anything, and
 * passes through unchanged a piece whose first byte is below 0x80.
 */
#include "remote/pair_pack.h"

#include <array>
#include <vector>

namespace tavrel::remote {

namespace {

constexpr unsigned kEscape = 0x80;
constexpr unsigned kFirstCode = 0x81;

struct Pair {
  std::uint8_t first = 0, second = 0;
};

}  // namespace

Bytes PairPack(ByteView piece) {
  std::vector<std::uint8_t> data;
  data.reserve(piece.size() * 2);
  for (char c : piece) {
    const auto b = static_cast<std::uint8_t>(c);
    // After escaping, every byte is at most 0x80, which leaves 0x81 to 0xFF free for codes.
    if (b >= kEscape) {
      data.push_back(kEscape);
      data.push_back(static_cast<std::uint8_t>(b - kEscape));
    } else {
      data.push_back(b);
    }
  }

  std::vector<Pair> table;
  std::vector<std::uint8_t> counts(65536);
  std::vector<std::uint8_t> next;
  next.reserve(data.size());
  for (unsigned code = kFirstCode; code <= 0xFF; ++code) {
    unsigned best_count = 0;
    std::size_t best = 0;
    std::size_t counted = 0;
    // Counters are single bytes, so counting stops once a pair reaches 128; ties go to the pair
    // seen later.
    for (; counted + 1 < data.size(); ++counted) {
      const std::size_t key = std::size_t{data[counted]} << 8 | data[counted + 1];
      const unsigned c = ++counts[key];
      if (c >= best_count) {
        best_count = c;
        best = key;
      }
      if (c >= 128) {
        ++counted;
        break;
      }
    }
    // Only the counters this pass touched are cleared: a piece has far fewer pairs than the
    // table has entries.
    for (std::size_t i = 0; i < counted; ++i) counts[std::size_t{data[i]} << 8 | data[i + 1]] = 0;
    // Each replacement saves one byte and a table entry costs two, so a pair found fewer than
    // three times gains nothing.
    if (best_count < 3) break;
    const Pair pair{static_cast<std::uint8_t>(best >> 8), static_cast<std::uint8_t>(best & 0xFF)};
    table.push_back(pair);

    next.clear();
    std::size_t i = 0;
    while (i < data.size()) {
      if (i + 1 == data.size()) {
        next.push_back(data[i]);
        break;
      }
      if (data[i] == pair.first && data[i + 1] == pair.second) {
        next.push_back(static_cast<std::uint8_t>(code));
        i += 2;
      } else if (data[i + 1] == pair.first) {
        next.push_back(data[i]);
        i += 1;
      } else {
        next.push_back(data[i]);
        next.push_back(data[i + 1]);
        i += 2;
      }
    }
    data.swap(next);
  }
  // Nothing was worth replacing, so the piece goes out as it came, unescaped.
  if (table.empty()) return Bytes(piece);

  Bytes out;
  out.reserve(3 + data.size() + 2 * table.size());
  out.push_back(static_cast<char>(127 + table.size()));
  out.push_back(static_cast<char>(data.size() & 0xFF));
  out.push_back(static_cast<char>((data.size() >> 8) & 0xFF));
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  for (const Pair& p : table) {
    // The pair is stored second then first; PairUnpack pushes the bytes in this order, so its
    // stack pops the first byte first.
    out.push_back(static_cast<char>(p.second));
    out.push_back(static_cast<char>(p.first));
  }
  return out;
}

std::optional<Bytes> PairUnpack(ByteView piece, std::size_t limit) {
  // A piece that does not start with a header byte is taken as raw and checked only against the
  // limit.
  if (piece.empty() || static_cast<std::uint8_t>(piece[0]) < kEscape) {
    if (piece.size() > limit) return std::nullopt;
    return Bytes(piece);
  }
  // Reading stage: every bound, every code and the expanded size are checked first.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
  const unsigned pairs = bytes[0] - 127u;
  if (pairs < 1 || pairs > 127 || piece.size() < 3) return std::nullopt;
  const std::size_t length = bytes[1] | (std::size_t{bytes[2]} << 8);
  // The data and a table of 2 × pairs bytes must both fit after the three header bytes.
  if (length > piece.size() - 3 || 2 * pairs > piece.size() - 3 - length) return std::nullopt;
  const std::uint8_t* data = bytes + 3;
  const std::uint8_t* table = data + length;
  const unsigned last_code = 0x80 + pairs;

  // Bytes produced by each code; an entry may only use codes defined before it, so the
  // expansion always ends.
  std::array<std::size_t, 256> produced{};
  for (unsigned b = 0; b < kEscape; ++b) produced[b] = 1;
  for (unsigned k = 1; k <= pairs; ++k) {
    std::size_t total = 0;
    for (unsigned j = 0; j < 2; ++j) {
      const std::uint8_t b = table[2 * (k - 1) + j];
      // Entry k may hold literals, the escape or codes below its own, so no expansion can refer
      // back to itself.
      if (b > kEscape && b >= 0x80 + k) return std::nullopt;
      total += produced[b];
    }
    // The size is capped at limit + 1, so sums over nested entries cannot overflow yet still
    // exceed the limit. The escape's entry stays 0, since the escape writes nothing by itself.
    produced[0x80 + k] = total > limit ? limit + 1 : total;
  }
  std::size_t out_size = 0;
  // With limit 100, data holding two codes that each expand to 60 bytes reaches 120 and is refused
  // before any output is made.
  for (std::size_t i = 0; i < length; ++i) {
    if (data[i] > last_code) return std::nullopt;
    out_size += produced[data[i]];
    if (out_size > limit) return std::nullopt;
  }

  // Decoding stage on the checked piece.
  Bytes out;
  out.reserve(out_size);
  std::vector<std::uint8_t> stack;
  stack.reserve(256);
  // The escape flag carries over to the next literal, even when that literal comes out of an
  // expansion.
  bool escape = false;
  std::size_t next = 0;
  while (!stack.empty() || next < length) {
    std::uint8_t b;
    if (!stack.empty()) {
      b = stack.back();
      stack.pop_back();
    } else {
      b = data[next++];
    }
    if (b < kEscape) {
      out.push_back(static_cast<char>(escape ? b + kEscape : b));
      escape = false;
    } else if (b == kEscape) {
      escape = true;
    } else {
      // A code is replaced on the stack by its two bytes. Entries use only earlier codes, so the
      // stack's depth stays within the pair count plus one.
      const std::uint8_t* entry = table + 2 * (b - kFirstCode);
      stack.push_back(entry[0]);
      stack.push_back(entry[1]);
    }
  }
  return out;
}

}  // namespace tavrel::remote
