#include "client/windows/form_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSplitter>
#include <QWidget>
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

}  // namespace tavrel::client::windows
