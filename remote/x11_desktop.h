#pragma once
// The host's desktop on an X display: XShm/XGetImage capture, XDamage rectangles, XFixes cursor
// shapes and XRandR size changes as the hook layer, XTest input, the root background.
#include <memory>
#include <string>

#include "remote/desktop.h"

namespace tavrel::remote {

class X11Desktop final : public ScreenSource, public HookSource, public InputSink, public DesktopBackground {
 public:
  struct Options {
    std::string display;    // empty: $DISPLAY
    bool use_shm = true;    // false: XGetImage only
  };
  // nullptr when the display cannot be opened.
  static std::unique_ptr<X11Desktop> Open(const Options& options);
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // The connection's file descriptor, for a socket notifier.
  int fd() const;
  bool shm_active() const;

  ScreenDescription Describe() override;
  bool CaptureRect(const Rect& r, CaptureBitmap& into) override;

  void SetHandlers(HookHandlers handlers) override;
  bool SetHook() override;
  bool UnSetHook() override;
  void Pump() override;
  void PollPointer() override;
  // No X11 interface tells a client that the window manager moves windows as outlines, nor
  // where the outline is: such an outline is drawn into the root window, and reaches viewers
  // with the picture.
  bool DragFullWindows() const override { return true; }
  int EventFd() const override { return fd(); }

  bool Key(std::int32_t virtual_key, bool down) override;
  void Button(int physical_button, bool down) override;
  void MoveTo(std::int32_t x, std::int32_t y) override;
  bool ButtonsSwapped() const override;

  void CloseScreenSaver() override;
  std::string Wallpaper() override;
  void ClearWallpaper() override;
  void RestoreWallpaper(const std::string& saved) override;

  // The X keysym a virtual-key code (with kKeypadKey or not) stands for; 0 when none.
  static unsigned long KeysymFor(std::int32_t virtual_key);

 private:
  struct State;
  explicit X11Desktop(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace tavrel::remote
