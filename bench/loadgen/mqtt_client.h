#pragma once
// A small MQTT 3.1.1 client for the side-by-side runs against a Mosquitto broker: CONNECT,
// SUBSCRIBE, PUBLISH at QoS 0 or 1 with PUBACK both ways, and PINGREQ as a fence (the broker
// answers a connection's packets in order).
#include <cstdint>
#include <string>

#include "bench/loadgen/event_loop.h"

namespace tavrel::loadgen {

class MqttClient;

class MqttRole {
 public:
  virtual ~MqttRole() = default;
  // CONNACK accepted (and SUBACK, when a topic was given to subscribe).
  virtual void OnReady(MqttClient& client) = 0;
  virtual void OnPublish(MqttClient& client, ByteView topic, ByteView payload) = 0;
  virtual void OnPingResponse(MqttClient& client) = 0;
  virtual void OnClosed(MqttClient& client) = 0;
  virtual void Pump(MqttClient&) {}
};

class MqttClient final : public Connection {
 public:
  // `subscribe` empty: a publisher only.
  MqttClient(Worker& worker, MqttRole& role, std::uint64_t index, std::string client_id, std::string subscribe,
             int qos);

  void Publish(ByteView topic, ByteView payload);
  void Ping();

  std::uint64_t index() const { return index_; }
  bool ready() const { return ready_; }
  int qos() const { return qos_; }

  std::uint64_t sent = 0;
  std::uint64_t received = 0;

 protected:
  void OnConnected() override;
  void OnData(ByteView data) override;
  void OnClosed() override { role_.OnClosed(*this); }
  void Pump() override { role_.Pump(*this); }

 private:
  void HandlePacket(std::uint8_t type_flags, ByteView body);
  void SendPacket(std::uint8_t type_flags, ByteView body);

  MqttRole& role_;
  std::uint64_t index_;
  std::string client_id_;
  std::string subscribe_;
  int qos_;
  bool ready_ = false;
  std::uint16_t next_packet_id_ = 1;
  Bytes in_;
};

}  // namespace tavrel::loadgen
