/*
 * Turns Qt key numbers into Windows virtual-key codes, and Qt modifier and button flags into the
 * link's shift-state byte. VirtualKeyFor tries the keypad first, then the key beside the left
 * Shift, then the letter, digit and function-key ranges, and then single keys. A key that none of
 * these catches gives 0.
 */
#include "remote/program/key_codes.h"

#include <Qt>

namespace tavrel::remote {

namespace {

// Asked only when the keypad modifier is set. A 0 lets VirtualKeyFor fall through to the main
// keys' codes, so keypad Enter gets the Return code.
std::int32_t KeypadKeyFor(int k) {
  // Keypad 7 gives 0x60 + 7 = 0x67; Comma and Period both give 0x6E.
  if (k >= Qt::Key_0 && k <= Qt::Key_9) return 0x60 + (k - Qt::Key_0);
  switch (k) {
    case Qt::Key_Asterisk: return 0x6A;
    case Qt::Key_Plus: return 0x6B;
    case Qt::Key_Minus: return 0x6D;
    case Qt::Key_Period: case Qt::Key_Comma: return 0x6E;
    case Qt::Key_Slash: return 0x6F;
    default: return 0;  // the keypad's Enter and its arrows are the main keys' codes
  }
}

}  // namespace

std::int32_t VirtualKeyFor(int k, unsigned modifiers) {
  if (modifiers & Qt::KeypadModifier)
    if (const std::int32_t vk = KeypadKeyFor(k); vk != 0) return vk;
  // "<" without Shift comes from the key beside the left Shift of a 102-key keyboard.
  if (k == Qt::Key_Less && !(modifiers & Qt::ShiftModifier)) return 0xE2;
  // Qt numbers A to Z one after another, so F gives 0x41 + 5 = 0x46; digits likewise give 0x30 to
  // 0x39.
  if (k >= Qt::Key_A && k <= Qt::Key_Z) return 0x41 + (k - Qt::Key_A);
  if (k >= Qt::Key_0 && k <= Qt::Key_9) return 0x30 + (k - Qt::Key_0);
  // F1 gives 0x70 and F24 gives 0x70 + 23 = 0x87.
  if (k >= Qt::Key_F1 && k <= Qt::Key_F24) return 0x70 + (k - Qt::Key_F1);
  switch (k) {
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Tab: case Qt::Key_Backtab: return 0x09;
    case Qt::Key_Clear: return 0x0C;
    case Qt::Key_Return: case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Shift: return 0x10;
    case Qt::Key_Control: return 0x11;
    case Qt::Key_Alt: case Qt::Key_AltGr: return 0x12;
    case Qt::Key_Pause: return 0x13;
    case Qt::Key_CapsLock: return 0x14;
    case Qt::Key_Escape: return 0x1B;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_PageUp: return 0x21;
    case Qt::Key_PageDown: return 0x22;
    case Qt::Key_End: return 0x23;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    case Qt::Key_Print: return 0x2C;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_Delete: return 0x2E;
    case Qt::Key_Help: return 0x2F;
    case Qt::Key_Meta: case Qt::Key_Super_L: return 0x5B;
    case Qt::Key_Super_R: return 0x5C;
    case Qt::Key_Menu: return 0x5D;
    case Qt::Key_NumLock: return 0x90;
    case Qt::Key_ScrollLock: return 0x91;
    case Qt::Key_VolumeMute: return 0xAD;
    case Qt::Key_VolumeDown: return 0xAE;
    case Qt::Key_VolumeUp: return 0xAF;
    // The US layout's punctuation keys, shifted or not.
    case Qt::Key_Semicolon: case Qt::Key_Colon: return 0xBA;
    // Plus reaches this case only without the keypad modifier, so the main keyboard's "+" gets the
    // "=" key's code, while the keypad's "+" gets 0x6B.
    case Qt::Key_Equal: case Qt::Key_Plus: return 0xBB;
    // Key_Less reaches this case only with Shift, and is taken as Shift plus the comma key.
    case Qt::Key_Comma: case Qt::Key_Less: return 0xBC;
    case Qt::Key_Minus: case Qt::Key_Underscore: return 0xBD;
    case Qt::Key_Period: case Qt::Key_Greater: return 0xBE;
    case Qt::Key_Slash: case Qt::Key_Question: return 0xBF;
    case Qt::Key_QuoteLeft: case Qt::Key_AsciiTilde: return 0xC0;
    case Qt::Key_BracketLeft: case Qt::Key_BraceLeft: return 0xDB;
    case Qt::Key_Backslash: case Qt::Key_Bar: return 0xDC;
    case Qt::Key_BracketRight: case Qt::Key_BraceRight: return 0xDD;
    case Qt::Key_Apostrophe: case Qt::Key_QuoteDbl: return 0xDE;
    // Shifted digit symbols give their digit key's code, so "!" gives '1', which is 0x31.
    case Qt::Key_Exclam: return '1';
    case Qt::Key_At: return '2';
    case Qt::Key_NumberSign: return '3';
    case Qt::Key_Dollar: return '4';
    case Qt::Key_Percent: return '5';
    case Qt::Key_AsciiCircum: return '6';
    case Qt::Key_Ampersand: return '7';
    case Qt::Key_Asterisk: return '8';
    case Qt::Key_ParenLeft: return '9';
    case Qt::Key_ParenRight: return '0';
    default: return 0;
  }
}

std::uint8_t ShiftStateFor(unsigned m, unsigned b, bool double_click) {
  std::uint8_t s = 0;
  if (m & Qt::ShiftModifier) s |= 1;
  if (m & Qt::AltModifier) s |= 2;
  if (m & Qt::ControlModifier) s |= 4;
  if (b & Qt::LeftButton) s |= 8;
  if (b & Qt::RightButton) s |= 16;
  if (b & Qt::MiddleButton) s |= 32;
  // Shift and Ctrl with the left button down give 1 | 4 | 8 = 13; a double click adds 64.
  if (double_click) s |= 64;
  return s;
}

}  // namespace tavrel::remote
