#pragma once
// Test sockets on 127.0.0.1 only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tavrel::test_support {

// Binds the socket `fd` to 127.0.0.1 at `port` (0: one the system picks) and, with a
// `backlog` above 0, listens; the port bound, 0 when a step failed.
inline int BindLoopback(int fd, int port = 0, int backlog = 0) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  if (backlog > 0 && ::listen(fd, backlog) != 0) return 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// A UDP port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
inline std::uint16_t FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int port = BindLoopback(fd);
  if (fd >= 0) ::close(fd);
  return static_cast<std::uint16_t>(port);
}

}  // namespace tavrel::test_support
