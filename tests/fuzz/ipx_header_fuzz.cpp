// The IPX layer's carried datagrams as any sender on the LAN may make them: reading the header
// must stay inside the bytes, and what it reads must build back into the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/core/ipx_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::client;
  const tavrel::ByteView bytes(reinterpret_cast<const char*>(data), size);
  const auto datagram = ParseIPXDatagram(bytes);
  if (datagram) {
    if (datagram->whole.size() > size || datagram->whole.size() < kIPXHeaderSize) std::abort();
    if (datagram->data.size() + kIPXHeaderSize != datagram->whole.size()) std::abort();
    const tavrel::Bytes again = BuildIPXDatagram(datagram->header, datagram->data);
    // The transport-control byte is the only one not kept.
    if (again.substr(0, 4) != datagram->whole.substr(0, 4) || again.substr(5) != datagram->whole.substr(5)) std::abort();
    if (IPXSockAddr(datagram->header.source).size() != kIPXSockAddrSize) std::abort();
  }
  const std::string text(bytes.substr(0, 64));
  const auto node = ParseIPXNumber<6>(text);
  if (ParseIPXNumber<6>(FormatIPXNumber(node)) != node) std::abort();
  return 0;
}
