#pragma once
// The client's small text routines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::client {

// The environment variable's value; empty when it is not set.
std::string getEnv(std::string_view name);
// The text with each %NAME% whose variable has a non-empty value replaced by that value.
std::string WithEnv(std::string_view text);
// The 1-based position of "HTTPS:", else "HTTP:", else "WWW." in the text, any case; 0 for none.
std::int32_t IsURL(std::string_view text);
// The trimmed text up to its first blank.
std::string WithoutWords(std::string_view text);
// The trimmed text with every "." made "-".
std::string WithoutPeriods(std::string_view text);
// The pieces of the trimmed text between the delimiters; a last empty piece is dropped.
std::vector<std::string> cStringToStrings(std::string_view text, char delimiter);
// The text after the last "\" or "/".
std::string ExtractFile(std::string_view path);

// Blanks and control characters off both ends, as the client trims.
std::string_view TrimView(std::string_view text);
std::string Trim(std::string_view text);
std::string UpperCase(std::string_view text);  // ASCII letters only
bool SameText(std::string_view a, std::string_view b);  // trimmed, ASCII case ignored
// A whole decimal int32 (blanks around allowed) into `value`; false, `value` untouched, otherwise.
bool ParseInt32(std::string_view text, std::int32_t& value);

}  // namespace tavrel::client
