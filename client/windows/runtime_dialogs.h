#pragma once
// The settings dialogs wired to one client runtime and its main window: Options (one at a
// time), Locations, and the status and auto-reply lists with the menus built from them.
#include <QFont>
#include <functional>

#include "client/core/headless_runtime.h"
#include "client/windows/main_window.h"
#include "client/windows/qt_windows.h"

namespace tavrel::client::windows {

struct DialogHooks {
  // After OK of the options: whatever follows them outside the dialogs (the global hot keys).
  std::function<void()> options_applied;
  // The options' directory font changed.
  std::function<void(const QFont&)> directory_font;
};

void WireDialogs(ClientRuntime& runtime, TavrelMainWindow& main, QtWindows& windows, DialogHooks hooks);

// The administrator's restrictions on the main window's tool bar and tray menu; again once the
// start-up has read the settings block.
void ApplyRestrictions(const ClientPolicy& policy, TavrelMainWindow& main);

// The runtime is closing: the settings dialogs still open go first, as they hold its forms.
void CloseDialogs(TavrelMainWindow& main);

// Opens the options dialog, or brings up the one already open; nullptr when policy forbids it.
class TFOptions;
TFOptions* OpenOptionsDialog(ClientRuntime& runtime, TavrelMainWindow& main, QtWindows& windows,
                             const DialogHooks& hooks);

}  // namespace tavrel::client::windows
