#include "protocol/string_cipher.h"

#include <cstdint>
#include <cstring>

#include "protocol/system_keys.h"

namespace tavrel {
namespace {

std::uint32_t Rotl3(std::uint32_t k) { return (k << 3) | (k >> 29); }

// Shared walk of the scramble and its inverse; `map` turns a character value 0..95 into the
// output value and returns the v that feeds K.
template <typename Map>
void ScrambleWalk(Bytes& text, Map map) {
  const std::size_t n = text.size();
  std::uint32_t k = static_cast<std::uint32_t>(n);
  for (std::size_t idx = 0; idx < n; ++idx) {
    const auto c = static_cast<unsigned char>(text[idx]);
    if (c < 32 || c > 127) continue;
    const auto r = static_cast<std::uint32_t>(n - idx);
    if (r % 4 != 0) k = Rotl3(k);
    k = (k & 0xFFFFFF00u) | (k & 0x1Fu);
    std::uint8_t out = 0;
    const std::uint32_t v = map(static_cast<std::uint8_t>(c - 32), static_cast<std::uint8_t>(k & 0x1F), out);
    text[idx] = static_cast<char>(out + 32);
    k = k + r + v;
  }
}

}  // namespace

void ScramblePrintable(Bytes& text) {
  ScrambleWalk(text, [](std::uint8_t c, std::uint8_t mask, std::uint8_t& out) {
    const std::uint8_t v = kScrambleT[c] ^ mask;
    out = v;
    return std::uint32_t{v};
  });
}

void UnscramblePrintable(Bytes& text) {
  const auto& u = ScrambleU();
  ScrambleWalk(text, [&u](std::uint8_t c, std::uint8_t mask, std::uint8_t& out) {
    out = u[c ^ mask];
    return std::uint32_t{c};
  });
}

void XorKeyText(Bytes& text, ByteView key) {
  if (text.empty() || key.empty()) return;
  const std::size_t len = key.size();
  std::uint8_t q = static_cast<std::uint8_t>((len - 1) % 256);
  std::size_t p = len - 1;
  for (char& ch : text) {
    if ((q & 0x08) == 0) q ^= 0x01;
    q = static_cast<std::uint8_t>(~q);
    q = static_cast<std::uint8_t>((q >> 1) | (q << 7));
    ch = static_cast<char>(static_cast<std::uint8_t>(ch) ^ static_cast<std::uint8_t>(key[p]) ^ q);
    p = p == 0 ? len - 1 : p - 1;
  }
}

namespace {

// The fixed key's schedule, made once: cipher code 106 keys every record with it, and the key
// setup cost as much as enciphering a short record.
const StreamCipher& FixedKeyed() {
  static const StreamCipher keyed = [] {
    StreamCipher cipher;
    cipher.StreamKeySetup(FixedKeyText());
    return cipher;
  }();
  return keyed;
}

}  // namespace

Bytes cEncryptString(ByteView plain) {
  Bytes text(plain);
  ScramblePrintable(text);
  XorKeyText(text, FixedKeyText());
  StreamCipher cipher = FixedKeyed();
  cipher.StreamCrypt(text);
  return text;
}

Bytes cDecryptString(ByteView cipher_text) {
  Bytes text(cipher_text);
  StreamCipher cipher = FixedKeyed();
  cipher.StreamCrypt(text);
  XorKeyText(text, FixedKeyText());
  UnscramblePrintable(text);
  return text;
}

void cEncryptRC4Key(Bytes& content, ByteView key, StreamCipher& state) {
  state.StreamKeySetup(key);
  state.StreamCrypt(content);
}

void cCryptFixedKey(Bytes& content, StreamCipher& state) {
  state = FixedKeyed();
  state.StreamCrypt(content);
}

void cCryptFixedKey(Bytes& content) {
  // Longer than most records; a longer text runs the cipher.
  constexpr std::size_t kMadeOnce = 64u << 10;
  static const Bytes stream = [] {
    Bytes zeros(kMadeOnce, '\0');
    StreamCipher cipher = FixedKeyed();
    cipher.StreamCrypt(zeros);
    return zeros;
  }();
  if (content.size() > stream.size()) {
    StreamCipher state;
    cCryptFixedKey(content, state);
    return;
  }
  // Eight bytes at a time: every record in and out passes here.
  char* text = content.data();
  const char* key = stream.data();
  const std::size_t size = content.size();
  std::size_t k = 0;
  for (; k + 8 <= size; k += 8) {
    std::uint64_t word = 0;
    std::uint64_t mask = 0;
    std::memcpy(&word, text + k, 8);
    std::memcpy(&mask, key + k, 8);
    word ^= mask;
    std::memcpy(text + k, &word, 8);
  }
  for (; k < size; ++k) text[k] = static_cast<char>(text[k] ^ key[k]);
}

}  // namespace tavrel
