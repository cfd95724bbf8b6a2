/*
 * A mutex-guarded circular queue of screen rectangles, held in slots 1 to 1023 of the array, where
 * read_ == write_ means empty and one slot always stays unused, so a full ring holds 1022
 * rectangles. SetScreen must come first: sDeferImage clamps each rectangle to that size, then
 * tries three merge passes over the pending entries before it queues the rectangle. Take pops the
 * oldest entry. When the ring would fill, sDeferImage replaces every pending entry with one
 * whole-screen entry.
 */
#include "remote/rect_ring.h"

#include <algorithm>

namespace tavrel::remote {

void RectRing::SetScreen(std::int32_t width, std::int32_t height) {
  std::lock_guard lock(mutex_);
  width_ = width;
  height_ = height;
}

// Takes no lock, so sDeferImage can call it while it holds mutex_; right and bottom are inclusive,
// so an 800x600 screen gives {0, 0, 799, 599}.
Rect RectRing::WholeScreen() const { return Rect{0, 0, width_ - 1, height_ - 1}; }

bool RectRing::sDeferImage(Rect n) {
  std::lock_guard lock(mutex_);
  if (n.left < 0) n.left = 0;
  if (n.right >= width_) n.right = width_ - 1;
  if (n.top < 0) n.top = 0;
  if (n.bottom >= height_) n.bottom = height_ - 1;
  // After clamping, a rectangle with left >= right or top > bottom is dropped and false is
  // returned; a single row (top == bottom) is kept.
  if (!(n.left < n.right && n.top <= n.bottom)) return false;

  // The passes scan read_ up to write_ only while the pending entries lie unwrapped; once write_
  // has wrapped below read_, nothing merges and the rectangle is queued.
  if (write_ > read_) {
    // Scans the pending entries oldest first, applies the change to the first match only, and
    // reports whether any entry matched.
    auto pass = [&](auto matches, auto apply) {
      for (int i = read_; i < write_; ++i) {
        if (matches(entries_[i])) {
          apply(entries_[i]);
          return true;
        }
      }
      return false;
    };
    // Pass one: a pending entry whose rows span the new ones is only widened; entry rows 10-50 x
    // 0-50 and new rows 20-30 x 100-200 leave rows 10-50 x 0-200.
    const bool merged =
        pass([&](const Rect& e) { return e.top <= n.top && e.bottom >= n.bottom; },
             [&](Rect& e) {
               e.left = std::min(e.left, n.left);
               e.right = std::max(e.right, n.right);
             }) ||
        pass(
            [&](const Rect& e) {
              // Pass two: the new rectangle straddles one edge of an entry, with less of it
              // outside than inside; entry rows 0-100 and new rows 80-110 give 10 < 20, a match.
              return (e.top <= n.top && n.top <= e.bottom && n.bottom - e.bottom < e.bottom - n.top) ||
                     (e.top <= n.bottom && n.bottom <= e.bottom && e.bottom - n.bottom < n.bottom - e.top);
            },
            [&](Rect&) {
              // The most recently queued entry grows, not the one that matched.
              Rect& last = entries_[write_ - 1];
              last.left = std::min(last.left, n.left);
              last.top = std::min(last.top, n.top);
              last.right = std::max(last.right, n.right);
              last.bottom = std::max(last.bottom, n.bottom);
            }) ||
        pass([&](const Rect& e) { return e.top >= n.top && e.bottom <= n.bottom; },
             [&](Rect& e) {
               // Pass three: the new rectangle's rows cover the entry's rows, so the entry takes
               // the new rows and the wider of the two column ranges.
               e.top = n.top;
               e.bottom = n.bottom;
               e.left = std::min(e.left, n.left);
               e.right = std::max(e.right, n.right);
             });
    if (merged) return true;
  }
  // One slot stays unused so that a full ring can be told from an empty one.
  if (Next(write_) == read_) {
    // Full: rather than overwrite pending rectangles, capture the whole screen once.
    read_ = 1;
    write_ = 2;
    entries_[1] = WholeScreen();
    return true;
  }
  entries_[write_] = n;
  write_ = Next(write_);
  return false;
}

std::optional<Rect> RectRing::Take() {
  std::lock_guard lock(mutex_);
  if (read_ == write_) return std::nullopt;
  const Rect r = entries_[read_];
  read_ = Next(read_);
  return r;
}

bool RectRing::Empty() const {
  std::lock_guard lock(mutex_);
  return read_ == write_;
}

int RectRing::Pending() const {
  std::lock_guard lock(mutex_);
  // Adding kEntries handles wraparound: with read_ 1020 and write_ 3, (3 - 1020 + 1023) % 1023 =
  // 6, which counts slots 1020 to 1023, 1 and 2.
  return (write_ - read_ + kEntries) % kEntries;
}

void RectRing::Clear() {
  std::lock_guard lock(mutex_);
  read_ = write_ = 1;
}

}  // namespace tavrel::remote
