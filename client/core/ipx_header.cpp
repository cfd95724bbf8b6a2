/*
 * Writes and reads IPX datagrams as byte strings. Small helpers put and get big-endian 16-bit
 * values and fixed-size byte arrays. An address takes 12 bytes: 4 for the network, 6 for the node
 * and 2 for the socket. Building writes the header and then appends the data; parsing checks the
 * header and returns views into the input.
 */
#include "client/core/ipx_header.h"

#include <algorithm>

namespace tavrel::client {
namespace {

constexpr std::uint16_t kNoChecksum = 0xFFFF;
constexpr std::uint16_t kAddressFamilyIPX = 6;

void PutBig16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

std::uint16_t GetBig16(ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

template <std::size_t N>
void PutBytes(Bytes& out, const std::array<std::uint8_t, N>& bytes) {
  for (auto b : bytes) out.push_back(static_cast<char>(b));
}

template <std::size_t N>
std::array<std::uint8_t, N> GetBytes(ByteView bytes, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(bytes[at + i]);
  return out;
}

void PutAddress(Bytes& out, const IPXAddress& a) {
  PutBytes(out, a.network);
  PutBytes(out, a.node);
  PutBig16(out, a.socket);
}

IPXAddress GetAddress(ByteView bytes, std::size_t at) {
  return IPXAddress{GetBytes<4>(bytes, at), GetBytes<6>(bytes, at + 4), GetBig16(bytes, at + 10)};
}

}  // namespace

Bytes BuildIPXDatagram(const IPXHeader& header, ByteView data) {
  Bytes out;
  out.reserve(kIPXHeaderSize + data.size());
  PutBig16(out, kNoChecksum);
  // The length field is capped at 0xFFFF; a 70000-byte payload is still appended whole, but its
  // header states 0xFFFF.
  PutBig16(out, static_cast<std::uint16_t>(std::min<std::size_t>(kIPXHeaderSize + data.size(), 0xFFFF)));
  out.push_back(0);  // transport control
  out.push_back(static_cast<char>(header.packet_type));
  PutAddress(out, header.destination);
  PutAddress(out, header.source);
  out.append(data);
  return out;
}

std::optional<IPXDatagram> ParseIPXDatagram(ByteView bytes) {
  // The size check comes first, so reading bytes 0 to 3 stays in range.
  if (bytes.size() < kIPXHeaderSize || GetBig16(bytes, 0) != kNoChecksum) return std::nullopt;
  const std::size_t length = GetBig16(bytes, 2);
  // Bytes past the stated length are left out of whole and data.
  if (length < kIPXHeaderSize || length > bytes.size()) return std::nullopt;
  IPXDatagram datagram;
  // Both views point into the caller's bytes, which must outlive the datagram.
  datagram.whole = bytes.substr(0, length);
  datagram.data = datagram.whole.substr(kIPXHeaderSize);
  datagram.header.packet_type = static_cast<std::uint8_t>(bytes[5]);
  // The destination starts at 6, after checksum, length, control and type; the source starts at
  // 18, which is 6 plus 12.
  datagram.header.destination = GetAddress(bytes, 6);
  datagram.header.source = GetAddress(bytes, 18);
  return datagram;
}

Bytes IPXSockAddr(const IPXAddress& address) {
  Bytes out;
  // The family is written low byte first; 2 bytes of family plus the 12-byte address make
  // kIPXSockAddrSize.
  out.push_back(static_cast<char>(kAddressFamilyIPX & 0xFF));
  out.push_back(static_cast<char>(kAddressFamilyIPX >> 8));
  PutAddress(out, address);
  return out;
}

bool IsBroadcastNode(const IPXNode& node) {
  return std::all_of(node.begin(), node.end(), [](std::uint8_t b) { return b == 0xFF; });
}

}  // namespace tavrel::client
