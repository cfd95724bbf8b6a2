#pragma once
// A window put back where it was saved, kept whole on the screen it opens on now: a place saved on
// a larger screen (or one that is gone) does not leave its buttons past an edge.
#include <QPoint>
#include <QSize>
#include <QString>
#include <functional>

class QWidget;

namespace tavrel::platform {

// Moves `window` (its frame's top left corner, as pos() says) to `saved`, pulled back until the
// window with a window manager's frame lies in the available area of the screen under that point
// (else the window's own screen); a window larger than that area goes to its top left corner.
void PlaceOnScreen(QWidget& window, QPoint saved);

// The largest size `window` may take on its screen (else the primary one) inside a window
// manager's frame; `fallback` without a screen.
QSize ScreenRoom(const QWidget& window, QSize fallback);

// Readies a message box or question for the window manager: a box without a title of its own
// (blank counts as none) takes the program's `title`, and the box is held at the size `lay_out`
// gives it (by default the size its contents ask for), so that the manager frames it without the
// resize handle it draws along the bottom of a resizable window. Call again after new content.
void SettleBox(QWidget& box, const QString& title, const std::function<void()>& lay_out = {});

}  // namespace tavrel::platform
