#include "console/ui/form_settings.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace tavrel::console::ui {
namespace {

// What a window manager's frame and title bar take around a window, about.
constexpr QSize kFrameRoom(16, 48);

}  // namespace

platform::SettingsStore& UserSettings() {
  static platform::SettingsStore store = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  return store;
}

std::string FormKey(const std::string& form) {
  std::string key(kConsoleKey);
  key += '\\';
  key += form;
  return key;
}

void RestorePlace(QWidget& window, const std::string& key, bool size) {
  auto& store = UserSettings();
  const auto left = store.ReadInteger(key, "Left");
  const auto top = store.ReadInteger(key, "Top");
  if (size) {
    const auto width = store.ReadInteger(key, "Width");
    const auto height = store.ReadInteger(key, "Height");
    if (width && height && *width > 100 && *height > 100) window.resize(*width, *height);
    // Never larger than the screen it opens on, with room for the frame: on a small screen the
    // status bar stays in view.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QSize room = screen->availableGeometry().size() - QSize(kFrameRoom.width(), kFrameRoom.height());
      window.resize(window.size().boundedTo(room));
    }
  }
  if (!left || !top) return;
  const QPoint place(*left, *top);
  // A place on a screen that is gone is forgotten; on a screen that shrank (another resolution or
  // scale) the window is pulled back until it is whole on it.
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->availableGeometry();
    if (!area.contains(place)) continue;
    const int right = area.right() + 1 - kFrameRoom.width() - window.width();
    const int bottom = area.bottom() + 1 - kFrameRoom.height() - window.height();
    window.move(std::max(area.left(), std::min(place.x(), right)), std::max(area.top(), std::min(place.y(), bottom)));
    return;
  }
}

void SavePlace(const QWidget& window, const std::string& key, bool size) {
  auto& store = UserSettings();
  store.WriteInteger(key, "Left", window.x());
  store.WriteInteger(key, "Top", window.y());
  if (size) {
    store.WriteInteger(key, "Width", window.width());
    store.WriteInteger(key, "Height", window.height());
  }
}

}  // namespace tavrel::console::ui
