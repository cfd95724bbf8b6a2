/*
 * Writes and reads the tagged items of link records. Writing appends a tag, a length word and the
 * value. LinkFields::Read walks the items of a received record and uses KindOf to decide, from the
 * message number, the tag and the side reading it, whether a value is a fixed-width item or a
 * counted string; tags it does not know are skipped. The accessors then give each stored value
 * back, or a zero or empty value when the tag is absent or its size is wrong.
 */
#include "remote/link_messages.h"

#include <cstring>

namespace tavrel::remote {

namespace {

enum class Kind { kUnknown, kInteger, kString, kByte, kRect, kPalette };

// host_side selects the table of input, identify, encoding and paste messages; otherwise the other
// table is used. Any pair not listed is kUnknown, and its value is skipped.
Kind KindOf(std::int32_t number, std::int32_t tag, bool host_side) {
  if (host_side) {
    switch (number) {
      case kMousePos:
        return (tag == kTagPosX || tag == kTagPosY) ? Kind::kInteger : Kind::kUnknown;
      case kMouseDown:
      case kMouseUp:
        if (tag == kTagPosX || tag == kTagPosY) return Kind::kInteger;
        return (tag == kTagMouseButton || tag == kTagShiftState) ? Kind::kByte : Kind::kUnknown;
      case kKeyDown:
      case kKeyUp:
        if (tag == kTagKeyCode) return Kind::kInteger;
        return tag == kTagKeyShiftState ? Kind::kByte : Kind::kUnknown;
      case kMouseDelta:
        return tag == kTagWheelDelta ? Kind::kInteger : Kind::kUnknown;
      case kViewerIdentify:
        // Every tag from kTagViewerPassword to kTagViewerName is read as a string, tags numbered
        // between them included.
        return (tag >= kTagViewerPassword && tag <= kTagViewerName) ? Kind::kString : Kind::kUnknown;
      case kSetEncoding:
        return tag == kTagScreenEncoding ? Kind::kInteger : Kind::kUnknown;
      case kClipboardPaste:
        return tag == kTagClipboardText ? Kind::kString : Kind::kUnknown;
      default:
        return Kind::kUnknown;
    }
  }
  switch (number) {
    case kViewerMessage:
      return tag == kTagMessageText ? Kind::kString : Kind::kUnknown;
    case kViewerConnect:
      return tag == kTagHostMachine ? Kind::kString : Kind::kUnknown;
    case kViewerParameters:
      if (tag == kTagPixelFormat) return Kind::kByte;
      if (tag == kTagPaletteBlock) return Kind::kPalette;
      return (tag >= kTagScreenEncoding && tag <= kTagPaletteCount) ? Kind::kInteger : Kind::kUnknown;
    case kViewerCursorStyle:
      return tag == kTagCursorIndex ? Kind::kInteger : Kind::kUnknown;
    case kClipboardCopy:
      return tag == kTagClipboardText ? Kind::kString : Kind::kUnknown;
    case kViewerRect:
      if (tag == kTagTraceRect) return Kind::kRect;
      return tag == kTagTraceMessage ? Kind::kInteger : Kind::kUnknown;
    case kViewerFocusRect:
      if (tag == kTagFocusRect) return Kind::kRect;
      return tag == kTagFocusExit ? Kind::kByte : Kind::kUnknown;
    case kViewerCursorPos:
      return (tag == kTagPosX || tag == kTagPosY || tag == kTagCursorIndex) ? Kind::kInteger : Kind::kUnknown;
    default:
      return Kind::kUnknown;
  }
}

// The byte count a fixed-width kind reads; 0 for strings and unknown kinds, which are read as
// counted items instead.
std::size_t WidthOf(Kind kind) {
  switch (kind) {
    case Kind::kInteger: return 4;
    case Kind::kByte: return 1;
    case Kind::kRect: return 16;
    case Kind::kPalette: return 1024;
    default: return 0;
  }
}

// Reads items from a record: every item a length word and its bytes.
class ItemCursor {
 public:
  explicit ItemCursor(ByteView bytes) : bytes_(bytes) {}
  bool AtEnd() const { return pos_ >= bytes_.size(); }
  std::optional<std::int32_t> Length() {
    // Each read advances pos_ only by bytes known to remain, so pos_ never passes the end and the
    // subtraction cannot wrap.
    if (bytes_.size() - pos_ < 4) return std::nullopt;
    const std::int32_t n = GetInt32(bytes_.data() + pos_);
    pos_ += 4;
    return n;
  }
  // A fixed-width item: the width whatever the length word says.
  std::optional<ByteView> Fixed(std::size_t width) {
    // A failed read may already have consumed the length word; Read stops after any failure.
    if (!Length() || bytes_.size() - pos_ < width) return std::nullopt;
    const ByteView v = bytes_.substr(pos_, width);
    pos_ += width;
    return v;
  }
  std::optional<ByteView> Counted() {
    const auto n = Length();
    // A negative length, or one longer than what remains, fails without consuming the value bytes.
    if (!n || *n < 0 || static_cast<std::size_t>(*n) > bytes_.size() - pos_) return std::nullopt;
    const ByteView v = bytes_.substr(pos_, static_cast<std::size_t>(*n));
    pos_ += static_cast<std::size_t>(*n);
    return v;
  }

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

// Written as the tag, a length word of 1 and the byte, the shape that Fixed(1) reads back.
void AddByte(TaggedRecord& record, std::int32_t tag, std::uint8_t value) {
  record.AppendInteger(tag);
  PutInt32(record.bytes(), 1);
  record.bytes().push_back(static_cast<char>(value));
}

void AddRect(TaggedRecord& record, std::int32_t tag, const Rect& rect) {
  record.AppendInteger(tag);
  Bytes& b = record.bytes();
  PutInt32(b, 16);
  // Left, top, right, bottom: the order RectField reads.
  for (std::int32_t v : {rect.left, rect.top, rect.right, rect.bottom}) PutInt32(b, v);
}

void AddPalette(TaggedRecord& record, std::int32_t tag, const PaletteBlock& palette) {
  record.AppendInteger(tag);
  PutInt32(record.bytes(), static_cast<std::int32_t>(palette.size()));
  record.bytes().append(reinterpret_cast<const char*>(palette.data()), palette.size());
}

// The first item is the message number; without it the result has no fields and number_ keeps its
// default.
LinkFields LinkFields::Read(ByteView record, bool host_side) {
  LinkFields out;
  ItemCursor cursor(record);
  const auto number = cursor.Fixed(4);
  if (!number) return out;
  out.number_ = GetInt32(number->data());
  while (!cursor.AtEnd()) {
    const auto tag_item = cursor.Fixed(4);
    // A malformed tag or value stops the walk and keeps the fields read before it.
    if (!tag_item) break;
    const std::int32_t tag = GetInt32(tag_item->data());
    const Kind kind = KindOf(out.number_, tag, host_side);
    std::optional<ByteView> value;
    if (kind == Kind::kString) {
      value = cursor.Counted();
    } else if (kind != Kind::kUnknown) {
      value = cursor.Fixed(WidthOf(kind));
    } else {
      // Unknown tags are skipped as counted items; a bad length there also ends the walk.
      if (!cursor.Counted()) break;
      continue;
    }
    if (!value) break;
    out.values_.emplace(tag, Bytes(*value));
  }
  return out;
}

// An absent tag and a stored zero both give 0.
std::int32_t LinkFields::Integer(std::int32_t tag) const {
  const auto it = values_.find(tag);
  return it != values_.end() && it->second.size() == 4 ? GetInt32(it->second.data()) : 0;
}

std::uint8_t LinkFields::Byte(std::int32_t tag) const {
  const auto it = values_.find(tag);
  return it != values_.end() && it->second.size() == 1 ? static_cast<std::uint8_t>(it->second[0]) : 0;
}

Bytes LinkFields::String(std::int32_t tag) const {
  const auto it = values_.find(tag);
  return it != values_.end() ? it->second : Bytes();
}

Rect LinkFields::RectField(std::int32_t tag) const {
  const auto it = values_.find(tag);
  // A missing or wrong-sized value gives a default Rect.
  if (it == values_.end() || it->second.size() != 16) return {};
  const char* p = it->second.data();
  return Rect{GetInt32(p), GetInt32(p + 4), GetInt32(p + 8), GetInt32(p + 12)};
}

PaletteBlock LinkFields::Palette(std::int32_t tag) const {
  PaletteBlock out{};
  const auto it = values_.find(tag);
  // A value of any other size leaves the result zeroed.
  if (it != values_.end() && it->second.size() == out.size()) std::memcpy(out.data(), it->second.data(), out.size());
  return out;
}

// The position goes as two integers, and the button and shift state as one-byte items, which is
// what KindOf expects for mouse down and up.
TaggedRecord MouseRecord(std::int32_t number, std::int32_t x, std::int32_t y, std::uint8_t button, std::uint8_t shift) {
  TaggedRecord r = TaggedRecord::WithMessage(number);
  r.AddInteger(kTagPosX, x).AddInteger(kTagPosY, y);
  AddByte(r, kTagMouseButton, button);
  AddByte(r, kTagShiftState, shift);
  return r;
}

TaggedRecord MousePosRecord(std::int32_t x, std::int32_t y) {
  TaggedRecord r = TaggedRecord::WithMessage(kMousePos);
  r.AddInteger(kTagPosX, x).AddInteger(kTagPosY, y);
  return r;
}

TaggedRecord KeyRecord(std::int32_t number, std::int32_t key_code, std::uint8_t shift) {
  TaggedRecord r = TaggedRecord::WithMessage(number);
  r.AddInteger(kTagKeyCode, key_code);
  AddByte(r, kTagKeyShiftState, shift);
  return r;
}

TaggedRecord IdentifyRecord(ByteView password, ByteView machine, ByteView name) {
  TaggedRecord r = TaggedRecord::WithMessage(kViewerIdentify);
  r.AddString(kTagViewerPassword, password).AddString(kTagViewerMachine, machine).AddString(kTagViewerName, name);
  return r;
}

TaggedRecord SetEncodingRecord(std::int32_t encoding) {
  TaggedRecord r = TaggedRecord::WithMessage(kSetEncoding);
  r.AddInteger(kTagScreenEncoding, encoding);
  return r;
}

TaggedRecord ClipboardRecord(std::int32_t number, ByteView text) {
  TaggedRecord r = TaggedRecord::WithMessage(number);
  r.AddString(kTagClipboardText, text);
  return r;
}

}  // namespace tavrel::remote
