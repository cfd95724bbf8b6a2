#pragma once
// What another local user sends a user's client: control records as datagrams on the control
// port, from a UDP socket bound with address sharing beside one of the user's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "protocol/datagram_framing.h"
#include "protocol/envelope.h"
#include "protocol/record_codec.h"
#include "protocol/unique_id.h"

namespace tavrel::test_support {

// A UDP socket bound with address sharing (`option`: SO_REUSEADDR or SO_REUSEPORT) to the port
// (0: one the system picks) on `address` (in network order); -1 when it cannot be bound.
inline int SharedUdpSocket(std::uint16_t port, in_addr_t address, int option = SO_REUSEADDR) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port a socket is bound to.
inline std::uint16_t BoundPort(int fd) {
  sockaddr_in at{};
  socklen_t size = sizeof at;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0 ? ntohs(at.sin_port) : 0;
}

// Sends the records to 127.0.0.1:port from `fd` as a client sends control records (cipher code
// 106, framed as datagrams); false when a send failed.
inline bool SendControlRecords(int fd, std::uint16_t port, const std::vector<TaggedRecord>& records) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const TaggedRecord& record : records) {
    CipherContext cipher;
    Bytes packet = record.bytes();
    if (!cEncryptNetSum(packet, kCipherFixedStream, cipher)) return false;
    for (const Bytes& datagram : DatagramFragment(packet, CreateUniqueID())) {
      if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        return false;
    }
  }
  return true;
}

}  // namespace tavrel::test_support
