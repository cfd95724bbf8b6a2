#pragma once
// What the remote-control host tests share: the one application object, a wait that keeps its
// events flowing, and a viewer of the link on a real socket.
#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>

#include <chrono>
#include <functional>
#include <string>

#include "remote/viewer_link.h"
#include "tests/support/qt_wait.h"

namespace tavrel::remote::test {

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "remote_host_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

inline bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  return test_support::WaitEvents(done, std::chrono::milliseconds(ms));
}

// A viewer of the link on a real socket to the host's port.
class SocketViewer {
 public:
  SocketViewer(quint16 port, const std::string& token, ViewerLink::Events events = {})
      : link_({token, "test-machine", "Tester"}, std::move(events)) {
    QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { Read(); });
    QObject::connect(&socket_, &QTcpSocket::connected, [this] { Flush(); });
    socket_.connectToHost(QHostAddress::LocalHost, port);
  }
  void Send(const TaggedRecord& r) {
    link_.Send(r);
    Flush();
  }
  // A Copy: the host's answer is taken only as the answer to it.
  void RequestClipboard() {
    link_.RequestClipboard();
    Flush();
  }
  void Flush() {
    if (socket_.state() != QAbstractSocket::ConnectedState) return;
    const Bytes out = link_.TakeOutgoing();
    if (!out.empty()) socket_.write(out.data(), static_cast<qint64>(out.size()));
    socket_.flush();
  }
  // A viewer that stops reading: Qt stops taking bytes from the kernel once one is held.
  void Pause() {
    paused_ = true;
    socket_.setReadBufferSize(1);
  }
  void Resume() {
    paused_ = false;
    socket_.setReadBufferSize(0);
    Read();
  }
  ViewerLink& link() { return link_; }
  QTcpSocket& socket() { return socket_; }

 private:
  void Read() {
    if (paused_) return;
    const QByteArray data = socket_.readAll();
    link_.Feed(ByteView(data.constData(), static_cast<std::size_t>(data.size())));
    Flush();
  }
  bool paused_ = false;
  ViewerLink link_;
  QTcpSocket socket_;
};

}  // namespace tavrel::remote::test
