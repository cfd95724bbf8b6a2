// Bytes on the wire and encode time of the remote-control screen data, per encoding, for a full
// 1920x1080 update of a text desktop, a typed line and a scrolled terminal. The desktop is drawn
// on a private Xvfb display and captured once; encoding then runs on the captured pixels, so the
// times are the host's diff, run-length encoding and PairPack/deflate framing without the capture,
// counted in the encoding thread's CPU time (a busy machine does not lengthen them). Beside the
// full update and the scroll stand the compressor's own time for the same 'i' pieces (the floor
// that the fixed default level sets) and the screen copy that was left out.
// With --tigervnc the same desktop and changes are drawn on TigerVNC's Xvnc, and an RFB client
// of this program counts the bytes of its ZRLE and Tight updates and the CPU time Xvnc spends
// between the request and the last byte of each (median of the iterations for the full update
// and the scroll).
//   remote_bench [--tigervnc] [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <vector>

#include "protocol/line_framing.h"
#include "remote/host_capture.h"
#include "remote/link_frames.h"
#include "remote/piece_deflate.h"
#include "remote/x11_desktop.h"
#include "tests/support/xvfb_display.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <X11/Xlib.h>

using namespace tavrel;
using namespace tavrel::remote;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kLine = 15, kTop = 4;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The captured pixels as a screen; the time of each copy into the capture bitmap is kept, so
// that the encoder's own work can be told apart from the capture.
class MemoryScreen : public ScreenSource {
 public:
  explicit MemoryScreen(ScreenDescription d) : desc_(d) {}
  Bytes frame;
  double copy_ms = 0;  // of the last CaptureRect
  ScreenDescription Describe() override { return desc_; }
  bool CaptureRect(const Rect& r, CaptureBitmap& into) override {
    const double t0 = ThreadCpuMs();
    const std::size_t stride = static_cast<std::size_t>(desc_.width) * desc_.bytes_per_pixel;
    const std::size_t span = static_cast<std::size_t>(r.right - r.left + 1) * desc_.bytes_per_pixel;
    for (std::int32_t y = r.top; y <= r.bottom; ++y)
      std::memcpy(into.row(y) + static_cast<std::size_t>(r.left) * desc_.bytes_per_pixel,
                  frame.data() + y * stride + static_cast<std::size_t>(r.left) * desc_.bytes_per_pixel, span);
    copy_ms = ThreadCpuMs() - t0;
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

// The terminal-like desktop and its two changes, drawn the same way on any display.
struct Desktop {
  explicit Desktop(Display* display) : dpy(display) {
    const int scr = DefaultScreen(dpy);
    win = XCreateSimpleWindow(dpy, RootWindow(dpy, scr), 0, 0, kWidth, kHeight, 0, 0, WhitePixel(dpy, scr));
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy, win, CWOverrideRedirect, &attrs);
    XMapRaised(dpy, win);
    gc = XCreateGC(dpy, win, 0, nullptr);
    XSetForeground(dpy, gc, BlackPixel(dpy, scr));
    rows = (kHeight - kTop) / kLine - 1;
    for (int r = 0; r < rows; ++r) Line(r, TerminalLine(r));
    XSync(dpy, False);
  }
  ~Desktop() { XFreeGC(dpy, gc); }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  void Line(int row, const std::string& text) {
    XDrawString(dpy, win, gc, 2, kTop + kLine * (row + 1) - 3, text.c_str(), static_cast<int>(text.size()));
  }
  // A command appears at the prompt of the last row.
  void Type() {
    Line(rows - 1, TerminalLine(rows - 1) + "cat /var/log/syslog | grep remote");
    XSync(dpy, False);
  }
  // Everything moves up one line and a new line appears at the bottom.
  void Scroll() {
    const int scr = DefaultScreen(dpy);
    XCopyArea(dpy, win, win, gc, 0, kTop + kLine, kWidth, static_cast<unsigned>(kLine * (rows - 1)), 0, kTop);
    XSetForeground(dpy, gc, WhitePixel(dpy, scr));
    XFillRectangle(dpy, win, gc, 0, kTop + kLine * (rows - 1), kWidth, kLine);
    XSetForeground(dpy, gc, BlackPixel(dpy, scr));
    Line(rows - 1, TerminalLine(rows + 5 + scrolls++));
    XSync(dpy, False);
  }
  Display* dpy;
  Window win;
  GC gc;
  int rows = 0;
  int scrolls = 0;  // each scroll brings a line of its own
};

// CPU time of a process's main thread so far, from the scheduler's nanosecond count.
double ProcessCpuMs(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  if (!f) return 0;
  unsigned long long ns = 0;
  if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
  std::fclose(f);
  return static_cast<double>(ns) / 1e6;
}

struct Sample {
  std::size_t bytes = 0;
  int blocks = 0;
  double ms = 0;
  double deflate_ms = 0;  // of which the 'i' pieces' compression alone
  double capture_ms = 0;  // the screen copy before it, not counted in ms
};

// The CPU time the compressor alone takes for the 'i' pieces of an update: the floor the fixed
// level sets.
double DeflateMs(ByteView update) {
  PieceDeflate deflate;
  Bytes out;
  const double t0 = ThreadCpuMs();
  while (!update.empty()) {
    const std::size_t n = NextChunkLength(update, kMessagePieceSize);
    if (n > kMaxPackedPiece) deflate.AppendCompressed(update.substr(0, n), out);
    update.remove_prefix(n);
    out.clear();
  }
  return ThreadCpuMs() - t0;
}

// Encodes `rect` of `after`, starting from a previous frame that holds `before`.
Sample Measure(MemoryScreen& screen, HostCapture& capture, ScreenFramer& framer, std::int32_t encoding,
               const Bytes* before, const Bytes& after, Rect rect, int iterations) {
  std::vector<double> times, deflated, copies;
  Sample s;
  for (int i = 0; i < iterations; ++i) {
    capture.sInitParameters();
    capture.SetEncoding(encoding);
    if (before) {
      screen.frame = *before;
      capture.sOutImageBlock({0, 0, kWidth - 1, kHeight - 1});
    }
    screen.frame = after;
    const double t0 = ThreadCpuMs();
    // A full update is what a Refresh brings: the previous frame whitened, then everything.
    if (!before) capture.sInRefresh();
    const HostCapture::Result r = capture.sOutImageBlock(rect);
    const Bytes lines = framer.Frame(r.update);
    times.push_back(ThreadCpuMs() - t0 - screen.copy_ms);
    capture.ring().Clear();
    copies.push_back(screen.copy_ms);
    deflated.push_back(DeflateMs(r.update));
    s.bytes = lines.size();
    s.blocks = r.blocks;
  }
  std::sort(times.begin(), times.end());
  std::sort(deflated.begin(), deflated.end());
  std::sort(copies.begin(), copies.end());
  s.ms = times[times.size() / 2];
  s.deflate_ms = deflated[deflated.size() / 2];
  s.capture_ms = copies[copies.size() / 2];
  return s;
}

// A minimal RFB 3.8 client without security that counts the bytes of framebuffer updates.
class RfbProbe {
 public:
  RfbProbe() = default;
  RfbProbe(const RfbProbe&) = delete;
  RfbProbe& operator=(const RfbProbe&) = delete;
  ~RfbProbe() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0;; ++i) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      close(fd_);
      fd_ = -1;
      if (i == 100) return false;
      usleep(100000);
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (Read(12).rfind("RFB 003.", 0) != 0) return false;
    Write("RFB 003.008\n");
    const auto count = static_cast<std::uint8_t>(Read(1)[0]);
    if (Read(count).find('\x01') == std::string::npos) return false;
    Write(std::string(1, '\x01'));
    if (U32(Read(4)) != 0) return false;
    Write(std::string(1, '\x01'));  // shared
    const std::string init = Read(24);
    width_ = U16(init.substr(0, 2));
    height_ = U16(init.substr(2, 2));
    bytes_per_pixel_ = static_cast<std::uint8_t>(init[4]) / 8u;
    depth_ = static_cast<std::uint8_t>(init[5]);
    Read(U32(init.substr(20, 4)));
    return true;
  }
  void SetEncodings(const std::vector<std::int32_t>& encodings) {
    std::string m = {'\x02', '\0'};
    m += Be16(static_cast<std::uint16_t>(encodings.size()));
    for (std::int32_t e : encodings) m += Be32(static_cast<std::uint32_t>(e));
    Write(m);
  }
  // Bytes of the update answering one request, and the server's CPU time from the request to
  // its last byte.
  Sample Update(bool incremental, pid_t server) {
    std::string m = {'\x03', static_cast<char>(incremental ? 1 : 0)};
    m += Be16(0) + Be16(0) + Be16(static_cast<std::uint16_t>(width_)) + Be16(static_cast<std::uint16_t>(height_));
    bytes_ = 0;
    const double t0 = ProcessCpuMs(server);
    Write(m);
    for (;;) {
      const auto type = static_cast<std::uint8_t>(Read(1)[0]);
      if (type == 0) break;
      if (type == 3) Read(U32(Read(7).substr(3, 4)));  // server cut text
    }
    Read(1);
    const unsigned rects = U16(Read(2));
    Sample s;
    for (unsigned i = 0; i < rects; ++i) {
      const std::string h = Read(12);
      const unsigned w = U16(h.substr(4, 2)), hh = U16(h.substr(6, 2));
      const auto encoding = static_cast<std::int32_t>(U32(h.substr(8, 4)));
      if (encoding == 16) {
        Read(U32(Read(4)));
      } else if (encoding == 7) {
        Tight(w, hh);
      } else if (encoding == 1) {
        Read(4);
      } else if (encoding == 0) {
        Read(static_cast<std::size_t>(w) * hh * bytes_per_pixel_);
      } else {
        throw std::runtime_error("unexpected encoding " + std::to_string(encoding));
      }
      ++s.blocks;
    }
    s.ms = ProcessCpuMs(server) - t0;
    s.bytes = bytes_;
    return s;
  }

 private:
  void Tight(unsigned w, unsigned h) {
    const std::size_t tpixel = bytes_per_pixel_ == 4 && depth_ == 24 ? 3 : bytes_per_pixel_;
    const auto control = static_cast<std::uint8_t>(Read(1)[0]);
    const unsigned kind = control >> 4;
    if (kind == 8) {  // fill
      Read(tpixel);
      return;
    }
    if (kind == 9) {  // JPEG
      Read(CompactLength());
      return;
    }
    std::size_t size = static_cast<std::size_t>(w) * h * tpixel;
    if (control & 0x40) {
      if (static_cast<std::uint8_t>(Read(1)[0]) == 1) {  // palette filter
        const unsigned colours = static_cast<std::uint8_t>(Read(1)[0]) + 1u;
        Read(colours * tpixel);
        size = colours == 2 ? ((w + 7) / 8) * static_cast<std::size_t>(h) : static_cast<std::size_t>(w) * h;
      }
    }
    Read(size < 12 ? size : CompactLength());
  }
  std::size_t CompactLength() {
    std::size_t n = 0;
    for (int i = 0; i < 3; ++i) {
      const auto b = static_cast<std::uint8_t>(Read(1)[0]);
      n |= static_cast<std::size_t>(i == 2 ? b : (b & 0x7F)) << (7 * i);
      if (i < 2 && !(b & 0x80)) break;
    }
    return n;
  }
  std::string Read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) throw std::runtime_error("RFB server silent");
      const ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) throw std::runtime_error("RFB server closed");
      got += static_cast<std::size_t>(r);
    }
    bytes_ += n;
    return out;
  }
  void Write(const std::string& m) {
    if (send(fd_, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size()))
      throw std::runtime_error("RFB send failed");
  }
  static unsigned U16(const std::string& b) {
    return static_cast<unsigned>(static_cast<std::uint8_t>(b[0])) << 8 | static_cast<std::uint8_t>(b[1]);
  }
  static std::uint32_t U32(const std::string& b) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[2])) << 8 | static_cast<std::uint8_t>(b[3]);
  }
  static std::string Be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
  static std::string Be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
            static_cast<char>(v & 0xFF)};
  }
  int fd_ = -1;
  unsigned width_ = 0, height_ = 0;
  unsigned bytes_per_pixel_ = 4, depth_ = 24;
  std::size_t bytes_ = 0;
};

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void PrintRow(const char* name, const Sample& full, const Sample& typed, const Sample& scrolled) {
  std::printf("%-8s %14zu %9.2f %12zu %9.2f %14zu %9.2f", name, full.bytes, full.ms, typed.bytes, typed.ms,
              scrolled.bytes, scrolled.ms);
  if (full.deflate_ms > 0)
    std::printf("   deflate alone %.2f / %.2f, screen copy %.2f / %.2f", full.deflate_ms, scrolled.deflate_ms,
                full.capture_ms, scrolled.capture_ms);
  std::printf("\n");
}

// One encoding of TigerVNC: a fresh Xvnc with the desktop, a full update, then each change.
bool MeasureTigerVnc(const char* name, const std::vector<std::int32_t>& encodings, int iterations) {
  const int port = FreePort();
  test_support::XvfbDisplay xvnc("Xvnc", {"-geometry", std::to_string(kWidth) + "x" + std::to_string(kHeight), "-depth",
                                  "24", "-SecurityTypes", "None", "-rfbport", std::to_string(port), "-localhost",
                                  "-nolisten", "tcp", "-AlwaysShared"});
  if (!xvnc.ok()) {
    std::fprintf(stderr, "Xvnc did not start (bench/remote/compare-tigervnc installs it)\n");
    return false;
  }
  Display* dpy = XOpenDisplay(xvnc.name().c_str());
  if (!dpy) return false;
  bool ok = true;
  try {
    Desktop desktop(dpy);
    RfbProbe probe;
    if (!probe.Connect(port)) throw std::runtime_error("RFB handshake failed");
    probe.SetEncodings(encodings);
    const pid_t server = xvnc.pid();
    auto median = [](std::vector<Sample> samples) {
      std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
      return samples[samples.size() / 2];
    };
    std::vector<Sample> fulls, scrolls;
    for (int i = 0; i < iterations; ++i) fulls.push_back(probe.Update(false, server));
    desktop.Type();
    const Sample typed = probe.Update(true, server);
    for (int i = 0; i < iterations; ++i) {
      desktop.Scroll();
      scrolls.push_back(probe.Update(true, server));
    }
    PrintRow(name, median(fulls), typed, median(scrolls));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    ok = false;
  }
  XCloseDisplay(dpy);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool tigervnc = false;
  int iterations = 7;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--tigervnc") {
      tigervnc = true;
    } else {
      iterations = std::max(1, std::atoi(argv[i]));
    }
  }
  test_support::XvfbDisplay xvfb(std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24");
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  auto source = X11Desktop::Open({.display = xvfb.name(), .use_shm = true});
  Display* dpy = XOpenDisplay(xvfb.name().c_str());
  if (!source || !dpy) return 1;
  bool ok = true;
  {
    Desktop d(dpy);
    const int rows = d.rows;
    const ScreenDescription desc = source->Describe();
    CaptureBitmap grab;
    auto snapshot = [&] {
      grab.Resize(desc.width, desc.height, desc.bytes_per_pixel);
      source->CaptureRect({0, 0, desc.width - 1, desc.height - 1}, grab);
      return grab.data;
    };
    const Bytes text = snapshot();
    d.Type();
    const Bytes typed = snapshot();
    d.Scroll();
    const Bytes scrolled = snapshot();

    MemoryScreen screen(desc);
    HostCapture capture(screen);
    ScreenFramer framer;  // kept from update to update, as the host keeps it
    const Rect whole{0, 0, kWidth - 1, kHeight - 1};
    const Rect line{0, kTop + kLine * (rows - 1), kWidth - 1, kTop + kLine * rows - 1};
    const Rect terminal{0, kTop, kWidth - 1, kTop + kLine * rows - 1};
    std::printf("remote-control screen data, %dx%d text desktop (%d lines), median of %d\n", kWidth, kHeight, rows,
                iterations);
    std::printf("%-8s %14s %9s %12s %9s %14s %9s   (ms of CPU)\n", "encoding", "full bytes", "full ms", "typed bytes",
                "typed ms", "scrolled bytes", "scroll ms");
    const char* names[] = {"", "RLE", "Pixel2", "Pixel4"};
    for (std::int32_t e : {kEncodingRLE, kEncodingPixel4, kEncodingPixel2}) {
      PrintRow(names[e], Measure(screen, capture, framer, e, nullptr, text, whole, iterations),
               Measure(screen, capture, framer, e, &text, typed, line, iterations),
               Measure(screen, capture, framer, e, &typed, scrolled, terminal, iterations));
    }
  }
  XCloseDisplay(dpy);
  if (tigervnc) {
    std::printf("TigerVNC (Xvnc, lossless, with CopyRect; ms of Xvnc's CPU per update)\n");
    ok = MeasureTigerVnc("ZRLE", {16, 1}, iterations) && ok;
    ok = MeasureTigerVnc("Tight", {7, 1}, iterations) && ok;
  }
  return ok ? 0 : 1;
}
