#pragma once
// The viewer's side of the link without a window: it answers the host's opening, keeps the
// host's screen description and decodes every update into its picture. The viewer window
// draws that picture and sends the user's input through it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/line_framing.h"
#include "remote/link_frames.h"
#include "remote/screen_encoding.h"

namespace tavrel::remote {

class ViewerLink {
 public:
  struct Identity {
    std::string password;  // "/PASSWORD": the host admits the one-time token of the request
    std::string machine;   // "/MACHINE"
    std::string name;      // "/NAME"
  };
  struct Parameters {
    std::int32_t width = 0, height = 0, bytes_per_pixel = 0, bits_per_pixel = 0;
    std::uint8_t pixel_format = 0;
    std::int32_t encoding = 0;
    std::int32_t palette_count = 0;
    PaletteBlock palette{};
  };
  struct Events {
    std::function<void(const Rect& area)> repaint;  // ViewerRepaint with the changed area
    std::function<void()> parameters;
    std::function<void(std::int32_t index)> cursor_style;
    std::function<void(std::int32_t x, std::int32_t y, std::int32_t index)> cursor_pos;
    std::function<void(const Rect&, bool exit)> focus_rect;
    std::function<void(const Bytes& text)> clipboard;
    std::function<void(const Bytes& text)> message;
    std::function<void()> close;
    std::function<void(const CheckedUpdate&)> update;  // each decoded update
    std::function<void(const Rect& rect, std::int32_t message)> trace;  // ViewerRect
  };

  ViewerLink(Identity identity, Events events);

  // Received bytes; false when the host sent something that must end the connection.
  bool Feed(ByteView data);
  // Bytes to write to the host, taken.
  Bytes TakeOutgoing();
  void Send(const TaggedRecord& record);
  // Asks for the host's clipboard; only an answer to such a request reaches the clipboard event.
  void RequestClipboard();
  // The connection opened or closed: buffers and viewing state start afresh.
  void Reset();

  bool viewing() const { return viewing_; }
  bool approved() const { return approved_; }
  // The viewer presented its identity and has not been approved (yet): a close now is a refusal.
  bool awaiting_approval() const { return identified_ && !approved_; }
  int unasked_clipboards() const { return unasked_clipboards_; }
  const std::string& host_machine() const { return host_machine_; }
  const Parameters& parameters() const { return parameters_; }
  const Picture& picture() const { return picture_; }
  const Rect& changed_area() const { return area_; }
  int updates() const { return updates_; }
  int damaged_updates() const { return damaged_; }
  int flushes() const { return flushes_; }
  int blocks() const { return blocks_; }

 private:
  void OnLine(ByteView line);
  void cDispatch(const Bytes& record);
  void OnUpdate(std::optional<Bytes> update);
  void FillWhite();
  // A host's coordinate brought near the picture, so that nothing built from it can overflow.
  std::int32_t ClampX(std::int32_t x) const;
  std::int32_t ClampY(std::int32_t y) const;
  Rect Clamped(const Rect& r) const;

  Identity identity_;
  Events events_;
  LineReader lines_;
  FrameReader frames_;
  Bytes outgoing_;
  bool ok_ = true;
  bool approved_ = false;
  bool identified_ = false;
  // Copies asked for and not yet answered; an answer after the deadline is not taken.
  int pending_copies_ = 0;
  std::chrono::steady_clock::time_point copy_deadline_{};
  int unasked_clipboards_ = 0;
  bool viewing_ = false;
  std::string host_machine_;
  Parameters parameters_;
  Picture picture_;
  Rect area_;
  int updates_ = 0, damaged_ = 0, flushes_ = 0, blocks_ = 0;
};

}  // namespace tavrel::remote
