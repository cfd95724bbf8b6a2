/*
 * Replays a viewer's input on the InputSink and keeps, for each connection, the keys and buttons
 * it pressed and has not released, so that ReleaseAll can send their ups later.
 */
#include "remote/input_replay.h"

#include "remote/link_messages.h"

namespace tavrel::remote {

namespace {

struct Modifier {
  std::uint8_t bit;
  std::int32_t vk;
};
// Pressing order; release goes the other way.
constexpr Modifier kModifiers[] = {{kCtrlBit, kVkControl}, {kShiftBit, kVkShift}, {kAltBit, kVkMenu}};

}  // namespace

// Records the key whatever the sink's result. A set holds each code once, so a key pressed twice
// is released once.
void InputReplay::KeyEvent(int connection, std::int32_t vk, bool down) {
  sink_.Key(vk, down);
  auto& keys = held_[connection].keys;
  if (down) {
    keys.insert(vk);
  } else {
    keys.erase(vk);
  }
}

void InputReplay::ModifiersDown(int connection, std::uint8_t shift_state) {
  for (const Modifier& m : kModifiers)
    if (shift_state & m.bit) KeyEvent(connection, m.vk, true);
}

void InputReplay::ModifiersUp(int connection, std::uint8_t shift_state) {
  // Releases in the reverse of kModifiers: Alt, then Shift, then Control.
  for (auto it = std::rbegin(kModifiers); it != std::rend(kModifiers); ++it)
    if (shift_state & it->bit) KeyEvent(connection, it->vk, false);
}

void InputReplay::Mouse(int connection, std::uint8_t mouse_button, std::uint8_t shift_state, bool down) {
  // Link buttons 0 and 1 trade physical buttons when the sink reports them swapped. Any other
  // number sends no button but still presses and releases the modifiers.
  int button = 0;
  switch (mouse_button) {
    case 0: button = swapped_ ? 3 : 1; break;
    case 1: button = swapped_ ? 1 : 3; break;
    case 2: button = 2; break;
    default: break;
  }
  ModifiersDown(connection, shift_state);
  if (button != 0) {
    sink_.Button(button, down);
    auto& buttons = held_[connection].buttons;
    if (down) {
      buttons.insert(button);
    } else {
      buttons.erase(button);
    }
  }
  ModifiersUp(connection, shift_state);
}

// The modifiers go down before the key and stay held until KeyUp releases them after it.
void InputReplay::KeyDown(int connection, std::int32_t key_code, std::uint8_t shift_state) {
  ModifiersDown(connection, shift_state);
  if (Replayed(key_code)) KeyEvent(connection, KeypadFolded(key_code, shift_state), true);
}

void InputReplay::KeyUp(int connection, std::int32_t key_code, std::uint8_t shift_state) {
  if (Replayed(key_code)) KeyEvent(connection, KeypadFolded(key_code, shift_state), false);
  ModifiersUp(connection, shift_state);
}

void InputReplay::ReleaseAll(int connection) {
  const auto it = held_.find(connection);
  if (it == held_.end()) return;
  // The entry is taken out of held_ before the ups are sent; buttons go up before keys.
  const Held held = std::move(it->second);
  held_.erase(it);
  for (int button : held.buttons) sink_.Button(button, false);
  for (std::int32_t vk : held.keys) sink_.Key(vk, false);
}

void InputReplay::ReleaseEveryone() {
  while (!held_.empty()) ReleaseAll(held_.begin()->first);
}

bool InputReplay::Holds(int connection) const {
  const auto it = held_.find(connection);
  return it != held_.end() && (!it->second.keys.empty() || !it->second.buttons.empty());
}

}  // namespace tavrel::remote
