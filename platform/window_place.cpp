#include "platform/window_place.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace tavrel::platform {
namespace {

// Before the first show the frame is not known: room for a title bar and borders.
constexpr QMargins kFrame(4, 30, 4, 4);

QMargins FrameOf(const QWidget& window) {
  const QRect outer = window.frameGeometry();
  const QRect inner = window.geometry();
  if (!window.isVisible() || outer == inner) return kFrame;
  return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
          outer.bottom() - inner.bottom()};
}

// The size the window will show with: a window nobody sized yet takes its size hint when shown.
QSize ShownSize(const QWidget& window) {
  if (window.isVisible() || window.testAttribute(Qt::WA_Resized)) return window.size();
  const QSize hint = window.sizeHint();
  return hint.isValid() ? hint.expandedTo(window.minimumSize()) : window.size();
}

void Fit(QWidget& window, QPoint saved, SavedCorner corner) {
  const QScreen* screen = QGuiApplication::screenAt(saved);
  if (screen == nullptr) screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QMargins frame = FrameOf(window);
  QSize size = ShownSize(window);
  const QSize room = area.size().shrunkBy(frame);
  if (size.width() > room.width() || size.height() > room.height()) {
    size = size.boundedTo(room).expandedTo(window.minimumSize());
    window.resize(size);
  }
  const QPoint to_frame = corner == SavedCorner::kFrame ? QPoint() : QPoint(frame.left(), frame.top());
  const QRect outer(saved - to_frame, size.grownBy(frame));
  const int x = std::clamp(outer.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width()));
  const int y = std::clamp(outer.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height()));
  const QPoint at = saved + QPoint(x - outer.x(), y - outer.y());
  if (corner == SavedCorner::kFrame) {
    window.move(at);
  } else {
    window.setGeometry(QRect(at, window.size()));
  }
}

// Fits the window once more when it first shows, its layout then settled, and then goes.
class FitOnShow : public QObject {
 public:
  FitOnShow(QWidget& window, SavedCorner corner) : QObject(&window), window_(window), corner_(corner) {
    window.installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != &window_ || event->type() != QEvent::Show) return false;
    window_.removeEventFilter(this);
    // Where the window is now: where it was put, or wherever its owner moved it since.
    const QPoint placed = corner_ == SavedCorner::kFrame ? window_.pos() : window_.geometry().topLeft();
    Fit(window_, placed, corner_);
    deleteLater();
    return false;
  }

 private:
  QWidget& window_;
  SavedCorner corner_;
};

}  // namespace

void PlaceOnScreen(QWidget& window, QPoint saved, SavedCorner corner) {
  Fit(window, saved, corner);
  if (!window.isVisible()) new FitOnShow(window, corner);  // the window owns it
}

QSize ScreenRoom(const QWidget& window, QSize fallback) {
  const QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry().size().shrunkBy(kFrame) : fallback;
}

void SettleBox(QWidget& box, const QString& title, const std::function<void()>& lay_out) {
  if (box.windowTitle().trimmed().isEmpty()) box.setWindowTitle(title);
  // Free of an earlier content's size first.
  box.setMinimumSize(0, 0);
  box.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  if (QLayout* layout = box.layout()) layout->activate();
  if (lay_out) {
    lay_out();
  } else {
    box.adjustSize();
  }
  box.setFixedSize(box.size());
}

}  // namespace tavrel::platform
