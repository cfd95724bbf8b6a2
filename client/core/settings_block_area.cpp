#include "client/core/settings_block_area.h"

#include <algorithm>
#include <optional>

namespace tavrel::client {
namespace {

constexpr std::size_t kLengthWidth = 4;

// One item at `pos`: its bytes, and `pos` moved past it; nullopt when it is not whole.
std::optional<ByteView> NextItem(ByteView data, std::size_t& pos) {
  if (data.size() - pos < kLengthWidth) return std::nullopt;
  const std::int32_t length = GetInt32(data.data() + pos);
  if (length < 0 || static_cast<std::size_t>(length) > data.size() - pos - kLengthWidth) return std::nullopt;
  const ByteView item = data.substr(pos + kLengthWidth, static_cast<std::size_t>(length));
  pos += kLengthWidth + static_cast<std::size_t>(length);
  return item;
}

}  // namespace

// The marker text stands in this one place only, so that it occurs exactly once in the program
// file. The array is writable initialised data, not a constant, so that the bytes the control
// panel writes into the file are the bytes read here and nothing is folded at build time.
// Layout: length byte, marker, fill byte, size (0: no policy), data area.
[[gnu::used]] char tavrel_settings_area[1 + kSettingsMarkerLength + 1 + 4 + kSettingsBlockCapacity] =
    "\x1A" "tavrel Control Panel Rev A";

SettingsBlockView SettingsBlockOf(ByteView area) {
  SettingsBlockView view;
  if (area.size() < kSettingsDataOffset) return view;
  view.stored_size = GetInt32(area.data() + kSettingsSizeOffset);
  if (view.stored_size <= 0) return view;
  const std::size_t available = std::min(area.size() - kSettingsDataOffset, kSettingsBlockCapacity);
  const std::size_t size = std::min(static_cast<std::size_t>(view.stored_size), available);
  view.data = area.substr(kSettingsDataOffset, size);
  return view;
}

SettingsItems ReadSettingsItems(ByteView data) {
  SettingsItems out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t next = pos;
    const auto tag = NextItem(data, next);
    if (!tag || tag->size() != 4) {
      out.complete = false;
      break;
    }
    const auto value = NextItem(data, next);
    if (!value) {
      out.complete = false;
      break;
    }
    out.items.push_back(SettingsItem{GetInt32(tag->data()), *value});
    pos = next;
  }
  return out;
}

SettingsBlockView OwnSettingsBlock() {
  const char* area = tavrel_settings_area;
  // The compiler must not assume it knows these bytes: they come from the file as patched.
  asm volatile("" : "+r"(area));
  return SettingsBlockOf(ByteView(area + 1, sizeof tavrel_settings_area - 1));
}

}  // namespace tavrel::client
