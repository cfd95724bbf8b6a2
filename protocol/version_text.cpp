#include "protocol/version_text.h"

#include <cstdint>

namespace tavrel {
namespace {

// The number of the field at `pos` (0 when it has no leading digits); moves past its dot.
std::uint64_t NextField(std::string_view text, std::size_t& pos) {
  std::uint64_t value = 0;
  std::size_t i = pos;
  constexpr std::uint64_t kCap = 1'000'000'000'000ull;  // longer digit runs all count as huge
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (value < kCap) value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++i;
  }
  while (i < text.size() && text[i] != '.') ++i;
  pos = i < text.size() ? i + 1 : text.size() + 1;
  return value;
}

}  // namespace

int CompareVersionText(std::string_view a, std::string_view b) {
  std::size_t pa = 0, pb = 0;
  while (pa <= a.size() || pb <= b.size()) {
    const std::uint64_t fa = pa <= a.size() ? NextField(a, pa) : 0;
    const std::uint64_t fb = pb <= b.size() ? NextField(b, pb) : 0;
    if (fa != fb) return fa < fb ? -1 : 1;
  }
  return 0;
}

}  // namespace tavrel
