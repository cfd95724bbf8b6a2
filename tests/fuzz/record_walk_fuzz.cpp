// Arbitrary bytes as a record: lookups, the pair walk, sequential extracts and cSetString.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "protocol/record_codec.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(reinterpret_cast<const char*>(data), size);
  const TaggedRecord record(bytes);

  // The walk and the lookups must agree on the first pair of every tag they both reach.
  std::map<std::int32_t, Bytes> first;
  record.ForEachPair([&](std::int32_t tag, ByteView value) {
    first.emplace(tag, Bytes(value));
    return true;
  });
  for (const auto& [tag, value] : first) {
    if (!record.Has(tag) || record.cGetString(tag) != value) std::abort();
    const auto stream = record.cGetStream(tag);
    if (!stream || *stream != value) std::abort();
    (void)record.cGetInteger(tag);
    (void)record.cGetBoolean(tag);
    (void)record.cGetDateTime(tag);
  }
  const std::int32_t probe = size >= 4 ? GetInt32(reinterpret_cast<const char*>(data) + size - 4) : 100;
  (void)record.cGetString(probe);
  (void)record.cGetStream(probe);
  (void)record.MessageNumber();

  // Sequential reading with every reader in turn until the end.
  TaggedRecord walker(bytes);
  for (unsigned step = 0; !walker.AtEnd() && step < 100000; ++step) {
    const std::size_t before = walker.position();
    switch (step % 9) {
      case 0: (void)walker.ExtractInteger(); break;
      case 1: (void)walker.ExtractString(); break;
      case 2: (void)walker.ExtractBoolean(); break;
      case 3: (void)walker.ExtractStream(); break;
      case 4: (void)walker.ExtractDateTime(); break;
      case 5: (void)walker.ExtractDESKey(); break;
      case 6: (void)walker.ExtractDES3Key(); break;
      case 7: (void)walker.ExtractAESKey(); break;
      case 8: (void)walker.SkipItem(); break;
    }
    if (walker.position() < before || walker.position() > bytes.size()) std::abort();
  }

  // Replacement: a missing tag changes nothing; a present one reads back as the new text
  // unless its own value item is damaged.
  for (const std::int32_t tag : {probe, first.empty() ? 105 : first.begin()->first}) {
    TaggedRecord edited(bytes);
    const bool had = edited.Has(tag);
    edited.cSetString(tag, "renamed");
    if (!had && edited.bytes() != bytes) std::abort();
    if (had && first.contains(tag) && edited.cGetString(tag) != "renamed") std::abort();
  }
  return 0;
}
