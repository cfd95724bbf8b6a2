#pragma once
// NetSum: the 16-bit ones'-complement checksum that ends every packet.
#include <cstdint>

#include "protocol/bytes.h"

namespace tavrel {

// 0 for empty input; never 0xFFFF. Returned zero-extended.
std::int32_t NetSum(ByteView bytes);
// The NetSum of a whole record stream.
inline std::int32_t CalcNetSum(ByteView record) { return NetSum(record); }

}  // namespace tavrel
