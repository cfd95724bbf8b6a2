/*
 * Tests the status record. BuildStatus turns a StatusRecord into a tagged record with message
 * kMsgStatus, and ReadStatus turns one back, leaving a field at its default when its tag is absent
 * or the record ends before it. FullStatus(n) fills every field and varies the uid's last digit,
 * the identity and the time by n. The StatusBatch tests cover BuildStatusBatch and
 * ReadStatusBatch, which carry many encoded statuses as a single zlib-compressed stream of
 * (integer 100, stream) items under kStatusBatchStatuses.
 */
#include <gtest/gtest.h>

#include "protocol/compression.h"
#include "protocol/status_record.h"

namespace tavrel {
namespace {

StatusRecord FullStatus(int n = 0) {
  StatusRecord s;
  // n % 10 keeps a single trailing digit, so uids repeat every ten statuses while the identity and
  // time stay distinct for each n.
  s.uid = "{A1B2C3D4-0000-1111-2222-33334444555" + std::to_string(n % 10) + "}";
  s.status_code = 4;
  s.status_text = "Away";
  s.identity = "Dana Kowalski " + std::to_string(n);
  s.logon_user = "dana";
  s.computer_name = "WS-017";
  s.user_phone = "+48 22 555 01 17";
  s.email = "dana@example.org";
  s.ip_address = "10.1.2.17";
  s.client_version = "3.5.0.1";
  s.status_time = 45123.5 + n;
  s.advertise = 7;
  s.groups = {"W=Sales", "D=Staff.Domain", "A=Engineering.corp", "N=Ops.Acme"};
  s.server_id = "{99999999-8888-7777-6666-555555555555}";
  return s;
}

void ExpectSame(const StatusRecord& a, const StatusRecord& b) {
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.status_code, b.status_code);
  EXPECT_EQ(a.status_text, b.status_text);
  EXPECT_EQ(a.identity, b.identity);
  EXPECT_EQ(a.logon_user, b.logon_user);
  EXPECT_EQ(a.computer_name, b.computer_name);
  EXPECT_EQ(a.user_phone, b.user_phone);
  EXPECT_EQ(a.email, b.email);
  EXPECT_EQ(a.ip_address, b.ip_address);
  EXPECT_EQ(a.client_version, b.client_version);
  EXPECT_EQ(a.status_time, b.status_time);
  EXPECT_EQ(a.advertise, b.advertise);
  EXPECT_EQ(a.groups, b.groups);
  EXPECT_EQ(a.server_id, b.server_id);
}

TEST(StatusRecord, AvailableExampleBytesAndReading) {
  const TaggedRecord r = TaggedRecord::WithMessage(kMsgStatus).AddString(status_tag::kStatusText, "Available");
  // Message number 4, then the text tag 100, then length 9 and the text: the same bytes the record
  // codec test builds by hand.
  const Bytes expected = Bytes("\x04\0\0\0\x04\0\0\0\x04\0\0\0\x64\0\0\0\x09\0\0\0", 20) + "Available";
  EXPECT_EQ(r.bytes(), expected);
  const StatusRecord s = ReadStatus(r);
  EXPECT_EQ(s.status_text, "Available");
  EXPECT_TRUE(s.uid.empty());
  EXPECT_EQ(s.status_code, 0);
  // A missing advertise reads as -1, the value that BuildStatus leaves unwritten.
  EXPECT_EQ(s.advertise, -1);
  EXPECT_TRUE(s.groups.empty());
}

TEST(StatusRecord, TagsInTheClientsOrder) {
  TaggedRecord r = BuildStatus(FullStatus());
  EXPECT_EQ(r.MessageNumber(), kMsgStatus);
  std::vector<std::int32_t> tags;
  r.ForEachPair([&](std::int32_t tag, ByteView) { tags.push_back(tag); return true; });
  // Each of the four groups gets its own tag-115 pair, in the order of the groups vector.
  const std::vector<std::int32_t> expected = {113, 101, 100, 103, 104, 105, 106, 121, 122, 123, 110,
                                              109, 115, 115, 115, 115, 118};
  EXPECT_EQ(tags, expected);
  // The kinds the readers of other programs expect: integer code, date-time time.
  EXPECT_EQ(r.cGetInteger(status_tag::kStatusCode), 4);
  EXPECT_EQ(r.cGetDateTime(status_tag::kStatusTime), 45123.5);
  EXPECT_EQ(r.cGetInteger(status_tag::kAdvertise), 7);
}

TEST(StatusRecord, OptionalTagsOnlyWhenSet) {
  StatusRecord s = FullStatus();
  s.advertise = -1;
  s.server_id.clear();
  s.groups.clear();
  const TaggedRecord r = BuildStatus(s);
  // Unset optional fields write no pair at all: advertise -1, an empty server id and an empty
  // groups list.
  EXPECT_FALSE(r.Has(status_tag::kAdvertise));
  EXPECT_FALSE(r.Has(status_tag::kServerID));
  EXPECT_FALSE(r.Has(status_tag::kGroup));
  ExpectSame(ReadStatus(r), s);

  s.advertise = 0;  // zero is a value: "announce at once"
  EXPECT_EQ(ReadStatus(BuildStatus(s)).advertise, 0);
}

TEST(StatusRecord, FullStatusRoundTrips) {
  const StatusRecord s = FullStatus();
  ExpectSame(ReadStatus(BuildStatus(s)), s);
}

TEST(StatusRecord, UnknownTagsAreSkippedAndFirstValueWins) {
  TaggedRecord r = TaggedRecord::WithMessage(kMsgStatus);
  r.AddString(status_tag::kUID, "{first}")
      .AddStream(999, Bytes(1000, '\x07'))
      .AddString(status_tag::kGroup, "W=Users")
      .AddString(status_tag::kUID, "{second}")
      .AddInteger(555, 1)
      .AddString(status_tag::kGroup, "G=Admins");
  const StatusRecord s = ReadStatus(r);
  // The first uid pair wins over the later one, the unknown tags 999 and 555 are stepped over, and
  // both group values are kept in order.
  EXPECT_EQ(s.uid, r.cGetString(status_tag::kUID));
  EXPECT_EQ(s.uid, "{first}");
  EXPECT_EQ(s.groups, (std::vector<std::string>{"W=Users", "G=Admins"}));
}

TEST(StatusRecord, RecordCutShortKeepsWhatWasRead) {
  Bytes bytes = BuildStatus(FullStatus()).bytes();
  const std::size_t text_at = bytes.find("Dana");
  // The first "Dana" is the identity text, because the logon user and email are lower case, so
  // cutting two bytes into it damages the identity value.
  bytes.resize(text_at + 2);  // inside the Identity string
  const StatusRecord s = ReadStatus(TaggedRecord(bytes));
  EXPECT_EQ(s.uid, FullStatus().uid);
  EXPECT_EQ(s.status_text, "Away");
  // Fields written before the identity survive; the identity and everything after it, such as the
  // groups, stay at their defaults.
  EXPECT_TRUE(s.identity.empty());
  EXPECT_TRUE(s.groups.empty());
}

TEST(StatusRecord, RequestStatusHasNoTag) {
  const TaggedRecord r = BuildRequestStatus();
  // The record holds only the message number: a length of 4 and its value.
  EXPECT_EQ(r.bytes(), Bytes("\x04\0\0\0\xCC\0\0\0", 8));
}

TEST(StatusBatch, EmptyBatchCarriesNoStatus) {
  const TaggedRecord r = BuildStatusBatch({});
  EXPECT_EQ(r.MessageNumber(), kMsgStatusBatch);
  // An empty batch still carries its stream pair and reads as an engaged but empty list; a batch
  // with no stream reads as nullopt.
  ASSERT_TRUE(r.Has(kStatusBatchStatuses));
  const auto statuses = ReadStatusBatch(r);
  ASSERT_TRUE(statuses);
  EXPECT_TRUE(statuses->empty());
}

TEST(StatusBatch, FiftyStatusesRoundTripInOrder) {
  std::vector<Bytes> statuses;
  for (int i = 0; i < 50; ++i) statuses.push_back(BuildStatus(FullStatus(i)).bytes());
  const TaggedRecord r = BuildStatusBatch(statuses);
  // The stream is the zlib form of (integer 100, stream) items.
  const auto inflated = DecompressStream(*r.cGetStream(kStatusBatchStatuses));
  ASSERT_TRUE(inflated);
  // Each inflated item starts with the integer 100, written as length 4 and then the value 100.
  EXPECT_EQ(inflated->substr(0, 8), Bytes("\x04\0\0\0\x64\0\0\0", 8));

  const auto read = ReadStatusBatch(r);
  ASSERT_TRUE(read);
  // The bytes of each status come back unchanged and in order, and each one decodes to the
  // FullStatus it was built from.
  ASSERT_EQ(*read, statuses);
  for (int i = 0; i < 50; ++i) ExpectSame(ReadStatus(TaggedRecord((*read)[i])), FullStatus(i));
}

TEST(StatusBatch, OtherItemsAreSkippedAndADamagedTailKeepsEarlierStatuses) {
  const Bytes one = BuildStatus(FullStatus(1)).bytes();
  const Bytes two = BuildStatus(FullStatus(2)).bytes();
  TaggedRecord items;
  items.AppendInteger(7);           // an integer item that is not 100
  items.AppendString("stray");      // and a stream nobody announced
  items.AppendInteger(100);
  items.AppendStream(one);
  items.AppendInteger(100);
  items.AppendStream(two);
  Bytes seq = items.bytes();
  seq += Bytes("\x04\0\0\0\x64\0\0\0\xFF\xFF\0\0", 12);  // a status whose length runs past the end
  const TaggedRecord r = TaggedRecord::WithMessage(kMsgStatusBatch).AddStream(kStatusBatchStatuses, CompressStream(seq));
  const auto read = ReadStatusBatch(r);
  ASSERT_TRUE(read);
  // Items not introduced by an integer 100 are passed over, and the final status, which claims 65
  // 535 bytes with none left, is dropped while the two complete ones are kept.
  EXPECT_EQ(*read, (std::vector<Bytes>{one, two}));
}

TEST(StatusBatch, MissingOrCorruptStreamGivesNothing) {
  EXPECT_FALSE(ReadStatusBatch(TaggedRecord::WithMessage(kMsgStatusBatch)));

  TaggedRecord r = BuildStatusBatch({BuildStatus(FullStatus()).bytes()});
  Bytes stream = *r.cGetStream(kStatusBatchStatuses);
  // XOR 0x5A on every third byte from index 2 damages the compressed data; the whole batch then
  // reads as nullopt, not as a partial list.
  for (std::size_t i = 2; i < stream.size(); i += 3) stream[i] = static_cast<char>(stream[i] ^ 0x5A);
  EXPECT_FALSE(ReadStatusBatch(TaggedRecord::WithMessage(kMsgStatusBatch).AddStream(kStatusBatchStatuses, stream)));
  EXPECT_FALSE(ReadStatusBatch(
      TaggedRecord::WithMessage(kMsgStatusBatch).AddStream(kStatusBatchStatuses, "not zlib at all")));
}

}  // namespace
}  // namespace tavrel
