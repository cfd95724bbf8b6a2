#pragma once
// Version texts ("3.0.3.465") compared field by field as numbers, so "3.0.3.1000" is newer than
// "3.0.3.465". A missing field counts as 0; a field's digits are read up to its first non-digit.
#include <string_view>

namespace tavrel {

// Negative, zero or positive as a is older than, the same as or newer than b.
int CompareVersionText(std::string_view a, std::string_view b);
inline bool VersionOlderThan(std::string_view a, std::string_view b) { return CompareVersionText(a, b) < 0; }

}  // namespace tavrel
