#pragma once
// System-wide constants every enciphering program shares: the fixed key text and the
// printable-character scramble tables.
#include <array>
#include <cstdint>
#include <string>

namespace tavrel {

// The built-in fixed key text (57 printable characters).
extern const char kDefaultFixedKeyText[];

// The fixed key text in force: the built-in value unless the machine-wide setting file
// (/etc/tavrel/fixed-key, or the file named by TAVREL_FIXED_KEY_FILE) holds another
// 57-character printable text. Read once per process.
const std::string& FixedKeyText();

// Scramble permutation T of 0..95 and its inverse U.
extern const std::array<std::uint8_t, 96> kScrambleT;
const std::array<std::uint8_t, 96>& ScrambleU();

}  // namespace tavrel
