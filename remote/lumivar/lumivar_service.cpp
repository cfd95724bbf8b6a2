#include "remote/lumivar/lumivar_service.h"

#include "protocol/envelope.h"
#include "remote/input_replay.h"
#include "remote/link_messages.h"

namespace tavrel::remote {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::size_t kMaxRecord = 64 * 1024;
constexpr std::size_t kMaxSenders = 32;
constexpr std::int32_t kVkDelete = 0x2E;

std::string PortText(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

std::vector<Bytes> LumivarDatagrams(ByteView record) {
  Bytes packet(record);
  AppendEnvelopeTrailer(packet, CipherMarkerFor(kCipherNone));
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < packet.size(); at += kLumivarMaxDatagram)
    out.emplace_back(ByteView(packet).substr(at, kLumivarMaxDatagram));
  out.emplace_back("EOL");
  return out;
}

LumivarService::LumivarService(Options options, InputSink* input) : options_(std::move(options)), input_(input) {}

void LumivarService::Log(const std::string& text) {
  if (options_.log) options_.log(text);
}

bool LumivarService::Admit(std::uint32_t address, std::uint16_t port) {
  if (address != kLoopback) {
    Log("Lumivar: datagram from another address dropped");
    return false;
  }
  const std::optional<uid_t> owner = UdpSocketOwner(port, options_.table);
  if (!owner) {
    Log("Lumivar: datagram from an unknown socket " + PortText(port) + " dropped");
    return false;
  }
  if (*owner != 0 && *owner != options_.host_uid) {
    Log("Lumivar: datagram from user " + std::to_string(*owner) + " at " + PortText(port) + " dropped");
    return false;
  }
  return true;
}

void LumivarService::WUDPDataIn(ByteView datagram, std::uint32_t address, std::uint16_t port) {
  if (!Admit(address, port)) {
    ++dropped_;
    return;
  }
  if (datagram != ByteView("EOL")) {
    if (datagram.size() > kLumivarMaxDatagram) {
      ++dropped_;
      Log("Lumivar: oversized datagram from " + PortText(port) + " dropped");
      return;
    }
    if (!buffers_.count(port) && buffers_.size() >= kMaxSenders) buffers_.clear();
    Bytes& buffer = buffers_[port];
    buffer.append(datagram);
    if (buffer.size() > kMaxRecord) {
      buffers_.erase(port);
      ++dropped_;
      Log("Lumivar: oversized record from " + PortText(port) + " dropped");
    }
    return;
  }
  Bytes text;
  if (auto it = buffers_.find(port); it != buffers_.end()) {
    text.swap(it->second);
    buffers_.erase(it);
  }
  WProcessInput(text);
}

void LumivarService::WProcessInput(ByteView text) {
  CipherContext ctx;
  OpenedPacket opened = OpenPacket(text, ctx);
  if (opened.status != OpenedPacket::Status::kOk || opened.marker != CipherMarkerFor(kCipherNone)) {
    ++dropped_;
    Log("Lumivar: record with a bad NetSum dropped");
    return;
  }
  if (!input_) {
    Log("Lumivar Error 2: the display cannot be opened");
    return;
  }
  ReplayMessage(opened.record);
}

void LumivarService::ModifiersDown(std::uint8_t shift) {
  if (shift & kCtrlBit) input_->Key(kVkControl, true);
  if (shift & kShiftBit) input_->Key(kVkShift, true);
  if (shift & kAltBit) input_->Key(kVkMenu, true);
}

void LumivarService::ModifiersUp(std::uint8_t shift) {
  if (shift & kAltBit) input_->Key(kVkMenu, false);
  if (shift & kShiftBit) input_->Key(kVkShift, false);
  if (shift & kCtrlBit) input_->Key(kVkControl, false);
}

void LumivarService::ReplayMessage(ByteView record) {
  const LinkFields f = LinkFields::Read(record, true);
  switch (f.number()) {
    case kMousePos:
      input_->MoveTo(f.Integer(kTagPosX), f.Integer(kTagPosY));
      break;
    case kMouseDown:
    case kMouseUp: {
      const std::uint8_t shift = f.Byte(kTagShiftState);
      int button = 1;
      switch (f.Byte(kTagMouseButton)) {
        case 1: button = 3; break;
        case 2: button = 2; break;
        default: button = 1; break;
      }
      if (button != 2 && input_->ButtonsSwapped()) button = button == 1 ? 3 : 1;
      ModifiersDown(shift);
      input_->Button(button, f.number() == kMouseDown);
      ModifiersUp(shift);
      break;
    }
    case kKeyDown: {
      const std::uint8_t shift = f.Byte(kTagKeyShiftState);
      ModifiersDown(shift);
      input_->Key(f.Integer(kTagKeyCode), true);
      input_->Key(f.Integer(kTagKeyCode), false);
      ModifiersUp(shift);
      break;
    }
    case kCtrlAltDel:
      // The secure-attention sequence as the display's greeter receives it.
      input_->Key(kVkControl, true);
      input_->Key(kVkMenu, true);
      input_->Key(kVkDelete, true);
      input_->Key(kVkDelete, false);
      input_->Key(kVkMenu, false);
      input_->Key(kVkControl, false);
      break;
    default:
      return;  // KeyUp among them: a key press here is one whole keystroke
  }
  ++replayed_;
}

}  // namespace tavrel::remote
