// A host on its own Xvfb display and a test viewer over loopback: the decoded picture against
// the display's pixels at depths 24, 16 and 8, the blocks a small change sends, input replay in
// order, release of what a dropped or locked viewer held, and admission by token.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpSocket>

#include <bit>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

#include "remote/remote_host.h"
#include "remote/viewer_link.h"
#include "tests/remote/remote_test_support.h"
#include "remote/x11_desktop.h"
#include "tests/support/xvfb_display.h"

// Last: Xlib's macros (Status, None...) clash with names above.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

using namespace tavrel;
using namespace tavrel::remote;

namespace {

using test::App;
using test::WaitFor;

using TestViewer = test::SocketViewer;

// The display's pixels in the capture format, read with XGetImage on a connection of its own.
Bytes ScreenPixels(Display* dpy, int bpp) {
  const int screen = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  // Reads the whole root window, all planes, as a Z-format image; the capture format is built from
  // it pixel by pixel.
  XImage* img = XGetImage(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                          AllPlanes, ZPixmap);
  // w * h * bpp bytes, rows packed with no padding: 320 x 240 at 3 bytes is 230400.
  Bytes out(static_cast<std::size_t>(w) * h * bpp, '\0');
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      char* o = &out[(static_cast<std::size_t>(y) * w + x) * bpp];
      if (bpp == 1) {
        // At depth 8 the pixel value itself, a colormap index, is the byte.
        o[0] = static_cast<char>(p);
      } else if (bpp == 2) {
        unsigned long v = p;
        if (img->green_mask == 0x3E0) {  // 5-5-5 goes out as 5-6-5, green widened by its top bit
          const unsigned long g = (p >> 5) & 0x1F;
          // All-ones 0x7FFF gives g = 0x1F, widened to 0x3F, so v = 0xF800 | 0x7E0 | 0x1F =
          // 0xFFFF; g = 0x10 widens to 0x21.
          v = (p & 0x7C00) << 1 | (g << 1 | g >> 4) << 5 | (p & 0x1F);
        }
        // Low byte first, as in the 24-bit case below.
        o[0] = static_cast<char>(v & 0xFF);
        o[1] = static_cast<char>((v >> 8) & 0xFF);
      } else {
        // The value's three low bytes, least significant first; a fourth byte of a 32-bit pixel is
        // dropped.
        o[0] = static_cast<char>(p & 0xFF);
        o[1] = static_cast<char>((p >> 8) & 0xFF);
        o[2] = static_cast<char>((p >> 16) & 0xFF);
      }
    }
  }
  // XDestroyImage frees the image together with its data.
  XDestroyImage(img);
  return out;
}

// The picture a viewer should decode after an encoding's colour reduction: for Pixel2 and Pixel4
// each pixel is reduced to its colour code and decoded back in place, while any other encoding,
// such as RLE, keeps the exact pixels.
Bytes Quantised(const Bytes& exact, int bpp, std::int32_t encoding) {
  Bytes out = exact;
  // Steps whole pixels only; a trailing partial pixel stays unchanged.
  for (std::size_t i = 0; i + bpp <= out.size(); i += static_cast<std::size_t>(bpp)) {
    auto* p = reinterpret_cast<std::uint8_t*>(&out[i]);
    if (encoding == kEncodingPixel2) Pixel2Decode(Pixel2Colour(p, bpp), bpp, p);
    if (encoding == kEncodingPixel4) Pixel4Decode(Pixel4Colour(p, bpp), bpp, p);
  }
  return out;
}

unsigned long Colour(Display* dpy, unsigned short r, unsigned short g, unsigned short b) {
  XColor c{};
  c.red = r;
  c.green = g;
  c.blue = b;
  c.flags = DoRed | DoGreen | DoBlue;
  // At depth 8 this allocates a colormap cell, so the scene's colours there come out as palette
  // indexes.
  XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &c);
  return c.pixel;
}

struct HostRig {
  // shm chooses whether the desktop captures through shared memory; the screen test turns it off
  // only at depth 16.
  explicit HostRig(const std::string& screen, bool shm = true) : xvfb(screen) {
    App();
    // An early return leaves listening false and draw null, so ready() reports the failure that
    // every test asserts on.
    if (!xvfb.ok()) return;
    desktop = X11Desktop::Open({.display = xvfb.name(), .use_shm = shm});
    if (!desktop) return;
    HostOptions options;
    options.port = 0;
    options.address = QHostAddress::LocalHost;
    options.computer_name = "test-host";
    // Each host log line is kept, for the admission test's count and the screen test's failure
    // message.
    options.log = [this](std::string_view line) { log.emplace_back(line); };
    host = std::make_unique<RemoteHost>(options, *desktop, *desktop, *desktop, desktop.get(), nullptr);
    // Port 0 lets the system choose; tests read it back with host->port().
    listening = host->sInitProtocol();
    // A connection of the test's own to the same server, used to draw and to read pixels, keyboard
    // state and input events.
    draw = XOpenDisplay(xvfb.name().c_str());
  }
  ~HostRig() {
    // The host goes first, while log, which its callback writes to, still exists; member
    // destruction alone would destroy log before host.
    host.reset();
    if (draw) XCloseDisplay(draw);
  }
  bool ready() const { return listening && draw != nullptr; }

  test_support::XvfbDisplay xvfb;
  std::unique_ptr<X11Desktop> desktop;
  std::unique_ptr<RemoteHost> host;
  std::vector<std::string> log;
  bool listening = false;
  Display* draw = nullptr;
};

// A window over the whole screen with a non-white background, some text and colour bars.
Window DrawScene(Display* dpy) {
  const int screen = DefaultScreen(dpy);
  const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
  const Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, static_cast<unsigned>(w),
                                         static_cast<unsigned>(h), 0, 0, Colour(dpy, 0xE000, 0xE800, 0xF000));
  XSetWindowAttributes attrs{};
  // Override-redirect keeps a window manager from moving or decorating the window, so its pixels
  // line up with the screen's.
  attrs.override_redirect = True;
  XChangeWindowAttributes(dpy, win, CWOverrideRedirect, &attrs);
  XMapRaised(dpy, win);
  // Mapped and synced before the drawing requests that follow.
  XSync(dpy, False);
  const GC gc = XCreateGC(dpy, win, 0, nullptr);
  const unsigned long colours[] = {Colour(dpy, 0xFFFF, 0, 0), Colour(dpy, 0, 0x8000, 0), Colour(dpy, 0, 0, 0xFFFF),
                                   Colour(dpy, 0x1234, 0x5678, 0x9ABC), Colour(dpy, 0, 0, 0)};
  for (int i = 0; i < 5; ++i) {
    XSetForeground(dpy, gc, colours[i]);
    // Bars 33 x 60, stepping 40 right and 7 down: the fifth, i = 4, covers x 170 to 202 and y 48
    // to 107.
    XFillRectangle(dpy, win, gc, 10 + 40 * i, 20 + 7 * i, 33, 60);
  }
  XSetForeground(dpy, gc, colours[4]);
  for (int line = 0; line < 8; ++line) {
    const std::string text = "tavrel $ ls -l /var/log  line " + std::to_string(line);
    // Eight lines of black text, baselines from y 110 to 201.
    XDrawString(dpy, win, gc, 4, 110 + 13 * line, text.c_str(), static_cast<int>(text.size()));
  }
  // Every third pixel of the second-to-last row, a sparse line that would show any column shift.
  for (int x = 0; x < w; x += 3) XDrawPoint(dpy, win, gc, x, h - 2);
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  return win;
}

}  // namespace

class RemoteScreenTest : public ::testing::TestWithParam<int> {};

TEST_P(RemoteScreenTest, DecodedPictureMatchesTheDisplay) {
  const int depth = GetParam();
  HostRig rig("320x240x" + std::to_string(depth), depth != 16);
  ASSERT_TRUE(rig.ready()) << "Xvfb or the host did not start";
  rig.host->AddViewerToken("token-one");
  DrawScene(rig.draw);

  std::vector<CheckedBlock> blocks;
  ViewerLink::Events events;
  events.update = [&](const CheckedUpdate& u) { blocks.insert(blocks.end(), u.blocks.begin(), u.blocks.end()); };
  TestViewer viewer(rig.host->port(), "token-one", events);
  // The extra output, socket state, approval, machine name, port and first log line, only helps
  // tell where admission failed.
  ASSERT_TRUE(WaitFor([&] { return viewer.link().viewing(); })) << viewer.socket().state() << " approved " << viewer.link().approved() << " machine " << viewer.link().host_machine() << " port " << rig.host->port() << " log " << (rig.log.empty() ? "" : rig.log[0]);
  const auto& params = viewer.link().parameters();
  // Bytes per pixel: 3 at depth 24, 2 at 16 and 15, 1 at 8; the reported bits per pixel are 32 for
  // 24 and 16 for 15.
  const int bpp = depth == 24 ? 3 : depth >= 15 ? 2 : 1;
  EXPECT_EQ(viewer.link().host_machine(), "test-host");
  EXPECT_EQ(params.width, 320);
  EXPECT_EQ(params.height, 240);
  EXPECT_EQ(params.bytes_per_pixel, bpp);
  EXPECT_EQ(params.bits_per_pixel, depth == 24 ? 32 : depth == 15 ? 16 : depth);
  EXPECT_EQ(params.pixel_format, depth == 24 ? kPixelFormat24 : depth >= 15 ? kPixelFormat16 : kPixelFormat8);
  // The host reports Pixel4 first; the two sends below switch the encoding.
  EXPECT_EQ(params.encoding, kEncodingPixel4);
  EXPECT_EQ(params.palette_count > 0, depth == 8);

  // Waits until the capture ring is empty and no capture is running, then compares the viewer's
  // picture with a fresh read of the screen reduced for the given encoding, reading the screen
  // again on each poll.
  auto settled = [&](std::int32_t encoding) {
    return WaitFor([&] {
      if (!rig.host->capture().ring().Empty() || rig.host->capture().busy()) return false;
      return viewer.link().picture().pixels == Quantised(ScreenPixels(rig.draw, bpp), bpp, encoding);
    });
  };
  EXPECT_TRUE(settled(kEncodingPixel4)) << "Pixel4 picture";
  // After each switch the whole picture must settle again to what that encoding can represent; RLE
  // is compared with the exact pixels.
  viewer.Send(SetEncodingRecord(kEncodingPixel2));
  EXPECT_TRUE(settled(kEncodingPixel2)) << "Pixel2 picture";
  viewer.Send(SetEncodingRecord(kEncodingRLE));
  EXPECT_TRUE(settled(kEncodingRLE)) << "RLE picture";

  // A 30 x 5 change sends exactly its five rows, each from its first to its last pixel.
  blocks.clear();
  const GC gc = XCreateGC(rig.draw, RootWindow(rig.draw, DefaultScreen(rig.draw)), 0, nullptr);
  // IncludeInferiors lets the fill on the root draw over the scene's window, which would otherwise
  // clip it.
  XSetSubwindowMode(rig.draw, gc, IncludeInferiors);
  XSetForeground(rig.draw, gc, Colour(rig.draw, 0x4000, 0x9000, 0x2000));
  XFillRectangle(rig.draw, RootWindow(rig.draw, DefaultScreen(rig.draw)), gc, 37, 150, 30, 5);
  XFreeGC(rig.draw, gc);
  XSync(rig.draw, False);
  EXPECT_TRUE(settled(kEncodingRLE)) << "after the change";
  // Each block spans bytes 37 * bpp to 67 * bpp - 1: at bpp 3, bytes 111 to 200, 90 bytes for 30
  // pixels.
  ASSERT_EQ(blocks.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(blocks[i].row, 150 + i);
    EXPECT_EQ(blocks[i].first_byte, 37 * bpp);
    EXPECT_EQ(blocks[i].last_byte, 67 * bpp - 1);
  }
}

// Depth 15 takes the 5-5-5 to 5-6-5 widening in ScreenPixels.
INSTANTIATE_TEST_SUITE_P(Depths, RemoteScreenTest, ::testing::Values(24, 16, 15, 8));

namespace {

// Key and button events reaching a window, as short texts in arrival order.
class EventWindow {
 public:
  explicit EventWindow(Display* dpy) : dpy_(dpy) {
    const int screen = DefaultScreen(dpy);
    // 300 x 200 at the screen's top-left corner, so coordinates inside it equal the screen's.
    win_ = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, 300, 200, 0, 0, WhitePixel(dpy, screen));
    XSelectInput(dpy, win_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     StructureNotifyMask);
    XMapRaised(dpy, win_);
    XEvent ev;
    // Waits for MapNotify because focus can only be set on a viewable window; events before it are
    // discarded.
    do XNextEvent(dpy, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy, win_, RevertToParent, CurrentTime);
    XSync(dpy, False);
  }
  // Collects until `count` key and button events have arrived.
  bool Collect(std::size_t count) {
    // Drains every pending event on each poll; events accumulate across calls, so count is a
    // total, not a number of new events.
    return WaitFor([&] {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == KeyPress || ev.type == KeyRelease) {
          // Index 0 gives the key's unshifted symbol, so a shifted A is logged as a.
          const KeySym sym = XLookupKeysym(&ev.xkey, 0);
          events.push_back(std::string(ev.type == KeyPress ? "kp " : "kr ") + XKeysymToString(sym));
          // What the press types under the modifiers and locks it came with.
          KeySym typed_sym = NoSymbol;
          char text[8];
          // XLookupString applies the event's modifier and lock state, giving what the press
          // actually types.
          XLookupString(&ev.xkey, text, sizeof text, &typed_sym, nullptr);
          // Recorded for presses only, ? when the key types no symbol.
          if (ev.type == KeyPress) typed.push_back(typed_sym ? XKeysymToString(typed_sym) : "?");
        } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
          events.push_back(std::string(ev.type == ButtonPress ? "bp " : "br ") + std::to_string(ev.xbutton.button));
        } else if (ev.type == MotionNotify) {
          // Only the latest motion is kept, in window coordinates.
          last_motion = {ev.xmotion.x, ev.xmotion.y};
        }
      }
      return events.size() >= count;
    });
  }
  bool NothingHeld() const {
    char keys[32];
    // A 32-byte bitmap, one bit per keycode: any set bit is a key still down.
    XQueryKeymap(dpy_, keys);
    for (char k : keys)
      if (k != 0) return false;
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(dpy_, win_, &r, &c, &rx, &ry, &wx, &wy, &mask);
    return (mask & (Button1Mask | Button2Mask | Button3Mask)) == 0;
  }

  std::vector<std::string> events;
  std::vector<std::string> typed;
  std::pair<int, int> last_motion{-1, -1};

 private:
  Display* dpy_;
  Window win_;
};

}  // namespace

TEST(RemoteInputTest, ViewerInputReachesTheWindowInOrder) {
  HostRig rig("320x240x24");
  ASSERT_TRUE(rig.ready());
  rig.host->AddViewerToken("tok-a");
  EventWindow window(rig.draw);
  TestViewer viewer(rig.host->port(), "tok-a");
  ASSERT_TRUE(WaitFor([&] { return viewer.link().viewing(); }));

  viewer.Send(MousePosRecord(40, 50));
  // Modifiers given with a button come as key presses before it and are released in reverse order
  // right after it, so the later up with no modifiers adds only its release.
  viewer.Send(MouseRecord(kMouseDown, 40, 50, 0, kCtrlBit | kShiftBit));
  viewer.Send(MouseRecord(kMouseUp, 40, 50, 0, 0));
  // Shift_L wraps the key, which is logged as a because Collect reads index 0.
  viewer.Send(KeyRecord(kKeyDown, 'A', kShiftBit));
  viewer.Send(KeyRecord(kKeyUp, 'A', kShiftBit));
  // Button index 1 arrives as X button 3, and Alt given only with its up wraps just that release.
  viewer.Send(MouseRecord(kMouseDown, 40, 50, 1, 0));
  viewer.Send(MouseRecord(kMouseUp, 40, 50, 1, kAltBit));
  const std::vector<std::string> want = {"kp Control_L", "kp Shift_L", "bp 1",       "kr Shift_L", "kr Control_L",
                                         "br 1",         "kp Shift_L", "kp a",       "kr a",       "kr Shift_L",
                                         "bp 3",         "kp Alt_L",   "br 3",       "kr Alt_L"};
  ASSERT_TRUE(window.Collect(want.size()));
  EXPECT_EQ(window.events, want);
  EXPECT_EQ(window.last_motion, std::make_pair(40, 50));
  EXPECT_TRUE(window.NothingHeld());
}

TEST(RemoteInputTest, DroppedOrLockedViewerLeavesNothingDown) {
  HostRig rig("320x240x24");
  ASSERT_TRUE(rig.ready());
  rig.host->AddViewerToken("tok-b");
  rig.host->AddViewerToken("tok-c");
  EventWindow window(rig.draw);
  {
    TestViewer viewer(rig.host->port(), "tok-b");
    ASSERT_TRUE(WaitFor([&] { return viewer.link().viewing() && rig.host->capturing(); }));
    viewer.Send(MousePosRecord(20, 20));
    viewer.Send(KeyRecord(kKeyDown, 'B', kCtrlBit));
    viewer.Send(MouseRecord(kMouseDown, 20, 20, 2, 0));
    ASSERT_TRUE(window.Collect(3));
    // Aborted while Ctrl, B and button 2 are held.
    viewer.socket().abort();
  }
  // The host releases what the dropped viewer held: the button first, then the keys in the order
  // they were pressed.
  ASSERT_TRUE(window.Collect(6));
  EXPECT_EQ(window.events,
            (std::vector<std::string>{"kp Control_L", "kp b", "bp 2", "br 2", "kr Control_L", "kr b"}));
  EXPECT_TRUE(window.NothingHeld());
  // The last viewer gone, capture stops.
  EXPECT_TRUE(WaitFor([&] { return !rig.host->capturing(); }));

  window.events.clear();
  int parameters = 0;
  ViewerLink::Events events;
  events.parameters = [&] { ++parameters; };
  TestViewer second(rig.host->port(), "tok-c", events);
  ASSERT_TRUE(WaitFor([&] { return second.link().viewing(); }));
  second.Send(KeyRecord(kKeyDown, 'C', 0));
  ASSERT_TRUE(window.Collect(1));
  // Locking while C is down releases it, the second collected event.
  rig.host->SetInputLocked(true);
  ASSERT_TRUE(window.Collect(2));
  // Both records arrive while input is locked and must reach nothing.
  second.Send(KeyRecord(kKeyDown, 'D', 0));
  second.Send(MouseRecord(kMouseDown, 20, 20, 0, 0));
  // Parameters answered: the host has read what came before them.
  second.Send(TaggedRecord::WithMessage(kViewerParameters));
  // A second parameters event means the host has read the D and button records before the unlock
  // below.
  ASSERT_TRUE(WaitFor([&] { return parameters == 2; }));
  rig.host->SetInputLocked(false);
  second.Send(KeyRecord(kKeyDown, 'E', 0));
  second.Send(KeyRecord(kKeyUp, 'E', 0));
  ASSERT_TRUE(window.Collect(4));
  // Only c and e: the key and button sent while locked never reached the window.
  EXPECT_EQ(window.events, (std::vector<std::string>{"kp c", "kr c", "kp e", "kr e"}));
}

// The keypad's keys type the keypad's symbols whatever the host's NumLock, which stays as the
// host's user left it, on its modifiers and its light alike; the keypad's Enter is KP_Enter.
TEST(RemoteInputTest, KeypadKeysKeepTheHostsNumLock) {
  HostRig rig("320x240x24");
  ASSERT_TRUE(rig.ready());
  rig.host->AddViewerToken("tok-k");
  EventWindow window(rig.draw);
  TestViewer viewer(rig.host->port(), "tok-k");
  ASSERT_TRUE(WaitFor([&] { return viewer.link().viewing(); }));
  Display* dpy = rig.draw;
  // The modifier bit XKB maps to Num_Lock on the drawing connection; the test needs one to exist.
  const unsigned numlock = XkbKeysymToModifiers(dpy, XK_Num_Lock);
  ASSERT_NE(numlock, 0u);
  // Pairs the locked NumLock modifier with the Num Lock indicator's state.
  auto numlock_state = [&] {
    XkbStateRec state{};
    XkbGetState(dpy, XkbUseCoreKbd, &state);
    Bool light = False;
    XkbGetNamedIndicator(dpy, XInternAtom(dpy, "Num Lock", False), nullptr, &light, nullptr, nullptr);
    return std::make_pair((state.locked_mods & numlock) != 0, light == True);
  };
  for (const bool on : {false, true}) {
    // Sets the host's NumLock on the server, off in the first pass and on in the second, before
    // the viewer types.
    XkbLockModifiers(dpy, XkbUseCoreKbd, numlock, on ? numlock : 0);
    XSync(dpy, False);
    ASSERT_TRUE(WaitFor([&] { return numlock_state() == std::make_pair(on, on); })) << "NumLock " << on;
    window.events.clear();
    window.typed.clear();
    // The viewer's own NumLock first, as a person presses it to type digits on the keypad.
    const std::pair<std::int32_t, std::uint8_t> keys[] = {{0x90, kKeypadBit}, {0x65, kKeypadBit}, {0x6E, kKeypadBit},
                                                          {0x0D, kKeypadBit}, {0x0D, 0},          {0x24, kKeypadBit}};
    for (const auto& [code, shift] : keys) {
      viewer.Send(KeyRecord(kKeyDown, code, shift));
      viewer.Send(KeyRecord(kKeyUp, code, shift));
    }
    // Ten events, a press and a release for every key but the viewer's NumLock, which must not
    // reach the window.
    ASSERT_TRUE(window.Collect(2 * (std::size(keys) - 1))) << ::testing::PrintToString(window.events);
    EXPECT_EQ(window.typed, (std::vector<std::string>{"KP_5", "KP_Decimal", "KP_Enter", "Return", "Home"}))
        << "NumLock " << on;
    // After the keys, modifier and light are still as set for this pass.
    EXPECT_EQ(numlock_state(), std::make_pair(on, on)) << "NumLock " << on;
    EXPECT_TRUE(window.NothingHeld());
  }
}

TEST(RemoteAdmissionTest, OnlyTheRequestsTokenIsAdmittedAndOnlyOnce) {
  HostRig rig("320x240x24");
  ASSERT_TRUE(rig.ready());
  rig.host->AddViewerToken("the-token");
  EventWindow window(rig.draw);

  // A wrong token: the connection is closed, and input sent before it is not replayed.
  TestViewer intruder(rig.host->port(), "wrong");
  intruder.Send(KeyRecord(kKeyDown, 'X', 0));
  intruder.Send(KeyRecord(kKeyUp, 'X', 0));
  ASSERT_TRUE(WaitFor([&] { return intruder.socket().state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_FALSE(intruder.link().approved());

  TestViewer viewer(rig.host->port(), "the-token");
  ASSERT_TRUE(WaitFor([&] { return viewer.link().viewing(); }));
  // The same token again while its holder is viewing: refused and closed.
  TestViewer replay(rig.host->port(), "the-token");
  ASSERT_TRUE(WaitFor([&] { return replay.socket().state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_FALSE(replay.link().approved());

  viewer.Send(KeyRecord(kKeyDown, 'Y', 0));
  viewer.Send(KeyRecord(kKeyUp, 'Y', 0));
  ASSERT_TRUE(window.Collect(2));
  // Only the admitted viewer's y reached the window.
  EXPECT_EQ(window.events, (std::vector<std::string>{"kp y", "kr y"}));
  EXPECT_EQ(rig.host->IdentifiedCount(), 1);
  // The second refusal of the address is counted into the next summary line, not logged at once.
  EXPECT_EQ(std::count(rig.log.begin(), rig.log.end(), "Security: viewer without a valid token refused from 127.0.0.1"), 1)
      << ::testing::PrintToString(rig.log);
}

// A member whose link dropped comes back with its token while the host still serves another
// member, and sees the screen change again; a token never admits two links at once, and once
// nobody is served it admits nobody.
TEST(RemoteAdmissionTest, ADroppedMemberComesBackWithItsTokenWhileOthersAreServed) {
  HostRig rig("320x240x24");
  ASSERT_TRUE(rig.ready());
  rig.host->AddViewerToken("member-a");
  rig.host->AddViewerToken("member-b");
  DrawScene(rig.draw);
  // b is admitted and capture started before a joins and drops, so a returns while another member
  // is served.
  TestViewer b(rig.host->port(), "member-b");
  ASSERT_TRUE(WaitFor([&] { return b.link().viewing() && rig.host->capturing(); }));
  {
    TestViewer a(rig.host->port(), "member-a");
    ASSERT_TRUE(WaitFor([&] { return a.link().viewing() && rig.host->IdentifiedCount() == 2; }));
    a.socket().abort();
  }
  ASSERT_TRUE(WaitFor([&] { return rig.host->IdentifiedCount() == 1; }));

  TestViewer again(rig.host->port(), "member-a");
  ASSERT_TRUE(WaitFor([&] { return again.link().viewing(); })) << "the member's token refused after its drop";
  auto shows_the_screen = [&] {
    return WaitFor([&] {
      // Pixel4 reduction at 3 bytes per pixel, the encoding the host reports first.
      return rig.host->capture().ring().Empty() && !rig.host->capture().busy() &&
             again.link().picture().pixels == Quantised(ScreenPixels(rig.draw, 3), 3, kEncodingPixel4);
    });
  };
  ASSERT_TRUE(shows_the_screen());
  const GC gc = XCreateGC(rig.draw, RootWindow(rig.draw, DefaultScreen(rig.draw)), 0, nullptr);
  XSetSubwindowMode(rig.draw, gc, IncludeInferiors);
  XSetForeground(rig.draw, gc, Colour(rig.draw, 0x2000, 0xA000, 0x6000));
  // An 80 x 10 fill the returning viewer must receive.
  XFillRectangle(rig.draw, RootWindow(rig.draw, DefaultScreen(rig.draw)), gc, 50, 100, 80, 10);
  XFreeGC(rig.draw, gc);
  XSync(rig.draw, False);
  EXPECT_TRUE(shows_the_screen()) << "the member that came back is not sent the change";

  // A second link on member-a while again is viewing is refused, and again keeps viewing.
  TestViewer twin(rig.host->port(), "member-a");
  ASSERT_TRUE(WaitFor([&] { return twin.socket().state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_FALSE(twin.link().approved());
  EXPECT_TRUE(again.link().viewing());

  again.socket().abort();
  b.socket().abort();
  // Both remaining viewers leave; the wait also checks that capture stops.
  ASSERT_TRUE(WaitFor([&] { return rig.host->IdentifiedCount() == 0 && !rig.host->capturing(); }));
  TestViewer late(rig.host->port(), "member-a");
  ASSERT_TRUE(WaitFor([&] { return late.socket().state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_FALSE(late.link().approved()) << "a token admitted after its session ended";
}

TEST(RemoteCursorTest, ShapeUnderThePointerReachesTheViewer) {
  HostRig rig("320x240x24");
  ASSERT_TRUE(rig.ready());
  rig.host->AddViewerToken("tok");
  Display* dpy = rig.draw;
  const int screen = DefaultScreen(dpy);
  const Window win =
      XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 100, 100, 100, 100, 0, 0, BlackPixel(dpy, screen));
  const Cursor cursor = XCreateFontCursor(dpy, XC_xterm);
  // Names the font cursor xterm and sets it on the window.
  XFixesSetCursorName(dpy, cursor, "xterm");
  XDefineCursor(dpy, win, cursor);
  XMapRaised(dpy, win);
  XSync(dpy, False);

  std::vector<std::int32_t> shapes;
  ViewerLink::Events events;
  events.cursor_style = [&](std::int32_t index) { shapes.push_back(index); };
  TestViewer viewer(rig.host->port(), "tok", events);
  ASSERT_TRUE(WaitFor([&] { return viewer.link().viewing() && rig.host->capturing(); }));
  // The pointer starts in the middle of the screen, inside the window: out, then in again.
  viewer.Send(MousePosRecord(10, 10));
  viewer.Send(MousePosRecord(150, 150));
  // Inside the window, 4 must be the latest style index sent; moving out must change it.
  ASSERT_TRUE(WaitFor([&] { return !shapes.empty() && shapes.back() == 4; }));
  viewer.Send(MousePosRecord(10, 10));
  ASSERT_TRUE(WaitFor([&] { return shapes.back() != 4; }));
}
