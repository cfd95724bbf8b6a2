#include "client/core/loopback_control.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QUdpSocket>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "client/core/client_policy.h"
#include "client/core/guard.h"
#include "platform/window_title.h"
#include "protocol/datagram_framing.h"
#include "protocol/unique_id.h"

namespace tavrel::client {
namespace {

// The control socket only ever carries a handful of tiny packets.
constexpr PacketJoiner::Limits kControlLimits{64, 1024 * 1024};
// A start's connection lasts as long as its few packets; more at once are none of ours.
constexpr std::size_t kMaxChannelConnections = 8;
constexpr char kNotSentText[] = "The request could not be sent to the running Tavrel.";

}  // namespace

std::uint16_t ControlPortFromEnvironment() {
  if (const char* port = std::getenv("TAVREL_CONTROL_PORT"); port != nullptr && *port != '\0') {
    const long value = std::strtol(port, nullptr, 10);
    if (value > 0 && value <= 65535) return static_cast<std::uint16_t>(value);
  }
  return kLoopbackControlPort;
}

LoopbackControl::LoopbackControl(ClientState& state, LogWriter& log, std::uint16_t port)
    : state_(state), log_(log), port_(port), joiner_(kControlLimits) {}

LoopbackControl::~LoopbackControl() { Close(); }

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
    if (!SendToOwnClient(TaggedRecord::WithMessage(kUnloadExisting))) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kUnloadWaitSeconds);
    while (ClientRunning()) {
      if (std::chrono::steady_clock::now() >= until) {
        Fail(std::string(kDidNotCloseText));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (...) {
  }
}

void LoopbackControl::cInitOwnChannel() {
  Guarded(log_, "cInitOwnChannel", [&] {
    if (!lock_.held() || channel_.listening()) return;
    beacon_ = std::make_unique<platform::WindowTitleBeacon>(QString::fromLatin1(kMainWindowTitle));
    QObject::connect(beacon_.get(), &platform::WindowTitleBeacon::showRequested, [this] {
      if (handlers_.bring_forward && !(handlers_.closing && handlers_.closing())) handlers_.bring_forward();
    });
    const std::string channel = ChannelName(port_, lock_.path());
    if (!channel_.Listen(channel)) throw std::runtime_error("The control channel " + channel + " cannot be made");
    channel_notifier_ = std::make_unique<QSocketNotifier>(channel_.fd(), QSocketNotifier::Read);
    QObject::connect(channel_notifier_.get(), &QSocketNotifier::activated, [this] { OnChannelConnection(); });
  });
}

std::string LoopbackControl::ChannelName(std::uint16_t port, const std::string& lock_path) {
  // Beside the lock, in the user's own folder, where no one else can make the name.
  return std::filesystem::path(lock_path).parent_path().string() + "/tavrel-control-" + std::to_string(port);
}

std::string LoopbackControl::FolderChannelName(std::uint16_t port) {
  platform::NamedLock probe;
  return TakeLock(probe) == platform::NamedLock::Result::kUnavailable ? std::string() : ChannelName(port, probe.path());
}

std::vector<Bytes> LoopbackControl::Datagrams(const TaggedRecord& record) {
  Bytes packet = record.bytes();
  if (!cEncryptNetSum(packet, kCipherFixedStream, ciphers_)) return {};
  const std::string packet_id = CreateUniqueID();
  if (packet_id.empty()) throw std::runtime_error("No packet id could be made");
  return DatagramFragment(packet, packet_id);
}

std::string LoopbackControl::ForwardToOwnClient(const TaggedRecord& record) {
  // Only the client holding this start's lock is its own; another folder's client, which may
  // hold the control port, must not hear it.
  platform::NamedLock probe;
  if (const auto held = TakeLock(probe); held != platform::NamedLock::Result::kAlreadyHeld) {
    // Without a folder of the user's own there is no lock to find a client by: that is the why.
    return held == platform::NamedLock::Result::kUnavailable && !probe.refusal().empty() ? probe.refusal()
                                                                                        : std::string(kNotRunningText);
  }
  const std::vector<Bytes> datagrams = Datagrams(record);
  if (datagrams.empty()) return kNotSentText;
  switch (platform::SendOnUserChannel(ChannelName(port_, probe.path()), datagrams)) {
    case platform::ChannelSend::kSent:
      return {};
    case platform::ChannelSend::kOtherUser:
      return std::string(kOtherUsersClientText);
    case platform::ChannelSend::kNobody:
    case platform::ChannelSend::kFailed:
      break;
  }
  return kNotSentText;
}

bool LoopbackControl::SendToOwnClient(const TaggedRecord& record) {
  // A request nobody of ours hears would do nothing: the start says so and ends in failure.
  const std::string failure = ForwardToOwnClient(record);
  if (failure.empty()) return true;
  Fail(failure);
  return false;
}

void LoopbackControl::Fail(const std::string& why) {
  state_.run.ControlFailure = why;
  std::fprintf(stderr, "Tavrel: %s\n", why.c_str());
}

platform::NamedLock::Result LoopbackControl::TakeLock(platform::NamedLock& lock) {
  const auto result = lock.Acquire(kInstanceMutex);
  return result == platform::NamedLock::Result::kUnavailable ? lock.Acquire(kInstanceMutexFallback) : result;
}

bool LoopbackControl::ClientRunning() {
  platform::NamedLock probe;
  return TakeLock(probe) == platform::NamedLock::Result::kAlreadyHeld;
}

bool LoopbackControl::AlreadyRunning() {
  bool running = false;
  Guarded(log_, "AlreadyRunning:Boolean", [&] {
    const auto result = TakeLock(lock_);
    if (result == platform::NamedLock::Result::kUnavailable) {
      // A folder another user made or may write to is never used: this start runs without the
      // lock (and its channel) rather than let that user hold or answer them, and says so.
      const std::string why =
          lock_.refusal().empty() ? std::string("The single-instance lock could not be made") : lock_.refusal();
      std::fprintf(stderr, "Tavrel: %s\n", why.c_str());
      throw std::runtime_error(why);
    }
    running = result == platform::NamedLock::Result::kAlreadyHeld;
  });
  return running;
}

void LoopbackControl::cInitAlreadyRunning() {
  Guarded(log_, "cInitAlreadyRunning", [&] {
    state_.run.AlreadyRunningFlag = AlreadyRunning();
    const StartSettings& s = state_.start;
    if (s.SendAndQuit || !state_.run.AlreadyRunningFlag || s.AllowSecondInstance) return;
    // The running client's window comes forward (from the task bar, the tray or behind others).
    platform::SendToWindowWithTitle(QString::fromLatin1(kMainWindowTitle), "SHOW");
    if (!s.SuppressMessages && handlers_.message_box) handlers_.message_box(kAlreadyRunningText);
    state_.run.NormalStart = false;
  });
}

void LoopbackControl::ReleaseMutex() { lock_.Release(); }

void LoopbackControl::Close() {
  beacon_.reset();
  connections_.clear();
  channel_notifier_.reset();
  channel_.Close();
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
    const std::vector<Bytes> datagrams = Datagrams(record);
    if (datagrams.empty()) return;
    const QHostAddress destination(QString::fromStdString(std::string(address)));
    for (const Bytes& datagram : datagrams) {
      bool out = false;
      for (int attempt = 0; attempt < kDatagramTries && !out; ++attempt) {
        const qint64 written = socket_ ? socket_->writeDatagram(datagram.data(), static_cast<qint64>(datagram.size()),
                                                               destination, port_)
                                       : -1;
        out = written == static_cast<qint64>(datagram.size());
        if (pumping_) QCoreApplication::processEvents();
      }
      if (!out) return;  // the rest of the packet is not sent
    }
    sent = true;
  });
  return sent;
}

void LoopbackControl::OnReadyRead() {
  // A datagram names no sender the kernel vouches for: any local user can send one from a port
  // this user holds, or holds a moment later. Nothing that comes here is obeyed; the user's own
  // starts come on the channel.
  Guarded(log_, "TFMain.cUDPCDataIn", [&] {
    while (socket_ && socket_->hasPendingDatagrams()) socket_->readDatagram(nullptr, 0);
  });
}

void LoopbackControl::OnChannelConnection() {
  Guarded(log_, "TFMain.cUDPCDataIn", [&] {
    std::erase_if(connections_, [](const ChannelConnection& c) { return !c.socket.valid(); });
    while (auto connection = channel_.AcceptOwn()) {
      if (connections_.size() >= kMaxChannelConnections) continue;  // dropped
      const int fd = connection->fd();
      auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
      QObject::connect(notifier.get(), &QSocketNotifier::activated, [this, fd] { OnChannelReadable(fd); });
      connections_.push_back({std::move(*connection), std::move(notifier)});
    }
  });
}

void LoopbackControl::OnChannelReadable(int fd) {
  Guarded(log_, "TFMain.cUDPCDataIn", [&] {
    const auto at = [&] {
      return std::find_if(connections_.begin(), connections_.end(),
                          [fd](const ChannelConnection& c) { return c.socket.fd() == fd; });
    };
    bool ended = false;
    while (!ended) {
      auto found = at();
      if (found == connections_.end()) return;
      const auto datagram = platform::ReceivePacket(found->socket, ended);
      if (!datagram) break;
      if (!(handlers_.closing && handlers_.closing())) Take(*datagram);
    }
    if (!ended) return;
    auto found = at();
    if (found == connections_.end()) return;
    // This notifier is the one signalling: it is let go with the next connection, or on close.
    found->notifier->setEnabled(false);
    found->socket.Reset();
  });
}

void LoopbackControl::Take(ByteView datagram) {
  const auto line = SplitPacketLine(datagram);
  if (!line) return;
  if (auto packet = joiner_.Add(line->id, line->chunk)) Dispatch(*packet);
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
