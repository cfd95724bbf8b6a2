#pragma once
// The client's half of the session with its server: the key check of the server's greeting,
// the identification with the own key pair, the logon with its credentials, the session key,
// the approval with the server's client settings, the server's notices and disconnect order,
// the password change it may demand, and the pick-up of stored messages. The server's public
// key is pinned per location at the first secured logon; a changed key is refused.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QObject>
#include <QTimer>

#include "client/core/certificate_table.h"
#include "client/core/client_state.h"
#include "client/core/collaboration_services.h"
#include "client/core/connecting.h"
#include "client/core/identity_table.h"
#include "client/core/link_handlers.h"
#include "client/core/link_state.h"
#include "client/core/locations.h"
#include "client/core/main_window_shell.h"
#include "client/core/server_link.h"
#include "client/core/session_window.h"
#include "client/core/settings_access.h"
#include "client/core/window_services.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"
#include "protocol/rsa_key.h"

namespace tavrel::client {

class OwnPresence;

inline constexpr std::int32_t kMsgUserConnect = 200;
inline constexpr std::int32_t kMsgMsg = 201;
inline constexpr std::int32_t kMsgUserDisconnect = 202;
inline constexpr std::int32_t kMsgUserLogon = 203;
inline constexpr std::int32_t kMsgApproved = 205;
inline constexpr std::int32_t kMsgSecurity = 207;
inline constexpr std::int32_t kMsgIdentify = 208;
inline constexpr std::int32_t kMsgPasswordChange = 218;
inline constexpr std::int32_t kMsgMessageCheck = 400;
inline constexpr std::int32_t kMsgMessageItems = 401;
inline constexpr std::int32_t kMsgMessageGet = 402;

inline constexpr std::string_view kSecurityNoticeCaption = "Security";
inline constexpr std::string_view kSecurityNoticeText =
    "Tavrel is authenticating your logon using a signed, digital certificate and public key encryption.  Please "
    "wait ...";
// The status texts of a greeting the client cannot go on with.
inline constexpr std::string_view kBadServerKeyStatus =
    "Unable to secure the connection: the server's digital certificate could not be verified.";
inline constexpr std::string_view kChangedServerKeyStatus =
    "Connection refused: the server's digital certificate has changed.";
inline constexpr std::string_view kUnsupportedCipherStatus =
    "Connection closed: the server asked for a cipher this client does not support.";
// The status text of a logon the server has not answered for a while: it waits for its turn
// to have its secret checked (the server does not say so), and `kLogonWaitMs` is that while.
inline constexpr std::string_view kLogonWaitStatus = "Waiting for the server to check the password ...";
inline constexpr int kLogonWaitMs = 2000;
// Why a logon the server turned away before checking it (it keeps the location) waits.
inline constexpr std::string_view kRefusedUncheckedReason = "the server asked to try later";
// The client's default limit when the server sets none.
inline constexpr std::int32_t kDefaultMessageSizeLimit = 5000000;

// The client settings of the server's approval.
struct ApprovedSettings {
  bool MessageSize = false;
  std::int32_t MessageSizeBytes = 0;
  bool SMTPEnable = false;
};

// The largest body the composer may send; nothing for no limit.
std::optional<std::int64_t> MessageSizeLimit(const ApprovedSettings& settings);

// The server keys a client has pinned, one per location, kept with the user's settings.
class ServerKeyPins {
 public:
  explicit ServerKeyPins(platform::SettingsStore& store) : store_(store) {}
  std::optional<Bytes> Pinned(std::string_view location_id) const;
  bool Pin(std::string_view location_id, ByteView public_key);

 private:
  platform::SettingsStore& store_;
};

struct SessionParts {
  ClientState& state;
  LinkState& link;
  RecordSender& sender;
  ServerLink& server;
  Connecting& connecting;
  Locations& locations;
  SettingsAccess& settings;
  WindowServices& windows;
  MainWindowShell& shell;
  SessionWindow& window;
  CertificateTable& certificate;
  IdentityTable& identity;
  CollaborationServices& collaboration;
  OwnPresence& presence;
  platform::SettingsStore& store;
  LogWriter& log;
};

class ServerSession final : public SessionHandlers {
 public:
  explicit ServerSession(SessionParts parts);
  ~ServerSession() override;
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Handlers, called by the dispatcher with the record (message number first).
  void cInConnect(const TaggedRecord& record) override;
  void cInMsg(const TaggedRecord& record) override;
  void cInDisconnect(const TaggedRecord& record) override;
  void cInLogon(const TaggedRecord& record) override;
  void cInApproved(const TaggedRecord& record) override;
  void cInSecurity(const TaggedRecord& record) override;
  void cInChangePassword() override;
  void cInMessageItems(const TaggedRecord& record) override;
  void CloseSecurityNotice() override;
  // A link that went down leaves no step of its handshake on the status line.
  void cLinkDown() override;

  // Senders.
  void cOutIdentify();
  void cOutLogon(std::string_view account, std::string_view password);
  void cOutSecurity();
  void cOutChangePassword(std::string_view password);
  void cOutMessageCheck();

  // The approval of the current connection has arrived.
  // The approval holds for the link it came on, not for the next one before its handshake.
  bool approved() const;
  const ApprovedSettings& approved_settings() const { return approved_settings_; }
  bool security_notice_open() const { return notice_open_; }
  const RsaKey& server_key() const { return server_key_; }
  const RsaKey& own_key() const { return own_key_; }

 private:
  std::int32_t code() const { return parts_.link.session_cipher_code; }
  void StatusMsg(std::string_view text);
  // A step of the handshake on the status line, while its link is up.
  void HandshakeStatus(std::string_view text);
  void Send(const TaggedRecord& record, std::int32_t code);
  std::optional<TLoc> CurrentLocation();
  // Sends the logon, or asks the server again on a new link after a refusal; nothing given
  // ends the link.
  void cAnswerLogon(std::optional<std::pair<std::string, Bytes>> credentials, bool failed);
  // The open logon prompt no longer applies: it goes, and nothing it answers counts.
  void DropLogonPrompt();
  // The logon of the link that is up still waits for its answer.
  void LogonWaits();

  // A logon request the open prompt answers: whether it followed a refusal, and its link.
  struct LogonRequest {
    bool failed = false;
    std::uint64_t link = 0;
  };

  SessionParts parts_;
  ServerKeyPins pins_;
  using Credentials = std::pair<std::string, Bytes>;
  // The answer to a refused logon, for the next link's logon.
  std::optional<Credentials> retry_credentials_;
  // The start's account and password: they serve every link of the run, until the server calls
  // them wrong.
  std::optional<Credentials> start_credentials_;
  std::uint64_t start_link_ = 0;  // the link that had them last
  // What the last logon sent, until it is approved or called wrong: a logon the server turned
  // away unchecked sends it again on the next link.
  std::optional<Credentials> offered_credentials_;
  // The last logon gave an account or a password: a failed answer to it is a refusal to tell.
  bool offered_account_ = false;
  std::optional<LogonRequest> logon_request_;  // while the logon prompt is open
  std::unique_ptr<QObject> logon_prompt_;       // the open logon prompt goes with it
  QTimer logon_wait_;                           // from a logon with a secret to its answer
  std::uint64_t logon_wait_link_ = 0;
  bool handshake_shown_ = false;                // the status line shows a step of the handshake
  RsaKey server_key_;
  RsaKey own_key_;
  Bytes verified_key_;  // the greeting's key once its signature held, for the pin
  bool notice_open_ = false;
  bool approved_ = false;
  std::uint64_t approved_link_ = 0;
  ApprovedSettings approved_settings_;
};

}  // namespace tavrel::client
