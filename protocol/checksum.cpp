#include "protocol/checksum.h"

#include <bit>

namespace tavrel {

// The folded 16-bit ones'-complement sum depends only on the sum of the words modulo 0xFFFF
// (2^16 = 1 there), and so does the NetSum: a residue of 0 gives 0, any other r gives ~r.
// That lets us add 32-bit little-endian words into wide accumulators, which is much faster
// than the word-by-word carry walk and gives the same result.
std::int32_t NetSum(ByteView bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  if (n == 0) return 0;
  std::uint64_t total = 0;
  if (n & 1) {  // a leading odd byte is added alone, the words start after it
    total = p[0];
    ++p;
    --n;
  }
  std::uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  // Each block adds at most 2^32 - 1 per accumulator per step; 2^20 steps cannot overflow.
  constexpr std::size_t kBlock = 16u << 20;
  while (n >= 16) {
    const std::size_t take = (n < kBlock ? n : kBlock) & ~std::size_t{15};
    for (std::size_t i = 0; i < take; i += 16) {
      std::uint32_t w[4];
      std::memcpy(w, p + i, 16);
      a0 += w[0]; a1 += w[1]; a2 += w[2]; a3 += w[3];
    }
    p += take;
    n -= take;
    total += (a0 % 0xFFFF) + (a1 % 0xFFFF) + (a2 % 0xFFFF) + (a3 % 0xFFFF);
    a0 = a1 = a2 = a3 = 0;
  }
  for (; n >= 2; p += 2, n -= 2) total += std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8);
  // The 32-bit words were read in host order; fine on the little-endian hosts we build for.
  static_assert(std::endian::native == std::endian::little);
  const auto r = static_cast<std::uint32_t>(total % 0xFFFF);
  return r == 0 ? 0 : static_cast<std::int32_t>(0xFFFF - r);
}

}  // namespace tavrel
