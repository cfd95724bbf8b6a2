#pragma once
// The plain text of a message body. The body document is HTML (UTF-8): tags are dropped,
// character references decoded, block elements and line breaks become line ends, white space
// is collapsed as a browser would (kept where the document's style asks for it), and a rule
// becomes a line of dashes. Used by the client and by the server's e-mail gateway.
#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"

namespace tavrel {

// Tags of a Message (100) that hold its body.
inline constexpr std::int32_t kTagBody = 104;
inline constexpr std::int32_t kTagBodyCompressed = 115;

// Characters of the dashed line that stands for a rule (<hr>).
inline constexpr std::size_t kBodyTextLineWidth = 80;

// The document as plain text with "\n" line ends, without trailing blank lines. The result is
// always valid UTF-8 and holds no control characters but "\n" and "\t".
std::string BodyDocumentToText(std::string_view document);

// The body of a Message record as plain text: Body (104), or else BodyCompressed (115)
// inflated; empty when the record has no body or it cannot be read.
std::string cGetMessageText(const TaggedRecord& record);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);
// The bytes of the character the text starts with; 0 when it starts with no valid UTF-8 character
// (an overlong form, a surrogate, a stray or missing continuation byte) or is empty.
std::size_t Utf8CharacterLength(std::string_view text);

}  // namespace tavrel
