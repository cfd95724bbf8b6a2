#pragma once
// Qt's keys as the Windows virtual-key codes the link carries, and Qt's modifiers as its
// shift-state byte.
#include <cstdint>

namespace tavrel::remote {

// 0 when the key has no virtual-key code. A shifted symbol names the key that makes it on a US
// layout ("*" is the 8 key); the keypad's keys have codes of their own.
std::int32_t VirtualKeyFor(int qt_key, unsigned qt_modifiers);
// bit 0 Shift, bit 1 Alt, bit 2 Ctrl, bits 3 to 5 left, right and middle button, bit 6 double click.
std::uint8_t ShiftStateFor(unsigned qt_modifiers, unsigned qt_buttons, bool double_click);

}  // namespace tavrel::remote
