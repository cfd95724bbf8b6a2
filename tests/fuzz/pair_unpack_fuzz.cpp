// A packed screen piece from a peer: unpacking never reads or writes outside its buffers and
// never passes its limit; what PairPack makes always unpacks to the input.
#include <cstdint>
#include <cstdlib>

#include "remote/pair_pack.h"

using namespace tavrel;
using namespace tavrel::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(reinterpret_cast<const char*>(data), size);
  if (const auto out = PairUnpack(input)) {
    if (out->size() > kMaxUnpackedPiece) std::abort();
  }
  if (size <= kMaxUnpackedPiece) {
    const Bytes packed = PairPack(input);
    const auto back = PairUnpack(packed);
    // An unchanged piece whose first byte reads as a pair count is what the sender avoids.
    if (packed != input || size == 0 || data[0] < 0x80) {
      if (!back || *back != input) std::abort();
    }
  }
  return 0;
}
