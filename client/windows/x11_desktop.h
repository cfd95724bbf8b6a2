#pragma once
// The desktop services a message window asks of an X11 session: the foreground window and
// "stays on top" through the window manager (EWMH), and the screen saver through the X server's
// screen-saver extension and the desktop's own saver. Nothing happens off X11.
#include <QMargins>
#include <optional>

class QWidget;

namespace tavrel::client::windows::x11 {

// The program runs on an X display.
bool Available();
// The window is the window manager's active one.
bool IsActive(const QWidget& window);
// Asks the window manager to activate and raise the window as a pager would (a plain request of
// the program is refused by focus-stealing prevention); true when it went out.
bool Activate(QWidget& window);
// Keeps the window above other applications, or no longer.
void SetAbove(QWidget& window, bool on);
// Tells the window manager (Motif hints) that the created window may be moved and resized but
// neither closed, minimised nor maximised, its frame titled and bordered without those buttons.
// Qt writes no functions where a window has none of the three, so this goes after its flags.
void OfferMoveAndResizeOnly(QWidget& window);
// `message`, a native event of the X11 connection ("xcb_generic_event_t"), says the window
// manager changed the window's state (_NET_WM_STATE).
bool IsStateChange(const QWidget& window, const void* message);
// Takes back the states by which a window manager keeps a shown window out of view: rolled up
// to its title bar (shaded) and kept below all others. False when it had neither.
bool UndoHidingStates(QWidget& window);
// Puts the shown window back on every desktop when the window manager moved it to a single one
// ("Send to desktop" takes it out of view on the others). False when it already was on all, or
// nothing could be asked.
bool KeepOnEveryDesktop(QWidget& window);
// Raises the shown window over another program's shown window that the window manager stacked
// above it and that covers part of it. False when none does.
bool RaiseOverOthers(QWidget& window);
// Has the window manager draw the user's eye to the shown window (its urgency: a flashing task
// bar entry or frame), or no longer; its title stays as it is. False when nothing was asked (no
// X display, or the window is not shown).
bool DemandAttention(QWidget& window, bool on);
// A pointer button (left, middle or right) is held down now on the window manager's frame of
// the window (title bar, border), outside the window itself.
bool PressOnFrame(const QWidget& window);
// A window manager runs on the display (it holds the screen's manager selection).
bool WindowManagerRuns();
// The frame the window manager says it puts around the window (_NET_FRAME_EXTENTS): none before
// it said so, without a window manager that does, or off X11.
std::optional<QMargins> FrameExtents(const QWidget& window);
// The screen saver runs.
bool ScreenSaverRunning();
// Ends a running screen saver as user activity would.
void EndScreenSaver();

}  // namespace tavrel::client::windows::x11
