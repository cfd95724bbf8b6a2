/*
 * Exercises the server's packet framing and ciphers, along with tagged-record rewriting, stream
 * decompression and system helpers. The fixture builds a log in a temporary folder, a session
 * table over that log and a codec over both. SetUp then gives the codec fixed-pattern DES, 3DES,
 * AES and stream keys and a freshly generated RSA key, so a test can encipher with any server
 * code. Each round trip enciphers with a code, reads the marker the packet carries, strips the
 * 8-byte trailer and deciphers by that marker.
 */
#include "server/base/server_codec.h"

#include <gtest/gtest.h>

#include "protocol/checksum.h"
#include "protocol/compression.h"
#include "protocol/rsa_key.h"
#include "protocol/system_keys.h"
#include "server/base/server_log.h"
#include "server/base/server_settings.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "tests/server/server_fixture.h"

namespace tavrel::server::test {
namespace {

// The result goes through EXPECT rather than ASSERT because the helper returns a value, so a
// failed generation is recorded and the key is still returned.
std::shared_ptr<RsaKey> MakeKey() {
  auto key = std::make_shared<RsaKey>();
  key->set_key_size_code(2);
  EXPECT_TRUE(key->Generate());
  return key;
}

class ServerCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerKeys keys;
    keys.rsa = server_key_;
    // Distinct offsets and strides give each cipher its own key; for example des[1] is 14, des3[1]
    // is 12 and aes[1] is 22.
    for (std::size_t i = 0; i < 8; ++i) keys.des[i] = static_cast<std::uint8_t>(3 + i * 11);
    for (std::size_t i = 0; i < 16; ++i) {
      keys.des3[i] = static_cast<std::uint8_t>(5 + i * 7);
      keys.aes[i] = static_cast<std::uint8_t>(9 + i * 13);
    }
    keys.stream_key = Bytes(kServerStreamKeySize, '\x5A');
    codec_.SetKeys(keys);
  }

  // The plaintext for the round trips is a message-100 record with strings under tags 9 and 103
  // and an integer under tag 7.
  TaggedRecord Sample() {
    TaggedRecord record = TaggedRecord::WithMessage(100);
    record.AddString(9, "{CHANNEL}").AddString(103, "hello").AddInteger(7, 42);
    return record;
  }

  TempFolder folder_;
  ServerSettings settings_;
  // Members are built in declaration order: the log needs the folder and settings, the session
  // table needs the log, and the codec needs both. The RSA key is only read in SetUp, which runs
  // after all of them.
  ServerLog log_{folder_.path() + "/TavrelS.log", settings_};
  SessionTable sessions_{log_};
  ServerCodec codec_{sessions_, log_};
  std::shared_ptr<RsaKey> server_key_ = MakeKey();
};

TEST_F(ServerCodecTest, Code100AppendsMarker8AndTheNetSumOnly) {
  const Bytes plain = Sample().bytes();
  Bytes packet = plain;
  ASSERT_TRUE(codec_.cEncryptNetSum(packet, 100, ""));
  // The record stays the untouched prefix of a packet 16 bytes longer. The sum in the last 4 bytes
  // covers everything except the final 8 bytes, so it includes the 8 bytes added right after the
  // record.
  ASSERT_EQ(packet.size(), plain.size() + 16);
  EXPECT_EQ(packet.substr(0, plain.size()), plain);
  EXPECT_EQ(ServerCodec::cGetNetSum(packet), 8);
  EXPECT_EQ(GetInt32(packet.data() + packet.size() - 4), NetSum(ByteView(packet).substr(0, packet.size() - 8)));
}

// The expected bytes come from a fresh StreamCipher under FixedKeyText plus trailer 24, which
// matches the marker rule 106 - 101 + 19. Two identical rounds show that no stream state carries
// over between records.
TEST_F(ServerCodecTest, Code106ReadsAsAClientEnvelopesIt) {
  // Records of two sizes, each enciphered twice: every record starts the fixed key's stream afresh.
  for (const std::size_t size : {std::size_t{3}, std::size_t{5000}}) {
    SCOPED_TRACE(size);
    Bytes plain(size, '\0');
    // The cast wraps past 255, so the 5000-byte record repeats its pattern.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7 + 1);
    Bytes expected = plain;
    StreamCipher reference;
    reference.StreamKeySetup(FixedKeyText());
    reference.StreamCrypt(expected);
    AppendEnvelopeTrailer(expected, 24);
    for (int round = 0; round < 2; ++round) {
      Bytes packet = plain;
      ASSERT_TRUE(codec_.cEncryptNetSum(packet, kCipherFixedStream, ""));
      EXPECT_EQ(packet, expected);
    }
  }
}

TEST_F(ServerCodecTest, EveryServerCodeOpensByItsMarker) {
  for (std::int32_t code : {102, 103, 104, 105, 106}) {
    SCOPED_TRACE(code);
    const Bytes plain = Sample().bytes();
    Bytes packet = plain;
    ASSERT_TRUE(codec_.cEncryptNetSum(packet, code, ""));
    const std::int32_t marker = ServerCodec::cGetNetSum(packet);
    // Codes 102 to 106 map to markers 20 to 24.
    EXPECT_EQ(marker, code - 101 + 19);
    ASSERT_TRUE(ServerCodec::cWithoutNetSum(packet));
    // The trailer is cut off here, so only the enciphered body reaches cDecryptNetSum.
    packet.resize(packet.size() - 8);
    Bytes kept = packet;
    ASSERT_TRUE(codec_.cDecryptNetSum(packet, marker));
    EXPECT_EQ(packet, plain);
    // Marker 8 leaves the record as it came.
    ASSERT_TRUE(codec_.cDecryptNetSum(kept, 8));
    EXPECT_NE(kept, plain);
  }
}

// Sessions are added while the table's lock is held. The client opens the packet with its own key,
// the one stored on the named session.
TEST_F(ServerCodecTest, Code101UsesTheAddressedSessionsKeyAndRefusesWithoutOne) {
  auto client_key = MakeKey();
  {
    auto lock = sessions_.Lock();
    sessions_.cAddSession("with key")->RSA = client_key;
    sessions_.cAddSession("without key");
  }
  const Bytes plain = Sample().bytes();
  Bytes packet = plain;
  ASSERT_TRUE(codec_.cEncryptNetSum(packet, 101, "with key"));
  EXPECT_EQ(ServerCodec::cGetNetSum(packet), 19);
  CipherContext client;
  client.own_key = client_key.get();
  const OpenedPacket opened = OpenPacket(packet, client);
  ASSERT_EQ(opened.status, OpenedPacket::Status::kOk);
  EXPECT_EQ(opened.record, plain);

  // Each refusal empties the buffer and writes one log line, giving two lines for the two
  // sessions.
  for (const char* session : {"without key", "unknown"}) {
    Bytes refused = plain;
    EXPECT_FALSE(codec_.cEncryptNetSum(refused, 101, session));
    EXPECT_TRUE(refused.empty()) << "an unencipherable record must not become a packet";
  }
  const auto lines = ReadLogLines(log_.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(LogText(lines[0]), "Exception: [The record could not be enciphered with cipher code 101] cEncryptNetSum");
}

// This is the reverse direction: the client enciphers with the server's key as its peer key. A
// body that is not a whole block fails and is emptied.
TEST_F(ServerCodecTest, Marker19DecipheresWithTheServersOwnKey) {
  CipherContext client;
  client.peer_key = server_key_.get();
  Bytes packet = Sample().bytes();
  ASSERT_TRUE(cEncryptStream(packet, 101, client));
  ASSERT_TRUE(codec_.cDecryptNetSum(packet, 19));
  EXPECT_EQ(packet, Sample().bytes());
  Bytes damaged = "not a whole block";
  EXPECT_FALSE(codec_.cDecryptNetSum(damaged, 19));
  EXPECT_TRUE(damaged.empty());
}

TEST_F(ServerCodecTest, NetSumHelpersAtTheirEdges) {
  // The marker is read 12 bytes from the end, so 11 bytes give 0 and the 12-byte buffer gives 9
  // from its first 4 bytes.
  EXPECT_EQ(ServerCodec::cGetNetSum(Bytes(11, '\x07')), 0);
  EXPECT_EQ(ServerCodec::cGetNetSum(Bytes("\x09\0\0\0", 4) + Bytes(8, '\0')), 9);
  Bytes short_packet(7, 'x');
  EXPECT_FALSE(ServerCodec::cWithoutNetSum(short_packet));
  EXPECT_EQ(short_packet.size(), 7u);
  Bytes bad = Sample().bytes();
  ASSERT_TRUE(codec_.cEncryptNetSum(bad, 100, ""));
  // Flipping one bit inside the summed part makes the trailer check fail.
  bad[3] ^= 1;
  EXPECT_FALSE(ServerCodec::cWithoutNetSum(bad));
}

// Every tag-9 pair is rewritten and the tag-3 integer is untouched. An absent tag still succeeds
// with no change. A record cut short by 2 bytes makes the rewrite fail and leaves the record as it
// was.
TEST_F(ServerCodecTest, SetStringAndSetIntegerRewriteEveryPairOfTheTag) {
  TaggedRecord record = TaggedRecord::WithMessage(1);
  record.AddString(9, "a").AddInteger(3, 5).AddString(9, "bb").AddString(9, "ccc");
  ASSERT_TRUE(cSetString(record, 9, "channel"));
  std::vector<Bytes> values;
  record.ForEachPair([&](std::int32_t tag, ByteView value) {
    if (tag == 9) values.emplace_back(value);
    return true;
  });
  EXPECT_EQ(values, (std::vector<Bytes>{"channel", "channel", "channel"}));
  EXPECT_EQ(record.cGetInteger(3), 5);

  ASSERT_TRUE(cSetInteger(record, 3, -8));
  EXPECT_EQ(record.cGetInteger(3), -8);

  const Bytes before = record.bytes();
  EXPECT_TRUE(cSetString(record, 77, "absent"));
  EXPECT_EQ(record.bytes(), before);

  TaggedRecord cut(before.substr(0, before.size() - 2));
  EXPECT_FALSE(cSetInteger(cut, 3, 1));
  EXPECT_EQ(cut.bytes(), before.substr(0, before.size() - 2));
}

// An empty source succeeds and leaves the target as it was. Input that is not zlib fails.
TEST_F(ServerCodecTest, DecompressStream) {
  Bytes target = "old";
  EXPECT_TRUE(cZDecompressStream("", target, log_));
  EXPECT_EQ(target, "old");
  EXPECT_TRUE(cZDecompressStream(CompressStream("body text"), target, log_));
  EXPECT_EQ(target, "body text");
  EXPECT_FALSE(cZDecompressStream("not zlib", target, log_));
}

// The port is the number after the colon. A port that is non-numeric, missing or empty gives 0,
// and with no colon the host is the whole text.
TEST(SystemUtils, HostAndPortOfAnAddress) {
  EXPECT_EQ(cExtractPort("north.example:35002"), 35002);
  EXPECT_EQ(cExtractHost("north.example:35002"), "north.example");
  EXPECT_EQ(cExtractPort("north.example:abc"), 0);
  EXPECT_EQ(cExtractPort("north.example"), 0);
  EXPECT_EQ(cExtractHost("north.example"), "north.example");
  EXPECT_EQ(cExtractPort("north.example:"), 0);
}

TEST(SystemUtils, WinsockTexts) {
  EXPECT_EQ(cGetWinsockText(10061), "Connection refused");
  EXPECT_EQ(cGetWinsockText(11004), "Valid name, no data record (check DNSsetup)");
  // A code with no text comes back as its decimal digits.
  EXPECT_EQ(cGetWinsockText(12345), "12345");
  EXPECT_EQ(cGetWinsockText(WinsockErrorFromErrno(ECONNRESET)), "Connection reset by peer");
}

TEST(SystemUtils, UniqueIdsAndTheirCheck) {
  const std::string id = cCreateUniqueID();
  ASSERT_EQ(id.size(), 38u);
  EXPECT_EQ(id, [&] {
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }());
  EXPECT_TRUE(cIsUniqueID(id));
  // Only the first 38 characters are checked, so a valid ID followed by any tail passes, while 37
  // characters, or 37 followed by a stray character, fail.
  EXPECT_TRUE(cIsUniqueID(id + "tail"));
  EXPECT_FALSE(cIsUniqueID("{short}"));
  EXPECT_FALSE(cIsUniqueID(id.substr(0, 37)));
  EXPECT_FALSE(cIsUniqueID(id.substr(0, 37) + "x"));
}

TEST(SystemUtils, MemoryAndVersion) {
  // Codes 2 and 3 are positive with 3 no larger than 2, code 1 falls in 0 to 100, and code 8
  // yields 0.
  EXPECT_GT(cGlobalMemoryStatus(2), 0);
  EXPECT_GT(cGlobalMemoryStatus(3), 0);
  EXPECT_LE(cGlobalMemoryStatus(3), cGlobalMemoryStatus(2));
  EXPECT_GE(cGlobalMemoryStatus(1), 0);
  EXPECT_LE(cGlobalMemoryStatus(1), 100);
  EXPECT_EQ(cGlobalMemoryStatus(8), 0);
  EXPECT_EQ(cGetVersion(), TAVREL_VERSION_TEXT);
  EXPECT_EQ(cGetWindowsVersion(), 2);
}

}  // namespace
}  // namespace tavrel::server::test
