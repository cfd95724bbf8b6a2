#pragma once
// The RC4-type stream cipher. Its key schedule walks the state from 255 down to 0 and uses at
// most 255 key bytes. Callers key it afresh right before each text; an empty key keeps S and
// resets only i and j, so a program keeps one state object per place that enciphers.
#include <array>
#include <cstdint>

#include "protocol/bytes.h"

namespace tavrel {

class StreamCipher {
 public:
  StreamCipher();
  void StreamKeySetup(ByteView key);
  // XORs the bytes in place with the keystream; enciphering and deciphering are the same call.
  void StreamCrypt(char* data, std::size_t size);
  void StreamCrypt(Bytes& bytes) { StreamCrypt(bytes.data(), bytes.size()); }

 private:
  std::array<std::uint8_t, 256> s_;
  std::uint8_t i_ = 0;
  std::uint8_t j_ = 0;
};

}  // namespace tavrel
