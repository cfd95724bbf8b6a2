#pragma once
// The pictures at the left of a question or notice box, drawn from vectors at the screen's pixels,
// so that they stay sharp at any scale (the style's own are small bitmaps).
#include <QPixmap>

namespace tavrel::platform {

enum class BoxPicture { kQuestion, kInformation };

// `side` pixels square on a screen of `ratio` device pixels to one.
QPixmap DrawBoxPicture(BoxPicture which, int side, qreal ratio);

}  // namespace tavrel::platform
