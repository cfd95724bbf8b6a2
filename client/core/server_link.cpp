#include "client/core/server_link.h"

#include <utility>

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <QVariant>

#include "client/core/connecting.h"
#include "client/core/datagram_links.h"
#include "client/core/dispatcher.h"
#include "client/core/guard.h"
#include "client/core/socket_errors.h"
#include "protocol/line_framing.h"
#include "protocol/unique_id.h"

namespace tavrel::client {
namespace {

// Lines shorter than this never fill the component's line buffer.
constexpr std::int32_t kMinBufferSize = 64;

}  // namespace

ServerLink::ServerLink(ClientState& state, LinkState& link, SettingsAccess& settings, WindowServices& windows,
                       LinkWindow& main_window, SessionHandlers& session, Dispatcher& dispatcher,
                       Connecting& connecting, RecordSender& sender, LogWriter& log)
    : state_(state),
      link_(link),
      settings_(settings),
      windows_(windows),
      main_window_(main_window),
      session_(session),
      dispatcher_(dispatcher),
      connecting_(connecting),
      sender_(sender),
      log_(log),
      socket_(std::make_unique<QTcpSocket>()) {
  QTcpSocket* socket = socket_.get();
  socket->setReadBufferSize(kServerLinkReadBuffer);
  QObject::connect(socket, &QTcpSocket::connected, socket, [this] {
    connect_pending_ = false;
    was_connected_ = true;
    ++generation_;
    EndProgress();
    queued_ = written_ = 0;
    socket_->setSocketOption(QAbstractSocket::KeepAliveOption, keep_alive_ ? 1 : 0);
    socket_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, buffer_size_);
    socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, buffer_size_);
    // The server speaks at once, and handlers may pump the events: no line of it is handled until
    // the connect event, and with it our SessionAck, is done.
    const bool was_reading = reading_;
    reading_ = true;
    cTCPConnected(0, "Connected");
    reading_ = was_reading;
    if (!reading_ && socket_ && socket_->state() == QAbstractSocket::ConnectedState) ReadLines();
  });
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [this](QAbstractSocket::SocketError error) {
    // Errors of a link that is up end in its disconnect event; only a failed connect is news.
    if (!connect_pending_ || was_connected_) return;
    connect_pending_ = false;
    const int code = WinsockCode(error);
    cTCPConnected(code, SocketFailureText(code));
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [this] {
    if (!was_connected_) return;
    was_connected_ = false;
    cTCPDisconnected(0, "Disconnected");
  });
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { ReadLines(); });
  QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this](qint64 bytes) { Written(bytes); });
}

ServerLink::~ServerLink() {
  if (socket_) QObject::disconnect(socket_.get(), nullptr, nullptr, nullptr);
}

std::string ServerLink::Open(const TCPLinkSettings& settings) {
  Close();
  buffer_size_ = std::max(settings.buffer_size, kMinBufferSize);
  keep_alive_ = settings.keep_alive;
  lines_.set_max_line(static_cast<std::size_t>(buffer_size_));
  lines_.Clear();
  if (!settings.local_host.empty() || settings.local_port != 0) {
    QHostAddress local(QHostAddress::AnyIPv4);
    if (!settings.local_host.empty() && !local.setAddress(QString::fromStdString(settings.local_host)))
      return SocketFailureText(10049);
    // A base port in use must fail here, so the caller can try the next one.
    if (!socket_->bind(local, settings.local_port, QAbstractSocket::DontShareAddress)) {
      const std::string failure = SocketFailureText(WinsockCode(socket_->error()));
      socket_->abort();
      return failure;
    }
  }
  connect_pending_ = true;
  socket_->connectToHost(QString::fromStdString(settings.remote_host), settings.remote_port);
  return {};
}

bool ServerLink::Connected() const { return socket_->state() == QAbstractSocket::ConnectedState; }

void ServerLink::Close() {
  connect_pending_ = false;
  lines_.Clear();
  if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->abort();
  EndProgress();
  queued_ = written_ = 0;
}

std::uint16_t ServerLink::LocalPort() const { return socket_->localPort(); }

std::size_t ServerLink::held_bytes() const {
  return static_cast<std::size_t>(socket_->bytesAvailable()) + lines_.buffered();
}

void ServerLink::StatusMsg(std::string_view text) {
  Guarded(log_, "cStatusMsg", [&] { windows_.SetStatusText(text); });
}

void ServerLink::ReadLines() {
  // Handlers pump the events; lines that arrive meanwhile are read here, not re-entered.
  if (reading_) return;
  reading_ = true;
  while (true) {
    std::optional<Bytes> line = lines_.Next();
    if (!line) {
      // Read more only when no line is complete, so a fast server cannot pile up memory here.
      if (socket_->bytesAvailable() <= 0) break;
      const QByteArray more = socket_->readAll();
      lines_.Append(ByteView(more.constData(), static_cast<std::size_t>(more.size())));
      continue;
    }
    if (!line->empty()) cTCPDataIn(*line);
  }
  reading_ = false;
}

void ServerLink::cTCPDataIn(ByteView line) {
  Guarded(log_, "TFMain.cTCPDataIn", [&] {
    if (link_.closing) return;
    link_.indicators.receive = 1;
    negotiating_shown_ = false;  // the session's handshake says what happens from here
    // No pump after the line: it would run the timers and deletions the handlers posted, and a
    // window they free may be one whose handler is waiting under this read.
    dispatcher_.Receive(line, Transport::kTCP);
  });
}

bool ServerLink::SendLine(ByteView line) {
  if (!Connected()) return false;
  const qint64 written = socket_->write(line.data(), static_cast<qint64>(line.size()));
  if (written != static_cast<qint64>(line.size())) return false;
  queued_ += written;
  return true;
}

void ServerLink::Written(std::int64_t bytes) {
  written_ += bytes;
  while (!large_.empty() && written_ >= large_.front().end) large_.pop_front();
  if (large_.empty()) {
    EndProgress();
    return;
  }
  const LargeRecord& front = large_.front();
  const std::int64_t done = std::max<std::int64_t>(written_ - front.begin, 0);
  main_window_.SetProgress(static_cast<int>(done * 100 / std::max<std::int64_t>(front.end - front.begin, 1)));
}

void ServerLink::EndProgress() {
  large_.clear();
  if (!showing_progress_) return;
  showing_progress_ = false;
  main_window_.SetHourglass(false);
  main_window_.SetProgress(0);
}

void ServerLink::cOutStreamTCP(const TaggedRecord& record, std::int32_t code) {
  Guarded(log_, "cOutStreamTCP", [&] {
    if (!Connected()) return;
    Bytes text = record.bytes();
    const std::string packet_id = CreateUniqueID();
    if (packet_id.empty()) throw std::runtime_error("No packet id could be made");
    const std::size_t chunk_size = static_cast<std::size_t>(std::max(state_.start.TCPPacketSize, 1));
    if (text.empty() || !cEncryptNetSum(text, code, link_.cipher)) return;
    // Every line goes to the socket at once and the event loop writes them out: no handler
    // that sends waits in here while its window may close. A record of many lines shows the
    // hourglass and its progress until the socket has written it.
    const std::int64_t begin = queued_;
    const bool large = text.size() > chunk_size;
    ByteView rest(text);
    Bytes line;
    while (!rest.empty()) {
      const std::size_t n = NextChunkLength(rest, chunk_size);
      line.assign(packet_id);
      line.append(rest.substr(0, n));
      line.append(kEOL);
      rest.remove_prefix(n);
      if (!SendLine(line)) {
        Close();
        return;
      }
      link_.indicators.send = 1;
    }
    line.assign(packet_id);
    line.append(kEOL);
    if (!SendLine(line)) {
      Close();
      return;
    }
    // As much as the system takes now, so that a program ending soon after still sends it.
    socket_->flush();
    if (large && socket_->bytesToWrite() > 0) {
      large_.push_back({begin, queued_});
      if (!showing_progress_) {
        showing_progress_ = true;
        main_window_.SetHourglass(true);
      }
    }
  });
}

void ServerLink::cOutStreamAck() {
  Guarded(log_, "cOutStreamAck", [&] {
    sender_.cOutStream(TaggedRecord::WithMessage(kMsgSessionAck), {}, kCipherNone);
  });
}

bool ServerLink::bCanOutStream() {
  bool can = true;
  Guarded(log_, "bCanOutStream", [&] {
    if (state_.run.ServerMode && !Connected()) {
      settings_.cMessageDlg("You are not connected to a server at this time.  The Tavrel client is unable to communicate.");
      can = false;
    }
  });
  return can;
}

void ServerLink::cTCPConnected(int status_code, std::string_view /*description*/) {
  Guarded(log_, "TFMain.cTCPConnected", [&] {
    main_window_.SetHourglass(false);
    if (status_code != 0) {
      main_window_.ShowTCPStatus(false, "Disconnected");
      if (!state_.start.SendAndQuit) connecting_.StartReconnect();
      return;
    }
    const std::string& chosen = settings_.protocol().InterfaceAddress;
    link_.local_address = !chosen.empty() ? chosen : cGetIPAddress();
    link_.local_address_usable = IsUsableAddress(link_.local_address);
    link_.server_on_loopback = socket_->peerAddress().isLoopback();
    main_window_.ShowTCPStatus(true, "Connected      ");
    settings_.cShowTray(true);
    link_.indicators.unicast = 1;
    connecting_.StopReconnect();
    StatusMsg("Connected, negotiating ...");
    negotiating_shown_ = true;
    cOutStreamAck();
  });
}

void ServerLink::cTCPDisconnected(int /*status_code*/, std::string_view /*description*/) {
  Guarded(log_, "TFMain.cTCPDisconnected", [&] {
    link_.server_on_loopback = false;
    main_window_.ShowTCPStatus(false, "Disconnected");
    settings_.cShowTrayAnimation(DisconnectedTrayImages());
    session_.CloseSecurityNotice();
    // No step of the handshake stays on the status line beside the link shown down.
    if (std::exchange(negotiating_shown_, false)) StatusMsg("");
    session_.cLinkDown();
    if (!state_.run.CurrentLocationID.empty()) {
      const OptionsCache& options = settings_.options();
      if (options.BalloonEnable && !state_.policy.DisconnectBalloonDisabled) {
        main_window_.ShowBalloon("Tavrel", "Tavrel server disconnected.", BalloonIcon::kWarning,
                                 options.BalloonSeconds);
      }
      connecting_.StartReconnect();
    } else if (link_.dial_up_active) {
      connecting_.HangUp();
    }
  });
}

void ServerLink::cRASStatus(std::string_view status, std::string_view operation) {
  StatusMsg("Dialer: " + std::string(status) + " (" + std::string(operation) + ")");
}

void ServerLink::cRASError(std::string_view error) { StatusMsg("Dialer: " + std::string(error)); }

}  // namespace tavrel::client
