#include "console/ui/form_settings.h"

#include "platform/window_place.h"

namespace tavrel::console::ui {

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
  }
  // On a screen that shrank (another resolution or scale) or is gone the window is pulled back,
  // and shrunk, until it is whole on the screen it opens on: the status bar stays in view.
  if (left && top) {
    platform::PlaceOnScreen(window, QPoint(*left, *top));
  } else if (size) {
    window.resize(window.size().boundedTo(platform::ScreenRoom(window, window.size())));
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
