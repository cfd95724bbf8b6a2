#include "client/windows/form_placement.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>

#include "client/core/form_storage.h"
#include "client/windows/x11_desktop.h"
#include "platform/window_place.h"

namespace tavrel::client::windows {
namespace {

QRect ScreenArea(const QWidget& window) {
  const QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

// The window with the frame the window manager put around it, as the manager says where it
// does: Qt may have read the frame while a busy manager was still putting it together, and keep
// that until the window next moves.
QRect FrameGeometry(const QWidget& window) {
  if (window.isVisible()) {
    if (const auto extents = x11::FrameExtents(window); extents && !extents->isNull())
      return window.geometry().marginsAdded(*extents);
  }
  return window.frameGeometry();
}

// Moves the window's `frame` (FrameGeometry) to `to`. move() places the frame Qt knows, which may
// still be none.
void MoveFrameTo(QWidget& window, const QRect& frame, QPoint to) {
  if (to != frame.topLeft()) window.move(to + (window.frameGeometry().topLeft() - frame.topLeft()));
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
  const QRect frame(window.pos(), window.size());
  std::vector<platform::NamedSetting> values;
  if (placement.position) {
    values.push_back({"Left", frame.x()});
    values.push_back({"Top", frame.y()});
  }
  if (placement.size) {
    values.push_back({"Width", frame.width()});
    values.push_back({"Height", frame.height()});
  }
  if (placement.splitter != nullptr) {
    const QList<int> sizes = placement.splitter->sizes();
    int total = 0;
    for (int s : sizes) total += s;
    if (total > 0 && !sizes.isEmpty()) values.push_back({"Split1", sizes.front() * 100 / total});
  }
  store.WriteValues(FormKey(form_key), values);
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
  QRect frame = FrameGeometry(window);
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
  MoveFrameTo(window, frame, QPoint(left, top));
}

namespace {

// How often a shown window is looked at until the window manager has framed it, and for how long
// at most: a window the manager leaves bare is fitted as it is.
constexpr int kLookAgainMs = 50;
constexpr qint64 kFrameWaitMs = 5000;

// Fits its window once the window manager has framed it on the screen (at once without one), and
// then goes. The frame becomes known some while after the first exposure when the manager is busy,
// and Qt, when it looked before, learns of it only once the window next moves: the window is
// looked at again until then.
class FitOnceFramed : public QObject {
 public:
  FitOnceFramed(QWidget& window, QWindow& handle) : QObject(&handle), window_(window), handle_(handle) {
    handle.installEventFilter(this);
    again_.setInterval(kLookAgainMs);
    connect(&again_, &QTimer::timeout, this, [this] { Look(); });
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if ((event->type() == QEvent::Expose || event->type() == QEvent::Move) && handle_.isExposed()) {
      if (!shown_.isValid()) {
        shown_.start();
        again_.start();
      }
      Look();
    }
    return false;
  }

 private:
  void Look() {
    if (done_) return;
    // A frame named as none (a bare window) counts as framed too.
    const bool framed = !x11::WindowManagerRuns() || x11::FrameExtents(window_).has_value() ||
                        window_.frameGeometry() != window_.geometry();
    if (!framed && handle_.isExposed() && shown_.elapsed() < kFrameWaitMs) return;
    done_ = true;
    again_.stop();
    handle_.removeEventFilter(this);
    if (handle_.isExposed()) KeepFrameOnScreen(window_);
    deleteLater();
  }

  QWidget& window_;
  QWindow& handle_;
  QTimer again_;
  QElapsedTimer shown_;
  bool done_ = false;
};

}  // namespace

void KeepFrameOnScreen(QWidget& window) {
  QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const QRect frame = FrameGeometry(window);
  if (frame.width() > area.width() || frame.height() > area.height()) {
    FitToScreen(window);
    return;
  }
  QPoint to = frame.topLeft();
  if (frame.bottom() > area.bottom()) to.ry() -= frame.bottom() - area.bottom();
  if (frame.right() > area.right()) to.rx() -= frame.right() - area.right();
  to.setX(std::max(to.x(), area.left()));
  to.setY(std::max(to.y(), area.top()));
  MoveFrameTo(window, frame, to);
}

void FitToScreenOncePlaced(QWidget& window) {
  QWindow* handle = window.windowHandle();
  if (handle == nullptr || handle->isExposed()) return;
  new FitOnceFramed(window, *handle);  // owned by the window's handle; goes after its work
}

}  // namespace tavrel::client::windows
