/*
 * Compresses content into zlib streams at the default level, and inflates streams back under a
 * size cap into memory, in place or into a file. CompressFile reads the whole file and hands it to
 * CompressStream. The in-place and file variants both call DecompressStream, so they share its cap
 * and its failure rules.
 */
#include "protocol/compression.h"

#include <zlib.h>

#include <fstream>
#include <iterator>

namespace tavrel {

Bytes CompressStream(ByteView content) {
  // compressBound is the most compress2 can write, so one buffer suffices; compress2 then sets
  // bound to the bytes actually written, and the resize below keeps only those.
  uLongf bound = compressBound(static_cast<uLong>(content.size()));
  Bytes out(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(content.data()),
                static_cast<uLong>(content.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return {};
  out.resize(bound);
  return out;
}

std::optional<Bytes> CompressFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return CompressStream(content);
}

std::optional<Bytes> DecompressStream(ByteView source, std::size_t limit) {
  if (source.empty()) return Bytes{};
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  Bytes out;
  char chunk[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(source.data()));
  zs.avail_in = static_cast<uInt>(source.size());
  int rc = Z_OK;
  // Inflation runs in 64 KiB chunks. The cap is checked before each append, so an oversized stream
  // fails while holding at most limit bytes.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    const std::size_t produced = sizeof chunk - zs.avail_out;
    // Z_MEM_ERROR here only marks the cap as reached, so the loop ends and nullopt is returned.
    if (out.size() + produced > limit) { rc = Z_MEM_ERROR; break; }
    out.append(chunk, produced);
    // No progress with input left means a truncated stream.
    if (rc == Z_OK && produced == 0 && zs.avail_in == 0) { rc = Z_DATA_ERROR; break; }
  }
  // Runs on every path after a successful inflateInit, so zlib's state is released on failure too.
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

bool DecompressStreamInPlace(Bytes& content, std::size_t limit) {
  auto inflated = DecompressStream(content, limit);
  if (!inflated) return false;
  content = std::move(*inflated);
  return true;
}

bool DecompressStreamToFile(ByteView source, const std::string& path, std::size_t limit) {
  auto inflated = DecompressStream(source, limit);
  if (!inflated) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(inflated->data(), static_cast<std::streamsize>(inflated->size()));
  // The file is opened, and so created or truncated, before this write; a failed write or flush
  // returns false.
  return static_cast<bool>(out.flush());
}

}  // namespace tavrel
