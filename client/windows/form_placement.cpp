#include "client/windows/form_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSplitter>
#include <QWidget>
#include <algorithm>

#include "client/core/form_storage.h"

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
  const QRect area = ScreenArea(window);
  int width = window.width();
  int height = window.height();
  if (placement.size) {
    width = std::max(window.minimumWidth(), store.ReadInteger(key, "Width").value_or(width));
    height = std::max(window.minimumHeight(), store.ReadInteger(key, "Height").value_or(height));
    // Larger than the screen: the screen's size less 30 pixels.
    if (width > area.width()) width = area.width() - 30;
    if (height > area.height()) height = area.height() - 30;
    window.resize(width, height);
  }
  int x = *left;
  int y = *top;
  // Past the right or bottom edge: to the left or top edge.
  if (x + width > area.right() + 1) x = area.left();
  if (y + height > area.bottom() + 1) y = area.top();
  x = std::max(x, area.left());
  y = std::max(y, area.top());
  window.move(x, y);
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
  store.WriteInteger(key, "Left", frame.x());
  store.WriteInteger(key, "Top", frame.y());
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

void CentreOnScreen(QWidget& window) {
  const QRect area = ScreenArea(window);
  window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
}

}  // namespace tavrel::client::windows
