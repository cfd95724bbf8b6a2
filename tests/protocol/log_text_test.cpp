// What a log line or the viewer's console takes from outside text: each character that would
// break, hide or reorder the line as "\xHH" per byte, every other character as it was.
#include "protocol/log_text.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(LogText, EscapesControlsSeparatorsAndFormatCharactersOnly) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"plain name", "plain name"},
      {"a\r\nb\tc\x7F", "a\\x0D\\x0Ab\\x09c\\x7F"},
      {"next\xC2\x85line", "next\\xC2\\x85line"},                        // C1 NEL
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\xE2\\x80\\xA8par\\xE2\\x80\\xA9"},  // U+2028, U+2029
      {"evil\xE2\x80\xAEgpj.exe", "evil\\xE2\\x80\\xAEgpj.exe"},       // right-to-left override
      {"\xE2\x81\xA6iso\xE2\x81\xA9", "\\xE2\\x81\\xA6iso\\xE2\\x81\\xA9"},  // U+2066 ... U+2069 isolate
      {"\xE2\x80\x8Bzero\xEF\xBB\xBF", "\\xE2\\x80\\x8Bzero\\xEF\\xBB\\xBF"},  // zero width, byte order mark
      {"soft\xC2\xADhyphen", "soft\\xC2\\xADhyphen"},
      {"tag\xF3\xA0\x81\x81", "tag\\xF3\\xA0\\x81\\x81"},              // U+E0041, a tag letter
      {"\xE2\x81\xA4|\xE2\x81\xA5|", "\\xE2\\x81\\xA4|\xE2\x81\xA5|"},  // U+2064 is one, U+2065 none
      {"J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      {"nbsp\xE2\x80\xAF", "nbsp\xE2\x80\xAF"},                          // U+202F is a space, shown
      {"half \xE2\x80", "half \xE2\x80"},                                // not UTF-8: as it was
      {"\xC0\x8A overlong", "\xC0\x8A overlong"},                        // not a line end in disguise
      {"already \\x0D\\x0A", "already \\x0D\\x0A"},                      // escaping twice changes nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EscapeControls(c.text), c.shown);
    EXPECT_EQ(EscapeControls(EscapeControls(c.text)), c.shown);
  }
  EXPECT_EQ(EscapeControls(std::string_view("a\0b", 3)), "a\\x00b");
}

}  // namespace
}  // namespace tavrel
