#pragma once
// One client session of the load generator: runs the logon handshake the way the real client
// does (SessionAck, UserConnect with the server's key check, Identify, UserLogon, Security and
// its acknowledgement, Approved) on a non-blocking socket, then hands every record to its role.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "bench/loadgen/event_loop.h"
#include "bench/loadgen/wire.h"
#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/record_codec.h"
#include "protocol/rsa_key.h"

namespace tavrel::loadgen {

class TavrelClient;

// What a scenario does with a client; called on the client's worker thread.
class Role {
 public:
  virtual ~Role() = default;
  virtual void OnApproved(TavrelClient& client) = 0;
  virtual void OnRecord(TavrelClient& client, std::int32_t number, TaggedRecord& record) = 0;
  // The link ended (also when the handshake failed).
  virtual void OnClosed(TavrelClient& client) = 0;
  virtual void Pump(TavrelClient&) {}
};

// Keys every client of a run shares: the server's public key once checked, and one key pair of
// our own for the block ciphers (a real client makes its own; one per run keeps the load on
// the server the same and the generator fast).
class SharedKeys {
 public:
  // The server's key from UserConnect, loaded and its signature verified once per distinct key.
  std::shared_ptr<const RsaKey> ServerKey(ByteView key, ByteView signature);
  // Our key pair of the server key's size, with its public key bytes and signature.
  struct Own {
    std::shared_ptr<const RsaKey> key;
    Bytes public_key;
    Bytes signature;
  };
  std::shared_ptr<const Own> OwnKey(int bits);

 private:
  std::mutex lock_;
  Bytes server_key_bytes_;
  std::shared_ptr<const RsaKey> server_key_;
  std::shared_ptr<const Own> own_;
};

struct ClientSettings {
  std::string uid;
  std::string identity;
  std::int32_t status_mode = 2;
};

class TavrelClient final : public Connection {
 public:
  enum class Stage { kConnecting, kAwaitConnect, kAwaitLogonRequest, kAwaitSecurity, kAwaitApproved, kReady, kFailed };

  TavrelClient(Worker& worker, ClientSettings settings, SharedKeys& keys, Role& role, std::uint64_t index);

  // Envelopes with the session cipher and sends.
  void Send(const TaggedRecord& record);
  void Send(const TaggedRecord& record, std::int32_t cipher_code);

  const std::string& uid() const { return settings_.uid; }
  const std::string& identity() const { return settings_.identity; }
  std::uint64_t index() const { return index_; }
  Stage stage() const { return stage_; }
  std::int32_t cipher_code() const { return cipher_code_; }
  // Why the handshake failed, for the report.
  const std::string& failure() const { return failure_; }

  // Free slots for a role's own state.
  bool ready = false;
  bool leaving = false;  // closed on purpose, not dropped
  std::uint64_t sent = 0;
  std::uint64_t received = 0;

 protected:
  void OnConnected() override;
  void OnData(ByteView data) override;
  void OnClosed() override;
  void Pump() override { role_.Pump(*this); }

 private:
  void HandleRecord(std::int32_t number, TaggedRecord& record);
  void Fail(std::string why);

  ClientSettings settings_;
  SharedKeys& keys_;
  Role& role_;
  std::uint64_t index_;
  Stage stage_ = Stage::kConnecting;
  std::int32_t cipher_code_ = 106;
  std::string failure_;
  std::shared_ptr<const RsaKey> server_key_;
  std::shared_ptr<const SharedKeys::Own> own_;
  CipherContext cipher_;
  LineReader reader_;
  PacketJoiner joiner_;
  PacketIds packet_ids_;
};

}  // namespace tavrel::loadgen
