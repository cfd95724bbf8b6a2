#include "protocol/line_framing.h"

#include <algorithm>

namespace tavrel {
namespace {

// Bytes at the end of `text` that could be the start of an "EOL" still to arrive.
std::size_t PossibleEolPrefix(ByteView text) {
  if (text.ends_with("EO")) return 2;
  if (text.ends_with('E')) return 1;
  return 0;
}

// The key of a packet id: ids compare without regard to letter case.
Bytes IdKey(ByteView id) {
  Bytes key(id);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

template <typename Emit>
void ForEachChunk(ByteView packet, std::size_t chunk_size, Emit&& emit) {
  while (!packet.empty()) {
    const std::size_t n = NextChunkLength(packet, chunk_size);
    emit(packet.substr(0, n));
    packet.remove_prefix(n);
  }
}

}  // namespace

std::size_t NextChunkLength(ByteView rest, std::size_t chunk_size) {
  // A zero chunk size would never make progress.
  const std::size_t window = std::min(rest.size(), std::max<std::size_t>(chunk_size, 1));
  const std::size_t eol = rest.substr(0, window).find(kEOL);
  // Cut after the "E", so the next chunk starts with "OL" and neither chunk holds "EOL".
  return eol == ByteView::npos ? window : eol + 1;
}

Bytes FrameLines(ByteView packet, ByteView packet_id, std::size_t chunk_size) {
  const std::size_t chunk = std::max<std::size_t>(chunk_size, 1);
  Bytes out;
  const std::size_t line_overhead = packet_id.size() + kEOL.size();
  out.reserve(packet.size() + (packet.size() / chunk + 2) * line_overhead);
  ForEachChunk(packet, chunk, [&](ByteView piece) {
    out.append(packet_id);
    out.append(piece);
    out.append(kEOL);
  });
  out.append(packet_id);
  out.append(kEOL);
  return out;
}

std::vector<Bytes> CutIntoLines(ByteView packet, ByteView packet_id, std::size_t chunk_size) {
  std::vector<Bytes> lines;
  lines.reserve(packet.size() / std::max<std::size_t>(chunk_size, 1) + 2);
  ForEachChunk(packet, chunk_size, [&](ByteView piece) {
    Bytes line;
    line.reserve(packet_id.size() + piece.size());
    line.append(packet_id);
    line.append(piece);
    lines.push_back(std::move(line));
  });
  lines.emplace_back(packet_id);
  return lines;
}

bool LineReader::Feed(ByteView data, const std::function<void(ByteView line)>& on_line) {
  // Once over the limit the reader stays failed: the link is to be closed.
  const auto over_limit = [this] {
    const ByteView pending(buffer_.data() + start_, buffer_.size() - start_);
    return pending.size() - PossibleEolPrefix(pending) > max_;
  };
  if (over_limit()) return false;

  buffer_.append(data);
  for (;;) {
    const std::size_t from = start_ + scanned_;
    const std::size_t eol = ByteView(buffer_).find(kEOL, from);
    if (eol == ByteView::npos) break;
    // A line longer than the limit fails however the bytes were split into reads.
    if (eol - start_ > max_) return false;
    if (eol > start_) on_line(ByteView(buffer_.data() + start_, eol - start_));
    start_ = eol + kEOL.size();
    scanned_ = 0;
  }
  const std::size_t pending = buffer_.size() - start_;
  // The last two bytes may yet begin an "EOL"; everything before them is known clean.
  scanned_ = pending > kEOL.size() - 1 ? pending - (kEOL.size() - 1) : 0;

  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 0) {
    // The tail after the last cut was appended by this call (or is at most two older bytes),
    // so moving it keeps the total work linear.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return !over_limit();
}

std::optional<PacketLine> SplitPacketLine(ByteView line, std::size_t id_length) {
  if (id_length == 0 || line.size() < id_length || line[id_length - 1] != '}') return std::nullopt;
  return PacketLine{line.substr(0, id_length), line.substr(id_length)};
}

std::optional<Bytes> PacketJoiner::Add(ByteView id, ByteView chunk, Clock::time_point now) {
  Bytes key = IdKey(id);
  auto it = open_.find(key);
  if (chunk.empty()) {
    if (it == open_.end()) return Bytes{};
    Bytes packet = std::move(it->second.data);
    it->second.data.clear();
    buffered_ -= packet.size();
    Erase(it);
    return packet;
  }
  // A new packet takes the room of those untouched the longest, as it takes their place.
  while (it == open_.end() && buffered_ + chunk.size() > limits_.max_buffered_bytes && !order_.empty() &&
         chunk.size() <= limits_.max_buffered_bytes) {
    Erase(open_.find(*order_.front()));
  }
  if (buffered_ + chunk.size() > limits_.max_buffered_bytes) {
    if (it != open_.end()) Erase(it);
    return std::nullopt;
  }
  if (it == open_.end()) {
    if (limits_.max_open_packets == 0) return std::nullopt;
    if (open_.size() >= limits_.max_open_packets) Erase(open_.find(*order_.front()));
    it = open_.emplace(std::move(key), Open{}).first;
    it->second.place = order_.insert(order_.end(), &it->first);
  } else {
    order_.splice(order_.end(), order_, it->second.place);
  }
  it->second.data.append(chunk);
  it->second.touched = now;
  buffered_ += chunk.size();
  return std::nullopt;
}

PacketJoiner::Table::iterator PacketJoiner::Erase(Table::iterator it) {
  buffered_ -= it->second.data.size();
  order_.erase(it->second.place);
  return open_.erase(it);
}

void PacketJoiner::Discard(ByteView id) {
  if (const auto it = open_.find(IdKey(id)); it != open_.end()) Erase(it);
}

std::size_t PacketJoiner::DropIdle(Clock::time_point now, Clock::duration max_idle) {
  std::size_t dropped = 0;
  for (auto it = open_.begin(); it != open_.end();) {
    if (now - it->second.touched > max_idle) {
      it = Erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

}  // namespace tavrel
