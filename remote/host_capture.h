#pragma once
// The host's capture: the screen description, the capture and previous-frame bitmaps, the
// rectangle ring, and one capture that turns changed rows into a ScreenUpdate.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "remote/desktop.h"
#include "remote/rect_ring.h"

namespace tavrel::remote {

// ScanlineDiff: true when the span is unchanged; otherwise the changed bytes first..last are
// copied into the previous row and given back.
bool ScanlineDiff(std::size_t span, int bytes_per_pixel, const std::uint8_t* new_row, std::size_t offset,
                  std::uint8_t* previous_row, std::size_t& first, std::size_t& last);

// CursorTable: the index of a cursor handle (a shape name); 2 for a shape not in the table,
// 12 for the null handle.
std::int32_t CursorIndex(const std::string& handle);

class HostCapture {
 public:
  explicit HostCapture(ScreenSource& source) : source_(source) {}

  // sInitParameters: describes the screen, sizes and whitens both bitmaps and the block buffer.
  void sInitParameters();
  bool HasBitmaps() const { return capture_.width > 0; }
  // Both bitmaps to 0 x 0 while capture is off.
  void ShrinkBitmaps();
  const ScreenDescription& description() const { return description_; }
  std::int32_t encoding() const { return description_.encoding; }
  void SetEncoding(std::int32_t encoding) { description_.encoding = encoding; }
  // sInRefresh: whitens the previous frame and queues the whole screen.
  void sInRefresh();
  RectRing& ring() { return ring_; }
  bool busy() const { return busy_; }

  struct Result {
    bool copied = false;   // the screen copy succeeded: a flush follows
    bool changed = false;  // some row changed: a repaint follows
    ByteView update;       // the ScreenUpdate, valid until the next capture
    int blocks = 0;
  };
  // sOutImageBlock: one capture of the rectangle.
  Result sOutImageBlock(const Rect& r);

  // The record of ViewerParameters for the current description.
  TaggedRecord ViewerParametersRecord() const;

 private:
  struct Description : ScreenDescription {
    std::int32_t encoding = kEncodingPixel4;
  };
  ScreenSource& source_;
  Description description_;
  CaptureBitmap capture_;
  CaptureBitmap previous_;
  bool previous_white_ = false;  // the previous frame is white but not filled yet
  CaptureBitmap white_row_;
  std::vector<std::uint8_t> block_;
  Bytes update_;  // kept with its room from one capture to the next
  RectRing ring_;
  std::mutex capture_lock_;
  std::atomic<bool> busy_{false};
};

}  // namespace tavrel::remote
