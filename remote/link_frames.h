#pragma once
// The link's line frames: every line ends with "EOL"; its first character is the frame kind.
#include <cstdint>
#include <functional>
#include <optional>

#include "protocol/bytes.h"
#include "protocol/envelope.h"
#include "protocol/record_codec.h"
#include "remote/piece_deflate.h"
#include "remote/screen_encoding.h"

namespace tavrel::remote {

inline constexpr char kFrameMessagePiece = 'g';
inline constexpr char kFrameMessageEnd = 'h';
inline constexpr char kFrameImagePlain = 'e';
inline constexpr char kFrameImagePacked = 'd';
inline constexpr char kFrameImageZlib = 'i';
inline constexpr char kFrameImageEnd = 'f';
inline constexpr char kFrameFlush = 'j';

inline constexpr std::size_t kMessagePieceSize = 16384;
inline constexpr std::size_t kMaxPlainPiece = 250;
inline constexpr std::size_t kMaxPackedPiece = 2048;
inline constexpr std::size_t kMaxLineLength = 32768;
// Caps on what a peer can make a receiver gather before an end frame.
inline constexpr std::size_t kMaxMessageBuffer = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxImageBuffer = 128u * 1024 * 1024;

// The lines of one record in its envelope (code 100 unless given): 'g' pieces, then "hEOL".
// Empty for an empty record.
Bytes FrameRecord(const TaggedRecord& record, std::int32_t cipher_code = kCipherNone);
// The lines of one ScreenUpdate: 'e', 'd' or 'i' pieces, then "fEOL". A piece whose packed or
// compressed form would hold "EOL" (or could not be told from a packed one) goes as plain pieces.
// The framer keeps its compressor from one update to the next.
class ScreenFramer {
 public:
  Bytes Frame(ByteView update);

 private:
  PieceDeflate deflate_;
};
inline Bytes FrameScreenUpdate(ByteView update) { return ScreenFramer().Frame(update); }
// "jEOL" and the empty line after it.
inline Bytes FrameFlushLines() { return Bytes("jEOLEOL"); }

// Opens a received message: envelope check and deciphering. nullopt drops the packet.
std::optional<Bytes> OpenMessage(ByteView packet);

// The receiving side of a connection: fed one line at a time (without its "EOL"), it gathers
// message and image pieces and reports each completed message and update.
class FrameReader {
 public:
  struct Handlers {
    std::function<void(Bytes record)> on_message;  // a packet that passed the envelope check
    // The update's bytes, or nullopt when one of its pieces could not be unpacked.
    std::function<void(std::optional<Bytes> update)> on_update;
  };
  // `accept_images`: the viewer's side; the host ignores image frames.
  FrameReader(Handlers handlers, bool accept_images) : handlers_(std::move(handlers)), images_(accept_images) {}

  // False when a buffer passed its cap: the connection should be closed.
  bool OnLine(ByteView line);
  // Buffers are emptied when a connection opens and when it closes.
  void Reset();
  std::size_t buffered() const { return message_.size() + image_.size(); }

 private:
  Handlers handlers_;
  bool images_;
  Bytes message_;
  Bytes image_;
  bool image_damaged_ = false;
};

}  // namespace tavrel::remote
