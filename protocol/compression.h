#pragma once
// zlib streams (RFC 1950, default level). Inflation of outside data is capped.
#include <memory>
#include <optional>
#include <string>

#include "protocol/bytes.h"

namespace tavrel {

// The most any inflation may produce; a larger result is a failure.
inline constexpr std::size_t kMaxInflatedSize = 64u * 1024 * 1024;

Bytes CompressStream(ByteView content);

// One deflate state kept for many CompressStream-equal compressions: it is reset between them
// instead of made and freed each time.
class DeflateStream {
 public:
  DeflateStream();
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  // Appends the zlib stream of `content` (the bytes CompressStream gives) to `out`; false, with
  // `out` as it was, on failure.
  bool AppendCompressed(ByteView content, Bytes& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
std::optional<Bytes> CompressFile(const std::string& path);
// The inflated content; nullopt on damaged data or a result over `limit`. Empty in, empty out.
std::optional<Bytes> DecompressStream(ByteView source, std::size_t limit = kMaxInflatedSize);
// Replaces the content by its inflated content; false (content unchanged) on any failure.
bool DecompressStreamInPlace(Bytes& content, std::size_t limit = kMaxInflatedSize);
// Inflates into a newly created file; false on any failure.
bool DecompressStreamToFile(ByteView source, const std::string& path, std::size_t limit = kMaxInflatedSize);

}  // namespace tavrel
