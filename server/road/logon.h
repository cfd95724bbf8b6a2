#pragma once
// The server's end of a client link's opening: the greeting with the cipher code (and the
// server's signed key for the block ciphers), the client's key check, the logon decision by
// global security code and account, the session key, the approval; and the account requests a
// client may send at any time (user count, self-registration, password change), with the two
// notices Msg and UserDisconnect. Every handler runs on the client session's connection thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/handlers.h"
#include "server/base/logon_gate.h"

namespace tavrel::store {
class ServerTables;
class SettingsTable;
}  // namespace tavrel::store

namespace tavrel::server {

class Directory;
class ServerContext;
class ServerLife;

// Messages of the handshake and the account requests on the client link, with their tags.
namespace logon_msg {
inline constexpr std::int32_t kUserConnect = 200, kMsg = 201, kUserDisconnect = 202, kUserLogon = 203,
                              kApproved = 205, kSecurity = 207, kIdentify = 208, kConnectRequest = 213,
                              kUserQuery = 214, kPasswordChange = 218, kUserRegister = 219;
namespace tag {
inline constexpr std::int32_t kText = 16, kGlobalCode = 100, kCipherMethod = 101, kUID = 102, kApprovedEmpty = 103,
                              kPublicKey = 106, kDESKey = 107, kDES3Key = 108, kAESKey = 109, kRC4Key = 110,
                              kKeySignature = 111, kAccount = 112, kPassword = 113, kAccountLogon = 114,
                              kMessageSize = 120, kMessageSizeBytes = 121, kApiClient = 123, kCount = 124,
                              kServerVersion = 126, kClientVersion = 131, kKeepLocation = 132, kSMTPEnable = 135,
                              kStatusMode = 136, kLogonFailed = 137, kRegistered = 140;
// The server's UserLogon request carries AccountRequired under AccountLogon's tag.
inline constexpr std::int32_t kAccountRequired = 114;
}  // namespace tag
}  // namespace logon_msg

inline constexpr char kAccessDeniedText[] = "Access denied.";
// What a refused self-registration is told beside its `Registered` false.
inline constexpr char kRegistrationTakenText[] = "An account of that name exists already; choose another name.";
inline constexpr char kRegistrationNameText[] =
    "The account name must be UTF-8 text of 1 to 250 characters; choose another name.";
inline constexpr char kRegistrationLaterText[] =
    "Too many accounts or logons came from here of late; try registering again in a minute.";
// New accounts registered in any minute, from all addresses together.
inline constexpr int kRegistrationsAMinute = 1000;

// How the logon gate names the PC of a client UID.
std::string LogonDevice(std::string_view uid);

struct LogonOptions {
  // How long a refused link waits for its UserDisconnect to leave before it is closed.
  std::chrono::milliseconds disconnect_flush_limit{5000};
  // How long the logon of a user online elsewhere waits for the earlier link to be gone.
  std::chrono::milliseconds replaced_session_limit{3000};
  // How long the UserDisconnect of a replaced session may wait behind the data queued for it:
  // its client most likely lost the link, and the newcomer waits meanwhile.
  std::chrono::milliseconds replaced_flush_limit{1000};
  // How long a send-and-quit (ApiClient) session may stay silent before its message.
  std::chrono::milliseconds send_and_quit_limit{std::chrono::minutes(2)};
  // How long a send-and-quit client has to close its link after the answer to its message.
  std::chrono::milliseconds send_and_quit_grace{5000};
};

class Logon final : public LogonHandlers {
 public:
  // `queue_change_password` hands a UID to the change-password queue of the 1-second timer;
  // `gate` gives every check of a secret its turn.
  Logon(ServerContext& ctx, Directory& directory, store::SettingsTable& settings, store::ServerTables& tables,
        LogonGate& gate, std::function<void(const std::string& uid)> queue_change_password,
        LogonOptions options = {});
  Logon(const Logon&) = delete;
  Logon& operator=(const Logon&) = delete;

  void cOutUserConnect(const std::string& session_id) override;
  void cInUserConnectRequest(TaggedRecord& record, const std::string& session_id) override;
  void cInUserIdentify(TaggedRecord& record, const std::string& session_id) override;
  void cOutUserLogon(const std::string& session_id, bool account_required, bool logon_failed);
  std::optional<LaterStep> cInUserLogon(TaggedRecord& record, const std::string& session_id) override;
  // The code as received (string-cipher form).
  bool cIsGlobalCodeApproved(ByteView code);
  // The UID of the first user, in UID order, that the account and password (as received) name;
  // empty when none does.
  std::string cSearchUserLogon(std::string_view account, ByteView password);
  void cOutUserSecurity(const std::string& session_id, const std::string& uid);
  void cInUserSecurity(TaggedRecord& record, const std::string& session_id) override;
  void cOutUserApproved(const std::string& session_id);
  void cOutUserMsg(const std::string& text, const std::string& session_id) override;
  void cOutUserDisconnect(const std::string& session_id, bool keep_location) override;
  void EndAfterMessage(const std::string& session_id) override;
  void cInUserQuery(TaggedRecord& record, const std::string& session_id) override;
  void cOutUserQuery(const std::string& session_id);
  void cInUserRegister(TaggedRecord& record, const std::string& session_id) override;
  void cOutUserRegister(const std::string& account, bool registered, const std::string& session_id);
  void cOutUserChangePassword(const std::string& session_id) override;
  void cInUserChangePassword(TaggedRecord& record, const std::string& session_id) override;

 private:
  std::int32_t Encrypt() const;
  void Log(std::string_view text);
  void Trace(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  bool Send(const TaggedRecord& record, const std::string& session_id, std::int32_t code);
  // UserDisconnect, then the link closes once that record has left.
  void Refuse(const std::string& session_id, bool keep_location = false);
  // Whether the session's link is closed, or its client closed it.
  bool PeerGone(const std::string& session_id);
  // Sends the record under code 106, then closes the link once it has left. With a grace
  // above 0 the peer is given that long to take the record and close the link itself: a
  // client that finds its link closed before it has read the record may not act on it.
  void SendThenClose(const TaggedRecord& out, const std::string& session_id,
                     std::chrono::milliseconds grace = std::chrono::milliseconds::zero(),
                     std::optional<std::chrono::milliseconds> flush_limit = std::nullopt);
  // A handshake record the session's state does not allow: logged and dropped. True when the
  // record is to be handled.
  bool InOrder(const std::string& session_id, std::string_view name);
  // The user of an accepted logon is online on other links: logged, and the earlier sessions
  // end as when the user moves to another computer, unless one of the two is a send-and-quit
  // session, which ends after its message.
  void EndEarlierSessions(const std::string& session_id, const std::string& uid);
  // Waits (a few seconds at most) until the earlier session's end steps are over.
  void WaitUntilGone(const std::string& earlier_session_id);

  // What a logon offers to be checked.
  struct SecretCheck {
    ByteView code, uid, account, password;
    bool account_required = false;
    const std::string& address;
  };
  struct Attempt;
  struct SecretVerdict {
    bool code_approved = true;
    bool nothing_tried = false;  // an account was required and neither name nor password came
    bool approved = false;
    std::string accepted;  // the UID logged on as
    std::string refusal;   // the line that says what was refused, if anything
    bool Accepted() const { return code_approved && approved; }
  };
  // Checks the global code, then the account.
  SecretVerdict CheckSecrets(const SecretCheck& check);
  // Whose secret the attempt tries, for the gate.
  LogonGate::Request GateRequest(const SecretCheck& check) const;
  // A logon naming more than its record may carry: refused before the gate. True when it was.
  bool RefusedForItsName(const SecretCheck& check, bool guarded, const std::string& session_id);
  // The check, once the attempt's turn has come, and what follows from it.
  void Decide(Attempt& attempt, const std::string& session_id);
  // Keeps the pre-logon timeout off the session's link while it lives.
  class PreLogonHold {
   public:
    PreLogonHold(Logon& logon, const std::string& session_id);
    ~PreLogonHold();
    PreLogonHold(const PreLogonHold&) = delete;
    PreLogonHold& operator=(const PreLogonHold&) = delete;
    // The link has logged on.
    void Settled();

   private:
    Logon& logon_;
    std::optional<std::uint64_t> link_id_;
  };
  // A logon on its way to its check: what it offers, its turn, and while it waits for that,
  // its link kept from the pre-logon timeout.
  struct Attempt {
    Bytes code, uid, account, password;
    bool account_required = false;
    std::string address;
    // Whether the check takes a turn of the gate.
    bool guarded = false;
    LogonGate::Ticket ticket;
    std::optional<PreLogonHold> hold;
    SecretCheck Check() const { return {code, uid, account, password, account_required, address}; }
  };

  // Whether one more account may be registered in the last minute; counts it when so.
  bool RegistrationRoom(std::chrono::steady_clock::time_point now);
  // An account's folded name, kept for the next registration's comparisons.
  std::string FoldedName(const std::string& account);
  static constexpr std::size_t kFoldedNamesKept = 1 << 18;

  ServerContext& ctx_;
  Directory& directory_;
  store::SettingsTable& settings_;
  store::ServerTables& tables_;
  std::function<void(const std::string&)> queue_change_password_;
  LogonOptions options_;
  LogonGate& gate_;
  std::mutex register_lock_;
  std::mutex registrations_lock_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, int>> registrations_;
  std::mutex folded_lock_;
  std::unordered_map<std::string, std::string> folded_;
};

// Makes the logon service of a starting server and installs it as the client link's logon area.
void InstallLogon(ServerLife& life);

}  // namespace tavrel::server
