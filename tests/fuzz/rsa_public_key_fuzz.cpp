// A peer's PublicKey and KeySignature items: the first two bytes split the input into the key
// bytes and the signature. A key that loads must keep a size that a size code names, and its
// saved form must load again to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "protocol/rsa_key.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t split = std::min<std::size_t>(size - 2, (std::size_t{data[0]} << 8) | data[1]);
  const ByteView rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const ByteView key_bytes = rest.substr(0, split);
  const ByteView signature = rest.substr(split);

  RsaKey key;
  if (!key.LoadPublicKey(key_bytes)) {
    if (key.has_public()) std::abort();
    return 0;
  }
  const Bytes saved = key.PublicKeyBytes();
  RsaKey again;
  if (!again.LoadPublicKey(saved) || again.PublicKeyBytes() != saved) std::abort();
  const int bits = static_cast<int>(key.modulus_bytes() * 8);
  if (CodeToKeySize(key.key_size_code()) != bits) std::abort();
  (void)key.Verify(key_bytes, signature);
  (void)key.EncryptBlocks(signature);
  if (key.DecryptBlocks(signature).has_value()) std::abort();  // no private half
  return 0;
}
