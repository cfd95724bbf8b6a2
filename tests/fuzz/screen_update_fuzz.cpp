// A ScreenUpdate from a peer: the reading stage accepts only blocks that fit the picture, and
// decoding what it accepted stays inside the picture's rows.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "remote/screen_encoding.h"

using namespace tavrel;
using namespace tavrel::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::int32_t width = fdp.ConsumeIntegralInRange<std::int32_t>(1, 64);
  const std::int32_t height = fdp.ConsumeIntegralInRange<std::int32_t>(1, 16);
  const int bpp = fdp.ConsumeIntegralInRange<int>(1, 4);
  const Bytes update = fdp.ConsumeRemainingBytesAsString();
  const auto checked = ReadScreenUpdate(update, width, height, bpp);
  if (!checked) return 0;
  // The picture sits exactly in its own allocation, so a stray write is caught.
  Picture picture{width, height, bpp, Bytes(static_cast<std::size_t>(width) * height * bpp, '\0')};
  DecodeScreenUpdate(*checked, picture);
  for (const CheckedBlock& b : checked->blocks)
    if (b.row < 0 || b.row >= height) std::abort();
  return 0;
}
