#pragma once
// A scripted administration console for the server's console port: runs the console handshake
// the way the console program does (key check of UserConnect, Identify with its own RSA key for
// the block ciphers, UserLogon under cipher 101 or 106 with the password in string-cipher form,
// the Security acknowledgement) and then sends and reads console records with the session
// cipher. Every wait is bounded. Logon() is the usual road; the step routines let a test stop or
// misbehave anywhere on the way.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "protocol/rsa_key.h"
#include "tests/peer/held_records.h"
#include "tests/peer/test_peer.h"

namespace tavrel::testing {

// Message numbers of the console link.
namespace console_msg {
inline constexpr std::int32_t kSessionAck = 5, kUserConnect = 200, kMsg = 201, kUserDisconnect = 202, kUserLogon = 203,
                              kApproved = 205, kSecurity = 207, kIdentify = 208, kUserAdd = 209, kUserEdit = 210,
                              kPipeGet = 501, kPipeSet = 502, kPipeDelete = 503, kPipeGraphTraffic = 507,
                              kGroupsAdd = 600, kGroupsDelete = 601, kGroupsRename = 602, kProfilesGet = 700,
                              kProfilesSet = 701, kProfileSet = 703, kProfileDelete = 704, kUsersGroupsGet = 800,
                              kUsersGroupsSet = 801, kUserProfile = 802, kUserDelete = 803, kSettingGet = 1100,
                              kSettingSet = 1101, kAccountsGet = 1200, kAccountsSet = 1201, kChatsGet = 2000,
                              kChatsSet = 2001, kChatDelete = 2002, kChatModerator = 2003, kChatContentGet = 2004,
                              kChatContentSet = 2005;
}

struct ConsoleOptions {
  // Identify tag 115.
  std::string console_version = "3.5.0.0";
  // For cipher codes 102 to 105: send the own key and its signature in Identify.
  bool send_key = true;
  // Size of the own key pair; a pair of another size than the server's key is replaced, as
  // the console program does.
  int key_bits = 512;
  std::chrono::milliseconds timeout = kPeerTimeout;
};

// Where a console handshake ended.
enum class ConsoleOutcome {
  kApproved,      // Approved (205) arrived
  kDisconnected,  // UserDisconnect (202) arrived (after Msg when the logon was refused)
  kBadServerKey,  // the key or signature of UserConnect did not verify: nothing sent
  kClosed,        // the link closed without UserDisconnect
  kTimeout,       // nothing awaited arrived in time
};
const char* ConsoleOutcomeName(ConsoleOutcome outcome);

// One record the console received, opened, with the marker of its envelope.
struct ConsoleReceived {
  std::int32_t number = 0;
  std::int32_t marker = 0;
  TaggedRecord record;  // positioned after the message number
};

class TestConsole : public HeldRecords<TestConsole, ConsoleReceived> {
 public:
  // Connects; null when the connection is refused.
  static std::unique_ptr<TestConsole> Connect(const std::string& host, int port, ConsoleOptions options = {});
  // Takes over a connected stream socket (one end of a socketpair, for instance).
  static std::unique_ptr<TestConsole> Adopt(int fd, ConsoleOptions options = {});
  ~TestConsole();
  TestConsole(const TestConsole&) = delete;
  TestConsole& operator=(const TestConsole&) = delete;

  // ---- the handshake, step by step ----
  // Reads UserConnect (200): cipher code, global-code flag, server version, and for codes 102
  // to 105 the server's key, checked against its signature. False on timeout, close, or a key
  // that does not verify.
  bool ReadConnect();
  // Identify (208), cipher 106: the console version, with the own key and signature for codes
  // 102 to 105 (unless told not to).
  bool SendIdentify();
  // Reads the server's UserLogon (203) request and its AccountRequired; false when a refusal
  // or nothing came.
  bool ReadLogonRequest();
  // UserLogon (203): the password given plain, sent in string-cipher form (empty stays empty);
  // cipher 106 when the session code is 106, else 101 with the server's key.
  bool SendLogon(const std::string& account, const std::string& password);
  // Reads until Security (207) or a refusal; takes the session key.
  ConsoleOutcome ReadSecurity();
  bool SendSecurityAck();
  // Reads until Approved (205), a refusal or close.
  ConsoleOutcome ReadApproved();

  // ---- after the handshake ----
  bool Send(const TaggedRecord& record);
  bool Send(const TaggedRecord& record, std::int32_t cipher_code);
  // True once the server has closed the link.
  bool WaitClosed(std::chrono::milliseconds timeout = kPeerTimeout);
  void Close();

  // ---- what the handshake learnt ----
  std::int32_t cipher_code() const { return cipher_code_; }
  bool global_code_set() const { return global_code_set_; }
  const std::string& server_version() const { return server_version_; }
  bool server_key_verified() const { return server_key_verified_; }
  std::optional<bool> account_required() const { return account_required_; }
  // Key item of Security (8 or 16 bytes, or the stream-cipher key text); empty with code 106.
  const Bytes& session_key() const { return session_key_; }
  // Text of the last Msg (201); whether UserDisconnect (202) came.
  const std::string& last_msg() const { return last_msg_; }
  bool disconnected() const { return disconnected_; }
  // Every record sent and received during the handshake, in order: ('S' or 'C', number, marker).
  struct Step {
    char direction = 'S';
    std::int32_t number = 0;
    std::int32_t marker = 0;
    bool operator==(const Step&) const = default;
  };
  const std::vector<Step>& transcript() const { return transcript_; }
  TestPeer& peer() { return *peer_; }
  RsaKey& own_key() { return own_key_; }

 private:
  friend class HeldRecords<TestConsole, ConsoleReceived>;
  TestConsole(std::unique_ptr<TestPeer> peer, ConsoleOptions options);
  std::optional<ConsoleReceived> ReadAny(std::chrono::milliseconds timeout);
  bool SendStep(const TaggedRecord& record, std::int32_t code);
  // Notes Msg and UserDisconnect; true when the record is a disconnect.
  bool NoteNotice(const ConsoleReceived& received);

  std::unique_ptr<TestPeer> peer_;
  ConsoleOptions options_;
  std::int32_t cipher_code_ = 0;
  bool global_code_set_ = false;
  std::string server_version_;
  RsaKey server_key_;
  RsaKey own_key_;
  bool server_key_verified_ = false;
  std::optional<bool> account_required_;
  Bytes session_key_;
  std::string last_msg_;
  bool disconnected_ = false;
  std::vector<Step> transcript_;
  bool in_handshake_ = true;
};

// The whole road: Connect, ReadConnect, SendIdentify, ReadLogonRequest, SendLogon, ReadSecurity,
// SendSecurityAck, ReadApproved. Returns the console wherever it stopped (null only when the
// connection was refused); `outcome` says where.
std::unique_ptr<TestConsole> ConsoleLogon(const std::string& host, int port, const std::string& account,
                                          const std::string& password, ConsoleOptions options = {},
                                          ConsoleOutcome* outcome = nullptr);
// The same road on a console already connected (an adopted socket, for instance).
ConsoleOutcome RunConsoleHandshake(TestConsole& console, const std::string& account, const std::string& password);

}  // namespace tavrel::testing
