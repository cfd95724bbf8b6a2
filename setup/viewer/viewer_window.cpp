#include "setup/viewer/viewer_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTimer>
#include <QUdpSocket>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "platform/screen_reader_names.h"
#include "platform/settings_store.h"
#include "platform/socket_owner.h"
#include "platform/window_place.h"
#include "platform/window_title.h"
#include "protocol/date_time.h"
#include "protocol/log_text.h"
#include "protocol/log_writer.h"
#include "protocol/viewer_channel.h"
#include "ui_viewer_window.h"
#include "wizard/frame/wizard_frame.h"

namespace tavrel::setup {
namespace {

// How often a viewer without the server's channel looks for it again.
constexpr int kChannelRetryMs = 2000;
// The channel lines whose datagrams may still come.
constexpr std::size_t kRememberedChannelLines = 4096;

const QColor kHeaderColour(Qt::white);
const QColor kTextColour(0xC0, 0xC0, 0xC0);  // silver

QString ConsoleFamily() {
  const QStringList families = QFontDatabase::families();
  if (families.contains(QStringLiteral("Verdana"))) return QStringLiteral("Verdana");
  if (families.contains(QStringLiteral("MS Sans Serif"))) return QStringLiteral("MS Sans Serif");
  return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

}  // namespace

TFMain::TFMain(std::string log_path)
    : ui_(std::make_unique<Ui::TFMain>()),
      log_(std::make_unique<LogWriter>(std::move(log_path), std::string("Tavrel (") + TAVREL_VERSION_TEXT + "): ")) {
  ui_->setupUi(this);
  NameUnnamedParts(*this);
  // FormCreate: the tray picture; the icon shows once start-up has finished.
  setWindowIcon(QIcon(QStringLiteral(":/setup/tavrel-viewer.svg")));
  tray_menu_ = new QMenu(this);
  QAction* exit = tray_menu_->addAction(QStringLiteral("&Exit"));
  exit->setObjectName(QStringLiteral("PMExit"));
  connect(exit, &QAction::triggered, this, &TFMain::PMExitClick);
  tray_ = new QSystemTrayIcon(windowIcon(), this);
  tray_->setObjectName(QStringLiteral("Tray1"));
  tray_->setContextMenu(tray_menu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) {
      showNormal();
      raise();
      activateWindow();
    }
  });
  connect(ui_->BClear, &QAction::triggered, this, &TFMain::BClearClick);

  QPalette palette = ui_->Console->palette();
  palette.setColor(QPalette::Base, Qt::black);
  palette.setColor(QPalette::Text, kTextColour);
  ui_->Console->setPalette(palette);
  FormatConsole();
  ui_->Console->setStyleSheet(QStringLiteral("QTextEdit#Console { background: black; }"));
}

TFMain::~TFMain() = default;

void TFMain::cWriteLog(std::string_view text) { log_->cWriteLog(text); }

bool TFMain::Initialize(std::span<const std::string> arguments, MessageHook show_message) {
  try {
    // cInitOneInstance
    if (one_instance_.Acquire(kViewerMutex) == platform::NamedLock::Result::kAlreadyHeld) {
      const QString text = QString::fromLatin1(kViewerAlreadyRunning);
      if (show_message) show_message(text);
      else QMessageBox::information(nullptr, QString::fromLatin1(kViewerTitle), text);
      return false;
    }
    cInitScreenFonts();
    commands_ = cInitCommands(arguments);
    cInitProtocol();
    setWindowTitle(QString::fromLatin1(kViewerTitle));
    tray_->setToolTip(QString::fromLatin1(kViewerTitle));
    if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();
    beacon_ = new platform::WindowTitleBeacon(QString::fromLatin1(kViewerTitle), this);
    connect(beacon_, &platform::WindowTitleBeacon::showRequested, this, [this] {
      showNormal();
      raise();
      activateWindow();
    });
    RestoreSettings();
    return true;
  } catch (const std::exception& e) {
    cWriteLog(ExceptionText(e.what(), "Initialize"));
    return true;
  }
}

void TFMain::cInitScreenFonts() {
  wizard::InitScreenFonts(this);
  ui_->BarTools->setFont(font());
  QFont console(ConsoleFamily());
  console.setPointSize(8);
  ui_->Console->document()->setDefaultFont(console);
}

void TFMain::cInitProtocol() {
  listener_ = new QUdpSocket(this);
  // Only this machine's server writes to the viewer; the port is not shared, so no other user's
  // program bound beside it takes the server's datagrams away.
  if (!listener_->bind(QHostAddress::LocalHost, static_cast<quint16>(commands_.port), QAbstractSocket::DontShareAddress)) {
    const std::string error = listener_->errorString().toStdString();
    cWriteLog(ExceptionText(error, "cInitProtocol"));
    // An empty window would look like a quiet server.
    cInServerMsg("The viewer cannot listen on 127.0.0.1:" + std::to_string(commands_.port) + " (" + error +
                 "), so no lines of the server can be shown here.");
    return;
  }
  // Each line is two datagrams, and the system counts each at several times its bytes: a
  // stopping server's burst of lines would overflow 8 KB while the window paints.
  listener_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kViewerReceiveBuffer);
  listener_->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kViewerSocketBuffer);
  connect(listener_, &QUdpSocket::readyRead, this, &TFMain::ReadPendingDatagrams);
  channel_timer_ = new QTimer(this);
  channel_timer_->setInterval(kChannelRetryMs);
  connect(channel_timer_, &QTimer::timeout, this, &TFMain::ConnectChannel);
  channel_timer_->start();
  ConnectChannel();
}

void TFMain::ConnectChannel() {
  if (channel_.valid() || listening_port() == 0) return;
  bool nobody = false;
  auto connection = platform::ConnectChannel(ViewerChannelAddress(listening_port()), nobody, false);
  if (!connection) return;
  const uid_t owner = connection->second.uid;
  if (std::find(trusted_senders_.begin(), trusted_senders_.end(), owner) == trusted_senders_.end()) {
    if (refused_channel_users_.size() < 64 && refused_channel_users_.insert(owner).second) {
      cWriteLog("Security: The viewer channel " + ViewerChannelAddress(listening_port()) + " is held by user " +
                std::to_string(owner) + "; it is not read.");
    }
    return;
  }
  channel_ = std::move(connection->first);
  channel_notifier_ = new QSocketNotifier(channel_.fd(), QSocketNotifier::Read, this);
  connect(channel_notifier_, &QSocketNotifier::activated, this, &TFMain::ReadChannel);
}

void TFMain::CloseChannel() {
  if (channel_notifier_ != nullptr) {
    channel_notifier_->setEnabled(false);
    channel_notifier_->deleteLater();
    channel_notifier_ = nullptr;
  }
  channel_.Reset();
}

void TFMain::ReadChannel() {
  if (!channel_.valid()) return;
  try {
    Bytes& message = channel_buffer_;
    message.resize(kPacketIdLength + kMaxRecordSize);
    while (channel_.valid()) {
      const ssize_t n = ::recv(channel_.fd(), message.data(), message.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The server went (or does not let this user read): the datagrams serve until it is back.
      if (n <= 0) return CloseChannel();
      const auto size = static_cast<std::size_t>(n);
      if (size <= kPacketIdLength || size > message.size()) continue;
      Bytes id = message.substr(0, kPacketIdLength);
      if (channel_ids_.insert(id).second) {
        channel_order_.push_back(std::move(id));
        if (channel_order_.size() > kRememberedChannelLines) {
          channel_ids_.erase(channel_order_.front());
          channel_order_.pop_front();
        }
      }
      if (auto text = cDispatch(message.substr(kPacketIdLength, size - kPacketIdLength))) cInServerMsg(*text);
    }
  } catch (const std::exception& e) {
    cWriteLog(ExceptionText(e.what(), "ReadChannel"));
  }
}

bool TFMain::FromChannel(ByteView datagram) {
  if (channel_ids_.empty() || datagram.size() < kPacketIdLength) return false;
  const Bytes id(datagram.substr(0, kPacketIdLength));
  const auto found = channel_ids_.find(id);
  if (found == channel_ids_.end()) return false;
  // The end of the line: its id is of no more use (its place in the order goes in its turn).
  if (datagram.size() == kPacketIdLength) channel_ids_.erase(found);
  return true;
}

int TFMain::listening_port() const {
  return listener_ != nullptr && listener_->state() == QAbstractSocket::BoundState ? listener_->localPort() : 0;
}

void TFMain::ReadPendingDatagrams() {
  // The channel's lines went before their datagrams: all of them are known by now.
  ReadChannel();
  while (listener_->hasPendingDatagrams()) {
    const QNetworkDatagram datagram = listener_->receiveDatagram();
    const QByteArray data = datagram.data();
    const ByteView bytes(data.constData(), static_cast<std::size_t>(data.size()));
    if (FromChannel(bytes)) continue;
    // Any local user can send to the port: only the server's datagrams are read.
    if (!FromTrustedSender(static_cast<quint16>(datagram.senderPort()))) continue;
    cUDPDataIn(bytes);
  }
}

bool TFMain::FromTrustedSender(quint16 port) {
  // The lines of a socket that closed wait here a little longer than the socket: their owner is
  // the one last seen at that port, for so long after it went.
  constexpr auto kGoneSocketMemory = std::chrono::seconds(10);
  const auto now = std::chrono::steady_clock::now();
  const std::optional<uid_t> owner = platform::UdpSocketOwner(port);
  if (owner && std::find(trusted_senders_.begin(), trusted_senders_.end(), *owner) != trusted_senders_.end()) {
    trusted_ports_[port].reset();
    return true;
  }
  if (const auto known = trusted_ports_.find(port); known != trusted_ports_.end()) {
    if (!owner) {
      if (!known->second) known->second = now;
      if (now - *known->second < kGoneSocketMemory) return true;
    }
    trusted_ports_.erase(known);
  }
  // A bounded memory of the ports already reported keeps a flood from filling the log.
  constexpr std::size_t kReportedPorts = 64;
  if (refused_ports_.size() < kReportedPorts && refused_ports_.insert(port).second) {
    cWriteLog("Security: Datagrams from " + (owner ? "user " + std::to_string(*owner) : std::string("an unknown socket")) +
              " at 127.0.0.1:" + std::to_string(port) + " were dropped.");
  }
  return false;
}

void TFMain::cUDPDataIn(ByteView datagram) {
  try {

    if (auto record = reassembly_.cUDPDataIn(datagram)) {
      if (auto text = cDispatch(std::move(*record))) cInServerMsg(*text);
    }
  } catch (const std::exception& e) {
    cWriteLog(ExceptionText(e.what(), "cUDPDataIn"));
  }
}

void TFMain::cInServerMsg(const std::string& text) {
  try {
    QTextDocument* document = ui_->Console->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    if (entries_ > 0) cursor.insertBlock();
    QTextCharFormat header;
    header.setForeground(kHeaderColour);
    QTextCharFormat body;
    body.setForeground(kTextColour);
    const std::string stamp = "[" + FormatLogTime(std::chrono::system_clock::now()) + "] ";
    cursor.insertText(QString::fromStdString(stamp), header);
    // One entry is one paragraph, so that the oldest can go by paragraphs: any local user may
    // send to the port, and no text breaks a line or turns what follows it around.
    const std::string shown = EscapeControls(text);
    cursor.insertText(QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size())), body);
    ++entries_;
    while (entries_ > commands_.max_lines && entries_ > 0) {
      QTextCursor first(document->firstBlock());
      if (document->blockCount() > 1) {
        first.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
      } else {
        first.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
      }
      first.removeSelectedText();
      --entries_;
    }
    QScrollBar* bar = ui_->Console->verticalScrollBar();
    bar->setValue(bar->maximum());
  } catch (const std::exception& e) {
    cWriteLog(ExceptionText(e.what(), "cInServerMsg"));
  }
}

QStringList TFMain::EntryTexts() const {
  QStringList texts;
  if (entries_ == 0) return texts;
  for (QTextBlock block = ui_->Console->document()->firstBlock(); block.isValid(); block = block.next()) {
    QString text = block.text();
    text.replace(QChar::LineSeparator, u'\n');
    texts << text;
  }
  return texts;
}

void TFMain::BClearClick() {
  ui_->Console->clear();
  entries_ = 0;
  FormatConsole();
}

void TFMain::FormatConsole() {
  QTextFrameFormat margins = ui_->Console->document()->rootFrame()->frameFormat();
  margins.setMargin(0);
  margins.setLeftMargin(2);
  margins.setRightMargin(2);
  margins.setTopMargin(5);
  ui_->Console->document()->rootFrame()->setFrameFormat(margins);
}

void TFMain::PMExitClick() {
  exiting_ = true;
  close();
}

void TFMain::closeEvent(QCloseEvent* event) {
  // The close box hides the window to the tray; without a tray it could never come back, so
  // there it ends the program.
  if (!exiting_ && QSystemTrayIcon::isSystemTrayAvailable() && tray_->isVisible()) {
    event->ignore();
    hide();
    return;
  }
  SaveSettings();
  tray_->hide();
  one_instance_.Release();
  event->accept();
  QApplication::quit();
}

void TFMain::RestoreSettings() {
  const auto store = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  const auto left = store.ReadInteger(kViewerSettingsKey, "Left");
  const auto top = store.ReadInteger(kViewerSettingsKey, "Top");
  const auto width = store.ReadInteger(kViewerSettingsKey, "Width");
  const auto height = store.ReadInteger(kViewerSettingsKey, "Height");
  if (!left || !top || !width || !height || *width < 100 || *height < 80) return;
  // The saved place is the client area's; a window saved on a larger screen, or one that is gone,
  // comes back whole on this one.
  resize(*width, *height);
  platform::PlaceOnScreen(*this, QPoint(*left, *top), platform::SavedCorner::kClientArea);
}

void TFMain::SaveSettings() {
  auto store = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  const QRect g = geometry();
  store.WriteInteger(kViewerSettingsKey, "Left", g.x());
  store.WriteInteger(kViewerSettingsKey, "Top", g.y());
  store.WriteInteger(kViewerSettingsKey, "Width", g.width());
  store.WriteInteger(kViewerSettingsKey, "Height", g.height());
}

}  // namespace tavrel::setup
