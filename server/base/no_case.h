#pragma once
// Text compared without regard to letter case as the C library's case-blind compare does: the
// order and matching of the server's sorted lists.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavrel::server {

namespace no_case {
inline unsigned char Fold(unsigned char c) {
  return static_cast<unsigned>(c - 'A') < 26u ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
// The C library's case-blind compare of the first `n` bytes (letters folded to lower case, a
// zero byte ends both texts), inline: every lookup in the sorted lists makes several of them,
// and equal runs are passed over eight bytes at a time.
inline int Compare(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0) return 0;
  }
  for (; i < n; ++i) {
    const unsigned char ca = Fold(static_cast<unsigned char>(a[i]));
    const unsigned char cb = Fold(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}
}  // namespace no_case

struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = no_case::Compare(a.data(), b.data(), n);
    return c < 0 || (c == 0 && a.size() < b.size());
  }
};
inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && no_case::Compare(a.data(), b.data(), a.size()) == 0;
}
// Hash and equality of unordered lists that match as NoCaseLess does.
// Every record's ids are hashed several times: eight bytes at a time, letters folded together.
struct NoCaseHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    std::uint64_t hash = 14695981039346656037ull ^ text.size();
    const auto mix = [&hash](std::uint64_t word) { hash = (hash ^ word) * 1099511628211ull; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      // Equal texts may differ after a zero byte: the first one ends the text.
      const std::uint64_t zeros = (word - kOnes) & ~word & kHighs;
      if (zeros != 0) {
        const int kept = __builtin_ctzll(zeros) / 8;  // bytes before it, the first in memory lowest
        word = kept == 0 ? 0 : word & (~0ull >> (64 - 8 * kept));
      }
      // 'A' to 'Z' gain 0x20; bytes from 0x80 on stay as they are.
      const std::uint64_t low = word & ~kHighs;
      const std::uint64_t upper = (low + 0x3F * kOnes) & ~(low + 0x25 * kOnes) & ~word & kHighs;
      mix(word | (upper >> 2));
      if (zeros != 0) return static_cast<std::size_t>(hash ^ (hash >> 29));
    }
    for (; i < text.size(); ++i) {
      const unsigned char folded = no_case::Fold(static_cast<unsigned char>(text[i]));
      if (folded == 0) break;
      mix(folded);
    }
    return static_cast<std::size_t>(hash ^ (hash >> 29));
  }
};
struct NoCaseEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return SameText(a, b); }
};

}  // namespace tavrel::server
