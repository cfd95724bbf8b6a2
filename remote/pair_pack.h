#pragma once
// PairPack: the link's byte-pair compressor for screen pieces of 251 to 2048 bytes.
#include <cstdint>
#include <optional>

#include "protocol/bytes.h"

namespace tavrel::remote {

// The most bytes a packed piece may unpack to.
inline constexpr std::size_t kMaxUnpackedPiece = 2048;

// The packed piece, or the piece unchanged when no pair occurs three times.
Bytes PairPack(ByteView piece);
// The unpacked piece. A first byte below 0x80 means an unchanged piece. Anything that does not
// check out (a table past the end, a code past the table or pointing at itself or later entries,
// an expansion over the limit) gives nullopt.
std::optional<Bytes> PairUnpack(ByteView piece, std::size_t limit = kMaxUnpackedPiece);

}  // namespace tavrel::remote
