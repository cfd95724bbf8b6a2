// Bytes on the wire and encode time of the remote-control screen data, per encoding, for a full
// 1920x1080 update of a text desktop, a typed line and a scrolled terminal. The desktop is drawn
// on a private Xvfb display and captured once; encoding then runs on the captured pixels, so the
// times are the host's diff, run-length encoding and PairPack/zlib framing without the capture.
//   remote_bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "remote/host_capture.h"
#include "remote/link_frames.h"
#include "remote/x11_desktop.h"
#include "tests/remote/xvfb_display.h"

#include <X11/Xlib.h>

using namespace tavrel;
using namespace tavrel::remote;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kLine = 15, kTop = 4;

class MemoryScreen : public ScreenSource {
 public:
  explicit MemoryScreen(ScreenDescription d) : desc_(d) {}
  Bytes frame;
  ScreenDescription Describe() override { return desc_; }
  bool CaptureRect(const Rect& r, CaptureBitmap& into) override {
    const std::size_t stride = static_cast<std::size_t>(desc_.width) * desc_.bytes_per_pixel;
    const std::size_t span = static_cast<std::size_t>(r.right - r.left + 1) * desc_.bytes_per_pixel;
    for (std::int32_t y = r.top; y <= r.bottom; ++y)
      std::memcpy(into.row(y) + static_cast<std::size_t>(r.left) * desc_.bytes_per_pixel,
                  frame.data() + y * stride + static_cast<std::size_t>(r.left) * desc_.bytes_per_pixel, span);
    return true;
  }

 private:
  ScreenDescription desc_;
};

std::string TerminalLine(int n) {
  static const char* words[] = {"drwxr-xr-x", "tavrel", "staff", "4096", "Dec", "13", "18:40", "remote_host.cpp",
                                "-rw-r--r--", "1", "23817", "link_frames.h", "screen_encoding.cpp", "build/", "ok"};
  std::string s = "tavrel@host:~/src$ ";
  for (int i = 0; s.size() < 300; ++i) {
    s += words[(n * 7 + i * 3) % 15];
    s += ' ';
  }
  return s;
}

struct Desktop {
  Display* dpy;
  Window win;
  GC gc;
  void Line(int row, const std::string& text) {
    XDrawString(dpy, win, gc, 2, kTop + kLine * (row + 1) - 3, text.c_str(), static_cast<int>(text.size()));
  }
};

struct Sample {
  std::size_t bytes = 0;
  int blocks = 0;
  double ms = 0;
};

// Encodes `rect` of `after`, starting from a previous frame that holds `before`.
Sample Measure(MemoryScreen& screen, HostCapture& capture, std::int32_t encoding, const Bytes* before,
               const Bytes& after, Rect rect, int iterations) {
  std::vector<double> times;
  Sample s;
  for (int i = 0; i < iterations; ++i) {
    capture.sInitParameters();
    capture.SetEncoding(encoding);
    if (before) {
      screen.frame = *before;
      capture.sOutImageBlock({0, 0, kWidth - 1, kHeight - 1});
    }
    screen.frame = after;
    const auto t0 = std::chrono::steady_clock::now();
    const HostCapture::Result r = capture.sOutImageBlock(rect);
    const Bytes lines = FrameScreenUpdate(r.update);
    const auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    s.bytes = lines.size();
    s.blocks = r.blocks;
  }
  std::sort(times.begin(), times.end());
  s.ms = times[times.size() / 2];
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  test::XvfbDisplay xvfb(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  auto source = X11Desktop::Open({.display = xvfb.name(), .use_shm = true});
  Display* dpy = XOpenDisplay(xvfb.name().c_str());
  if (!source || !dpy) return 1;
  const int scr = DefaultScreen(dpy);
  Desktop d{dpy, XCreateSimpleWindow(dpy, RootWindow(dpy, scr), 0, 0, kWidth, kHeight, 0, 0, WhitePixel(dpy, scr)),
            nullptr};
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  XChangeWindowAttributes(dpy, d.win, CWOverrideRedirect, &attrs);
  XMapRaised(dpy, d.win);
  d.gc = XCreateGC(dpy, d.win, 0, nullptr);
  XSetForeground(dpy, d.gc, BlackPixel(dpy, scr));
  const int rows = (kHeight - kTop) / kLine - 1;
  for (int r = 0; r < rows; ++r) d.Line(r, TerminalLine(r));
  XSync(dpy, False);

  const ScreenDescription desc = source->Describe();
  CaptureBitmap grab;
  auto snapshot = [&] {
    XSync(dpy, False);
    grab.Resize(desc.width, desc.height, desc.bytes_per_pixel);
    source->CaptureRect({0, 0, desc.width - 1, desc.height - 1}, grab);
    return grab.data;
  };
  const Bytes text = snapshot();
  // A typed line: a command appears at the prompt of the last row.
  d.Line(rows - 1, TerminalLine(rows - 1) + "cat /var/log/syslog | grep remote");
  const Bytes typed = snapshot();
  // A scrolled terminal: everything moves up one line and a new line appears at the bottom.
  XCopyArea(dpy, d.win, d.win, d.gc, 0, kTop + kLine, kWidth, static_cast<unsigned>(kLine * (rows - 1)), 0, kTop);
  XSetForeground(dpy, d.gc, WhitePixel(dpy, scr));
  XFillRectangle(dpy, d.win, d.gc, 0, kTop + kLine * (rows - 1), kWidth, kLine);
  XSetForeground(dpy, d.gc, BlackPixel(dpy, scr));
  d.Line(rows - 1, TerminalLine(rows + 5));
  const Bytes scrolled = snapshot();

  MemoryScreen screen(desc);
  HostCapture capture(screen);
  const Rect whole{0, 0, kWidth - 1, kHeight - 1};
  const Rect line{0, kTop + kLine * (rows - 1), kWidth - 1, kTop + kLine * rows - 1};
  const Rect terminal{0, kTop, kWidth - 1, kTop + kLine * rows - 1};
  std::printf("remote-control screen data, %dx%d text desktop (%d lines), median of %d\n", kWidth, kHeight, rows,
              iterations);
  std::printf("%-8s %14s %9s %12s %9s %14s %9s\n", "encoding", "full bytes", "full ms", "typed bytes", "typed ms",
              "scrolled bytes", "scroll ms");
  const char* names[] = {"", "RLE", "Pixel2", "Pixel4"};
  for (std::int32_t e : {kEncodingRLE, kEncodingPixel4, kEncodingPixel2}) {
    const Sample full = Measure(screen, capture, e, nullptr, text, whole, iterations);
    const Sample t = Measure(screen, capture, e, &text, typed, line, iterations);
    const Sample s = Measure(screen, capture, e, &typed, scrolled, terminal, iterations);
    std::printf("%-8s %14zu %9.2f %12zu %9.2f %14zu %9.2f\n", names[e], full.bytes, full.ms, t.bytes, t.ms, s.bytes,
                s.ms);
  }
  XFreeGC(dpy, d.gc);
  XCloseDisplay(dpy);
  return 0;
}
