/*
 * Maps the host's cursor index to one of a fixed set of figures, and from the figure either to the
 * matching Qt cursor shape for the local pointer or to a 32×32 picture drawn with QPainter for the
 * overlay of the host's pointer. FigureFor is the one translation both public functions go
 * through, so an unknown index becomes the arrow in both. All pictures are drawn together on the
 * first CursorPictureFor call and kept for the program's life. That first call needs the
 * application object to exist, since the help figure uses a font.
 */
#include "remote/program/viewer_cursors.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <array>
#include <initializer_list>
#include <cmath>

namespace tavrel::remote {

namespace {

// Width and height of each picture in pixels; every coordinate below fits inside it.
constexpr int kCursorSide = 32;

// The order is the position in CursorPictureFor's table, which draws figures 0 through kSplitV, so
// kSplitV must stay last and new figures go before it.
enum class Figure {
  kArrow, kNone, kCross, kIBeam, kSizeAll, kSizeNESW, kSizeNS, kSizeNWSE, kSizeWE, kUpArrow, kHourglass, kDrag,
  kNo, kAppStarting, kHelp, kHand, kSplitH, kSplitV
};

Figure FigureFor(std::int32_t index) {
  // Several host indices share a figure, e.g. 11 and 17 both give the hourglass.
  switch (index) {
    case 1: return Figure::kNone;
    case 3: return Figure::kCross;
    case 4: return Figure::kIBeam;
    case 5: case 22: return Figure::kSizeAll;
    case 6: return Figure::kSizeNESW;
    case 7: return Figure::kSizeNS;
    case 8: return Figure::kSizeNWSE;
    case 9: return Figure::kSizeWE;
    case 10: return Figure::kUpArrow;
    case 11: case 17: return Figure::kHourglass;
    case 12: case 16: return Figure::kDrag;
    case 13: case 18: return Figure::kNo;
    case 14: return Figure::kSplitH;
    case 15: return Figure::kSplitV;
    case 19: return Figure::kAppStarting;
    case 20: return Figure::kHelp;
    case 21: return Figure::kHand;
    default: return Figure::kArrow;  // 0 and 2, and any index outside the table
  }
}

// A closed figure through the corners, in order.
QPainterPath Closed(const QPolygonF& corners) {
  QPainterPath path;
  path.addPolygon(corners);
  // Joins the last corner back to the first so that fill and border close.
  path.closeSubpath();
  return path;
}

// Separate straight strokes.
QPainterPath Lines(std::initializer_list<QLineF> lines) {
  QPainterPath path;
  for (const QLineF& l : lines) {
    // Each stroke starts its own subpath, so consecutive lines are not joined.
    path.moveTo(l.p1());
    path.lineTo(l.p2());
  }
  return path;
}

QPainterPath ArrowPath(QPointF tip, double scale = 1.0) {
  // Corners relative to the tip: with the tip at (1, 1) and scale 1, the corner (0, 16) lands at
  // (1, 17).
  QPolygonF corners({{0, 0}, {0, 16}, {4, 12}, {7, 18.5}, {9.5, 17.5}, {6.5, 11}, {11.5, 11}});
  for (QPointF& corner : corners) corner = tip + corner * scale;
  return Closed(corners);
}

// A straight double-headed arrow through the centre, from angle's direction to the opposite one.
QPainterPath DoubleArrow(QPointF c, double angle_deg, double half = 8) {
  // Built along the x axis around the origin: a shaft 3 pixels thick, heads 4 pixels long, total
  // length 2 × half. It is then moved to c and turned; with y pointing down, 90 stands it upright
  // and 45 runs it from top-left to bottom-right.
  const QPolygonF corners({{-half, 0},      {-half + 4, -4}, {-half + 4, -1.5}, {half - 4, -1.5}, {half - 4, -4},
                           {half, 0},       {half - 4, 4},   {half - 4, 1.5},   {-half + 4, 1.5}, {-half + 4, 4}});
  QTransform t;
  t.translate(c.x(), c.y());
  t.rotate(angle_deg);
  return Closed(t.map(corners));
}

// Black shapes with a white border around all of them together: the border first, then the fills.
void Outlined(QPainter& p, std::initializer_list<QPainterPath> paths) {
  // Stroking every path before filling any gives overlapping shapes one shared border: no white
  // edge is drawn over another shape's black fill. The 2.4 pen sits on the edge, leaving about 1.2
  // pixels of white outside each shape.
  p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin));
  p.setBrush(Qt::NoBrush);
  for (const QPainterPath& path : paths) p.drawPath(path);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  for (const QPainterPath& path : paths) p.drawPath(path);
}

void Outlined(QPainter& p, const QPainterPath& path) { Outlined(p, {path}); }

// A black stroke with a white border, for the line figures.
void Stroked(QPainter& p, const QPainterPath& path, double width = 1.5) {
  p.setBrush(Qt::NoBrush);
  // The white pen is 2 wider than the black one, so 1 pixel of white shows on each side.
  p.setPen(QPen(Qt::white, width + 2, Qt::SolidLine, Qt::SquareCap));
  p.drawPath(path);
  p.setPen(QPen(Qt::black, width, Qt::SolidLine, Qt::SquareCap));
  p.drawPath(path);
}

void Hourglass(QPainter& p, QRectF r) {
  // Top edge, down to the centre, bottom edge, back to the centre: two triangles meeting at their
  // points.
  Outlined(p, Closed({r.topLeft(), r.topRight(), r.center(), r.bottomRight(), r.bottomLeft(), r.center()}));
}

// The standard arrow, its tip at the hot spot it returns; other figures add to it.
QPoint Arrow(QPainter& p) {
  const QPoint tip(1, 1);
  Outlined(p, ArrowPath(tip));
  return tip;
}

CursorPicture Draw(Figure figure) {
  // Premultiplied ARGB filled transparent, so everything outside the shapes stays see-through.
  QImage image(kCursorSide, kCursorSide, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(12, 12);
  // Centred figures keep their hot spot on c; those with another point set it below.
  QPoint hot(12, 12);
  switch (figure) {
    // An empty transparent picture, so nothing shows over the host's screen.
    case Figure::kNone:
      break;
    case Figure::kArrow:
      hot = Arrow(p);
      break;
    case Figure::kCross:
      // Offsets of .5 put the 1-pixel lines on pixel centres; each arm runs from 3.5 to 21.5.
      Stroked(p,
              Lines({{c.x() + 0.5, c.y() - 8.5, c.x() + 0.5, c.y() + 9.5},
                     {c.x() - 8.5, c.y() + 0.5, c.x() + 9.5, c.y() + 0.5}}),
              1.0);
      break;
    case Figure::kIBeam:
      // Lines on pixel centres stay one crisp pixel wide.
      hot = {5, 9};
      Stroked(p,
              Lines({{2.5, 1.5, 4.5, 1.5},
                     {6.5, 1.5, 8.5, 1.5},
                     {5.5, 2.5, 5.5, 15.5},
                     {2.5, 16.5, 4.5, 16.5},
                     {6.5, 16.5, 8.5, 16.5}}),
              1.0);
      break;
    case Figure::kSizeAll:
      Outlined(p, {DoubleArrow(c, 0, 10), DoubleArrow(c, 90, 10)});
      break;
    case Figure::kSizeNESW: Outlined(p, DoubleArrow(c, -45)); break;
    case Figure::kSizeNS: Outlined(p, DoubleArrow(c, 90)); break;
    case Figure::kSizeNWSE: Outlined(p, DoubleArrow(c, 45)); break;
    case Figure::kSizeWE: Outlined(p, DoubleArrow(c, 0)); break;
    case Figure::kUpArrow:
      hot = {8, 1};
      Outlined(p, Closed({{8, 1}, {14, 8}, {10, 8}, {10, 20}, {6, 20}, {6, 8}, {2, 8}}));
      break;
    case Figure::kHourglass:
      Hourglass(p, QRectF(5, 3, 14, 18));
      break;
    case Figure::kDrag: {
      hot = Arrow(p);
      QPainterPath box;
      // The box is drawn after the arrow, so its border lies over the arrow where the two meet.
      box.addRect(QRectF(10, 18, 10, 8));
      Outlined(p, box);
      break;
    }
    case Figure::kNo: {
      QPainterPath ring;
      // 6.4 is about 9 / √2, so the bar's ends reach the ring on the diagonal.
      ring.addEllipse(c, 9, 9);
      ring.moveTo(c + QPointF(-6.4, -6.4));
      ring.lineTo(c + QPointF(6.4, 6.4));
      Stroked(p, ring, 2.5);
      break;
    }
    case Figure::kAppStarting:
      hot = Arrow(p);
      Hourglass(p, QRectF(12, 12, 9, 12));
      break;
    case Figure::kHelp: {
      hot = Arrow(p);
      QPainterPath mark;
      QFont f;
      f.setPixelSize(13);
      f.setBold(true);
      // The text's baseline starts at (13, 23), putting the mark below and right of the arrow.
      mark.addText(QPointF(13, 23), f, "?");
      Outlined(p, mark);
      break;
    }
    case Figure::kHand: {
      // A pointing hand: the forefinger up, its tip the hot spot.
      hot = {7, 1};
      auto piece = [](QRectF r, double radius) {
        QPainterPath path;
        path.addRoundedRect(r, radius, radius);
        return path;
      };
      // Forefinger, three other fingers, palm and thumb as rounded rectangles under one shared
      // border.
      Outlined(p, {piece({5, 1, 4, 14}, 2), piece({9, 7, 3.5, 9}, 1.7), piece({12.5, 8, 3.5, 8}, 1.7),
                   piece({16, 9, 3.5, 8}, 1.7), piece({5, 13, 14.5, 9}, 3), piece({1, 10, 4.5, 7}, 2)});
      break;
    }
    case Figure::kSplitH:
    // Both draw the same upright bars and horizontal arrow; kSplitV turns the whole figure a
    // quarter turn.
    case Figure::kSplitV: {
      QPainterPath bars;
      bars.addRect(QRectF(c.x() - 2.5, c.y() - 9, 1.5, 18));
      bars.addRect(QRectF(c.x() + 1, c.y() - 9, 1.5, 18));
      const double turn = figure == Figure::kSplitV ? 90 : 0;
      // Translate, rotate, translate back: a rotation about c rather than about the image's
      // corner.
      const QTransform around = QTransform().translate(c.x(), c.y()).rotate(turn).translate(-c.x(), -c.y());
      Outlined(p, {DoubleArrow(c, turn, 10), around.map(bars)});
      break;
    }
  }
  return {image, hot};
}

}  // namespace

Qt::CursorShape CursorShapeFor(std::int32_t index) {
  switch (FigureFor(index)) {
    case Figure::kNone: return Qt::BlankCursor;
    case Figure::kCross: return Qt::CrossCursor;
    case Figure::kIBeam: return Qt::IBeamCursor;
    case Figure::kSizeAll: return Qt::SizeAllCursor;
    case Figure::kSizeNESW: return Qt::SizeBDiagCursor;
    case Figure::kSizeNS: return Qt::SizeVerCursor;
    case Figure::kSizeNWSE: return Qt::SizeFDiagCursor;
    case Figure::kSizeWE: return Qt::SizeHorCursor;
    case Figure::kUpArrow: return Qt::UpArrowCursor;
    case Figure::kHourglass: return Qt::WaitCursor;
    case Figure::kDrag: return Qt::DragMoveCursor;
    case Figure::kNo: return Qt::ForbiddenCursor;
    case Figure::kAppStarting: return Qt::BusyCursor;
    case Figure::kHelp: return Qt::WhatsThisCursor;
    case Figure::kHand: return Qt::PointingHandCursor;
    case Figure::kSplitH: return Qt::SplitHCursor;
    case Figure::kSplitV: return Qt::SplitVCursor;
    case Figure::kArrow: break;
  }
  // kArrow, and with it every unknown index, gets the arrow shape.
  return Qt::ArrowCursor;
}

const CursorPicture& CursorPictureFor(std::int32_t index) {
  // Made on first use, after the application exists (fonts need it).
  static const auto pictures = [] {
    std::array<CursorPicture, static_cast<std::size_t>(Figure::kSplitV) + 1> all;
    // Figure values serve as array positions, so position i holds figure i.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = Draw(static_cast<Figure>(i));
    return all;
  }();
  return pictures[static_cast<std::size_t>(FigureFor(index))];
}

}  // namespace tavrel::remote
