#pragma once
// The idle detector's source of user activity: hooked and unhooked as the idle-hook library
// is, and asked once a second whether the keyboard or the mouse was used since the last ask
// (the "TAVRELI" atom, taken and deleted). On X the screen-saver extension's idle time tells;
// without a display nothing can be hooked and the user never counts as idle.
#include <chrono>
#include <memory>

namespace tavrel::client {

class IdleSource {
 public:
  virtual ~IdleSource() = default;
  // "SetHook" and "UnSetHook": true for success.
  virtual bool SetHook() = 0;
  virtual bool UnSetHook() = 0;
  // True once per activity since the last call (the atom existed and is now deleted).
  virtual bool TakeActivity() = 0;
};

// The X screen-saver idle time of the display in $DISPLAY, read at every ask.
class ScreenSaverIdleSource final : public IdleSource {
 public:
  ScreenSaverIdleSource();
  ~ScreenSaverIdleSource() override;
  ScreenSaverIdleSource(const ScreenSaverIdleSource&) = delete;
  ScreenSaverIdleSource& operator=(const ScreenSaverIdleSource&) = delete;

  bool SetHook() override;
  bool UnSetHook() override;
  bool TakeActivity() override;

 private:
  struct Display;
  std::unique_ptr<Display> display_;
  std::chrono::steady_clock::time_point last_ask_;
};

// Activity as a caller reports it: for tests and for programs with a source of their own.
class ManualIdleSource final : public IdleSource {
 public:
  void set_hook_result(bool works) { hook_works_ = works; }
  // Keyboard or mouse input happened.
  void Activity() { activity_ = true; }
  bool hooked() const { return hooked_; }

  bool SetHook() override {
    hooked_ = hook_works_;
    return hook_works_;
  }
  bool UnSetHook() override {
    hooked_ = false;
    return true;
  }
  bool TakeActivity() override {
    const bool seen = activity_;
    activity_ = false;
    return seen;
  }

 private:
  bool hook_works_ = true;
  bool hooked_ = false;
  bool activity_ = false;
};

}  // namespace tavrel::client
