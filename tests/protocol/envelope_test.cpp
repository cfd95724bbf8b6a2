/*
 * Tests the packet envelope. cEncryptNetSum enciphers a record under a cipher code and appends two
 * length-prefixed int32 items: a marker naming the cipher, then a NetSum over everything before
 * it. OpenPacket checks the length and the sum, then deciphers according to the marker. A
 * CipherContext supplies the DES, TripleDES and AES keys, the session stream key and the RSA key
 * pointers these calls read. Failures are reported through the protocol log sink, which the
 * fixture captures into log_ so tests can check the exact messages.
 */
#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/checksum.h"
#include "protocol/log_writer.h"
#include "protocol/rsa_key.h"
#include "protocol/stream_cipher.h"
#include "protocol/system_keys.h"
#include "tests/protocol/test_bytes.h"

namespace tavrel {
namespace {

using test_support::Hex;
using test_support::SeededBytes;



// A packet built by hand: the given body, the marker item and a correct NetSum item.
Bytes HandPacket(const Bytes& body, std::int32_t marker) {
  // The sum covers the body and the marker item, which is what OpenPacket checks, so any body and
  // marker can be fed in without going through cEncryptNetSum.
  Bytes packet = body;
  PutInt32(packet, 4);
  PutInt32(packet, marker);
  const std::int32_t sum = NetSum(packet);
  PutInt32(packet, 4);
  PutInt32(packet, sum);
  return packet;
}

const RsaKey& ServerKey() {
  // Size code 2 gives a 512-bit key, generated once for all tests. The result of Generate is not
  // checked.
  static const RsaKey key = [] {
    RsaKey k;
    k.set_key_size_code(2);
    k.Generate();
    return k;
  }();
  return key;
}

class EnvelopeTest : public ::testing::Test {
 protected:
  // Keys come from fixed formulas, so every run uses the same keys. Both RSA pointers name the
  // same key, so the context can open the RSA records it makes.
  void SetUp() override {
    SetProtocolLogSink([this](std::string_view line) { log_.emplace_back(line); });
    for (std::size_t i = 0; i < 8; ++i) ctx_.des[i] = static_cast<std::uint8_t>(0x13 + 17 * i);
    for (std::size_t i = 0; i < 16; ++i) {
      ctx_.des3[i] = static_cast<std::uint8_t>(0x21 + 29 * i);
      ctx_.aes[i] = static_cast<std::uint8_t>(0x5A ^ (7 * i));
    }
    ctx_.session_stream_key = "a session stream key of the handshake";
    ctx_.peer_key = &ServerKey();
    ctx_.own_key = &ServerKey();
  }
  // Clears the sink so no later log line goes to the lambda that holds this destroyed fixture.
  void TearDown() override { SetProtocolLogSink(nullptr); }

  CipherContext ctx_;
  std::vector<std::string> log_;
};

// A small known payload laid out like one trailer item: a length prefix of 4 and an int32.
const Bytes kSessionAck = Hex({0x04, 0, 0, 0, 0x05, 0, 0, 0});

TEST(CipherMarker, TableBothWays) {
  // Codes 100 to 106 map to marker 8 and to markers 19 to 24. Values outside either range map to
  // 0.
  const std::pair<int, int> table[] = {{100, 8}, {101, 19}, {102, 20}, {103, 21}, {104, 22}, {105, 23}, {106, 24}};
  for (auto [code, marker] : table) {
    EXPECT_EQ(CipherMarkerFor(code), marker);
    EXPECT_EQ(CipherCodeForMarker(marker), code);
  }
  EXPECT_EQ(CipherMarkerFor(99), 0);
  EXPECT_EQ(CipherMarkerFor(107), 0);
  EXPECT_EQ(CipherCodeForMarker(18), 0);
  EXPECT_EQ(CipherCodeForMarker(25), 0);
}

TEST_F(EnvelopeTest, EmptyRecordUnderCode100) {
  Bytes record;
  // An empty record under code 100 yields only the 16-byte trailer with marker 8.
  ASSERT_TRUE(cEncryptNetSum(record, kCipherNone, ctx_));
  EXPECT_EQ(record, Hex({0x04, 0, 0, 0, 0x08, 0, 0, 0, 0x04, 0, 0, 0, 0xF3, 0xFF, 0, 0}));
  const auto opened = OpenPacket(record, ctx_);
  EXPECT_EQ(opened.status, OpenedPacket::Status::kOk);
  EXPECT_EQ(opened.marker, 8);
  EXPECT_TRUE(opened.record.empty());
}

TEST_F(EnvelopeTest, SessionAckUnderCodes100And106) {
  Bytes plain = kSessionAck;
  ASSERT_TRUE(cEncryptNetSum(plain, kCipherNone, ctx_));
  EXPECT_EQ(plain, kSessionAck + Hex({0x04, 0, 0, 0, 0x08, 0, 0, 0, 0x04, 0, 0, 0, 0xEA, 0xFF, 0, 0}));

  Bytes streamed = kSessionAck;
  // Code 106 keeps the length: the 8 record bytes are enciphered with a stream cipher keyed by
  // FixedKeyText, and the 16-byte trailer follows, for 24 bytes.
  ASSERT_TRUE(cEncryptNetSum(streamed, kCipherFixedStream, ctx_));
  ASSERT_EQ(streamed.size(), 24u);
  Bytes expected = kSessionAck;
  StreamCipher reference;
  reference.StreamKeySetup(FixedKeyText());
  reference.StreamCrypt(expected);
  EXPECT_EQ(streamed.substr(0, 8), expected);
  // cGetNetSum returns the marker read from the trailer, here 24.
  EXPECT_EQ(cGetNetSum(streamed), 24);
  const auto opened = OpenPacket(streamed, ctx_);
  ASSERT_EQ(opened.status, OpenedPacket::Status::kOk);
  EXPECT_EQ(opened.marker, 24);
  EXPECT_EQ(opened.record, kSessionAck);
}

TEST_F(EnvelopeTest, EveryCodeRoundTripsRecordsOfManySizes) {
  // k is the RSA modulus length in bytes, 64 for this key.
  const std::size_t k = ServerKey().modulus_bytes();
  struct Case {
    std::int32_t code;
    std::size_t block;  // 0: the length is kept
  };
  for (const Case c : {Case{100, 0}, Case{101, k}, Case{102, 8}, Case{103, 8}, Case{104, 16}, Case{105, 0},
                       Case{106, 0}}) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 20000u}) {
      SCOPED_TRACE(testing::Message() << "code " << c.code << " size " << n);
      const Bytes plain = SeededBytes(n, static_cast<unsigned>(n * 1000 + c.code));
      Bytes packet = plain;
      ASSERT_TRUE(cEncryptNetSum(packet, c.code, ctx_));

      std::size_t enciphered = n;
      if (c.code == kCipherRSA) {
        // Ceiling of n / (k - 11), with at least one block: for k = 64 and n = 17, (17 + 52) / 53
        // = 1 block of 64 bytes.
        enciphered = std::max<std::size_t>(1, (n + k - 12) / (k - 11)) * k;
      } else if (c.block != 0) {
        // Block ciphers always add a block: n = 16 under AES gives 32 bytes.
        enciphered = (n / c.block + 1) * c.block;
      }
      ASSERT_EQ(packet.size(), enciphered + kEnvelopeTrailerSize);
      EXPECT_EQ(cGetNetSum(packet), CipherMarkerFor(c.code));
      if (c.code != kCipherNone && n >= 16) {
        EXPECT_NE(packet.substr(0, n), plain);
      }

      const auto opened = OpenPacket(packet, ctx_);
      ASSERT_EQ(opened.status, OpenedPacket::Status::kOk);
      EXPECT_EQ(opened.record, plain);
    }
  }
  // Every successful round trip must leave the log empty.
  EXPECT_TRUE(log_.empty());
}

TEST_F(EnvelopeTest, SixteenByteRecordUnderDes) {
  const Bytes plain = SeededBytes(16, 16);
  Bytes packet = plain;
  ASSERT_TRUE(cEncryptNetSum(packet, kCipherDES, ctx_));
  EXPECT_EQ(packet.size(), 24u + 16u);

  // Keeps only the 24 enciphered bytes. cDecryptNetSum takes the marker (20) and cDecryptStream
  // takes the code (102), and both recover the plaintext.
  Bytes record = packet.substr(0, 24);
  ASSERT_TRUE(cDecryptNetSum(record, 20, ctx_));
  EXPECT_EQ(record, plain);
  record = packet.substr(0, 24);
  ASSERT_TRUE(cDecryptStream(record, kCipherDES, ctx_));
  EXPECT_EQ(record, plain);
}

TEST_F(EnvelopeTest, EverySingleBitFlipIsDroppedOutsideTheSumLength) {
  Bytes packet = SeededBytes(30, 30);
  ASSERT_TRUE(cEncryptNetSum(packet, kCipherAES, ctx_));
  // 30 bytes under AES give 32 + 16 = 48. The NetSum item starts at byte 40, and its 4-byte length
  // prefix is the only region the sum check does not read.
  const std::size_t sum_length = packet.size() - 8;
  for (std::size_t byte = 0; byte < packet.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = packet;
      flipped[byte] = static_cast<char>(flipped[byte] ^ (1 << bit));
      const bool unread = byte >= sum_length && byte < sum_length + 4;
      const auto opened = OpenPacket(flipped, ctx_);
      EXPECT_EQ(opened.status, unread ? OpenedPacket::Status::kOk : OpenedPacket::Status::kBadNetSum)
          << "byte " << byte << " bit " << bit;
      Bytes cut = flipped;
      WithoutNetSum(cut);
      // WithoutNetSum empties the packet when the sum fails and keeps it otherwise.
      EXPECT_EQ(cut.empty(), !unread);
    }
  }
}

TEST_F(EnvelopeTest, ShortPacketsAreDroppedUndeciphered) {
  const Bytes eleven = SeededBytes(11, 11);
  EXPECT_EQ(cGetNetSum(eleven), 0);
  EXPECT_EQ(OpenPacket(eleven, ctx_).status, OpenedPacket::Status::kTooShort);
  // 15 bytes with a NetSum that matches still cannot hold the trailer.
  Bytes fifteen = HandPacket("", 8).substr(1);
  EXPECT_EQ(OpenPacket(fifteen, ctx_).status, OpenedPacket::Status::kTooShort);
  EXPECT_EQ(OpenPacket("", ctx_).status, OpenedPacket::Status::kTooShort);

  Bytes seven(7, '\0');
  WithoutNetSum(seven);
  EXPECT_TRUE(seven.empty());
  Bytes eight = Hex({4, 0, 0, 0, 0, 0, 0, 0});  // NetSum of nothing is 0
  WithoutNetSum(eight);
  EXPECT_TRUE(eight.empty());
  EXPECT_TRUE(log_.empty());
}

// Each case has a valid NetSum, so only deciphering fails. Each failure logs exactly one line
// naming cDecryptNetSum.
TEST_F(EnvelopeTest, UndecipherablePacketsAreDroppedAndLogged) {
  struct Case {
    const char* name;
    Bytes body;
    std::int32_t marker;
    const char* message;
  };
  const Case cases[] = {
      {"rsa garbage", SeededBytes(64, 19), 19, "Invalid RSA block"},
      {"rsa not whole blocks", SeededBytes(65, 19), 19, "Invalid RSA block"},
      {"des not whole blocks", SeededBytes(12, 20), 20, "Invalid file format"},
      {"aes empty", "", 22, "Invalid file format"},
      {"3des not whole blocks", SeededBytes(9, 21), 21, "Invalid file format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const auto opened = OpenPacket(HandPacket(c.body, c.marker), ctx_);
    EXPECT_EQ(opened.status, OpenedPacket::Status::kUndecipherable);
    EXPECT_TRUE(opened.record.empty());
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], std::string("Exception: [") + c.message + "] cDecryptNetSum");
  }

  // Marker 19 without a key pair of our own.
  CipherContext keyless;
  // The default context has no own key, so the same RSA packet fails there and opens under ctx_.
  Bytes rsa = "secret";
  ASSERT_TRUE(cEncryptStream(rsa, kCipherRSA, ctx_));
  EXPECT_EQ(OpenPacket(HandPacket(rsa, 19), keyless).status, OpenedPacket::Status::kUndecipherable);
  EXPECT_EQ(OpenPacket(HandPacket(rsa, 19), ctx_).record, "secret");

  // Marker 23 before a session key was installed.
  log_.clear();
  EXPECT_EQ(OpenPacket(HandPacket("abcdefgh", 23), keyless).status, OpenedPacket::Status::kUndecipherable);
  EXPECT_EQ(log_, std::vector<std::string>{"Exception: [No session stream key] cDecryptNetSum"});
}

TEST_F(EnvelopeTest, OtherMarkersAreUsedAsTheyAre) {
  // Markers outside 19 to 24, including 8, 0 and negative values, leave the record exactly as it
  // arrived.
  for (std::int32_t marker : {8, 0, 7, 25, -1}) {
    const auto opened = OpenPacket(HandPacket(kSessionAck, marker), ctx_);
    ASSERT_EQ(opened.status, OpenedPacket::Status::kOk) << marker;
    EXPECT_EQ(opened.marker, marker);
    EXPECT_EQ(opened.record, kSessionAck);
  }
}

TEST_F(EnvelopeTest, SessionStreamKeyMatters) {
  Bytes packet = kSessionAck;
  // The stream cipher has no check of its own, so a wrong session key still opens with kOk but
  // yields different bytes.
  ASSERT_TRUE(cEncryptNetSum(packet, kCipherSessionStream, ctx_));
  CipherContext other = ctx_;
  other.session_stream_key = "another key";
  const auto wrong = OpenPacket(packet, other);
  ASSERT_EQ(wrong.status, OpenedPacket::Status::kOk);
  EXPECT_NE(wrong.record, kSessionAck);
  EXPECT_EQ(OpenPacket(packet, ctx_).record, kSessionAck);
}

TEST_F(EnvelopeTest, FailedEnvelopeLeavesTheRecordAndLogs) {
  CipherContext keyless;
  struct Case {
    std::int32_t code;
    const char* message;
  };
  // A missing RSA key, a missing session key and unknown codes each fail, leave the record
  // untouched, and log one line naming the function called.
  for (const Case c : {Case{kCipherRSA, "No RSA key"}, Case{kCipherSessionStream, "No session stream key"},
                       Case{107, "Unknown cipher code 107"}, Case{0, "Unknown cipher code 0"}}) {
    SCOPED_TRACE(c.code);
    log_.clear();
    Bytes record = kSessionAck;
    EXPECT_FALSE(cEncryptNetSum(record, c.code, keyless));
    EXPECT_EQ(record, kSessionAck);
    EXPECT_EQ(log_, std::vector<std::string>{std::string("Exception: [") + c.message + "] cEncryptNetSum"});

    log_.clear();
    EXPECT_FALSE(cEncryptStream(record, c.code, keyless));
    EXPECT_EQ(record, kSessionAck);
    EXPECT_EQ(log_, std::vector<std::string>{std::string("Exception: [") + c.message + "] cEncryptStream"});
  }

  // A public key only: it can encipher for the peer but not read what comes back.
  RsaKey public_only;
  // Pointing both RSA slots at a public-only key lets encryption succeed while decryption fails
  // with the record left as it was.
  ASSERT_TRUE(public_only.LoadPublicKey(ServerKey().PublicKeyBytes()));
  keyless.peer_key = &public_only;
  keyless.own_key = &public_only;
  Bytes record = kSessionAck;
  ASSERT_TRUE(cEncryptStream(record, kCipherRSA, keyless));
  log_.clear();
  const Bytes enciphered = record;
  EXPECT_FALSE(cDecryptStream(record, kCipherRSA, keyless));
  EXPECT_EQ(record, enciphered);
  EXPECT_EQ(log_, std::vector<std::string>{"Exception: [No RSA key] cDecryptStream"});
}

}  // namespace
}  // namespace tavrel
