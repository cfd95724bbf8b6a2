/*
 * Small ASCII-only text routines: trimming, case, whole-number parsing, "%NAME%" environment
 * expansion, link detection and splitting; bytes above 127 are never changed.
 */
#include "client/core/text_helpers.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace tavrel::client {

// Bytes up to and including the space (blanks and control characters) are cut; the unsigned cast
// keeps UTF-8 bytes from counting as negative.
std::string_view TrimView(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

std::string Trim(std::string_view text) { return std::string(TrimView(text)); }

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool SameText(std::string_view a, std::string_view b) { return UpperCase(TrimView(a)) == UpperCase(TrimView(b)); }

bool ParseInt32(std::string_view text, std::int32_t& value) {
  text = TrimView(text);
  // from_chars takes no "+", so one is dropped first. Overflow or trailing text makes the parse
  // fail, leaving `value` untouched.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::int32_t parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  value = parsed;
  return true;
}

std::string getEnv(std::string_view name) {
  // An empty name, or one with "=", is never looked up and gives an empty value.
  if (name.empty() || name.find('=') != std::string_view::npos) return {};
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

// Example with HOME=/h: "%HOME%/x" becomes "/h/x", and an unclosed "%HOME" takes the rest as the
// name. "50%" and "%%" stay as they are, and an unset or empty "%NOPE%x" becomes "NOPE%x".
std::string WithEnv(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t start = i + 1;
    const std::size_t close = text.find('%', start);
    const std::size_t end = close == std::string_view::npos ? text.size() : close;
    const std::string_view name = text.substr(start, end - start);
    if (name.empty()) {
      out.push_back('%');
      ++i;
      continue;
    }
    const std::string value = getEnv(name);
    if (!value.empty()) {
      out += value;
      i = close == std::string_view::npos ? text.size() : close + 1;
    } else {
      // An unset name: the "%" goes, the name and its closing "%" stay as plain text.
      out += name;
      if (close != std::string_view::npos) out.push_back('%');
      i = close == std::string_view::npos ? text.size() : close + 1;
    }
  }
  return out;
}

std::int32_t IsURL(std::string_view text) {
  const std::string upper = UpperCase(text);
  for (const char* mark : {"HTTPS:", "HTTP:", "WWW."}) {
    const auto pos = upper.find(mark);
    if (pos != std::string::npos) return static_cast<std::int32_t>(pos + 1);
  }
  return 0;
}

std::string WithoutWords(std::string_view text) {
  const std::string_view t = TrimView(text);
  // Only a space ends the word; a tab does not.
  const auto blank = t.find(' ');
  return std::string(t.substr(0, blank));
}

std::string WithoutPeriods(std::string_view text) {
  std::string out = Trim(text);
  for (char& c : out) {
    if (c == '.') c = '-';
  }
  return out;
}

// Pieces are not trimmed one by one. Example: "a,,b," gives "a", "", "b", and empty text gives no
// pieces.
std::vector<std::string> cStringToStrings(std::string_view text, char delimiter) {
  std::vector<std::string> pieces;
  std::string_view rest = TrimView(text);
  while (true) {
    const auto cut = rest.find(delimiter);
    if (cut == std::string_view::npos) {
      if (!rest.empty()) pieces.emplace_back(rest);
      break;
    }
    pieces.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  return pieces;
}

std::string ExtractFile(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace tavrel::client
