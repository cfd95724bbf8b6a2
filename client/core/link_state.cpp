#include "client/core/link_state.h"

#include <QCoreApplication>
#include <QHostAddress>

namespace tavrel::client {

void PumpMessages() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
}

bool IsUsableAddress(std::string_view address) {
  QHostAddress parsed;
  if (!parsed.setAddress(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())))) return false;
  if (parsed.protocol() != QAbstractSocket::IPv4Protocol) return false;
  return parsed != QHostAddress(QHostAddress::AnyIPv4) && !parsed.isInSubnet(QHostAddress("127.0.0.0"), 8);
}

}  // namespace tavrel::client
