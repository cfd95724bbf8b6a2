// The client's TCP line reading on any byte stream cut at any places: lines never hold "EOL"
// and never pass the line buffer, no byte comes out that did not go in, and the lines are the
// same however the stream was cut into reads (but for empty ones, which the link skips).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/core/line_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  FuzzedDataProvider fdp(data, size);
  const std::size_t max_line = fdp.ConsumeIntegralInRange<std::size_t>(1, 64);
  client::LineBuffer lines(max_line);
  std::size_t in = 0;
  std::size_t out = 0;
  Bytes whole;
  std::vector<Bytes> cut_lines;
  while (fdp.remaining_bytes() > 0) {
    const Bytes piece = fdp.ConsumeRandomLengthString(80);
    in += piece.size();
    whole += piece;
    lines.Append(piece);
    while (auto line = lines.Next()) {
      if (line->size() > max_line || line->find("EOL") != Bytes::npos) std::abort();
      out += line->size();
      if (!line->empty()) cut_lines.push_back(std::move(*line));
    }
    if (out + lines.buffered() > in) std::abort();
  }
  // A last "EOL" brings out what either still holds back.
  lines.Append("EOL");
  while (auto line = lines.Next())
    if (!line->empty()) cut_lines.push_back(std::move(*line));
  client::LineBuffer at_once(max_line);
  at_once.Append(whole + "EOL");
  std::vector<Bytes> whole_lines;
  while (auto line = at_once.Next())
    if (!line->empty()) whole_lines.push_back(std::move(*line));
  if (whole_lines != cut_lines) std::abort();
  return 0;
}
