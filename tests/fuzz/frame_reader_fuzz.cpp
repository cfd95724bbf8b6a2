// A received byte stream on the remote-control link: lines are cut however the stream is split,
// the frame reader keeps its caps, and every update it completes passes or fails the update
// reader without harm.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "protocol/line_framing.h"
#include "remote/link_frames.h"
#include "remote/link_messages.h"
#include "remote/screen_encoding.h"

using namespace tavrel;
using namespace tavrel::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  const std::size_t piece = fdp.ConsumeIntegralInRange<std::size_t>(1, 256);
  const bool host_side = fdp.ConsumeBool();
  const Bytes stream = fdp.ConsumeRemainingBytesAsString();

  int messages = 0;
  FrameReader reader(
      {.on_message =
           [&](Bytes record) {
             ++messages;
             const LinkFields f = LinkFields::Read(record, host_side);
             (void)f.String(kTagClipboardText);
             (void)f.RectField(kTagFocusRect);
             (void)f.Palette(kTagPaletteBlock);
           },
       .on_update =
           [&](std::optional<Bytes> update) {
             if (!update) return;
             if (update->size() > kMaxImageBuffer) std::abort();
             if (auto checked = ReadScreenUpdate(*update, 40, 8, 3)) {
               Picture p{40, 8, 3, Bytes(40 * 8 * 3, '\0')};
               DecodeScreenUpdate(*checked, p);
             }
           }},
      !host_side);
  LineReader lines(kMaxLineLength);
  for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
    if (!lines.Feed(ByteView(stream).substr(pos, piece), [&](ByteView line) { reader.OnLine(line); })) break;
  }
  reader.Reset();
  if (reader.buffered() != 0) std::abort();
  return 0;
}
