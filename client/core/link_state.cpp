/*
 * Three helpers for the links: an event pump that does nothing without a Qt application, a
 * poll-based wait for writability, and an IPv4 address check.
 */
#include "client/core/link_state.h"

#include <poll.h>

#include <QCoreApplication>
#include <QHostAddress>

namespace tavrel::client {

void PumpMessages() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
}

bool WaitWritable(std::intptr_t descriptor, int ms) {
  if (descriptor < 0) return false;
  pollfd wanted{static_cast<int>(descriptor), POLLOUT, 0};
  // For its one descriptor, poll returns 1 only when there are events; a timeout gives 0 and an
  // error gives -1.
  return ::poll(&wanted, 1, ms) == 1 && (wanted.revents & POLLOUT) != 0;
}

bool IsUsableAddress(std::string_view address) {
  QHostAddress parsed;
  if (!parsed.setAddress(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())))) return false;
  if (parsed.protocol() != QAbstractSocket::IPv4Protocol) return false;
  // Any 127.x.y.z address fails the subnet test.
  return parsed != QHostAddress(QHostAddress::AnyIPv4) && !parsed.isInSubnet(QHostAddress("127.0.0.0"), 8);
}

}  // namespace tavrel::client
