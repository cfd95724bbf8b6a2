#include "client/core/loopback_control.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QVariant>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "client/core/guard.h"
#include "protocol/datagram_framing.h"
#include "protocol/unique_id.h"

namespace tavrel::client {
namespace {

// The control socket only ever carries a handful of tiny packets.
constexpr PacketJoiner::Limits kControlLimits{64, 1024 * 1024};

bool LoopbackOrAny(std::string_view hex_address) {
  // Addresses as the kernel lists them: IPv4 in host (little-endian) order, IPv6 as four words.
  return hex_address == "0100007F" || hex_address == "00000000" ||
         hex_address == "00000000000000000000000000000000" ||
         hex_address == "0000000000000000FFFF00000100007F";
}

// True when every UDP socket on the port (bound to loopback or to any address) belongs
// to this process's user, and there is one: any local user can reach 127.0.0.1, but only
// another start by the same user may steer this client.
bool SenderIsOwnUser(std::uint16_t port) {
  bool found = false;
  const auto own = static_cast<unsigned long>(::getuid());
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits;
      unsigned long uid = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      unsigned long local_port = 0;
      try {
        local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
      } catch (const std::exception&) {
        continue;
      }
      if (local_port != port || !LoopbackOrAny(std::string_view(local).substr(0, colon))) continue;
      if (uid != own) return false;
      found = true;
    }
  }
  return found;
}

}  // namespace

LoopbackControl::LoopbackControl(ClientState& state, LogWriter& log, std::uint16_t port)
    : state_(state), log_(log), port_(port), joiner_(kControlLimits) {}

LoopbackControl::~LoopbackControl() = default;

void LoopbackControl::cInitUDPC() {
  Guarded(log_, "cInitUDPC", [&] {
    if (!socket_) {
      socket_ = std::make_unique<QUdpSocket>();
      QObject::connect(socket_.get(), &QUdpSocket::readyRead, [this] { OnReadyRead(); });
    }
    socket_->abort();
    const QHostAddress loopback(QHostAddress::LocalHost);
    // Never shared: a second client must not bind the port a running one holds.
    if (!socket_->bind(loopback, port_, QAbstractSocket::DontShareAddress)) {
      socket_->abort();
      if (!socket_->bind(loopback, 0, QAbstractSocket::DontShareAddress)) return;
    }
    const int buffer = state_.start.UDPBufferSize;
    socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, buffer);
    socket_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, buffer);
  });
}

void LoopbackControl::cInitMacroLinks() {
  state_.run.NormalStart = false;
  try {
    TaggedRecord record = TaggedRecord::WithMessage(kMacroLink);
    record.AddString(kTagMacroId, state_.start.MacroName);
    SendToOwnClient(record);
  } catch (...) {
  }
}

void LoopbackControl::cInitUnloadExisting() {
  state_.run.NormalStart = false;
  try {
    SendToOwnClient(TaggedRecord::WithMessage(kUnloadExisting));
  } catch (...) {
  }
}

void LoopbackControl::SendToOwnClient(const TaggedRecord& record) {
  // A request nobody of ours hears would do nothing: the start says so and ends in failure.
  std::string failure;
  if (!active()) {
    failure = "The control socket could not be opened.";
  } else if (local_port() == port_) {
    failure = std::string(kNotRunningText);
  } else if (!SenderIsOwnUser(port_)) {
    failure = std::string(kOtherUsersClientText);
  } else if (!cOutStreamUDPC(record, "127.0.0.1")) {
    failure = "The request could not be sent to the running Tavrel.";
  }
  if (failure.empty()) return;
  state_.run.ControlFailure = failure;
  std::fprintf(stderr, "Tavrel: %s\n", failure.c_str());
}

bool LoopbackControl::AlreadyRunning() {
  bool running = false;
  Guarded(log_, "AlreadyRunning:Boolean", [&] {
    auto result = lock_.Acquire(kInstanceMutex);
    if (result == platform::NamedLock::Result::kUnavailable) result = lock_.Acquire(kInstanceMutexFallback);
    if (result == platform::NamedLock::Result::kUnavailable)
      throw std::runtime_error("The single-instance lock could not be made");
    running = result == platform::NamedLock::Result::kAlreadyHeld;
  });
  return running;
}

void LoopbackControl::cInitAlreadyRunning() {
  Guarded(log_, "cInitAlreadyRunning", [&] {
    state_.run.AlreadyRunningFlag = AlreadyRunning();
    const StartSettings& s = state_.start;
    if (s.SendAndQuit || !state_.run.AlreadyRunningFlag || s.AllowSecondInstance) return;
    if (!s.SuppressMessages && handlers_.message_box) handlers_.message_box(kAlreadyRunningText);
    state_.run.NormalStart = false;
  });
}

void LoopbackControl::ReleaseMutex() { lock_.Release(); }

void LoopbackControl::Close() {
  if (socket_) {
    socket_->disconnect();
    socket_->abort();
    socket_.reset();
  }
  joiner_.Clear();
}

bool LoopbackControl::active() const { return socket_ && socket_->state() == QAbstractSocket::BoundState; }

std::uint16_t LoopbackControl::local_port() const { return socket_ ? socket_->localPort() : 0; }

bool LoopbackControl::cOutStreamUDPC(const TaggedRecord& record, std::string_view address) {
  bool sent = false;
  Guarded(log_, "cOutStreamUDPC", [&] {
    if (!active()) return;
    Bytes packet = record.bytes();
    if (!cEncryptNetSum(packet, kCipherFixedStream, ciphers_)) return;
    const std::string packet_id = CreateUniqueID();
    if (packet_id.empty()) throw std::runtime_error("No packet id could be made");
    const QHostAddress destination(QString::fromStdString(std::string(address)));
    for (const Bytes& datagram : DatagramFragment(packet, packet_id)) {
      bool out = false;
      for (int attempt = 0; attempt < kDatagramTries && !out; ++attempt) {
        const qint64 written = socket_ ? socket_->writeDatagram(datagram.data(), static_cast<qint64>(datagram.size()),
                                                               destination, port_)
                                       : -1;
        out = written == static_cast<qint64>(datagram.size());
        QCoreApplication::processEvents();
      }
      if (!out) return;  // the rest of the packet is not sent
    }
    sent = true;
  });
  return sent;
}

void LoopbackControl::OnReadyRead() {
  Guarded(log_, "TFMain.cUDPCDataIn", [&] {
    while (socket_ && socket_->hasPendingDatagrams()) {
      const QNetworkDatagram datagram = socket_->receiveDatagram();
      if (handlers_.closing && handlers_.closing()) continue;
      bool is_ipv4 = false;
      const quint32 source = datagram.senderAddress().toIPv4Address(&is_ipv4);
      if (!is_ipv4 || source != QHostAddress(QHostAddress::LocalHost).toIPv4Address()) continue;
      const int port = datagram.senderPort();
      if (port <= 0 || !SenderIsOwnUser(static_cast<std::uint16_t>(port))) continue;
      const QByteArray data = datagram.data();
      const auto line = SplitPacketLine(ByteView(data.constData(), static_cast<std::size_t>(data.size())));
      if (!line) continue;
      if (auto packet = joiner_.Add(line->id, line->chunk)) Dispatch(*packet);
    }
  });
}

void LoopbackControl::Dispatch(const Bytes& packet) {
  OpenedPacket opened = OpenPacket(packet, ciphers_);
  if (opened.status != OpenedPacket::Status::kOk) return;
  const TaggedRecord record(std::move(opened.record));
  switch (record.MessageNumber()) {
    case kUnloadExisting:
      if (handlers_.unload) handlers_.unload();
      break;
    case kMacroLink:
      if (handlers_.macro_link) handlers_.macro_link(record);
      break;
    default:
      break;  // nothing else is taken on this socket
  }
}

}  // namespace tavrel::client
