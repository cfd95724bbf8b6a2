#pragma once
// The IPX datagram as the IPX layer carries it over UDP: the 30-byte IPX header (checksum
// 0xFFFF, length, transport control, packet type, destination and source network, node and
// socket, all big-endian) and the data. With the network and node number texts.
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.h"

namespace tavrel::client {

inline constexpr std::size_t kIPXHeaderSize = 30;
inline constexpr std::size_t kIPXSockAddrSize = 14;

using IPXNetwork = std::array<std::uint8_t, 4>;
using IPXNode = std::array<std::uint8_t, 6>;

struct IPXAddress {
  IPXNetwork network{};
  IPXNode node{};
  std::uint16_t socket = 0;
  friend bool operator==(const IPXAddress&, const IPXAddress&) = default;
};

struct IPXHeader {
  std::uint8_t packet_type = 4;
  IPXAddress destination;
  IPXAddress source;
  friend bool operator==(const IPXHeader&, const IPXHeader&) = default;
};

struct IPXDatagram {
  IPXHeader header;
  ByteView whole;  // header and data, cut to the header's length
  ByteView data;
};

Bytes BuildIPXDatagram(const IPXHeader& header, ByteView data);
// Nothing for bytes that are not an IPX datagram: too short, another checksum, or a length
// outside the header and the bytes at hand.
std::optional<IPXDatagram> ParseIPXDatagram(ByteView bytes);
// The source as a sockaddr_ipx: family (little-endian), network, node, socket.
Bytes IPXSockAddr(const IPXAddress& address);
bool IsBroadcastNode(const IPXNode& node);

// Reads hexadecimal groups separated by other characters into the bytes, each group's low
// eight bits; every separator ends a group, and a group that cannot be read (empty, or more
// than eight digits) gives 0; stops when all bytes are filled.
template <std::size_t N>
std::array<std::uint8_t, N> ParseIPXNumber(std::string_view text) {
  std::array<std::uint8_t, N> bytes{};
  std::size_t index = 0;
  std::string group;
  const auto take_group = [&] {
    if (index >= N) return;
    std::uint64_t value = 0;
    if (!group.empty() && group.size() <= 8) value = std::stoull(group, nullptr, 16);
    bytes[index++] = static_cast<std::uint8_t>(value & 0xFF);
    group.clear();
  };
  for (char c : text) {
    if (index >= N) break;
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      group.push_back(c);
    } else {
      take_group();
    }
  }
  if (!group.empty()) take_group();
  return bytes;
}

// Each byte as two upper-case hexadecimal digits, joined by ".".
template <std::size_t N>
std::string FormatIPXNumber(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text.push_back('.');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace tavrel::client
