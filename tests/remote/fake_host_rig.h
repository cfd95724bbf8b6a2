/*
 * A desktop of fakes keeps the screen as a byte array and records each input, background and hook
 * call as a string. A Rig passes one FakeDesktop as all five of the host's desktop roles and
 * starts a RemoteHost on a loopback port the system picks. It admits the tokens "t0" to "t3".
 * Watch connects a TestViewer and returns once it views a capturing host whose capture ring is
 * empty after a new flush. TestViewer's callbacks fill the ViewerRecords vectors, which the tests
 * then read.
 */
#pragma once
// A host over a desktop of fakes, and viewers on real sockets that record what the host tells
// them: what the host tests and the hostile-peer table share.
#include <gtest/gtest.h>

#include <QTcpSocket>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/remote_host.h"
#include "remote/viewer_link.h"
#include "tests/remote/remote_test_support.h"

namespace tavrel::remote::test {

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
  // Every capture finds the captured area changed to fresh noise that does not compress.
  bool noise = false;
  std::uint32_t seed = 1;

  FakeDesktop(std::int32_t w, std::int32_t h) {
    desc.width = w;
    desc.height = h;
    desc.bits_per_pixel = 32;
    desc.bytes_per_pixel = 3;
    desc.pixel_format = kPixelFormat24;
    desc.white = 0xFFFFFF;
    // Three bytes per pixel, all 0xFF, so the screen starts white; a 64 by 16 desktop holds 3072
    // bytes.
    frame.assign(static_cast<std::size_t>(w) * h * 3, '\xFF');
  }
  void Paint(std::int32_t x, std::int32_t y, char value) {
    // Only the first byte of the pixel changes: x=2, y=1 on a 64-wide screen writes byte
    // (1*64+2)*3 = 198.
    frame[(static_cast<std::size_t>(y) * desc.width + x) * 3] = value;
  }
  ScreenDescription Describe() override { return desc; }
  bool CaptureRect(const Rect& r, CaptureBitmap& into) override {
    ++captures;
    if (noise) {
      for (std::int32_t y = r.top; y <= r.bottom; ++y)
        for (std::int32_t x = r.left; x <= r.right; ++x) {
          // A linear congruential step that wraps modulo 2^32; the first three bytes of its
          // storage become the pixel.
          seed = seed * 1664525u + 1013904223u;
          std::memcpy(&frame[(static_cast<std::size_t>(y) * desc.width + x) * 3], &seed, 3);
        }
    }
    // Rect bounds are inclusive, so each row copies right-left+1 pixels into the bitmap's row y,
    // starting at column left.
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
    // Each pending busy read fails once with nullopt before the stored text is returned, so tests
    // can make the clipboard look busy.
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
    // Only the number of repaints is kept; the rectangle is ignored.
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
  // Base classes are built in declaration order, so the ViewerRecords vectors exist before
  // SocketViewer receives the callbacks that write to them.
  TestViewer(quint16 port, const std::string& token) : SocketViewer(port, token, Events()) {}
};

struct Rig {
  explicit Rig(HostOptions options = {}, std::int32_t w = 64, std::int32_t h = 16) : desk(w, h) {
    App();
    // Port 0 lets the system choose a free port, which Watch reads back through host->port().
    options.port = 0;
    options.address = QHostAddress::LocalHost;
    host = std::make_unique<RemoteHost>(options, desk, desk, desk, &desk, &desk);
    host->sInitProtocol();
    for (int i = 0; i < 4; ++i) host->AddViewerToken("t" + std::to_string(i));
  }
  // A viewer that is watching, with the first refresh drawn.
  std::unique_ptr<TestViewer> Watch(int token) {
    auto v = std::make_unique<TestViewer>(host->port(), "t" + std::to_string(token));
    // Taken just after connecting, so the wait requires a flush that comes after this viewer
    // joined.
    const int flushes_before = v->link().flushes();
    // A failed wait is reported but the viewer is still returned, so the test can go on.
    EXPECT_TRUE(WaitFor([&] {
      return v->link().viewing() && host->capturing() && host->capture().ring().Empty() &&
             v->link().flushes() > flushes_before;
    }));
    return v;
  }
  // Declared before host, so the desktop the host is built from is constructed first and destroyed
  // last.
  FakeDesktop desk;
  std::unique_ptr<RemoteHost> host;
};

}  // namespace tavrel::remote::test
