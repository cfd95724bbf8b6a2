// The client's TCP line reading on any byte stream cut at any places: lines never hold "EOL"
// and never pass the line buffer, and no byte comes out that did not go in.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/core/line_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  FuzzedDataProvider fdp(data, size);
  const std::size_t max_line = fdp.ConsumeIntegralInRange<std::size_t>(1, 64);
  client::LineBuffer lines(max_line);
  std::size_t in = 0;
  std::size_t out = 0;
  while (fdp.remaining_bytes() > 0) {
    const Bytes piece = fdp.ConsumeRandomLengthString(80);
    in += piece.size();
    lines.Append(piece);
    while (auto line = lines.Next()) {
      if (line->size() > max_line || line->find("EOL") != Bytes::npos) std::abort();
      out += line->size();
    }
    if (out + lines.buffered() > in) std::abort();
  }
  return 0;
}
