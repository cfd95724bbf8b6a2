#pragma once
// Byte scans of screen rows, sixteen bytes at a time where the processor has SSE2: the first and
// last byte where two rows differ, and runs of equal pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>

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
  static constexpr std::size_t kChunk = 64;  // pixels per word of run starts

 public:
  explicit RunFinder(const std::uint8_t* mask) {
    std::uint8_t m[4] = {};
    for (std::size_t k = 0; k < kStep; ++k) m[k] = mask[k];
    std::memcpy(&mask32_, m, 4);
#if defined(__SSE2__)
    // Sixteen bytes of the mask line up with the pixels wherever a run starts when it repeats
    // every 1, 2 or 4 bytes, or is the same for the three bytes of a 3-byte pixel.
    wide_ = kStep != 3 || (mask[0] == mask[1] && mask[1] == mask[2]);
    alignas(16) std::uint8_t lanes[16];
    for (std::size_t k = 0; k < 16; ++k) lanes[k] = mask[k % kStep];
    lanes_ = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
#endif
  }

  // Calls emit(first pixel, pixel count) for each run of the pixels p[0..pixels), in order.
  // The start of every run in 64 pixels is gathered into one word first, so that a text row's
  // short runs cost no mispredicted branch per pixel.
  template <typename Emit>
  void ForEach(const std::uint8_t* p, std::size_t pixels, Emit&& emit) const {
    if (pixels == 0) return;
    std::size_t start = 0;
    for (std::size_t base = 1; base < pixels; base += kChunk) {
      const std::size_t n = pixels - base < kChunk ? pixels - base : kChunk;
      std::uint64_t starts = 0;
      // Three-byte pixels are compared sixteen at a time in Starts anyway.
      if (n < kChunk || WideTriples() || !Uniform(p + (base - 1) * kStep)) starts = Starts(p, pixels, base, n);
      while (starts != 0) {
        const std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(starts));
        starts &= starts - 1;
        emit(start, at - start);
        start = at;
      }
    }
    emit(start, pixels - start);
  }

 private:
  // The pixel's bytes under the mask; a 3-byte pixel followed by another is read as four bytes.
  std::uint32_t Key(const std::uint8_t* p, bool last) const {
    std::uint32_t v = 0;
    if constexpr (kStep == 3) {
      if (last) {
        const std::uint8_t tail[4] = {p[0], p[1], p[2], 0};
        std::memcpy(&v, tail, 4);
      } else {
        std::memcpy(&v, p, 4);
      }
    } else {
      (void)last;
      std::memcpy(&v, p, kStep);
    }
    return v & mask32_;
  }

  // Bit i set where pixel base + i differs from the one before it, for i below n.
  std::uint64_t Starts(const std::uint8_t* p, std::size_t pixels, std::size_t base, std::size_t n) const {
    std::uint64_t starts = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    if constexpr (kStep == 3) {
      if (wide_)
        for (; i + 16 <= n; i += 16) starts |= std::uint64_t{Triples(p + (base + i - 1) * kStep)} << i;
    }
#endif
    if (i == n) return starts;
    // One byte per pixel, 0xFF where a run starts, gathered into bits afterwards: no variable
    // shift in the loop. The last pixel of the row is read byte by byte: a wider load would
    // pass its end.
    alignas(16) std::uint8_t differs[kChunk] = {};
    std::uint32_t previous = Key(p + (base + i - 1) * kStep, false);
    const std::size_t wide_loads = base + n == pixels ? n - 1 : n;
    for (; i < wide_loads; ++i) {
      const std::uint32_t key = Key(p + (base + i) * kStep, false);
      differs[i] = static_cast<std::uint8_t>(-static_cast<int>(key != previous));
      previous = key;
    }
    if (i < n) differs[i] = static_cast<std::uint8_t>(-static_cast<int>(Key(p + (pixels - 1) * kStep, true) != previous));
    return starts | Gather(differs);
  }

  bool WideTriples() const {
#if defined(__SSE2__)
    return kStep == 3 && wide_;
#else
    return false;
#endif
  }

#if defined(__SSE2__)
  // For sixteen 3-byte pixels after q (q itself the pixel before them): bit k set where pixel
  // k differs from the one before it. Byte differences come sixteen at a time; every third bit
  // of their OR over each pixel's three bytes is then packed together.
  std::uint32_t Triples(const std::uint8_t* q) const {
    const __m128i zero = _mm_setzero_si128();
    auto equal = [&](std::size_t at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + at));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + at + 3));
      return std::uint64_t{static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(_mm_xor_si128(x, y), lanes_), zero)))};
    };
    std::uint64_t x = ~(equal(0) | equal(16) << 16 | equal(32) << 32) & 0xFFFFFFFFFFFF;
    x = (x | x >> 1 | x >> 2) & 0x249249249249;
    x = (x | x >> 2) & 0x0C30C30C30C3;
    x = (x | x >> 4) & 0x00F00F00F00F;
    x = (x | x >> 8) & 0x0000FF0000FF;
    return static_cast<std::uint32_t>((x | x >> 16) & 0xFFFF);
  }
#endif

  // Bit i set where differs[i] is 0xFF.
  static std::uint64_t Gather(const std::uint8_t* differs) {
    std::uint64_t bits = 0;
#if defined(__SSE2__)
    for (std::size_t i = 0; i < kChunk; i += 16)
      bits |= std::uint64_t{static_cast<unsigned>(
                  _mm_movemask_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(differs + i))))}
              << i;
#else
    for (std::size_t i = 0; i < kChunk; ++i) bits |= std::uint64_t{differs[i] != 0} << i;
#endif
    return bits;
  }

  // Whether the 64 pixels after p each agree with the one before them, sixteen bytes at a time.
  bool Uniform([[maybe_unused]] const std::uint8_t* p) const {
#if defined(__SSE2__)
    if (!wide_) return false;
    const __m128i zero = _mm_setzero_si128();
    __m128i any = zero;
    for (std::size_t i = 0; i < kChunk * kStep; i += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + kStep));
      any = _mm_or_si128(any, _mm_and_si128(_mm_xor_si128(x, y), lanes_));
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) == 0xFFFF;
#else
    return false;
#endif
  }

  std::uint32_t mask32_ = 0;
#if defined(__SSE2__)
  bool wide_ = false;
  __m128i lanes_;
#endif
};

}  // namespace tavrel::remote
