// The viewer window against a scripted host on a real loopback socket (offscreen): the address
// and its default port, the encoding button a host names, input locked by Controls, Tab as one
// keystroke for the host, stretched clicks, and the status when the host goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAction>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include "protocol/line_framing.h"
#include "remote/link_frames.h"
#include "remote/link_messages.h"
#include "remote/program/viewer_window.h"

using namespace tavrel;
using namespace tavrel::remote;

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "viewer_window_test";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never destroyed: the platform's statics are gone by the time exit would run its destructor.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

bool WaitFor(const std::function<bool()>& done, int ms = 15000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A host that admits every viewer and describes a 200 x 100 screen.
class ScriptedHost {
 public:
  explicit ScriptedHost(std::int32_t encoding, quint16 port = 0) : encoding_(encoding) {
    server_.listen(QHostAddress::LocalHost, port);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      socket_ = server_.nextPendingConnection();
      lines_ = std::make_unique<LineReader>(kMaxLineLength);
      frames_ = std::make_unique<FrameReader>(
          FrameReader::Handlers{.on_message = [this](Bytes r) { OnRecord(r); }, .on_update = {}}, false);
      QObject::connect(socket_, &QTcpSocket::readyRead, [this] {
        const QByteArray d = socket_->readAll();
        lines_->Feed(ByteView(d.constData(), static_cast<std::size_t>(d.size())), [this](ByteView l) { frames_->OnLine(l); });
      });
      TaggedRecord c = TaggedRecord::WithMessage(kViewerConnect);
      c.AddString(kTagHostMachine, "host");
      Send(c);
    });
  }
  quint16 port() const { return server_.serverPort(); }
  void Send(const TaggedRecord& r) {
    const Bytes lines = FrameRecord(r);
    socket_->write(lines.data(), static_cast<qint64>(lines.size()));
  }
  void Drop() { socket_->disconnectFromHost(); }
  // Numbers of the records received after the viewer started viewing.
  std::vector<LinkFields> input;
  bool identified = false;
  std::string password;

 private:
  void OnRecord(const Bytes& r) {
    const LinkFields f = LinkFields::Read(r, true);
    if (f.number() == kViewerIdentify) {
      identified = true;
      password = f.String(kTagViewerPassword);
      Send(TaggedRecord::WithMessage(kViewerApproved));
    } else if (f.number() == kViewerParameters) {
      TaggedRecord p = TaggedRecord::WithMessage(kViewerParameters);
      p.AddInteger(kTagScreenWidth, 200).AddInteger(kTagScreenHeight, 100).AddInteger(kTagBytesPerPixel, 4).AddInteger(kTagBitsPerPixel, 32);
      AddByte(p, kTagPixelFormat, kPixelFormat32);
      p.AddInteger(kTagScreenEncoding, encoding_);
      Send(p);
    } else if (f.number() >= kMousePos && f.number() <= kMouseDelta) {
      input.push_back(f);
    }
  }
  std::int32_t encoding_;
  QTcpServer server_;
  QTcpSocket* socket_ = nullptr;
  std::unique_ptr<LineReader> lines_;
  std::unique_ptr<FrameReader> frames_;
};

struct Rig {
  explicit Rig(const std::string& address, int baseport) {
    App();
    switches.password = "secret-token";
    switches.baseport = baseport;
    switches.connect = address;
    window = new ViewerWindow({&switches, "viewer-pc", [this](std::string_view l) { log.emplace_back(l); }});
    window->show();
    window->BConnectClick();
  }
  ~Rig() { delete window; }
  QAction* Action(const char* name) { return window->findChild<QAction*>(name); }
  RemSwitches switches;
  std::vector<std::string> log;
  QPointer<ViewerWindow> window;
};

}  // namespace

TEST(ViewerWindow, AddressWithoutPortOrPortZeroUsesTheBasePort) {
  App();
  for (const char* suffix : {"", ":0", ":x"}) {
    ScriptedHost host(kEncodingPixel4);
    Rig rig(std::string("127.0.0.1") + suffix, host.port());
    ASSERT_TRUE(WaitFor([&] { return rig.window->viewing(); })) << suffix;
    EXPECT_EQ(host.password, "secret-token");
  }
}

TEST(ViewerWindow, HostEncodingPutsItsButtonDown) {
  App();
  const struct {
    std::int32_t encoding;
    const char* button;
  } cases[] = {{kEncodingRLE, "BRLE"}, {kEncodingPixel2, "BPixel2"}, {kEncodingPixel4, "BPixel4"}};
  for (const auto& c : cases) {
    ScriptedHost host(c.encoding);
    Rig rig("127.0.0.1:" + std::to_string(host.port()), 1);
    ASSERT_TRUE(WaitFor([&] { return rig.window->viewing(); }));
    EXPECT_TRUE(rig.Action(c.button)->isChecked()) << c.button;
  }
}

TEST(ViewerWindow, InputTabStretchControlsAndDisconnect) {
  App();
  ScriptedHost host(kEncodingPixel4);
  Rig rig("127.0.0.1:" + std::to_string(host.port()), 1);
  ASSERT_TRUE(WaitFor([&] { return rig.window->viewing(); }));
  auto* box = rig.window->findChild<QWidget*>("TImagePal");
  ASSERT_NE(box, nullptr);
  auto* edit = rig.window->findChild<QLineEdit*>("ERemote");
  const QString address = edit->text();

  // Tab: KeyDown and KeyUp for 9, and the focus stays.
  box->setFocus();
  QTest::keyClick(box, Qt::Key_Tab);
  ASSERT_TRUE(WaitFor([&] { return host.input.size() >= 2; }));
  EXPECT_EQ(host.input[0].number(), kKeyDown);
  EXPECT_EQ(host.input[0].Integer(kTagKeyCode), 9);
  EXPECT_EQ(host.input[1].number(), kKeyUp);
  EXPECT_EQ(host.input[1].Integer(kTagKeyCode), 9);
  EXPECT_EQ(edit->text(), address);  // the key did not act locally
  host.input.clear();

  // Stretched: the middle of a paint box half the host's size is the middle of the host.
  rig.Action("BStretch")->trigger();
  rig.window->resize(rig.window->width(), rig.window->height());
  box->setFixedSize(100, 50);
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(50, 25));
  ASSERT_TRUE(WaitFor([&] {
    for (const LinkFields& f : host.input)
      if (f.number() == kMouseUp) return true;
    return false;
  }));
  for (const LinkFields& f : host.input) {
    if (f.number() != kMouseDown && f.number() != kMouseUp) continue;
    EXPECT_EQ(f.Integer(kTagPosX), 100);
    EXPECT_EQ(f.Integer(kTagPosY), 50);
  }
  rig.Action("BStretch")->trigger();

  // Controls down: nothing leaves the viewer, and keys do not act locally either.
  rig.Action("BControls")->trigger();
  host.input.clear();
  QTest::keyClick(box, Qt::Key_A);
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, 5));
  QTest::keyClick(rig.window, Qt::Key_B);
  rig.Action("BControls")->trigger();
  QTest::keyClick(box, Qt::Key_C);
  ASSERT_TRUE(WaitFor([&] { return !host.input.empty(); }));
  EXPECT_EQ(host.input.front().Integer(kTagKeyCode), 'C');
  EXPECT_EQ(edit->text(), address);

  // The wheel: one MouseDelta with the wheel's delta.
  host.input.clear();
  {
    QWheelEvent wheel(QPointF(20, 20), box->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(rig.window->windowHandle(), &wheel);
  }
  ASSERT_TRUE(WaitFor([&] { return !host.input.empty(); }));
  EXPECT_EQ(host.input.front().number(), kMouseDelta);
  EXPECT_EQ(host.input.front().Integer(kTagWheelDelta), -120);
  EXPECT_FALSE(WaitFor([&] { return host.input.size() > 1; }, 300));

  // Window outlines: only the latest stays drawn (inverting the white picture).
  auto outline = [&](const Rect& r) {
    TaggedRecord f = TaggedRecord::WithMessage(kViewerFocusRect);
    AddRect(f, kTagFocusRect, r);
    AddByte(f, kTagFocusExit, 0);
    host.Send(f);
  };
  box->setFixedSize(200, 100);
  outline({10, 10, 60, 60});
  outline({100, 20, 150, 80});
  QImage picture;
  ASSERT_TRUE(WaitFor([&] {
    picture = box->grab().toImage();
    return (picture.pixel(101, 50) & 0xFFFFFF) == 0;
  }));
  EXPECT_EQ(picture.pixel(11, 30) & 0xFFFFFF, 0xFFFFFFu);

  // Traced rectangles open the Debug window, one row each.
  for (std::int32_t m : {15, 1234}) {
    TaggedRecord t = TaggedRecord::WithMessage(kViewerRect);
    AddRect(t, kTagTraceRect, {1, 2, 30, 40});
    t.AddInteger(kTagTraceMessage, m);
    host.Send(t);
  }
  ASSERT_TRUE(WaitFor([&] { return rig.window->debugWindow() && rig.window->debugWindow()->rows() == 2; }));
  EXPECT_EQ(DebugWindow::MessageName(15), "WM_PAINT");
  EXPECT_EQ(DebugWindow::MessageName(1234), "1234 (04D2)");
  EXPECT_EQ(DebugWindow::MessageName(485), "485 SPECIAL");

  // The host goes.
  host.Drop();
  EXPECT_TRUE(WaitFor([&] { return rig.window->statusText() == "The computer has disconnected."; }));
}
