#include "client/core/line_buffer.h"

#include "protocol/line_framing.h"

namespace tavrel::client {
namespace {

// True when the data ends with the start of an "EOL" that would still end a line of at most
// max_line bytes once its other letters arrive.
bool EolMayStillEnd(ByteView pending, std::size_t max_line) {
  for (std::size_t k = 1; k < kEOL.size() && k <= pending.size(); ++k) {
    const std::size_t at = pending.size() - k;
    if (at <= max_line && pending.substr(at) == kEOL.substr(0, k)) return true;
  }
  return false;
}

}  // namespace

void LineBuffer::Append(ByteView data) {
  // Handed-out bytes are dropped once they are the larger part.
  if (start_ > 0 && start_ >= data_.size() / 2) {
    data_.erase(0, start_);
    start_ = 0;
  }
  data_.append(data);
}

std::optional<Bytes> LineBuffer::Next() {
  const ByteView pending(data_.data() + start_, data_.size() - start_);
  // An "EOL" may straddle the last scan's end.
  const std::size_t from = scanned_ >= kEOL.size() - 1 ? scanned_ - (kEOL.size() - 1) : 0;
  const std::size_t eol = pending.find(kEOL, from);
  std::size_t take = 0;
  std::size_t skip = 0;
  if (eol != ByteView::npos && eol <= max_) {
    take = eol;
    skip = kEOL.size();
  } else if (pending.size() >= max_ && !EolMayStillEnd(pending, max_)) {
    // A full buffer goes out as it stands, unless the "EOL" ending it is still on its way.
    take = max_;
  } else {
    scanned_ = pending.size();
    return std::nullopt;
  }
  Bytes line(pending.substr(0, take));
  start_ += take + skip;
  scanned_ = 0;
  if (start_ == data_.size()) Clear();
  return line;
}

void LineBuffer::Clear() {
  data_.clear();
  start_ = 0;
  scanned_ = 0;
}

}  // namespace tavrel::client
