#pragma once
// A client runtime of its own for a window test: its program and settings in a private folder, a
// free control port, and idle time in the test's hands; optionally the real main window in front.
#include <filesystem>
#include <memory>

#include "client/core/headless_runtime.h"
#include "client/core/idle_source.h"
#include "client/windows/main_window.h"
#include "client/windows/qt_windows.h"
#include "temp_dir.h"
#include "tests/support/loopback.h"

namespace tavrel::client::windows {

using test_support::FreeUdpPort;

// The program lives in `dir`'s "program" folder, its settings in "config".
inline RuntimeOptions PrivateRuntimeOptions(const tavrel::testing::TempDir& dir) {
  std::filesystem::create_directories(dir.File("program"));
  std::filesystem::create_directories(dir.File("config"));
  RuntimeOptions options;
  options.program_file = dir.File("program") + "/Tavrel";
  options.user_settings = dir.File("config");
  options.machine_settings = dir.File("config");
  options.control_port = FreeUdpPort();
  options.idle = std::make_unique<ManualIdleSource>();
  return options;
}

// The main window and the Qt windows in front of the runtime's own, kept in `main` and `qt`
// (which outlive the runtime).
inline void WindowsInFront(RuntimeOptions& options, std::unique_ptr<TavrelMainWindow>& main, QtWindows*& qt) {
  options.front_windows = [&main, &qt](ClientRuntime& rt, WindowServices& below) -> std::unique_ptr<WindowServices> {
    main = std::make_unique<TavrelMainWindow>(rt.store(), rt.state());
    auto front = std::make_unique<QtWindows>(below, *main, rt.store(), rt.state());
    qt = front.get();
    return front;
  };
}

// The runtime in a folder of its own with the main window and the Qt windows in front of its own.
struct WindowedRuntime {
  WindowedRuntime() : runtime(InFront(PrivateRuntimeOptions(dir))) {}

  tavrel::testing::TempDir dir;
  std::unique_ptr<TavrelMainWindow> main;
  QtWindows* qt = nullptr;
  ClientRuntime runtime;

 private:
  RuntimeOptions InFront(RuntimeOptions options) {
    WindowsInFront(options, main, qt);
    return options;
  }
};

}  // namespace tavrel::client::windows
