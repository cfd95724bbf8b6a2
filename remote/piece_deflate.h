#pragma once
// The zlib streams of large screen pieces: header, deflate at the default level (6), Adler-32.
#include <memory>

#include "protocol/bytes.h"

struct libdeflate_compressor;

namespace tavrel::remote {

// Made by libdeflate, not zlib: on screen rows its level 6 takes 40-60% of zlib's time for
// streams within a few percent of zlib's size, and any zlib inflater reads them. One compressor
// serves every piece; each piece is a whole stream of its own.
class PieceDeflate {
 public:
  PieceDeflate();

  // Appends the zlib stream of `content` to `out`; false, with `out` as it was, on failure.
  bool AppendCompressed(ByteView content, Bytes& out);

 private:
  struct Free {
    void operator()(libdeflate_compressor* compressor) const;
  };
  std::unique_ptr<libdeflate_compressor, Free> compressor_;
};

}  // namespace tavrel::remote
