/*
 * Tests the tagged record codec. A record is a message number followed by tag and value pairs, and
 * every item is written as a 32-bit little-endian length followed by its bytes, so an integer is a
 * length of 4 and then four value bytes. Records are built with the Add and Append writers and
 * read back in two ways: in sequence through Seek and the Extract readers, or by tag through the
 * cGet lookups and ForEachPair. Damaged records are made by appending raw bytes to bytes(), and
 * readers must return defaults rather than read outside the buffer.
 */
#include "protocol/record_codec.h"
#include "tests/protocol/test_bytes.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using test_support::Hex;


TEST(RecordCodec, StatusTextPairHasExactBytes) {
  TaggedRecord r = TaggedRecord::WithMessage(4);
  r.AppendInteger(100);
  r.AppendString("Available");
  // Traced: message number 4 is 4,0,0,0 then 4,0,0,0; integer 100 adds 4,0,0,0,100,0,0,0; the text
  // adds its length 9 and then its nine letters, with no terminator.
  EXPECT_EQ(r.bytes(), Hex({4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 100, 0, 0, 0, 9, 0, 0, 0}) + "Available");
}

TEST(RecordCodec, EveryKindRoundTripsSequentially) {
  TaggedRecord r = TaggedRecord::WithMessage(100);
  const DesKey des{1, 2, 3, 4, 5, 6, 7, 8};
  const AesKey aes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  r.AddInteger(1, -42).AddString(2, Bytes("a\0b", 3)).AddBoolean(3, true).AddStream(4, "stream")
      .AddDateTime(5, 45000.25).AddKey(6, des).AddKey(7, aes).AddString(8, "");
  // Reading from offset 0 means the first integer extracted is the message number, and tags and
  // values then alternate in the order they were added.
  r.Seek(0);
  EXPECT_EQ(r.ExtractInteger(), 100);
  EXPECT_EQ(r.ExtractInteger(), 1);
  EXPECT_EQ(r.ExtractInteger(), -42);
  EXPECT_EQ(r.ExtractInteger(), 2);
  // The embedded zero byte shows that strings are counted by length, not cut at the first zero.
  EXPECT_EQ(r.ExtractString(), Bytes("a\0b", 3));
  EXPECT_EQ(r.ExtractInteger(), 3);
  EXPECT_TRUE(r.ExtractBoolean());
  EXPECT_EQ(r.ExtractInteger(), 4);
  EXPECT_EQ(r.ExtractStream(), "stream");
  EXPECT_EQ(r.ExtractInteger(), 5);
  EXPECT_DOUBLE_EQ(r.ExtractDateTime(), 45000.25);
  EXPECT_EQ(r.ExtractInteger(), 6);
  EXPECT_EQ(r.ExtractDESKey(), des);
  EXPECT_EQ(r.ExtractInteger(), 7);
  EXPECT_EQ(r.ExtractAESKey(), aes);
  EXPECT_EQ(r.ExtractInteger(), 8);
  EXPECT_EQ(r.ExtractString(), "");
  EXPECT_TRUE(r.AtEnd());
  // Past the end every reader gives its default.
  EXPECT_EQ(r.ExtractInteger(), 0);
  EXPECT_FALSE(r.ExtractBoolean());
  EXPECT_EQ(r.ExtractString(), "");
  EXPECT_EQ(r.ExtractDateTime(), 0.0);
  EXPECT_EQ(r.ExtractDES3Key(), Des3Key{});
}

TEST(RecordCodec, LookupsFindFirstPairAndSkipUnknownValues) {
  TaggedRecord r = TaggedRecord::WithMessage(100);
  r.AddString(102, "first").AddStream(999, Bytes(1000, 'x')).AddString(102, "second").AddString(102, "third");
  r.AddInteger(7, 77).AddBoolean(8, true).AddDateTime(9, 1.5).AddString(10, "");
  // Each lookup returns the first value for its tag, and the 1000-byte stream under unknown tag
  // 999 is stepped over by its length.
  EXPECT_EQ(r.cGetString(102), "first");
  EXPECT_EQ(r.cGetInteger(7), 77);
  EXPECT_TRUE(r.cGetBoolean(8));
  EXPECT_EQ(r.cGetDateTime(9), 1.5);
  EXPECT_EQ(r.cGetStream(999)->size(), 1000u);
  EXPECT_EQ(r.cGetString(10), "");
  // An empty value is still present: tag 10 gives an engaged empty optional, while tag 11, which
  // has no pair, gives nullopt.
  EXPECT_TRUE(r.cGetStream(10).has_value());
  EXPECT_FALSE(r.cGetStream(11).has_value());
  std::vector<Bytes> all;
  r.ForEachPair([&](std::int32_t tag, ByteView v) {
    if (tag == 102) all.emplace_back(v);
    return true;
  });
  EXPECT_EQ(all, (std::vector<Bytes>{"first", "second", "third"}));
  // cGetStrings collects every value of a tag in record order, the same as the ForEachPair walk;
  // an empty value counts as one entry, and an absent tag gives an empty vector.
  EXPECT_EQ(r.cGetStrings(102), all);
  EXPECT_EQ(r.cGetStrings(10), std::vector<Bytes>{""});
  EXPECT_TRUE(r.cGetStrings(11).empty());
}

TEST(RecordCodec, MessageNumberOnlyGivesDefaultsAndStaysUnchanged) {
  TaggedRecord r = TaggedRecord::WithMessage(5);
  const Bytes before = r.bytes();
  EXPECT_EQ(r.cGetString(1), "");
  EXPECT_EQ(r.cGetInteger(1), 0);
  EXPECT_FALSE(r.cGetBoolean(1));
  EXPECT_EQ(r.cGetDateTime(1), 0.0);
  EXPECT_FALSE(r.cGetStream(1));
  EXPECT_EQ(r.bytes(), before);
  EXPECT_EQ(r.MessageNumber(), 5);
}

TEST(RecordCodec, BooleanAnyNonZeroIsTrue) {
  TaggedRecord r = TaggedRecord::WithMessage(1);
  r.AppendInteger(3);
  // Appends a value of length 1 holding the byte 2, so the boolean readers must treat any non-zero
  // byte as true, not only 1.
  r.bytes() += Hex({1, 0, 0, 0, 2});
  EXPECT_TRUE(r.cGetBoolean(3));
  // Offset 8 skips the 4-byte length and 4-byte value of the message number, landing on the tag.
  r.Seek(8);
  r.ExtractInteger();
  EXPECT_TRUE(r.ExtractBoolean());
}

TEST(RecordCodec, DamagedLengthsNeverReadPastTheRecord) {
  struct Case {
    const char* name;
    Bytes tail;  // appended after message number and pair (1, "ok")
  };
  const Case cases[] = {
      {"length 500 with 20 bytes left", Hex({2, 0, 0, 0}) + Hex({0xF4, 1, 0, 0}) + Bytes(20, 'z')},
      {"negative length", Hex({2, 0, 0, 0}) + Hex({0xFF, 0xFF, 0xFF, 0xFF}) + Bytes(8, 'z')},
      {"huge length", Hex({2, 0, 0, 0}) + Hex({0xFF, 0xFF, 0xFF, 0x7F})},
      {"cut inside a tag", Hex({4, 0})},
      {"cut inside a length", Hex({4, 0, 0, 0, 2, 0, 0, 0, 9, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaggedRecord r = TaggedRecord::WithMessage(100);
    r.AddString(1, "ok");
    r.bytes() += c.tail;
    // In every case except the negative length, the walk must stop at the damage and must not
    // reach this tag-3 pair.
    r.bytes() += Hex({4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0}) + "hi";  // a pair after the damage
    // The copy has no slack capacity, so ASan sees any over-read.
    const TaggedRecord exact(Bytes(r.bytes().data(), r.bytes().size()));
    EXPECT_EQ(exact.cGetString(1), "ok");
    if (std::string(c.name) != "negative length") {
      EXPECT_EQ(exact.cGetString(3), "");
      EXPECT_EQ(exact.cGetInteger(3), 0);
    }
    int pairs = 0;
    exact.ForEachPair([&](std::int32_t, ByteView) { return ++pairs < 100; });
    // At most three pairs can be reported: (1, "ok"), the damaged tag-2 pair and the tag-3 pair.
    EXPECT_LE(pairs, 3);
  }
}

TEST(RecordCodec, NegativeStringLengthReadsEmpty) {
  TaggedRecord r = TaggedRecord::WithMessage(1);
  r.AppendInteger(2);
  // Length -2 as a little-endian 32-bit value; both the lookup and the sequential reader give an
  // empty string for it.
  r.bytes() += Hex({0xFE, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(r.cGetString(2), "");
  r.Seek(8);
  EXPECT_EQ(r.ExtractInteger(), 2);
  EXPECT_EQ(r.ExtractString(), "");
}

TEST(RecordCodec, SetStringReplacesEveryOccurrenceAndKeepsTheRest) {
  TaggedRecord r = TaggedRecord::WithMessage(100);
  r.AddString(105, "old subject").AddInteger(7, 1).AddStream(9, Bytes(3, '\0')).AddString(105, "again").AddString(8, "");
  // Every tag-105 value becomes "new", and the pairs between them keep their bytes and order, as
  // the record built directly with "new" shows.
  r.cSetString(105, "new");
  TaggedRecord expect = TaggedRecord::WithMessage(100);
  expect.AddString(105, "new").AddInteger(7, 1).AddStream(9, Bytes(3, '\0')).AddString(105, "new").AddString(8, "");
  EXPECT_EQ(r.bytes(), expect.bytes());

  TaggedRecord without = TaggedRecord::WithMessage(100);
  without.AddString(1, "x");
  const Bytes before = without.bytes();
  // With no tag-105 pair in the record, nothing is added.
  without.cSetString(105, "new");
  EXPECT_EQ(without.bytes(), before);
}

TEST(RecordCodec, SetStringKeepsADamagedTail) {
  TaggedRecord r = TaggedRecord::WithMessage(100);
  r.AddString(105, "subject");
  r.bytes() += Hex({9, 0, 0, 0, 0x10, 0, 0, 0, 1});  // a value that claims 16 bytes
  r.cSetString(105, "s");
  EXPECT_EQ(r.cGetString(105), "s");
  // The nine damaged bytes stay unchanged at the end, even though the value before them shrank
  // from seven bytes to one.
  EXPECT_EQ(r.bytes().substr(r.size() - 9), Hex({9, 0, 0, 0, 0x10, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace tavrel
