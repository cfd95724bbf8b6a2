// The link's byte formats: PairPack, the three row encodings, the update reader's checks,
// the frames on the line and the rectangle ring.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>

#include "protocol/compression.h"
#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "remote/host_capture.h"
#include "remote/link_frames.h"
#include "remote/link_messages.h"
#include "remote/pair_pack.h"
#include "remote/piece_deflate.h"
#include "remote/rect_ring.h"
#include "remote/screen_encoding.h"
#include "remote/viewer_link.h"

using namespace tavrel;
using namespace tavrel::remote;

namespace {

// Each int is cut to a char, so byte values 0x80 to 0xFF can be written as plain numbers.
Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Encodes the whole row, bytes 0 to size − 1, as one block on row_number; the buffer is sized from
// the row's byte count plus 64 bytes, and only the n bytes EncodeBlock reports are kept.
Bytes EncodeRow(std::int32_t encoding, const std::vector<std::uint8_t>& row, int bpp, std::int32_t row_number = 0) {
  std::vector<std::uint8_t> block(BlockBufferSize(static_cast<std::int32_t>(row.size())) + 64);
  const std::size_t n = EncodeBlock(encoding, row, 0, static_cast<std::int32_t>(row.size()) - 1, bpp, row_number,
                                    block.data());
  return Bytes(reinterpret_cast<const char*>(block.data()), n);
}

std::vector<std::uint8_t> Repeat(std::vector<std::uint8_t> pixel, int count) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < count; ++i) out.insert(out.end(), pixel.begin(), pixel.end());
  return out;
}

}  // namespace

// Traced: "ab" occurs four times and becomes code 0x81, leaving 0x81 0x81 0x81 0x81 x y z; then
// 0x81 0x81, counted three times with overlaps, becomes 0x82, leaving 0x82 0x82 x y z. The header
// 0x81 is 127 plus 2 pairs, 0x05 0x00 is the data length low byte first, and each table entry
// lists its second byte before its first: 0x62 0x61 for code 0x81, 0x81 0x81 for 0x82.
TEST(PairPackTest, PacksTheDocumentedExamplesAndUnpacksThem) {
  const Bytes text = "ababababxyz";
  const Bytes packed = PairPack(text);
  EXPECT_EQ(packed, B({0x81, 0x05, 0x00, 0x82, 0x82, 0x78, 0x79, 0x7A, 0x62, 0x61, 0x81, 0x81}));
  EXPECT_EQ(PairUnpack(packed), text);

  // A byte of 0x80 or above is first written as 0x80 and the byte minus 0x80, so 0xC5 becomes 0x80
  // 0x45; that pair occurs three times and becomes 0x81, giving header 0x80 (one pair), 4 data
  // bytes and the table entry 0x45 0x80.
  const Bytes high = B({0xC5, 0xC5, 0xC5, 0x41});
  const Bytes packed_high = PairPack(high);
  EXPECT_EQ(packed_high, B({0x80, 0x04, 0x00, 0x81, 0x81, 0x81, 0x41, 0x45, 0x80}));
  EXPECT_EQ(PairUnpack(packed_high), high);

  EXPECT_EQ(PairPack("abcabxyz"), "abcabxyz");  // no pair three times: unchanged
}

// Pieces of 251 to 2048 bytes, two thirds from a small alphabet from 0x40 up and one third any
// byte, including those that need the 0x80 escape.
TEST(PairPackTest, RoundTripsScreenLikePieces) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Bytes piece(251 + rng() % 1798, '\0');
    const int alphabet = 1 + static_cast<int>(rng() % 40);
    for (char& c : piece) c = static_cast<char>(rng() % 3 == 0 ? rng() % 256 : 0x40 + rng() % alphabet);
    const Bytes packed = PairPack(piece);
    const auto back = PairUnpack(packed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, piece);
  }
}

// Every pass counts from zeroed counters, however many counters the passes before touched;
// the reference clears the whole table each pass.
TEST(PairPackTest, MatchesTheWholeTableWalk) {
  // The reference escapes high bytes, then for each code from 0x81 to 0xFF counts adjacent pairs
  // from a fresh table and replaces the pair it picks, stopping once no pair reaches three; it
  // returns the header byte, the 16-bit data length, the data and the table.
  auto reference = [](ByteView piece) {
    std::vector<std::uint8_t> data;
    for (char c : piece) {
      const auto b = static_cast<std::uint8_t>(c);
      if (b >= 0x80) data.push_back(0x80);
      data.push_back(b >= 0x80 ? static_cast<std::uint8_t>(b - 0x80) : b);
    }
    std::vector<std::uint8_t> table;
    for (unsigned code = 0x81; code <= 0xFF; ++code) {
      std::vector<unsigned> counts(65536, 0);
      unsigned best_count = 0, best = 0;
      for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        const unsigned key = unsigned{data[i]} << 8 | data[i + 1];
        // With >=, a pair that reaches the current best count later in the walk replaces the
        // earlier one, so the pick depends on this order.
        if (++counts[key] >= best_count) {
          best_count = counts[key];
          best = key;
        }
        // The count stops as soon as one pair reaches 128, and that pair is chosen without looking
        // at the rest of the data.
        if (counts[key] >= 128) break;
      }
      // Fewer than three uses ends packing, and the code loop ends at 0xFF, so at most 127 pairs
      // are made.
      if (best_count < 3) break;
      const auto first = static_cast<std::uint8_t>(best >> 8), second = static_cast<std::uint8_t>(best & 0xFF);
      table.insert(table.end(), {second, first});
      std::vector<std::uint8_t> next;
      // Replacement runs left to right without overlaps: when the pair does not match at i but its
      // first byte sits at i + 1, only one byte is copied so the pair can still match from there;
      // otherwise two bytes move at once.
      for (std::size_t i = 0; i < data.size();) {
        if (i + 1 == data.size()) {
          next.push_back(data[i++]);
        } else if (data[i] == first && data[i + 1] == second) {
          next.push_back(static_cast<std::uint8_t>(code));
          i += 2;
        } else if (data[i + 1] == first) {
          next.push_back(data[i++]);
        } else {
          next.insert(next.end(), {data[i], data[i + 1]});
          i += 2;
        }
      }
      data.swap(next);
    }
    // With no pair used, the piece comes back exactly as given, without the 0x80 escapes.
    if (table.empty()) return Bytes(piece);
    Bytes out = B({static_cast<int>(127 + table.size() / 2), static_cast<int>(data.size() & 0xFF),
                   static_cast<int>(data.size() >> 8)});
    out.append(data.begin(), data.end());
    out.append(table.begin(), table.end());
    return out;
  };
  std::mt19937 rng(19);
  for (int round = 0; round < 120; ++round) {
    Bytes piece(251 + rng() % 1798, '\0');
    // Small alphabets reach the count of 128 early; wide ones run many passes.
    const int alphabet = 1 + static_cast<int>(rng() % (round % 2 ? 4 : 60));
    for (char& c : piece) c = static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 0x40 + rng() % alphabet);
    ASSERT_EQ(PairPack(piece), reference(piece)) << "round " << round;
  }
}

TEST(PairPackTest, RefusesDamagedPieces) {
  const Bytes good = PairPack("ababababxyz");
  struct Case {
    const char* what;
    Bytes piece;
  };
  // Traced on their headers: 0x81 0xFF 0x00 promises 255 data bytes that are not there; 0x80 means
  // one pair, so code 0x82 has no entry; an entry may use only codes before its own, so 0x81 built
  // from 0x81 or from 0x82 is refused; 0xFF would mean 128 pairs, one more than the codes 0x81 to
  // 0xFF hold.
  const Case cases[] = {
      {"length past the piece", B({0x81, 0xFF, 0x00, 0x82, 0x62, 0x61, 0x81, 0x81})},
      {"table cut short", good.substr(0, good.size() - 1)},
      {"code past the table", B({0x80, 0x01, 0x00, 0x82, 0x61, 0x62})},
      {"entry using itself", B({0x80, 0x01, 0x00, 0x81, 0x81, 0x61})},
      {"entry using a later one", B({0x81, 0x01, 0x00, 0x82, 0x82, 0x61, 0x61, 0x62})},
      {"pair count 128", B({0xFF, 0x00, 0x00})},
      {"header cut short", B({0x81, 0x01})},
  };
  for (const Case& c : cases) EXPECT_FALSE(PairUnpack(c.piece).has_value()) << c.what;

  // An expansion that doubles 11 times (2048) fits; 12 times does not.
  auto doubling = [](int levels) {
    Bytes p;
    p.push_back(static_cast<char>(127 + levels));
    p += B({0x01, 0x00});
    p.push_back(static_cast<char>(0x80 + levels));
    p += B({0x61, 0x61});
    for (int k = 2; k <= levels; ++k) {
      p.push_back(static_cast<char>(0x80 + k - 1));
      p.push_back(static_cast<char>(0x80 + k - 1));
    }
    return p;
  };
  EXPECT_EQ(PairUnpack(doubling(11)).value_or("").size(), 2048u);
  EXPECT_FALSE(PairUnpack(doubling(12)).has_value());
}

// Each block starts with a 20-byte header. One pixel then costs its own bytes plus a 2-byte count
// under RLE, one byte holding the colour and the count under Pixel2, and a 2-byte word under
// Pixel4, whatever the pixel size.
TEST(ScreenEncodingTest, BlockSizesOfOneChangedPixel) {
  for (int bpp : {1, 2, 3}) {
    const std::vector<std::uint8_t> one(static_cast<std::size_t>(bpp), 0x5A);
    EXPECT_EQ(EncodeRow(kEncodingRLE, one, bpp).size(), 20u + bpp + 2) << bpp;
    EXPECT_EQ(EncodeRow(kEncodingPixel2, one, bpp).size(), 21u) << bpp;
    EXPECT_EQ(EncodeRow(kEncodingPixel4, one, bpp).size(), 22u) << bpp;
  }
}

TEST(ScreenEncodingTest, RunLengthsAndCountBytes) {
  const std::vector<std::uint8_t> px{0x10, 0x20, 0x30};
  // Pixel2: 3 pixels fit the count bits, 4 take a count byte.
  EXPECT_EQ(EncodeRow(kEncodingPixel2, Repeat(px, 3), 3).size(), 21u);
  EXPECT_EQ(EncodeRow(kEncodingPixel2, Repeat(px, 4), 3).size(), 22u);
  // Pixel4: 15 and 16.
  EXPECT_EQ(EncodeRow(kEncodingPixel4, Repeat(px, 15), 3).size(), 22u);
  EXPECT_EQ(EncodeRow(kEncodingPixel4, Repeat(px, 16), 3).size(), 23u);
  // 300 equal pixels: Pixel2 gives 255 and 45, RLE one run of 300.
  const Bytes p2 = EncodeRow(kEncodingPixel2, Repeat(px, 300), 3);
  const std::uint8_t colour = Pixel2Colour(px.data(), 3);
  // A run longer than 3 puts its count in its own byte after the colour, so each of the two runs
  // has the colour byte in front.
  EXPECT_EQ(p2.substr(20), B({colour, 255, colour, 45}));
  const Bytes rle = EncodeRow(kEncodingRLE, Repeat(px, 300), 3);
  // RLE writes the three pixel bytes, then 300 as 0x012C, low byte first.
  EXPECT_EQ(rle.substr(20), B({0x10, 0x20, 0x30, 0x2C, 0x01}));
}

// Colour bits 7–6, 5–4 and 3–2 take the top two bits of the three bytes: 0x12, 0xF0 and 0x7F give
// 0, 3 and 1, so 0x00 | 0x30 | 0x04 = 0x34. Decoding turns the two-bit values 0, 3 and 1 back into
// 0x20, 0xE0 and 0x60.
TEST(ScreenEncodingTest, Pixel2ColourOfTheDocumentedPixel) {
  const std::uint8_t px[3] = {0x12, 0xF0, 0x7F};
  EXPECT_EQ(Pixel2Colour(px, 3), 0x34);
  std::uint8_t out[3] = {};
  Pixel2Decode(0x34, 3, out);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), 3), B({0x20, 0xE0, 0x60}));
}

// The colours bit by bit as the format gives them, for every pixel size.
TEST(ScreenEncodingTest, ColoursFollowTheBitLayout) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 3000; ++trial) {
    const std::uint8_t px[4] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
    // w is the two-byte pixel read low byte first. The Pixel2 colours leave bits 1–0 at zero and
    // the Pixel4 colours bits 3–0, the bits that hold a short run count.
    const unsigned w = px[0] | unsigned{px[1]} << 8;
    EXPECT_EQ(Pixel2Colour(px, 1), px[0] & 0xFC);
    // For two-byte pixels Pixel2 keeps bits 15–14, 10–9 and 4–3 of w, and Pixel4 keeps bits 15–12,
    // 10–7 and 4–1.
    EXPECT_EQ(Pixel2Colour(px, 2), ((w >> 14) & 3) << 6 | ((w >> 9) & 3) << 4 | ((w >> 3) & 3) << 2);
    EXPECT_EQ(Pixel4Colour(px, 1), px[0] << 8);
    EXPECT_EQ(Pixel4Colour(px, 2), (w & 0xF000) | ((w >> 7) & 0xF) << 8 | ((w >> 1) & 0xF) << 4);
    // Three- and four-byte pixels use only the top bits of their first three bytes; a fourth byte
    // plays no part in the colour.
    for (int bpp : {3, 4}) {
      EXPECT_EQ(Pixel2Colour(px, bpp), (px[0] >> 6) << 6 | (px[1] >> 6) << 4 | (px[2] >> 6) << 2);
      EXPECT_EQ(Pixel4Colour(px, bpp), (px[0] >> 4) << 12 | (px[1] >> 4) << 8 | (px[2] >> 4) << 4);
    }
  }
}

TEST(ScreenEncodingTest, DecodersGiveTheRowBackWithinTheirQuantisation) {
  std::mt19937 rng(11);
  // Pixels 5 to 89 of row 3 in a 97-pixel, 4-row picture are encoded with each encoding at each
  // pixel size, and the checked area must be exactly that span.
  for (int bpp : {1, 2, 3}) {
    for (std::int32_t encoding : {kEncodingRLE, kEncodingPixel2, kEncodingPixel4}) {
      const std::int32_t width = 97;
      std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * bpp);
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : 0x77);
      std::vector<std::uint8_t> block(BlockBufferSize(width));
      const std::int32_t first = 5 * bpp, last = 90 * bpp - 1;
      const std::size_t n = EncodeBlock(encoding, row, first, last, bpp, 3, block.data());
      const auto checked = ReadScreenUpdate(ByteView(reinterpret_cast<char*>(block.data()), n), width, 4, bpp);
      ASSERT_TRUE(checked.has_value());
      EXPECT_EQ(checked->area, (Rect{5, 3, 89, 3}));
      Picture pic{width, 4, bpp, Bytes(static_cast<std::size_t>(width) * 4 * bpp, '\0')};
      DecodeScreenUpdate(*checked, pic);
      for (std::int32_t x = 5; x < 90; ++x) {
        const std::uint8_t* src = &row[static_cast<std::size_t>(x) * bpp];
        std::uint8_t want[4] = {};
        // RLE keeps pixels exactly; the lossy encodings must give what decoding the source pixel's
        // own quantised colour gives.
        if (encoding == kEncodingRLE) std::memcpy(want, src, static_cast<std::size_t>(bpp));
        if (encoding == kEncodingPixel2) Pixel2Decode(Pixel2Colour(src, bpp), bpp, want);
        if (encoding == kEncodingPixel4) Pixel4Decode(Pixel4Colour(src, bpp), bpp, want);
        ASSERT_EQ(std::memcmp(pic.row(3) + x * bpp, want, static_cast<std::size_t>(bpp)), 0)
            << "bpp " << bpp << " encoding " << encoding << " x " << x;
      }
      EXPECT_EQ(pic.row(3)[0], 0);  // before FirstByte untouched
    }
  }
}

// The encoders against the walk one pixel at a time, on rows of short and long runs whose
// pixels differ in every byte position (some only in bits a lossy colour drops), at every pixel
// size and with spans that start and end anywhere on the pixel grid.
TEST(ScreenEncodingTest, EncodersMatchThePixelByPixelWalk) {
  // The reference builds runs pixel by pixel: a run grows while the next whole pixel has the same
  // colour as the run's first pixel (the quantised colour for the lossy encodings, all bytes for
  // RLE) and the run is shorter than 0xFFFF under RLE or 255 otherwise. Only the bytes after the
  // 20-byte header are compared.
  auto reference = [](std::int32_t encoding, const std::vector<std::uint8_t>& row, std::int32_t first,
                      std::int32_t last, int bpp) {
    std::vector<std::uint8_t> out(20);
    auto colour = [&](std::size_t at) -> unsigned {
      if (encoding == kEncodingPixel2) return Pixel2Colour(&row[at], bpp);
      if (encoding == kEncodingPixel4) return Pixel4Colour(&row[at], bpp);
      unsigned v = 0;
      for (int k = 0; k < bpp; ++k) v |= unsigned{row[at + static_cast<std::size_t>(k)]} << (8 * k);
      return v;
    };
    const unsigned longest = encoding == kEncodingRLE ? 0xFFFF : 255;
    auto emit = [&](std::size_t start, unsigned count) {
      // RLE writes the pixel bytes and a 16-bit count, low byte first. Pixel2 puts counts up to 3
      // into the colour byte and otherwise adds a count byte; Pixel4 puts counts up to 15 into its
      // word and otherwise leaves those bits zero and adds a count byte.
      if (encoding == kEncodingRLE) {
        for (int k = 0; k < bpp; ++k) out.push_back(row[start + static_cast<std::size_t>(k)]);
        out.push_back(count & 0xFF);
        out.push_back(static_cast<std::uint8_t>(count >> 8));
      } else if (encoding == kEncodingPixel2) {
        const unsigned c = colour(start);
        if (count <= 3) {
          out.push_back(static_cast<std::uint8_t>(c | count));
        } else {
          out.push_back(static_cast<std::uint8_t>(c));
          out.push_back(static_cast<std::uint8_t>(count));
        }
      } else {
        const unsigned word = colour(start) | (count <= 15 ? count : 0);
        out.push_back(word & 0xFF);
        out.push_back(static_cast<std::uint8_t>(word >> 8));
        if (count > 15) out.push_back(static_cast<std::uint8_t>(count));
      }
    };
    std::size_t start = 0;
    unsigned count = 0;
    for (std::int32_t at = first; at + bpp - 1 <= last; at += bpp) {
      const auto a = static_cast<std::size_t>(at);
      if (count > 0 && count < longest && colour(a) == colour(start)) {
        ++count;
        continue;
      }
      if (count > 0) emit(start, count);
      start = a;
      count = 1;
    }
    if (count > 0) emit(start, count);
    return std::vector<std::uint8_t>(out.begin() + 20, out.end());
  };
  std::mt19937 rng(7);
  for (int bpp = 1; bpp <= 4; ++bpp) {
    for (int trial = 0; trial < 60; ++trial) {
      const std::size_t pixels = 1 + rng() % 700;
      std::vector<std::uint8_t> row(pixels * static_cast<std::size_t>(bpp));
      std::vector<std::uint8_t> pixel(static_cast<std::size_t>(bpp));
      for (std::size_t p = 0; p < pixels;) {
        // A new pixel: fresh, or the last one changed in one byte's low or high bits.
        if (rng() % 3 == 0) {
          for (auto& b : pixel) b = static_cast<std::uint8_t>(rng());
        } else {
          pixel[rng() % pixel.size()] ^= static_cast<std::uint8_t>(rng() % 2 ? 1u << (rng() % 8) : 0x80u);
        }
        // A quarter of the runs are up to 399 pixels long, the rest 1 to 6; a length of 0 changes
        // the pixel again without writing it.
        const std::size_t run = rng() % 4 == 0 ? rng() % 400 : 1 + rng() % 6;
        for (std::size_t k = 0; k < run && p < pixels; ++k, ++p)
          std::copy(pixel.begin(), pixel.end(), row.begin() + static_cast<std::ptrdiff_t>(p * pixel.size()));
      }
      // first lies on the pixel grid and last is the final byte of a pixel at or after it, so
      // every span is whole pixels inside the row.
      const auto first = static_cast<std::int32_t>(rng() % pixels) * bpp;
      const auto first_pixel = static_cast<std::size_t>(first / bpp);
      const auto last = static_cast<std::int32_t>(first_pixel + rng() % (pixels - first_pixel)) * bpp + bpp - 1;
      for (std::int32_t e : {kEncodingRLE, kEncodingPixel2, kEncodingPixel4}) {
        std::vector<std::uint8_t> block(BlockBufferSize(static_cast<std::int32_t>(pixels)) + 64);
        const std::size_t n = EncodeBlock(e, row, first, last, bpp, 3, block.data());
        ASSERT_EQ(std::vector<std::uint8_t>(block.begin() + 20, block.begin() + static_cast<std::ptrdiff_t>(n)),
                  reference(e, row, first, last, bpp))
            << "encoding " << e << ", " << bpp << " bytes per pixel, trial " << trial;
      }
    }
  }
  // One long run: the RLE count goes past 255 in one run, the lossy ones close at 255.
  const std::vector<std::uint8_t> white(3 * 1000, 0xFF);
  for (std::int32_t e : {kEncodingRLE, kEncodingPixel2, kEncodingPixel4}) {
    std::vector<std::uint8_t> block(BlockBufferSize(1000) + 64);
    // 3000 bytes of 0xFF are 1000 equal pixels: RLE writes one run of 1000, the lossy encodings
    // runs of 255, 255, 255 and 235.
    const std::size_t n = EncodeBlock(e, white, 0, 2999, 3, 0, block.data());
    EXPECT_EQ(std::vector<std::uint8_t>(block.begin() + 20, block.begin() + static_cast<std::ptrdiff_t>(n)),
              reference(e, white, 0, 2999, 3));
  }
}

// The changed span of a row is found by whole pixels, whichever byte of a pixel changed.
TEST(ScanlineDiffTest, SpansMatchThePixelByPixelCompare) {
  // ScanlineDiff returns true when the span from offset is unchanged; otherwise it reports the
  // first byte of the first changed pixel and the last byte of the last one, and copies that
  // stretch from now into prev. Bytes of 0 to 3 make equal pixels common, and up to two bit flips
  // in prev give zero, one or two changes, or none when both hit the same bit.
  std::mt19937 rng(11);
  for (int bpp = 1; bpp <= 4; ++bpp) {
    for (int trial = 0; trial < 200; ++trial) {
      const std::size_t pixels = 1 + rng() % 300;
      const std::size_t stride = pixels * static_cast<std::size_t>(bpp);
      std::vector<std::uint8_t> now(stride), prev(stride);
      for (auto& b : now) b = static_cast<std::uint8_t>(rng() % 4);
      prev = now;
      const int changes = static_cast<int>(rng() % 3);
      for (int c = 0; c < changes; ++c) prev[rng() % stride] ^= 1;
      // offset lies on a pixel boundary; a flip before it stays in prev, since only the span is
      // compared and copied.
      const std::size_t offset = (rng() % pixels) * static_cast<std::size_t>(bpp);
      const std::size_t span = stride - offset;
      std::size_t want_first = 0, want_last = 0;
      bool same = true;
      for (std::size_t at = offset; at < offset + span; at += static_cast<std::size_t>(bpp))
        if (std::memcmp(&now[at], &prev[at], static_cast<std::size_t>(bpp)) != 0) {
          if (same) want_first = at;
          same = false;
          want_last = at + static_cast<std::size_t>(bpp) - 1;
        }
      std::vector<std::uint8_t> expected_prev = prev;
      if (!same)
        std::memcpy(&expected_prev[want_first], &now[want_first], want_last - want_first + 1);
      std::size_t first = 0, last = 0;
      ASSERT_EQ(ScanlineDiff(span, bpp, now.data(), offset, prev.data(), first, last), same) << bpp << "/" << trial;
      if (!same) {
        EXPECT_EQ(first, want_first);
        EXPECT_EQ(last, want_last);
      }
      EXPECT_EQ(prev, expected_prev);
    }
  }
}

TEST(ScreenEncodingTest, ReaderDropsDamagedUpdates) {
  const std::vector<std::uint8_t> row = Repeat({1, 2, 3}, 10);
  const Bytes good = EncodeRow(kEncodingRLE, row, 3, 2);
  // Writes a 32-bit value low byte first at offset. The header's fields sit at 0 (block length,
  // header included), 4 (encoding), 8 (row), 12 (first byte) and 16 (last byte).
  auto with = [&](int offset, std::int32_t value) {
    Bytes b = good;
    const auto u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(offset + i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
    return b;
  };
  // The untouched block, one run of ten 3-byte pixels on row 2, reads as valid against a 10 × 4
  // picture.
  ASSERT_TRUE(ReadScreenUpdate(good, 10, 4, 3).has_value());
  struct Case {
    const char* what;
    Bytes update;
    std::int32_t width;
  };
  // With ten 3-byte pixels the row has bytes 0 to 29: a first byte of 1 is not a multiple of 3, 30
  // is past the end, and row 4 lies outside rows 0 to 3; INT_MAX and INT_MIN in each field must be
  // refused as well.
  const Case cases[] = {
      {"length below the header", with(0, 19), 10},
      {"length beyond the text", with(0, static_cast<std::int32_t>(good.size()) + 1), 10},
      {"row below the picture", with(8, 4), 10},
      {"negative row", with(8, -1), 10},
      {"first byte off the pixel grid", with(12, 1), 10},
      {"first byte past the row", with(12, 30), 10},
      {"last byte past the row", with(16, 30), 10},
      {"runs past the row end", good, 9},
      {"header cut", good.substr(0, 10), 10},
      {"run cut", with(0, static_cast<std::int32_t>(good.size()) - 1).substr(0, good.size() - 1), 10},
      {"largest length", with(0, INT_MAX), 10},
      {"smallest length", with(0, INT_MIN), 10},
      {"largest row", with(8, INT_MAX), 10},
      {"largest first byte", with(12, INT_MAX), 10},
      {"smallest first byte", with(12, INT_MIN), 10},
      {"largest last byte", with(16, INT_MAX), 10},
      {"smallest last byte", with(16, INT_MIN), 10},
  };
  for (const Case& c : cases) EXPECT_FALSE(ReadScreenUpdate(c.update, c.width, 4, 3).has_value()) << c.what;
  // A width of 0, a side over kMaxScreenSide and a 16384 × 16384 × 4 screen are refused; 1920 ×
  // 1080 × 3 is accepted.
  EXPECT_FALSE(ReadScreenUpdate(good, 0, 4, 3).has_value());
  EXPECT_FALSE(ScreenSizeAcceptable(kMaxScreenSide + 1, 10, 3));
  EXPECT_FALSE(ScreenSizeAcceptable(16384, 16384, 4));
  EXPECT_TRUE(ScreenSizeAcceptable(1920, 1080, 3));
}

TEST(ScreenEncodingTest, UpdateAreaSpansItsBlocks) {
  std::vector<std::uint8_t> row(30, 0x11);
  std::vector<std::uint8_t> block(BlockBufferSize(30));
  Bytes update;
  // Two blocks at one byte per pixel, bytes 4–9 of row 2 and bytes 1–6 of row 5; the area is their
  // union, columns 1 to 9 and rows 2 to 5.
  update.append(reinterpret_cast<char*>(block.data()), EncodeBlock(kEncodingRLE, row, 4, 9, 1, 2, block.data()));
  update.append(reinterpret_cast<char*>(block.data()), EncodeBlock(kEncodingRLE, row, 1, 6, 1, 5, block.data()));
  const auto checked = ReadScreenUpdate(update, 30, 8, 1);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->area, (Rect{1, 2, 9, 5}));
}

TEST(ScanlineDiffTest, FindsTheChangedSpanAndCopiesIt) {
  std::vector<std::uint8_t> prev(30, 0), now(30, 0);
  std::size_t first = 0, last = 0;
  EXPECT_TRUE(ScanlineDiff(30, 3, now.data(), 0, prev.data(), first, last));
  now[7] = 1;   // pixel 2
  now[19] = 1;  // pixel 6
  // Bytes 7 and 19 lie in 3-byte pixels 2 (bytes 6–8) and 6 (bytes 18–20), and the 27 bytes from
  // offset 3 cover both, so first is 6 and last is 20; after the copy a second call finds no
  // change.
  EXPECT_FALSE(ScanlineDiff(27, 3, now.data(), 3, prev.data(), first, last));
  EXPECT_EQ(first, 6u);
  EXPECT_EQ(last, 20u);
  EXPECT_EQ(prev, now);
  EXPECT_TRUE(ScanlineDiff(27, 3, now.data(), 3, prev.data(), first, last));
}

// Captures of random screens and rectangles, with refreshes between them, give the blocks a
// pixel-by-pixel walk against a previous frame of its own gives.
TEST(HostCaptureTest, UpdatesMatchAPlainPreviousFrame) {
  // A screen held as one frame of bytes: CaptureRect copies the rectangle's rows and columns, both
  // ends included, into the bitmap at the same place.
  struct Screen : ScreenSource {
    ScreenDescription desc;
    Bytes frame;
    ScreenDescription Describe() override { return desc; }
    bool CaptureRect(const Rect& r, CaptureBitmap& into) override {
      const std::size_t p = static_cast<std::size_t>(desc.bytes_per_pixel);
      for (std::int32_t y = r.top; y <= r.bottom; ++y)
        std::memcpy(into.row(y) + r.left * p, frame.data() + (static_cast<std::size_t>(y) * desc.width + r.left) * p,
                    static_cast<std::size_t>(r.right - r.left + 1) * p);
      return true;
    }
  };
  std::mt19937 rng(31);
  for (int bpp = 1; bpp <= 3; ++bpp) {
    Screen screen;
    screen.desc.width = 37 + bpp * 20;
    screen.desc.height = 23;
    screen.desc.bytes_per_pixel = bpp;
    // white is 0xFF, 0xFFFF or 0xFFFFFF, matching the all-0xFF frame that the screen and the
    // test's previous frame start with.
    screen.desc.white = 0xFFFFFF >> (8 * (3 - bpp));
    const std::int32_t w = screen.desc.width, h = screen.desc.height;
    const auto p = static_cast<std::size_t>(bpp);
    const std::size_t stride = static_cast<std::size_t>(w) * p;
    screen.frame.assign(stride * h, '\xFF');
    HostCapture capture(screen);
    capture.sInitParameters();
    Bytes previous = screen.frame;
    for (int step = 0; step < 300; ++step) {
      // The screen changes in a few short runs of one colour, white among them.
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        const std::size_t at = rng() % (screen.frame.size() / p) * p;
        const char value = static_cast<char>(rng() % 3 == 0 ? 0xFF : rng());
        for (std::size_t i = at; i < std::min(screen.frame.size(), at + p * (1 + rng() % 9)); ++i) screen.frame[i] = value;
      }
      // One step in five refreshes the capture and empties its rectangle ring; the test's previous
      // frame goes back to all 0xFF, so the next capture is expected to send every pixel that
      // differs from white.
      if (rng() % 5 == 0) {
        capture.sInRefresh();
        capture.ring().Clear();
        previous.assign(previous.size(), '\xFF');
      }
      capture.SetEncoding(1 + static_cast<std::int32_t>(rng() % 3));
      // The rectangle is the whole screen or, half the time, a random sub-rectangle with both ends
      // included.
      Rect r{0, 0, w - 1, h - 1};
      if (rng() % 2) {
        r.left = static_cast<std::int32_t>(rng() % w);
        r.right = r.left + static_cast<std::int32_t>(rng() % (w - r.left));
        r.top = static_cast<std::int32_t>(rng() % h);
        r.bottom = r.top + static_cast<std::int32_t>(rng() % (h - r.top));
      }
      Bytes expected;
      // For each row, the first and last pixel inside the rectangle that differ from previous mark
      // a stretch that is copied into previous and encoded as one block on row y with the
      // capture's current encoding; rows without a change add nothing.
      for (std::int32_t y = r.top; y <= r.bottom; ++y) {
        std::int32_t first = -1, last = -1;
        for (std::int32_t x = r.left; x <= r.right; ++x) {
          const std::size_t at = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * p;
          if (std::memcmp(&screen.frame[at], &previous[at], p) == 0) continue;
          if (first < 0) first = x;
          last = x;
        }
        if (first < 0) continue;
        const std::size_t from = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(first) * p;
        const std::size_t to = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(last + 1) * p;
        std::copy(screen.frame.begin() + static_cast<std::ptrdiff_t>(from),
                  screen.frame.begin() + static_cast<std::ptrdiff_t>(to), previous.begin() + static_cast<std::ptrdiff_t>(from));
        const auto* row = reinterpret_cast<const std::uint8_t*>(screen.frame.data()) + static_cast<std::size_t>(y) * stride;
        std::vector<std::uint8_t> block(BlockBufferSize(w) + 64);
        const std::size_t n = EncodeBlock(capture.encoding(), std::span(row, stride), first * bpp,
                                          (last + 1) * bpp - 1, bpp, y, block.data());
        expected.append(reinterpret_cast<const char*>(block.data()), n);
      }
      const HostCapture::Result result = capture.sOutImageBlock(r);
      ASSERT_TRUE(result.copied);
      ASSERT_EQ(Bytes(result.update), expected) << bpp << " bytes per pixel, step " << step;
      EXPECT_EQ(result.changed, !expected.empty());
    }
  }
}

TEST(CaptureBitmapTest, FillPutsThePixelEverywhere) {
  for (int bpp = 1; bpp <= 4; ++bpp) {
    for (std::int32_t width : {1, 3, 7, 1366}) {
      CaptureBitmap b;
      b.Resize(width, 5, bpp);
      // Each pixel gets the low bytes of the value, low byte first: at three bytes per pixel the
      // data repeats 0xD4 0xC3 0xB2, at widths 1, 3, 7 and 1366.
      b.Fill(0xA1B2C3D4);
      for (std::size_t i = 0; i < b.data.size(); ++i)
        ASSERT_EQ(static_cast<std::uint8_t>(b.data[i]), (0xA1B2C3D4u >> (8 * (i % static_cast<std::size_t>(bpp)))) & 0xFF)
            << bpp << " bytes per pixel, width " << width << ", byte " << i;
    }
  }
}

TEST(CursorTableTest, IndexesOfHandles) {
  // The expected indexes for a few names; the empty name gives 12 and a name starting with '#'
  // gives 2.
  EXPECT_EQ(CursorIndex(""), 12);
  EXPECT_EQ(CursorIndex("left_ptr"), 0);
  EXPECT_EQ(CursorIndex("xterm"), 4);
  EXPECT_EQ(CursorIndex("watch"), 11);
  EXPECT_EQ(CursorIndex("fleur"), 22);
  EXPECT_EQ(CursorIndex("#1234"), 2);
}

TEST(RectRingTest, MergesAsTheQueueRules) {
  RectRing ring;
  ring.SetScreen(100, 50);
  // sDeferImage returns true when the rectangle joins a pending entry and false when it is queued
  // alone or ignored.
  EXPECT_FALSE(ring.sDeferImage({10, 10, 20, 20}));
  EXPECT_TRUE(ring.sDeferImage({10, 10, 20, 20}));  // twice: captured once
  EXPECT_EQ(ring.Pending(), 1);
  // Rows 12–18 lie inside the pending rows 10–20, so the entry widens to columns 0–30 and keeps
  // its rows.
  EXPECT_TRUE(ring.sDeferImage({0, 12, 30, 18}));  // rows inside: widened
  EXPECT_EQ(ring.Take(), (Rect{0, 10, 30, 20}));
  EXPECT_FALSE(ring.Take().has_value());

  EXPECT_FALSE(ring.sDeferImage({5, 5, 5, 9}));  // one pixel wide: ignored
  EXPECT_FALSE(ring.sDeferImage({5, 7, 9, 7}));  // one row high: queued
  EXPECT_EQ(ring.Take(), (Rect{5, 7, 9, 7}));
  EXPECT_FALSE(ring.sDeferImage({-5, -5, 500, 500}));  // clamped
  EXPECT_EQ(ring.Take(), (Rect{0, 0, 99, 49}));

  // Overlap below the middle of an entry grows the newest entry.
  ring.sDeferImage({0, 0, 10, 10});
  ring.sDeferImage({50, 30, 60, 40});
  EXPECT_TRUE(ring.sDeferImage({20, 8, 30, 11}));
  ring.Take();
  EXPECT_EQ(ring.Take(), (Rect{20, 8, 60, 40}));
  // A pending entry inside the new rows takes them.
  ring.sDeferImage({0, 20, 10, 22});
  // Rows 10–30 contain the pending rows 20–22, so that entry becomes the union {0, 10, 40, 30}.
  EXPECT_TRUE(ring.sDeferImage({5, 10, 40, 30}));
  EXPECT_EQ(ring.Take(), (Rect{0, 10, 40, 30}));
}

TEST(RectRingTest, OverflowBecomesTheWholeScreen) {
  RectRing ring;
  ring.SetScreen(4000, 4000);
  // Rows 3i apart and widths of at least 10 keep every rectangle queued alone, as Pending
  // confirms; the next one collapses the queue into a single whole-screen rectangle.
  for (int i = 0; i < RectRing::kEntries - 1; ++i) ring.sDeferImage({0, 3 * i, 10 + i, 3 * i});
  EXPECT_EQ(ring.Pending(), RectRing::kEntries - 1);
  ring.sDeferImage({0, 3999, 5, 3999});
  EXPECT_EQ(ring.Pending(), 1);
  EXPECT_EQ(ring.Take(), (Rect{0, 0, 3999, 3999}));
}

TEST(LinkFramesTest, RecordPiecesCutAfterTheFirstEOLCharacter) {
  // LineReader ends a line at EOL, so the piece is cut right after the 'E' of the text's EOL: the
  // first line ends in 'E', the second starts with 'g' and the remaining "OL", and a third line,
  // h, closes the record.
  TaggedRecord r = TaggedRecord::WithMessage(kClipboardCopy);
  r.AddString(kTagClipboardText, "abcEOLdef");
  const Bytes lines = FrameRecord(r);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.substr(lines.size() - 4), "hEOL");
  std::vector<Bytes> got;
  LineReader reader;
  ASSERT_TRUE(reader.Feed(lines, [&](ByteView l) { got.emplace_back(l); }));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].back(), 'E');
  EXPECT_EQ(got[1].substr(0, 3), "gOL");

  std::vector<Bytes> records;
  FrameReader fr({.on_message = [&](Bytes b) { records.push_back(b); }, .on_update = {}}, false);
  for (const Bytes& l : got) fr.OnLine(l);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], r.bytes());
  EXPECT_EQ(LinkFields::Read(records[0], false).String(kTagClipboardText), "abcEOLdef");
}

TEST(LinkFramesTest, ExactPieceSizeGoesAsOneLine) {
  TaggedRecord r;
  Bytes record_bytes(kMessagePieceSize - kEnvelopeTrailerSize, 'x');
  r.bytes() = record_bytes;
  const Bytes lines = FrameRecord(r);
  // One kind byte, the whole piece and its EOL, then the 4-byte hEOL line that closes the record.
  EXPECT_EQ(lines.size(), 1 + kMessagePieceSize + 3 + 4);
}

TEST(LinkFramesTest, DamagedPacketDroppedAndNextHandled) {
  std::vector<std::int32_t> numbers;
  FrameReader fr({.on_message = [&](Bytes b) { numbers.push_back(LinkFields::Read(b, true).number()); },
                  .on_update = {}},
                 false);
  Bytes bad = FrameRecord(TaggedRecord::WithMessage(kRefresh));
  // Flipping one bit of the first framed record spoils it; the reader drops it, still handles the
  // next record, and makes nothing of an empty line or the short lines after it.
  bad[3] ^= 0x01;
  const Bytes good = FrameRecord(TaggedRecord::WithMessage(kEncoderEnable));
  LineReader reader;
  for (ByteView s : {ByteView(bad), ByteView(good)}) reader.Feed(s, [&](ByteView l) { fr.OnLine(l); });
  fr.OnLine("");
  fr.OnLine("j");
  fr.OnLine("zzz");
  EXPECT_EQ(numbers, std::vector<std::int32_t>{kEncoderEnable});
}

TEST(LinkFramesTest, ScreenUpdatesRoundTripThroughEveryFrameKind) {
  std::mt19937 rng(3);
  // Sizes sit either side of 250/251 and 2048/2049 and reach 70000; "EOL" is written into the data
  // every 97 bytes, and no line may exceed 1 + kMessagePieceSize + 64 bytes.
  for (std::size_t size : {0u, 100u, 250u, 251u, 1000u, 2048u, 2049u, 20000u, 70000u}) {
    Bytes update(size, '\0');
    for (char& c : update) c = static_cast<char>(rng() % 5 == 0 ? rng() : 'E' + rng() % 8);
    for (std::size_t i = 0; i + 3 < size; i += 97) update.replace(i, 3, "EOL");
    const Bytes lines = FrameScreenUpdate(update);
    std::vector<std::optional<Bytes>> updates;
    FrameReader fr({.on_message = {}, .on_update = [&](std::optional<Bytes> u) { updates.push_back(u); }}, true);
    LineReader reader(kMaxLineLength);
    ASSERT_TRUE(reader.Feed(lines, [&](ByteView l) {
      EXPECT_LE(l.size(), 1 + kMessagePieceSize + 64);
      fr.OnLine(l);
    }));
    ASSERT_EQ(updates.size(), 1u) << size;
    ASSERT_TRUE(updates[0].has_value());
    EXPECT_EQ(*updates[0], update) << size;
  }
}

// One framer for many updates gives, update after update, the lines a fresh compressor per piece
// gives; each compressed piece is a zlib stream of the default level that zlib inflates.
TEST(LinkFramesTest, KeptFramerMatchesFreshCompression) {
  // The reference cuts the update into pieces with NextChunkLength and kMessagePieceSize; a piece
  // longer than kMaxPackedPiece is deflated by a fresh PieceDeflate, one longer than
  // kMaxPlainPiece is pair-packed, a smaller one stays plain, and the update ends with an fEOL
  // line.
  auto reference = [](ByteView update) {
    Bytes out;
    while (!update.empty()) {
      const std::size_t n = NextChunkLength(update, kMessagePieceSize);
      const ByteView piece = update.substr(0, n);
      update.remove_prefix(n);
      Bytes payload(piece);
      char kind = kFrameImagePlain;
      if (piece.size() > kMaxPackedPiece) {
        kind = kFrameImageZlib;
        payload.clear();
        EXPECT_TRUE(PieceDeflate().AppendCompressed(piece, payload));
        EXPECT_EQ(payload.substr(0, 2), "\x78\x9C");
        EXPECT_EQ(DecompressStream(payload), piece);
      } else if (piece.size() > kMaxPlainPiece) {
        kind = kFrameImagePacked;
        payload = PairPack(piece);
        // A packed piece starts with 127 plus its pair count, so at least 0x80; a lower first
        // byte, or a result no shorter than the piece, means packing gained nothing and the piece
        // goes plain.
        if (payload.size() >= piece.size() || static_cast<std::uint8_t>(payload[0]) < 0x80) kind = 0;
      }
      // A payload holding EOL would end its line early, so such a piece goes plain, cut by
      // NextChunkLength with kMaxPlainPiece.
      if (kind == 0 || payload.find("EOL") != Bytes::npos) {
        for (ByteView rest = piece; !rest.empty();) {
          const std::size_t m = NextChunkLength(rest, kMaxPlainPiece);
          out += kFrameImagePlain + Bytes(rest.substr(0, m)) + "EOL";
          rest.remove_prefix(m);
        }
      } else {
        out += kind + payload + "EOL";
      }
    }
    return out + "fEOL";
  };
  std::mt19937 rng(23);
  ScreenFramer framer;
  for (int round = 0; round < 40; ++round) {
    // Rows of runs as the encoders write them: mostly background, text in short runs.
    Bytes update;
    // A quarter of the updates are under 3000 bytes, the rest up to 90000; each two bytes look
    // like a byte and a run count, with 0xFF 0xFF as background and an occasional EOL.
    const std::size_t size = rng() % 4 == 0 ? rng() % 3000 : rng() % 90000;
    while (update.size() < size) {
      const bool text = rng() % 3 != 0;
      update.push_back(static_cast<char>(text ? rng() % 256 : 0xFF));
      update.push_back(static_cast<char>(text ? 1 + rng() % 6 : 0xFF));
      if (rng() % 50 == 0) update += "EOL";
    }
    update.resize(size);
    ASSERT_EQ(framer.Frame(update), reference(update)) << "round " << round;
  }
}

TEST(LinkFramesTest, DamagedImagePieceDropsTheUpdateOnly) {
  std::vector<std::optional<Bytes>> updates;
  FrameReader fr({.on_message = {}, .on_update = [&](std::optional<Bytes> u) { updates.push_back(u); }}, true);
  // Read as a PairPack header, the 'd' line's bytes promise 6 pairs (0x85 = 127 + 6) and 16 data
  // bytes with nothing after them, so the whole update is lost: the next f delivers no value,
  // while the following update arrives whole as xyz.
  fr.OnLine("eabc");
  fr.OnLine(Bytes("d") + B({0x85, 0x10, 0x00}));
  fr.OnLine("edef");
  fr.OnLine("f");
  fr.OnLine("exyz");
  fr.OnLine("f");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_FALSE(updates[0].has_value());
  EXPECT_EQ(updates[1], "xyz");
  // Reset discards the unfinished update, so the next f delivers an empty one.
  fr.OnLine("eleft over");
  fr.Reset();
  fr.OnLine("f");
  EXPECT_EQ(updates.back(), "");
}

TEST(LinkMessagesTest, ReadsFixedItemsByWidthAndSkipsUnknownTags) {
  TaggedRecord r = TaggedRecord::WithMessage(kMouseDown);
  // An item with tag 999 is skipped, so Has reports it absent; the fixed-width items are found by
  // tag, and -3 keeps its sign.
  r.AddString(999, "ignored");
  r.AddInteger(kTagPosX, 12).AddInteger(kTagPosY, -3);
  AddByte(r, kTagMouseButton, 2);
  AddByte(r, kTagShiftState, kCtrlBit | kShiftBit);
  const LinkFields f = LinkFields::Read(r.bytes(), true);
  EXPECT_EQ(f.number(), kMouseDown);
  EXPECT_EQ(f.Integer(kTagPosX), 12);
  EXPECT_EQ(f.Integer(kTagPosY), -3);
  EXPECT_EQ(f.Byte(kTagMouseButton), 2);
  EXPECT_EQ(f.Byte(kTagShiftState), kCtrlBit | kShiftBit);
  EXPECT_FALSE(f.Has(999));

  TaggedRecord focus = TaggedRecord::WithMessage(kViewerFocusRect);
  AddRect(focus, kTagFocusRect, {1, 2, 3, 4});
  AddByte(focus, kTagFocusExit, 1);
  const LinkFields g = LinkFields::Read(focus.bytes(), false);
  EXPECT_EQ(g.RectField(kTagFocusRect), (Rect{1, 2, 3, 4}));
  EXPECT_EQ(g.Byte(kTagFocusExit), 1);
  EXPECT_EQ(LinkFields::Read("", true).number(), 0);
}

TEST(LinkFramesTest, FixedKeyStreamRecordsAreDeciphered) {
  TaggedRecord r = TaggedRecord::WithMessage(kViewerIdentify);
  r.AddString(kTagViewerName, "name");
  // With kCipherFixedStream the text does not show in the lines, and the reader returns the plain
  // record bytes without being told the cipher.
  const Bytes lines = FrameRecord(r, kCipherFixedStream);
  EXPECT_EQ(lines.find("name"), Bytes::npos);
  std::vector<Bytes> records;
  FrameReader fr({.on_message = [&](Bytes b) { records.push_back(b); }, .on_update = {}}, false);
  LineReader reader;
  reader.Feed(lines, [&](ByteView l) { fr.OnLine(l); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], r.bytes());
}

TEST(ScreenEncodingTest, UnknownEncodingIsSkippedButCounted) {
  std::vector<std::uint8_t> row(12, 0x33);
  std::vector<std::uint8_t> block(BlockBufferSize(12));
  Bytes update(reinterpret_cast<char*>(block.data()), EncodeBlock(kEncodingRLE, row, 0, 11, 1, 1, block.data()));
  Bytes odd = update;
  odd[4] = 9;  // an encoding no decoder knows
  odd[8] = 2;  // on row 2
  const Bytes both = update + odd;
  const auto checked = ReadScreenUpdate(both, 12, 4, 1);
  ASSERT_TRUE(checked.has_value());
  Picture pic{12, 4, 1, Bytes(48, '\0')};
  DecodeScreenUpdate(*checked, pic);
  // The unknown encoding still counts in the area, rows 1 to 2, but draws nothing: row 1 (bytes
  // 12–23) holds 0x33 and row 2 stays zero.
  EXPECT_EQ(pic.pixels.substr(12, 12), Bytes(12, '\x33'));
  EXPECT_EQ(pic.pixels.substr(24, 12), Bytes(12, '\0'));
  EXPECT_EQ(checked->area, (Rect{0, 1, 11, 2}));
}

TEST(ViewerLinkTest, ScreenSizesFromTheHostAreCheckedFirst) {
  ViewerLink link({"token", "m", "n"}, {});
  auto params = [](std::int32_t w, std::int32_t h, std::int32_t bpp) {
    TaggedRecord r = TaggedRecord::WithMessage(kViewerParameters);
    r.AddInteger(kTagScreenWidth, w).AddInteger(kTagScreenHeight, h).AddInteger(kTagBytesPerPixel, bpp);
    return FrameRecord(r);
  };
  struct Case {
    std::int32_t w, h, bpp;
  };
  // A width of 0, -5 or 100000, a 16384 × 16384 picture, and 0 or 5 bytes per pixel are each
  // refused: Feed still returns true, but the link does not start viewing and keeps no picture.
  for (const Case& c : {Case{0, 10, 3}, Case{-5, 10, 3}, Case{100000, 10, 3}, Case{16384, 16384, 3},
                        Case{100, 100, 0}, Case{100, 100, 5}}) {
    ASSERT_TRUE(link.Feed(params(c.w, c.h, c.bpp)));
    EXPECT_FALSE(link.viewing()) << c.w << "x" << c.h << "x" << c.bpp;
    EXPECT_TRUE(link.picture().pixels.empty());
  }
  ASSERT_TRUE(link.Feed(params(40, 30, 2)));
  EXPECT_TRUE(link.viewing());
  EXPECT_EQ(link.picture().pixels, Bytes(40 * 30 * 2, '\xFF'));  // starts white, as the host's frame
  // Answered with EncoderEnable and Refresh.
  std::vector<std::int32_t> sent;
  FrameReader fr({.on_message = [&](Bytes b) { sent.push_back(LinkFields::Read(b, true).number()); }, .on_update = {}},
                 false);
  LineReader reader;
  reader.Feed(link.TakeOutgoing(), [&](ByteView l) { fr.OnLine(l); });
  EXPECT_EQ(sent, (std::vector<std::int32_t>{kEncoderEnable, kRefresh}));
  // A line that never ends closes the link.
  EXPECT_FALSE(link.Feed(Bytes(kMaxLineLength + 10, 'e')));
}

// Coordinates a host writes into outlines, traced rectangles and its cursor position reach the
// window near the picture (up to 64 pixels outside it), however large they were on the wire.
TEST(ViewerLinkTest, HostCoordinatesAreClampedNearThePicture) {
  std::vector<Rect> rects;
  std::vector<std::pair<std::int32_t, std::int32_t>> points;
  ViewerLink::Events events;
  events.cursor_pos = [&](std::int32_t x, std::int32_t y, std::int32_t) { points.emplace_back(x, y); };
  events.focus_rect = [&](const Rect& r, bool) { rects.push_back(r); };
  events.trace = [&](const Rect& r, std::int32_t) { rects.push_back(r); };
  ViewerLink link({"token", "m", "n"}, std::move(events));
  TaggedRecord p = TaggedRecord::WithMessage(kViewerParameters);
  p.AddInteger(kTagScreenWidth, 40).AddInteger(kTagScreenHeight, 30).AddInteger(kTagBytesPerPixel, 4);
  ASSERT_TRUE(link.Feed(FrameRecord(p)));
  ASSERT_TRUE(link.viewing());
  // Each rectangle is sent as a focus rectangle, a traced rectangle and a cursor position at its
  // left and top. On a 40 × 30 picture the limits are -64 and 40 + 64 = 104 across, -64 and 30 +
  // 64 = 94 down; both extreme rectangles, the reversed one too, come out as {-64, -64, 104, 94},
  // and the cursor lands at (104, 94) and (-64, -64).
  const Rect hostile[] = {{INT_MAX, INT_MAX, INT_MIN, INT_MIN}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {5, 6, 7, 8}};
  for (const Rect& r : hostile) {
    TaggedRecord f = TaggedRecord::WithMessage(kViewerFocusRect);
    AddRect(f, kTagFocusRect, r);
    AddByte(f, kTagFocusExit, 0);
    TaggedRecord t = TaggedRecord::WithMessage(kViewerRect);
    AddRect(t, kTagTraceRect, r);
    t.AddInteger(kTagTraceMessage, 15);
    TaggedRecord c = TaggedRecord::WithMessage(kViewerCursorPos);
    c.AddInteger(kTagPosX, r.left).AddInteger(kTagPosY, r.top).AddInteger(kTagCursorIndex, 4);
    ASSERT_TRUE(link.Feed(FrameRecord(f) + FrameRecord(t) + FrameRecord(c)));
  }
  const Rect all{-64, -64, 104, 94};
  EXPECT_EQ(rects, (std::vector<Rect>{all, all, all, all, {5, 6, 7, 8}, {5, 6, 7, 8}}));
  EXPECT_EQ(points, (std::vector<std::pair<std::int32_t, std::int32_t>>{{104, 94}, {-64, -64}, {5, 6}}));
}
