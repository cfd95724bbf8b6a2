#pragma once
// The remote-control link's messages: numbers, tags, the extra item kinds (byte, rectangle,
// palette) and a reader that knows each message's field kinds.
#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"

namespace tavrel::remote {

// Viewer to host.
inline constexpr std::int32_t kRefresh = 100;
inline constexpr std::int32_t kEncoderEnable = 101;
inline constexpr std::int32_t kEncoderDisable = 102;
inline constexpr std::int32_t kMousePos = 103;
inline constexpr std::int32_t kMouseDown = 104;
inline constexpr std::int32_t kMouseUp = 105;
inline constexpr std::int32_t kKeyDown = 106;
inline constexpr std::int32_t kKeyUp = 107;
inline constexpr std::int32_t kCtrlAltDel = 111;
inline constexpr std::int32_t kMouseDelta = 112;
inline constexpr std::int32_t kViewerIdentify = 205;
inline constexpr std::int32_t kSetEncoding = 207;
inline constexpr std::int32_t kClipboardPaste = 212;
// Both ways (request and answer share the number).
inline constexpr std::int32_t kViewerParameters = 204;
inline constexpr std::int32_t kClipboardCopy = 209;
// Host to viewer.
inline constexpr std::int32_t kViewerMessage = 200;
inline constexpr std::int32_t kViewerClose = 201;
inline constexpr std::int32_t kViewerConnect = 202;
inline constexpr std::int32_t kViewerRepaint = 203;
inline constexpr std::int32_t kViewerApproved = 206;
inline constexpr std::int32_t kViewerCursorStyle = 208;
inline constexpr std::int32_t kViewerRect = 211;
inline constexpr std::int32_t kViewerFocusRect = 213;
inline constexpr std::int32_t kViewerCursorPos = 214;

// Tags.
inline constexpr std::int32_t kTagPosX = 100;
inline constexpr std::int32_t kTagPosY = 101;
inline constexpr std::int32_t kTagShiftState = 102;
inline constexpr std::int32_t kTagMouseButton = 103;
inline constexpr std::int32_t kTagKeyCode = 100;
inline constexpr std::int32_t kTagKeyShiftState = 101;
inline constexpr std::int32_t kTagWheelDelta = 105;
inline constexpr std::int32_t kTagViewerPassword = 100;
inline constexpr std::int32_t kTagViewerMachine = 101;
inline constexpr std::int32_t kTagViewerName = 102;
inline constexpr std::int32_t kTagScreenEncoding = 100;
inline constexpr std::int32_t kTagClipboardText = 100;
inline constexpr std::int32_t kTagMessageText = 100;
inline constexpr std::int32_t kTagHostMachine = 101;
inline constexpr std::int32_t kTagScreenWidth = 101;
inline constexpr std::int32_t kTagScreenHeight = 102;
inline constexpr std::int32_t kTagBytesPerPixel = 103;
inline constexpr std::int32_t kTagBitsPerPixel = 104;
inline constexpr std::int32_t kTagPixelFormat = 105;
inline constexpr std::int32_t kTagPaletteCount = 106;
inline constexpr std::int32_t kTagPaletteBlock = 107;
inline constexpr std::int32_t kTagCursorIndex = 104;
inline constexpr std::int32_t kTagTraceRect = 101;
inline constexpr std::int32_t kTagTraceMessage = 102;
inline constexpr std::int32_t kTagFocusRect = 101;
inline constexpr std::int32_t kTagFocusExit = 108;

// ShiftState bits.
inline constexpr std::uint8_t kShiftBit = 1;
inline constexpr std::uint8_t kAltBit = 2;
inline constexpr std::uint8_t kCtrlBit = 4;
// In a key record: the key is on the numeric keypad. Enter has one virtual-key code for both of
// its keys; this bit tells the keypad's apart. A host that knows only the three modifier bits
// ignores it and types Return.
inline constexpr std::uint8_t kKeypadBit = 0x80;
// A virtual-key code with its record's keypad bit folded in, as the viewer keeps the keys it holds
// and the host replays them: virtual-key codes stay below it.
inline constexpr std::int32_t kKeypadKey = 0x100;
inline std::int32_t KeypadFolded(std::int32_t key_code, std::uint8_t shift) {
  return (shift & kKeypadBit) != 0 ? key_code | kKeypadKey : key_code;
}

inline constexpr std::int32_t kEncodingRLE = 1;
inline constexpr std::int32_t kEncodingPixel2 = 2;
inline constexpr std::int32_t kEncodingPixel4 = 3;

inline constexpr std::uint8_t kPixelFormat8 = 3;
inline constexpr std::uint8_t kPixelFormat16 = 5;
inline constexpr std::uint8_t kPixelFormat24 = 6;
inline constexpr std::uint8_t kPixelFormat32 = 7;

// Inclusive screen pixels, as the link and the ring carry them.
struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

using PaletteBlock = std::array<std::uint8_t, 1024>;

void AddByte(TaggedRecord& record, std::int32_t tag, std::uint8_t value);
void AddRect(TaggedRecord& record, std::int32_t tag, const Rect& rect);
void AddPalette(TaggedRecord& record, std::int32_t tag, const PaletteBlock& palette);

// The fields of one received record, read by the kinds its message gives each tag; a tag the
// message does not know is skipped by its length word. Missing fields read as 0 or empty.
class LinkFields {
 public:
  // `host_side`: the record came from a viewer (the numbers 204 and 209 mean the requests).
  static LinkFields Read(ByteView record, bool host_side);

  std::int32_t number() const { return number_; }
  std::int32_t Integer(std::int32_t tag) const;
  std::uint8_t Byte(std::int32_t tag) const;
  Bytes String(std::int32_t tag) const;
  Rect RectField(std::int32_t tag) const;
  PaletteBlock Palette(std::int32_t tag) const;
  bool Has(std::int32_t tag) const { return values_.count(tag) != 0; }

 private:
  std::int32_t number_ = 0;
  std::map<std::int32_t, Bytes> values_;  // first occurrence of each known tag
};

// Builders of the messages with fields.
TaggedRecord MouseRecord(std::int32_t number, std::int32_t x, std::int32_t y, std::uint8_t button, std::uint8_t shift);
TaggedRecord MousePosRecord(std::int32_t x, std::int32_t y);
TaggedRecord KeyRecord(std::int32_t number, std::int32_t key_code, std::uint8_t shift);
TaggedRecord IdentifyRecord(ByteView password, ByteView machine, ByteView name);
TaggedRecord SetEncodingRecord(std::int32_t encoding);
TaggedRecord ClipboardRecord(std::int32_t number, ByteView text);

}  // namespace tavrel::remote
