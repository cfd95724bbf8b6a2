#pragma once
// A window put back where it was saved, kept whole on the screen it opens on now: a place saved on
// a larger screen (or one that is gone) does not leave its buttons past an edge.
#include <QPoint>
#include <QSize>
#include <QString>
#include <functional>

class QWidget;

namespace tavrel::platform {

// Which corner a saved place names: the frame's (pos(), move()) or the client area's (geometry()).
enum class SavedCorner { kFrame, kClientArea };

// Puts `window` at `saved` and keeps it, with a window manager's frame, in the available area of
// the screen under that point (else the window's own screen): pulled back from an edge it reaches
// past, shrunk to the area when larger. Done again, with the final size, when the window first
// shows. A place that fits is kept to the pixel, so saving and restoring never drifts.
void PlaceOnScreen(QWidget& window, QPoint saved, SavedCorner corner = SavedCorner::kFrame);

// The largest size `window` may take on its screen (else the primary one) inside a window
// manager's frame; `fallback` without a screen.
QSize ScreenRoom(const QWidget& window, QSize fallback);

// Readies a message box or question for the window manager: a box without a title of its own
// (blank counts as none) takes the program's `title`, and the box is held at the size `lay_out`
// gives it (by default the size its contents ask for), so that the manager frames it without the
// resize handle it draws along the bottom of a resizable window. Call again after new content.
void SettleBox(QWidget& box, const QString& title, const std::function<void()>& lay_out = {});

}  // namespace tavrel::platform
