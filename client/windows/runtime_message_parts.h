#pragma once
// The message windows wired to one client runtime: its sends, files, options and clock.
#include "client/core/headless_runtime.h"
#include "client/windows/qt_windows.h"

namespace tavrel::client::windows {

// Gives the front windows their message windows and makes the runtime's session window and
// panes pass viewer placement, showing and closing on to them.
void WireMessageWindows(ClientRuntime& runtime, QtWindows& windows);

}  // namespace tavrel::client::windows
