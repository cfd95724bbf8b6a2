#pragma once
// What the host needs of the desktop it shows: its pixels, the events our hook layer reports,
// input injection, the background and the clipboard. X11 implements them (x11_desktop.h);
// tests may put fakes in their place.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/bytes.h"
#include "remote/link_messages.h"

namespace tavrel::remote {

struct ScreenDescription {
  std::int32_t width = 0, height = 0;
  std::int32_t bits_per_pixel = 0;
  int bytes_per_pixel = 0;
  std::uint8_t pixel_format = 0;
  std::int32_t palette_count = 0;
  PaletteBlock palette{};
  // The white pixel in the capture format (little-endian), used to fill the bitmaps.
  std::uint32_t white = 0xFFFFFFFF;
};

// A bitmap in the capture format: rows of width x bytes_per_pixel bytes.
struct CaptureBitmap {
  std::int32_t width = 0, height = 0;
  int bytes_per_pixel = 0;
  Bytes data;
  std::size_t stride() const { return static_cast<std::size_t>(width) * bytes_per_pixel; }
  std::uint8_t* row(std::int32_t y) { return reinterpret_cast<std::uint8_t*>(data.data()) + stride() * y; }
  void Resize(std::int32_t w, std::int32_t h, int bpp) {
    width = w;
    height = h;
    bytes_per_pixel = bpp;
    data.assign(stride() * static_cast<std::size_t>(h), '\0');
    data.shrink_to_fit();
  }
  void Fill(std::uint32_t pixel);
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual ScreenDescription Describe() = 0;
  // Copies the inclusive rectangle into the bitmap at the same place; false when it failed.
  virtual bool CaptureRect(const Rect& r, CaptureBitmap& into) = 0;
};

// The hook layer: between SetHook and UnSetHook it reports what the host learns from the
// desktop. A cursor handle is a text naming the shape ("" is the null handle).
struct HookHandlers {
  std::function<void(const Rect&)> rect;  // left, top, right, bottom as the hook reports them
  std::function<void()> display_change;
  std::function<void(const std::string& cursor)> cursor_style;
  std::function<void(std::int32_t x, std::int32_t y)> mouse_move;
  std::function<void(const Rect&, bool exit)> move_size;
};

class HookSource {
 public:
  virtual ~HookSource() = default;
  virtual void SetHandlers(HookHandlers handlers) = 0;
  virtual bool SetHook() = 0;
  virtual bool UnSetHook() = 0;
  // Delivers what arrived since the last call.
  virtual void Pump() = 0;
  // The mouse position, looked up now (reported through mouse_move when it moved).
  virtual void PollPointer() = 0;
  // Whether windows show their contents while dragged (no outlines then).
  virtual bool DragFullWindows() const = 0;
  // A descriptor that becomes readable when events wait; -1 when there is none.
  virtual int EventFd() const { return -1; }
};

class InputSink {
 public:
  virtual ~InputSink() = default;
  // A Windows virtual-key code, with kKeypadKey for a key of the keypad; false when the desktop
  // has no key for it.
  virtual bool Key(std::int32_t virtual_key, bool down) = 0;
  // 1 left, 2 middle, 3 right, as the hardware numbers them.
  virtual void Button(int physical_button, bool down) = 0;
  virtual void MoveTo(std::int32_t x, std::int32_t y) = 0;
  // Whether the primary and secondary buttons are swapped (read once at start-up).
  virtual bool ButtonsSwapped() const = 0;
};

// The wallpaper and screen saver while viewers watch.
class DesktopBackground {
 public:
  virtual ~DesktopBackground() = default;
  virtual void CloseScreenSaver() = 0;
  virtual std::string Wallpaper() = 0;
  virtual void ClearWallpaper() = 0;
  virtual void RestoreWallpaper(const std::string& saved) = 0;
};

// Clipboard text; nullopt / false while the clipboard is busy.
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  virtual std::optional<Bytes> ReadText() = 0;
  virtual bool WriteText(ByteView text) = 0;
};

}  // namespace tavrel::remote
