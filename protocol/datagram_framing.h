#pragma once
// Datagram framing of peer and loopback packets: packet id + at most 384 bytes per datagram,
// then one datagram holding the packet id alone. Received datagrams split and join like lines.
#include <vector>

#include "protocol/bytes.h"

namespace tavrel {

inline constexpr std::size_t kDatagramFragmentSize = 384;

// The fragments in order, the end datagram last.
std::vector<Bytes> DatagramFragment(ByteView packet, ByteView packet_id);

}  // namespace tavrel
