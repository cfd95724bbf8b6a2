/*
 * Connects to an X server and serves as the host's screen. Open probes the MIT-SHM, DAMAGE,
 * XFIXES, RandR and XTest extensions and keeps what it finds in State. Describe reports size,
 * pixel format and palette, and prepares a shared-memory segment for capture. CaptureRect copies a
 * rectangle of the root window into a CaptureBitmap in the host's 1-, 2- or 3-byte format. SetHook
 * starts damage and cursor reporting, which Pump turns into handler calls as the caller finds fd()
 * readable, while PollPointer reports pointer moves. Key, Button and MoveTo inject input through
 * XTest, and the wallpaper methods read, blank and restore the root window's background pixmap.
 */
#include "remote/x11_desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <X11/XF86keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace tavrel::remote {

namespace {

// Xlib's default handler ends the process; a failed capture is an ordinary failure here.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Extracts one colour channel of an X pixel, given by its mask, and scales it to a chosen bit
// width.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  int bits = 0;
  // The mask is taken as one contiguous run of bits: 0xF800 gives shift 11 and bits 5.
  explicit Channel(unsigned long m) : mask(m), shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)) {}
  unsigned Value(unsigned long pixel, int want_bits) const {
    if (bits == 0) return 0;
    const unsigned v = static_cast<unsigned>((pixel & mask) >> shift);
    // Narrowing keeps the top bits: an 8-bit value 0xFF asked for as 5 bits gives 31.
    if (bits >= want_bits) return v >> (bits - want_bits);
    // Widen by repeating the top bits, as a display does.
    unsigned out = 0;
    int have = 0;
    // Widening 5 bits to 8 with v = 22 (10110): two copies give 1011010110 (have = 10), and
    // shifting right by 2 gives 10110101 = 181. A full 31 becomes 255.
    while (have < want_bits) {
      out = (out << bits) | v;
      have += bits;
    }
    return out >> (have - want_bits);
  }
};

}  // namespace

// The extension event bases stored here are added to event codes when Pump sorts incoming events.
struct X11Desktop::State {
  Display* dpy = nullptr;
  int screen = 0;
  Window root = 0;
  Visual* visual = nullptr;
  int depth = 0;
  int pixmap_bpp = 0;
  bool use_shm = false;
  XShmSegmentInfo shm{};
  bool shm_attached = false;
  std::size_t shm_size = 0;
  int damage_event = 0, damage_error = 0;
  bool damage_ok = false;
  Damage damage = 0;
  int fixes_event = 0, fixes_error = 0;
  bool fixes_ok = false;
  int rr_event = 0, rr_error = 0;
  bool rr_ok = false;
  bool xtest_ok = false;
  bool swapped = false;
  HookHandlers handlers;
  int pointer_x = -1, pointer_y = -1;

  // XSync makes the server finish the detach before this process unmaps the memory.
  void DetachShm() {
    if (!shm_attached) return;
    XShmDetach(dpy, &shm);
    XSync(dpy, False);
    shmdt(shm.shmaddr);
    shm_attached = false;
    shm_size = 0;
  }

  // A segment for the whole screen; false (capture by XGetImage) when the server cannot share.
  bool EnsureShm(std::size_t size) {
    if (shm_attached && shm_size >= size) return true;
    DetachShm();
    // The old segment is released first, so at most one segment is held.
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    shm.shmid = id;
    shm.shmaddr = static_cast<char*>(shmat(id, nullptr, 0));
    shm.readOnly = False;
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    const Bool attached = XShmAttach(dpy, &shm);
    XSync(dpy, False);
    // Marking the segment for removal once both sides are attached makes it disappear when both
    // detach, even if this process ends without detaching.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(shm.shmaddr);
      return false;
    }
    shm_attached = true;
    shm_size = size;
    // A server on another machine accepts the attach and fails the first read.
    XImage* probe = XShmCreateImage(dpy, visual, static_cast<unsigned>(depth), ZPixmap, shm.shmaddr, &shm, 1, 1);
    const bool ok = probe && XShmGetImage(dpy, root, probe, 0, 0, AllPlanes);
    if (probe) XDestroyImage(probe);
    if (!ok) DetachShm();
    return ok;
  }
};

X11Desktop::X11Desktop(std::unique_ptr<State> state) : s_(std::move(state)) {}

std::unique_ptr<X11Desktop> X11Desktop::Open(const Options& options) {
  // The handler is process-wide and is set before any request can fail.
  XSetErrorHandler(IgnoreXError);
  Display* dpy = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
  if (!dpy) return nullptr;
  auto s = std::make_unique<State>();
  s->dpy = dpy;
  s->screen = DefaultScreen(dpy);
  s->root = RootWindow(dpy, s->screen);
  s->visual = DefaultVisual(dpy, s->screen);
  s->depth = DefaultDepth(dpy, s->screen);
  int count = 0;
  if (XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count)) {
    // If several formats match the depth, the last one listed wins.
    for (int i = 0; i < count; ++i)
      if (formats[i].depth == s->depth) s->pixmap_bpp = formats[i].bits_per_pixel;
    XFree(formats);
  }
  // When no format lists the depth: depth 24 gives 32, depth 15 gives 16, depth 8 gives 8.
  if (s->pixmap_bpp == 0) s->pixmap_bpp = s->depth > 16 ? 32 : (s->depth > 8 ? 16 : 8);
  s->use_shm = options.use_shm && XShmQueryExtension(dpy);
  s->damage_ok = XDamageQueryExtension(dpy, &s->damage_event, &s->damage_error);
  s->fixes_ok = XFixesQueryExtension(dpy, &s->fixes_event, &s->fixes_error);
  s->rr_ok = XRRQueryExtension(dpy, &s->rr_event, &s->rr_error);
  // The server speaks an extension's newer requests and events only after the version query.
  int major_v = 0, minor_v = 0;
  // Cursor reports are used only from XFixes version 2 on. A lower version clears fixes_ok.
  if (s->fixes_ok) s->fixes_ok = XFixesQueryVersion(dpy, &major_v, &minor_v) && major_v >= 2;
  if (s->damage_ok) XDamageQueryVersion(dpy, &major_v, &minor_v);
  if (s->rr_ok) XRRQueryVersion(dpy, &major_v, &minor_v);
  int major = 0, minor = 0, event = 0, error = 0;
  s->xtest_ok = XTestQueryExtension(dpy, &event, &error, &major, &minor);
  unsigned char map[16] = {};
  const int buttons = XGetPointerMapping(dpy, map, sizeof map);
  // Buttons are reported as swapped when physical button 1 acts as 3 and 3 acts as 1.
  s->swapped = buttons >= 3 && map[0] == 3 && map[2] == 1;
  // Screen size changes arrive as RandR events, which Pump handles.
  if (s->rr_ok) XRRSelectInput(dpy, s->root, RRScreenChangeNotifyMask);
  return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(s)));
}

X11Desktop::~X11Desktop() {
  // A State without a display has nothing to release.
  if (!s_ || !s_->dpy) return;
  UnSetHook();
  s_->DetachShm();
  XCloseDisplay(s_->dpy);
}

int X11Desktop::fd() const { return ConnectionNumber(s_->dpy); }
bool X11Desktop::shm_active() const { return s_->shm_attached; }

ScreenDescription X11Desktop::Describe() {
  ScreenDescription d;
  d.width = DisplayWidth(s_->dpy, s_->screen);
  d.height = DisplayHeight(s_->dpy, s_->screen);
  d.bits_per_pixel = s_->pixmap_bpp;
  // Any depth above 16 is sent as 3 bytes a pixel, even when the server stores 32 bits a pixel.
  if (s_->depth <= 8) {
    d.bytes_per_pixel = 1;
    d.pixel_format = kPixelFormat8;
  } else if (s_->depth <= 16) {
    d.bytes_per_pixel = 2;
    d.pixel_format = kPixelFormat16;
  } else {
    d.bytes_per_pixel = 3;
    d.pixel_format = kPixelFormat24;
  }
  const unsigned long white = WhitePixel(s_->dpy, s_->screen);
  if (d.bytes_per_pixel == 1) {
    d.white = static_cast<std::uint32_t>(white & 0xFF);
    const int entries = std::min(256, s_->visual->map_entries);
    // A palette is read only for 1-byte screens with a colormap visual. Otherwise palette_count
    // keeps its default.
    if (s_->visual->c_class != TrueColor && s_->visual->c_class != DirectColor && entries > 0) {
      XColor colours[256];
      for (int i = 0; i < entries; ++i) {
        colours[i].pixel = static_cast<unsigned long>(i);
        colours[i].flags = DoRed | DoGreen | DoBlue;
      }
      XQueryColors(s_->dpy, DefaultColormap(s_->dpy, s_->screen), colours, entries);
      for (int i = 0; i < entries; ++i) {
        // X colours are 16 bits a channel; the high byte is kept, so 0xFFFF becomes 0xFF.
        d.palette[4 * i] = static_cast<std::uint8_t>(colours[i].red >> 8);
        d.palette[4 * i + 1] = static_cast<std::uint8_t>(colours[i].green >> 8);
        d.palette[4 * i + 2] = static_cast<std::uint8_t>(colours[i].blue >> 8);
        d.palette[4 * i + 3] = 0;
      }
      d.palette_count = entries;
    }
  } else {
    d.white = d.bytes_per_pixel == 2 ? 0xFFFF : 0xFFFFFF;
  }
  if (s_->use_shm) {
    // The segment is sized in the server's layout. For example, 1920 x 1080 at 32 bits gives
    // 8,294,400 bytes.
    const std::size_t size = static_cast<std::size_t>(d.width) * d.height * (s_->pixmap_bpp / 8);
    if (!s_->EnsureShm(size)) s_->use_shm = false;
  }
  return d;
}

bool X11Desktop::CaptureRect(const Rect& r, CaptureBitmap& into) {
  // Rectangle edges are inclusive: left 10 and right 19 give w = 10.
  const int w = r.right - r.left + 1;
  const int h = r.bottom - r.top + 1;
  if (w <= 0 || h <= 0 || r.left < 0 || r.top < 0 || r.right >= into.width || r.bottom >= into.height) return false;
  XImage* img = nullptr;
  if (s_->use_shm && s_->shm_attached) {
    img = XShmCreateImage(s_->dpy, s_->visual, static_cast<unsigned>(s_->depth), ZPixmap, s_->shm.shmaddr, &s_->shm,
                          static_cast<unsigned>(w), static_cast<unsigned>(h));
    // When the shared read fails, this one capture falls back to XGetImage; use_shm stays set.
    if (img && !XShmGetImage(s_->dpy, s_->root, img, r.left, r.top, AllPlanes)) {
      XDestroyImage(img);
      img = nullptr;
    }
  }
  if (!img) {
    img = XGetImage(s_->dpy, s_->root, r.left, r.top, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                    ZPixmap);
  }
  if (!img) return false;
  const int out_bpp = into.bytes_per_pixel;
  const Channel red(img->red_mask), green(img->green_mask), blue(img->blue_mask);
  const bool lsb = img->byte_order == LSBFirst;
  const bool plain32 = img->bits_per_pixel == 32 && lsb && img->red_mask == 0xFF0000 && img->green_mask == 0xFF00 &&
                       img->blue_mask == 0xFF;
  const bool plain16 =
      img->bits_per_pixel == 16 && lsb && img->red_mask == 0xF800 && img->green_mask == 0x7E0 && img->blue_mask == 0x1F;
  for (int y = 0; y < h; ++y) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(img->data) + static_cast<std::size_t>(y) * img->bytes_per_line;
    std::uint8_t* dst = into.row(r.top + y) + static_cast<std::size_t>(r.left) * out_bpp;
    // A little-endian 0xFF0000/0xFF00/0xFF pixel is stored blue, green, red, then padding. Copying
    // its first three bytes gives the same order the general path writes.
    if (out_bpp == 3 && plain32) {
      for (int x = 0; x < w; ++x) std::memcpy(dst + 3 * x, src + 4 * x, 3);
    } else if (out_bpp == 2 && plain16) {
      // Little-endian RGB565 already matches the 2-byte output, low byte first.
      std::memcpy(dst, src, static_cast<std::size_t>(w) * 2);
    } else if (out_bpp == 1 && img->bits_per_pixel == 8) {
      std::memcpy(dst, src, static_cast<std::size_t>(w));
    } else {
      for (int x = 0; x < w; ++x) {
        const unsigned long pixel = XGetPixel(img, x, y);
        if (out_bpp == 1) {
          // On 1-byte screens the pixel's low byte is used as the palette index.
          dst[x] = static_cast<std::uint8_t>(pixel & 0xFF);
        } else if (out_bpp == 2) {
          // Packs 5 bits of red, 6 of green and 5 of blue: pure white gives 0xFFFF, stored as FF
          // FF.
          const unsigned v = red.Value(pixel, 5) << 11 | green.Value(pixel, 6) << 5 | blue.Value(pixel, 5);
          dst[2 * x] = v & 0xFF;
          dst[2 * x + 1] = (v >> 8) & 0xFF;
        } else {
          dst[3 * x] = static_cast<std::uint8_t>(blue.Value(pixel, 8));
          dst[3 * x + 1] = static_cast<std::uint8_t>(green.Value(pixel, 8));
          dst[3 * x + 2] = static_cast<std::uint8_t>(red.Value(pixel, 8));
        }
      }
    }
  }
  XDestroyImage(img);
  return true;
}

void X11Desktop::SetHandlers(HookHandlers handlers) { s_->handlers = std::move(handlers); }

bool X11Desktop::SetHook() {
  // The monitor comes on, as a viewer is about to watch it.
  int dpms_event = 0, dpms_error = 0;
  // This runs before the damage check, so the monitor is turned on even when SetHook then fails.
  if (DPMSQueryExtension(s_->dpy, &dpms_event, &dpms_error) && DPMSCapable(s_->dpy)) DPMSForceLevel(s_->dpy, DPMSModeOn);
  if (!s_->damage_ok) return false;
  // The damage object is made once and reused. Raw rectangles produce a report for each drawing on
  // the root window.
  if (s_->damage == 0) s_->damage = XDamageCreate(s_->dpy, s_->root, XDamageReportRawRectangles);
  if (s_->fixes_ok) XFixesSelectCursorInput(s_->dpy, s_->root, XFixesDisplayCursorNotifyMask);
  XFlush(s_->dpy);
  return s_->damage != 0;
}

bool X11Desktop::UnSetHook() {
  if (s_->damage != 0) {
    XDamageDestroy(s_->dpy, s_->damage);
    s_->damage = 0;
  }
  if (s_->fixes_ok) XFixesSelectCursorInput(s_->dpy, s_->root, 0);
  XFlush(s_->dpy);
  return true;
}

void X11Desktop::Pump() {
  auto& h = s_->handlers;
  // Drains only events already queued, so Pump never blocks. Events that arrive while unhooked
  // (damage == 0) are read and dropped.
  while (XPending(s_->dpy) > 0) {
    XEvent ev;
    XNextEvent(s_->dpy, &ev);
    if (s_->damage_ok && ev.type == s_->damage_event + XDamageNotify) {
      if (s_->damage == 0 || !h.rect) continue;
      const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(ev);
      const int width = DisplayWidth(s_->dpy, s_->screen);
      // The right edge is reported one beyond, so that a one-pixel-wide change keeps its width.
      Rect r{d.area.x, d.area.y, d.area.x + d.area.width, d.area.y + d.area.height - 1};
      // At the screen edge, the right side is held at width - 1 and the left is pulled back to
      // keep two columns. On a 1920-wide screen, x = 1919 width 1 gives left 1918 and right 1919.
      if (r.right >= width) {
        r.right = width - 1;
        r.left = std::min(r.left, r.right - 1);
      }
      h.rect(r);
    } else if (s_->fixes_ok && ev.type == s_->fixes_event + XFixesCursorNotify) {
      if (s_->damage == 0 || !h.cursor_style) continue;
      const auto& c = reinterpret_cast<const XFixesCursorNotifyEvent&>(ev);
      std::string name;
      if (c.cursor_name != None) {
        if (char* text = XGetAtomName(s_->dpy, c.cursor_name)) {
          name = text;
          XFree(text);
        }
      }
      // A cursor without a name is reported as "#" followed by its serial, so unnamed shapes can
      // still be told apart.
      if (name.empty()) name = "#" + std::to_string(c.cursor_serial);
      h.cursor_style(name);
    } else if (s_->rr_ok && ev.type == s_->rr_event + RRScreenChangeNotify) {
      // Updates Xlib's stored screen size, so later DisplayWidth and DisplayHeight calls give the
      // new size.
      XRRUpdateConfiguration(&ev);
      if (h.display_change) h.display_change();
    }
  }
}

void X11Desktop::PollPointer() {
  Window root_return = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(s_->dpy, s_->root, &root_return, &child, &x, &y, &wx, &wy, &mask)) return;
  // pointer_x starts at -1, so the first successful poll always reports. After that, only moves
  // are reported.
  if (x == s_->pointer_x && y == s_->pointer_y) return;
  s_->pointer_x = x;
  s_->pointer_y = y;
  if (s_->handlers.mouse_move) s_->handlers.mouse_move(x, y);
}

unsigned long X11Desktop::KeysymFor(std::int32_t vk) {
  // Of the keypad's keys only Enter shares its code with another key: the others' codes are
  // their own, or they stand for the main keys (the arrows while NumLock is off).
  if (vk == (kKeypadKey | 0x0D)) return XK_KP_Enter;
  // With the keypad flag cleared, 0x63 falls in 0x60..0x69 and gives XK_KP_0 + 3 = XK_KP_3.
  // Letters give lower-case keysyms, so 'C' gives XK_c. Codes not listed give 0, which Key
  // refuses.
  vk &= ~kKeypadKey;
  if (vk >= 'A' && vk <= 'Z') return XK_a + static_cast<unsigned long>(vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + static_cast<unsigned long>(vk - '0');
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + static_cast<unsigned long>(vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + static_cast<unsigned long>(vk - 0x70);
  switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0C: return XK_Clear;
    case 0x0D: return XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x13: return XK_Pause;
    case 0x14: return XK_Caps_Lock;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x2C: return XK_Print;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0x2F: return XK_Help;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0x5D: return XK_Menu;
    case 0x6A: return XK_KP_Multiply;
    case 0x6B: return XK_KP_Add;
    case 0x6C: return XK_KP_Separator;
    case 0x6D: return XK_KP_Subtract;
    case 0x6E: return XK_KP_Decimal;
    case 0x6F: return XK_KP_Divide;
    case 0x90: return XK_Num_Lock;
    case 0x91: return XK_Scroll_Lock;
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    case 0xAD: return XF86XK_AudioMute;
    case 0xAE: return XF86XK_AudioLowerVolume;
    case 0xAF: return XF86XK_AudioRaiseVolume;
    case 0xBA: return XK_semicolon;
    case 0xBB: return XK_equal;
    case 0xBC: return XK_comma;
    case 0xBD: return XK_minus;
    case 0xBE: return XK_period;
    case 0xBF: return XK_slash;
    case 0xC0: return XK_grave;
    case 0xDB: return XK_bracketleft;
    case 0xDC: return XK_backslash;
    case 0xDD: return XK_bracketright;
    case 0xDE: return XK_apostrophe;
    case 0xE2: return XK_less;
    default: return 0;
  }
}

bool X11Desktop::Key(std::int32_t virtual_key, bool down) {
  const unsigned long sym = KeysymFor(virtual_key);
  if (sym == 0 || !s_->xtest_ok) return false;
  const KeyCode code = XKeysymToKeycode(s_->dpy, sym);
  if (code == 0) return false;
  // A keypad digit or decimal point comes from its key only while NumLock is on: lock it for the
  // press alone, so that the host's own NumLock stays as its user left it.
  unsigned numlock = 0;
  // This applies only to a press of a keypad keysym that is not the key's unmodified keysym, and
  // only while the NumLock modifier exists and is unlocked. Releases never lock.
  if (down && sym >= XK_KP_Space && sym <= XK_KP_9 && XkbKeycodeToKeysym(s_->dpy, code, 0, 0) != sym) {
    const unsigned mask = XkbKeysymToModifiers(s_->dpy, XK_Num_Lock);
    XkbStateRec state{};
    if (mask != 0 && XkbGetState(s_->dpy, XkbUseCoreKbd, &state) == Success && (state.locked_mods & mask) == 0)
      numlock = mask;
  }
  if (numlock != 0) XkbLockModifiers(s_->dpy, XkbUseCoreKbd, numlock, numlock);
  XTestFakeKeyEvent(s_->dpy, code, down ? True : False, CurrentTime);
  if (numlock != 0) {
    // XSync makes the server handle the press while NumLock is still locked, before the lock is
    // undone.
    XSync(s_->dpy, False);
    XkbLockModifiers(s_->dpy, XkbUseCoreKbd, numlock, 0);
  }
  XFlush(s_->dpy);
  return true;
}

void X11Desktop::Button(int physical_button, bool down) {
  if (!s_->xtest_ok) return;
  // The button number is sent as given. The caller accounts for a swapped mapping through
  // ButtonsSwapped.
  XTestFakeButtonEvent(s_->dpy, static_cast<unsigned>(physical_button), down ? True : False, CurrentTime);
  XFlush(s_->dpy);
}

void X11Desktop::MoveTo(std::int32_t x, std::int32_t y) {
  if (!s_->xtest_ok) return;
  // Coordinates are absolute on this screen.
  XTestFakeMotionEvent(s_->dpy, s_->screen, x, y, CurrentTime);
  XFlush(s_->dpy);
}

bool X11Desktop::ButtonsSwapped() const { return s_->swapped; }

void X11Desktop::CloseScreenSaver() {
  XForceScreenSaver(s_->dpy, ScreenSaverReset);
  XFlush(s_->dpy);
}

std::string X11Desktop::Wallpaper() {
  // Passing True looks the atom up without creating it, so a server with no wallpaper property
  // returns an empty string.
  const Atom atom = XInternAtom(s_->dpy, "_XROOTPMAP_ID", True);
  if (atom == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(s_->dpy, s_->root, atom, 0, 1, False, XA_PIXMAP, &type, &format, &items, &after, &data) ==
          Success &&
      data) {
    if (type == XA_PIXMAP && format == 32 && items == 1) {
      // Xlib delivers 32-bit-format property items as longs, so the pixmap id is read as an
      // unsigned long and returned as decimal text.
      const auto id = *reinterpret_cast<const unsigned long*>(data);
      if (id != 0) out = std::to_string(id);
    }
    XFree(data);
  }
  return out;
}

void X11Desktop::ClearWallpaper() {
  // Only the background is changed. The _XROOTPMAP_ID property stays, so Wallpaper still returns
  // the old id.
  XSetWindowBackground(s_->dpy, s_->root, BlackPixel(s_->dpy, s_->screen));
  XClearWindow(s_->dpy, s_->root);
  XFlush(s_->dpy);
}

void X11Desktop::RestoreWallpaper(const std::string& saved) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(saved.c_str(), &end, 10);
  // Empty text, text with trailing characters, and a zero id leave the background untouched.
  if (saved.empty() || *end != '\0' || id == 0) return;
  XSetWindowBackgroundPixmap(s_->dpy, s_->root, id);
  XClearWindow(s_->dpy, s_->root);
  XFlush(s_->dpy);
}

}  // namespace tavrel::remote
