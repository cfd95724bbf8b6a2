/*
 * Turns a byte range of one screen row into a block of runs and reads such blocks back. Each block
 * is a header holding its length, encoding, row and first and last byte, followed by runs of equal
 * pixels. RLE keeps whole pixels with a 16-bit count. Pixel2 and Pixel4 keep two or four high bits
 * per colour byte and pack short counts into the colour's spare low bits, with a separate count
 * byte for longer runs. BuildRuns splits the row under the encoding's mask and hands each run to
 * the encoder with the pixel size fixed at compile time. ReadScreenUpdate checks a received update
 * against the screen size, and DecodeScreenUpdate then writes it into a picture without checking
 * again, so they must be called in that order with the same bytes per pixel.
 */
#include "remote/screen_encoding.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "remote/byte_scan.h"

namespace tavrel::remote {

namespace {

// Stores v as four bytes, least significant first; a negative value keeps its two's-complement
// bits through the unsigned cast.
void PutLe32(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  p[0] = u & 0xFF;
  p[1] = (u >> 8) & 0xFF;
  p[2] = (u >> 16) & 0xFF;
  p[3] = (u >> 24) & 0xFF;
}

std::int32_t Le32(const std::uint8_t* p) { return GetInt32(reinterpret_cast<const char*>(p)); }

// Fills the first 20 bytes of a block: the block's whole length (header included), the encoding,
// the row, and the first and last byte, each written as PutLe32 writes it.
void WriteHeader(std::uint8_t* block, std::size_t length, std::int32_t encoding, std::int32_t row,
                 std::int32_t first_byte, std::int32_t last_byte) {
  PutLe32(block, static_cast<std::int32_t>(length));
  PutLe32(block + 4, encoding);
  PutLe32(block + 8, row);
  PutLe32(block + 12, first_byte);
  PutLe32(block + 16, last_byte);
}

// The pixels bytes first_byte..last_byte walk through, as a byte range [begin, end).
struct Span {
  std::size_t begin = 0, end = 0;
};
// Rounds the inclusive range down to whole pixels, and a bad range gives an empty span, so no runs
// are built. Example: bytes 0..10 at 4 bytes per pixel make 11 bytes, which is 2 whole pixels, so
// the span is [0, 8) and the three trailing bytes are left out.
Span PixelSpan(std::int32_t first_byte, std::int32_t last_byte, int bpp) {
  if (first_byte < 0 || last_byte < first_byte) return {};
  const auto step = static_cast<std::size_t>(bpp);
  const auto bytes = static_cast<std::size_t>(last_byte) + 1 - static_cast<std::size_t>(first_byte);
  return {static_cast<std::size_t>(first_byte), static_cast<std::size_t>(first_byte) + bytes / step * step};
}

// Runs of pixels whose bytes agree under `mask` (one byte per position in the pixel), each at
// most `longest` pixels. `emit` gets the run's first pixel, its length and the pixel size as a
// constant, so that the encoders' per-run work is compiled for each size.
template <int Bpp, typename Emit>
void BuildRunsOf(const std::uint8_t* row, Span span, const std::uint8_t* mask, std::size_t longest, Emit& emit) {
  const std::uint8_t* pixels = row + span.begin;
  RunFinder<Bpp>(mask).ForEach(pixels, (span.end - span.begin) / Bpp, [&](std::size_t first, std::size_t n) {
    const std::uint8_t* at = pixels + first * Bpp;
    // A run longer than `longest` is cut into pieces the count field can hold: 600 pixels with a
    // longest of 255 go as 255, 255 and 90.
    for (; n > longest; n -= longest, at += Bpp * longest)
      emit(at, static_cast<unsigned>(longest), std::integral_constant<int, Bpp>{});
    emit(at, static_cast<unsigned>(n), std::integral_constant<int, Bpp>{});
  });
}

template <typename Emit>
void BuildRuns(const std::uint8_t* row, std::int32_t first_byte, std::int32_t last_byte, int bpp,
               const std::uint8_t* mask, std::size_t longest, Emit emit) {
  const Span span = PixelSpan(first_byte, last_byte, bpp);
  // Only 1 to 4 bytes per pixel are encoded; any other size leaves the block with its header
  // alone.
  switch (bpp) {
    case 1: return BuildRunsOf<1>(row, span, mask, longest, emit);
    case 2: return BuildRunsOf<2>(row, span, mask, longest, emit);
    case 3: return BuildRunsOf<3>(row, span, mask, longest, emit);
    case 4: return BuildRunsOf<4>(row, span, mask, longest, emit);
    default: return;
  }
}

// The bytes that make a pixel's colour in the two lossy encodings, by bytes per pixel.
constexpr std::uint8_t kPixel2Mask[5][4] = {
    {}, {0xFC}, {0x18, 0xC6}, {0xC0, 0xC0, 0xC0}, {0xC0, 0xC0, 0xC0, 0x00}};
// Four high bits of each colour byte, or, for two bytes per pixel, the bits Pixel4ColourOf packs.
// A fourth byte plays no part here, so pixels that differ only there join one run.
constexpr std::uint8_t kPixel4Mask[5][4] = {
    {}, {0xFF}, {0x9E, 0xF7}, {0xF0, 0xF0, 0xF0}, {0xF0, 0xF0, 0xF0, 0x00}};
// RLE compares every byte, so its runs hold only identical pixels.
constexpr std::uint8_t kWholePixel[4] = {0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

namespace {

// The colours for a pixel size known when compiling, as the encoders' inner loops use them.
template <int Bpp>
std::uint8_t Pixel2ColourOf(const std::uint8_t* p) {
  // The colour goes in the top six bits; the low two stay zero for sEncodePixel2's short count.
  if constexpr (Bpp == 1) {
    return p[0] & 0xFC;
  } else if constexpr (Bpp == 2) {
    const unsigned w = p[0] | (unsigned{p[1]} << 8);
    // Bits 15-14, 10-9 and 4-3 of the little-endian word, the ones kPixel2Mask keeps, land in bits
    // 7-6, 5-4 and 3-2.
    return static_cast<std::uint8_t>(((w >> 14) & 3) << 6 | ((w >> 9) & 3) << 4 | ((w >> 3) & 3) << 2);
  } else {
    // The first two bytes as one word: one load fewer per run.
    const unsigned w = p[0] | (unsigned{p[1]} << 8);
    // The top two bits of bytes 0, 1 and 2 become bits 7-6, 5-4 and 3-2; a fourth byte is ignored.
    return static_cast<std::uint8_t>((w & 0xC0) | ((w >> 10) & 0x30) | ((p[2] >> 4) & 0x0C));
  }
}

template <int Bpp>
std::uint16_t Pixel4ColourOf(const std::uint8_t* p) {
  // Twelve colour bits go in bits 15-4, leaving the low four for sEncodePixel4's short count.
  if constexpr (Bpp == 1) {
    return static_cast<std::uint16_t>(p[0] << 8);
  } else if constexpr (Bpp == 2) {
    const unsigned w = p[0] | (unsigned{p[1]} << 8);
    // Word bits 15-12, 10-7 and 4-1 become bits 15-12, 11-8 and 7-4.
    return static_cast<std::uint16_t>((w & 0xF000) | ((w >> 7) & 0xF) << 8 | ((w >> 1) & 0xF) << 4);
  } else {
    const unsigned w = p[0] | (unsigned{p[1]} << 8);
    // The top nibbles of bytes 0, 1 and 2 become bits 15-12, 11-8 and 7-4.
    return static_cast<std::uint16_t>((w & 0xF0) << 8 | ((w >> 4) & 0x0F00) | (p[2] & 0xF0));
  }
}

}  // namespace

// Any size other than 1 or 2 is read as three colour bytes, so 4 bytes per pixel takes the same
// path.
std::uint8_t Pixel2Colour(const std::uint8_t* p, int bpp) {
  switch (bpp) {
    case 1: return Pixel2ColourOf<1>(p);
    case 2: return Pixel2ColourOf<2>(p);
    default: return Pixel2ColourOf<3>(p);
  }
}

std::uint16_t Pixel4Colour(const std::uint8_t* p, int bpp) {
  switch (bpp) {
    case 1: return Pixel4ColourOf<1>(p);
    case 2: return Pixel4ColourOf<2>(p);
    default: return Pixel4ColourOf<3>(p);
  }
}

void Pixel2Decode(std::uint8_t b, int bpp, std::uint8_t* p) {
  switch (bpp) {
    case 1:
      p[0] = b & 0xFC;
      break;
    case 2: {
      // Each field's two kept bits are followed by ones in the next two bits (0x3000, 0x180, 6),
      // which lifts the colour towards the middle of the values those bits cover.
      const unsigned w = (b & 0xC0u) << 8 | 0x3000u | (b & 0x30u) << 5 | 0x180u | (b & 0x0Cu) << 1 | 6u;
      p[0] = w & 0xFF;
      p[1] = (w >> 8) & 0xFF;
      break;
    }
    default:
      // Each byte gets its two kept bits plus 0x20, the middle of the 64 values they stand for:
      // 0xC0 decodes to 0xE0.
      p[0] = static_cast<std::uint8_t>((b & 0xC0) + 0x20);
      p[1] = static_cast<std::uint8_t>(((b << 2) & 0xC0) + 0x20);
      p[2] = static_cast<std::uint8_t>(((b << 4) & 0xC0) + 0x20);
  }
}

void Pixel4Decode(std::uint16_t v, int bpp, std::uint8_t* p) {
  switch (bpp) {
    case 1:
      p[0] = static_cast<std::uint8_t>(v >> 8);
      break;
    case 2: {
      // Puts the three nibbles back where Pixel4ColourOf took them from; the dropped low bits come
      // back as zero.
      const unsigned w = (v & 0xF000u) + ((v & 0x0F00u) >> 1) + ((v & 0x00F0u) >> 3);
      p[0] = w & 0xFF;
      p[1] = (w >> 8) & 0xFF;
      break;
    }
    default:
      // Each nibble becomes the high bits of its byte with the low four bits zero: 0xA gives 0xA0.
      p[0] = static_cast<std::uint8_t>((v >> 12) << 4);
      p[1] = static_cast<std::uint8_t>(((v >> 8) & 0xF) << 4);
      p[2] = static_cast<std::uint8_t>(((v >> 4) & 0xF) << 4);
  }
}

// Each run is the pixel's bytes followed by a two-byte little-endian count of at most 0xFFFF; the
// returned length, like the header's length field, includes the header.
std::size_t sEncodeRLE(std::uint8_t* block, const std::uint8_t* row, std::int32_t first_byte, int bpp,
                       std::int32_t row_number, std::int32_t last_byte) {
  std::uint8_t* out = block + kBlockHeaderSize;
  BuildRuns(row, first_byte, last_byte, bpp, kWholePixel, 0xFFFF, [&](const std::uint8_t* pixel, unsigned count, auto size) {
    constexpr int kBpp = decltype(size)::value;
    std::memcpy(out, pixel, kBpp);
    out[kBpp] = count & 0xFF;
    out[kBpp + 1] = (count >> 8) & 0xFF;
    out += kBpp + 2;
  });
  const auto length = static_cast<std::size_t>(out - block);
  WriteHeader(block, length, kEncodingRLE, row_number, first_byte, last_byte);
  return length;
}

std::size_t sEncodePixel2(std::uint8_t* block, const std::uint8_t* row, std::int32_t first_byte, int bpp,
                          std::int32_t row_number, std::int32_t last_byte) {
  std::uint8_t* out = block + kBlockHeaderSize;
  const std::uint8_t* mask = kPixel2Mask[std::clamp(bpp, 0, 4)];
  // Both bytes are written whatever the count; the second stays only when it is a count byte.
  BuildRuns(row, first_byte, last_byte, bpp, mask, 255, [&](const std::uint8_t* pixel, unsigned count, auto size) {
    const unsigned long_run = (count + 252) >> 8;  // 1 from 4 pixels on (count is at most 255)
    // For a short run, long_run - 1 is all ones, so the count of 1 to 3 fills the low two bits.
    // For a long run it is zero, so those bits are 0 and mark the count byte that follows.
    // Example: a count of 3 gives the single byte colour|3, and a count of 200 gives the colour
    // byte and then 200.
    out[0] = static_cast<std::uint8_t>(Pixel2ColourOf<decltype(size)::value>(pixel) | (count & (long_run - 1)));
    out[1] = static_cast<std::uint8_t>(count);
    out += 1 + long_run;
  });
  const auto length = static_cast<std::size_t>(out - block);
  WriteHeader(block, length, kEncodingPixel2, row_number, first_byte, last_byte);
  return length;
}

std::size_t sEncodePixel4(std::uint8_t* block, const std::uint8_t* row, std::int32_t first_byte, int bpp,
                          std::int32_t row_number, std::int32_t last_byte) {
  std::uint8_t* out = block + kBlockHeaderSize;
  const std::uint8_t* mask = kPixel4Mask[std::clamp(bpp, 0, 4)];
  BuildRuns(row, first_byte, last_byte, bpp, mask, 255, [&](const std::uint8_t* pixel, unsigned count, auto size) {
    // Without a branch on the count: text makes short and long runs in no foreseeable order.
    const unsigned long_run = (count + 240) >> 8;  // 1 from 16 pixels on (count is at most 255)
    // Same packing with a four-bit field. Counts 1 to 15 sit in the low nibble of a two-byte word;
    // from 16 on the nibble is 0 and the third byte holds the count. That third byte is written
    // for every run, so the buffer needs one byte beyond the last run.
    const unsigned word = Pixel4ColourOf<decltype(size)::value>(pixel) | (count & (long_run - 1));
    out[0] = word & 0xFF;
    out[1] = (word >> 8) & 0xFF;
    out[2] = static_cast<std::uint8_t>(count);
    out += 2 + long_run;
  });
  const auto length = static_cast<std::size_t>(out - block);
  WriteHeader(block, length, kEncodingPixel4, row_number, first_byte, last_byte);
  return length;
}

// Any encoding other than RLE or Pixel2 is built as Pixel4. Only row.data() is passed on, so the
// caller's first and last byte must lie within the row.
std::size_t EncodeBlock(std::int32_t encoding, std::span<const std::uint8_t> row, std::int32_t first_byte,
                        std::int32_t last_byte, int bpp, std::int32_t row_number, std::uint8_t* out) {
  switch (encoding) {
    case kEncodingRLE:
      return sEncodeRLE(out, row.data(), first_byte, bpp, row_number, last_byte);
    case kEncodingPixel2:
      return sEncodePixel2(out, row.data(), first_byte, bpp, row_number, last_byte);
    default:
      return sEncodePixel4(out, row.data(), first_byte, bpp, row_number, last_byte);
  }
}

// The product is taken in size_t, so width times height times bpp cannot overflow int before it is
// compared.
bool ScreenSizeAcceptable(std::int32_t width, std::int32_t height, int bpp) {
  if (width < 1 || height < 1 || width > kMaxScreenSide || height > kMaxScreenSide) return false;
  if (bpp < 1 || bpp > 4) return false;
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(bpp) <=
         kMaxPictureBytes;
}

namespace {

// Size of one run's bytes and its pixel count, or false when the run is cut short.
bool NextRun(std::int32_t encoding, int bpp, const std::uint8_t* p, std::size_t left, std::size_t& size,
             unsigned& count) {
  // For Pixel2, a count field of 0 means the next byte holds the count; Pixel4 uses its low nibble
  // the same way with the third byte. The run's size is checked against `left` before any count
  // byte is read.
  switch (encoding) {
    case kEncodingRLE:
      size = static_cast<std::size_t>(bpp) + 2;
      if (left < size) return false;
      count = p[bpp] | (unsigned{p[bpp + 1]} << 8);
      break;
    case kEncodingPixel2:
      if (left < 1) return false;
      count = p[0] & 3;
      size = 1;
      if (count == 0) {
        if (left < 2) return false;
        count = p[1];
        size = 2;
      }
      break;
    default:
      if (left < 2) return false;
      count = p[0] & 0xF;
      size = 2;
      if (count == 0) {
        if (left < 3) return false;
        count = p[2];
        size = 3;
      }
  }
  // The pixel is written once even for a count of 0.
  count = std::max(count, 1u);
  return true;
}

}  // namespace

// Walks the blocks in order and rejects the whole update if any header or run would reach outside
// the buffer or the screen, which is what lets DecodeScreenUpdate trust it. An empty update is
// accepted with no blocks.
std::optional<CheckedUpdate> ReadScreenUpdate(ByteView update, std::int32_t width, std::int32_t height, int bpp) {
  CheckedUpdate out;
  if (!ScreenSizeAcceptable(width, height, bpp)) return std::nullopt;
  const std::size_t stride = static_cast<std::size_t>(width) * bpp;
  out.area = Rect{width, 0, 0, 0};
  const auto* at = reinterpret_cast<const std::uint8_t*>(update.data());
  std::size_t remaining = update.size();
  bool first = true;
  while (remaining > 0) {
    if (remaining < kBlockHeaderSize) return std::nullopt;
    // The length includes the header. A length below the header size would make no progress
    // through the buffer, and one above `remaining` would run past its end.
    const std::int32_t length = Le32(at);
    if (length < static_cast<std::int32_t>(kBlockHeaderSize) || static_cast<std::size_t>(length) > remaining)
      return std::nullopt;
    CheckedBlock block;
    block.encoding = Le32(at + 4);
    block.row = Le32(at + 8);
    block.first_byte = Le32(at + 12);
    block.last_byte = Le32(at + 16);
    if (block.row < 0 || block.row >= height) return std::nullopt;
    // first_byte must start a pixel and lie within the row.
    if (block.first_byte < 0 || block.first_byte % bpp != 0 || static_cast<std::size_t>(block.first_byte) >= stride)
      return std::nullopt;
    if (block.last_byte < block.first_byte || static_cast<std::size_t>(block.last_byte) >= stride) return std::nullopt;
    block.runs = ByteView(reinterpret_cast<const char*>(at) + kBlockHeaderSize,
                          static_cast<std::size_t>(length) - kBlockHeaderSize);
    if (block.encoding >= kEncodingRLE && block.encoding <= kEncodingPixel4) {
      // room counts the pixels from first_byte to the row's end, not to last_byte. Example: width
      // 100 at 4 bytes per pixel with first_byte 392 leaves room for 2 pixels, and a third pixel
      // makes the update invalid.
      std::size_t room = (stride - static_cast<std::size_t>(block.first_byte)) / bpp;
      const auto* p = reinterpret_cast<const std::uint8_t*>(block.runs.data());
      std::size_t left = block.runs.size();
      while (left > 0) {
        std::size_t size = 0;
        unsigned count = 0;
        if (!NextRun(block.encoding, bpp, p, left, size, count) || count > room) return std::nullopt;
        room -= count;
        p += size;
        left -= size;
      }
    } else {
      // An unknown encoding is kept with encoding 0: its block still widens the area, but
      // DecodeScreenUpdate skips it.
      block.encoding = 0;
    }
    // top is the first block's row and bottom the last block's, so the area's rows follow the
    // order the blocks came in; left and right are the least and greatest column over all blocks.
    if (first) out.area.top = block.row;
    first = false;
    out.area.left = std::min(out.area.left, block.first_byte / bpp);
    out.area.right = std::max(out.area.right, block.last_byte / bpp);
    out.area.bottom = block.row;
    out.blocks.push_back(block);
    at += length;
    remaining -= static_cast<std::size_t>(length);
  }
  return out;
}

// Trusts blocks from ReadScreenUpdate, so NextRun's result is not checked here. The picture must
// have the bytes per pixel and size the update was checked against.
void DecodeScreenUpdate(const CheckedUpdate& update, Picture& picture) {
  const int bpp = picture.bytes_per_pixel;
  for (const CheckedBlock& block : update.blocks) {
    if (block.encoding == 0) continue;
    std::uint8_t* dst = picture.row(block.row) + block.first_byte;
    const auto* p = reinterpret_cast<const std::uint8_t*>(block.runs.data());
    std::size_t left = block.runs.size();
    while (left > 0) {
      std::size_t size = 0;
      unsigned count = 0;
      NextRun(block.encoding, bpp, p, left, size, count);
      switch (block.encoding) {
        case kEncodingRLE:
          std::memcpy(dst, p, static_cast<std::size_t>(bpp));
          break;
        case kEncodingPixel2:
          // The count bits are masked off before decoding: the low two bits here, the low nibble
          // below.
          Pixel2Decode(static_cast<std::uint8_t>(p[0] & 0xFC), bpp, dst);
          break;
        default:
          Pixel4Decode(static_cast<std::uint16_t>((p[0] | (p[1] << 8)) & 0xFFF0), bpp, dst);
      }
      // At 4 bytes per pixel the lossy decoders write only three bytes, so only those are copied
      // along the run and each pixel's fourth byte keeps what the picture had.
      const std::size_t written = bpp == 4 && block.encoding != kEncodingRLE ? 3 : static_cast<std::size_t>(bpp);
      // Each further pixel of the run is copied from the first one written at dst.
      for (unsigned i = 1; i < count; ++i) std::memcpy(dst + i * bpp, dst, written);
      dst += static_cast<std::size_t>(count) * bpp;
      p += size;
      left -= size;
    }
  }
}

}  // namespace tavrel::remote
