/*
 * Carries IPX datagrams over UDP. Open binds a shared UDP socket on the port of the local IPX
 * socket number, takes the local node from a six-byte hardware address of a carrier interface, and
 * collects the interfaces' IPv4 broadcast addresses as carriers. Send builds the IPX header from
 * the remote and local fields and writes the datagram to every carrier. readyRead drives
 * ReadPending, which hands each datagram to Deliver; Deliver filters it as an IPX stack would and
 * passes it to OnReceiveData. Close disconnects the signals and drops the socket, so Open may run
 * again.
 */
#include "client/core/ipx_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>

#include "client/core/own_user_port.h"
#include "client/core/socket_errors.h"

namespace tavrel::client {
namespace {

// The interfaces that carry IPX: up, not loopback, able to broadcast.
std::vector<QNetworkInterface> CarrierInterfaces() {
  std::vector<QNetworkInterface> found;
  for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
    const auto flags = nic.flags();
    // IsRunning is required as well, so an interface that is up but has no link is skipped.
    if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
        flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::CanBroadcast)) {
      continue;
    }
    found.push_back(nic);
  }
  return found;
}

}  // namespace

// Only probes whether a datagram socket can be made, and keeps none. A failure goes to
// show_message instead of escaping the constructor.
IPX::IPX(std::function<void(std::string_view)> show_message) {
  try {
    // The sockets start-up: can this process make a datagram socket at all?
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0) throw ESocketError("Cannot startup windows socket(.DLL)", 10000);
    ::close(probe);
  } catch (...) {
    // The object stays usable; Open reports what goes wrong then.
    if (show_message) show_message("Unable to initialize IPX IPX.Create");
  }
}

IPX::~IPX() {
  try {
    Close();
  } catch (const ESocketError&) {
    // A failing close at teardown changes nothing.
  }
}

bool IPX::IsOpen() const { return socket_ != nullptr; }

// A zero timeout switches linger off, and linger is never switched on here. Only SetLinger does
// that, and only with a non-zero timeout.
void IPX::SetLingerTimeout(std::uint16_t timeout) {
  linger_timeout_ = timeout;
  if (!linger_ || timeout == 0) linger_ = false;
}

void IPX::Open() {
  // Opening twice keeps the first socket and its carriers.
  if (socket_) return;
  auto socket = std::make_unique<QUdpSocket>();
  // Several programs of the user's on one machine may listen to the same IPX socket number.
  if (const int code = BindSharedWithOwnUser(*socket, QHostAddress(QHostAddress::AnyIPv4), IPXCarrierPort(local_socket_));
      code != 0) {
    // The new socket is still local, so a failed bind leaves the object closed and its fields
    // unchanged.
    throw ESocketError(WinsockErrorText(code), code);
  }
  // The node and the carriers are rebuilt from the current interfaces on every Open.
  local_network_ = {};
  local_node_ = {};
  carriers_.clear();
  for (const QNetworkInterface& nic : CarrierInterfaces()) {
    // Qt gives the hardware address as colon-separated hex, so "00:1A:2B:3C:4D:5E" becomes the six
    // bytes 00 1A 2B 3C 4D 5E. An empty or differently sized address is skipped.
    const QByteArray mac = QByteArray::fromHex(nic.hardwareAddress().remove(':').toLatin1());
    if (mac.size() == 6 && local_node_ == IPXNode{}) {
      for (std::size_t i = 0; i < local_node_.size(); ++i)
        local_node_[i] = static_cast<std::uint8_t>(mac[static_cast<qsizetype>(i)]);
    }
    for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
      if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.broadcast().isNull())
        carriers_.push_back(entry.broadcast());
    }
  }
  if (carriers_.empty()) carriers_.push_back(QHostAddress::Broadcast);
  max_datagram_ = kIPXCarriedMaxDatagram;
  QUdpSocket* raw = socket.get();
  // The socket is the context object, so these connections end when the socket is destroyed.
  QObject::connect(raw, &QUdpSocket::readyRead, raw, [this] { ReadPending(); });
  QObject::connect(raw, &QUdpSocket::errorOccurred, raw, [this](QAbstractSocket::SocketError error) {
    if (OnErrorHappened) {
      const int code = WinsockCode(error);
      OnErrorHappened(*this, kIPXEventRead, code, WinsockErrorText(code));
    }
  });
  // A new socket can send at once.
  QTimer::singleShot(0, raw, [this] {
    if (OnSendDataEmpty) OnSendDataEmpty(*this);
  });
  // socket_ is set last, after all setup. The zero-delay timer only fires later from the event
  // loop, when IsOpen is already true.
  socket_ = std::move(socket);
}

void IPX::Close() {
  if (!socket_) return;
  // Moving the socket out makes IsOpen false at once; the socket is destroyed when Close returns.
  auto socket = std::move(socket_);
  // Disconnecting first keeps readyRead and errorOccurred from calling back into this object while
  // it closes.
  QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
  socket->close();
  carriers_.clear();
}

std::intptr_t IPX::Descriptor() const { return socket_ ? socket_->socketDescriptor() : -1; }

int IPX::Send(ByteView data) {
  if (!socket_) {
    last_error_ = 10038;
    return -1;
  }
  // The limit applies to the payload alone; BuildIPXDatagram adds the header on top of it.
  if (static_cast<int>(data.size()) > max_datagram_) {
    last_error_ = 10040;
    return -1;
  }
  if (IsBroadcastNode(remote_node_) && !allow_send_broadcast_) {
    last_error_ = kWsaAccess;
    return -1;
  }
  IPXHeader header;
  // Only the low byte of the packet type goes into the header, so 0x104 is sent as 4.
  header.packet_type = static_cast<std::uint8_t>(send_packet_type_ & 0xFF);
  header.destination = IPXAddress{remote_network_, remote_node_, remote_socket_};
  header.source = IPXAddress{local_network_, local_node_, local_socket_};
  const Bytes datagram = BuildIPXDatagram(header, data);
  bool sent = false;
  // Each carrier gets a copy. The send counts as done when any carrier took the whole datagram,
  // and last_error_ keeps the error of the last carrier that failed.
  for (const QHostAddress& carrier : carriers_) {
    const qint64 n = socket_->writeDatagram(datagram.data(), static_cast<qint64>(datagram.size()), carrier,
                                            IPXCarrierPort(remote_socket_));
    if (n == static_cast<qint64>(datagram.size())) {
      sent = true;
    } else {
      last_error_ = WinsockCode(socket_->error());
    }
  }
  // On success the payload size is returned, not the size including the header.
  return sent ? static_cast<int>(data.size()) : -1;
}

void IPX::ReadPending() {
  // A handler may close the socket while datagrams are still pending.
  while (socket_ && socket_->hasPendingDatagrams()) {
    const QNetworkDatagram datagram = socket_->receiveDatagram();
    const QByteArray bytes = datagram.data();
    Deliver(ByteView(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  }
}

void IPX::Deliver(ByteView bytes) {
  const std::optional<IPXDatagram> datagram = ParseIPXDatagram(bytes);
  // Datagrams that do not parse as IPX are dropped without notice.
  if (!datagram) return;
  // What an IPX stack would drop: another socket, another network, another node, another type.
  const IPXHeader& header = datagram->header;
  if (header.destination.socket != local_socket_) return;
  // A value-initialized destination network is accepted whatever the local network is.
  if (header.destination.network != IPXNetwork{} && header.destination.network != local_network_) return;
  if (!IsBroadcastNode(header.destination.node) && header.destination.node != local_node_) return;
  // Only the filter's low byte is compared, matching the single byte that Send writes.
  if (packet_type_filtered_ && header.packet_type != (packet_type_filter_ & 0xFF)) return;
  // With ReceiveHeader on, the handler gets the header and the data together.
  const ByteView payload = receive_header_ ? datagram->whole : datagram->data;
  // A payload too large for the receive buffer is reported as a read error instead of being
  // delivered.
  if (payload.size() > kIPXReceiveBufferSize) {
    if (OnErrorHappened) OnErrorHappened(*this, kIPXEventRead, 10040, WinsockErrorText(10040));
    return;
  }
  // The sender's address is handed over in sockaddr form, built from the header's source.
  if (OnReceiveData) OnReceiveData(*this, payload, IPXSockAddr(header.source));
}

}  // namespace tavrel::client
