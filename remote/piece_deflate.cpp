/*
 * Compresses one screen piece into a complete zlib stream added to the end of a caller's buffer,
 * using one libdeflate compressor that the constructor makes at level 6 and the Free deleter
 * releases.
 */
#include "remote/piece_deflate.h"

#include <libdeflate.h>

namespace tavrel::remote {

namespace {
constexpr int kDefaultLevel = 6;
}  // namespace

void PieceDeflate::Free::operator()(libdeflate_compressor* compressor) const {
  libdeflate_free_compressor(compressor);
}

PieceDeflate::PieceDeflate() : compressor_(libdeflate_alloc_compressor(kDefaultLevel)) {}

bool PieceDeflate::AppendCompressed(ByteView content, Bytes& out) {
  if (!compressor_) return false;
  const std::size_t at = out.size();
  out.resize(at + libdeflate_zlib_compress_bound(compressor_.get(), content.size()));
  const std::size_t n = libdeflate_zlib_compress(compressor_.get(), content.data(), content.size(),
                                                 out.data() + at, out.size() - at);
  // A zero size means the bound did not hold the stream or the compressor was missing its output;
  // shrinking back to `at` leaves `out` as it was.
  out.resize(n == 0 ? at : at + n);
  return n != 0;
}

}  // namespace tavrel::remote
