#pragma once
// Replay of a viewer's mouse and keys in the order the link fixes, remembering what each
// connection holds down so that it can be released when the connection drops or is locked.
#include <cstdint>
#include <map>
#include <set>

#include "remote/desktop.h"

namespace tavrel::remote {

inline constexpr std::int32_t kVkShift = 0x10;
inline constexpr std::int32_t kVkControl = 0x11;
inline constexpr std::int32_t kVkMenu = 0x12;
inline constexpr std::int32_t kVkNumLock = 0x90;

// Whether a viewer's key is replayed. Its NumLock is not: the keypad's keys come with codes that
// say digit or not, and the host's NumLock belongs to the host's own user.
inline bool Replayed(std::int32_t key_code) { return key_code != kVkNumLock; }

class InputReplay {
 public:
  explicit InputReplay(InputSink& sink) : sink_(sink), swapped_(sink.ButtonsSwapped()) {}

  void MoveTo(std::int32_t x, std::int32_t y) { sink_.MoveTo(x, y); }
  // MouseButton 0 left, 1 right, 2 middle; the point is where the cursor already is.
  void Mouse(int connection, std::uint8_t mouse_button, std::uint8_t shift_state, bool down);
  // The keypad bit of `shift_state` goes with the key (KeypadFolded).
  void KeyDown(int connection, std::int32_t key_code, std::uint8_t shift_state);
  void KeyUp(int connection, std::int32_t key_code, std::uint8_t shift_state);
  // Every key and button the connection holds goes up.
  void ReleaseAll(int connection);
  void ReleaseEveryone();
  bool Holds(int connection) const;

 private:
  void KeyEvent(int connection, std::int32_t vk, bool down);
  void ModifiersDown(int connection, std::uint8_t shift_state);
  void ModifiersUp(int connection, std::uint8_t shift_state);

  struct Held {
    std::set<std::int32_t> keys;
    std::set<int> buttons;
  };
  InputSink& sink_;
  bool swapped_;
  std::map<int, Held> held_;
};

}  // namespace tavrel::remote
