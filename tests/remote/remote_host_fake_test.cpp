// The host's connection handling and hook-driven messages against a desktop of fakes: what a
// capture without changes sends, cursor and outline messages, the clipboard, several viewers,
// input locks and swapped buttons.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTcpSocket>

#include <cstring>
#include <functional>
#include <memory>

#include "remote/remote_host.h"
#include "remote/viewer_link.h"
#include "tests/remote/remote_test_support.h"

using namespace tavrel;
using namespace tavrel::remote;

namespace {

using test::App;
using test::WaitFor;

struct FakeDesktop : ScreenSource, HookSource, InputSink, ClipboardAccess, DesktopBackground {
  std::vector<std::string> background;
  void CloseScreenSaver() override { background.push_back("saver closed"); }
  std::string Wallpaper() override { return "4711"; }
  void ClearWallpaper() override { background.push_back("cleared"); }
  void RestoreWallpaper(const std::string& saved) override { background.push_back("restored " + saved); }
  ScreenDescription desc;
  Bytes frame;  // the screen in capture format
  HookHandlers handlers;
  bool hooked = false;
  bool swapped = false;
  bool drag_full = true;
  std::vector<std::string> input;
  int busy_reads = 0;
  std::optional<Bytes> clipboard;
  int captures = 0;

  FakeDesktop(std::int32_t w, std::int32_t h) {
    desc.width = w;
    desc.height = h;
    desc.bits_per_pixel = 32;
    desc.bytes_per_pixel = 3;
    desc.pixel_format = kPixelFormat24;
    desc.white = 0xFFFFFF;
    frame.assign(static_cast<std::size_t>(w) * h * 3, '\xFF');
  }
  void Paint(std::int32_t x, std::int32_t y, char value) {
    frame[(static_cast<std::size_t>(y) * desc.width + x) * 3] = value;
  }
  ScreenDescription Describe() override { return desc; }
  bool CaptureRect(const Rect& r, CaptureBitmap& into) override {
    ++captures;
    for (std::int32_t y = r.top; y <= r.bottom; ++y)
      std::memcpy(into.row(y) + r.left * 3, &frame[(static_cast<std::size_t>(y) * desc.width + r.left) * 3],
                  static_cast<std::size_t>(r.right - r.left + 1) * 3);
    return true;
  }
  void SetHandlers(HookHandlers h) override { handlers = std::move(h); }
  bool SetHook() override { return hooked = true; }
  bool UnSetHook() override {
    hooked = false;
    return true;
  }
  void Pump() override {}
  void PollPointer() override {}
  bool DragFullWindows() const override { return drag_full; }
  bool Key(std::int32_t vk, bool down) override {
    input.push_back((down ? "kd " : "ku ") + std::to_string(vk));
    return true;
  }
  void Button(int b, bool down) override { input.push_back((down ? "bd " : "bu ") + std::to_string(b)); }
  void MoveTo(std::int32_t x, std::int32_t y) override {
    input.push_back("mv " + std::to_string(x) + "," + std::to_string(y));
  }
  bool ButtonsSwapped() const override { return swapped; }
  std::optional<Bytes> ReadText() override {
    if (busy_reads > 0) {
      --busy_reads;
      return std::nullopt;
    }
    return clipboard;
  }
  bool WriteText(ByteView text) override {
    clipboard = Bytes(text);
    return true;
  }
};

// What the host told the viewer.
struct ViewerRecords {
  int repaints = 0;
  std::vector<std::int32_t> cursors;
  std::vector<std::string> positions;
  std::vector<std::pair<Rect, bool>> outlines;
  std::vector<Bytes> clipboard;

 protected:
  ViewerLink::Events Events() {
    ViewerLink::Events e;
    e.repaint = [this](const Rect&) { ++repaints; };
    e.cursor_style = [this](std::int32_t i) { cursors.push_back(i); };
    e.cursor_pos = [this](std::int32_t x, std::int32_t y, std::int32_t i) {
      positions.push_back(std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(i));
    };
    e.focus_rect = [this](const Rect& r, bool exit) { outlines.emplace_back(r, exit); };
    e.clipboard = [this](const Bytes& t) { clipboard.push_back(t); };
    return e;
  }
};

// A viewer on a real socket that records what the host tells it.
class TestViewer : public ViewerRecords, public test::SocketViewer {
 public:
  TestViewer(quint16 port, const std::string& token) : SocketViewer(port, token, Events()) {}
};

struct Rig {
  explicit Rig(HostOptions options = {}, std::int32_t w = 64, std::int32_t h = 16) : desk(w, h) {
    App();
    options.port = 0;
    options.address = QHostAddress::LocalHost;
    host = std::make_unique<RemoteHost>(options, desk, desk, desk, &desk, &desk);
    host->sInitProtocol();
    for (int i = 0; i < 4; ++i) host->AddViewerToken("t" + std::to_string(i));
  }
  // A viewer that is watching, with the first refresh drawn.
  std::unique_ptr<TestViewer> Watch(int token) {
    auto v = std::make_unique<TestViewer>(host->port(), "t" + std::to_string(token));
    const int flushes_before = v->link().flushes();
    EXPECT_TRUE(WaitFor([&] {
      return v->link().viewing() && host->capturing() && host->capture().ring().Empty() &&
             v->link().flushes() > flushes_before;
    }));
    return v;
  }
  FakeDesktop desk;
  std::unique_ptr<RemoteHost> host;
};

}  // namespace

TEST(RemoteHostFakeTest, CaptureWithoutChangeSendsOnlyTheFlush) {
  Rig rig;
  rig.desk.Paint(3, 2, 0x10);
  auto viewer = rig.Watch(0);
  ASSERT_TRUE(WaitFor([&] { return viewer->link().blocks() == 1 && viewer->repaints == 1; }));
  // An all-white screen sent nothing but the one changed row.
  const int updates = viewer->link().updates();
  const int flushes = viewer->link().flushes();
  rig.desk.handlers.rect({0, 0, 20, 10});
  ASSERT_TRUE(WaitFor([&] { return viewer->link().flushes() == flushes + 1; }));
  EXPECT_EQ(viewer->link().updates(), updates);
  EXPECT_EQ(viewer->repaints, 1);

  rig.desk.Paint(5, 7, 0x20);
  rig.desk.handlers.rect({0, 7, 20, 7});
  ASSERT_TRUE(WaitFor([&] { return viewer->link().flushes() == flushes + 2; }));
  EXPECT_EQ(viewer->link().updates(), updates + 1);
  EXPECT_EQ(viewer->repaints, 2);
  EXPECT_EQ(viewer->link().changed_area(), (Rect{5, 7, 5, 7}));
}

TEST(RemoteHostFakeTest, CursorShapesAndOutlines) {
  HostOptions options;
  options.cursor = true;
  Rig rig(options);
  auto viewer = rig.Watch(0);
  auto& h = rig.desk.handlers;
  h.cursor_style("");  // the null handle was the last one sent: nothing
  h.cursor_style("xterm");
  h.cursor_style("xterm");
  h.cursor_style("");
  h.cursor_style("#77");
  h.mouse_move(4, 5);
  h.mouse_move(4, 5);
  h.move_size({1, 2, 3, 4}, false);  // contents shown while dragging: no outline
  rig.desk.drag_full = false;
  h.move_size({1, 2, 30, 40}, false);
  h.move_size({1, 2, 30, 40}, true);
  ASSERT_TRUE(WaitFor([&] { return viewer->outlines.size() == 2; }));
  EXPECT_EQ(viewer->cursors, (std::vector<std::int32_t>{4, 12, 2}));
  EXPECT_EQ(viewer->positions, (std::vector<std::string>{"4,5,2"}));
  EXPECT_EQ(viewer->outlines[0], std::make_pair(Rect{1, 2, 30, 40}, false));
  EXPECT_TRUE(viewer->outlines[1].second);
}

TEST(RemoteHostFakeTest, ClipboardBothWaysWithABusyClipboard) {
  Rig rig;
  auto viewer = rig.Watch(0);
  viewer->Send(ClipboardRecord(kClipboardPaste, "from the viewer"));
  ASSERT_TRUE(WaitFor([&] { return rig.desk.clipboard.has_value(); }));
  EXPECT_EQ(*rig.desk.clipboard, "from the viewer");
  rig.desk.clipboard = "host text";
  rig.desk.busy_reads = 3;
  viewer->RequestClipboard();
  ASSERT_TRUE(WaitFor([&] { return viewer->clipboard.size() == 1; }));
  EXPECT_EQ(viewer->clipboard[0], "host text");
}

TEST(RemoteHostFakeTest, CaptureRunsUntilTheLastViewerLeaves) {
  Rig rig;
  QSignalSpy left(rig.host.get(), &RemoteHost::lastViewerLeft);
  auto first = rig.Watch(0);
  auto second = rig.Watch(1);
  EXPECT_EQ(rig.host->IdentifiedCount(), 2);
  second->socket().abort();
  ASSERT_TRUE(WaitFor([&] { return rig.host->IdentifiedCount() == 1; }));
  EXPECT_TRUE(rig.host->capturing());
  EXPECT_EQ(left.count(), 0);
  first->socket().abort();
  ASSERT_TRUE(WaitFor([&] { return !rig.host->capturing(); }));
  EXPECT_EQ(left.count(), 1);
  EXPECT_FALSE(rig.desk.hooked);
  EXPECT_FALSE(rig.host->capture().HasBitmaps());
}

TEST(RemoteHostFakeTest, MouseLockDropsMouseButNotKeys) {
  HostOptions options;
  options.mouse_locked = true;
  Rig rig(options);
  auto viewer = rig.Watch(0);
  viewer->Send(MousePosRecord(1, 1));
  viewer->Send(MouseRecord(kMouseDown, 1, 1, 0, 0));
  viewer->Send(TaggedRecord::WithMessage(kMouseDelta));
  viewer->Send(KeyRecord(kKeyDown, 'Q', kCtrlBit));
  ASSERT_TRUE(WaitFor([&] { return rig.desk.input.size() == 2; }));
  EXPECT_EQ(rig.desk.input, (std::vector<std::string>{"kd 17", "kd 81"}));
}

TEST(RemoteHostFakeTest, SwappedButtonsAndDisplayChange) {
  App();
  FakeDesktop desk(64, 16);
  desk.swapped = true;
  HostOptions options;
  options.port = 0;
  options.address = QHostAddress::LocalHost;
  RemoteHost host(options, desk, desk, desk, nullptr, &desk);
  ASSERT_TRUE(host.sInitProtocol());
  host.AddViewerToken("t");
  TestViewer viewer(host.port(), "t");
  ASSERT_TRUE(WaitFor([&] { return viewer.link().viewing() && host.capturing(); }));
  viewer.Send(MouseRecord(kMouseDown, 1, 1, 0, 0));
  viewer.Send(MouseRecord(kMouseUp, 1, 1, 0, 0));
  viewer.Send(MouseRecord(kMouseDown, 1, 1, 1, 0));
  viewer.Send(MouseRecord(kMouseUp, 1, 1, 1, 0));
  ASSERT_TRUE(WaitFor([&] { return desk.input.size() == 4; }));
  EXPECT_EQ(desk.input, (std::vector<std::string>{"bd 3", "bu 3", "bd 1", "bu 1"}));

  desk.desc.width = 80;
  desk.frame.assign(80 * 16 * 3, '\x40');
  desk.handlers.display_change();
  ASSERT_TRUE(WaitFor([&] { return viewer.link().parameters().width == 80; }));
  ASSERT_TRUE(WaitFor([&] { return viewer.link().picture().pixels == desk.frame; }));
}

TEST(RemoteHostFakeTest, EndlessLineClosesOnlyThatConnection) {
  Rig rig;
  auto viewer = rig.Watch(0);
  QTcpSocket hostile;
  hostile.connectToHost(QHostAddress::LocalHost, rig.host->port());
  ASSERT_TRUE(hostile.waitForConnected(5000));
  const QByteArray flood(kMaxLineLength + 100, 'g');
  hostile.write(flood);
  ASSERT_TRUE(WaitFor([&] { return hostile.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(rig.host->IdentifiedCount(), 1);
  EXPECT_TRUE(rig.host->capturing());
}

TEST(RemoteHostFakeTest, WallpaperGoesAtTheFirstRequestAndComesBackAtTheEnd) {
  for (bool keep : {false, true}) {
    HostOptions options;
    options.keep_wallpaper = keep;
    Rig rig(options);
    auto first = rig.Watch(0);
    auto second = rig.Watch(1);
    const std::vector<std::string> removed =
        keep ? std::vector<std::string>{"saver closed"} : std::vector<std::string>{"saver closed", "cleared"};
    EXPECT_EQ(rig.desk.background, removed) << keep;
    rig.host.reset();
    auto at_end = removed;
    if (!keep) at_end.push_back("restored 4711");
    EXPECT_EQ(rig.desk.background, at_end) << keep;
  }
}

TEST(RemoteHostFakeTest, RefreshTimerCapturesTheWholeScreenWhileCapturing) {
  HostOptions options;
  options.timer_ms = 30;
  Rig rig(options);
  auto viewer = rig.Watch(0);
  const int before = rig.desk.captures;
  ASSERT_TRUE(WaitFor([&] { return rig.desk.captures >= before + 3; }));
  viewer->socket().abort();
  ASSERT_TRUE(WaitFor([&] { return !rig.host->capturing(); }));
}
