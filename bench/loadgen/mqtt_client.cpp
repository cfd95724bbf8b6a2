/*
 * Speaks the client side of MQTT over a Connection. OnConnected sends CONNECT, and OnData cuts the
 * incoming byte stream into packets and hands each one to HandlePacket. A CONNACK either makes a
 * publish-only client ready at once or sends one SUBSCRIBE, and the SUBACK to that then marks the
 * client ready. Readiness, incoming publishes, ping answers and close are passed on to the
 * MqttRole. Publish and Ping write their packets through SendPacket, which adds the fixed header.
 * next_packet_id_ is shared by QoS 1 publishes and the subscribe request.
 */
#include "bench/loadgen/mqtt_client.h"

namespace tavrel::loadgen {
namespace {

// First bytes of the fixed header: the packet type sits in the high nibble, and SUBSCRIBE carries
// the flag bits 0x2 that MQTT requires for it.
constexpr std::uint8_t kConnect = 0x10, kConnAck = 0x20, kPublish = 0x30, kPubAck = 0x40, kSubscribe = 0x82,
                       kSubAck = 0x90, kPingReq = 0xC0, kPingResp = 0xD0;
constexpr std::uint16_t kKeepAliveSeconds = 600;
// A broker never sends more than this in one packet here; anything larger is a broken stream.
constexpr std::size_t kMaxPacket = 1 << 20;

// Big-endian, as MQTT encodes every two-byte integer.
void PutU16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// MQTT string: a two-byte length, then the raw bytes.
void PutText(Bytes& out, ByteView text) {
  PutU16(out, static_cast<std::uint16_t>(text.size()));
  out.append(text);
}

// Reads a big-endian pair starting at `at`; the caller must first check that at + 1 lies inside
// `bytes`.
std::uint16_t GetU16(ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

}  // namespace

MqttClient::MqttClient(Worker& worker, MqttRole& role, std::uint64_t index, std::string client_id,
                       std::string subscribe, int qos)
    : Connection(worker),
      role_(role),
      index_(index),
      client_id_(std::move(client_id)),
      subscribe_(std::move(subscribe)),
      qos_(qos) {}

// Puts the type byte before MQTT's remaining-length varint: seven bits per byte, least significant
// first, with the high bit set while more bytes follow. For a 321-byte body, 321 % 128 = 65 is
// written as 0xC1, then 321 / 128 = 2 is written as 0x02. The reserve of 5 bytes covers the type
// byte plus the four-byte maximum length.
void MqttClient::SendPacket(std::uint8_t type_flags, ByteView body) {
  Bytes packet;
  packet.reserve(body.size() + 5);
  packet.push_back(static_cast<char>(type_flags));
  std::size_t length = body.size();
  // The do-while still writes a single 0x00 length byte for an empty body, as PINGREQ needs.
  do {
    std::uint8_t digit = length % 128;
    length /= 128;
    if (length > 0) digit |= 0x80;
    packet.push_back(static_cast<char>(digit));
  } while (length > 0);
  packet.append(body);
  Write(packet);
}

void MqttClient::OnConnected() {
  Bytes body;
  // Protocol name, level, connect flags and keep-alive, then the client id as the only payload
  // field, because no will, user or password flag is set.
  PutText(body, "MQTT");
  body.push_back(4);     // protocol level 3.1.1
  body.push_back(0x02);  // clean session
  PutU16(body, kKeepAliveSeconds);
  PutText(body, client_id_);
  SendPacket(kConnect, body);
}

void MqttClient::Publish(ByteView topic, ByteView payload) {
  Bytes body;
  body.reserve(topic.size() + payload.size() + 4);
  PutText(body, topic);
  // Any qos_ above 0 is sent as QoS 1. The packet id goes between topic and payload, and it skips
  // 0 after 0xFFFF because MQTT does not allow id 0.
  if (qos_ > 0) {
    PutU16(body, next_packet_id_);
    next_packet_id_ = static_cast<std::uint16_t>(next_packet_id_ == 0xFFFF ? 1 : next_packet_id_ + 1);
  }
  body.append(payload);
  SendPacket(static_cast<std::uint8_t>(kPublish | (qos_ > 0 ? 0x02 : 0x00)), body);
}

void MqttClient::Ping() { SendPacket(kPingReq, {}); }

void MqttClient::OnData(ByteView data) {
  // Each complete packet is consumed in turn and `pos` moves past it. The consumed prefix is
  // erased once, after the loop, so a partial packet stays in in_ for the next call.
  in_.append(data);
  std::size_t pos = 0;
  // Stops as soon as a handler has closed the connection.
  while (open()) {
    if (in_.size() - pos < 2) break;
    std::size_t length = 0;
    std::size_t multiplier = 1;
    std::size_t at = pos + 1;
    bool complete = false;
    // The remaining length takes one to four bytes after the type byte; if it is not finished yet,
    // the loop waits for more data.
    for (int i = 0; i < 4 && at < in_.size(); ++i, ++at) {
      const auto digit = static_cast<unsigned char>(in_[at]);
      length += (digit & 0x7F) * multiplier;
      multiplier *= 128;
      if ((digit & 0x80) == 0) {
        complete = true;
        ++at;
        break;
      }
    }
    if (!complete) break;
    // A length above kMaxPacket closes the connection at once instead of buffering toward it.
    if (length > kMaxPacket) {
      Close();
      return;
    }
    // The body has not fully arrived yet.
    if (in_.size() - at < length) break;
    const auto type_flags = static_cast<std::uint8_t>(in_[pos]);
    // The view points into in_, which is left unchanged until the erase after the loop.
    HandlePacket(type_flags, ByteView(in_).substr(at, length));
    pos = at + length;
  }
  in_.erase(0, pos);
}

void MqttClient::HandlePacket(std::uint8_t type_flags, ByteView body) {
  // Only the high nibble is compared, so the flag bits of an incoming PUBLISH do not affect which
  // case is chosen.
  switch (type_flags & 0xF0) {
    case kConnAck: {
      // body[1] is the CONNACK return code; any nonzero value means the broker refused the
      // connection.
      if (body.size() < 2 || body[1] != 0) {
        Close();
        return;
      }
      if (subscribe_.empty()) {
        ready_ = true;
        role_.OnReady(*this);
        return;
      }
      Bytes request;
      // SUBSCRIBE body: packet id, one topic filter, then the requested QoS byte.
      PutU16(request, next_packet_id_++);
      PutText(request, subscribe_);
      request.push_back(static_cast<char>(qos_));
      SendPacket(kSubscribe, request);
      return;
    }
    case kSubAck:
      // body[2] is the first SUBACK return code, and 0x80 is MQTT's failure code.
      if (body.size() < 3 || static_cast<unsigned char>(body[2]) == 0x80) {
        Close();
        return;
      }
      ready_ = true;
      role_.OnReady(*this);
      return;
    case kPublish: {
      if (body.size() < 2) return;
      const std::uint16_t topic_length = GetU16(body, 0);
      // The sender's QoS comes from bits 1–2 of the header byte.
      const int qos = (type_flags >> 1) & 0x03;
      std::size_t at = 2u + topic_length;
      // A publish whose topic or packet id would run past the body is dropped without an answer.
      if (body.size() < at + (qos > 0 ? 2u : 0u)) return;
      const ByteView topic = body.substr(2, topic_length);
      if (qos > 0) {
        Bytes ack;
        // The PUBACK echoes the incoming packet id.
        PutU16(ack, GetU16(body, at));
        SendPacket(kPubAck, ack);
        at += 2;
      }
      role_.OnPublish(*this, topic, body.substr(at));
      return;
    }
    case kPingResp:
      role_.OnPingResponse(*this);
      return;
    // PUBACKs for this client's own publishes are ignored.
    case kPubAck:
    default:
      return;
  }
}

}  // namespace tavrel::loadgen
