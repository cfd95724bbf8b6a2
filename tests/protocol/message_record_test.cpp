/*
 * Tests of the message record codec. WriteMessage builds a TaggedRecord with message number 100,
 * made of length-prefixed tag and value items, and ReadMessage parses it back; WriteMessageContent
 * and MessageForm::kContent do the same for the content form, without head or attachments. The
 * tests check tag order, the written defaults, the threshold for compressing the body, local
 * sounds, and the skipping of orphaned or unknown tags. Truncated records, forged lengths and
 * inflation bombs must either fail or leave the body empty, without reading past the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "protocol/compression.h"
#include "protocol/message_record.h"

namespace tavrel {
namespace {

namespace t = message_tag;

// Every field off its default, two recipients (one with a UID), two buttons, a sound, a link and
// two attachments.
MessageRecord FullMessage() {
  // Every field differs from its default, so a field that is written but not read back, or the
  // other way round, breaks the equality check.
  MessageRecord m;
  m.channel_id = "{11111111-2222-3333-4444-555555555555}";
  m.mid = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
  m.recipients = {{"Dana Kowalski.Sales", std::string("{UID-DANA}")}, {"G=Sales.Staff", std::nullopt}};
  m.sender_identity = "Ola";
  m.sender_uid = "{UID-OLA}";
  m.sender_email = "ola@example.org";
  m.subject = "Fire drill — 14:00";
  m.sent_time = 46000.25;
  m.reply_allowed = false;
  m.arrives_read = true;
  m.silent = true;
  m.receipt = true;
  m.body = "<p>Leave by the <b>east</b> stairs</p></BUTTON></BUTTON>";
  m.buttons = {{"OK", false, true, kAcknowledged, true, "https://example.org/ok"}, {"Later", true, false, 42, false, ""}};
  m.remove_system_menu = true;
  m.remove_delete = true;
  m.sound = MessageSound{"/usr/share/sounds/alarm.wav", true, false, true, CompressStream("RIFF....WAVE")};
  m.launch_link = "https://example.org/drill";
  m.link_code = "Zq#9";
  m.priority_default = false;
  m.priority_hide = true;
  m.priority_show = true;
  m.use_position = true;
  m.position_upper_left = false;
  m.position_upper_right = true;
  m.position_lower_left = true;
  m.position_lower_right = true;
  m.cascade_window = true;
  m.float_on_top = true;
  m.size_mode = 2;
  m.window_width = 640;
  m.window_height = 480;
  m.expire_never = false;
  m.expire_relative = true;
  m.expire_minutes = 3;
  m.expire_absolute = true;
  m.expire_time = 46001.5;
  m.expire_delete = true;
  m.suspend_saver = true;
  m.attachments = {{"/home/ola/plan.pdf", CompressStream("%PDF-1.4")}, {"/home/ola/empty.txt", CompressStream("")}};
  return m;
}

// The tags of a record in order (after the message number for the wire form).
std::vector<std::int32_t> Tags(ByteView bytes, bool wire) {
  // Each item is a 4-byte length followed by that many bytes. Items alternate between a tag, whose
  // first 4 payload bytes hold the tag number, and its value. The wire form first skips 8 bytes.
  std::vector<std::int32_t> tags;
  std::size_t pos = wire ? 8 : 0;
  bool is_tag = true;
  while (pos + 4 <= bytes.size()) {
    const auto len = static_cast<std::size_t>(GetInt32(bytes.data() + pos));
    if (is_tag) tags.push_back(GetInt32(bytes.data() + pos + 4));
    pos += 4 + len;
    is_tag = !is_tag;
  }
  return tags;
}

TEST(MessageRecord, EveryTagRoundTripsInTheWireForm) {
  const MessageRecord m = FullMessage();
  const TaggedRecord record = WriteMessage(m);
  // Every written message record carries number 100.
  EXPECT_EQ(record.MessageNumber(), 100);
  const std::vector<std::int32_t> tags = Tags(record.bytes(), true);
  ASSERT_GE(tags.size(), 3u);
  EXPECT_EQ(tags[0], t::ChannelID);
  EXPECT_EQ(tags[1], t::MID);
  // Every tag of the table appears; 115 only replaces 104 for large bodies.
  const std::set<std::int32_t> seen(tags.begin(), tags.end());
  // Every tag from 100 to 153 must appear, except those listed, which this message is not expected
  // to write.
  for (std::int32_t tag = 100; tag <= 153; ++tag) {
    if (tag == 115 || tag == 117 || tag == 120 || tag == 121 || tag == 122 || tag == 123 || tag == 132) continue;
    EXPECT_TRUE(seen.count(tag)) << tag;
  }
  for (std::int32_t tag : {3, 4, 5, 9}) EXPECT_TRUE(seen.count(tag)) << tag;
  // The attachments close the record.
  EXPECT_EQ(tags[tags.size() - 4], t::FileName);
  EXPECT_EQ(tags.back(), t::FileData);

  const auto back = ReadMessage(record);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(MessageRecord, DefaultsAreWrittenAndReadBack) {
  MessageRecord m;  // no recipients: 103, 109, 141, 105 and 106 come first after the head
  const TaggedRecord record = WriteMessage(m);
  const auto tags = Tags(record.bytes(), true);
  ASSERT_GE(tags.size(), 7u);
  // Positions 0 and 1 hold ChannelID and MID, so the slice starts at 2.
  EXPECT_EQ(std::vector<std::int32_t>(tags.begin() + 2, tags.begin() + 7),
            (std::vector<std::int32_t>{103, 109, 141, 105, 106}));
  // No sound, no link: none of their tags.
  for (std::int32_t tag : {112, 113, 114, 116, 118, 143, 144, 3, 4, 108}) {
    EXPECT_EQ(std::count(tags.begin(), tags.end(), tag), 0) << tag;
  }
  const auto back = ReadMessage(record);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // The defaults as read back: replies allowed, no expiry, width 400 and 10 minutes.
  EXPECT_TRUE(back->reply_allowed);
  EXPECT_TRUE(back->expire_never);
  EXPECT_EQ(back->window_width, 400);
  EXPECT_EQ(back->expire_minutes, 10);
}

TEST(MessageRecord, BodyThresholdIsOnTheUncompressedSize) {
  struct Case {
    std::size_t size;
    std::int32_t tag;
  };
  // 250000 bytes stay as a plain Body and one more byte switches to BodyCompressed. Repeated 'x'
  // compresses well, so this shows the switch follows the raw size.
  for (const Case c : {Case{250000, t::Body}, Case{250001, t::BodyCompressed}}) {
    MessageRecord m;
    m.body.assign(c.size, 'x');
    const TaggedRecord record = WriteMessage(m);
    const auto tags = Tags(record.bytes(), true);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), c.tag), 1) << c.size;
    EXPECT_EQ(std::count(tags.begin(), tags.end(), c.tag == t::Body ? t::BodyCompressed : t::Body), 0) << c.size;
    const auto back = ReadMessage(record);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body.size(), c.size);
  }
}

TEST(MessageRecord, LocalSoundCarriesNoData) {
  MessageRecord m;
  // With local set, SoundData is not written even though data is given, and the sound reads back
  // without data.
  m.sound = MessageSound{"C:/ring.wav", false, true, false, CompressStream("x")};
  const TaggedRecord record = WriteMessage(m);
  const auto tags = Tags(record.bytes(), true);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), t::SoundData), 0);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), t::SoundFile), 1);
  const auto back = ReadMessage(record);
  ASSERT_TRUE(back && back->sound);
  EXPECT_TRUE(back->sound->local);
  EXPECT_FALSE(back->sound->data);
}

TEST(MessageRecord, MembersBeforeTheirOpenerAndUnknownTagsAreSkipped) {
  // A hand-built record with members placed before their openers, and unknown tags.
  TaggedRecord r = TaggedRecord::WithMessage(100);
  r.AddString(t::RecipientUID, "{ORPHAN}");  // before any 102
  r.AddBoolean(t::ButtonLaunch, true);      // before any 107
  r.AddString(t::ButtonLaunchLink, "evil");
  r.AddStream(t::FileData, "orphan data");  // before any 3
  r.AddStream(9999, Bytes(1000, '\x7f'));   // unknown, long
  r.AddInteger(-5, 7);                      // unknown, negative tag
  r.AddString(t::Recipient, "Dana");
  r.AddString(t::RecipientUID, "{DANA}");
  r.AddString(t::ButtonCaption, "OK");
  r.AddString(t::FileName, "/a");
  r.AddStream(12345, "");
  r.AddStream(t::FileData, "data");
  r.AddString(t::Subject, "s");
  const auto m = ReadMessage(r);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->recipients.size(), 1u);
  // Only the UID that follows a Recipient is attached; the orphaned "{ORPHAN}" is dropped.
  EXPECT_EQ(m->recipients[0].uid, std::optional<std::string>("{DANA}"));
  ASSERT_EQ(m->buttons.size(), 1u);
  // The launch flag and link came before any caption, so the one button keeps its defaults.
  EXPECT_FALSE(m->buttons[0].launch);
  EXPECT_EQ(m->buttons[0].launch_link, "");
  ASSERT_EQ(m->attachments.size(), 1u);
  // The orphaned FileData is dropped. The data after FileName "/a" survives the unknown empty
  // stream between them.
  EXPECT_EQ(m->attachments[0].data, "data");
  EXPECT_EQ(m->subject, "s");
}

TEST(MessageRecord, ContentFormRoundTripsWithoutHeadOrAttachments) {
  MessageRecord m = FullMessage();
  const Bytes content = WriteMessageContent(m);
  const auto tags = Tags(content, false);
  ASSERT_FALSE(tags.empty());
  // The content form begins with the recipients, with no ChannelID or MID head.
  EXPECT_EQ(tags.front(), t::Recipient);
  for (std::int32_t tag : {t::ChannelID, t::MID, t::FileName, t::FileData}) {
    EXPECT_EQ(std::count(tags.begin(), tags.end(), tag), 0) << tag;
  }
  // Sound data is kept in the content form.
  EXPECT_EQ(std::count(tags.begin(), tags.end(), t::SoundData), 1);
  const auto back = ReadMessage(content, MessageForm::kContent);
  ASSERT_TRUE(back);
  // These are what the content form omits, so only they differ from the read message.
  m.channel_id.clear();
  m.mid.clear();
  m.attachments.clear();
  EXPECT_EQ(*back, m);
}

TEST(MessageRecord, HostileRecordsFailCleanly) {
  const Bytes good = WriteMessage(FullMessage()).bytes();
  // Cut anywhere inside: either nothing, or a shorter message; never a read past the end.
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    const auto m = ReadMessage(Bytes(good.substr(0, cut)), MessageForm::kWire);
    if (m) {
      EXPECT_LE(m->body.size(), FullMessage().body.size());
    }
  }
  // A forged length: a value claiming far more bytes than follow.
  Bytes forged = good;
  forged += Bytes("\x04\x00\x00\x00\x68\x00\x00\x00\xff\xff\xff\x7f", 12);
  forged += "short";
  // One bad length refuses the whole record rather than returning the part before it.
  EXPECT_FALSE(ReadMessage(Bytes(forged), MessageForm::kWire));
  Bytes negative = WriteMessage(MessageRecord{}).bytes();
  // A negative length field is refused as well.
  negative += Bytes("\x04\x00\x00\x00\x68\x00\x00\x00\xfe\xff\xff\xff", 12);
  EXPECT_FALSE(ReadMessage(Bytes(negative), MessageForm::kWire));

  // An inflation bomb as the compressed body: the body stays empty, the rest is read.
  TaggedRecord bomb = TaggedRecord::WithMessage(100);
  bomb.AddString(t::Subject, "bomb");
  // kBodyInflateLimit + 1 zero bytes compress to very little, yet inflating them must stop at the
  // limit.
  bomb.AddStream(t::BodyCompressed, CompressStream(Bytes(kBodyInflateLimit + 1, '\0')));
  const auto m = ReadMessage(bomb);
  ASSERT_TRUE(m);
  // The body is left empty, marked body_unreadable, and the subject is still read.
  EXPECT_TRUE(m->body.empty());
  EXPECT_TRUE(m->body_unreadable);
  EXPECT_EQ(m->subject, "bomb");
  // Damaged zlib data likewise.
  TaggedRecord damaged = TaggedRecord::WithMessage(100);
  damaged.AddStream(t::BodyCompressed, "not zlib at all");
  const auto d = ReadMessage(damaged);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->body_unreadable);
}

}  // namespace
}  // namespace tavrel
