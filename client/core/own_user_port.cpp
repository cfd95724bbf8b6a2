/*
 * Builds the shared receiving socket by hand with POSIX calls, because the port-sharing and
 * broadcast options have to be set before bind, and then hands the bound descriptor to the Qt
 * socket. Every failure comes back as a Windows Sockets code, and the descriptor is closed on each
 * failure path.
 */
#include "client/core/own_user_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "client/core/socket_errors.h"

namespace tavrel::client {

int BindSharedWithOwnUser(QUdpSocket& socket, const QHostAddress& address, quint16 port) {
  bool ipv4 = false;
  const quint32 host = address.toIPv4Address(&ipv4);
  // Only an IPv4 address, or the any-IPv4 address, passes. For the any address the host is 0, so
  // the socket binds to every interface.
  if (!ipv4 && address != QHostAddress(QHostAddress::AnyIPv4)) return kWsaFamilyNotSupported;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return WinsockCodeForErrno(errno);
  const int on = 1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(host);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    const int code = WinsockCodeForErrno(errno);
    ::close(fd);
    return code;
  }
  // Once this succeeds the Qt socket holds the descriptor. If it is refused, the descriptor is
  // closed here.
  if (!socket.setSocketDescriptor(fd, QAbstractSocket::BoundState)) {
    ::close(fd);
    return WinsockCode(socket.error());
  }
  return 0;
}

}  // namespace tavrel::client
