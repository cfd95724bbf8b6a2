/*
 * Paints the console's pictures in code instead of loading image files. Each small drawing
 * function paints one shape in a 16-unit square in a given colour. A position table pairs each
 * function with a colour, and Render scales the 16 units to the requested size. SmallImage builds
 * icons on demand from that table and keeps them keyed by position and size. LargeImage builds the
 * side bar's 32-pixel pictures by page name. The program icon and the about box's picture come
 * from an SVG in the console's Qt resources, which must be registered first.
 */
#include "console/ui/image_list.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <map>
#include <utility>

namespace tavrel::console::ui {
namespace {

using Draw = void (*)(QPainter&, const QColor&);

// A head circle over shoulders; the shoulders are a cubic curve closed back along the bottom edge
// at y = 15.
void Person(QPainter& p, const QColor& c) {
  p.setBrush(c);
  p.drawEllipse(QRectF(5, 1.5, 6, 6));
  QPainterPath body;
  body.moveTo(2, 15);
  body.cubicTo(2, 8, 14, 8, 14, 15);
  body.closeSubpath();
  p.drawPath(body);
}

// A lighter, smaller figure is painted first so that the full-size Person drawn after it overlaps
// it in front.
void People(QPainter& p, const QColor& c) {
  p.setBrush(c.lighter(130));
  p.drawEllipse(QRectF(8.5, 1.5, 5, 5));
  QPainterPath back;
  back.moveTo(6.5, 13);
  back.cubicTo(6.5, 7, 15.5, 7, 15.5, 13);
  back.closeSubpath();
  p.drawPath(back);
  Person(p, c);
}

// The outline steps up from (6, 3.5) to (7.5, 5) to form the folder tab.
void Folder(QPainter& p, const QColor& c) {
  p.setBrush(c);
  QPainterPath path;
  path.moveTo(1.5, 3.5);
  path.lineTo(6, 3.5);
  path.lineTo(7.5, 5);
  path.lineTo(14.5, 5);
  path.lineTo(14.5, 13.5);
  path.lineTo(1.5, 13.5);
  path.closeSubpath();
  p.drawPath(path);
}

// The filled disc comes first; the meridian ellipse and the equator are then drawn with no brush
// so the disc shows through them.
void Globe(QPainter& p, const QColor& c) {
  p.setBrush(c);
  p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
  // Without clearing the brush the meridian ellipse would fill over the disc's middle.
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(5, 1.5, 6, 13));
  p.drawLine(QPointF(1.5, 8), QPointF(14.5, 8));
}

void Server(QPainter& p, const QColor& c) {
  p.setBrush(c);
  // A rounded cabinet with two slot lines and a small green light near its foot.
  p.drawRoundedRect(QRectF(3.5, 1.5, 9, 13), 1.5, 1.5);
  p.setBrush(Qt::white);
  p.drawLine(QPointF(5.5, 5), QPointF(10.5, 5));
  p.drawLine(QPointF(5.5, 8), QPointF(10.5, 8));
  p.setBrush(QColor(40, 200, 60));
  p.drawEllipse(QRectF(6.5, 10.5, 3, 3));
}

// A rounded card with a white square on the left and two text lines on the right.
void Card(QPainter& p, const QColor& c) {
  p.setBrush(c);
  p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 2, 2);
  p.setBrush(Qt::white);
  p.drawRect(QRectF(3.5, 5, 4, 4));
  p.drawLine(QPointF(9, 6), QPointF(13, 6));
  p.drawLine(QPointF(9, 9), QPointF(13, 9));
}

void Mail(QPainter& p, const QColor& c) {
  p.setBrush(c);
  p.drawRect(QRectF(1.5, 3.5, 13, 9));
  // The flap is an open polyline from the top corners to the centre, outlined with the darker pen.
  p.drawPolyline(QPolygonF({QPointF(1.5, 3.5), QPointF(8, 9), QPointF(14.5, 3.5)}));
}

void Lock(QPainter& p, const QColor& c) {
  p.setBrush(Qt::NoBrush);
  // The shackle is the upper half of an ellipse drawn unfilled; the body painted after it covers
  // the arc's lower ends.
  p.drawArc(QRectF(4.5, 1.5, 7, 9), 0, 180 * 16);
  p.setBrush(c);
  p.drawRoundedRect(QRectF(2.5, 7, 11, 8), 1.5, 1.5);
}

void Info(QPainter& p, const QColor& c) {
  p.setBrush(c);
  p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
  // A white 2-unit pen, replacing the outline pen from Render, draws the stem and the dot inside
  // the disc.
  p.setPen(QPen(Qt::white, 2));
  p.drawLine(QPointF(8, 7), QPointF(8, 12));
  p.drawPoint(QPointF(8, 4.5));
}

// Three boxes joined by a vertical stem and a bar that branches down to the two lower boxes.
void Tree(QPainter& p, const QColor& c) {
  p.setBrush(c);
  p.drawRect(QRectF(5.5, 1.5, 5, 4));
  p.drawRect(QRectF(1.5, 10.5, 5, 4));
  p.drawRect(QRectF(9.5, 10.5, 5, 4));
  p.drawLine(QPointF(8, 5.5), QPointF(8, 8));
  p.drawLine(QPointF(4, 8), QPointF(12, 8));
  p.drawLine(QPointF(4, 8), QPointF(4, 10.5));
  p.drawLine(QPointF(12, 8), QPointF(12, 10.5));
}

void Pipe(QPainter& p, const QColor& c) {
  p.setBrush(c);
  // A pill-shaped pipe with a white circle at each end.
  p.drawRoundedRect(QRectF(1.5, 5.5, 13, 5), 2, 2);
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(2.5, 6.5, 3, 3));
  p.drawEllipse(QRectF(10.5, 6.5, 3, 3));
}

// A pipe with a pencil across it.
void PipeEdit(QPainter& p, const QColor& c) {
  p.setBrush(c);
  p.drawRoundedRect(QRectF(1.5, 9.5, 9, 5), 2, 2);
  // save() and restore() keep the translation, rotation and the pencil's own pen from affecting
  // anything drawn later on the same painter.
  p.save();
  p.translate(9, 7);
  // Rotating by -45 degrees about (9, 7) lays the pencil diagonally across the upper right. The
  // rectangle is its body and the triangle to its left is the sharpened tip.
  p.rotate(-45);
  p.setBrush(QColor(240, 180, 40));
  p.setPen(QPen(QColor(120, 80, 10), 1));
  p.drawRect(QRectF(-4, -2, 10, 4));
  p.setBrush(QColor(240, 210, 170));
  p.drawPolygon(QPolygonF({QPointF(-4, -2), QPointF(-7.5, 0), QPointF(-4, 2)}));
  p.restore();
}

void Cross(QPainter& p, const QColor& c) {
  // Drawn with its own coloured, round-capped pen instead of Render's darker outline; the brush is
  // not used.
  p.setPen(QPen(c, 2.5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(4, 4), QPointF(12, 12));
  p.drawLine(QPointF(12, 4), QPointF(4, 12));
}

void Tick(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 2.5, Qt::SolidLine, Qt::RoundCap));
  // The check mark runs down to (6.5, 12) and then up to the top right.
  p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
}

void Chart(QPainter& p, const QColor& c) {
  // The colour goes to the line, not the fill, so the chart reads as a trace on a black screen.
  p.setBrush(Qt::black);
  p.drawRect(QRectF(1.5, 1.5, 13, 13));
  p.setPen(QPen(c, 1.5));
  p.drawPolyline(QPolygonF({QPointF(2.5, 12), QPointF(5.5, 8), QPointF(8, 10), QPointF(11, 4), QPointF(13.5, 6)}));
}

void Bubble(QPainter& p, const QColor& c) {
  p.setBrush(c);
  QPainterPath path;
  path.addRoundedRect(QRectF(1.5, 2.5, 13, 9), 3, 3);
  path.moveTo(4, 11.5);
  path.lineTo(3.5, 14.5);
  path.lineTo(7.5, 11.5);
  // simplified() merges the tail triangle into the rounded box so that one outline is drawn,
  // without a seam where they meet.
  p.drawPath(path.simplified());
}

// One table entry: the function that paints the shape and the colour it is painted in.
struct Picture {
  Draw draw;
  QColor color;
};

// Built once on first use. The key is the picture's position in the small image list, and a shape
// may appear several times with different colours to mark state.
const std::map<int, Picture>& Pictures() {
  static const std::map<int, Picture> pictures = {
      {0, {Person, QColor(150, 150, 150)}},     // user, offline
      {1, {People, QColor(232, 170, 40)}},      // server group
      {2, {Server, QColor(70, 90, 130)}},       // server entry
      {3, {Card, QColor(60, 120, 200)}},        // profile
      {6, {Person, QColor(40, 160, 70)}},       // user, online
      {19, {Tree, QColor(170, 60, 60)}},        // NDS root
      {20, {Globe, QColor(60, 110, 190)}},      // Windows domain
      {21, {Globe, QColor(60, 160, 160)}},      // workgroup
      {22, {Folder, QColor(150, 110, 190)}},    // kind P
      {40, {Info, QColor(40, 100, 200)}},       // hint picture
      {54, {Mail, QColor(230, 230, 240)}},      // e-mail recipient
      {87, {Pipe, QColor(150, 150, 150)}},      // pipe entry
      {kImagePipeEdit, {PipeEdit, QColor(150, 150, 150)}},  // edit a pipe
      {kImageRootGroup, {Tree, QColor(232, 170, 40)}},     // a group at the top of the tree
      {88, {Pipe, QColor(40, 170, 70)}},        // outgoing pipe, linked
      {89, {Pipe, QColor(210, 60, 50)}},        // outgoing pipe, not linked
      {90, {Pipe, QColor(120, 140, 200)}},      // incoming link entry
      {91, {Pipe, QColor(30, 90, 230)}},        // incoming link, linked
      {92, {Pipe, QColor(150, 60, 160)}},       // incoming link, not linked
      {93, {Bubble, QColor(60, 150, 220)}},     // public chat room
      {94, {Bubble, QColor(150, 150, 150)}},    // private chat room
      {95, {Lock, QColor(200, 160, 30)}},       // chat room with a password
      {111, {Lock, QColor(200, 160, 30)}},      // secure link
      {123, {Cross, QColor(200, 50, 50)}},      // disable
      {124, {Tick, QColor(40, 160, 60)}},       // enable
      {125, {Cross, QColor(120, 120, 120)}},    // delete
      {126, {Chart, QColor(230, 220, 40)}},     // graph
      {112, {Folder, QColor(200, 80, 80)}},     // NDS container
      {113, {Person, QColor(120, 140, 200)}},   // remote user, offline
      {114, {Person, QColor(30, 70, 220)}},     // remote user, online
      {116, {Folder, QColor(70, 140, 220)}},    // Active Directory
      {117, {Card, QColor(200, 60, 60)}},       // address book
  };
  return pictures;
}

QPixmap Render(const Picture& picture, int size, qreal ratio) {
  // The pixmap has size * ratio device pixels, while the device pixel ratio keeps its logical size
  // at `size`. For example, 16 at ratio 2.0 gives 32x32 pixels that draw as 16x16.
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Scales the 16-unit drawings to the requested size; at 32 each unit covers two logical pixels.
  p.scale(size / 16.0, size / 16.0);
  // The default outline is a 1-unit pen in a darker shade of the fill. Functions that draw lines
  // may replace it.
  p.setPen(QPen(picture.color.darker(170), 1));
  picture.draw(p, picture.color);
  return pixmap;
}

QIcon Build(const Picture& picture, int size) {
  QIcon icon;
  // One pixmap at ratio 1 and one at ratio 2 let QIcon pick the sharper one on a dense screen.
  icon.addPixmap(Render(picture, size, 1.0));
  icon.addPixmap(Render(picture, size, 2.0));
  return icon;
}

}  // namespace

QIcon SmallImage(int position, int side) {
  // Holds every icon built so far, keyed by position and side, for the rest of the program; a
  // repeated request returns the stored icon without painting again.
  static std::map<std::pair<int, int>, QIcon> cache;
  if (auto it = cache.find({position, side}); it != cache.end()) return it->second;
  const auto& pictures = Pictures();
  const auto it = pictures.find(position);
  // A position missing from the table falls back to the entry at position 1, and the result is
  // still stored under the requested key.
  QIcon icon = it != pictures.end() ? Build(it->second, side) : Build(pictures.at(1), side);
  cache.emplace(std::pair(position, side), icon);
  return icon;
}

QIcon LargeImage(const QString& page) {
  static const std::map<QString, Picture> pages = {
      {"Pipes", {Server, QColor(70, 90, 130)}},   {"Groups", {People, QColor(232, 170, 40)}},
      {"Users", {Person, QColor(40, 160, 70)}},   {"Profiles", {Card, QColor(60, 120, 200)}},
      {"Chats", {Mail, QColor(150, 110, 190)}},
  };
  const auto it = pages.find(page);
  // An unknown page name gives an empty QIcon.
  return it != pages.end() ? Build(it->second, 32) : QIcon();
}

QIcon ProgramIcon() {
  // Read from the Qt resource at ":/console/tavrelcon.svg", so the console's resources must
  // already be registered.
  QIcon icon(QStringLiteral(":/console/tavrelcon.svg"));
  return icon;
}

QPixmap ProductPicture(QSize size, qreal ratio) {
  // Drawn at the screen's pixels, so that it stays sharp at a scale above 1.
  QPixmap pixmap(size * ratio);
  pixmap.setDevicePixelRatio(ratio);
  // The fill covers the whole pixmap in device pixels before anything is drawn on it.
  pixmap.fill(QColor(28, 52, 96));
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QSvgRenderer svg(QStringLiteral(":/console/tavrelcon.svg"));
  // For a 400x240 picture, the emblem is 120 square with its left edge at 140 and its top at 30,
  // and the title band is the full width from y = 150, 40 high.
  const int side = size.height() / 2;
  svg.render(&p, QRectF((size.width() - side) / 2.0, size.height() / 8.0, side, side));
  p.setPen(Qt::white);
  QFont font = p.font();
  font.setPointSize(18);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRect(0, size.height() * 5 / 8, size.width(), size.height() / 6), Qt::AlignCenter,
             QStringLiteral("Tavrel Server Console"));
  return pixmap;
}

}  // namespace tavrel::console::ui
