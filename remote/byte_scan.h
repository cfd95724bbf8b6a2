#pragma once
// Byte scans of screen rows, sixteen bytes at a time where the processor has SSE2: the first and
// last byte where two rows differ, and runs of equal pixels.
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrel::remote {

// The index of the first byte where a and b differ, or n when they are equal.
inline std::size_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    if (same != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~same & 0xFFFF));
  }
#endif
  for (; i < n; ++i)
    if (a[i] != b[i]) return i;
  return n;
}

// The index of the last byte where a and b differ, or n when they are equal.
inline std::size_t LastDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = n;
#if defined(__SSE2__)
  for (; i >= 16; i -= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i - 16));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i - 16));
    const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    if (same != 0xFFFF) return i - 16 + static_cast<std::size_t>(31 - __builtin_clz(~same & 0xFFFF));
  }
#endif
  while (i > 0) {
    --i;
    if (a[i] != b[i]) return i;
  }
  return n;
}

// Runs of equal pixels in a row of Bpp-byte pixels (1 to 4): pixels are equal when their bytes
// agree under a mask (one byte per position in the pixel).
template <int Bpp>
class RunFinder {
  static_assert(Bpp >= 1 && Bpp <= 4);
  static constexpr std::size_t kStep = Bpp;

 public:
  explicit RunFinder(const std::uint8_t* mask) {
    for (std::size_t k = 0; k < kStep; ++k) mask_[k] = mask[k];
    mask32_ = Load(mask);
#if defined(__SSE2__)
    // Sixteen bytes of the mask line up with the pixels wherever a run starts when it repeats
    // every 1, 2 or 4 bytes, or is the same for the three bytes of a 3-byte pixel.
    wide_ = kStep != 3 || (mask[0] == mask[1] && mask[1] == mask[2]);
    alignas(16) std::uint8_t lanes[16];
    for (std::size_t k = 0; k < 16; ++k) lanes[k] = mask[k % kStep];
    lanes_ = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
#endif
  }

  // How many of the pixels p[0..n) (n a multiple of Bpp) equal the first; 0 when n is 0.
  std::size_t Length(const std::uint8_t* p, std::size_t n) const {
    const std::size_t pixels = n / kStep;
    if (pixels == 0) return 0;
    // Text makes short runs: a few pixels one by one before the wide scan.
    const std::uint32_t first = Load(p) & mask32_;
    std::size_t k = 1;
    for (; k < pixels && k < kShortRun; ++k)
      if ((Load(p + k * kStep) & mask32_) != first) return k;
    if (k == pixels) return k;
    return k - 1 + Repeated(p + (k - 1) * kStep, n - (k - 1) * kStep);
  }

 private:
  static constexpr std::size_t kShortRun = 8;

  static std::uint32_t Load(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < kStep; ++k) v |= std::uint32_t{p[k]} << (8 * k);
    return v;
  }

  // The run from p compared with itself one pixel later: bytes i and i + Bpp belong to
  // neighbouring pixels, and the run goes on while they agree.
  std::size_t Repeated(const std::uint8_t* p, std::size_t n) const {
    const std::size_t pairs = n - kStep;
    std::size_t i = 0;
#if defined(__SSE2__)
    if (wide_) {
      const __m128i zero = _mm_setzero_si128();
      for (; i + 16 <= pairs; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kStep));
        const __m128i diff = _mm_and_si128(_mm_xor_si128(x, y), lanes_);
        const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(diff, zero)));
        if (same != 0xFFFF) return (i + static_cast<std::size_t>(__builtin_ctz(~same & 0xFFFF))) / kStep + 1;
      }
    }
#endif
    for (; i < pairs; ++i)
      if (((p[i] ^ p[i + kStep]) & mask_[i % kStep]) != 0) return i / kStep + 1;
    return n / kStep;
  }

  std::uint8_t mask_[kStep] = {};
  std::uint32_t mask32_ = 0;
#if defined(__SSE2__)
  bool wide_ = false;
  __m128i lanes_;
#endif
};

}  // namespace tavrel::remote
