// Version texts compared field by field as numbers.
#include "protocol/version_text.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(VersionText, FieldsCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"3.0.3.1000", "3.0.3.465", 1},  // as text this would be older
      {"3.0.3.1000", "3.0.3.200", 1},
      {"3.0.3.465", "3.0.3.465", 0},
      {"3.0.3.464", "3.0.3.465", -1},
      {"3.5.0.0", "3.0.3.465", 1},
      {"10.0", "9.9.9.9", 1},
      {"3.0.3", "3.0.3.0", 0},
      {"3.0.3", "3.0.3.1", -1},
      {"", "3.0.3.200", -1},
      {"", "", 0},
      {"3.0.3.200 beta", "3.0.3.200", 0},
      {"x", "0", 0},
      {"3.0.99999999999999999999", "3.0.5", 1},
  };
  for (const Case& c : cases) {
    const int got = CompareVersionText(c.a, c.b);
    // Only the sign is checked, and each pair is also compared reversed, so the order must be
    // antisymmetric.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    const int back = CompareVersionText(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(VersionOlderThan("3.0.3.465", "3.0.3.1000"));
}

}  // namespace
}  // namespace tavrel
