#include "platform/window_place.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace tavrel::platform {
namespace {

// Before the first show the frame is not known: room for a title bar and borders.
constexpr QMargins kFrame(4, 30, 4, 4);

}  // namespace

void PlaceOnScreen(QWidget& window, QPoint saved) {
  const QScreen* screen = QGuiApplication::screenAt(saved);
  if (screen == nullptr) screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    window.move(saved);
    return;
  }
  // `saved` is where the frame's top left corner was; the whole frame stays on the screen.
  const QRect area = screen->availableGeometry();
  const QSize outer = window.size().grownBy(kFrame);
  const int x = std::clamp(saved.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width()));
  const int y = std::clamp(saved.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height()));
  window.move(x, y);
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
