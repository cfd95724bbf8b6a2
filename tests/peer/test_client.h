#pragma once
// A scripted client of the server's client port: runs the whole logon handshake the way a real
// client does (SessionAck, key check of UserConnect, Identify with its own RSA key, UserLogon
// under cipher 101 or 106, the Security acknowledgement) and then sends and reads records with
// the session cipher. Every wait is bounded. Use Logon() for the usual road; the step routines
// let a test stop or misbehave anywhere on the way.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "protocol/rsa_key.h"
#include "protocol/status_record.h"
#include "tests/peer/held_records.h"
#include "tests/peer/test_peer.h"

namespace tavrel::testing {

// Message numbers of the client link that tests meet most.
namespace client_msg {
inline constexpr std::int32_t kJoin = 1, kLeave = 2, kLeaveAll = 3, kStatus = 4, kSessionAck = 5, kStatusBatch = 6,
                              kMessage = 100, kUserConnect = 200, kMsg = 201, kUserDisconnect = 202,
                              kUserLogon = 203, kRequestStatus = 204, kApproved = 205, kSecurity = 207,
                              kIdentify = 208, kConnectRequest = 213, kUserQuery = 214, kStatusMode = 215,
                              kRequestStatusTracking = 216, kRequestStatusQuery = 217, kPasswordChange = 218,
                              kUserRegister = 219, kMessageCheck = 400, kMessageItems = 401, kMessageGet = 402,
                              kMessageDelivered = 405;
}

struct ClientOptions {
  // Written into UserLogon as they stand (131, 136, 123).
  std::string client_version = "3.5.0.0";
  std::int32_t status_mode = 2;
  bool api_client = false;
  // Identify tag 114: ask the server for an account logon.
  bool account_logon = false;
  // Sends SessionAck (5) right after connecting, as a real client does.
  bool send_session_ack = true;
  // Size of the own key pair for cipher codes 102 to 105; a pair of another size than the
  // server's key is replaced, as the real client does.
  int key_bits = 512;
  std::chrono::milliseconds timeout = kPeerTimeout;
  // Above 0: the socket's receive buffer, set before connecting (a client that stops reading
  // then stalls the server's sends to it soon).
  int receive_buffer = 0;
  // The local address to connect from; empty: the one the system picks.
  std::string source_address;
  // The most bytes of a packet sent in one line (a real client's TCPPacketSize).
  std::size_t line_bytes = 8128;
};

// Where a handshake ended.
enum class LogonOutcome {
  kApproved,       // Approved (205) arrived
  kLogonFailed,    // the server asked again: UserLogon with LogonFailed true
  kDisconnected,   // UserDisconnect (202) arrived (after Msg when the code was refused)
  kBadServerKey,   // the key or signature of UserConnect did not verify: nothing sent
  kClosed,         // the link closed without UserDisconnect
  kTimeout,        // nothing awaited arrived in time
};
const char* OutcomeName(LogonOutcome outcome);

// One record the client received, opened, with the marker of its envelope.
struct Received {
  std::int32_t number = 0;
  std::int32_t marker = 0;
  TaggedRecord record;  // positioned after the message number
};

// One step of the handshake as seen on the wire: 'S' server to client, 'C' client to server.
struct WireStep {
  char direction = 'S';
  std::int32_t number = 0;
  std::int32_t marker = 0;
  bool operator==(const WireStep&) const = default;
};

class TestClient : public HeldRecords<TestClient, Received> {
 public:
  // Connects and (unless told otherwise) sends SessionAck; null when the connection is refused.
  static std::unique_ptr<TestClient> Connect(const std::string& host, int port, ClientOptions options = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // ---- the handshake, step by step ----
  // Reads UserConnect (200) and checks the server's key for codes 102 to 105. False on timeout,
  // close, or a key that does not verify (then server_key_verified() is false).
  bool ReadConnect();
  // Identify (208), cipher 106, with the own key and signature for codes 102 to 105.
  bool SendIdentify();
  // Reads the server's UserLogon (203) request; false when something else or nothing came.
  bool ReadLogonRequest();
  // UserLogon (203): password and code are given plain and sent in string-cipher form; under
  // cipher 101 with the server's key unless the session code is 106.
  bool SendLogon(const std::string& uid, const std::string& account, const std::string& password,
                 const std::string& global_code);
  // Reads until Security (207), a new logon request or a refusal; takes the UID and the key.
  LogonOutcome ReadSecurity();
  // The empty Security (207) acknowledgement, cipher 106.
  bool SendSecurityAck();
  // Reads until Approved (205), a refusal or close.
  LogonOutcome ReadApproved();

  // ---- after the handshake ----
  // Sends with the session cipher (UserConnect's code), or with the code given.
  bool Send(const TaggedRecord& record);
  bool Send(const TaggedRecord& record, std::int32_t cipher_code);
  // Status (4) with this client's UID filled in when the record leaves it empty.
  bool SendStatus(StatusRecord status);
  // True once the server has closed the link.
  bool WaitClosed(std::chrono::milliseconds timeout = kPeerTimeout);
  // Closes the socket at once, without any sign-off (a lost signal at the server).
  void Close();

  // ---- what the handshake learnt ----
  std::int32_t cipher_code() const { return cipher_code_; }
  bool server_key_verified() const { return server_key_verified_; }
  // The UID the server resolved in Security; the one sent until then.
  const std::string& uid() const { return uid_; }
  // Key item of Security (8 or 16 bytes, or the RC4 text); empty with code 106.
  const Bytes& session_key() const { return session_key_; }
  const std::optional<Received>& approved() const { return approved_; }
  // Text of the last Msg (201), KeepLocation of the last UserDisconnect (202).
  const std::string& last_msg() const { return last_msg_; }
  std::optional<bool> last_keep_location() const { return keep_location_; }
  // Every record sent and received during the handshake, in order.
  const std::vector<WireStep>& transcript() const { return transcript_; }
  TestPeer& peer() { return *peer_; }
  const RsaKey& own_key() const { return own_key_; }

 private:
  friend class HeldRecords<TestClient, Received>;
  TestClient(std::unique_ptr<TestPeer> peer, ClientOptions options);
  std::optional<Received> ReadAny(std::chrono::milliseconds timeout);
  bool SendStep(const TaggedRecord& record, std::int32_t code);
  // Notes Msg and UserDisconnect; true when the record is a disconnect.
  bool NoteNotice(const Received& received);

  std::unique_ptr<TestPeer> peer_;
  ClientOptions options_;
  std::int32_t cipher_code_ = 100;
  RsaKey server_key_;
  RsaKey own_key_;
  bool server_key_verified_ = false;
  std::string uid_;
  Bytes session_key_;
  std::optional<Received> approved_;
  std::string last_msg_;
  std::optional<bool> keep_location_;
  std::vector<WireStep> transcript_;
  bool in_handshake_ = true;
};

// The whole road: Connect, ReadConnect, SendIdentify, ReadLogonRequest, SendLogon, ReadSecurity,
// SendSecurityAck, ReadApproved. Returns the client wherever it stopped (null only when the
// connection was refused); `outcome` says where.
std::unique_ptr<TestClient> Logon(const std::string& host, int port, const std::string& uid, const std::string& account,
                                  const std::string& password, const std::string& global_code,
                                  ClientOptions options = {}, LogonOutcome* outcome = nullptr);

// A Status record of the usual shape for tests.
StatusRecord MakeStatus(const std::string& uid, std::int32_t code, const std::string& text,
                        const std::string& identity, const std::string& version = "3.5.0.0");

}  // namespace tavrel::testing
