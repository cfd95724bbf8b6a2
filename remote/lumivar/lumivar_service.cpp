#include "remote/lumivar/lumivar_service.h"

#include <fstream>
#include <sstream>

#include "protocol/envelope.h"
#include "remote/input_replay.h"
#include "remote/link_messages.h"

namespace tavrel::remote {
namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;
// A port whose gathered pieces grow past this size loses all of them before its "EOL" arrives.
constexpr std::size_t kMaxRecord = 64 * 1024;
// When a new port arrives while this many ports already hold pieces, every port's pieces are
// discarded, so the map stays bounded.
constexpr std::size_t kMaxSenders = 32;
constexpr std::int32_t kVkDelete = 0x2E;
// Kinds of drops beyond this many share one line.
constexpr std::size_t kMaxDropKinds = 64;

std::string PortText(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// The envelope trailer goes on before cutting, so only the last piece is short: a 1000-byte packet
// with its trailer gives pieces of 384, 384 and 232 bytes, then "EOL".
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

void LumivarService::Drop(const std::string& kind, const std::string& text) {
  // dropped_ counts every drop, logged or not; once 64 kinds are tracked, any new kind is counted
  // under "other senders".
  ++dropped_;
  // A flood must not become a flood of log lines: the first drop of a kind is written at
  // once, the rest are counted into one line per period.
  const std::string key = drops_.size() >= kMaxDropKinds && !drops_.count(kind) ? "other senders" : kind;
  const Clock::time_point now = Clock::now();
  // A new key writes its own text at once and starts its period; a known key only adds to its
  // count, and the flush that follows writes that count if the period has run out.
  auto [it, fresh] = drops_.try_emplace(key);
  if (fresh) {
    it->second.since = now;
    Log(text);
    return;
  }
  ++it->second.count;
  FlushDropLog(now);
}

// With a 60 s period, a drop at 0 s is written and ten more by 30 s are counted. The first flush
// from 60 s writes "10 more dropped" and restarts the period, and if none follow by 120 s the kind
// is erased.
void LumivarService::FlushDropLog(Clock::time_point now) {
  for (auto it = drops_.begin(); it != drops_.end();) {
    DropKind& d = it->second;
    if (now - d.since < options_.drop_log_period) {
      ++it;
      continue;
    }
    if (d.count == 0) {
      // A quiet period: the next drop of this kind is written at once again.
      it = drops_.erase(it);
      continue;
    }
    Log("Lumivar: " + std::to_string(d.count) + " more dropped: " + it->first);
    d.count = 0;
    d.since = now;
    ++it;
  }
}

// The table is read at most twice per cache: once when it is empty and once more on a miss, after
// which an unlisted port stays unknown until the cache is reset.
std::optional<uid_t> LumivarService::Owner(std::uint16_t port) {
  if (!owners_) {
    owners_ = UdpSocketOwners(options_.table);
    owners_reloaded_ = false;
  }
  auto it = owners_->find(port);
  // A socket made after the table was read is looked up once more in this batch.
  if (it == owners_->end() && !owners_reloaded_) {
    owners_ = UdpSocketOwners(options_.table);
    owners_reloaded_ = true;
    it = owners_->find(port);
  }
  if (it == owners_->end()) return std::nullopt;
  return it->second;
}

bool LumivarService::Admit(std::uint32_t address, std::uint16_t port) {
  if (address != kLoopback) {
    Drop("datagrams from other addresses", "Lumivar: datagram from another address dropped");
    return false;
  }
  const std::optional<uid_t> owner = Owner(port);
  if (!owner) {
    Drop("datagrams from unknown sockets", "Lumivar: datagram from an unknown socket " + PortText(port) + " dropped");
    return false;
  }
  // Only root's sockets and the host user's are admitted; with host_uid 0 that leaves root alone.
  if (*owner != 0 && *owner != options_.host_uid) {
    Drop("datagrams from user " + std::to_string(*owner),
         "Lumivar: datagram from user " + std::to_string(*owner) + " at " + PortText(port) + " dropped");
    return false;
  }
  return true;
}

void LumivarService::WUDPDataIn(ByteView datagram, std::uint32_t address, std::uint16_t port) {
  // Without batches, every datagram reads the table afresh.
  if (!batching_) owners_.reset();
  if (!Admit(address, port)) return;
  // Any datagram other than exactly "EOL" is a piece of a record; it is checked and buffered, and
  // nothing is replayed until the port's "EOL" comes.
  if (datagram != ByteView("EOL")) {
    if (datagram.size() > kLumivarMaxDatagram) {
      Drop("oversized datagrams", "Lumivar: oversized datagram from " + PortText(port) + " dropped");
      return;
    }
    if (!buffers_.count(port) && buffers_.size() >= kMaxSenders) buffers_.clear();
    Bytes& buffer = buffers_[port];
    buffer.append(datagram);
    // The whole gathered record is discarded, so the rest of its pieces start a new buffer that
    // its "EOL" will still hand on.
    if (buffer.size() > kMaxRecord) {
      buffers_.erase(port);
      Drop("oversized records", "Lumivar: oversized record from " + PortText(port) + " dropped");
    }
    return;
  }
  Bytes text;
  if (auto it = buffers_.find(port); it != buffers_.end()) {
    // Swapping out and erasing leaves the port with no buffer, so its next record starts empty; an
    // "EOL" with nothing gathered passes an empty text on.
    text.swap(it->second);
    buffers_.erase(it);
  }
  WProcessInput(text);
}

void LumivarService::WProcessInput(ByteView text) {
  CipherContext ctx;
  OpenedPacket opened = OpenPacket(text, ctx);
  // Only an envelope that opens and carries the no-cipher marker is accepted, the marker
  // LumivarDatagrams writes.
  if (opened.status != OpenedPacket::Status::kOk || opened.marker != CipherMarkerFor(kCipherNone)) {
    Drop("records with a bad NetSum", "Lumivar: record with a bad NetSum dropped");
    return;
  }
  // The envelope is checked before the missing display is reported, so bad records are counted as
  // drops either way.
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

// Releases run in the reverse of ModifiersDown's order, so the presses and releases nest.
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
      // The link's button 1 becomes button 3, 2 stays 2 and any other value becomes 1. With
      // swapped buttons, 1 and 3 then trade places, so link button 1 presses button 1.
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
      const std::int32_t key = f.Integer(kTagKeyCode);
      ModifiersDown(shift);
      // A keystroke is a press and release in one message, with the keypad bit folded into the
      // code: key code 0x20 with shift byte 0x81 is sent as 0x120, with Shift held around it.
      if (Replayed(key)) {
        input_->Key(KeypadFolded(key, shift), true);
        input_->Key(KeypadFolded(key, shift), false);
      }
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
  // Only messages that reached input are counted; KeyUp and unknown numbers return before this
  // line.
  ++replayed_;
}

}  // namespace tavrel::remote
