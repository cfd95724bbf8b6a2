/*
 * Checks the client's text helpers against tables of inputs and expected outputs. Each case prints
 * its own input on failure, so one broken case does not hide the others. Two of the tests set and
 * unset process environment variables and read them back, so they depend on the environment state
 * they create themselves.
 */
#include "client/core/text_helpers.h"

#include <gtest/gtest.h>

namespace tavrel::client {
namespace {

// A name whose variable is unset or set to empty loses only its opening percent sign and stays as
// text. A lone or doubled percent sign is kept as it is.
TEST(TextHelpers, WithEnvReplacesSetNamesAndKeepsTheRestAsText) {
  ::setenv("TAVREL_T", "C:\\T", 1);
  ::setenv("TAVREL_EMPTY", "", 1);
  ::unsetenv("TAVREL_NOPE");
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"%TAVREL_T%\\x", "C:\\T\\x"},
      {"%TAVREL_NOPE%\\x", "TAVREL_NOPE%\\x"},
      {"%TAVREL_EMPTY%x", "TAVREL_EMPTY%x"},
      {"a%TAVREL_T%b%TAVREL_T%c", "aC:\\TbC:\\Tc"},
      {"%TAVREL_T%%TAVREL_T%", "C:\\TC:\\T"},
      {"%TAVREL_NOPE%TAVREL_T%", "TAVREL_NOPE%TAVREL_T%"},
      {"%TAVREL_T", "C:\\T"},  // a name running to the end of the text
      {"100%", "100%"},
      {"%%", "%%"},
      {"no marks", "no marks"},
      {"", ""},
  };
  // Each case's input is streamed after the check, so a failure names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(WithEnv(c.text), c.expected) << c.text;
  EXPECT_EQ(getEnv("TAVREL_T"), "C:\\T");
  EXPECT_EQ(getEnv("TAVREL_NOPE"), "");
}

TEST(TextHelpers, IsURLFindsTheFirstMarkOfThreeAnywhere) {
  const struct {
    const char* text;
    std::int32_t expected;
  } cases[] = {
      {"see http://x", 5},
      {"HTTPS://a http://b", 1},
      {"x http://a https://b", 12},  // HTTPS: is looked for first
      {"go to www.example.com", 7},
      {"Www.example.com", 1},
      {"ftp://files.example.com", 0},
      {"mailto:a@b.c", 0},
      {"http//missing-colon", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IsURL(c.text), c.expected) << c.text;
}

TEST(TextHelpers, WordPeriodListAndFileHelpers) {
  // Only the first blank-separated word survives, with the surrounding blanks trimmed.
  EXPECT_EQ(WithoutWords("192.168.1.5  Route [0]"), "192.168.1.5");
  EXPECT_EQ(WithoutWords("  solo  "), "solo");
  EXPECT_EQ(WithoutPeriods(" sales.north "), "sales-north");
  // Empty items between separators are kept and the last trailing one is dropped. The whole text
  // is trimmed before it is split, as " a;b " shows.
  EXPECT_EQ(cStringToStrings("a;;b;", ';'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(cStringToStrings(" a;b ", ';'), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cStringToStrings("", ';'), std::vector<std::string>{});
  EXPECT_EQ(cStringToStrings(";", ';'), std::vector<std::string>{""});
  EXPECT_EQ(ExtractFile("C:\\Program Files\\Tavrel.exe"), "Tavrel.exe");
  EXPECT_EQ(ExtractFile("/opt/tavrel/Tavrel"), "Tavrel");
  EXPECT_EQ(ExtractFile("plain"), "plain");
}

// Surrounding blanks and a sign are accepted, but any other leftover text or a value one past
// INT32_MAX fails.
TEST(TextHelpers, NumbersParseWholeOrNotAtAll) {
  const struct {
    const char* text;
    bool ok;
    std::int32_t value;
  } cases[] = {
      {"8192", true, 8192}, {" 5 ", true, 5},     {"-3", true, -3},        {"+7", true, 7},
      {"0", true, 0},       {"abc", false, 0},    {"12abc", false, 0},     {"", false, 0},
      {"1.5", false, 0},    {"2147483648", false, 0}, {"-2147483648", true, INT32_MIN},
  };
  for (const auto& c : cases) {
    // Starting from 42 shows that a failed parse leaves the output untouched.
    std::int32_t v = 42;
    EXPECT_EQ(ParseInt32(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 42) << c.text;
  }
}

}  // namespace
}  // namespace tavrel::client
