/*
 * Draws the question and notice pictures by rendering a fixed SVG into a transparent pixmap that
 * is sized in device pixels.
 */
#include "platform/box_pictures.h"

#include <QPainter>
#include <QSvgRenderer>

namespace tavrel::platform {
namespace {

constexpr char kQuestion[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48">
  <circle cx="24" cy="24" r="21" fill="#3966a5"/>
  <path d="M17 18 a7 7 0 1 1 10 6.3 c-2 1 -3 2.2 -3 4.7 v2" fill="none" stroke="#ffffff" stroke-width="4.5" stroke-linecap="round"/>
  <circle cx="24" cy="37" r="2.8" fill="#ffffff"/>
</svg>)";

constexpr char kInformation[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48">
  <circle cx="24" cy="24" r="21" fill="#3966a5"/>
  <circle cx="24" cy="13" r="3" fill="#ffffff"/>
  <rect x="21" y="19" width="6" height="18" rx="2" fill="#ffffff"/>
</svg>)";

}  // namespace

// Side 32 at ratio 2 gives a 64 by 64 pixmap, and the SVG's 48-unit view box is stretched over it.
// Setting the ratio afterwards makes the pixmap show at 32 logical pixels.
QPixmap DrawBoxPicture(BoxPicture which, int side, qreal ratio) {
  QPixmap picture(QSize(side, side) * ratio);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  QSvgRenderer(QByteArray(which == BoxPicture::kQuestion ? kQuestion : kInformation)).render(&painter);
  painter.end();
  picture.setDevicePixelRatio(ratio);
  return picture;
}

}  // namespace tavrel::platform
