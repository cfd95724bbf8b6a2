/*
 * Wraps and unwraps byte strings with Blowfish in CBC mode under a key taken from the SHA-256
 * digest of the fixed key text. ProtectKeyBlob puts an enciphered random chaining block in front
 * of the text blocks, and the last block carries a count byte. UnprotectKeyBlob reverses this and
 * rejects bad lengths or counts.
 */
#include "protocol/key_protection.h"

#include <cryptopp/blowfish.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <array>

#include "protocol/system_keys.h"

namespace tavrel {
namespace {

constexpr std::size_t kBlock = CryptoPP::Blowfish::BLOCKSIZE;  // 8
constexpr std::size_t kKeyLength = 16;

using Block = std::array<CryptoPP::byte, kBlock>;

// The first 16 of the 32 digest bytes; each call digests afresh, so both directions derive the
// same key.
std::array<CryptoPP::byte, kKeyLength> ProtectionKey() {
  const std::string& text = FixedKeyText();
  std::array<CryptoPP::byte, CryptoPP::SHA256::DIGESTSIZE> digest{};
  CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(text.data()),
                                     text.size());
  std::array<CryptoPP::byte, kKeyLength> key{};
  std::copy_n(digest.begin(), kKeyLength, key.begin());
  return key;
}

const CryptoPP::byte* At(ByteView bytes, std::size_t offset) {
  return reinterpret_cast<const CryptoPP::byte*>(bytes.data()) + offset;
}

}  // namespace

// The chaining starts from the plain initial block, which travels enciphered as the first block.
Bytes ProtectKeyBlob(ByteView plain) {
  const auto key = ProtectionKey();
  const CryptoPP::Blowfish::Encryption cipher(key.data(), key.size());

  // A fresh random block on each call, so the same text protects to different bytes each time.
  Block chain{};
  CryptoPP::NonblockingRng().GenerateBlock(chain.data(), chain.size());

  // One block more than the whole blocks. For example, 13 bytes give 2 blocks and a 24-byte
  // output, and 16 bytes give 3 blocks, the last holding only the count.
  const std::size_t blocks = plain.size() / kBlock + 1;
  Bytes out((blocks + 1) * kBlock, '\0');
  auto* dst = reinterpret_cast<CryptoPP::byte*>(out.data());
  cipher.ProcessBlock(chain.data(), dst);

  for (std::size_t b = 0; b < blocks; ++b) {
    Block text{};
    const std::size_t offset = b * kBlock;
    const std::size_t take = std::min(kBlock, plain.size() - offset);
    std::copy_n(At(plain, offset), take, text.begin());
    // take is always below 8 here, so the count never overwrites a text byte and always passes the
    // check in UnprotectKeyBlob.
    if (b + 1 == blocks) text.back() = static_cast<CryptoPP::byte>(take);
    for (std::size_t i = 0; i < kBlock; ++i) text[i] ^= chain[i];
    cipher.ProcessBlock(text.data(), chain.data());
    std::copy(chain.begin(), chain.end(), dst + (b + 1) * kBlock);
  }
  return out;
}

std::optional<Bytes> UnprotectKeyBlob(ByteView blob) {
  if (blob.size() < 2 * kBlock || blob.size() % kBlock != 0) return std::nullopt;
  const auto key = ProtectionKey();
  const CryptoPP::Blowfish::Decryption cipher(key.data(), key.size());

  Block chain{};
  // Deciphering the first block yields the random chaining block itself.
  cipher.ProcessBlock(At(blob, 0), chain.data());

  const std::size_t blocks = blob.size() / kBlock - 1;
  Bytes out(blocks * kBlock, '\0');
  auto* dst = reinterpret_cast<CryptoPP::byte*>(out.data());
  for (std::size_t b = 0; b < blocks; ++b) {
    const CryptoPP::byte* src = At(blob, (b + 1) * kBlock);
    Block text{};
    cipher.ProcessBlock(src, text.data());
    for (std::size_t i = 0; i < kBlock; ++i) dst[b * kBlock + i] = text[i] ^ chain[i];
    std::copy_n(src, kBlock, chain.begin());
  }
  const auto count = static_cast<unsigned char>(out.back());
  // A count of 8 or more cannot come from ProtectKeyBlob. A 24-byte blob whose count is 5 keeps 16
  // - 8 + 5 = 13 bytes.
  if (count >= kBlock) return std::nullopt;
  out.resize(out.size() - kBlock + count);
  return out;
}

}  // namespace tavrel
