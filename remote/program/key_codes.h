#pragma once
// Qt's keys as the Windows virtual-key codes the link carries, and Qt's modifiers as its
// shift-state byte.
#include <cstdint>

namespace tavrel::remote {

// 0 when the key has no virtual-key code.
std::int32_t VirtualKeyFor(int qt_key);
// bit 0 Shift, bit 1 Alt, bit 2 Ctrl, bits 3 to 5 left, right and middle button, bit 6 double click.
std::uint8_t ShiftStateFor(unsigned qt_modifiers, unsigned qt_buttons, bool double_click);

}  // namespace tavrel::remote
