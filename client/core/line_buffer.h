#pragma once
// How the client's TCP component reads lines: received bytes are cut at "EOL"; a line that
// fills the component's line buffer without "EOL" is handed out as it stands.
#include <cstddef>
#include <optional>

#include "protocol/bytes.h"

namespace tavrel::client {

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line) : max_(max_line > 0 ? max_line : 1) {}

  void set_max_line(std::size_t max_line) { max_ = max_line > 0 ? max_line : 1; }
  void Append(ByteView data);
  // The next line without its "EOL" (possibly empty), or nothing while none is complete.
  std::optional<Bytes> Next();
  std::size_t buffered() const { return data_.size() - start_; }
  void Clear();

 private:
  std::size_t max_;
  Bytes data_;
  std::size_t start_ = 0;    // first byte not handed out
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no "EOL" start
};

}  // namespace tavrel::client
