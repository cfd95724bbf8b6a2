#pragma once
// Test sockets on 127.0.0.1, and ports held for servers started later.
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

// A loopback port held for a server started later: bound with SO_REUSEADDR but never listening,
// so the server (which binds with SO_REUSEADDR too) can listen on it, while no other bind or
// outgoing connection can take it in the meantime. A port only found free and then let go could
// be taken by a parallel test before the server binds it. Held for the object's life, so a
// restarted server finds its port again.
class ReservedPort {
 public:
  // `port` 0: one the system picks; else that port, when it is free (port() is 0 otherwise).
  // Held on every address, as the server binds it: a socket another test binds to some other
  // loopback address with port 0 then never gets it.
  explicit ReservedPort(int port = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A port a program of the test listens on and never answers, until Release(): the port stays
// reserved after that, so that the server waiting for it gets it, not a parallel test's link.
class HeldPort {
 public:
  explicit HeldPort(int backlog = 4) : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    if (reserved_.port() == 0 || listener_ < 0 ||
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      return;
    if (BindLoopback(listener_, reserved_.port(), backlog) == reserved_.port()) port_ = reserved_.port();
  }
  ~HeldPort() { Release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  // 0 when the port could not be held.
  int port() const { return port_; }
  // The listening socket, for a test that answers on it.
  int listener() const { return listener_; }
  void Release() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  ReservedPort reserved_;
  int listener_;
  int port_ = 0;
};

}  // namespace tavrel::test_support
