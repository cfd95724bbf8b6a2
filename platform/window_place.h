#pragma once
// A window put back where it was saved, kept whole on the screen it opens on now: a place saved on
// a larger screen (or one that is gone) does not leave its buttons past an edge.
#include <QPoint>
#include <QSize>

class QWidget;

namespace tavrel::platform {

// Moves `window` (its frame's top left corner, as pos() says) to `saved`, pulled back until the
// window with a window manager's frame lies in the available area of the screen under that point
// (else the window's own screen); a window larger than that area goes to its top left corner.
void PlaceOnScreen(QWidget& window, QPoint saved);

// The largest size `window` may take on its screen (else the primary one) inside a window
// manager's frame; `fallback` without a screen.
QSize ScreenRoom(const QWidget& window, QSize fallback);

}  // namespace tavrel::platform
