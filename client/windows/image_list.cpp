/*
 * Draws the program's small pictures as vector shapes rather than bitmaps. Pictures maps each
 * image index to a shape and a colour. ImageListIcon and HighlightedImageIcon wrap that pair in a
 * PictureEngine, which QIcon asks for a pixmap at whatever size a view needs and which paints the
 * shape scaled to that size. The tray's pictures come from the program's own icon, greyed and
 * optionally badged for a lost link, or from the chat picture. Indices missing from the table give
 * a null QIcon.
 */
#include "client/windows/image_list.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <map>

namespace tavrel::client::windows {
namespace {

// Each value selects one drawing branch in PictureEngine::paint. Several indices share a shape and
// differ only in colour.
enum class Shape {
  kUser, kUsers, kModerator, kFolder, kMail, kBubble, kBubbles, kLock, kGear, kPin, kCross, kCheck, kLamp, kScissors,
  kPages, kClipboard, kSheet, kBullet, kMoon, kAppWindow, kMonitor, kMicrophone, kReply, kBin
};

struct Picture {
  Shape shape;
  QColor colour;
};

// Built once, on the first call, and shared after that; lookups never add entries.
const std::map<int, Picture>& Pictures() {
  static const std::map<int, Picture> pictures = {
      // The main window's tool bar, menus and status bar.
      {10, {Shape::kCheck, QColor(0x2e, 0xa0, 0x43)}},  // the status in force
      {kDoNotDisturbImage, {Shape::kMoon, QColor(0x34, 0x49, 0x5e)}},  // Do Not Disturb
      {kAutoReplyImage, {Shape::kReply, QColor(0x29, 0x80, 0xb9)}},   // auto reply
      {kDeletedItemsImage, {Shape::kBin, QColor(0x7f, 0x8c, 0x8d)}},  // Deleted Items
      {11, {Shape::kCheck, QColor(0x29, 0x80, 0xb9)}},  // the auto reply in force
      {98, {Shape::kLamp, QColor(0x3f, 0x8f, 0xd8)}},   // peer-to-peer
      {99, {Shape::kBullet, QColor(0x2c, 0x3e, 0x50)}}, // the composer's paragraph bullet
      {111, {Shape::kLock, QColor(0x2e, 0xa0, 0x43)}},  // secure link
      {120, {Shape::kGear, QColor(0x7f, 0x8c, 0x8d)}},  // options
      {121, {Shape::kPin, QColor(0xc0, 0x39, 0x2b)}},   // locations
      {122, {Shape::kCross, QColor(0xc0, 0x39, 0x2b)}}, // delete
      {123, {Shape::kMail, QColor(0x16, 0xa0, 0x85)}},  // get messages
      {0, {Shape::kUser, QColor(0x80, 0x80, 0x80)}},    // user, status unknown or offline
      {6, {Shape::kUser, QColor(0x2e, 0xa0, 0x43)}},    // available
      {7, {Shape::kUser, QColor(0xc0, 0x39, 0x2b)}},    // privacy
      {106, {Shape::kUser, QColor(0xe6, 0xa1, 0x17)}},  // away
      {kOccupiedImage, {Shape::kUser, QColor(0x8e, 0x44, 0xad)}},    // occupied
      {kOwnStatusImage, {Shape::kBubble, QColor(0x29, 0x80, 0xb9)}}, // a status text of the user's own
      {1, {Shape::kFolder, QColor(0x3f, 0x8f, 0xd8)}},  // server group
      {19, {Shape::kFolder, QColor(0x8e, 0x44, 0xad)}}, // NDS tree
      {20, {Shape::kFolder, QColor(0x16, 0xa0, 0x85)}}, // domain
      {21, {Shape::kFolder, QColor(0x27, 0xae, 0x60)}}, // workgroup
      {22, {Shape::kFolder, QColor(0x95, 0xa5, 0xa6)}}, // P object
      {97, {Shape::kFolder, QColor(0x9b, 0x59, 0xb6)}}, // NDS container
      {107, {Shape::kFolder, QColor(0x34, 0x49, 0x5e)}},// Active Directory container
      {108, {Shape::kFolder, QColor(0xd3, 0x54, 0x00)}},// address book
      {54, {Shape::kMail, QColor(0xf1, 0xc4, 0x0f)}},   // e-mail recipient
      {8, {Shape::kMail, QColor(0xe6, 0x7e, 0x22)}},    // unread message
      {9, {Shape::kMail, QColor(0xbd, 0xc3, 0xc7)}},    // read message
      {24, {Shape::kMail, QColor(0xd3, 0x54, 0x00)}},   // unread message with attachment
      {25, {Shape::kMail, QColor(0x95, 0xa5, 0xa6)}},   // read message with attachment
      {84, {Shape::kMail, QColor(0x29, 0x80, 0xb9)}},   // compose
      {44, {Shape::kFolder, QColor(0xf3, 0x9c, 0x12)}}, // My Shortcuts
      {38, {Shape::kBubble, QColor(0x27, 0xae, 0x60)}}, // chat
      {114, {Shape::kBubbles, QColor(0x29, 0x80, 0xb9)}},  // chat rooms
      {39, {Shape::kUser, QColor(0x8e, 0x44, 0xad)}},   // remote administration
      {40, {Shape::kMonitor, QColor(0x2c, 0x3e, 0x50)}},   // remote control
      {41, {Shape::kAppWindow, QColor(0xd3, 0x54, 0x00)}}, // application sharing
      {93, {Shape::kMicrophone, QColor(0xc0, 0x39, 0x2b)}},  // voice conference
      {12, {Shape::kUser, QColor(0x2e, 0xa0, 0x43)}},   // chat member listening
      {13, {Shape::kUser, QColor(0xbd, 0xc3, 0xc7)}},   // chat member present, not listening
      {14, {Shape::kModerator, QColor(0x8e, 0x44, 0xad)}},  // chat member moderating
      {15, {Shape::kUser, QColor(0x29, 0x80, 0xb9)}},   // chat member who may add participants
      {18, {Shape::kMail, QColor(0x7f, 0x8c, 0x8d)}},   // task (a top-level window)
      {74, {Shape::kUser, QColor(0x29, 0x80, 0xb9)}},   // session member with the host's controls
      {81, {Shape::kBubble, QColor(0x95, 0xa5, 0xa6)}}, // private chat room
      {82, {Shape::kBubble, QColor(0x2e, 0xa0, 0x43)}}, // public chat room
      {83, {Shape::kLock, QColor(0xe6, 0xa1, 0x17)}},   // chat room with a password
      // The panes' pop-up menus.
      {33, {Shape::kScissors, QColor(0x7f, 0x8c, 0x8d)}},  // cut
      {34, {Shape::kPages, QColor(0xec, 0xf0, 0xf1)}},     // copy
      {35, {Shape::kClipboard, QColor(0xd3, 0x9b, 0x5f)}}, // paste
      {36, {Shape::kCross, QColor(0xc0, 0x39, 0x2b)}},     // delete
      {80, {Shape::kSheet, QColor(0xec, 0xf0, 0xf1)}},     // properties
      {113, {Shape::kUsers, QColor(0x29, 0x80, 0xb9)}},    // users
  };
  return pictures;
}

// Draws in device pixels, so the picture stays sharp at any scale.
class PictureEngine final : public QIconEngine {
 public:
  explicit PictureEngine(Picture picture) : picture_(picture) {}
  // Saves the painter first and restores it last, so the pens and brushes set here do not leak to
  // a caller's painter. Every shape is laid out as fractions of r, the rect inset by 6% on each
  // side. A 16-pixel rect gives an r 14.08 wide and an outline pen of max(1, 14.08/16) = 1 pixel;
  // at 32 pixels the pen is 1.76.
  void paint(QPainter* p, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    QColor fill = picture_.colour;
    // The disabled look replaces the colour with one fixed grey for every shape, and the outline
    // is darkened from that grey.
    if (mode == QIcon::Disabled) fill = QColor(0xc0, 0xc0, 0xc0);
    const QRectF r = QRectF(rect).adjusted(rect.width() * 0.06, rect.height() * 0.06, -rect.width() * 0.06,
                                           -rect.height() * 0.06);
    p->setPen(QPen(fill.darker(160), std::max(1.0, r.width() / 16)));
    p->setBrush(fill);
    switch (picture_.shape) {
      case Shape::kUser: {
        // The head is a circle 0.4w wide, centred at 0.5w. The shoulders are one Bezier from the
        // bottom-left to the bottom-right, bulging up to 0.42w below the top. Heights here are
        // measured in w, which fits the square rects icons are drawn in.
        const double w = r.width();
        p->drawEllipse(QRectF(r.left() + w * 0.3, r.top(), w * 0.4, w * 0.4));
        QPainterPath body;
        body.moveTo(r.left() + w * 0.08, r.bottom());
        body.cubicTo(r.left() + w * 0.08, r.top() + w * 0.42, r.right() - w * 0.08, r.top() + w * 0.42,
                     r.right() - w * 0.08, r.bottom());
        body.closeSubpath();
        p->drawPath(body);
        break;
      }
      case Shape::kModerator: {
        // A person with a gold star over the shoulder.
        const double w = r.width();
        // The figure is moved left and narrowed to 0.64w so the star fits at the top right.
        p->drawEllipse(QRectF(r.left() + w * 0.14, r.top() + w * 0.1, w * 0.36, w * 0.36));
        QPainterPath body;
        body.moveTo(r.left(), r.bottom());
        body.cubicTo(r.left(), r.top() + w * 0.48, r.left() + w * 0.64, r.top() + w * 0.48, r.left() + w * 0.64, r.bottom());
        body.closeSubpath();
        p->drawPath(body);
        QPainterPath star;
        const QPointF c(r.right() - w * 0.22, r.top() + w * 0.24);
        // Ten points alternate between an outer radius of 0.24w and an inner one of 0.1w, 36
        // degrees apart, starting straight up at minus 90 degrees. That gives a five-pointed star.
        for (int i = 0; i < 10; ++i) {
          const double angle = -3.14159265358979 / 2 + i * 3.14159265358979 / 5;
          const double radius = i % 2 == 0 ? w * 0.24 : w * 0.1;
          const QPointF at(c.x() + radius * std::cos(angle), c.y() + radius * std::sin(angle));
          if (i == 0) star.moveTo(at);
          else star.lineTo(at);
        }
        star.closeSubpath();
        const QColor gold(0xf1, 0xc4, 0x0f);
        p->setPen(QPen(gold.darker(150), std::max(1.0, w / 20)));
        // When disabled, the star takes the grey fill too, so no gold is left.
        p->setBrush(mode == QIcon::Disabled ? fill : gold);
        p->drawPath(star);
        break;
      }
      case Shape::kMoon: {
        // A crescent: the night's sign for "not now".
        const double w = r.width();
        QPainterPath disc;
        // The crescent is the disc minus a second circle moved right and up, which leaves the
        // thick side on the left.
        disc.addEllipse(r.adjusted(w * 0.04, w * 0.04, -w * 0.04, -w * 0.04));
        QPainterPath bite;
        bite.addEllipse(QRectF(r.left() + w * 0.34, r.top() - w * 0.1, w * 0.76, w * 0.76));
        p->drawPath(disc.subtracted(bite));
        break;
      }
      case Shape::kAppWindow: {
        // A program's window: title bar and a body with a line of content.
        const double w = r.width(), h = r.height();
        const QRectF frame(r.left(), r.top() + h * 0.1, w, h * 0.8);
        // The frame is filled light. The title bar (the top 28% of the frame) and a block of
        // content are then drawn in the picture's colour.
        p->setBrush(QColor(0xec, 0xf0, 0xf1));
        p->drawRect(frame);
        p->setBrush(fill);
        p->drawRect(QRectF(frame.left(), frame.top(), frame.width(), frame.height() * 0.28));
        p->drawRect(QRectF(frame.left() + w * 0.14, frame.top() + frame.height() * 0.46, w * 0.42, frame.height() * 0.34));
        break;
      }
      case Shape::kMonitor: {
        // A screen on its stand with a pointer on it.
        const double w = r.width(), h = r.height();
        const QRectF screen(r.left(), r.top() + h * 0.04, w, h * 0.66);
        p->drawRoundedRect(screen, w * 0.06, h * 0.06);
        p->drawRect(QRectF(r.left() + w * 0.42, screen.bottom(), w * 0.16, h * 0.16));
        p->drawRect(QRectF(r.left() + w * 0.22, r.bottom() - h * 0.1, w * 0.56, h * 0.1));
        // The pointer is a white arrow with its tip near the top left of the screen, and its
        // outline is thinner than the screen's.
        QPainterPath pointer;
        const QPointF tip(screen.left() + w * 0.36, screen.top() + h * 0.12);
        pointer.moveTo(tip);
        pointer.lineTo(tip + QPointF(0, h * 0.4));
        pointer.lineTo(tip + QPointF(w * 0.11, h * 0.3));
        pointer.lineTo(tip + QPointF(w * 0.28, h * 0.3));
        pointer.closeSubpath();
        p->setPen(QPen(fill.darker(160), std::max(1.0, w / 24)));
        p->setBrush(Qt::white);
        p->drawPath(pointer);
        break;
      }
      case Shape::kReply: {
        // The arrow that turns back to the sender.
        const double w = r.width(), h = r.height();
        // The curve is only stroked, with a wide round-capped pen in the fill colour. The head is
        // then a filled triangle at the left, where the curve ends 0.36w in.
        p->setBrush(Qt::NoBrush);
        p->setPen(QPen(fill, std::max(1.5, w / 6), Qt::SolidLine, Qt::RoundCap));
        QPainterPath curve;
        curve.moveTo(r.right() - w * 0.06, r.bottom() - h * 0.1);
        curve.cubicTo(r.right() - w * 0.06, r.top() + h * 0.4, r.left() + w * 0.6, r.top() + h * 0.36, r.left() + w * 0.36,
                      r.top() + h * 0.36);
        p->drawPath(curve);
        QPainterPath head;
        head.moveTo(r.left(), r.top() + h * 0.36);
        head.lineTo(r.left() + w * 0.44, r.top() + h * 0.04);
        head.lineTo(r.left() + w * 0.44, r.top() + h * 0.68);
        head.closeSubpath();
        p->setPen(QPen(fill, std::max(1.0, w / 16), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p->setBrush(fill);
        p->drawPath(head);
        break;
      }
      case Shape::kBin: {
        const double w = r.width(), h = r.height();
        QPainterPath bin;
        // The body narrows from 0.14w in at the top to 0.22w in at the bottom. The lid and handle
        // sit above it, and three thin ribs run down its front.
        bin.moveTo(r.left() + w * 0.14, r.top() + h * 0.24);
        bin.lineTo(r.right() - w * 0.14, r.top() + h * 0.24);
        bin.lineTo(r.right() - w * 0.22, r.bottom());
        bin.lineTo(r.left() + w * 0.22, r.bottom());
        bin.closeSubpath();
        p->drawPath(bin);
        p->drawRect(QRectF(r.left() + w * 0.06, r.top() + h * 0.1, w * 0.88, h * 0.1));
        p->drawRect(QRectF(r.left() + w * 0.38, r.top(), w * 0.24, h * 0.1));
        p->setPen(QPen(fill.darker(160), std::max(1.0, w / 16)));
        for (const double x : {0.38, 0.5, 0.62})
          p->drawLine(QPointF(r.left() + w * x, r.top() + h * 0.36), QPointF(r.left() + w * x, r.bottom() - h * 0.12));
        break;
      }
      case Shape::kMicrophone: {
        const double w = r.width(), h = r.height();
        p->drawRoundedRect(QRectF(r.left() + w * 0.32, r.top(), w * 0.36, h * 0.6), w * 0.18, w * 0.18);
        p->setBrush(Qt::NoBrush);
        p->setPen(QPen(fill, std::max(1.5, w / 10), Qt::SolidLine, Qt::RoundCap));
        // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock. A
        // start of 180*16 with a span of 180*16 therefore draws the lower half, the cradle under
        // the capsule.
        p->drawArc(QRectF(r.left() + w * 0.16, r.top() + h * 0.18, w * 0.68, h * 0.58), 180 * 16, 180 * 16);
        p->drawLine(QPointF(r.center().x(), r.top() + h * 0.76), QPointF(r.center().x(), r.bottom() - h * 0.04));
        p->drawLine(QPointF(r.left() + w * 0.3, r.bottom() - h * 0.04), QPointF(r.right() - w * 0.3, r.bottom() - h * 0.04));
        break;
      }
      case Shape::kUsers: {
        // Two people, the second behind the first.
        const double w = r.width();
        // The figure at dx 0.22w is drawn first, at the top. The one at -0.12w is drawn after it,
        // 0.1w lower and shorter, so it overlaps the first. Each figure is 0.9w wide and laid out
        // like kUser within its own rect.
        for (const double dx : {w * 0.22, -w * 0.12}) {
          const QRectF one(r.left() + dx, r.top() + (dx > 0 ? 0.0 : w * 0.1), w * 0.9, r.height() - (dx > 0 ? 0.0 : w * 0.1));
          const double u = one.width();
          p->drawEllipse(QRectF(one.left() + u * 0.3, one.top(), u * 0.4, u * 0.4));
          QPainterPath body;
          body.moveTo(one.left() + u * 0.08, one.bottom());
          body.cubicTo(one.left() + u * 0.08, one.top() + u * 0.42, one.right() - u * 0.08, one.top() + u * 0.42,
                       one.right() - u * 0.08, one.bottom());
          body.closeSubpath();
          p->drawPath(body);
        }
        break;
      }
      case Shape::kScissors: {
        const double w = r.width(), h = r.height();
        // Only the rings are outlined. The blades are then thick round-capped lines that cross
        // above them.
        p->setBrush(Qt::NoBrush);
        p->drawEllipse(QRectF(r.left(), r.bottom() - h * 0.34, w * 0.34, h * 0.34));
        p->drawEllipse(QRectF(r.right() - w * 0.34, r.bottom() - h * 0.34, w * 0.34, h * 0.34));
        p->setPen(QPen(fill.darker(140), std::max(1.5, w / 10), Qt::SolidLine, Qt::RoundCap));
        p->drawLine(QPointF(r.left() + w * 0.28, r.bottom() - h * 0.3), QPointF(r.right() - w * 0.2, r.top()));
        p->drawLine(QPointF(r.right() - w * 0.28, r.bottom() - h * 0.3), QPointF(r.left() + w * 0.2, r.top()));
        break;
      }
      case Shape::kPages: {
        const double w = r.width(), h = r.height();
        p->drawRect(QRectF(r.left(), r.top(), w * 0.62, h * 0.72));
        // Two sheets, each 62% by 72% of r, sit at opposite corners, and the second is drawn over
        // the first.
        p->drawRect(QRectF(r.right() - w * 0.62, r.bottom() - h * 0.72, w * 0.62, h * 0.72));
        break;
      }
      case Shape::kClipboard: {
        const double w = r.width(), h = r.height();
        // The board is filled in the picture's colour, with a light sheet on it and a grey clip at
        // the top.
        p->drawRoundedRect(QRectF(r.left() + w * 0.1, r.top() + h * 0.08, w * 0.8, h * 0.92), w * 0.08, h * 0.08);
        p->setBrush(QColor(0xec, 0xf0, 0xf1));
        p->drawRect(QRectF(r.left() + w * 0.22, r.top() + h * 0.26, w * 0.56, h * 0.64));
        p->setBrush(QColor(0x7f, 0x8c, 0x8d));
        p->drawRect(QRectF(r.left() + w * 0.34, r.top(), w * 0.32, h * 0.18));
        break;
      }
      case Shape::kSheet: {
        const double w = r.width(), h = r.height();
        p->drawRect(QRectF(r.left() + w * 0.14, r.top(), w * 0.72, h));
        // The three lines fall at 22%, 44% and 66% of the height.
        for (int line = 1; line <= 3; ++line) {
          const double y = r.top() + h * 0.22 * line;
          p->drawLine(QPointF(r.left() + w * 0.28, y), QPointF(r.right() - w * 0.28, y));
        }
        break;
      }
      case Shape::kFolder: {
        const double w = r.width(), h = r.height();
        // The tab runs from the left edge to 0.4w and slopes down to 0.5w. The body then spans the
        // full width, down to 8% above the bottom.
        QPainterPath folder;
        folder.moveTo(r.left(), r.top() + h * 0.2);
        folder.lineTo(r.left() + w * 0.4, r.top() + h * 0.2);
        folder.lineTo(r.left() + w * 0.5, r.top() + h * 0.32);
        folder.lineTo(r.right(), r.top() + h * 0.32);
        folder.lineTo(r.right(), r.bottom() - h * 0.08);
        folder.lineTo(r.left(), r.bottom() - h * 0.08);
        folder.closeSubpath();
        p->drawPath(folder);
        break;
      }
      case Shape::kMail: {
        const double h = r.height();
        // The flap is two lines from the envelope's top corners that meet at its centre.
        const QRectF env(r.left(), r.top() + h * 0.18, r.width(), h * 0.64);
        p->drawRect(env);
        p->drawLine(env.topLeft(), env.center());
        p->drawLine(env.topRight(), env.center());
        break;
      }
      case Shape::kBubble: {
        const double w = r.width(), h = r.height();
        QPainterPath bubble;
        bubble.addRoundedRect(QRectF(r.left(), r.top() + h * 0.08, w, h * 0.66), w * 0.18, h * 0.18);
        QPainterPath tail;
        tail.moveTo(r.left() + w * 0.22, r.top() + h * 0.7);
        tail.lineTo(r.left() + w * 0.18, r.bottom());
        tail.lineTo(r.left() + w * 0.48, r.top() + h * 0.7);
        tail.closeSubpath();
        // Uniting the bubble and the tail gives one outline with no seam where they meet.
        p->drawPath(bubble.united(tail));
        break;
      }
      case Shape::kBubbles: {
        // Two speech bubbles, the second behind the first and tailed the other way.
        const double w = r.width(), h = r.height();
        // Returns a rounded box 0.66w by 0.5h with a small tail below it, near its left edge or
        // its right edge depending on tail_left.
        const auto bubble = [&](double left, double top, bool tail_left) {
          QPainterPath path;
          path.addRoundedRect(QRectF(left, top, w * 0.66, h * 0.5), w * 0.14, h * 0.14);
          QPainterPath tail;
          const double x = tail_left ? left + w * 0.12 : left + w * 0.54;
          tail.moveTo(x, top + h * 0.46);
          tail.lineTo(tail_left ? x - w * 0.04 : x + w * 0.04, top + h * 0.66);
          tail.lineTo(tail_left ? x + w * 0.2 : x - w * 0.2, top + h * 0.46);
          tail.closeSubpath();
          return path.united(tail);
        };
        // The back bubble, at the top right, is drawn lighter and first. The front one, lower
        // left, is drawn over it in the full colour.
        p->setBrush(fill.lighter(150));
        p->drawPath(bubble(r.right() - w * 0.66, r.top(), false));
        p->setBrush(fill);
        p->drawPath(bubble(r.left(), r.top() + h * 0.34, true));
        break;
      }
      case Shape::kGear: {
        const QPointF c = r.center();
        const double outer = r.width() * 0.48;
        QPainterPath gear;
        // Sixteen vertices 22.5 degrees apart alternate between the outer radius and 72% of it,
        // which gives eight pointed teeth.
        for (int i = 0; i < 16; ++i) {
          const double angle = i * 3.14159265358979 / 8;
          const double radius = i % 2 == 0 ? outer : outer * 0.72;
          const QPointF at(c.x() + radius * std::cos(angle), c.y() + radius * std::sin(angle));
          if (i == 0) gear.moveTo(at);
          else gear.lineTo(at);
        }
        gear.closeSubpath();
        QPainterPath hole;
        // The hole's radius is 30% of the outer radius. Subtracting it leaves the middle open
        // instead of painting over it.
        hole.addEllipse(c, outer * 0.3, outer * 0.3);
        p->drawPath(gear.subtracted(hole));
        break;
      }
      case Shape::kPin: {
        const double w = r.width(), h = r.height();
        QPainterPath pin;
        pin.moveTo(r.left() + w * 0.5, r.bottom());
        // Two mirrored Beziers run from the point at the bottom up round the head and back down,
        // giving a teardrop. The hole near the top is cut out the same way as the gear's.
        pin.cubicTo(r.left() + w * 0.1, r.top() + h * 0.55, r.left() + w * 0.1, r.top(), r.left() + w * 0.5, r.top());
        pin.cubicTo(r.right() - w * 0.1, r.top(), r.right() - w * 0.1, r.top() + h * 0.55, r.left() + w * 0.5, r.bottom());
        QPainterPath hole;
        hole.addEllipse(QPointF(r.left() + w * 0.5, r.top() + h * 0.32), w * 0.13, w * 0.13);
        p->drawPath(pin.subtracted(hole));
        break;
      }
      case Shape::kCross: {
        // The cross is drawn with a thick pen in the fill colour itself rather than the darker
        // outline. Its arms end 15% in from each corner of r.
        p->setPen(QPen(fill, std::max(1.5, r.width() / 6), Qt::SolidLine, Qt::RoundCap));
        p->drawLine(r.topLeft() + QPointF(r.width() * 0.15, r.height() * 0.15),
                    r.bottomRight() - QPointF(r.width() * 0.15, r.height() * 0.15));
        p->drawLine(r.topRight() + QPointF(-r.width() * 0.15, r.height() * 0.15),
                    r.bottomLeft() + QPointF(r.width() * 0.15, -r.height() * 0.15));
        break;
      }
      case Shape::kCheck: {
        // The tick is only stroked. Its short stroke runs down from the left to 40% across, and
        // the long one runs up to the top right.
        p->setPen(QPen(fill, std::max(1.5, r.width() / 7), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p->setBrush(Qt::NoBrush);
        QPainterPath tick;
        tick.moveTo(r.left() + r.width() * 0.12, r.top() + r.height() * 0.55);
        tick.lineTo(r.left() + r.width() * 0.4, r.bottom() - r.height() * 0.15);
        tick.lineTo(r.right() - r.width() * 0.1, r.top() + r.height() * 0.15);
        p->drawPath(tick);
        break;
      }
      case Shape::kLamp: {
        // The lamp is a filled circle 70% the size of r; the bullet below it is 40%.
        p->drawEllipse(r.adjusted(r.width() * 0.15, r.height() * 0.15, -r.width() * 0.15, -r.height() * 0.15));
        break;
      }
      case Shape::kBullet: {
        p->drawEllipse(r.adjusted(r.width() * 0.3, r.height() * 0.3, -r.width() * 0.3, -r.height() * 0.3));
        break;
      }
      case Shape::kLock: {
        const double w = r.width(), h = r.height();
        p->setBrush(Qt::NoBrush);
        // The shackle is the upper half of an arc, 0 to 180 degrees, with two short lines down its
        // sides. The body is drawn last, so it covers their ends.
        p->drawArc(QRectF(r.left() + w * 0.24, r.top(), w * 0.52, h * 0.6), 0, 180 * 16);
        p->drawLine(QPointF(r.left() + w * 0.24, r.top() + h * 0.3), QPointF(r.left() + w * 0.24, r.top() + h * 0.45));
        p->drawLine(QPointF(r.right() - w * 0.24, r.top() + h * 0.3), QPointF(r.right() - w * 0.24, r.top() + h * 0.45));
        p->setBrush(fill);
        p->drawRoundedRect(QRectF(r.left() + w * 0.1, r.top() + h * 0.42, w * 0.8, h * 0.58), w * 0.08, h * 0.08);
        break;
      }
    }
    p->restore();
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    // The pixmap starts transparent so that only the shape shows. Its painter ends when p goes out
    // of scope, before the pixmap is returned.
    QPixmap pm(size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(&p, QRect(QPoint(0, 0), size), mode, state);
    return pm;
  }
  // Each copy of the icon gets its own engine with the same shape and colour.
  QIconEngine* clone() const override { return new PictureEngine(picture_); }

 private:
  Picture picture_;
};

}  // namespace

QIcon ImageListIcon(int index) {
  const auto it = Pictures().find(index);
  // Gives a null QIcon for any index not in the table.
  if (it == Pictures().end()) return {};
  return QIcon(new PictureEngine(it->second));  // QIcon owns its engine
}

QIcon HighlightedImageIcon(int index) {
  const auto it = Pictures().find(index);
  if (it == Pictures().end()) return {};
  // Uses the same shape as ImageListIcon, but draws it in one fixed highlight colour whatever the
  // index's own colour.
  return QIcon(new PictureEngine(Picture{it->second.shape, QColor(0xf1, 0xc4, 0x0f)}));
}

namespace {

// The program's picture greyed out, the second of the pair with a red bar across its corner, so
// that a link that is down never reads as new mail.
QIcon LinkDownIcon(bool barred) {
  QIcon icon;
  // Pixmaps at six common sizes are added, so QIcon can pick the nearest one for a view.
  for (const int side : {16, 22, 24, 32, 48, 64}) {
    // The program icon's disabled pixmap gives the greyed base for both variants.
    QPixmap pm = ProgramIcon().pixmap(QSize(side, side), QIcon::Disabled);
    if (barred) {
      QPainter p(&pm);
      p.setRenderHint(QPainter::Antialiasing);
      // The badge is a circle on the lower right 55% of the square. At 16 pixels it starts at 7.2
      // and is 8.8 wide, and the white bar across it is 5.28 by 1.76.
      const QRectF badge(side * 0.45, side * 0.45, side * 0.55, side * 0.55);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0xc0, 0x39, 0x2b));
      p.drawEllipse(badge);
      p.setBrush(Qt::white);
      p.drawRect(QRectF(badge.left() + badge.width() * 0.2, badge.center().y() - badge.height() * 0.1,
                        badge.width() * 0.6, badge.height() * 0.2));
    }
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace

// Index 4, index 0 and any other value give the plain program icon, so flashing between 3 and 4
// alternates the chat picture with it.
QIcon TrayImageIcon(int index) {
  // The tray's own list: 0 normal, 1 and 2 link down, 3 and 4 a flashing chat room.
  switch (index) {
    case 1: return LinkDownIcon(true);
    case 2: return LinkDownIcon(false);
    case 3: return ImageListIcon(38);
    default: return ProgramIcon();
  }
}

// Loaded from the Qt resource system on each call.
QIcon ProgramIcon() { return QIcon(QStringLiteral(":/tavrel/tavrel.svg")); }

}  // namespace tavrel::client::windows
