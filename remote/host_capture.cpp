/*
 * Turns screen captures into ScreenUpdate bytes. sInitParameters describes the screen and sizes
 * the capture, previous-frame and white-row bitmaps. sOutImageBlock copies a rectangle from the
 * ScreenSource, compares each row's span with the previous frame and encodes only the changed
 * bytes of each row as a block. sInRefresh marks the previous frame white without filling it; the
 * fill is done later, or never when a whole-screen capture lets the two bitmaps trade places.
 * capture_lock_ guards the bitmaps and the description across these calls.
 */
#include "remote/host_capture.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "remote/byte_scan.h"
#include "remote/screen_encoding.h"

namespace tavrel::remote {

// Doubles the filled prefix with each copy: with 3 bytes a pixel and 12 bytes, the first pixel is
// followed by copies of 3 and then 6 bytes.
void CaptureBitmap::Fill(std::uint32_t pixel) {
  const std::size_t n = static_cast<std::size_t>(bytes_per_pixel);
  if (n == 0 || data.empty()) return;
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(pixel & 0xFF), static_cast<std::uint8_t>((pixel >> 8) & 0xFF),
                                 static_cast<std::uint8_t>((pixel >> 16) & 0xFF),
                                 static_cast<std::uint8_t>((pixel >> 24) & 0xFF)};
  // One pixel, then the filled part copied after itself: a screen is millions of pixels.
  const std::size_t size = data.size() / n * n;
  // size rounds down to whole pixels: 10 bytes at 4 a pixel fill 8 and leave 2, and less than one
  // pixel writes nothing.
  if (size == 0) return;
  std::memcpy(data.data(), bytes, n);
  for (std::size_t filled = n; filled < size; filled *= 2)
    std::memcpy(data.data() + filled, data.data(), std::min(filled, size - filled));
}

namespace {

// ScanlineDiff without the copy: true when the span is unchanged.
bool SameSpan(std::size_t span, int bpp, const std::uint8_t* new_row, std::size_t offset,
              const std::uint8_t* previous_row, std::size_t& first, std::size_t& last) {
  // first and last are set only on a change, as row offsets widened to whole pixels: with bpp 4,
  // offset 40 and differences at span bytes 5 and 9, first is 44 and last is 51.
  const std::size_t p = static_cast<std::size_t>(bpp);
  // Whole pixels only: a byte that differs counts for the pixel it belongs to.
  const std::size_t bytes = span / p * p;
  const std::uint8_t* a = new_row + offset;
  const std::uint8_t* b = previous_row + offset;
  const std::size_t first_diff = FirstDifference(a, b, bytes);
  if (first_diff == bytes) return true;
  const std::size_t last_diff = LastDifference(a, b, bytes);
  first = offset + first_diff / p * p;
  last = offset + (last_diff / p + 1) * p - 1;
  return false;
}

}  // namespace

bool ScanlineDiff(std::size_t span, int bpp, const std::uint8_t* new_row, std::size_t offset,
                  std::uint8_t* previous_row, std::size_t& first, std::size_t& last) {
  if (SameSpan(span, bpp, new_row, offset, previous_row, first, last)) return true;
  // The previous row now matches the capture on first..last, and the rest already matched, so the
  // next capture of this row compares against it.
  std::memcpy(previous_row + first, new_row + first, last - first + 1);
  return false;
}

std::int32_t CursorIndex(const std::string& handle) {
  if (handle.empty()) return 12;
  struct Entry {
    std::int32_t index;
    std::array<std::string_view, 7> names;
  };
  // The system's standard shapes by the names X cursor themes give them.
  static constexpr Entry kTable[] = {
      {0, {"left_ptr", "default", "arrow", "top_left_arrow"}},
      {3, {"crosshair", "cross", "tcross", "cross_reverse", "diamond_cross"}},
      {4, {"xterm", "text", "ibeam"}},
      {6, {"bottom_left_corner", "top_right_corner", "nesw-resize", "size_bdiag", "fd_double_arrow", "sw-resize",
           "ne-resize"}},
      {7, {"sb_v_double_arrow", "ns-resize", "size_ver", "v_double_arrow", "top_side", "bottom_side", "row-resize"}},
      {8, {"top_left_corner", "bottom_right_corner", "nwse-resize", "size_fdiag", "bd_double_arrow", "nw-resize",
           "se-resize"}},
      {9, {"sb_h_double_arrow", "ew-resize", "size_hor", "h_double_arrow", "left_side", "right_side", "col-resize"}},
      {10, {"sb_up_arrow", "up-arrow", "center_ptr"}},
      {11, {"watch", "wait"}},
      {18, {"not-allowed", "crossed_circle", "forbidden", "no-drop", "circle"}},
      {19, {"left_ptr_watch", "progress", "half-busy"}},
      {22, {"fleur", "move", "all-scroll", "size_all"}},
  };
  // The first entry naming the handle wins; the empty check keeps the padding of shorter name
  // lists from matching.
  for (const Entry& e : kTable)
    for (std::string_view name : e.names)
      if (!name.empty() && name == handle) return e.index;
  return 2;
}

void HostCapture::sInitParameters() {
  std::lock_guard lock(capture_lock_);
  // Assigning through the base keeps encoding out of the copy; it is then reset to
  // kEncodingPixel4.
  static_cast<ScreenDescription&>(description_) = source_.Describe();
  description_.encoding = kEncodingPixel4;
  const auto& d = description_;
  capture_.Resize(d.width, d.height, d.bytes_per_pixel);
  previous_.Resize(d.width, d.height, d.bytes_per_pixel);
  capture_.Fill(d.white);
  previous_.Fill(d.white);
  // Both bitmaps are really filled, so no fill is deferred.
  previous_white_ = false;
  white_row_.Resize(d.width, 1, d.bytes_per_pixel);
  white_row_.Fill(d.white);
  block_.assign(BlockBufferSize(d.width), 0);
  ring_.SetScreen(d.width, d.height);
}

void HostCapture::ShrinkBitmaps() {
  std::lock_guard lock(capture_lock_);
  capture_.Resize(0, 0, description_.bytes_per_pixel);
  previous_.Resize(0, 0, description_.bytes_per_pixel);
  previous_white_ = false;
  // Swapping with an empty Bytes gives up update_'s storage, so an earlier Result's update then
  // points at none.
  Bytes().swap(update_);
}

void HostCapture::sInRefresh() {
  {
    std::lock_guard lock(capture_lock_);
    // Bitmaps shrunk by ShrinkBitmaps grow back; only the capture is filled, and the previous
    // frame's fill is deferred by the mark.
    if (previous_.width == 0 && description_.width > 0) {
      capture_.Resize(description_.width, description_.height, description_.bytes_per_pixel);
      previous_.Resize(description_.width, description_.height, description_.bytes_per_pixel);
      capture_.Fill(description_.white);
    }
    // Whitened when a capture needs it: the whole screen that follows compares with one white
    // row instead.
    previous_white_ = true;
  }
  ring_.sDeferImage(ring_.WholeScreen());
}

HostCapture::Result HostCapture::sOutImageBlock(const Rect& r) {
  Result result;
  // ClearBusy sets busy_ back on every return, early ones included.
  busy_ = true;
  struct ClearBusy {
    std::atomic<bool>& flag;
    ~ClearBusy() { flag = false; }
  } clear_busy{busy_};
  std::lock_guard lock(capture_lock_);
  // These early returns leave copied false, and leave update_ and the white mark as they were.
  if (r.right < r.left || r.bottom < r.top) return result;
  // The ring clamps what it queues; a rectangle from elsewhere is checked here.
  if (r.left < 0 || r.top < 0 || r.right >= capture_.width || r.bottom >= capture_.height) return result;
  if (!source_.CaptureRect(r, capture_)) return result;
  result.copied = true;
  update_.clear();
  // Against a white previous frame, a capture of the whole screen leaves the previous frame equal
  // to the capture: every row's span outside its changed bytes is the same in both. The two
  // bitmaps then trade places instead of the rows being copied.
  const bool whole = r.left == 0 && r.top == 0 && r.right == capture_.width - 1 && r.bottom == capture_.height - 1;
  const bool against_white = previous_white_ && whole;
  // A partial capture needs real white rows to compare with, so the deferred fill is done now.
  if (previous_white_ && !whole) previous_.Fill(description_.white);
  previous_white_ = false;
  const int bpp = capture_.bytes_per_pixel;
  // A rectangle from x 10 to 19 at 4 bytes a pixel gives span 40 at offset 40.
  const std::size_t span = static_cast<std::size_t>(r.right - r.left + 1) * bpp;
  const std::size_t offset = static_cast<std::size_t>(r.left) * bpp;
  for (std::int32_t y = r.top; y <= r.bottom; ++y) {
    std::size_t first = 0, last = 0;
    // Against white, previous_ is not written, since the swap below replaces it; otherwise
    // ScanlineDiff brings its changed bytes up to date.
    if (against_white ? SameSpan(span, bpp, capture_.row(y), offset, white_row_.row(0), first, last)
                      : ScanlineDiff(span, bpp, capture_.row(y), offset, previous_.row(y), first, last))
      continue;
    const std::size_t n = EncodeBlock(description_.encoding, std::span(capture_.row(y), capture_.stride()),
                                      static_cast<std::int32_t>(first), static_cast<std::int32_t>(last), bpp, y,
                                      block_.data());
    update_.append(reinterpret_cast<const char*>(block_.data()), n);
    result.changed = true;
    ++result.blocks;
  }
  if (against_white) std::swap(capture_, previous_);
  // update views update_, so it holds only until the next capture or ShrinkBitmaps.
  result.update = update_;
  return result;
}

TaggedRecord HostCapture::ViewerParametersRecord() const {
  const auto& d = description_;
  TaggedRecord r = TaggedRecord::WithMessage(kViewerParameters);
  r.AddInteger(kTagScreenWidth, d.width)
      .AddInteger(kTagScreenHeight, d.height)
      .AddInteger(kTagBytesPerPixel, d.bytes_per_pixel)
      .AddInteger(kTagBitsPerPixel, d.bits_per_pixel);
  AddByte(r, kTagPixelFormat, d.pixel_format);
  r.AddInteger(kTagScreenEncoding, d.encoding);
  if (d.palette_count > 0) {
    r.AddInteger(kTagPaletteCount, d.palette_count);
    AddPalette(r, kTagPaletteBlock, d.palette);
  }
  return r;
}

}  // namespace tavrel::remote
