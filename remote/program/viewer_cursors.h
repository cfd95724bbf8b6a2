#pragma once
// The viewer's cursor table: the shape the pointer takes over the picture for a host's
// CursorIndex, and the picture of that cursor drawn where the host's pointer is.
#include <QImage>
#include <QPoint>
#include <cstdint>

namespace tavrel::remote {

Qt::CursorShape CursorShapeFor(std::int32_t index);

struct CursorPicture {
  QImage image;   // transparent around the shape
  QPoint hot_spot;  // the point of the image that sits on the host's pointer position
};
// Drawn, not taken from the platform: every platform draws the same, and tests can read it.
const CursorPicture& CursorPictureFor(std::int32_t index);

}  // namespace tavrel::remote
