/*
 * Talks to the X server and its window manager through Xlib for what Qt leaves open: telling
 * whether a window is active and activating it, raising it, keeping it above or on every desktop,
 * marking it urgent, reading its frame, and handling the screen saver. Where a function needs the
 * server, it takes the display from Qt's X11 native interface; if there is none, it does nothing
 * and returns false or nothing. Changes go as EWMH client messages to the root window through
 * SendToRoot, most of them naming a pager as their source. Reads go through window properties,
 * whose data is freed after each read.
 */
#include "client/windows/x11_desktop.h"

#include <QGuiApplication>
#include <QProcess>
#include <QRect>
#include <QStandardPaths>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xproto.h>

// After Qt: Xlib's macros would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>

namespace tavrel::client::windows::x11 {
namespace {

Display* TheDisplay() {
  // The native interface is null when Qt runs on a platform other than X11, which makes every X
  // call in this file skip.
  auto* native = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return native != nullptr ? native->display() : nullptr;
}

// EWMH source indications: the application's own request, and a pager's, which the window
// manager honours whatever has the focus.
constexpr long kSourceApplication = 1;
constexpr long kSourcePager = 2;
constexpr long kStateRemove = 0;
constexpr long kStateAdd = 1;

// EWMH asks for client messages to go to the root window with both substructure masks, so the
// window manager, not the window itself, receives them; `data` is the message's five longs.
void SendToRoot(Display* display, Window window, const char* type, const long (&data)[5]) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, type, False);
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

// A window's 32-bit list property of `type` (atoms, windows, cardinals); empty when it has none.
std::vector<unsigned long> ListProperty(Display* display, Window window, const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  // Reads up to 4096 32-bit items. Xlib hands format-32 data back as an array of longs, which is
  // why items are read as unsigned long.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

// Where the window shows on the root window, or nothing when it is not viewable.
std::optional<QRect> ViewableArea(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return std::nullopt;
  int x = 0, y = 0;
  Window child = None;
  // The window's origin in root coordinates; width and height come from its attributes.
  if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child)) return std::nullopt;
  return QRect(x, y, attributes.width, attributes.height);
}

// EWMH's "all desktops".
constexpr unsigned long kEveryDesktop = 0xFFFFFFFFUL;
constexpr long kStackAbove = 0;

}  // namespace

bool Available() { return TheDisplay() != nullptr; }

bool IsActive(const QWidget& window) {
  Display* display = TheDisplay();
  if (display == nullptr || !window.isVisible()) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  // Reads the single window id in the root's _NET_ACTIVE_WINDOW and compares it with the widget's
  // own window.
  if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) != Success)
    return false;
  const bool ours = data != nullptr && count == 1 && format == 32 &&
                    *reinterpret_cast<Window*>(data) == static_cast<Window>(window.winId());
  if (data != nullptr) XFree(data);
  return ours;
}

bool Activate(QWidget& window) {
  Display* display = TheDisplay();
  if (display == nullptr || !window.isVisible()) return false;
  const auto id = static_cast<Window>(window.winId());
  // The data holds the source, the timestamp and the currently active window. A pager source with
  // CurrentTime asks the manager to activate the window even while another program has the focus.
  SendToRoot(display, id, "_NET_ACTIVE_WINDOW", {kSourcePager, CurrentTime, 0, 0, 0});
  XRaiseWindow(display, id);
  XFlush(display);
  return true;
}

void SetAbove(QWidget& window, bool on) {
  if (!window.isVisible()) {
    // Not yet mapped: the window manager reads the state when the window shows.
    window.setWindowFlag(Qt::WindowStaysOnTopHint, on);
    return;
  }
  Display* display = TheDisplay();
  if (display == nullptr) return;
  const auto id = static_cast<Window>(window.winId());
  const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
  XWindowAttributes attributes{};
  // Only when switching on. A window Qt shows but X does not yet view gets the atom appended to
  // its own _NET_WM_STATE, since a message about an unmanaged window may go unread.
  if (on && XGetWindowAttributes(display, id, &attributes) != 0 && attributes.map_state != IsViewable) {
    // Shown but not yet managed: the window manager reads the property when it takes the window.
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    XChangeProperty(display, id, state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<const unsigned char*>(&above), 1);
  }
  // The _NET_WM_STATE data holds the action (remove 0, add 1), the first state, an unused second
  // state, and the source.
  SendToRoot(display, id, "_NET_WM_STATE", {on ? kStateAdd : kStateRemove, static_cast<long>(above), 0, kSourcePager, 0});
}

void OfferMoveAndResizeOnly(QWidget& window) {
  Display* display = TheDisplay();
  if (display == nullptr || window.windowHandle() == nullptr) return;
  // Flags, functions, decorations, input mode, status: the layout every window manager reads.
  constexpr long kFunctionsAndDecorations = 1 | 2;
  constexpr long kResize = 2, kMove = 4;
  constexpr long kBorder = 2, kResizeHandle = 4, kTitle = 8;
  // Function and decoration flags set and only resize and move enabled, so the frame offers a
  // border, resize handles and a title but no close, minimize or maximize.
  const long hints[5] = {kFunctionsAndDecorations, kResize | kMove, kBorder | kResizeHandle | kTitle, 0, 0};
  const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  XChangeProperty(display, static_cast<Window>(window.winId()), motif, motif, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
  XFlush(display);
}

bool IsStateChange(const QWidget& window, const void* message) {
  Display* display = TheDisplay();
  if (display == nullptr || message == nullptr || window.windowHandle() == nullptr) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // Masking with 0x7f clears the bit X sets on events sent by another client, so both sent and
  // server-made property changes match.
  if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
  const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
  return change->window == static_cast<xcb_window_t>(window.winId()) &&
         change->atom == static_cast<xcb_atom_t>(XInternAtom(display, "_NET_WM_STATE", False));
}

bool UndoHidingStates(QWidget& window) {
  Display* display = TheDisplay();
  if (display == nullptr || !window.isVisible()) return false;
  const auto id = static_cast<Window>(window.winId());
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, id, XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                         &format, &count, &after, &data) != Success)
    return false;
  std::vector<Atom> states;
  if (data != nullptr && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    states.assign(atoms, atoms + count);
  }
  if (data != nullptr) XFree(data);
  bool undone = false;
  // Each hiding state the window holds gets its own remove message; the result is true if at least
  // one was sent.
  for (const char* hiding : {"_NET_WM_STATE_SHADED", "_NET_WM_STATE_BELOW"}) {
    const Atom state = XInternAtom(display, hiding, False);
    if (std::find(states.begin(), states.end(), state) == states.end()) continue;
    SendToRoot(display, id, "_NET_WM_STATE", {kStateRemove, static_cast<long>(state), 0, kSourcePager, 0});
    undone = true;
  }
  return undone;
}

bool KeepOnEveryDesktop(QWidget& window) {
  Display* display = TheDisplay();
  if (display == nullptr || !window.isVisible() || window.windowHandle() == nullptr) return false;
  const auto id = static_cast<Window>(window.winId());
  const std::vector<unsigned long> desktop = ListProperty(display, id, "_NET_WM_DESKTOP", XA_CARDINAL);
  // None: a window manager without desktops, or one that has not placed the window yet.
  if (desktop.empty() || (desktop.front() & kEveryDesktop) == kEveryDesktop) return false;
  SendToRoot(display, id, "_NET_WM_DESKTOP", {static_cast<long>(kEveryDesktop), kSourcePager, 0, 0, 0});
  return true;
}

bool RaiseOverOthers(QWidget& window) {
  Display* display = TheDisplay();
  if (display == nullptr || !window.isVisible() || window.windowHandle() == nullptr) return false;
  const auto own = static_cast<Window>(window.winId());
  const std::optional<QRect> area = ViewableArea(display, own);
  if (!area) return false;
  // The program's own windows (a reply being written, a box) may lie over it.
  std::vector<Window> ours;
  for (QWindow* top : QGuiApplication::topLevelWindows()) {
    if (top->handle() != nullptr) ours.push_back(static_cast<Window>(top->winId()));
  }
  // EWMH lists this bottom to top, so every window after the own one in the list lies above it.
  const std::vector<unsigned long> stacking =
      ListProperty(display, DefaultRootWindow(display), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  const auto at = std::find(stacking.begin(), stacking.end(), own);
  if (at == stacking.end()) return false;
  const Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
  const Atom desk = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  // Covered only by another program's window that is not a dock or the desktop and is viewable and
  // overlaps this one.
  const bool covered = std::any_of(std::next(at), stacking.end(), [&](unsigned long above) {
    const auto other = static_cast<Window>(above);
    if (std::find(ours.begin(), ours.end(), other) != ours.end()) return false;
    const std::vector<unsigned long> types = ListProperty(display, other, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (std::find(types.begin(), types.end(), dock) != types.end() ||
        std::find(types.begin(), types.end(), desk) != types.end())
      return false;
    const std::optional<QRect> over = ViewableArea(display, other);
    return over && over->intersects(*area);
  });
  if (!covered) return false;
  // As a pager asks, which the window manager grants whatever has the focus; the focus stays.
  SendToRoot(display, own, "_NET_RESTACK_WINDOW", {kSourcePager, static_cast<long>(None), kStackAbove, 0, 0});
  XRaiseWindow(display, own);
  XFlush(display);
  return true;
}

bool DemandAttention(QWidget& window, bool on) {
  Display* display = TheDisplay();
  if (display == nullptr || !window.isVisible()) return false;
  const auto id = static_cast<Window>(window.winId());
  // The urgency of the window's hints for the window managers that read it, and the state for
  // those that follow EWMH.
  if (XWMHints* hints = XGetWMHints(display, id)) {
    // XGetWMHints gives null for a window without hints; then only the EWMH state is sent.
    hints->flags = on ? (hints->flags | XUrgencyHint) : (hints->flags & ~XUrgencyHint);
    XSetWMHints(display, id, hints);
    XFree(hints);
  }
  const Atom attention = XInternAtom(display, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
  // Unlike the other state changes, this one names the application as its source.
  SendToRoot(display, id, "_NET_WM_STATE",
             {on ? kStateAdd : kStateRemove, static_cast<long>(attention), 0, kSourceApplication, 0});
  return true;
}

bool PressOnFrame(const QWidget& window) {
  Display* display = TheDisplay();
  if (display == nullptr) return false;
  // The server's own view: the window's position as Qt knows it lags behind a drag.
  const auto own = static_cast<Window>(window.winId());
  Window root = None, child = None;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  // Coordinates come back relative to the window. A press counts only with one of the first three
  // buttons held, and only when the pointer lies outside the window's own area.
  if (!XQueryPointer(display, own, &root, &child, &root_x, &root_y, &x, &y, &mask)) return false;
  if ((mask & (Button1Mask | Button2Mask | Button3Mask)) == 0) return false;
  XWindowAttributes size{};
  if (!XGetWindowAttributes(display, own, &size)) return false;
  if (x >= 0 && y >= 0 && x < size.width && y < size.height) return false;
  // Outside the window but within the frame the window manager put around it.
  Window top = own;
  // Climbs the parents until the one below the root: the frame the window manager added, or the
  // window itself when nothing reparented it.
  for (;;) {
    Window tree_root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, top, &tree_root, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    if (parent == tree_root || parent == None) break;
    top = parent;
  }
  Window under = None;
  if (!XQueryPointer(display, root, &root, &under, &root_x, &root_y, &x, &y, &mask)) return false;
  // The root's child under the pointer must be that frame, and the frame must differ from the
  // window itself.
  return under == top && top != own;
}

bool WindowManagerRuns() {
  Display* display = TheDisplay();
  if (display == nullptr) return false;
  // By ICCCM, a running window manager owns the selection "WM_S" followed by the screen number,
  // such as "WM_S0" on screen 0.
  const std::string selection = "WM_S" + std::to_string(DefaultScreen(display));
  return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
}

std::optional<QMargins> FrameExtents(const QWidget& window) {
  Display* display = TheDisplay();
  if (display == nullptr || window.windowHandle() == nullptr) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
  if (XGetWindowProperty(display, static_cast<Window>(window.winId()), extents, 0, 4, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) != Success)
    return std::nullopt;
  std::optional<QMargins> frame;
  if (data != nullptr && format == 32 && count == 4) {
    // Left, right, top, bottom.
    const auto* sides = reinterpret_cast<const long*>(data);
    // QMargins takes left, top, right and bottom, so sides 0, 2, 1 and 3 are used in that order.
    frame = QMargins(static_cast<int>(sides[0]), static_cast<int>(sides[2]), static_cast<int>(sides[1]),
                     static_cast<int>(sides[3]));
  }
  if (data != nullptr) XFree(data);
  return frame;
}

bool ScreenSaverRunning() {
  Display* display = TheDisplay();
  int event_base = 0, error_base = 0;
  // Needs the MIT-SCREEN-SAVER extension; without it the saver counts as off.
  if (display == nullptr || !XScreenSaverQueryExtension(display, &event_base, &error_base)) return false;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return false;
  const bool on = XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0 && info->state == ScreenSaverOn;
  XFree(info);
  return on;
}

void EndScreenSaver() {
  if (Display* display = TheDisplay(); display != nullptr && ScreenSaverRunning()) {
    // A reset makes the server act as if the user had been active, ending the server's own saver.
    XForceScreenSaver(display, ScreenSaverReset);
    XFlush(display);
  }
  // A desktop's own saver or locker hears of activity through its session tool.
  const QString tool = QStandardPaths::findExecutable(QStringLiteral("xdg-screensaver"));
  // Started detached and not awaited; without the tool, only the server's saver is reset.
  if (!tool.isEmpty()) QProcess::startDetached(tool, {QStringLiteral("reset")});
}

}  // namespace tavrel::client::windows::x11
