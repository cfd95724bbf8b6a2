#pragma once
// ECB block encipherment of cipher codes 102-104: every whole block as it is, then one final
// block with the 0..B-1 remaining bytes, zero fill, and the count of remaining bytes last.
#include <optional>
#include <span>

#include "protocol/bytes.h"

namespace tavrel {

enum class BlockAlgorithm { kDES, kTripleDES, kAES };

std::size_t BlockSize(BlockAlgorithm algorithm);
// Key: 8 bytes for DES, 16 for two-key triple DES (K1 K2 K1) and for AES-128. Empty for a key
// of another length (a real result is never empty).
Bytes EncryptBlocks(BlockAlgorithm algorithm, std::span<const std::uint8_t> key, ByteView plain);
// nullopt for a length that is zero or not a multiple of B, a count byte above B-1, or a bad key.
std::optional<Bytes> DecryptBlocks(BlockAlgorithm algorithm, std::span<const std::uint8_t> key, ByteView cipher);

}  // namespace tavrel
