#pragma once
// Text comparisons of the console's lists: ASCII upper-casing, byte by byte.
#include <string>
#include <string_view>

namespace tavrel::console {

std::string UpperAscii(std::string_view text);
// <0, 0, >0 comparing the ASCII upper-cased texts byte by byte.
int CompareText(std::string_view a, std::string_view b);
inline bool SameText(std::string_view a, std::string_view b) { return CompareText(a, b) == 0; }
struct TextLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return CompareText(a, b) < 0; }
};
std::string Trim(std::string_view text);

}  // namespace tavrel::console
