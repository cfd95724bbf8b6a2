#pragma once
// System-wide hot keys on X11: each key is grabbed on the root window (with the NumLock and
// CapsLock variants, so a lit lamp does not hide it), and its presses reach the callback on the
// user-interface thread through Qt's native event filter. A key another program holds already
// is reported, never fatal. Without an X11 display (Wayland, offscreen) nothing registers.
#include <QAbstractNativeEventFilter>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace tavrel::client::windows {

// A key with its modifiers as X11 knows them.
struct KeyCombo {
  std::uint32_t keysym = 0;
  std::uint32_t modifiers = 0;  // ShiftMask, ControlMask, Mod1Mask (Alt)
  friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

// Short-cut texts as the stored hot keys write them: modifiers "Shift+", "Ctrl+", "Alt+" in
// that order, then the key ("A", "5", "F7", "Space", "PgUp", "Del"...). Nothing for a text
// that names no key, or a key that needs a modifier other than Shift alone.
std::optional<KeyCombo> ShortCutFromText(const QString& text);
QString ShortCutToText(const KeyCombo& combo);

class GlobalHotKeys final : public QAbstractNativeEventFilter {
 public:
  enum class Result { kRegistered, kNoDisplay, kUnknownKey, kTaken };

  GlobalHotKeys();
  ~GlobalHotKeys() override;
  GlobalHotKeys(const GlobalHotKeys&) = delete;
  GlobalHotKeys& operator=(const GlobalHotKeys&) = delete;

  // True where keys can be grabbed (an X11 display).
  bool available() const;
  // Grabs the key of the short-cut text; `id` names the registration for Unregister.
  Result Register(const QString& text, std::function<void()> fired, int& id);
  void Unregister(int id);
  std::size_t count() const { return keys_.size(); }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 private:
  struct Grab {
    KeyCombo combo;
    std::uint32_t keycode = 0;
    std::function<void()> fired;
  };
  bool GrabVariants(std::uint32_t keycode, std::uint32_t modifiers, bool grab);
  std::uint32_t NumLockMask();

  std::map<int, Grab> keys_;
  int next_id_ = 1;
  std::optional<std::uint32_t> num_lock_;
};

}  // namespace tavrel::client::windows
