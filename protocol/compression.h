#pragma once
// zlib streams (RFC 1950, default level). Inflation of outside data is capped.
#include <optional>
#include <string>

#include "protocol/bytes.h"

namespace tavrel {

// The most any inflation may produce; a larger result is a failure.
inline constexpr std::size_t kMaxInflatedSize = 64u * 1024 * 1024;

Bytes CompressStream(ByteView content);

std::optional<Bytes> CompressFile(const std::string& path);
// The inflated content; nullopt on damaged data or a result over `limit`. Empty in, empty out.
std::optional<Bytes> DecompressStream(ByteView source, std::size_t limit = kMaxInflatedSize);
// Replaces the content by its inflated content; false (content unchanged) on any failure.
bool DecompressStreamInPlace(Bytes& content, std::size_t limit = kMaxInflatedSize);
// Inflates into a newly created file; false on any failure.
bool DecompressStreamToFile(ByteView source, const std::string& path, std::size_t limit = kMaxInflatedSize);

}  // namespace tavrel
