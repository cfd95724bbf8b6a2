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

#include "tests/remote/fake_host_rig.h"

using namespace tavrel;
using namespace tavrel::remote;

namespace {

using test::App;
using test::FakeDesktop;
using test::Rig;
using test::TestViewer;
using test::WaitFor;

}  // namespace

TEST(RemoteHostFakeTest, CaptureWithoutChangeSendsOnlyTheFlush) {
  Rig rig;
  rig.desk.Paint(3, 2, 0x10);
  auto viewer = rig.Watch(0);
  // The initial picture must be in, one block and one repaint, before the counters below are taken
  // as a baseline.
  ASSERT_TRUE(WaitFor([&] { return viewer->link().blocks() == 1 && viewer->repaints == 1; }));
  // An all-white screen sent nothing but the one changed row.
  const int updates = viewer->link().updates();
  const int flushes = viewer->link().flushes();
  // A hook rectangle over pixels that have not changed since the last capture still ends in a
  // flush, but must add no update and no repaint.
  rig.desk.handlers.rect({0, 0, 20, 10});
  ASSERT_TRUE(WaitFor([&] { return viewer->link().flushes() == flushes + 1; }));
  EXPECT_EQ(viewer->link().updates(), updates);
  EXPECT_EQ(viewer->repaints, 1);

  // Only the pixel at column 5, row 7 differs inside the rectangle hooked for row 7, so one update
  // follows and its changed area is that single pixel, both corners equal, not the whole row.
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
  // Each style differs from the one sent before it except the repeated xterm, so these five calls
  // give the three cursor messages checked below.
  h.cursor_style("xterm");
  h.cursor_style("xterm");
  h.cursor_style("");
  h.cursor_style("#77");
  // The second move to the same point is dropped, so positions holds a single entry.
  h.mouse_move(4, 5);
  h.mouse_move(4, 5);
  h.move_size({1, 2, 3, 4}, false);  // contents shown while dragging: no outline
  // From here outlines are sent; two calls with the same rectangle still give two outlines because
  // the final flag differs, and that flag is carried into the second outline.
  rig.desk.drag_full = false;
  h.move_size({1, 2, 30, 40}, false);
  h.move_size({1, 2, 30, 40}, true);
  // The wait is on the last messages sent; the earlier checks rely on the one connection
  // delivering in order.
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
  // The host text must still reach the viewer with busy_reads set on the fake desk.
  rig.desk.busy_reads = 3;
  viewer->RequestClipboard();
  ASSERT_TRUE(WaitFor([&] { return viewer->clipboard.size() == 1; }));
  EXPECT_EQ(viewer->clipboard[0], "host text");
}

TEST(RemoteHostFakeTest, CaptureRunsUntilTheLastViewerLeaves) {
  Rig rig;
  // Counts lastViewerLeft; it must fire only once the second of the two viewers is gone.
  QSignalSpy left(rig.host.get(), &RemoteHost::lastViewerLeft);
  auto first = rig.Watch(0);
  auto second = rig.Watch(1);
  EXPECT_EQ(rig.host->IdentifiedCount(), 2);
  second->socket().abort();
  ASSERT_TRUE(WaitFor([&] { return rig.host->IdentifiedCount() == 1; }));
  EXPECT_TRUE(rig.host->capturing());
  EXPECT_EQ(left.count(), 0);
  first->socket().abort();
  // Only the last abort stops capture, and stopping also unhooks the fake desk and frees the
  // capture bitmaps.
  ASSERT_TRUE(WaitFor([&] { return !rig.host->capturing(); }));
  EXPECT_EQ(left.count(), 1);
  EXPECT_FALSE(rig.desk.hooked);
  EXPECT_FALSE(rig.host->capture().HasBitmaps());
}

// An update is framed once and the same lines go to every viewer: large enough for zlib
// pieces, both pictures come out the same.
TEST(RemoteHostFakeTest, EveryViewerDecodesTheSameUpdate) {
  // Default options and a 400 x 40 desk; the whole-screen rectangle below is {0, 0, 399, 39}, its
  // corners inclusive.
  Rig rig({}, 400, 40);
  auto first = rig.Watch(0);
  auto second = rig.Watch(1);
  const int before_first = first->link().updates(), before_second = second->link().updates();
  // With noise set on the fake, the full-screen hook must give each viewer exactly one more
  // update.
  rig.desk.noise = true;
  rig.desk.handlers.rect({0, 0, 399, 39});
  ASSERT_TRUE(WaitFor([&] {
    return first->link().updates() == before_first + 1 && second->link().updates() == before_second + 1;
  }));
  // No damaged updates on either side means both decoders accepted the shared framing, and equal
  // pixels mean they rebuilt the same picture.
  EXPECT_EQ(first->link().damaged_updates(), 0);
  EXPECT_EQ(second->link().damaged_updates(), 0);
  EXPECT_EQ(first->link().changed_area(), (Rect{0, 0, 399, 39}));
  EXPECT_EQ(second->link().changed_area(), (Rect{0, 0, 399, 39}));
  EXPECT_EQ(first->link().picture().pixels, second->link().picture().pixels);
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
  // Four records go in and two entries come out, both key downs: position, button and delta are
  // dropped by the lock, while the key sent with kCtrlBit gives an entry ahead of the one for 'Q',
  // whose code is 81.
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
  // Built directly, with swapped set on the desk beforehand; the token is added before the viewer
  // that presents it connects.
  RemoteHost host(options, desk, desk, desk, nullptr, &desk);
  ASSERT_TRUE(host.sInitProtocol());
  host.AddViewerToken("t");
  TestViewer viewer(host.port(), "t");
  ASSERT_TRUE(WaitFor([&] { return viewer.link().viewing() && host.capturing(); }));
  // Button index 0 reaches the desk as button 3 and index 1 as button 1, each down followed by its
  // up.
  viewer.Send(MouseRecord(kMouseDown, 1, 1, 0, 0));
  viewer.Send(MouseRecord(kMouseUp, 1, 1, 0, 0));
  viewer.Send(MouseRecord(kMouseDown, 1, 1, 1, 0));
  viewer.Send(MouseRecord(kMouseUp, 1, 1, 1, 0));
  ASSERT_TRUE(WaitFor([&] { return desk.input.size() == 4; }));
  EXPECT_EQ(desk.input, (std::vector<std::string>{"bd 3", "bu 3", "bd 1", "bu 1"}));

  // The desk grows from 64 to 80 pixels wide with a frame of 80 * 16 * 3 = 3840 bytes; after
  // display_change the viewer must get the new width and then the new picture.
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
  // kMaxLineLength + 100 bytes with no line end, on a socket that never identifies.
  const QByteArray flood(kMaxLineLength + 100, 'g');
  hostile.write(flood);
  ASSERT_TRUE(WaitFor([&] { return hostile.state() == QAbstractSocket::UnconnectedState; }));
  // Only that socket is closed: the viewer stays identified and capture keeps running.
  EXPECT_EQ(rig.host->IdentifiedCount(), 1);
  EXPECT_TRUE(rig.host->capturing());
}

TEST(RemoteHostFakeTest, WallpaperGoesAtTheFirstRequestAndComesBackAtTheEnd) {
  // Once clearing the wallpaper and once keeping it, each with two viewers, so the removal can be
  // seen to happen only once.
  for (bool keep : {false, true}) {
    HostOptions options;
    options.keep_wallpaper = keep;
    Rig rig(options);
    auto first = rig.Watch(0);
    auto second = rig.Watch(1);
    const std::vector<std::string> removed =
        keep ? std::vector<std::string>{"saver closed"} : std::vector<std::string>{"saver closed", "cleared"};
    EXPECT_EQ(rig.desk.background, removed) << keep;
    // Destroying the host ends the session; the restore entry is appended only when the wallpaper
    // was cleared.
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
  // No hook rectangle is sent, so the three extra captures come from the 30 ms timer while a
  // viewer is connected.
  ASSERT_TRUE(WaitFor([&] { return rig.desk.captures >= before + 3; }));
  viewer->socket().abort();
  ASSERT_TRUE(WaitFor([&] { return !rig.host->capturing(); }));
}

TEST(RemoteHostFakeTest, InputGoesToTheLogonDesktopOnlyWhileItIsShown) {
  bool logon = false;
  std::vector<std::int32_t> forwarded;
  HostOptions options;
  options.logon_desktop = [&] { return logon; };
  // Receives each record forwarded to the logon desktop; only its message number, read with
  // LinkFields::Read, is kept.
  options.service = [&](const Bytes& record) { forwarded.push_back(LinkFields::Read(record, true).number()); };
  Rig rig(options);
  auto viewer = rig.Watch(0);
  viewer->Send(MousePosRecord(1, 1));
  viewer->Send(KeyRecord(kKeyDown, 'A', 0));
  viewer->Send(TaggedRecord::WithMessage(kCtrlAltDel));
  // While logon returns false only kCtrlAltDel is forwarded, not the position or key records.
  ASSERT_TRUE(WaitFor([&] { return !forwarded.empty(); }));
  EXPECT_EQ(forwarded, (std::vector<std::int32_t>{kCtrlAltDel}));

  // While the greeter has the seat, every input record goes to it too, and the whole screen
  // is captured twice a second.
  logon = true;
  viewer->Send(MousePosRecord(2, 2));
  viewer->Send(MouseRecord(kMouseDown, 2, 2, 0, 0));
  viewer->Send(MouseRecord(kMouseUp, 2, 2, 0, 0));
  viewer->Send(KeyRecord(kKeyDown, 'B', 0));
  viewer->Send(KeyRecord(kKeyUp, 'B', 0));
  // Six entries: the earlier kCtrlAltDel plus the five records sent since, forwarded in order.
  ASSERT_TRUE(WaitFor([&] { return forwarded.size() == 6; }));
  EXPECT_EQ(forwarded, (std::vector<std::int32_t>{kCtrlAltDel, kMousePos, kMouseDown, kMouseUp, kKeyDown, kKeyUp}));
  const int captures = rig.desk.captures;
  EXPECT_TRUE(WaitFor([&] { return rig.desk.captures >= captures + 3; }));

  logon = false;
  // Back on the normal desktop the key is not forwarded, so the count goes from six to seven only
  // through kCtrlAltDel.
  viewer->Send(KeyRecord(kKeyDown, 'C', 0));
  viewer->Send(TaggedRecord::WithMessage(kCtrlAltDel));
  ASSERT_TRUE(WaitFor([&] { return forwarded.size() == 7; }));
  EXPECT_EQ(forwarded.back(), kCtrlAltDel);
}
