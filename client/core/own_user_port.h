#pragma once
// Receivers that several programs of one machine listen on together (the peer broadcast and
// multicast sockets, the IPX carrier) share their port with the user's own programs only: the
// kernel lets a socket join a port bound with SO_REUSEPORT only when its user bound it first, so
// no other local user can bind the port beside them, at any address, to take or send from it.
#include <QHostAddress>
#include <QUdpSocket>

namespace tavrel::client {

// Binds `socket` (closed) to the IPv4 address and port that way; 0, or the Windows Sockets code
// of the failure.
int BindSharedWithOwnUser(QUdpSocket& socket, const QHostAddress& address, quint16 port);

}  // namespace tavrel::client
