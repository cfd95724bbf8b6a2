#pragma once
// The main window, its directory and history panes wired to one client runtime: the feature
// runner's sends, the status, auto-reply and Do Not Disturb commands, the history commands and
// the directory following the statuses the runtime receives.
#include "client/core/headless_runtime.h"
#include "client/windows/directory_pane.h"
#include "client/windows/history_pane.h"
#include "client/windows/main_window.h"
#include "client/windows/qt_windows.h"

namespace tavrel::client::windows {

void WireMainWindow(ClientRuntime& runtime, TavrelMainWindow& main, QtWindows& windows, TFDirectory& directory,
                    QtHistoryPanes& panes);

// The tray icon's double click: the first unread message, else the main window.
void TrayDoubleClick(ClientRuntime& runtime, TavrelMainWindow& main);

// The close box: "Always Ask" asks whether to minimize instead (a cleared box remembers the
// answer), "Always Minimize" or a policy that forbids exit minimizes, else the program closes.
void CloseBox(ClientRuntime& runtime, TavrelMainWindow& main, QtWindows& windows);

// Opens a history search result: the item of a pane in a new viewer as the pane opens it, a
// row no longer there in an empty viewer; either without Delete, Previous, Next and the unread
// count. The viewer shown, if any.
TFMessageIn* OpenFindResult(ClientRuntime& runtime, QtWindows& windows, const std::string& id);

// Makes the pane current as the pane's show routine does (pane numbers of the main window).
void ShowPaneOf(ClientRuntime& runtime, TavrelMainWindow& main, TFDirectory& directory, QtHistoryPanes& panes,
                int number);

}  // namespace tavrel::client::windows
