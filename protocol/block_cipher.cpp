/*
 * Encrypts and decrypts whole buffers with DES, two-key triple DES or AES-128 in ECB mode through
 * Crypto++. MakeCipher builds the keyed transformation for either direction and rejects a key of
 * the wrong length. ProcessBlocks runs it over a buffer, in place or from one buffer to another.
 * EncryptBlocks always appends one final block carrying the count of leftover bytes, and
 * DecryptBlocks reads that count back to restore the exact length.
 */
#include "protocol/block_cipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/des.h>

#include <memory>

namespace tavrel {
namespace {

// One keyed block transformation; nullptr for a key of the wrong length.
std::unique_ptr<CryptoPP::BlockTransformation> MakeCipher(BlockAlgorithm algorithm,
                                                          std::span<const std::uint8_t> key, bool encrypt) {
  const auto make = [&]<typename Cipher>() -> std::unique_ptr<CryptoPP::BlockTransformation> {
    if (key.size() != Cipher::DEFAULT_KEYLENGTH) return nullptr;
    if (encrypt) return std::make_unique<typename Cipher::Encryption>(key.data(), key.size());
    return std::make_unique<typename Cipher::Decryption>(key.data(), key.size());
  };
  switch (algorithm) {
    case BlockAlgorithm::kDES:
      return make.operator()<CryptoPP::DES>();
    case BlockAlgorithm::kTripleDES:
      return make.operator()<CryptoPP::DES_EDE2>();
    case BlockAlgorithm::kAES:
      return make.operator()<CryptoPP::AES>();
  }
  return nullptr;
}

void ProcessBlocks(const CryptoPP::BlockTransformation& cipher, const char* in, char* out, std::size_t length) {
  if (length == 0) return;
  cipher.AdvancedProcessBlocks(reinterpret_cast<const CryptoPP::byte*>(in), nullptr,
                               reinterpret_cast<CryptoPP::byte*>(out), length, 0);
}

}  // namespace

std::size_t BlockSize(BlockAlgorithm algorithm) { return algorithm == BlockAlgorithm::kAES ? 16 : 8; }

Bytes EncryptBlocks(BlockAlgorithm algorithm, std::span<const std::uint8_t> key, ByteView plain) {
  const auto cipher = MakeCipher(algorithm, key, true);
  if (!cipher) return {};
  const std::size_t block = BlockSize(algorithm);
  const std::size_t whole = plain.size() / block * block;
  const std::size_t rest = plain.size() - whole;

  // Example with AES: 20 plain bytes give whole 16 and rest 4. The output is 32 bytes: bytes 16 to
  // 19 hold the tail, 20 to 30 are zero and byte 31 is 4. With 16 plain bytes rest is 0 and a
  // block of zeros is still added, so every result is at least one block.
  Bytes out(whole + block, '\0');
  out.replace(0, plain.size(), plain);
  out.back() = static_cast<char>(rest);
  ProcessBlocks(*cipher, out.data(), out.data(), out.size());
  return out;
}

std::optional<Bytes> DecryptBlocks(BlockAlgorithm algorithm, std::span<const std::uint8_t> key, ByteView cipher) {
  const std::size_t block = BlockSize(algorithm);
  if (cipher.empty() || cipher.size() % block != 0) return std::nullopt;
  const auto decipher = MakeCipher(algorithm, key, false);
  if (!decipher) return std::nullopt;

  Bytes out(cipher.size(), '\0');
  ProcessBlocks(*decipher, cipher.data(), out.data(), out.size());
  const auto rest = static_cast<unsigned char>(out.back());
  if (rest >= block) return std::nullopt;
  // Drops the final block but keeps its first rest bytes, so 32 bytes ending in 4 give 20.
  out.resize(out.size() - block + rest);
  return out;
}

}  // namespace tavrel
