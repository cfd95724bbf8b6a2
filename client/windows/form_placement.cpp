#include "client/windows/form_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSplitter>
#include <QWidget>
#include <QWindow>
#include <algorithm>

#include "client/core/form_storage.h"
#include "platform/window_place.h"

namespace tavrel::client::windows {
namespace {

QRect ScreenArea(const QWidget& window) {
  const QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

bool RestoreFormPlacement(const platform::SettingsStore& store, std::string_view form_key, QWidget& window,
                          Placement placement) {
  const std::string key = FormKey(form_key);
  const auto left = store.ReadInteger(key, "Left");
  const auto top = store.ReadInteger(key, "Top");
  if (!left || !top) return false;
  if (placement.size) {
    const int width = std::max(window.minimumWidth(), store.ReadInteger(key, "Width").value_or(window.width()));
    const int height = std::max(window.minimumHeight(), store.ReadInteger(key, "Height").value_or(window.height()));
    window.resize(width, height);
  }
  // Pulled back whole onto the screen it opens on, shrunk to it when larger.
  platform::PlaceOnScreen(window, QPoint(*left, *top));
  const int width = window.width();
  const int height = window.height();
  if (placement.splitter != nullptr) {
    if (const auto percent = store.ReadInteger(key, "Split1"); percent && *percent > 0 && *percent < 100) {
      const QList<int> sizes = placement.splitter->sizes();
      int total = 0;
      for (int s : sizes) total += s;
      if (total <= 0) total = placement.splitter->orientation() == Qt::Horizontal ? width : height;
      const int first = total * *percent / 100;
      placement.splitter->setSizes({first, total - first});
    }
  }
  return true;
}

void SaveFormPlacement(platform::SettingsStore& store, std::string_view form_key, const QWidget& window,
                       Placement placement) {
  const std::string key = FormKey(form_key);
  const QRect frame(window.pos(), window.size());
  if (placement.position) {
    store.WriteInteger(key, "Left", frame.x());
    store.WriteInteger(key, "Top", frame.y());
  }
  if (placement.size) {
    store.WriteInteger(key, "Width", frame.width());
    store.WriteInteger(key, "Height", frame.height());
  }
  if (placement.splitter != nullptr) {
    const QList<int> sizes = placement.splitter->sizes();
    int total = 0;
    for (int s : sizes) total += s;
    if (total > 0 && !sizes.isEmpty()) store.WriteInteger(key, "Split1", sizes.front() * 100 / total);
  }
}

void KeepInsideScreen(QWidget& window) {
  const QRect area = ScreenArea(window);
  // Before the first show the frame is not known yet: room for a title bar and borders.
  const QRect outer = window.frameGeometry();
  const QRect inside = window.geometry();
  const QMargins frame = window.isVisible() ? QMargins(inside.left() - outer.left(), inside.top() - outer.top(),
                                                       outer.right() - inside.right(), outer.bottom() - inside.bottom())
                                            : QMargins(4, 30, 4, 4);
  const QRect room = area.marginsRemoved(frame);  // where the client area may go
  const int width = std::max(window.minimumWidth(), std::min(window.width(), room.width()));
  const int height = std::max(window.minimumHeight(), std::min(window.height(), room.height()));
  if (width != window.width() || height != window.height()) window.resize(width, height);
  // A window nobody placed yet is left to the window manager, which keeps it on the screen.
  if (!window.isVisible() && !window.testAttribute(Qt::WA_Moved)) return;
  QPoint at = window.geometry().topLeft();
  at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - width)));
  at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - height)));
  if (at != window.geometry().topLeft()) window.move(at - QPoint(frame.left(), frame.top()));
}

void CentreOnScreen(QWidget& window) {
  const QRect area = ScreenArea(window);
  window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
}

void FitToScreen(QWidget& window) {
  QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  QRect frame = window.frameGeometry();
  int width = window.width(), height = window.height();
  const int extra_w = frame.width() - width, extra_h = frame.height() - height;
  int left = frame.left(), top = frame.top();
  if (frame.bottom() > area.bottom()) {
    top = area.top();
    if (frame.height() > area.height()) height = area.height() - 30 - extra_h;
  }
  if (frame.right() > area.right()) {
    left = area.left();
    if (frame.width() > area.width()) width = area.width() - 30 - extra_w;
  }
  if (top < area.top()) top = area.top();
  if (left < area.left()) left = area.left();
  window.resize(std::max(width, 100), std::max(height, 100));
  window.move(left, top);
}

namespace {

// Fits its window once, at the window's first exposure, and then goes.
class FitOnExposure : public QObject {
 public:
  FitOnExposure(QWidget& window, QWindow& handle) : QObject(&handle), window_(window), handle_(handle) {
    handle.installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Expose && event->type() != QEvent::Move) return false;
    if (!handle_.isExposed()) return false;
    // The frame may become known a little after the first exposure, with the window
    // manager's next move.
    const bool framed = window_.frameGeometry() != window_.geometry();
    if (!framed && event->type() == QEvent::Expose && !exposed_) {
      exposed_ = true;
      return false;
    }
    handle_.removeEventFilter(this);
    KeepFrameOnScreen(window_);
    deleteLater();
    return false;
  }

 private:
  QWidget& window_;
  QWindow& handle_;
  bool exposed_ = false;
};

}  // namespace

void KeepFrameOnScreen(QWidget& window) {
  QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QRect frame = window.frameGeometry();
  if (frame.width() > area.width() || frame.height() > area.height()) {
    FitToScreen(window);
    return;
  }
  QPoint to = frame.topLeft();
  if (frame.bottom() > area.bottom()) to.ry() -= frame.bottom() - area.bottom();
  if (frame.right() > area.right()) to.rx() -= frame.right() - area.right();
  to.setX(std::max(to.x(), area.left()));
  to.setY(std::max(to.y(), area.top()));
  if (to != frame.topLeft()) window.move(to);
}

void FitToScreenOncePlaced(QWidget& window) {
  QWindow* handle = window.windowHandle();
  if (handle == nullptr || handle->isExposed()) return;
  new FitOnExposure(window, *handle);  // owned by the window's handle; goes after its work
}

}  // namespace tavrel::client::windows
