/*
 * Holds the fixed key text and the scramble permutation. FixedKeyText reads the setting file on
 * its first call through a function-local static, so the file is read once and every later call
 * returns the same string.
 */
#include "protocol/system_keys.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace tavrel {

const char kDefaultFixedKeyText[] = "Tg!L0-!;zCYMFYzDamG28sN1s9sSd+?6uY3Ov,vMQlZ?K.uQ[ggJXG54S";
static_assert(sizeof(kDefaultFixedKeyText) == 58, "the fixed key text has 57 characters");

const std::array<std::uint8_t, 96> kScrambleT = {
    19, 88, 49, 42, 69, 48, 54, 41, 92, 78, 93, 46, 22, 68, 33, 28, 62, 20, 77, 5,
    8,  23, 52, 60, 55, 9,  67, 3,  13, 91, 57, 71, 85, 15, 16, 73, 45, 25, 87, 1,
    76, 11, 72, 75, 34, 84, 43, 36, 70, 74, 17, 4,  86, 14, 64, 35, 81, 44, 83, 65,
    7,  32, 63, 29, 50, 95, 0,  89, 82, 40, 2,  30, 26, 21, 27, 94, 56, 37, 59, 90,
    79, 58, 6,  80, 18, 39, 47, 24, 51, 12, 53, 31, 66, 61, 10, 38};

const std::array<std::uint8_t, 96>& ScrambleU() {
  static const std::array<std::uint8_t, 96> u = [] {
    std::array<std::uint8_t, 96> inv{};
    // This inverts T: since T is a permutation of 0..95, each slot of inv is written exactly once.
    // For example, T[0] = 19 gives U[19] = 0.
    for (std::size_t x = 0; x < 96; ++x) inv[kScrambleT[x]] = static_cast<std::uint8_t>(x);
    return inv;
  }();
  return u;
}

namespace {

std::string ReadFixedKeySetting() {
  const char* env = std::getenv("TAVREL_FIXED_KEY_FILE");
  const std::string path = env && *env ? env : "/etc/tavrel/fixed-key";
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (!in || !std::getline(in, text)) return kDefaultFixedKeyText;
  // Only the first line counts. A trailing carriage return is dropped so that a file saved with
  // CRLF endings still has 57 characters. A wrong length or any character outside 32..126 falls
  // back to the built-in text.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() != 57) return kDefaultFixedKeyText;
  for (unsigned char c : text)
    if (c < 32 || c > 126) return kDefaultFixedKeyText;
  return text;
}

}  // namespace

const std::string& FixedKeyText() {
  static const std::string key = ReadFixedKeySetting();
  return key;
}

}  // namespace tavrel
