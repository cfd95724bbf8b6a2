#include "server/road/logon.h"

#include "server/road/account_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/log_writer.h"
#include "protocol/rsa_key.h"
#include "protocol/string_cipher.h"
#include "server/base/connection.h"
#include "server/base/server_codec.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/life/directory.h"
#include "server/life/life_cycle.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/pre_logon_links.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"
#include "server/transport/worker_threads.h"

namespace tavrel::server {
namespace {

using namespace logon_msg;

constexpr int kClientKeySizeCode = 2;  // 512 bits until the key itself says otherwise

bool IsBlockCipher(std::int32_t code) { return code >= kCipherDES && code <= kCipherSessionStream; }

bool SamePassword(ByteView received, ByteView stored) { return cDecryptString(received) == cDecryptString(stored); }

// A logon that names an account tries its password; any other tries the global code alone.
bool TriesAccount(bool account_required, ByteView account, ByteView password) {
  return account_required && !account.empty() && !password.empty();
}

}  // namespace

Logon::Logon(ServerContext& ctx, Directory& directory, store::SettingsTable& settings, store::ServerTables& tables,
             LogonGate& gate, std::function<void(const std::string&)> queue_change_password, LogonOptions options)
    : ctx_(ctx),
      directory_(directory),
      settings_(settings),
      tables_(tables),
      queue_change_password_(std::move(queue_change_password)),
      options_(options),
      gate_(gate) {}

std::int32_t Logon::Encrypt() const { return settings_.Snapshot()->RunningEncrypt; }

void Logon::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void Logon::Trace(std::string_view text) {
  if (ctx_.settings().Trace.load()) Log(text);
}

void Logon::LogException(std::string_view message, std::string_view routine) {
  Log(ExceptionText(message, routine));
}

bool Logon::Send(const TaggedRecord& record, const std::string& session_id, std::int32_t code) {
  return ctx_.transport().cOutStreamSession(record.bytes(), session_id, false, code, record.MessageNumber());
}

bool Logon::PeerGone(const std::string& session_id) {
  std::shared_ptr<Connection> link;
  {
    auto lock = ctx_.sessions().Lock();
    if (const TSession* session = ctx_.sessions().cSearchSession(session_id)) link = session->ServerThread;
  }
  return !link || link->Ended();
}

bool Logon::InOrder(const std::string& session_id, std::string_view name) {
  bool repeated = false;
  bool early = false;
  {
    auto lock = ctx_.sessions().Lock();
    const TSession* session = ctx_.sessions().cSearchSession(session_id);
    if (session == nullptr) return false;
    if (name == "Security") {
      early = !session->Authenticated;
      repeated = session->SecurityAck;
    } else {
      // The handshake runs once per link: a session that logged on stays the user it became.
      repeated = session->Authenticated;
      early = name == "UserLogon" && !session->Identified;
    }
  }
  if (!repeated && !early) return true;
  const std::string address = ctx_.transport().cGetSessionIP(session_id);
  if (repeated) {
    Log("Security: A repeated " + std::string(name) + " was received from " + address + " and was dropped.");
  } else {
    Log("Security: " + std::string(name) + " was received out of order from " + address + " and was refused.");
  }
  return false;
}

// ---- greeting ----

void Logon::cOutUserConnect(const std::string& session_id) {
  try {
    const std::int32_t encrypt = Encrypt();
    TaggedRecord out = TaggedRecord::WithMessage(kUserConnect);
    out.AddInteger(tag::kCipherMethod, encrypt);
    Trace("TRACE: cOutUserConnect Encrypt " + std::to_string(encrypt) + " " + session_id);
    if (IsBlockCipher(encrypt)) {
      Trace("TRACE: cOutUserConnect RSA " + session_id);
      const std::shared_ptr<const RsaKey> key = ctx_.codec().Keys().rsa;
      const Bytes public_key = key ? key->PublicKeyBytes() : Bytes{};
      Trace("TRACE: cOutUserConnect Append Signature " + session_id);
      const std::optional<Bytes> signature = public_key.empty() ? std::nullopt : key->Sign(public_key);
      if (!signature) {
        Log("Security: The server's digital certificate is invalid or corrupted");
        return;
      }
      out.AddStream(tag::kPublicKey, public_key).AddStream(tag::kKeySignature, *signature);
    }
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutUserConnect");
  }
}

void Logon::cInUserConnectRequest(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  cOutUserConnect(session_id);
}

// ---- identification ----

void Logon::cInUserIdentify(TaggedRecord& record, const std::string& session_id) {
  try {
    if (!InOrder(session_id, "Identify")) return;
    std::optional<Bytes> public_key;
    std::optional<Bytes> signature;
    bool account_logon = false;
    record.ForEachPair([&](std::int32_t tag, ByteView value) {
      if (tag == tag::kPublicKey) {
        Trace("TRACE: cInUserIdentify RSAPublicKey " + session_id);
        public_key = Bytes(value);
      } else if (tag == tag::kKeySignature) {
        Trace("TRACE: cInUserIdentify RSASignature " + session_id);
        signature = Bytes(value);
      } else if (tag == tag::kAccountLogon) {
        account_logon = AsBoolean(value);
      }
      return true;
    });

    const std::string address = ctx_.transport().cGetSessionIP(session_id);
    bool refused = false;
    std::string security_line;
    bool account_required = false;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      session->AccountLogon = account_logon;
      account_required = account_logon;
      if (public_key) {
        Trace("TRACE: cInUserIdentify Verify Public Key " + session_id);
        auto key = std::make_shared<RsaKey>();
        key->set_key_size_code(kClientKeySizeCode);
        if (!key->LoadPublicKey(*public_key)) {
          security_line = "Security: An invalid RSA public key was received from " + address;
          refused = true;
        } else {
          Trace("TRACE: cInUserIdentify Verify Signature " + session_id);
          if (!signature || signature->size() != key->modulus_bytes()) {
            // The check itself cannot run on a missing or malformed signature.
            security_line = "Security: An invalid RSA public key signature was received from " + address;
            refused = true;
          } else if (!key->Verify(*public_key, *signature)) {
            refused = true;
          } else {
            std::lock_guard cipher_lock(session->CipherLock);
            session->RSA = std::move(key);
          }
        }
      }
      session->Identified = !refused;
    }
    if (!security_line.empty()) Log(security_line);
    if (refused) {
      Trace("TRACE: cInUserIdentify cOutUserDisconnect " + session_id);
      Refuse(session_id);
      return;
    }
    Trace("TRACE: cInUserIdentify cOutUserLogon " + session_id);
    cOutUserLogon(session_id, account_required, false);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInUserIdentify");
  }
}

void Logon::cOutUserLogon(const std::string& session_id, bool account_required, bool logon_failed) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(kUserLogon);
    out.AddBoolean(tag::kAccountRequired, account_required).AddBoolean(tag::kLogonFailed, logon_failed);
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutUserLogon");
  }
}

// ---- logon ----

bool Logon::cIsGlobalCodeApproved(ByteView code) {
  try {
    const std::string& setting = settings_.Snapshot()->GlobalCode;
    if (setting.empty()) return true;
    return cDecryptString(code) == setting;
  } catch (const std::exception& e) {
    LogException(e.what(), "cIsGlobalCodeApproved");
    return false;
  }
}

std::string Logon::cSearchUserLogon(std::string_view account, ByteView password) {
  try {
    const Bytes wanted = cDecryptString(password);
    auto lock = directory_.LockUsers();
    for (const std::string& uid : directory_.cGetUsersAll()) {
      const TUser* user = directory_.cSearchUser(uid);
      if (user == nullptr || user->Password.empty() || user->Account != account) continue;
      if (cDecryptString(user->Password) == wanted) return user->UID;
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cSearchUserLogon");
  }
  return {};
}

Logon::SecretVerdict Logon::CheckSecrets(const SecretCheck& check) {
  SecretVerdict verdict;
  if (!cIsGlobalCodeApproved(check.code)) {
    verdict.refusal = "Security: An invalid global security code was received from " + check.address;
    verdict.code_approved = false;
    return verdict;
  }
  if (!check.account_required) {
    verdict.approved = true;
    verdict.accepted = std::string(check.uid);
    return verdict;
  }
  const ByteView account = check.account, password = check.password;
  if (!account.empty() && !password.empty()) {
    std::string stored_account, stored_password;
    {
      auto lock = directory_.LockUsers();
      if (const TUser* user = directory_.cSearchUser(std::string(check.uid))) {
        stored_account = user->Account;
        stored_password = user->Password;
      }
    }
    if (account == stored_account && SamePassword(password, stored_password)) {
      verdict.approved = true;
      verdict.accepted = std::string(check.uid);
    } else if (std::string found = cSearchUserLogon(account, password); !found.empty()) {
      verdict.approved = true;
      verdict.accepted = std::move(found);
    } else {
      verdict.refusal = "Security: A user attempted to logon with an invalid account " + std::string(account) +
                        " from " + check.address;
    }
  } else if (!account.empty() || !password.empty()) {
    verdict.refusal = "Security: A user attempted to logon without an account from " + check.address;
  } else {
    verdict.nothing_tried = true;
  }
  return verdict;
}

Logon::PreLogonHold::PreLogonHold(Logon& logon, const std::string& session_id) : logon_(logon) {
  if (const auto link = logon_.ctx_.sessions().cGetSessionSocket(session_id)) {
    link_id_ = link->id();
    logon_.ctx_.pre_logon_links().SetWaiting(*link_id_, true);
  }
}

Logon::PreLogonHold::~PreLogonHold() {
  if (link_id_) logon_.ctx_.pre_logon_links().SetWaiting(*link_id_, false);
}

void Logon::PreLogonHold::Settled() {
  // Logged on: the timeout is no longer this link's, even in the moment before the reader
  // notices.
  if (link_id_) logon_.ctx_.pre_logon_links().Settled(*link_id_);
  link_id_.reset();
}

std::string LogonDevice(std::string_view uid) {
  // UIDs compare without letter case.
  std::string device = "uid ";
  std::transform(uid.begin(), uid.end(), std::back_inserter(device),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return device;
}

LogonGate::Request Logon::GateRequest(const SecretCheck& check) const {
  // The PC is its UID, whichever secret it tries: the account's, or the global code alone. An
  // account tried under a global code tries the code too, whatever name it gives.
  if (TriesAccount(check.account_required, check.account, check.password)) {
    return {"account " + std::string(check.account), LogonDevice(check.uid), check.address,
            settings_.Snapshot()->GlobalCode.empty() ? std::string() : std::string("code")};
  }
  return {"code", LogonDevice(check.uid), check.address, {}};
}

bool Logon::RefusedForItsName(const SecretCheck& check, bool guarded, const std::string& session_id) {
  if (TriesAccount(check.account_required, check.account, check.password)) {
    if (FitsLogonRecord(check.account, kAccountCharacters)) return false;
    if (gate_.FailedOutside(check.address)) {
      Log("Security: A user attempted to logon with an account name not UTF-8 or longer than " +
          std::to_string(kAccountCharacters) + " characters from " + check.address);
      Log("Security: " + check.address + " access denied, invalid logon.");
    }
    TaggedRecord out = TaggedRecord::WithMessage(kUserLogon);
    out.AddBoolean(tag::kAccountRequired, true).AddBoolean(tag::kLogonFailed, true);
    SendThenClose(out, session_id);
    return true;
  }
  // Under the global code the UID is whose turn it is.
  if (!guarded || FitsLogonRecord(check.uid, kUidCharacters)) return false;
  if (gate_.FailedOutside(check.address)) {
    Log("Security: A user attempted to logon with a UID not UTF-8 or longer than " + std::to_string(kUidCharacters) +
        " characters from " + check.address);
    Log("Security: " + check.address + " access denied.");
  }
  cOutUserMsg(kAccessDeniedText, session_id);
  Refuse(session_id);
  return true;
}

std::optional<LaterStep> Logon::cInUserLogon(TaggedRecord& record, const std::string& session_id) {
  try {
    if (!InOrder(session_id, "UserLogon")) return std::nullopt;
    auto attempt = std::make_shared<Attempt>();
    Bytes version;
    std::int32_t status_mode = 0;
    bool api_client = false;
    record.ForEachPair([&](std::int32_t tag, ByteView value) {
      switch (tag) {
        case tag::kGlobalCode: attempt->code = value; break;
        case tag::kUID: attempt->uid = value; break;
        case tag::kAccount: attempt->account = value; break;
        case tag::kPassword: attempt->password = value; break;
        case tag::kApiClient: api_client = AsBoolean(value); break;
        case tag::kClientVersion: version = value; break;
        case tag::kStatusMode: status_mode = AsInteger(value); break;
        default: break;
      }
      return true;
    });
    Trace("TRACE: cInUserLogon " + session_id);

    bool account_logon = false;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return std::nullopt;
      session->ApiClient = api_client;
      session->ClientVersion = version;
      ctx_.sessions().SetStatusMode(*session, status_mode == 0 ? kStatusModeEverybody : status_mode);
      account_logon = session->AccountLogon;
      // The UID is the session's only once the logon is accepted: a refused attempt must not
      // let a session speak for the user it named.
    }
    attempt->address = ctx_.transport().cGetSessionIP(session_id);
    const auto settings = settings_.Snapshot();
    attempt->account_required = settings->UserAccounts || account_logon;
    const SecretCheck check = attempt->Check();
    // A secret is checked only in its turn, never before: a logon that gives up waiting has
    // learnt nothing, and a right secret is answered no sooner than a wrong one would be.
    attempt->guarded =
        !settings->GlobalCode.empty() || TriesAccount(check.account_required, check.account, check.password);
    if (RefusedForItsName(check, attempt->guarded, session_id)) return std::nullopt;
    if (!attempt->guarded) {
      Decide(*attempt, session_id);
      return std::nullopt;
    }
    auto alarm = std::make_shared<StepAlarm>();
    attempt->ticket = gate_.Enter(GateRequest(check), [alarm](LogonGate::Clock::time_point turn) { alarm->Ring(turn); });
    if (attempt->ticket.refused()) {
      if (attempt->ticket.first_refusal()) {
        Log("Security: " + attempt->address + " logon attempts already wait their turn; the client was asked to try "
            "again later.");
      }
      Refuse(session_id, true);
      return std::nullopt;
    }
    const auto turn = attempt->ticket.turn();
    if (turn && *turn <= LogonGate::Clock::now()) {
      Decide(*attempt, session_id);
      return std::nullopt;
    }
    if (turn) alarm->Ring(*turn);
    // Waiting for the turn is no dawdling: the pre-logon timeout leaves the link alone.
    attempt->hold.emplace(*this, session_id);
    return LaterStep{std::move(alarm), [this, attempt, session_id] {
                       try {
                         if (!ctx_.ShuttingDown() && !PeerGone(session_id)) Decide(*attempt, session_id);
                       } catch (const std::exception& e) {
                         LogException(e.what(), "cInUserLogon");
                       }
                     }};
  } catch (const std::exception& e) {
    LogException(e.what(), "cInUserLogon");
  }
  return std::nullopt;
}

void Logon::Decide(Attempt& attempt, const std::string& session_id) {
  const SecretCheck check = attempt.Check();
  const std::string& address = attempt.address;
  const SecretVerdict verdict = CheckSecrets(check);
  const bool right = TriesAccount(check.account_required, check.account, check.password) ? verdict.Accepted()
                                                                                          : verdict.code_approved;
  // Told before anything is answered: the next attempt's turn follows from it. Only a logon that
  // is approved makes its device familiar; the right code of one that gave no account is neither
  // that nor a failed guess. A failure's lines are written unless its address has failed often.
  bool say = true;
  if (!right) {
    say = attempt.guarded ? attempt.ticket.Failed() : gate_.FailedOutside(address);
  } else if (verdict.Accepted()) {
    attempt.ticket.Accepted();
  } else {
    attempt.ticket.GiveUp();
    if (!verdict.refusal.empty()) say = gate_.FailedOutside(address);
  }
  if (say && !verdict.refusal.empty()) Log(verdict.refusal);

  const bool tried_account = TriesAccount(check.account_required, check.account, check.password);
  if (!verdict.code_approved && !tried_account) {
    cOutUserMsg(kAccessDeniedText, session_id);
    if (say) Log("Security: " + address + " access denied.");
    Refuse(session_id);
    return;
  }
  if (verdict.nothing_tried) {
    // Nothing was tried: the client is asked for its account.
    cOutUserLogon(session_id, true, true);
    return;
  }
  if (!verdict.Accepted()) {
    // A wrong code under an account is answered as a wrong password is: the answer tells no
    // guesser which of the two it missed.
    if (say) Log("Security: " + address + (verdict.code_approved ? " access denied, invalid logon." : " access denied."));
    // The link closes, and the next guess needs a new link and a turn of its own.
    TaggedRecord out = TaggedRecord::WithMessage(kUserLogon);
    out.AddBoolean(tag::kAccountRequired, true).AddBoolean(tag::kLogonFailed, true);
    SendThenClose(out, session_id);
    return;
  }
  const std::string accepted = verdict.accepted;
  if (attempt.hold) attempt.hold->Settled();
  std::string principal = attempt.guarded ? GateRequest(check).principal : std::string();

  {
    auto lock = ctx_.sessions().Lock();
    TSession* session = ctx_.sessions().cSearchSession(session_id);
    if (session == nullptr) return;
    ctx_.sessions().SetClientUID(*session, accepted);
    session->LogonPrincipal = std::move(principal);
    // ApiClient is the client's own word: such a session holds no presence, so it may share
    // its user's UID, but only until its one message is taken or it falls silent too long.
    if (session->ApiClient) session->EndBy = std::chrono::steady_clock::now() + options_.send_and_quit_limit;
    session->Authenticated = true;
  }
  EndEarlierSessions(session_id, accepted);
  cOutUserSecurity(session_id, accepted);
}

void Logon::cOutUserSecurity(const std::string& session_id, const std::string& uid) {
  try {
    const std::int32_t encrypt = Encrypt();
    const ServerKeys keys = ctx_.codec().Keys();
    TaggedRecord out = TaggedRecord::WithMessage(kSecurity);
    out.AddString(tag::kUID, uid);
    switch (encrypt) {
      case kCipherDES: out.AddKey(tag::kDESKey, keys.des); break;
      case kCipherTripleDES: out.AddKey(tag::kDES3Key, keys.des3); break;
      case kCipherAES: out.AddKey(tag::kAESKey, keys.aes); break;
      case kCipherSessionStream: out.AddString(tag::kRC4Key, keys.stream_key); break;
      default: break;
    }
    Send(out, session_id, IsBlockCipher(encrypt) ? kCipherRSA : kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutUserSecurity");
  }
}

void Logon::cInUserSecurity(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    // An acknowledgement of no accepted logon approves nothing, and a session is approved once.
    if (!InOrder(session_id, "Security")) return;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr || !session->Authenticated) return;
      session->SecurityAck = true;
    }
    cOutUserApproved(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInUserSecurity");
  }
}

void Logon::cOutUserApproved(const std::string& session_id) {
  try {
    std::string uid;
    std::string principal;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      uid = session->UID;
      principal = std::exchange(session->LogonPrincipal, {});
    }
    const auto settings = settings_.Snapshot();
    TaggedRecord out = TaggedRecord::WithMessage(kApproved);
    out.AddString(tag::kApprovedEmpty, "")
        .AddBoolean(tag::kMessageSize, settings->MessageSize)
        .AddInteger(tag::kMessageSizeBytes, settings->MessageSizeBytes)
        .AddString(tag::kServerVersion, cGetVersion())
        .AddBoolean(tag::kSMTPEnable, settings->SMTPEnable);
    Send(out, session_id, settings->RunningEncrypt);
    // The client takes the UID it was accepted with for its own: that is the PC from now on. (The
    // pair's row is written meanwhile, not before the client has its answer.)
    if (!principal.empty()) gate_.Learn({principal, LogonDevice(uid), ctx_.transport().cGetSessionIP(session_id)});

    bool change_password = false;
    {
      auto lock = directory_.LockUsers();
      if (const TUser* user = directory_.cSearchUser(uid)) change_password = user->ChangePassword;
    }
    if (change_password && queue_change_password_) queue_change_password_(uid);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutUserApproved");
  }
}

// ---- notices ----

void Logon::cOutUserMsg(const std::string& text, const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(kMsg);
    out.AddString(tag::kText, text);
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutUserMsg");
  }
}

void Logon::cOutUserDisconnect(const std::string& session_id, bool keep_location) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(kUserDisconnect);
    out.AddBoolean(tag::kKeepLocation, keep_location);
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutUserDisconnect");
  }
}

void Logon::EndEarlierSessions(const std::string& session_id, const std::string& uid) {
  if (uid.empty()) return;
  struct Earlier {
    std::string session_id;
    std::string address;
    bool api_client = false;
    bool connected = false;
  };
  std::vector<Earlier> earlier;
  bool api_client = false;
  {
    auto lock = ctx_.sessions().Lock();
    SessionTable& sessions = ctx_.sessions();
    if (const TSession* mine = sessions.cSearchSession(session_id)) api_client = mine->ApiClient;
    for (const TSession* found : sessions.ClientSessionsOf(uid)) {
      const TSession& s = *found;
      if (s.Kind != kSessionClient || !s.Authenticated || CompareIdText(s.SessionID, session_id) == 0 ||
          CompareIdText(s.UID, uid) != 0 || !s.ServerThread) {
        continue;
      }
      earlier.push_back({s.SessionID, s.ServerThread->peer_address(), s.ApiClient, s.ServerThread->connected()});
    }
  }
  if (earlier.empty()) return;
  const std::string address = ctx_.transport().cGetSessionIP(session_id);
  const std::string identity = directory_.cGetUserIdentity(uid);
  for (const Earlier& e : earlier) {
    // A program that sends one message and quits shares its user's UID on purpose: it holds no
    // presence, so neither it nor the session it joins is ended; it ends after its message.
    // Every such logon is logged all the same, since the flag is the client's own word.
    const bool single = !api_client && !e.api_client;
    if (!e.connected) {
      // Its link has gone already, and its end steps (the user set offline) may be running on
      // another thread right now: they too must be over before this session announces itself.
      if (single) WaitUntilGone(e.session_id);
      continue;
    }
    if (api_client && !e.api_client && e.address == address) {
      // The user's own computer sending one message beside its running client.
      Log(identity + " (" + PrivateText(uid) + ") sends one message from " + address + " beside the running client.");
    } else {
      Log("Security: " + identity + " (" + PrivateText(uid) + ") logged on from " + address + " while online from " + e.address +
          (single ? "; the earlier session was ended." : "; the send-and-quit session ends after its message."));
    }
    if (!single) continue;
    TaggedRecord out = TaggedRecord::WithMessage(kUserDisconnect);
    out.AddBoolean(tag::kKeepLocation, false);
    SendThenClose(out, e.session_id, std::chrono::milliseconds::zero(), options_.replaced_flush_limit);
    WaitUntilGone(e.session_id);
  }
}

void Logon::WaitUntilGone(const std::string& earlier_session_id) {
  // The earlier link's end steps run before this session announces itself, so they cannot set
  // the user offline after the newcomer came online (and past the limit, they set it offline
  // only while that session is still the user's).
  const auto deadline = std::chrono::steady_clock::now() + options_.replaced_session_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      auto lock = ctx_.sessions().Lock();
      if (ctx_.sessions().cSearchSession(earlier_session_id) == nullptr) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Logon::EndAfterMessage(const std::string& session_id) {
  // Called where waiting for the record to leave would hold up other links.
  const auto end = [this, session_id] {
    TaggedRecord out = TaggedRecord::WithMessage(kUserDisconnect);
    out.AddBoolean(tag::kKeepLocation, false);
    SendThenClose(out, session_id, options_.send_and_quit_grace);
  };
  if (!ctx_.workers().Start(end)) cOutUserDisconnect(session_id, false);
}

void Logon::Refuse(const std::string& session_id, bool keep_location) {
  TaggedRecord out = TaggedRecord::WithMessage(kUserDisconnect);
  out.AddBoolean(tag::kKeepLocation, keep_location);
  SendThenClose(out, session_id);
}

void Logon::SendThenClose(const TaggedRecord& out, const std::string& session_id, std::chrono::milliseconds grace,
                          std::optional<std::chrono::milliseconds> flush_limit) {
  try {
    Transport& transport = ctx_.transport();
    const SharedPacket packet = transport.cOutStreamToStrings(out.bytes(), session_id, false, kCipherFixedStream);
    if (packet) transport.cOutStreamSession(packet, session_id, out.MessageNumber());
    // The send thread lets go of the packet once its last line is written (or dropped); only
    // then may the link close. This waits on the refused link's own thread.
    const auto deadline = std::chrono::steady_clock::now() + flush_limit.value_or(options_.disconnect_flush_limit);
    while (packet && packet.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (grace > std::chrono::milliseconds::zero()) {
      std::shared_ptr<Connection> link;
      {
        auto lock = ctx_.sessions().Lock();
        if (const TSession* session = ctx_.sessions().cSearchSession(session_id)) link = session->ServerThread;
      }
      const auto closed_by = std::chrono::steady_clock::now() + grace;
      while (link && link->connected() && std::chrono::steady_clock::now() < closed_by) {
        {
          auto lock = ctx_.sessions().Lock();
          if (ctx_.sessions().cSearchSession(session_id) == nullptr) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    auto lock = ctx_.sessions().Lock();
    if (TSession* session = ctx_.sessions().cSearchSession(session_id); session && session->ServerThread) {
      session->ServerThread->Disconnect();
    }
  } catch (const std::exception& e) {
    LogException(e.what(), out.MessageNumber() == kUserDisconnect ? "cOutUserDisconnect" : "cOutUserLogon");
  }
}

// ---- account requests ----

void Logon::cInUserQuery(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  cOutUserQuery(session_id);
}

void Logon::cOutUserQuery(const std::string& session_id) {
  try {
    const auto count = static_cast<std::int32_t>(directory_.cGetUsersByType(kUserTypeLocal).size());
    TaggedRecord out = TaggedRecord::WithMessage(kUserQuery);
    out.AddInteger(tag::kCount, count);
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutUserQuery");
  }
}

bool Logon::RegistrationRoom(std::chrono::steady_clock::time_point now) {
  // A window of a minute, sliding by its sixths: at most the bound in any minute.
  std::lock_guard guard(registrations_lock_);
  const auto sixth = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(10));
  while (!registrations_.empty() && now - registrations_.front().first >= 6 * sixth) registrations_.pop_front();
  int made = 0;
  for (const auto& [since, count] : registrations_) made += count;
  if (made >= kRegistrationsAMinute) return false;
  if (registrations_.empty() || now - registrations_.back().first >= sixth) registrations_.emplace_back(now, 0);
  ++registrations_.back().second;
  return true;
}

void Logon::cInUserRegister(TaggedRecord& record, const std::string& session_id) {
  try {
    Bytes account, password;
    record.ForEachPair([&](std::int32_t tag, ByteView value) {
      if (tag == tag::kAccount) account = value;
      else if (tag == tag::kPassword) password = value;
      return true;
    });
    const auto settings = settings_.Snapshot();
    std::string rid;
    if (settings->UsersProfile) {
      auto lock = directory_.LockProfiles();
      if (directory_.cSearchProfile(settings->UsersRID) != nullptr) rid = settings->UsersRID;
    }
    if (!settings->UserRegistrations) {
      Log(account + " new account registration not allowed, disabled in console.");
      cOutUserRegister(account, false, session_id);
      return;
    }
    const std::string address = ctx_.transport().cGetSessionIP(session_id);
    const auto refuse = [&](const std::string& line, std::string_view text) {
      if (gate_.FailedOutside(address)) Log(line);
      cOutUserMsg(std::string(text), session_id);
      cOutUserRegister(account, false, session_id);
    };
    // Each registration is paced as a stranger's logon attempt of its address.
    if (!gate_.Register(address)) {
      refuse("Security: A new account registration from " + address + " was refused: registrations and logon "
             "attempts from there come too fast.",
             kRegistrationLaterText);
      return;
    }
    // Names as a logon carries them; one that is not text is not written to the log either.
    const std::optional<std::string> folded =
        FitsLogonRecord(account, kAccountCharacters) ? FoldedAccountName(account) : std::nullopt;
    if (!folded || folded->empty()) {
      refuse("Security: A new account registration from " + address + " was refused: the name is empty, not UTF-8 "
             "or longer than " + std::to_string(kAccountCharacters) + " characters.",
             kRegistrationNameText);
      return;
    }
    const std::string uid = cCreateUniqueID();
    if (uid.empty()) throw std::runtime_error("No unique id could be made");
    // One registration at a time: two lookalikes sent at once are still one name.
    std::lock_guard one_at_a_time(register_lock_);
    std::vector<std::string> accounts;
    bool taken = false;
    {
      auto lock = directory_.LockUsers();
      // A second user of a name would share its logons: the account logon takes the first whose
      // password matches, and either could lock the other out.
      taken = directory_.HasAccount(account);
      if (!taken) {
        for (const std::string& other : directory_.cGetUsersAll()) {
          if (const TUser* user = directory_.cSearchUser(other); user != nullptr && !user->Account.empty()) {
            accounts.push_back(user->Account);
          }
        }
      }
    }
    if (taken) {
      refuse(account + " new account registration refused, an account of that name exists.", kRegistrationTakenText);
      return;
    }
    // A name a reader cannot tell from one that exists would pass for that user.
    for (const std::string& other : accounts) {
      if (FoldedName(other) != *folded) continue;
      refuse(account + " new account registration refused, it looks like the account " + other + ".",
             kRegistrationTakenText);
      return;
    }
    if (!RegistrationRoom(std::chrono::steady_clock::now())) {
      refuse("Security: A new account registration from " + address + " was refused: more than " +
                 std::to_string(kRegistrationsAMinute) + " accounts were registered in a minute.",
             kRegistrationLaterText);
      return;
    }
    {
      auto lock = directory_.LockUsers();
      if (directory_.HasAccount(account)) {
        taken = true;
      } else {
        directory_.cAddNewUser(uid, {account, password, rid, kUserTypeLocal});
      }
    }
    if (taken) {
      refuse(account + " new account registration refused, an account of that name exists.", kRegistrationTakenText);
      return;
    }
    {
      std::lock_guard guard(folded_lock_);
      folded_[account] = *folded;
    }
    Log(account + " new account registered.");
    try {
      auto use = tables_.Use(store::TableId::kUser);
      if (!use) throw std::runtime_error("The users table cannot be opened");
      const std::array<store::Field, 13> fields{{
          {"UID", uid},
          {"Status", std::string{}},
          {"Identity", std::string{}},
          {"STI", std::int64_t{kStatusOffline}},
          {"Type", std::int64_t{kUserTypeLocal}},
          {"PID", std::string{}},
          {"EMail", std::string{}},
          {"SIP", std::string{}},
          {"Version", std::string{}},
          {"RID", rid},
          {"Account", account},
          {"Password", password},
          {"ChangePassword", false},
      }};
      sqlite::Error error;
      if (!store::InsertRow(*use, store::kUserLayout, fields, error)) throw std::runtime_error(error.message);
    } catch (const std::exception& e) {
      LogException(e.what(), "cInUserRegister Write");
    }
    cOutUserRegister(account, true, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInUserRegister");
  }
}

std::string Logon::FoldedName(const std::string& account) {
  {
    std::lock_guard guard(folded_lock_);
    if (const auto found = folded_.find(account); found != folded_.end()) return found->second;
  }
  std::string folded = FoldedAccountName(account).value_or(account);
  std::lock_guard guard(folded_lock_);
  // Names of accounts since deleted or renamed are kept no longer than the next clear-out.
  if (folded_.size() >= kFoldedNamesKept) folded_.clear();
  folded_.emplace(account, folded);
  return folded;
}

void Logon::cOutUserRegister(const std::string& account, bool registered, const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(kUserRegister);
    out.AddString(tag::kAccount, account).AddBoolean(tag::kRegistered, registered);
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutUserRegister");
  }
}

// ---- password change ----

void Logon::cOutUserChangePassword(const std::string& session_id) {
  try {
    Send(TaggedRecord::WithMessage(kPasswordChange), session_id, Encrypt());
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutUserChangePassword");
  }
}

void Logon::cInUserChangePassword(TaggedRecord& record, const std::string& session_id) {
  try {
    const Bytes password = record.cGetString(tag::kPassword);
    if (password.empty()) return;
    const std::string uid = ctx_.sessions().cGetSessionUID(session_id);
    std::string identity;
    {
      auto lock = directory_.LockUsers();
      TUser* user = directory_.cSearchUser(uid);
      if (user == nullptr) return;
      user->Password = password;
      user->ChangePassword = false;
      user->Dirty = true;
      identity = directory_.cGetUserIdentity(uid);  // the users lock is re-entrant
    }
    // On the disk before it is said to be done: a crash must not bring the old password back.
    if (!directory_.cSaveTDUser(uid)) {
      Log(ExceptionText("The new password of " + identity + " could not be written yet", "cInUserChangePassword"));
    }
    Log(identity + " has changed password.");
  } catch (const std::exception& e) {
    LogException(e.what(), "cInUserChangePassword");
  }
}

void InstallLogon(ServerLife& life) {
  auto logon = std::make_shared<Logon>(life.ctx(), life.directory(), life.settings(), life.tables(), life.logon_gate(),
                                       [&life](const std::string& uid) { life.QueueChangePassword(uid); });
  life.ctx().handlers().logon = logon.get();
  life.Own(std::move(logon));
}

}  // namespace tavrel::server
