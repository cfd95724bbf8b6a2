#pragma once
// The reserved area of the client program file that holds the administrator's settings block:
// the marker's length byte, the 26-character marker, a fill byte, the int32 size of the block
// and its data area. The control panel finds it in the file by the marker and rewrites it; the
// client reads it from its own image at every start.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/bytes.h"

namespace tavrel::client {

inline constexpr std::size_t kSettingsMarkerLength = 26;
inline constexpr std::size_t kSettingsSizeOffset = 27;  // from the marker's first character
inline constexpr std::size_t kSettingsDataOffset = 31;
inline constexpr std::size_t kSettingsBlockCapacity = 28421;

struct SettingsBlockView {
  std::int32_t stored_size = 0;  // as the size field holds it
  ByteView data;                 // the first min(size, capacity) bytes; empty for a size of 0 or less
};

// The block as this program's image holds it.
SettingsBlockView OwnSettingsBlock();
// The block of an area image that begins at the marker's first character (`area` holds at
// least the size field); the data are clamped to the capacity and to what `area` holds.
SettingsBlockView SettingsBlockOf(ByteView area);

struct SettingsItem {
  std::int32_t tag = 0;
  ByteView value;
};

// First stage: every whole (tag, value) pair of the data, in stored order. Reading stops before
// a pair whose tag item is not 4 bytes or whose items run past the end or have a negative
// length; `complete` then is false.
struct SettingsItems {
  std::vector<SettingsItem> items;
  bool complete = true;
};
SettingsItems ReadSettingsItems(ByteView data);

}  // namespace tavrel::client
