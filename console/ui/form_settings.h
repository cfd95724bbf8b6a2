#pragma once
// Window places kept per user in the settings store under the console's key.
#include <QWidget>

#include <string>

#include "platform/settings_store.h"

namespace tavrel::console::ui {

inline constexpr char kConsoleKey[] = "Software\\Corvane\\TavrelCon";

platform::SettingsStore& UserSettings();
std::string FormKey(const std::string& form);
// Left and top (and width and height when `size`), kept where they still fit on a screen.
void RestorePlace(QWidget& window, const std::string& key, bool size);
void SavePlace(const QWidget& window, const std::string& key, bool size);

}  // namespace tavrel::console::ui
