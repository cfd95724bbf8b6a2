#pragma once
// Byte strings of the wire. Records, packets and lines are binary-safe std::strings:
// the framing searches them for "EOL", and string items are their bytes as they stand.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavrel {

using Bytes = std::string;
using ByteView = std::string_view;

using DesKey = std::array<std::uint8_t, 8>;
using Des3Key = std::array<std::uint8_t, 16>;
using AesKey = std::array<std::uint8_t, 16>;

inline void PutInt32(Bytes& out, std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  const char le[4] = {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                      static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
  out.append(le, 4);
}

inline std::int32_t GetInt32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  const std::uint32_t u = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) |
                          (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
  return static_cast<std::int32_t>(u);
}

}  // namespace tavrel
