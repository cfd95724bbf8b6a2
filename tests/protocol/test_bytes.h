#pragma once
// Byte-string helpers shared by the protocol tests.
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>

#include "protocol/bytes.h"

namespace tavrel::test_support {

inline Bytes Hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Repeatable pseudo-random bytes for a test case.
inline Bytes SeededBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

}  // namespace tavrel::test_support
