#include "server/road/account_names.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tavrel::server {

std::optional<std::string> FoldedAccountName(std::string_view name) {
  // UnicodeString::fromUTF8 would turn broken bytes into U+FFFD: two different broken names
  // would fold alike, and neither is a name.
  for (std::int32_t at = 0; at < static_cast<std::int32_t>(name.size());) {
    UChar32 c = 0;
    U8_NEXT(name.data(), at, static_cast<std::int32_t>(name.size()), c);
    if (c < 0) return std::nullopt;
  }
  UErrorCode error = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(error);
  if (U_FAILURE(error) || fold == nullptr) return std::nullopt;
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  // The folding takes out what Unicode calls ignorable; a format character it keeps goes too.
  icu::UnicodeString folded = fold->normalize(text, error);
  if (U_FAILURE(error)) return std::nullopt;
  icu::UnicodeString visible;
  for (std::int32_t at = 0; at < folded.length();) {
    const UChar32 c = folded.char32At(at);
    if (u_charType(c) != U_FORMAT_CHAR) visible.append(c);
    at += U16_LENGTH(c);
  }
  std::string out;
  visible.toUTF8String(out);
  return out;
}

}  // namespace tavrel::server
