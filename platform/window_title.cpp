#include "platform/window_title.h"

#include <QLocalServer>
#include <QLocalSocket>

#include "platform/runtime_folder.h"

namespace tavrel::platform {
namespace {

constexpr int kConnectWaitMs = 500;

// The user's own runtime folder, where no other user can put a name first; empty without one.
QString Folder() { return QString::fromStdString(UserRuntimeFolder().path); }

bool Answers(const QString& path) {
  if (path.isEmpty()) return false;
  QLocalSocket socket;
  socket.connectToServer(path);
  return socket.waitForConnected(kConnectWaitMs);
}

}  // namespace

QString WindowTitleSocketPath(const QString& title) {
  // Titles hold blanks and dots; the file name keeps letters and digits only, hex for the rest.
  QString name = QStringLiteral("tavrel-window-");
  for (const QChar c : title) {
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) name += c;
    else name += QStringLiteral("_%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
  }
  const QString folder = Folder();
  return folder.isEmpty() ? QString() : folder + u'/' + name;
}

bool WindowWithTitleExists(const QString& title) { return Answers(WindowTitleSocketPath(title)); }

bool SendToWindowWithTitle(const QString& title, const QByteArray& line) {
  const QString path = WindowTitleSocketPath(title);
  if (path.isEmpty()) return false;
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(kConnectWaitMs)) return false;
  socket.write(line + '\n');
  if (!socket.waitForBytesWritten(kConnectWaitMs)) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kConnectWaitMs);
  return true;
}

WindowTitleBeacon::WindowTitleBeacon(const QString& title, QObject* parent) : QObject(parent) {
  const QString path = WindowTitleSocketPath(title);
  // A file left by a program that ended without cleaning up answers nobody and may go; a live
  // one stays with its owner.
  if (path.isEmpty() || Answers(path)) return;
  QLocalServer::removeServer(path);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) return;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // Lines; a peer that sends one word without a line end is served when it goes.
        while (peer->canReadLine()) Deliver(peer->readLine(4096));
        if (peer->bytesAvailable() > 4096) peer->abort();
      });
      connect(peer, &QLocalSocket::disconnected, this, [this, peer] {
        if (peer->bytesAvailable() > 0) Deliver(peer->readAll());
      });
    }
  });
}

void WindowTitleBeacon::Deliver(const QByteArray& data) {
  const QByteArray line = data.trimmed();
  if (line.isEmpty()) return;
  if (line == "SHOW") emit showRequested();
  else emit messageReceived(line);
}

WindowTitleBeacon::~WindowTitleBeacon() {
  if (server_ != nullptr) server_->close();
}

bool WindowTitleBeacon::listening() const { return server_ != nullptr && server_->isListening(); }

}  // namespace tavrel::platform
