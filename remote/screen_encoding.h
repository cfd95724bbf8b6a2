#pragma once
// Screen data: one ScanBlock per changed row in one of three run-length encodings; the blocks
// of one captured rectangle make a ScreenUpdate.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/bytes.h"
#include "remote/link_messages.h"

namespace tavrel::remote {

inline constexpr std::size_t kBlockHeaderSize = 20;

// Writes one block (header and runs of row bytes first_byte..last_byte) at the start of `out`
// and returns its BlockLength. `out` must hold BlockBufferSize(width) bytes.
std::size_t EncodeBlock(std::int32_t encoding, std::span<const std::uint8_t> row, std::int32_t first_byte,
                        std::int32_t last_byte, int bytes_per_pixel, std::int32_t row_number, std::uint8_t* out);
std::size_t sEncodeRLE(std::uint8_t* block, const std::uint8_t* row, std::int32_t first_byte, int bytes_per_pixel,
                       std::int32_t row_number, std::int32_t last_byte);
std::size_t sEncodePixel2(std::uint8_t* block, const std::uint8_t* row, std::int32_t first_byte, int bytes_per_pixel,
                          std::int32_t row_number, std::int32_t last_byte);
std::size_t sEncodePixel4(std::uint8_t* block, const std::uint8_t* row, std::int32_t first_byte, int bytes_per_pixel,
                          std::int32_t row_number, std::int32_t last_byte);
// Screen width x 10: room for one block of a full row in any encoding at up to 3 bytes a pixel.
inline std::size_t BlockBufferSize(std::int32_t width) { return static_cast<std::size_t>(width) * 10 + kBlockHeaderSize; }

// The viewer's picture: rows of width x bytes_per_pixel bytes, no padding.
struct Picture {
  std::int32_t width = 0, height = 0;
  int bytes_per_pixel = 0;
  Bytes pixels;
  std::size_t stride() const { return static_cast<std::size_t>(width) * bytes_per_pixel; }
  std::uint8_t* row(std::int32_t y) { return reinterpret_cast<std::uint8_t*>(pixels.data()) + stride() * y; }
};

// Limits on a picture a peer describes, checked before anything is allocated.
inline constexpr std::int32_t kMaxScreenSide = 16384;
inline constexpr std::size_t kMaxPictureBytes = 256u * 1024 * 1024;
bool ScreenSizeAcceptable(std::int32_t width, std::int32_t height, int bytes_per_pixel);

// One block of an update that passed the reading stage.
struct CheckedBlock {
  std::int32_t encoding = 0;  // 0: an encoding the decoders do not know, skipped
  std::int32_t row = 0;
  std::int32_t first_byte = 0, last_byte = 0;
  ByteView runs;
};

struct CheckedUpdate {
  std::vector<CheckedBlock> blocks;
  Rect area;  // changed area in pixels: left/right columns, top/bottom rows
};

// Reading stage: walks the update, checking every length, row, offset and run against the
// picture's geometry. nullopt for a damaged update (nothing of it may be drawn). The blocks
// point into `update`, which must outlive the result.
std::optional<CheckedUpdate> ReadScreenUpdate(ByteView update, std::int32_t width, std::int32_t height,
                                              int bytes_per_pixel);
// Decoding stage: writes the checked blocks into the picture (whose geometry they were checked
// against).
void DecodeScreenUpdate(const CheckedUpdate& update, Picture& picture);

// Colour of one pixel in the two lossy encodings, and the pixel a colour decodes to.
std::uint8_t Pixel2Colour(const std::uint8_t* pixel, int bytes_per_pixel);
std::uint16_t Pixel4Colour(const std::uint8_t* pixel, int bytes_per_pixel);
void Pixel2Decode(std::uint8_t colour, int bytes_per_pixel, std::uint8_t* pixel);
void Pixel4Decode(std::uint16_t colour, int bytes_per_pixel, std::uint8_t* pixel);

}  // namespace tavrel::remote
