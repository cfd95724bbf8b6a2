// The body document as plain text on arbitrary bytes: the text is valid UTF-8, holds no control
// characters but line ends and tabs, and ends without blanks; the reader of a Message's body
// survives any record.
#include <cstdint>
#include <cstdlib>

#include "protocol/body_text.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = BodyDocumentToText(input);
  if (ValidUtf8(text) != text) std::abort();
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) std::abort();
  }
  if (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) std::abort();
  (void)cGetMessageText(TaggedRecord(Bytes(input)));
  return 0;
}
