/*
 * Keeps a 256-byte permutation S and two indices that StreamCrypt carries between calls, so
 * consecutive calls continue one keystream. StreamKeySetup resets the indices and, with a
 * non-empty key, rebuilds S from the identity.
 */
#include "protocol/stream_cipher.h"

#include <numeric>
#include <utility>

namespace tavrel {

StreamCipher::StreamCipher() { std::iota(s_.begin(), s_.end(), std::uint8_t{0}); }

void StreamCipher::StreamKeySetup(ByteView key) {
  i_ = 0;
  j_ = 0;
  if (key.empty()) return;
  const std::size_t len = key.size() < 255 ? key.size() : 255;
  std::iota(s_.begin(), s_.end(), std::uint8_t{0});
  std::uint8_t j = 0;
  std::size_t p = 0;
  // Walks x from 255 down to 0 while the key bytes cycle: a 3-byte key feeds bytes 0, 1, 2, 0, …
  // and bytes past the 255th are never used.
  for (int x = 255; x >= 0; --x) {
    j = static_cast<std::uint8_t>(j + static_cast<std::uint8_t>(key[p]) + s_[x]);
    std::swap(s_[x], s_[j]);
    if (++p == len) p = 0;
  }
}

void StreamCipher::StreamCrypt(char* data, std::size_t size) {
  std::uint8_t i = i_, j = j_;
  std::uint8_t* s = s_.data();
  auto* b = reinterpret_cast<std::uint8_t*>(data);
  for (std::size_t k = 0; k < size; ++k) {
    i = static_cast<std::uint8_t>(i + 1);
    const std::uint8_t si = s[i];
    j = static_cast<std::uint8_t>(j + si);
    const std::uint8_t sj = s[j];
    s[i] = sj;
    s[j] = si;
    b[k] ^= s[static_cast<std::uint8_t>(si + sj)];
  }
  i_ = i;
  j_ = j;
}

}  // namespace tavrel
