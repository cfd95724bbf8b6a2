#include "protocol/datagram_framing.h"

namespace tavrel {

std::vector<Bytes> DatagramFragment(ByteView packet, ByteView packet_id) {
  std::vector<Bytes> datagrams;
  datagrams.reserve((packet.size() + kDatagramFragmentSize - 1) / kDatagramFragmentSize + 1);
  // Fragments carry no "EOL" rule: a datagram's end is its own boundary.
  for (std::size_t pos = 0; pos < packet.size(); pos += kDatagramFragmentSize) {
    const ByteView piece = packet.substr(pos, kDatagramFragmentSize);
    Bytes datagram;
    datagram.reserve(packet_id.size() + piece.size());
    datagram.append(packet_id);
    datagram.append(piece);
    datagrams.push_back(std::move(datagram));
  }
  datagrams.emplace_back(packet_id);
  return datagrams;
}

}  // namespace tavrel
