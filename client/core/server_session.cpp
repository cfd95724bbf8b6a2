/*
 * Runs the client side of the logon handshake and a few session requests. cInConnect checks the
 * server's self-signed public key against a key pinned per location and answers with cOutIdentify.
 * cInLogon takes credentials from a retry, from the start settings or from a logon prompt, and
 * cAnswerLogon then either sends them through cOutLogon, reconnects or disconnects. cInSecurity
 * stores the session keys. cInApproved records the approved settings, pins the key and starts
 * presence and message requests. The server link's generation number ties prompts, retries, the
 * logon wait and the approval to the link they belong to.
 */
#include "client/core/server_session.h"

#include <algorithm>

#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/core/own_presence.h"
#include "client/core/personal_folder.h"
#include "protocol/string_cipher.h"

namespace tavrel::client {
namespace {

namespace tag {
// Tag numbers depend on the record kind: 112 is the key size code in a connect record but the
// account in a logon record, and 101 is both the cipher method and kMID.
inline constexpr std::int32_t kCipherMethod = 101, kPublicKey = 106, kKeySignature = 111, kKeySizeCode = 112;
inline constexpr std::int32_t kGlobalCode = 100, kUID = 102, kAccount = 112, kPassword = 113, kApiClient = 123,
                              kClientVersion = 131, kStatusMode = 136, kLocationID = 134;
inline constexpr std::int32_t kAccountRequired = 114, kLogonFailed = 137;
inline constexpr std::int32_t kDESKey = 107, kDES3Key = 108, kAESKey = 109, kRC4Key = 110;
inline constexpr std::int32_t kMessageSize = 120, kMessageSizeBytes = 121, kSMTPEnable = 135;
inline constexpr std::int32_t kText = 16, kKeepLocation = 132, kOwnUID = 10, kMID = 101;
}  // namespace tag

// Only methods from kCipherDES to kCipherSessionStream need the server's signed key and the own
// key pair.
bool SecuredCode(std::int32_t code) { return code >= kCipherDES && code <= kCipherSessionStream; }

// The server keys pinned per location: "Software\Corvane\Tavrel\FServerKeys", one binary value
// per location id.
std::string PinKey() { return FormKey("FServerKeys"); }

// "Logon" dialog: the account field is kept per user with the dialog's settings.
std::string LogonKey() { return FormKey("FLogon"); }

// Copies only a value of exactly N bytes; any other length leaves the key unchanged and does not
// count toward any_key.
template <std::size_t N>
bool CopyKey(ByteView value, std::array<std::uint8_t, N>& key) {
  if (value.size() != N) return false;
  std::copy(value.begin(), value.end(), key.begin());
  return true;
}

}  // namespace

// Without the MessageSize flag the default limit applies; with it, a positive byte count is the
// limit, and zero or less gives nullopt.
std::optional<std::int64_t> MessageSizeLimit(const ApprovedSettings& settings) {
  if (!settings.MessageSize) return kDefaultMessageSizeLimit;
  if (settings.MessageSizeBytes > 0) return settings.MessageSizeBytes;
  return std::nullopt;
}

// An empty location id never has a pin, so the key comparison in cInConnect passes when there is
// no current location.
std::optional<Bytes> ServerKeyPins::Pinned(std::string_view location_id) const {
  if (location_id.empty()) return std::nullopt;
  return store_.ReadBinary(PinKey(), location_id);
}

bool ServerKeyPins::Pin(std::string_view location_id, ByteView public_key) {
  if (location_id.empty() || public_key.empty()) return false;
  return store_.WriteBinary(PinKey(), location_id, public_key);
}

ServerSession::ServerSession(SessionParts parts) : parts_(parts), pins_(parts.store) {
  // Code 101 goes out under the server's key; marker 19 comes in under the own pair.
  parts_.link.cipher.peer_key = &server_key_;
  parts_.link.cipher.own_key = &own_key_;
  // The logon wait fires once, kLogonWaitMs after cOutLogon starts it.
  logon_wait_.setSingleShot(true);
  logon_wait_.setInterval(kLogonWaitMs);
  QObject::connect(&logon_wait_, &QTimer::timeout, &logon_wait_, [this] { LogonWaits(); });
}

// Clears only the pointers that still aim at this session's keys, so the cipher context is not
// left pointing into a destroyed session.
ServerSession::~ServerSession() {
  if (parts_.link.cipher.peer_key == &server_key_) parts_.link.cipher.peer_key = nullptr;
  if (parts_.link.cipher.own_key == &own_key_) parts_.link.cipher.own_key = nullptr;
}

void ServerSession::StatusMsg(std::string_view text) {
  // Any plain status replaces a handshake step; HandshakeStatus sets the flag again after calling
  // this.
  handshake_shown_ = false;
  Guarded(parts_.log, "cStatusMsg", [&] { parts_.windows.SetStatusText(text); });
}

void ServerSession::HandshakeStatus(std::string_view text) {
  // A record read after its link went down (the server closes the link right after refusing a
  // logon) tells no "Connected" beside the link shown down.
  if (!parts_.server.Connected()) return;
  StatusMsg(text);
  handshake_shown_ = true;
}

void ServerSession::Send(const TaggedRecord& record, std::int32_t code) { parts_.sender.cOutStream(record, {}, code); }

std::optional<TLoc> ServerSession::CurrentLocation() {
  const std::string& id = parts_.state.run.CurrentLocationID;
  if (id.empty()) return std::nullopt;
  return parts_.locations.Location(id);
}

void ServerSession::cInConnect(const TaggedRecord& record) {
  Guarded(parts_.log, "cInConnect", [&] {
    // Every handshake record stops the logon wait, because the server has answered.
    logon_wait_.stop();
    HandshakeStatus("Connected, securing connection ...");
    parts_.window.ShowSecured(false);
    // A connect record starts a new handshake, so an earlier approval and verified key no longer
    // hold.
    approved_ = false;
    verified_key_.clear();
    std::int32_t method = kCipherNone;
    Bytes public_key;
    Bytes signature;
    std::optional<std::int32_t> size_code;
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == tag::kCipherMethod) method = AsInteger(value);
      if (t == tag::kPublicKey) public_key.assign(value);
      if (t == tag::kKeySignature) signature.assign(value);
      if (t == tag::kKeySizeCode) size_code = AsInteger(value);
      return true;
    });
    // 100 and 101 carry no session cipher at all; nothing could ever be exchanged on them.
    if (method < kCipherDES || method > kCipherFixedStream) {
      parts_.log.cWriteLog("Security: The server asked for the unsupported cipher method " + std::to_string(method) +
                           ", the connection was closed.");
      StatusMsg(kUnsupportedCipherStatus);
      parts_.server.Close();
      return;
    }
    // The method is kept before the key check, so after a bad key the link keeps this method, has
    // no verified key, and sends no identify record.
    parts_.link.session_cipher_code = method;
    if (SecuredCode(method)) {
      bool bad = public_key.empty() || signature.empty();
      if (!bad) {
        try {
          RsaKey verifier;
          // The key must verify its own signature; an exception from the key library counts as a
          // failure.
          bad = !verifier.LoadPublicKey(public_key) || !verifier.Verify(public_key, signature);
        } catch (const std::exception&) {
          bad = true;
        }
      }
      if (!bad) {
        // The size comes from the key itself; KeySizeCode (bits) is only read.
        (void)size_code;
        // server_key_ is replaced only by a key that has loaded. Its size code comes from the
        // modulus: a 256-byte modulus gives KeySizeToCode(2048).
        RsaKey loaded;
        bad = !loaded.LoadPublicKey(public_key);
        if (!bad) {
          loaded.set_key_size_code(KeySizeToCode(static_cast<int>(loaded.modulus_bytes() * 8)));
          server_key_ = std::move(loaded);
        }
      }
      if (bad) {
        parts_.log.cWriteLog("Security: The server's digital certificate could not be verified, the connection is "
                             "not secured.");
        StatusMsg(kBadServerKeyStatus);
        return;
      }
      const std::string& location = parts_.state.run.CurrentLocationID;
      // A pin exists only after an approved secured logon at this location, so a different key now
      // disconnects instead of going on.
      if (const auto pinned = pins_.Pinned(location); pinned && *pinned != public_key) {
        parts_.log.cWriteLog("Security: The server's digital certificate differs from the one accepted before for "
                             "this location, the connection was refused.");
        StatusMsg(kChangedServerKeyStatus);
        parts_.connecting.cDisconnect();
        if (!parts_.state.start.SuppressMessages) {
          parts_.settings.cMessageDlg(
              "The server's digital certificate has changed since the last secured logon to this location.  Tavrel "
              "refused the connection.  Ask your administrator whether the server's certificate was renewed.");
        }
        return;
      }
      verified_key_ = public_key;
    }
    cOutIdentify();
  });
}

void ServerSession::cOutIdentify() {
  Guarded(parts_.log, "cOutIdentify", [&] {
    TaggedRecord record = TaggedRecord::WithMessage(kMsgIdentify);
    if (SecuredCode(code())) {
      const std::string path = PersonalTablePath(parts_.state.run, "MyCertificate");
      // The own key is prepared at the size code of the server's key. If preparing or signing
      // fails, no identify record is sent.
      if (!parts_.certificate.PrepareOwnKey(path, own_key_, server_key_.key_size_code())) return;
      const Bytes own_public = own_key_.PublicKeyBytes();
      const auto signature = own_key_.Sign(own_public);
      if (own_public.empty() || !signature) return;
      record.AddStream(tag::kPublicKey, own_public);
      record.AddStream(tag::kKeySignature, *signature);
    }
    // Identify always goes under the fixed stream cipher, whatever method the server chose.
    Send(record, kCipherFixedStream);
  });
}

void ServerSession::cInLogon(const TaggedRecord& record) {
  Guarded(parts_.log, "cInLogon", [&] {
    logon_wait_.stop();
    HandshakeStatus("Connected, requesting authentication ...");
    const bool account_required = record.cGetBoolean(tag::kAccountRequired);
    // The server closes the link after a refused logon: the user's next answer goes on a new one.
    const bool failed = record.cGetBoolean(tag::kLogonFailed);
    StartSettings& start = parts_.state.start;
    // Start credentials are taken once: the password is enciphered, the plain copy is zeroed and
    // both fields are cleared, so later logon records find them empty.
    if (!start.StartAccount.empty() && !start.StartPassword.empty()) {
      start_credentials_.emplace(start.StartAccount, cEncryptString(start.StartPassword));
      start.StartAccount.clear();
      std::fill(start.StartPassword.begin(), start.StartPassword.end(), '\0');
      start.StartPassword.clear();
    }
    if (failed) {
      // Called wrong: neither the start's answer nor the one just sent is tried again unasked.
      if (start_credentials_ && offered_credentials_ == start_credentials_) start_credentials_.reset();
      offered_credentials_.reset();
    }
    std::optional<Credentials> credentials;
    // Order of choice: a pending retry, then the start pair once per link, then a prompt if the
    // server requires an account, else an empty pair. After a refusal, only the prompt or the
    // empty pair remain.
    if (retry_credentials_ && !failed) {
      credentials = std::move(retry_credentials_);
      retry_credentials_.reset();
    } else if (start_credentials_ && !failed && start_link_ != parts_.server.generation()) {
      // Once a link: asked again on the same one, the user answers.
      credentials = start_credentials_;
      // With generation 3 recorded, a second logon record on link 3 goes to the prompt, while link
      // 4 may use the start pair again.
      start_link_ = parts_.server.generation();
    } else if (account_required) {
      // The answer goes to the latest request: a link that went and came back while the prompt
      // waited asks no second time.
      const bool asking = logon_request_.has_value();
      // The request is replaced even while a prompt is open, so its answer uses the newest refusal
      // flag and generation.
      logon_request_ = LogonRequest{failed, parts_.server.generation()};
      if (asking) return;
      const std::string saved = parts_.store.ReadText(LogonKey(), "EAccount.Text").value_or("");
      logon_prompt_ = std::make_unique<QObject>();
      // The prompt shows a failure only when the refused logon had offered an account; it gets a
      // QObject that DropLogonPrompt frees.
      parts_.windows.TFLogon(logon_prompt_.get(), saved, failed && offered_account_, [this](LogonAnswer answer) {
        Guarded(parts_.log, "cInLogon", [&] {
          // A prompt the client logged on without answers nothing: its Cancel must not end
          // the session that came meanwhile.
          if (!logon_request_) return;
          const LogonRequest request = *logon_request_;
          DropLogonPrompt();
          std::optional<std::pair<std::string, Bytes>> given;
          if (answer.ok) {
            parts_.store.WriteText(LogonKey(), "EAccount.Text", answer.account);
            given.emplace(answer.account, cEncryptString(answer.password));
            std::fill(answer.password.begin(), answer.password.end(), '\0');
          }
          // The link that asked is gone: the answer waits for the next link's request.
          if (given && !request.failed && (request.link != parts_.server.generation() || !parts_.server.Connected())) {
            retry_credentials_ = std::move(given);
            return;
          }
          // Cancel gives an empty optional, so cAnswerLogon disconnects.
          cAnswerLogon(std::move(given), request.failed);
        });
      });
      return;
    } else {
      // No account is required, so an empty pair is sent.
      credentials.emplace(std::string(), Bytes());
    }
    cAnswerLogon(std::move(credentials), failed);
  });
}

void ServerSession::cAnswerLogon(std::optional<std::pair<std::string, Bytes>> credentials, bool failed) {
  // Any older retry is dropped first; only the refusal path sets it again.
  retry_credentials_.reset();
  if (!credentials) {
    parts_.connecting.cDisconnect();
    return;
  }
  if (failed) {
    // The server closes a link after a refusal, so the answer is kept and a new connection to the
    // current location is opened.
    retry_credentials_ = std::move(credentials);
    parts_.connecting.cConnect(parts_.state.run.CurrentLocationID);
    return;
  }
  offered_credentials_.reset();
  // An empty pair is never remembered as offered, so its refusal cannot drop real credentials.
  if (!credentials->first.empty() || !credentials->second.empty()) offered_credentials_ = credentials;
  const ClientPolicy& policy = parts_.state.policy;
  ClientRunState& run = parts_.state.run;
  // Policy makes the account the own identity, either once or on every run.
  if (policy.IdentityAccount && (run.OwnIdentity.empty() || policy.IdentityEachRun)) run.OwnIdentity = credentials->first;
  cOutLogon(credentials->first, credentials->second);
}

void ServerSession::cOutLogon(std::string_view account, std::string_view password) {
  Guarded(parts_.log, "cOutLogon", [&] {
    const ClientState& state = parts_.state;
    // Decides later whether the prompt reports a failure.
    offered_account_ = !account.empty() || !password.empty();
    TaggedRecord record = TaggedRecord::WithMessage(kMsgUserLogon);
    record.AddString(tag::kUID, state.run.OwnUID);
    record.AddString(tag::kGlobalCode, state.policy.GlobalCode);
    record.AddString(tag::kAccount, account);
    record.AddString(tag::kPassword, password);
    record.AddBoolean(tag::kApiClient, state.start.SendAndQuit);
    record.AddString(tag::kClientVersion, state.run.ProgramVersion);
    record.AddInteger(tag::kStatusMode, state.policy.StatusReceiveDisabled ? 1 : 2);
    if (const auto location = CurrentLocation()) record.AddInteger(tag::kLocationID, location->Speed);
    // The server checks a secret only in its turn and never says that the logon waits for it.
    if (offered_account_ || !state.policy.GlobalCode.empty()) {
      // LogonWaits compares this generation, so a timer that fires on a later link shows nothing.
      logon_wait_link_ = parts_.server.generation();
      logon_wait_.start();
    }
    // Under the fixed stream method the logon goes out at once; otherwise it goes under RSA after
    // the security notice is shown and the events are pumped.
    if (code() == kCipherFixedStream) {
      Send(record, kCipherFixedStream);
      return;
    }
    if (!notice_open_) {
      parts_.shell.SecurityMsgShow(kSecurityNoticeCaption, kSecurityNoticeText);
      notice_open_ = true;
    }
    PumpMessages();
    Send(record, kCipherRSA);
  });
}

void ServerSession::LogonWaits() {
  Guarded(parts_.log, "cOutLogon", [&] {
    // Shows nothing if the link changed since the wait started or if the logon is already
    // approved.
    if (logon_wait_link_ != parts_.server.generation() || approved()) return;
    HandshakeStatus(kLogonWaitStatus);
  });
}

void ServerSession::DropLogonPrompt() {
  logon_request_.reset();
  // Freed once the handler that drops it returned: it may be the prompt's own answer.
  if (logon_prompt_) logon_prompt_.release()->deleteLater();
}

void ServerSession::cInSecurity(const TaggedRecord& record) {
  Guarded(parts_.log, "cInSecurity", [&] {
    logon_wait_.stop();
    HandshakeStatus("Connected, establishing secure connection ...");
    bool any_key = false;
    CipherContext& cipher = parts_.link.cipher;
    ClientRunState& run = parts_.state.run;
    std::string uid;
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      switch (t) {
        case tag::kUID: uid.assign(value); break;
        // The copy comes before "|| any_key", so it still runs after another key was found.
        case tag::kDESKey: any_key = CopyKey(value, cipher.des) || any_key; break;
        case tag::kDES3Key: any_key = CopyKey(value, cipher.des3) || any_key; break;
        case tag::kAESKey: any_key = CopyKey(value, cipher.aes) || any_key; break;
        case tag::kRC4Key:
          // The session stream key is taken at any length, unlike the fixed-size keys.
          cipher.session_stream_key.assign(value);
          any_key = true;
          break;
        default: break;
      }
      return true;
    });
    // A new UID from the server replaces the stored one and is saved; an empty or unchanged UID
    // saves nothing.
    if (!uid.empty() && uid != run.OwnUID) {
      run.OwnUID = uid;
      parts_.identity.SaveTDIdentity();
    }
    // The secured indicator turns on only if at least one key was accepted; otherwise it stays as
    // cInConnect left it.
    if (any_key) parts_.window.ShowSecured(true);
    cOutSecurity();
  });
}

void ServerSession::cOutSecurity() {
  Guarded(parts_.log, "cOutSecurity",
          [&] { Send(TaggedRecord::WithMessage(kMsgSecurity), kCipherFixedStream); });
}

void ServerSession::CloseSecurityNotice() {
  Guarded(parts_.log, "CloseSecurityNotice", [&] {
    if (!notice_open_) return;
    notice_open_ = false;
    parts_.shell.SecurityMsgClose();
  });
}

void ServerSession::cInApproved(const TaggedRecord& record) {
  Guarded(parts_.log, "cInApproved", [&] {
    ApprovedSettings settings;
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == tag::kMessageSize) settings.MessageSize = AsBoolean(value);
      if (t == tag::kMessageSizeBytes) settings.MessageSizeBytes = AsInteger(value);
      if (t == tag::kSMTPEnable) settings.SMTPEnable = AsBoolean(value);
      return true;
    });
    // Tags missing from the record leave the ApprovedSettings defaults in place.
    approved_settings_ = settings;
    approved_ = true;
    // approved() holds only while this generation stays connected.
    approved_link_ = parts_.server.generation();
    logon_wait_.stop();
    // A logon prompt still open asks for what is no longer needed.
    DropLogonPrompt();
    retry_credentials_.reset();
    offered_credentials_.reset();
    parts_.connecting.LogonApproved();
    parts_.presence.SetLoggedOn(true);
    // The first secured logon to a location fixes the key that location's server must show.
    const std::string& location = parts_.state.run.CurrentLocationID;
    // Only the first approved secured logon at a location pins the key verified in cInConnect; an
    // empty location id stores nothing.
    if (SecuredCode(code()) && !verified_key_.empty() && !pins_.Pinned(location)) pins_.Pin(location, verified_key_);
    // A send-and-quit run stops here, with no status, presence, chat room or message requests.
    if (parts_.state.start.SendAndQuit) return;
    StatusMsg("");
    parts_.presence.cOutStatus();
    parts_.presence.cOutRequestStatus();
    // Waiting messages are requested only for a current location that has Messages set.
    if (const auto loc = CurrentLocation(); loc && loc->Messages) cOutMessageCheck();
    parts_.collaboration.cOutChatRoomGet();
  });
}

void ServerSession::cLinkDown() {
  logon_wait_.stop();
  // A step of the handshake on the status line is no longer true; what the session said of
  // the server (its key, its cipher) stays to be read.
  if (handshake_shown_) StatusMsg("");
  Guarded(parts_.log, "cLinkDown", [&] {
    parts_.presence.SetLoggedOn(false);
    parts_.collaboration.ServerLinkDown();
  });
}

bool ServerSession::approved() const {
  // Approved on link 5 and reconnected as link 6: approved() is false until a new approval, even
  // though approved_ stays true.
  return approved_ && approved_link_ == parts_.server.generation() && parts_.server.Connected();
}

void ServerSession::cInMsg(const TaggedRecord& record) {
  Guarded(parts_.log, "cInMsg", [&] { parts_.settings.cMessageDlg(record.cGetString(tag::kText)); });
}

void ServerSession::cInDisconnect(const TaggedRecord& record) {
  Guarded(parts_.log, "cInDisconnect", [&] {
    // A disconnect record without the keep-location tag keeps the location.
    const bool keep_location = record.Has(tag::kKeepLocation) ? record.cGetBoolean(tag::kKeepLocation) : true;
    if (!keep_location) parts_.state.run.CurrentLocationID.clear();
    // Turned away before its logon was approved, yet asked to keep the location: the server
    // checked nothing and wants the client back later, with the same answer, after a wait.
    if (keep_location && !approved() && parts_.server.Connected()) {
      // The offered credentials become the retry only when no retry is already waiting.
      if (offered_credentials_ && !retry_credentials_) retry_credentials_ = offered_credentials_;
      parts_.connecting.LogonRefused(std::string(kRefusedUncheckedReason));
    }
    // Closed last, so the approved() and Connected() checks above still see the open link.
    parts_.server.Close();
  });
}

void ServerSession::cInChangePassword() {
  Guarded(parts_.log, "cInChangePassword", [&] {
    parts_.windows.TFPasswordExecute([this](std::string password) {
      Guarded(parts_.log, "cInChangePassword", [&] {
        // Only the enciphered bytes leave this handler; the plain password is zeroed before
        // sending.
        const Bytes enciphered = cEncryptString(password);
        std::fill(password.begin(), password.end(), '\0');
        cOutChangePassword(enciphered);
      });
    });
  });
}

void ServerSession::cOutChangePassword(std::string_view password) {
  Guarded(parts_.log, "cOutChangePassword", [&] {
    TaggedRecord record = TaggedRecord::WithMessage(kMsgPasswordChange);
    record.AddString(tag::kPassword, password);
    Send(record, code());
  });
}

void ServerSession::cOutMessageCheck() {
  Guarded(parts_.log, "cOutMessageCheck", [&] {
    TaggedRecord record = TaggedRecord::WithMessage(kMsgMessageCheck);
    record.AddString(tag::kOwnUID, parts_.state.run.OwnUID);
    Send(record, code());
  });
}

void ServerSession::cInMessageItems(const TaggedRecord& record) {
  Guarded(parts_.log, "cInMessageItems", [&] {
    TaggedRecord get = TaggedRecord::WithMessage(kMsgMessageGet);
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      // Every kMID value in the item list goes into a single get request.
      if (t == tag::kMID) get.AddString(tag::kMID, value);
      return true;
    });
    Send(get, code());
  });
}

}  // namespace tavrel::client
