/*
 * Supplies user activity on X from the screen-saver extension. SetHook opens the display and
 * allocates the info block once. UnSetHook frees them. TakeActivity compares the server's idle
 * time with the time since the previous ask.
 */
#include "client/core/idle_source.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace tavrel::client {

// Owns the connection and the info block, so dropping it frees both.
struct ScreenSaverIdleSource::Display {
  ::Display* x = nullptr;
  XScreenSaverInfo* info = nullptr;
  ~Display() {
    if (info != nullptr) XFree(info);
    if (x != nullptr) XCloseDisplay(x);
  }
};

ScreenSaverIdleSource::ScreenSaverIdleSource() = default;
ScreenSaverIdleSource::~ScreenSaverIdleSource() = default;

bool ScreenSaverIdleSource::SetHook() {
  // A second SetHook keeps the open display.
  if (display_) return true;
  auto display = std::make_unique<Display>();
  display->x = XOpenDisplay(nullptr);
  if (display->x == nullptr) return false;
  int event_base = 0;
  int error_base = 0;
  // Returning here destroys the half-built Display, which closes the connection.
  if (!XScreenSaverQueryExtension(display->x, &event_base, &error_base)) return false;
  display->info = XScreenSaverAllocInfo();
  if (display->info == nullptr) return false;
  display_ = std::move(display);
  // The first ask then measures from the moment of hooking.
  last_ask_ = std::chrono::steady_clock::now();
  return true;
}

bool ScreenSaverIdleSource::UnSetHook() {
  display_.reset();
  return true;
}

bool ScreenSaverIdleSource::TakeActivity() {
  if (!display_) return false;
  const auto now = std::chrono::steady_clock::now();
  const auto since_last_ask = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_ask_).count();
  last_ask_ = now;
  // For example, with asks 1000 ms apart, an idle time of 300 ms means input 300 ms ago, so the
  // result is true; 1500 ms means no input, so the result is false.
  if (!XScreenSaverQueryInfo(display_->x, DefaultRootWindow(display_->x), display_->info)) return false;
  // Input since the last ask leaves an idle time shorter than the time between the asks.
  return static_cast<long long>(display_->info->idle) < since_last_ask;
}

}  // namespace tavrel::client
