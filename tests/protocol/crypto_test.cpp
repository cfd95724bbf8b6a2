/*
 * Tests the block-cipher, RSA and key-protection helpers by checking their output against raw
 * Crypto++ primitives rather than only against each other. Inputs come from SeededBytes and
 * FromHex; each result is decrypted, re-encrypted or decoded by the library to confirm its exact
 * layout. The block ciphers always grow a plaintext to the next whole block: the final block holds
 * the leftover bytes, a zero fill and a count byte. RSA tests share one 512-bit key built once by
 * Key512 and make fresh keys with MakeKey where the size matters. Key-protection tests rebuild the
 * protection key from FixedKeyText through SHA-256 to check the blob byte by byte.
 */
#include <cryptopp/aes.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/des.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <thread>
#include <vector>

#include "protocol/block_cipher.h"
#include "protocol/key_protection.h"
#include "protocol/rsa_key.h"
#include "protocol/system_keys.h"
#include "tests/protocol/test_bytes.h"

namespace tavrel {
namespace {

using test_support::SeededBytes;
using test_support::FromHex;



// Turns a hex string into the byte vector that the cipher functions take as a key.
std::vector<std::uint8_t> KeyOf(std::string_view hex) {
  const Bytes b = FromHex(hex);
  return {b.begin(), b.end()};
}

// Reinterprets the string's storage without copying, so the pointer is valid only while the
// argument lives and is unchanged.
const CryptoPP::byte* U8(const Bytes& b) { return reinterpret_cast<const CryptoPP::byte*>(b.data()); }

// ---- Block ciphers ----

struct BlockCase {
  BlockAlgorithm algorithm;
  const char* key_hex;
};

// Parameterised over BlockCase, so every block test runs once per algorithm and key listed in
// INSTANTIATE_TEST_SUITE_P below.
class BlockCipherTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockCipherTest, RoundTripsEverySizeWithOneFinalBlock) {
  const auto& c = GetParam();
  const auto key = KeyOf(c.key_hex);
  const std::size_t b = BlockSize(c.algorithm);
  // The sizes cover empty input, one byte, one byte either side of the block size, and a large
  // input. With b = 8, n = 8 gives 16 bytes of cipher text, because a final block is always added.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, b - 1, b, b + 1, std::size_t{16}, std::size_t{20000}}) {
    SCOPED_TRACE(n);
    const Bytes plain = SeededBytes(n, static_cast<unsigned>(n));
    const Bytes cipher = EncryptBlocks(c.algorithm, key, plain);
    // Next whole block plus one: for b = 16 and n = 20 this is (20/16 + 1) * 16 = 32.
    EXPECT_EQ(cipher.size(), (n / b + 1) * b);
    // Only a plaintext holding at least one whole block has a first block to compare against the
    // cipher text.
    if (n >= b) {
      EXPECT_NE(cipher.substr(0, b), plain.substr(0, b));
    }
    const auto back = DecryptBlocks(c.algorithm, key, cipher);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, plain);
  }
}

TEST_P(BlockCipherTest, RejectsBadLengthsAndKeys) {
  const auto& c = GetParam();
  const auto key = KeyOf(c.key_hex);
  const std::size_t b = BlockSize(c.algorithm);
  const Bytes cipher = EncryptBlocks(c.algorithm, key, SeededBytes(3 * b, 7));
  // Empty input, a text one byte short, and a text of b + 3 bytes are all rejected, since none is
  // a whole number of blocks.
  EXPECT_FALSE(DecryptBlocks(c.algorithm, key, "").has_value());
  EXPECT_FALSE(DecryptBlocks(c.algorithm, key, cipher.substr(0, cipher.size() - 1)).has_value());
  EXPECT_FALSE(DecryptBlocks(c.algorithm, key, cipher.substr(0, b + 3)).has_value());

  // A key one byte too short is refused: encryption returns an empty string and decryption returns
  // no value.
  std::vector<std::uint8_t> short_key(key.begin(), key.end() - 1);
  EXPECT_TRUE(EncryptBlocks(c.algorithm, short_key, "abc").empty());
  EXPECT_FALSE(DecryptBlocks(c.algorithm, short_key, cipher).has_value());
}

// The keys are 8 bytes for DES, 16 bytes (two DES keys) for TripleDES and 16 bytes for AES.
INSTANTIATE_TEST_SUITE_P(Algorithms, BlockCipherTest,
                         ::testing::Values(BlockCase{BlockAlgorithm::kDES, "133457799BBCDFF1"},
                                           BlockCase{BlockAlgorithm::kTripleDES,
                                                     "0123456789ABCDEFFEDCBA9876543210"},
                                           BlockCase{BlockAlgorithm::kAES, "000102030405060708090A0B0C0D0E0F"}));

// Only the first block is compared, because the output also carries the added final block.
TEST(BlockCipher, KnownAnswersForTheFirstBlock) {
  // DES and AES-128 reference vectors.
  EXPECT_EQ(EncryptBlocks(BlockAlgorithm::kDES, KeyOf("133457799BBCDFF1"), FromHex("0123456789ABCDEF")).substr(0, 8),
            FromHex("85E813540F0AB405"));
  EXPECT_EQ(EncryptBlocks(BlockAlgorithm::kAES, KeyOf("000102030405060708090A0B0C0D0E0F"),
                          FromHex("00112233445566778899AABBCCDDEEFF"))
                .substr(0, 16),
            FromHex("69C4E0D86A7B0430D8CDB78070B4C55A"));
}

// Builds the expected block by hand as encrypt with k1, decrypt with k2, encrypt with k1. The
// 16-byte key passed to EncryptBlocks is k1 followed by k2.
TEST(BlockCipher, TripleDesIsTwoKeyEde) {
  const auto k1 = KeyOf("0123456789ABCDEF");
  const auto k2 = KeyOf("FEDCBA9876543210");
  const Bytes plain = FromHex("4E6F772069732074");
  std::array<CryptoPP::byte, 8> x{};
  CryptoPP::DES::Encryption(k1.data(), 8).ProcessBlock(U8(plain), x.data());
  CryptoPP::DES::Decryption(k2.data(), 8).ProcessBlock(x.data());
  CryptoPP::DES::Encryption(k1.data(), 8).ProcessBlock(x.data());

  std::vector<std::uint8_t> key(k1);
  key.insert(key.end(), k2.begin(), k2.end());
  EXPECT_EQ(EncryptBlocks(BlockAlgorithm::kTripleDES, key, plain).substr(0, 8), Bytes(x.begin(), x.end()));
}

// 20 bytes under AES give 32 bytes. Decrypting the second block on its own, with no chaining,
// gives the last 4 bytes, 11 zero bytes and the count 4, which fills 16 bytes.
TEST(BlockCipher, FinalBlockHoldsRestZeroFillAndCount) {
  const auto key = KeyOf("000102030405060708090A0B0C0D0E0F");
  const Bytes plain = SeededBytes(20, 3);
  const Bytes cipher = EncryptBlocks(BlockAlgorithm::kAES, key, plain);
  ASSERT_EQ(cipher.size(), 32u);
  std::array<CryptoPP::byte, 16> last{};
  CryptoPP::AES::Decryption(key.data(), key.size()).ProcessBlock(U8(cipher) + 16, last.data());
  Bytes expected = plain.substr(16) + Bytes(11, '\0') + '\x04';
  EXPECT_EQ(Bytes(last.begin(), last.end()), expected);
}

// A count of 8 for an 8-byte block and a count of 0xFF are both refused. The block ahead of the
// crafted final block is random bytes.
TEST(BlockCipher, CountByteAboveBlockSizeFails) {
  const auto key = KeyOf("133457799BBCDFF1");
  for (unsigned count : {8u, 0xFFu}) {
    std::array<CryptoPP::byte, 8> block{};
    block[7] = static_cast<CryptoPP::byte>(count);
    CryptoPP::DES::Encryption(key.data(), 8).ProcessBlock(block.data());
    const Bytes cipher = SeededBytes(8, 1) + Bytes(block.begin(), block.end());
    EXPECT_FALSE(DecryptBlocks(BlockAlgorithm::kDES, key, cipher).has_value()) << count;
  }
}

// ---- RSA ----

TEST(KeySizeCode, TableAndDefaults) {
  // Sizes 128 to 1024 bits map to codes 0 to 4 and back. Any size or code outside the table falls
  // back to code 2, which is 512 bits.
  const std::array<std::pair<int, int>, 5> table{{{128, 0}, {256, 1}, {512, 2}, {768, 3}, {1024, 4}}};
  for (auto [bits, code] : table) {
    EXPECT_EQ(KeySizeToCode(bits), code);
    EXPECT_EQ(CodeToKeySize(code), bits);
  }
  EXPECT_EQ(KeySizeToCode(2048), 2);
  EXPECT_EQ(KeySizeToCode(0), 2);
  EXPECT_EQ(CodeToKeySize(5), 512);
  EXPECT_EQ(CodeToKeySize(-1), 512);

  // A new key starts at code 2. An out-of-range code passed to set_key_size_code leaves the
  // current code in place.
  RsaKey key;
  EXPECT_EQ(key.key_size_code(), 2);
  key.set_key_size_code(9);
  EXPECT_EQ(key.key_size_code(), 2);
  key.set_key_size_code(4);
  EXPECT_EQ(key.key_bits(), 1024);
}

// The key is returned even when Generate fails; the EXPECT only records the failure.
RsaKey MakeKey(int bits) {
  RsaKey key;
  key.set_key_size_code(KeySizeToCode(bits));
  EXPECT_TRUE(key.Generate());
  return key;
}

// The function-local static generates the 512-bit key only once for all tests, and the language
// makes its first initialisation thread-safe.
const RsaKey& Key512() {
  static const RsaKey key = MakeKey(512);
  return key;
}

class RsaBlocksTest : public ::testing::TestWithParam<int> {};

TEST_P(RsaBlocksTest, RoundTripsMultiBlockRecords) {
  const RsaKey key = MakeKey(GetParam());
  // k is the modulus length in bytes. Each block carries k - 11 bytes of data because type-2
  // padding takes 11 bytes: 0x00 0x02, at least eight padding bytes, and 0x00.
  const std::size_t k = static_cast<std::size_t>(GetParam()) / 8;
  ASSERT_EQ(key.modulus_bytes(), k);
  const std::size_t piece = k - 11;
  // For 512 bits, k = 64 and piece = 53, so n = 161 needs 4 blocks (256 bytes). n = 0 still yields
  // one block.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, piece, piece + 1, 3 * piece + 2}) {
    SCOPED_TRACE(n);
    const Bytes plain = SeededBytes(n, static_cast<unsigned>(n) + 11);
    const auto cipher = key.EncryptBlocks(plain);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(cipher->size(), std::max<std::size_t>(1, (n + piece - 1) / piece) * k);
    const auto back = key.DecryptBlocks(*cipher);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, plain);
  }
  // Fresh random padding every time.
  EXPECT_NE(key.EncryptBlocks("same"), key.EncryptBlocks("same"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaBlocksTest, ::testing::Values(128, 256, 512, 1024));

// Decodes the DER private key bytes into a Crypto++ key, so results can be checked independently
// of RsaKey.
CryptoPP::RSA::PrivateKey LibraryKey(const RsaKey& key) {
  const Bytes der = key.PrivateKeyBytes();
  CryptoPP::ArraySource source(U8(der), der.size(), true);
  CryptoPP::RSA::PrivateKey out;
  out.BERDecode(source);
  return out;
}

TEST(RsaBlocks, BlocksAreStandardTypeTwoPadding) {
  const RsaKey& key = Key512();
  const Bytes plain = SeededBytes(120, 5);
  const auto cipher = key.EncryptBlocks(plain);
  ASSERT_TRUE(cipher.has_value());
  ASSERT_EQ(cipher->size(), 3u * 64u);
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSAES_PKCS1v15_Decryptor decryptor(LibraryKey(key));
  Bytes joined;
  for (std::size_t off = 0; off < cipher->size(); off += 64) {
    Bytes piece(decryptor.MaxPlaintextLength(64), '\0');
    const auto result = decryptor.Decrypt(rng, U8(*cipher) + off, 64, reinterpret_cast<CryptoPP::byte*>(piece.data()));
    ASSERT_TRUE(result.isValidCoding);
    joined += piece.substr(0, result.messageLength);
  }
  EXPECT_EQ(joined, plain);
}

// Raw blocks made with the public function, to feed the decipherer paddings it must refuse.
Bytes RawBlock(const RsaKey& key, const Bytes& padded) {
  // Applies the bare public-key function to a hand-built padded block, so DecryptBlocks is handed
  // padding that EncryptBlocks would never make. The result is encoded big-endian at the block's
  // own length.
  const auto lib = LibraryKey(key);
  const CryptoPP::Integer c = lib.ApplyFunction(CryptoPP::Integer(U8(padded), padded.size()));
  Bytes out(padded.size(), '\0');
  c.Encode(reinterpret_cast<CryptoPP::byte*>(out.data()), out.size());
  return out;
}

TEST(RsaBlocks, RejectsMalformedCipherText) {
  const RsaKey& key = Key512();
  const auto good = key.EncryptBlocks(SeededBytes(100, 9));
  ASSERT_TRUE(good.has_value());
  EXPECT_FALSE(key.DecryptBlocks("").has_value());
  EXPECT_FALSE(key.DecryptBlocks(good->substr(0, good->size() - 1)).has_value());
  // 64 bytes of 0xFF form a number at or above the modulus, so the block cannot be valid.
  EXPECT_FALSE(key.DecryptBlocks(Bytes(64, '\xFF')).has_value());  // not below the modulus

  // A valid 64-byte block: 0x00 0x02, 40 non-zero padding bytes, the zero separator, then 21 data
  // bytes.
  const Bytes ok = Bytes("\x00\x02", 2) + Bytes(40, '\x5A') + '\0' + Bytes(21, 'd');
  ASSERT_TRUE(key.DecryptBlocks(RawBlock(key, ok)).has_value());
  EXPECT_EQ(*key.DecryptBlocks(RawBlock(key, ok)), Bytes(21, 'd'));

  // The bad variants are a type-1 marker, padding with no zero separator, only 7 padding bytes,
  // and a non-zero leading byte; each stays 64 bytes.
  Bytes type1 = ok;
  type1[1] = '\x01';
  Bytes no_separator = Bytes("\x00\x02", 2) + Bytes(62, '\x5A');
  Bytes short_padding = Bytes("\x00\x02", 2) + Bytes(7, '\x5A') + '\0' + Bytes(54, 'd');
  Bytes leading = ok;
  leading[0] = '\x01';
  for (const Bytes* bad : {&type1, &no_separator, &short_padding, &leading}) {
    ASSERT_EQ(bad->size(), 64u);
    EXPECT_FALSE(key.DecryptBlocks(RawBlock(key, *bad)).has_value());
    // One bad block spoils the whole text.
    EXPECT_FALSE(key.DecryptBlocks(*good + RawBlock(key, *bad)).has_value());
  }
}

// An empty key fails every operation. A key holding only the public half can encrypt but can
// neither decrypt nor sign.
TEST(RsaKeyObject, NeedsTheRightHalf) {
  RsaKey empty;
  EXPECT_FALSE(empty.has_public());
  EXPECT_EQ(empty.modulus_bytes(), 0u);
  EXPECT_FALSE(empty.EncryptBlocks("x").has_value());
  EXPECT_FALSE(empty.Sign("x").has_value());
  EXPECT_FALSE(empty.Verify("x", Bytes(64, 'a')));
  EXPECT_TRUE(empty.PublicKeyBytes().empty());

  RsaKey public_only;
  ASSERT_TRUE(public_only.LoadPublicKey(Key512().PublicKeyBytes()));
  EXPECT_FALSE(public_only.has_private());
  const auto cipher = public_only.EncryptBlocks("for the holder of the private key");
  ASSERT_TRUE(cipher.has_value());
  EXPECT_FALSE(public_only.DecryptBlocks(*cipher).has_value());
  EXPECT_EQ(Key512().DecryptBlocks(*cipher), Bytes("for the holder of the private key"));
  EXPECT_FALSE(public_only.Sign("x").has_value());
}

// A 256-bit key has size code 1 and a 32-byte modulus. Loading it overrides the loader's default
// code, and its public bytes survive a save/load round trip unchanged.
TEST(RsaKeyObject, PublicAndPrivateKeysSaveAndLoad) {
  const RsaKey source = MakeKey(256);
  const Bytes pub = source.PublicKeyBytes();
  ASSERT_FALSE(pub.empty());
  EXPECT_EQ(static_cast<unsigned char>(pub[0]), 0x30);  // DER SEQUENCE

  RsaKey loaded;  // default size code 512: the key's own size wins
  ASSERT_TRUE(loaded.LoadPublicKey(pub));
  EXPECT_EQ(loaded.key_size_code(), 1);
  EXPECT_EQ(loaded.modulus_bytes(), 32u);
  EXPECT_EQ(loaded.PublicKeyBytes(), pub);

  RsaKey restored;
  ASSERT_TRUE(restored.LoadPrivateKey(source.PrivateKeyBytes()));
  EXPECT_TRUE(restored.has_public());
  EXPECT_EQ(restored.PublicKeyBytes(), pub);
  EXPECT_EQ(restored.PrivateKeyBytes(), source.PrivateKeyBytes());
  EXPECT_EQ(restored.DecryptBlocks(*source.EncryptBlocks("abc")), Bytes("abc"));

  // Loading another public key drops a private half that no longer matches.
  ASSERT_TRUE(restored.LoadPublicKey(Key512().PublicKeyBytes()));
  // Loading the 512-bit public key also moves the size code to 2.
  EXPECT_FALSE(restored.has_private());
  EXPECT_EQ(restored.key_size_code(), 2);
}

// The bad inputs are empty bytes, garbage, a key cut by one byte, a key with a trailing byte, a
// 1032-bit key, and private-key bytes. Every load fails and the key already loaded stays as it
// was.
TEST(RsaKeyObject, RejectsBadKeyBytesAndKeepsItsKey) {
  RsaKey key;
  ASSERT_TRUE(key.LoadPublicKey(Key512().PublicKeyBytes()));
  const Bytes before = key.PublicKeyBytes();

  const Bytes pub = Key512().PublicKeyBytes();
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSA::PrivateKey big;
  big.Initialize(rng, 1032);
  CryptoPP::RSA::PublicKey big_pub(big);
  Bytes big_der;
  CryptoPP::StringSink sink(big_der);
  big_pub.DEREncode(sink);

  for (const Bytes& bad : {Bytes{}, Bytes("garbage"), pub.substr(0, pub.size() - 1), pub + '\0', big_der,
                           Key512().PrivateKeyBytes()}) {
    EXPECT_FALSE(key.LoadPublicKey(bad));
  }
  EXPECT_FALSE(key.LoadPrivateKey(pub));
  EXPECT_FALSE(key.LoadPrivateKey(Bytes("garbage")));
  EXPECT_EQ(key.PublicKeyBytes(), before);
  EXPECT_EQ(key.key_size_code(), 2);
}

// The key's own public bytes serve as the message, so the verifier can be loaded from that same
// message. The signature is as long as the modulus, here 64 bytes.
TEST(RsaSignature, SignsAndVerifiesExactBytes) {
  const RsaKey& key = Key512();
  const Bytes message = Key512().PublicKeyBytes();
  const auto signature = key.Sign(message);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->size(), 64u);

  RsaKey verifier;
  ASSERT_TRUE(verifier.LoadPublicKey(message));
  EXPECT_TRUE(verifier.Verify(message, *signature));

  Bytes tampered = *signature;
  tampered[10] = static_cast<char>(tampered[10] ^ 0x01);
  EXPECT_FALSE(verifier.Verify(message, tampered));
  Bytes other_message = message;
  other_message.back() = static_cast<char>(other_message.back() ^ 0x80);
  EXPECT_FALSE(verifier.Verify(other_message, *signature));
  // A signature missing its first byte, an empty signature, and a check with a different key must
  // all fail.
  EXPECT_FALSE(verifier.Verify(message, signature->substr(1)));
  EXPECT_FALSE(verifier.Verify(message, ""));
  EXPECT_FALSE(MakeKey(512).Verify(message, *signature));
}

// 128- and 256-bit keys refuse to sign, while a 768-bit key signs and verifies.
TEST(RsaSignature, KeysTooSmallForTheDigestCannotSign) {
  EXPECT_FALSE(MakeKey(128).Sign("abc").has_value());
  EXPECT_FALSE(MakeKey(256).Sign("abc").has_value());
  const RsaKey k768 = MakeKey(768);
  const auto signature = k768.Sign("abc");
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(k768.Verify("abc", *signature));
}

// Four threads share one const key and do 10 rounds each of decrypt, encrypt, sign and verify.
// Each thread writes only its own slot in ok.
TEST(RsaKeyObject, ConstOperationsRunFromSeveralThreads) {
  const RsaKey& key = Key512();
  const Bytes plain = SeededBytes(300, 21);
  const auto cipher = key.EncryptBlocks(plain);
  ASSERT_TRUE(cipher.has_value());
  std::vector<int> ok(4, 0);
  {
    // The jthreads join when this block ends, so every count is final before the check below.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < ok.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 10; ++round) {
          const auto back = key.DecryptBlocks(*cipher);
          const auto again = key.EncryptBlocks(plain);
          const auto signature = key.Sign(plain);
          if (back == plain && again && key.DecryptBlocks(*again) == plain && signature &&
              key.Verify(plain, *signature)) {
            ++ok[t];
          }
        }
      });
    }
  }
  for (int count : ok) EXPECT_EQ(count, 10);
}

// ---- Key protection ----

TEST(KeyProtection, RoundTripsWithItsLength) {
  // A blob is an 8-byte initial block plus the padded text: n = 8 gives 8 + 16 = 24 bytes.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 600u}) {
    SCOPED_TRACE(n);
    const Bytes plain = SeededBytes(n, static_cast<unsigned>(n) + 100);
    const Bytes blob = ProtectKeyBlob(plain);
    EXPECT_EQ(blob.size(), 8 + (n / 8 + 1) * 8);
    EXPECT_EQ(UnprotectKeyBlob(blob), plain);
  }
  // A fresh initial block each time.
  EXPECT_NE(ProtectKeyBlob("same text"), ProtectKeyBlob("same text"));
}

// Rebuilds the protection key as the first 16 bytes of the SHA-256 digest of FixedKeyText.
std::array<CryptoPP::byte, 16> ProtectionKeyForTest() {
  std::array<CryptoPP::byte, 32> digest{};
  const std::string& text = FixedKeyText();
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
  std::array<CryptoPP::byte, 16> key{};
  std::copy_n(digest.begin(), 16, key.begin());
  return key;
}

// A 10-byte plaintext gives 24 bytes. Deciphering the first block recovers the initial block. Each
// later block is deciphered and then XORed with the block before it, leaving 10 text bytes, 5 zero
// bytes and the count 2.
TEST(KeyProtection, IsBlowfishCbcAfterAnEncipheredInitialBlock) {
  const auto key = ProtectionKeyForTest();
  const Bytes plain = "0123456789";
  const Bytes blob = ProtectKeyBlob(plain);
  ASSERT_EQ(blob.size(), 24u);
  CryptoPP::Blowfish::Decryption d(key.data(), key.size());
  std::array<CryptoPP::byte, 8> iv{}, b1{}, b2{};
  d.ProcessBlock(U8(blob), iv.data());
  d.ProcessBlock(U8(blob) + 8, b1.data());
  d.ProcessBlock(U8(blob) + 16, b2.data());
  Bytes text;
  for (int i = 0; i < 8; ++i) text.push_back(static_cast<char>(b1[i] ^ iv[i]));
  for (int i = 0; i < 8; ++i) text.push_back(static_cast<char>(b2[i] ^ static_cast<CryptoPP::byte>(blob[8 + i])));
  EXPECT_EQ(text, plain + Bytes(5, '\0') + '\x02');
}

TEST(KeyProtection, RejectsMalformedBlobs) {
  const Bytes good = ProtectKeyBlob(SeededBytes(40, 4));
  // Rejected sizes are empty, an initial block only, 15 bytes (not a multiple of 8), one byte
  // short, and one byte extra.
  for (const Bytes& bad : {Bytes{}, Bytes(8, 'x'), Bytes(15, 'x'), good.substr(0, good.size() - 1), good + 'x'}) {
    EXPECT_FALSE(UnprotectKeyBlob(bad).has_value()) << bad.size();
  }
  // A last block whose count byte is 8.
  const auto key = ProtectionKeyForTest();
  CryptoPP::Blowfish::Encryption e(key.data(), key.size());
  std::array<CryptoPP::byte, 8> iv{}, last{};
  // Enciphering a zero block in place gives an initial block that deciphers to zero. Chaining on
  // zero then reduces to plain encryption of the last block.
  e.ProcessBlock(iv.data(), iv.data());  // enciphered zero initial block
  last[7] = 8;
  e.ProcessBlock(last.data());             // chained on a zero initial block
  EXPECT_FALSE(UnprotectKeyBlob(Bytes(iv.begin(), iv.end()) + Bytes(last.begin(), last.end())).has_value());
  last.fill(0);
  last[7] = 7;
  // A count of 7 is accepted and yields the 7 zero bytes ahead of it in the block.
  e.ProcessBlock(last.data());
  EXPECT_EQ(UnprotectKeyBlob(Bytes(iv.begin(), iv.end()) + Bytes(last.begin(), last.end())), Bytes(7, '\0'));
}

// Both key halves survive protection and unprotection byte for byte and still load into a working
// key.
TEST(KeyProtection, ProtectsRsaKeyHalves) {
  const RsaKey& key = Key512();
  const auto pub = UnprotectKeyBlob(ProtectKeyBlob(key.PublicKeyBytes()));
  const auto priv = UnprotectKeyBlob(ProtectKeyBlob(key.PrivateKeyBytes()));
  ASSERT_TRUE(pub && priv);
  RsaKey loaded;
  EXPECT_TRUE(loaded.LoadPublicKey(*pub));
  EXPECT_TRUE(loaded.LoadPrivateKey(*priv));
  EXPECT_EQ(loaded.PrivateKeyBytes(), key.PrivateKeyBytes());
}

}  // namespace
}  // namespace tavrel
