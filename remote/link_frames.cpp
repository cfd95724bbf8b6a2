/*
 * Turns records and screen updates into EOL-ended lines and reads them back. FrameRecord enciphers
 * a record and splits it into message pieces; ScreenFramer picks plain, pair-packed or compressed
 * lines for each piece of an update. FrameReader gathers pieces line by line until an end frame,
 * then hands the result to its handlers, after OpenMessage checks messages.
 */
#include "remote/link_frames.h"

#include "protocol/compression.h"
#include "protocol/line_framing.h"
#include "protocol/log_writer.h"
#include "remote/pair_pack.h"

namespace tavrel::remote {

namespace {

void AppendLine(Bytes& out, char kind, ByteView payload) {
  out.push_back(kind);
  out.append(payload);
  out.append(kEOL);
}

void AppendPlainPieces(Bytes& out, ByteView piece) {
  while (!piece.empty()) {
    const std::size_t n = NextChunkLength(piece, kMaxPlainPiece);
    AppendLine(out, kFrameImagePlain, piece.substr(0, n));
    piece.remove_prefix(n);
  }
}

bool HoldsEOL(ByteView bytes) { return bytes.find(kEOL) != ByteView::npos; }

}  // namespace

// Enciphers a copy of the record's bytes; when that fails the result is empty, as for an empty
// record.
Bytes FrameRecord(const TaggedRecord& record, std::int32_t cipher_code) {
  Bytes out;
  if (record.empty()) return out;
  Bytes copy = record.bytes();
  CipherContext ctx;
  if (!cEncryptNetSum(copy, cipher_code, ctx)) return out;
  ByteView rest = copy;
  out.reserve(copy.size() + 8 * (copy.size() / kMessagePieceSize + 2));
  while (!rest.empty()) {
    const std::size_t n = NextChunkLength(rest, kMessagePieceSize);
    AppendLine(out, kFrameMessagePiece, rest.substr(0, n));
    rest.remove_prefix(n);
  }
  out.append("hEOL");
  return out;
}

Bytes ScreenFramer::Frame(ByteView update) {
  Bytes out;
  out.reserve(update.size() / 2 + 16);
  while (!update.empty()) {
    const std::size_t n = NextChunkLength(update, kMessagePieceSize);
    const ByteView piece = update.substr(0, n);
    update.remove_prefix(n);
    // Each piece takes the first tier it fits: up to 250 bytes plain, up to 2048 pair-packed,
    // larger ones compressed.
    if (piece.size() <= kMaxPlainPiece) {
      AppendLine(out, kFrameImagePlain, piece);
    } else if (piece.size() <= kMaxPackedPiece) {
      const Bytes packed = PairPack(piece);
      // An unpacked result is sent plain: its first byte could read as a pair count.
      if (packed.size() < piece.size() && static_cast<std::uint8_t>(packed[0]) >= 0x80 && !HoldsEOL(packed)) {
        AppendLine(out, kFrameImagePacked, packed);
      } else {
        AppendPlainPieces(out, piece);
      }
    } else {
      // Compressed straight into the lines, taken back when it cannot go as it is.
      const std::size_t line = out.size();
      out.push_back(kFrameImageZlib);
      const bool compressed = deflate_.AppendCompressed(piece, out);
      // Only the bytes after the kind character are searched; an EOL inside them would end the
      // line early.
      if (compressed && !HoldsEOL(ByteView(out).substr(line + 1))) {
        out.append(kEOL);
      } else {
        if (!compressed) LogException("compression failed", "CompressString");
        // Cutting back to the saved size drops the kind character and any compressed bytes before
        // the piece goes plain.
        out.resize(line);
        AppendPlainPieces(out, piece);
      }
    }
  }
  out.append("fEOL");
  return out;
}

std::optional<Bytes> OpenMessage(ByteView packet) {
  // The marker is read before the envelope is stripped. A record shorter than the 8 trailing bytes
  // cut next is dropped.
  const std::int32_t marker = cGetNetSum(packet);
  Bytes record(packet);
  WithoutNetSum(record);
  if (record.size() < 8) return std::nullopt;
  record.resize(record.size() - 8);
  // Only the fixed-key stream is deciphered; every other marker leaves the record as it is.
  if (marker == CipherMarkerFor(kCipherFixedStream)) {
    CipherContext ctx;
    if (!cDecryptNetSum(record, marker, ctx)) return std::nullopt;
  }
  return record;
}

bool FrameReader::OnLine(ByteView line) {
  // An empty line, such as the one after a flush's jEOL, changes nothing.
  if (line.empty()) return true;
  const ByteView payload = line.substr(1);
  switch (line[0]) {
    // Message frames are handled on both sides, before the images_ check.
    case kFrameMessagePiece:
      if (message_.size() + payload.size() > kMaxMessageBuffer) {
        // Passing the cap empties both buffers, not only this one.
        Reset();
        return false;
      }
      message_.append(payload);
      return true;
    case kFrameMessageEnd: {
      Bytes packet;
      // Swapping leaves message_ empty for the next message; a packet OpenMessage rejects is
      // dropped without a report.
      packet.swap(message_);
      if (auto record = OpenMessage(packet); record && handlers_.on_message) handlers_.on_message(std::move(*record));
      return true;
    }
    default:
      break;
  }
  if (!images_) return true;
  switch (line[0]) {
    case kFrameImagePlain:
    case kFrameImagePacked:
    case kFrameImageZlib: {
      // Once a piece failed, the rest of the update is skipped until 'f', which reports nullopt
      // and clears the mark.
      if (image_damaged_) return true;
      std::optional<Bytes> piece;
      if (line[0] == kFrameImagePlain) {
        piece = Bytes(payload);
      } else if (line[0] == kFrameImagePacked) {
        piece = PairUnpack(payload);
      } else {
        piece = DecompressStream(payload, kMessagePieceSize);
        // An empty decompressed piece counts as a failure.
        if (piece && piece->empty()) piece.reset();
      }
      if (!piece) {
        image_damaged_ = true;
        image_.clear();
        return true;
      }
      if (image_.size() + piece->size() > kMaxImageBuffer) {
        Reset();
        return false;
      }
      image_.append(*piece);
      return true;
    }
    case kFrameImageEnd: {
      std::optional<Bytes> update;
      if (!image_damaged_) update.emplace().swap(image_);
      image_.clear();
      image_damaged_ = false;
      if (handlers_.on_update) handlers_.on_update(std::move(update));
      return true;
    }
    default:
      return true;  // 'j' and unknown kinds change nothing
  }
}

void FrameReader::Reset() {
  message_.clear();
  image_.clear();
  image_damaged_ = false;
}

}  // namespace tavrel::remote
