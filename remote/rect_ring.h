#pragma once
// RectRing: the host's queue of screen rectangles waiting for capture. New rectangles merge
// into pending ones; when the ring would overflow, everything pending becomes the whole screen.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "remote/link_messages.h"

namespace tavrel::remote {

class RectRing {
 public:
  static constexpr int kEntries = 1023;

  void SetScreen(std::int32_t width, std::int32_t height);
  // sDeferImage: clamps, drops a rectangle without width, merges or queues. True when merged.
  bool sDeferImage(Rect n);
  // Takes the oldest pending rectangle.
  std::optional<Rect> Take();
  bool Empty() const;
  int Pending() const;
  void Clear();
  Rect WholeScreen() const;

 private:
  static int Next(int index) { return index == kEntries ? 1 : index + 1; }
  mutable std::mutex mutex_;
  std::array<Rect, kEntries + 1> entries_{};  // 1 .. 1023
  int read_ = 1;
  int write_ = 1;
  std::int32_t width_ = 0, height_ = 0;
};

}  // namespace tavrel::remote
