/*
 * Implements the tagged record's byte layout: every item is a four-byte length then its bytes, the
 * first item the message number, then alternating tag and value items. Writers append items at the
 * end; the Extract calls read one item at a time and advance position_; the const lookups walk
 * from the start with a local cursor and never touch position_. cSetString rebuilds the buffer and
 * ForEachPair visits pairs in order. Each read compares remaining bytes against the width it
 * needs, and a short or oversized length moves the cursor to the end, so damaged input gives
 * default values instead of reading past the buffer.
 */
#include "protocol/record_codec.h"

#include <algorithm>
#include <bit>

namespace tavrel {
namespace {

// Width of the length field that prefixes every item.
constexpr std::size_t kLengthWidth = 4;

double DoubleFromLE(const char* p) {
  std::uint64_t u = 0;
  // Built from the last byte down so p[0] ends lowest: little-endian whatever the host order, with
  // bit_cast keeping the exact bit pattern.
  for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(p[i]);
  return std::bit_cast<double>(u);
}

void PutDoubleLE(Bytes& out, double value) {
  auto u = std::bit_cast<std::uint64_t>(value);
  char le[8];
  // Lowest byte first, the mirror of DoubleFromLE.
  for (char& c : le) { c = static_cast<char>(u & 0xFF); u >>= 8; }
  out.append(le, 8);
}

template <std::size_t N>
std::array<std::uint8_t, N> KeyFrom(ByteView v) {
  std::array<std::uint8_t, N> key{};
  // Only a view of exactly N bytes is copied; any other size returns the default array.
  if (v.size() == N) std::memcpy(key.data(), v.data(), N);
  return key;
}

}  // namespace

TaggedRecord TaggedRecord::WithMessage(std::int32_t message_number) {
  TaggedRecord r;
  // The message number is written as an ordinary four-byte integer item.
  r.AppendInteger(message_number);
  return r;
}

void TaggedRecord::AppendInteger(std::int32_t value) {
  PutInt32(bytes_, 4);
  PutInt32(bytes_, value);
}

void TaggedRecord::AppendString(ByteView text) {
  PutInt32(bytes_, static_cast<std::int32_t>(text.size()));
  bytes_.append(text);
}

void TaggedRecord::AppendBoolean(bool flag) {
  PutInt32(bytes_, 1);
  // A one-byte item; readers take any nonzero byte as true.
  bytes_.push_back(flag ? '\1' : '\0');
}

void TaggedRecord::AppendStream(ByteView content) { AppendString(content); }

void TaggedRecord::AppendDateTime(double time) {
  PutInt32(bytes_, 8);
  PutDoubleLE(bytes_, time);
}

void TaggedRecord::AppendKey(std::span<const std::uint8_t> key) {
  AppendString(ByteView(reinterpret_cast<const char*>(key.data()), key.size()));
}

// Reads the length field and then exactly `width` bytes; empty when they are not all there.
ByteView TaggedRecord::ReadFixed(std::size_t& pos, std::size_t width) const {
  const std::size_t n = bytes_.size();
  // Comparing against n - pos rather than adding to pos avoids size_t overflow; moving pos to n
  // makes every later read see the end.
  if (pos >= n || n - pos < kLengthWidth) { pos = n; return {}; }
  pos += kLengthWidth;
  // The declared length is not consulted: exactly `width` bytes are consumed after the length
  // field.
  if (n - pos < width) { pos = n; return {}; }
  ByteView v(bytes_.data() + pos, width);
  pos += width;
  return v;
}

// Reads the length field and that many bytes; a negative length reads as empty, a length
// beyond the end yields nothing and ends the walk.
ByteView TaggedRecord::ReadCounted(std::size_t& pos) const {
  const std::size_t n = bytes_.size();
  if (pos >= n || n - pos < kLengthWidth) { pos = n; return {}; }
  const std::int32_t len = GetInt32(bytes_.data() + pos);
  pos += kLengthWidth;
  // A zero or negative length consumes only the four length bytes, so the walk carries on at the
  // next item.
  if (len <= 0) return {};
  // A length past the end jumps to the end, so following extracts return defaults.
  if (static_cast<std::size_t>(len) > n - pos) { pos = n; return {}; }
  ByteView v(bytes_.data() + pos, static_cast<std::size_t>(len));
  pos += static_cast<std::size_t>(len);
  return v;
}

std::int32_t TaggedRecord::ExtractInteger() {
  const ByteView v = ReadFixed(position_, 4);
  return v.size() == 4 ? GetInt32(v.data()) : 0;
}

Bytes TaggedRecord::ExtractString() { return Bytes(ReadCounted(position_)); }

bool TaggedRecord::ExtractBoolean() {
  const ByteView v = ReadFixed(position_, 1);
  return v.size() == 1 && v[0] != 0;
}

Bytes TaggedRecord::ExtractStream() { return Bytes(ReadCounted(position_)); }

double TaggedRecord::ExtractDateTime() {
  const ByteView v = ReadFixed(position_, 8);
  return v.size() == 8 ? DoubleFromLE(v.data()) : 0.0;
}

// DES3 and AES keys are both 16-byte items.
DesKey TaggedRecord::ExtractDESKey() { return KeyFrom<8>(ReadFixed(position_, 8)); }
Des3Key TaggedRecord::ExtractDES3Key() { return KeyFrom<16>(ReadFixed(position_, 16)); }
AesKey TaggedRecord::ExtractAESKey() { return KeyFrom<16>(ReadFixed(position_, 16)); }

bool TaggedRecord::SkipItem() {
  const std::size_t n = bytes_.size();
  if (position_ >= n || n - position_ < kLengthWidth) { position_ = n; return false; }
  const std::int32_t len = GetInt32(bytes_.data() + position_);
  // Unlike ReadCounted, a negative length here is a failure that ends the walk; the subtraction
  // cannot wrap because at least four bytes remain.
  if (len < 0 || static_cast<std::size_t>(len) > n - position_ - kLengthWidth) { position_ = n; return false; }
  position_ += kLengthWidth + static_cast<std::size_t>(len);
  return true;
}

std::int32_t TaggedRecord::MessageNumber() const {
  std::size_t pos = 0;
  // Reads from offset 0 whatever position_ is.
  const ByteView v = ReadFixed(pos, 4);
  return v.size() == 4 ? GetInt32(v.data()) : 0;
}

std::size_t TaggedRecord::FindValue(std::int32_t tag) const {
  const std::size_t n = bytes_.size();
  std::size_t pos = 0;
  // Only the four-byte width is skipped; the message number item's length field is not checked.
  ReadFixed(pos, 4);  // the message number
  while (pos < n) {
    // Tags are read as fixed four-byte items and values skipped by their declared length. For
    // [4][100][4][9][3]"abc", looking up tag 9 returns 16, the offset of the value's length field,
    // which callers then read with ReadFixed or ReadCounted.
    const ByteView t = ReadFixed(pos, 4);
    if (t.size() != 4) break;
    if (GetInt32(t.data()) == tag) return pos;
    if (n - pos < kLengthWidth) break;
    const std::int32_t len = GetInt32(bytes_.data() + pos);
    // Pairs after a value whose length does not fit are never seen.
    if (len < 0 || static_cast<std::size_t>(len) > n - pos - kLengthWidth) break;
    pos += kLengthWidth + static_cast<std::size_t>(len);
  }
  return Bytes::npos;
}

bool TaggedRecord::Has(std::int32_t tag) const { return FindValue(tag) != Bytes::npos; }

Bytes TaggedRecord::cGetString(std::int32_t tag) const {
  std::size_t pos = FindValue(tag);
  // An absent tag and an empty string both give empty here; cGetStream tells them apart with its
  // optional.
  if (pos == Bytes::npos) return {};
  return Bytes(ReadCounted(pos));
}

std::optional<Bytes> TaggedRecord::cGetStream(std::int32_t tag) const {
  std::size_t pos = FindValue(tag);
  if (pos == Bytes::npos) return std::nullopt;
  return Bytes(ReadCounted(pos));
}

bool TaggedRecord::cGetBoolean(std::int32_t tag) const {
  std::size_t pos = FindValue(tag);
  if (pos == Bytes::npos) return false;
  const ByteView v = ReadFixed(pos, 1);
  return v.size() == 1 && v[0] != 0;
}

std::int32_t TaggedRecord::cGetInteger(std::int32_t tag) const {
  std::size_t pos = FindValue(tag);
  if (pos == Bytes::npos) return 0;
  const ByteView v = ReadFixed(pos, 4);
  return v.size() == 4 ? GetInt32(v.data()) : 0;
}

double TaggedRecord::cGetDateTime(std::int32_t tag) const {
  std::size_t pos = FindValue(tag);
  if (pos == Bytes::npos) return 0.0;
  const ByteView v = ReadFixed(pos, 8);
  return v.size() == 8 ? DoubleFromLE(v.data()) : 0.0;
}

void TaggedRecord::cSetString(std::int32_t tag, ByteView text) {
  // A missing tag leaves the record untouched, so this never adds a pair.
  if (!Has(tag)) return;
  const std::size_t n = bytes_.size();
  TaggedRecord out;
  out.bytes_.reserve(n + text.size());
  std::size_t pos = 0;
  out.AppendInteger(MessageNumber());
  ReadFixed(pos, 4);
  while (pos < n) {
    const std::size_t pair_start = pos;
    const ByteView t = ReadFixed(pos, 4);
    const std::int32_t this_tag = t.size() == 4 ? GetInt32(t.data()) : 0;
    // -1 stands for a missing tag or length field so that the damaged-tail branch takes it.
    const std::int32_t len = (t.size() == 4 && n - pos >= kLengthWidth) ? GetInt32(bytes_.data() + pos) : -1;
    if (len < 0 || static_cast<std::size_t>(len) > n - pos - kLengthWidth) {
      // A damaged tail is kept as it stands rather than lost.
      out.bytes_.append(bytes_, pair_start);
      break;
    }
    // The tag is re-emitted as a fresh four-byte integer item.
    out.AppendInteger(this_tag);
    if (this_tag == tag) {
      out.AppendString(text);
    } else {
      // Other values are copied with their own length field, byte for byte.
      out.bytes_.append(bytes_, pos, kLengthWidth + static_cast<std::size_t>(len));
    }
    pos += kLengthWidth + static_cast<std::size_t>(len);
  }
  bytes_ = std::move(out.bytes_);
  // Offsets into the old buffer are no longer valid, so the cursor returns to the start.
  position_ = 0;
}

void TaggedRecord::ForEachPair(const std::function<bool(std::int32_t, ByteView)>& visit) const {
  const std::size_t n = bytes_.size();
  std::size_t pos = 0;
  ReadFixed(pos, 4);
  while (pos < n) {
    const ByteView t = ReadFixed(pos, 4);
    // A cut tag or length ends the pass without calling the visitor.
    if (t.size() != 4 || n - pos < kLengthWidth) return;
    const std::int32_t len = GetInt32(bytes_.data() + pos);
    if (len < 0 || static_cast<std::size_t>(len) > n - pos - kLengthWidth) return;
    const ByteView value(bytes_.data() + pos + kLengthWidth, static_cast<std::size_t>(len));
    pos += kLengthWidth + static_cast<std::size_t>(len);
    if (!visit(GetInt32(t.data()), value)) return;
  }
}

std::vector<Bytes> TaggedRecord::cGetStrings(std::int32_t tag) const {
  std::vector<Bytes> values;
  ForEachPair([&](std::int32_t t, ByteView value) {
    if (t == tag) values.emplace_back(value);
    return true;
  });
  return values;
}

// Only the first four or eight bytes are read; a shorter value decodes as 0 or 0.0.
std::int32_t AsInteger(ByteView value) { return value.size() >= 4 ? GetInt32(value.data()) : 0; }
bool AsBoolean(ByteView value) { return !value.empty() && value[0] != 0; }
double AsDateTime(ByteView value) { return value.size() >= 8 ? DoubleFromLE(value.data()) : 0.0; }

}  // namespace tavrel
