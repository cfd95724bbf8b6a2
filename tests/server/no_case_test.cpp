/*
 * Checks, over every ordered pair of sample texts, that NoCaseLess, SameText, NoCaseEqual and
 * NoCaseHash agree with a reference ordering built on strncasecmp. The samples include embedded
 * NUL bytes, bytes above 0x7f and punctuation next to the letters.
 */
#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <vector>

#include "server/life/directory.h"

namespace tavrel::server::test {
namespace {

// The C library's compare, which the lists were sorted by before.
bool ReferenceLess(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  // strncasecmp stops at a NUL byte, so "abc\0d" and "abc\0e" compare equal here. The empty case
  // skips the call.
  const int c = n == 0 ? 0 : ::strncasecmp(a.data(), b.data(), n);
  // If the common prefix matches regardless of case, the shorter text is less. So "abc\0d" and
  // "abc\0e", both five bytes long, are the same.
  return c < 0 || (c == 0 && a.size() < b.size());
}

TEST(NoCaseTest, OrdersMatchesAndHashesAsTheCLibraryCompare) {
  using namespace std::string_literals;
  // '[', '_' and '`' lie between 'Z' and 'a' in ASCII, so their order depends on which case the
  // compare folds to.
  const std::vector<std::string> texts = {
      "",
      "a",
      "A",
      "_",
      "[",
      "`",
      "{",
      "z",
      "Z",
      "{AB12CD34-0000-0000-0000-000000000001}",
      "{ab12cd34-0000-0000-0000-000000000001}",
      "{AB12CD34-0000-0000-0000-000000000002}",
      "{AB12CD34-0000-0000-0000-00000000000}",
      "ABCDEFGH",
      "abcdefgh",
      "abcdefgi",
      "ABCDEFGHIJKLMNOP",
      "abcdefghijklmnoP_",
      "abcdefg\0xyzwvuts"s,
      "abcdefg\0abcdefgh"s,
      "abc\0d"s,
      "abc\0e"s,
      "@AZ[`az{@AZ[`az{",
      "@az[`AZ{@az[`AZ{",
      "abcdefghij\0KLMNOPQ"s,
      "ABCDEFGHIJ\0zzzzzzz"s,
      "{2B0C9F3A-7D1E-4C6B-A5F8-0E3D7C9B1A2F}",
      "{2b0c9f3a-7d1e-4c6b-a5f8-0e3d7c9b1a2f}",
      "\xc3\x84rger",
      "\xc3\xa4rger",
      "\x80\xff",
      "\xff\x80",
  };
  const NoCaseLess less;
  const NoCaseHash hash;
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      SCOPED_TRACE(::testing::PrintToString(a) + " / " + ::testing::PrintToString(b));
      EXPECT_EQ(less(a, b), ReferenceLess(a, b));
      // Two texts are the same when neither is less than the other.
      const bool same = !ReferenceLess(a, b) && !ReferenceLess(b, a);
      EXPECT_EQ(SameText(a, b), same);
      EXPECT_EQ(NoCaseEqual{}(a, b), same);
      // Texts found equal must land in one bucket of a hashed list.
      if (same) {
        EXPECT_EQ(hash(a), hash(b));
      }
    }
  }
}

}  // namespace
}  // namespace tavrel::server::test
