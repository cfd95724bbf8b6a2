#pragma once
// The tagged record: an int32 message number item followed by (tag item, value item) pairs,
// every item an int32 little-endian length and that many bytes. The codec knows no tag meanings.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "protocol/bytes.h"

namespace tavrel {

class TaggedRecord {
 public:
  TaggedRecord() = default;
  explicit TaggedRecord(Bytes bytes) : bytes_(std::move(bytes)) {}
  // A record holding only its message number.
  static TaggedRecord WithMessage(std::int32_t message_number);

  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }
  Bytes TakeBytes() { position_ = 0; return std::move(bytes_); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::size_t position() const { return position_; }
  void Seek(std::size_t position) { position_ = position < bytes_.size() ? position : bytes_.size(); }
  bool AtEnd() const { return position_ >= bytes_.size(); }
  void Clear() { bytes_.clear(); position_ = 0; }

  // Writers: each appends one complete item at the end.
  void AppendInteger(std::int32_t value);
  void AppendString(ByteView text);
  void AppendBoolean(bool flag);
  void AppendStream(ByteView content);
  void AppendDateTime(double time);
  void AppendKey(std::span<const std::uint8_t> key);

  // Pair writers: the tag item, then the value item.
  TaggedRecord& AddInteger(std::int32_t tag, std::int32_t value) { AppendInteger(tag); AppendInteger(value); return *this; }
  TaggedRecord& AddString(std::int32_t tag, ByteView text) { AppendInteger(tag); AppendString(text); return *this; }
  TaggedRecord& AddBoolean(std::int32_t tag, bool flag) { AppendInteger(tag); AppendBoolean(flag); return *this; }
  TaggedRecord& AddStream(std::int32_t tag, ByteView content) { AppendInteger(tag); AppendStream(content); return *this; }
  TaggedRecord& AddDateTime(std::int32_t tag, double time) { AppendInteger(tag); AppendDateTime(time); return *this; }
  TaggedRecord& AddKey(std::int32_t tag, std::span<const std::uint8_t> key) { AppendInteger(tag); AppendKey(key); return *this; }

  // Sequential readers: one item at the current position. Fixed-width kinds read their width
  // whatever the length field says; a read past the end gives the default and moves to the end.
  std::int32_t ExtractInteger();
  Bytes ExtractString();
  bool ExtractBoolean();
  Bytes ExtractStream();
  double ExtractDateTime();
  DesKey ExtractDESKey();
  Des3Key ExtractDES3Key();
  AesKey ExtractAESKey();
  // Skips one item by its length; false at the end or at a length that does not fit.
  bool SkipItem();

  // Lookups: the first pair with the tag, searched from the start; defaults when absent.
  std::int32_t MessageNumber() const;
  Bytes cGetString(std::int32_t tag) const;
  std::optional<Bytes> cGetStream(std::int32_t tag) const;
  bool cGetBoolean(std::int32_t tag) const;
  std::int32_t cGetInteger(std::int32_t tag) const;
  double cGetDateTime(std::int32_t tag) const;
  bool Has(std::int32_t tag) const;
  // Every value of the tag, in record order: a check of who a record speaks for must see each
  // copy, since readers differ in which copy they take.
  std::vector<Bytes> cGetStrings(std::int32_t tag) const;

  // Replaces the value of every pair with the tag by a string item; all else kept byte for byte.
  void cSetString(std::int32_t tag, ByteView text);

  // One pass over the pairs (after the message number), in order; the value is the item's
  // bytes as its length field gives them. Stops at the end or at a length that does not fit.
  // The visitor returns false to stop early.
  void ForEachPair(const std::function<bool(std::int32_t tag, ByteView value)>& visit) const;

 private:
  // Offset of the value item of the first pair with the tag, or npos.
  std::size_t FindValue(std::int32_t tag) const;
  ByteView ReadFixed(std::size_t& pos, std::size_t width) const;
  ByteView ReadCounted(std::size_t& pos) const;

  Bytes bytes_;
  std::size_t position_ = 0;
};

// Value decoders for the bytes ForEachPair yields.
std::int32_t AsInteger(ByteView value);
bool AsBoolean(ByteView value);
double AsDateTime(ByteView value);

}  // namespace tavrel
