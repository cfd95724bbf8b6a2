/*
 * Drives the viewer's end of the link. Feed passes received bytes to a LineReader, and each line
 * goes through OnLine to the FrameReader, whose handlers call cDispatch for each record and
 * OnUpdate for each screen update. Replies are never written directly: Send appends framed records
 * to outgoing_, and the caller collects them with TakeOutgoing. The opening runs in this order: a
 * connect record is answered with the identity, approval is answered with a request for
 * parameters, and parameters build a white picture, then enable the encoder and ask for a refresh.
 * Once ok_ turns false, every later Feed and line is refused until Reset.
 */
#include "remote/viewer_link.h"

#include <algorithm>
#include <cstring>

namespace tavrel::remote {

namespace {
// Outlines and the cursor may reach a little past the picture's edges; drawing clips them.
constexpr std::int32_t kEdgeMargin = 64;
// The host retries a busy clipboard for about four seconds before it answers.
constexpr std::chrono::seconds kCopyAnswerWait{15};
}  // namespace

ViewerLink::ViewerLink(Identity identity, Events events)
    : identity_(std::move(identity)),
      events_(std::move(events)),
      lines_(kMaxLineLength),
      frames_(FrameReader::Handlers{.on_message = [this](Bytes record) { cDispatch(record); },
                                    .on_update = [this](std::optional<Bytes> u) { OnUpdate(std::move(u)); }},
              true) {}

// After a line fails framing, ok_ stays false and later data is ignored, so the caller must drop
// or Reset the connection.
bool ViewerLink::Feed(ByteView data) {
  if (!ok_) return false;
  if (!lines_.Feed(data, [this](ByteView line) { OnLine(line); })) ok_ = false;
  return ok_;
}

void ViewerLink::OnLine(ByteView line) {
  if (!ok_) return;
  // Flush lines are counted before the FrameReader sees them, so a flush line that then fails
  // framing still counts.
  if (!line.empty() && line[0] == kFrameFlush) ++flushes_;
  if (!frames_.OnLine(line)) ok_ = false;
}

Bytes ViewerLink::TakeOutgoing() {
  Bytes out;
  out.swap(outgoing_);
  return out;
}

void ViewerLink::Send(const TaggedRecord& record) { outgoing_.append(FrameRecord(record)); }

// Requests made while an earlier deadline is still open add up, so two quick requests allow two
// answers. Once the deadline has passed, the count restarts at one. Each request moves the single
// shared deadline 15 seconds on.
void ViewerLink::RequestClipboard() {
  Send(TaggedRecord::WithMessage(kClipboardCopy));
  const auto now = std::chrono::steady_clock::now();
  if (now > copy_deadline_) pending_copies_ = 0;
  ++pending_copies_;
  copy_deadline_ = now + kCopyAnswerWait;
}

// Keeps a coordinate within kEdgeMargin of the picture. With an 800-pixel-wide picture, x = 100000
// becomes 864 and x = -500 becomes -64.
std::int32_t ViewerLink::ClampX(std::int32_t x) const {
  return std::clamp(x, -kEdgeMargin, picture_.width + kEdgeMargin);
}

std::int32_t ViewerLink::ClampY(std::int32_t y) const {
  return std::clamp(y, -kEdgeMargin, picture_.height + kEdgeMargin);
}

// Corners are ordered before clamping, so a rectangle sent with left > right comes back with the
// two swapped.
Rect ViewerLink::Clamped(const Rect& r) const {
  return {ClampX(std::min(r.left, r.right)), ClampY(std::min(r.top, r.bottom)), ClampX(std::max(r.left, r.right)),
          ClampY(std::max(r.top, r.bottom))};
}

// Counters, unasked_clipboards_, host_machine_, parameters_ and the picture are kept. Only
// framing, the handshake flags and outstanding copy requests start afresh.
void ViewerLink::Reset() {
  frames_.Reset();
  lines_ = LineReader(kMaxLineLength);
  ok_ = true;
  approved_ = false;
  identified_ = false;
  viewing_ = false;
  pending_copies_ = 0;
}

// Record numbers not listed here fall to default and are ignored.
void ViewerLink::cDispatch(const Bytes& record) {
  const LinkFields f = LinkFields::Read(record, false);
  switch (f.number()) {
    case kViewerConnect:
      host_machine_ = f.String(kTagHostMachine);
      Send(IdentifyRecord(identity_.password, identity_.machine, identity_.name));
      identified_ = true;
      return;
    case kViewerApproved:
      approved_ = true;
      Send(TaggedRecord::WithMessage(kViewerParameters));
      return;
    case kViewerParameters: {
      Parameters p;
      p.width = f.Integer(kTagScreenWidth);
      p.height = f.Integer(kTagScreenHeight);
      p.bytes_per_pixel = f.Integer(kTagBytesPerPixel);
      p.bits_per_pixel = f.Integer(kTagBitsPerPixel);
      p.pixel_format = f.Byte(kTagPixelFormat);
      p.encoding = f.Integer(kTagScreenEncoding);
      p.palette_count = f.Integer(kTagPaletteCount);
      // Without a palette field, p.palette keeps its zero-initialised value.
      if (f.Has(kTagPaletteBlock)) p.palette = f.Palette(kTagPaletteBlock);
      // A size a peer claims is checked before the picture is made.
      if (!ScreenSizeAcceptable(p.width, p.height, p.bytes_per_pixel) || p.palette_count < 0 || p.palette_count > 256)
        return;
      // Parameters are stored only after the check. A rejected record leaves the previous picture,
      // parameters and viewing_ untouched.
      parameters_ = p;
      picture_.width = p.width;
      picture_.height = p.height;
      picture_.bytes_per_pixel = p.bytes_per_pixel;
      picture_.pixels.resize(picture_.stride() * static_cast<std::size_t>(p.height));
      // FillWhite reads the palette from parameters_, so it must run after parameters_ is stored.
      FillWhite();
      viewing_ = true;
      if (events_.parameters) events_.parameters();
      Send(TaggedRecord::WithMessage(kEncoderEnable));
      Send(TaggedRecord::WithMessage(kRefresh));
      return;
    }
    case kViewerRepaint:
      // area_ is the changed area of the last update that had blocks.
      if (events_.repaint) events_.repaint(area_);
      return;
    case kViewerCursorStyle:
      if (events_.cursor_style) events_.cursor_style(f.Integer(kTagCursorIndex));
      return;
    case kViewerCursorPos:
      if (events_.cursor_pos)
        events_.cursor_pos(ClampX(f.Integer(kTagPosX)), ClampY(f.Integer(kTagPosY)), f.Integer(kTagCursorIndex));
      return;
    case kViewerFocusRect:
      if (events_.focus_rect) events_.focus_rect(Clamped(f.RectField(kTagFocusRect)), f.Byte(kTagFocusExit) != 0);
      return;
    case kClipboardCopy:
      // A host may not put text on this computer's clipboard unasked.
      if (pending_copies_ == 0 || std::chrono::steady_clock::now() > copy_deadline_) {
        // A late or unasked answer also cancels any outstanding requests, and its text is dropped.
        pending_copies_ = 0;
        ++unasked_clipboards_;
        return;
      }
      --pending_copies_;
      if (events_.clipboard) events_.clipboard(f.String(kTagClipboardText));
      return;
    case kViewerMessage:
      if (events_.message) events_.message(f.String(kTagMessageText));
      return;
    case kViewerClose:
      if (events_.close) events_.close();
      return;
    case kViewerRect:
      if (events_.trace) events_.trace(Clamped(f.RectField(kTagTraceRect)), f.Integer(kTagTraceMessage));
      return;
    default:
      return;
  }
}

void ViewerLink::FillWhite() {
  // The host leaves out rows that are white in full: its previous frame starts white, and so
  // does the picture.
  std::uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // With one byte a pixel, white is the index of the first palette entry whose red, green and blue
  // are all 0xFF. If there is no such entry, index 0xFF is used.
  if (parameters_.bytes_per_pixel == 1) {
    for (std::int32_t i = 0; i < parameters_.palette_count; ++i) {
      const auto* e = &parameters_.palette[4 * static_cast<std::size_t>(i)];
      if (e[0] == 0xFF && e[1] == 0xFF && e[2] == 0xFF) {
        white[0] = static_cast<std::uint8_t>(i);
        break;
      }
    }
  }
  const auto n = static_cast<std::size_t>(picture_.bytes_per_pixel);
  // Tiles the white pixel over the buffer. With 3 bytes a pixel, each step copies the first three
  // bytes of white.
  for (std::size_t i = 0; i + n <= picture_.pixels.size(); i += n) std::memcpy(&picture_.pixels[i], white, n);
}

// Updates arriving before accepted parameters are ignored. The whole update is checked before
// anything is drawn, so a damaged one leaves the picture as it was and only raises damaged_.
void ViewerLink::OnUpdate(std::optional<Bytes> update) {
  if (!viewing_) return;
  std::optional<CheckedUpdate> checked;
  if (update) checked = ReadScreenUpdate(*update, picture_.width, picture_.height, picture_.bytes_per_pixel);
  if (!checked) {
    ++damaged_;
    return;
  }
  DecodeScreenUpdate(*checked, picture_);
  if (events_.update) events_.update(*checked);
  // An update with no blocks keeps the previous area for repaint.
  if (!checked->blocks.empty()) area_ = checked->area;
  blocks_ += static_cast<int>(checked->blocks.size());
  ++updates_;
}

}  // namespace tavrel::remote
