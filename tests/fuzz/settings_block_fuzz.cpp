// The settings block reader's checked stage on any area image: the size field, the clamp and
// the item walk must never read outside the input.
#include <cstddef>
#include <cstdint>

#include "client/core/settings_block_area.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::client;
  const tavrel::ByteView area(reinterpret_cast<const char*>(data), size);
  const SettingsBlockView block = SettingsBlockOf(area);
  const SettingsItems items = ReadSettingsItems(block.data);
  volatile std::size_t sink = 0;
  for (const SettingsItem& item : items.items) {
    if (!item.value.empty()) sink = sink + static_cast<unsigned char>(item.value.front()) + static_cast<unsigned char>(item.value.back());
    sink = sink + static_cast<std::size_t>(item.tag);
  }
  return 0;
}
