/*
 * Runs the console link: the handshake that greets a console, checks its RSA key, paces and
 * decides its logon and approves it, then the dispatch that hands each later record to the
 * administration, directory or extension handlers. A packet enters through cConsoleDispatch, which
 * opens it and handles the logon, security and identify records itself; every other number reaches
 * Route only once the session is authenticated. The handshake runs connect (greeting and watch),
 * identify (key check, then the logon request), logon (gate turn, then Decide), security
 * acknowledgement, approval. Two session sets under one lock record which consoles passed
 * identification and which wait on the gate. InstallConsole builds the admin and link objects and
 * gives both to the server life to own.
 */
#include "server/console/console_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/socket_owner.h"
#include "protocol/envelope.h"
#include "protocol/log_writer.h"
#include "protocol/rsa_key.h"
#include "protocol/string_cipher.h"
#include "server/base/connection.h"
#include "server/base/server_codec.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/console/console_admin.h"
#include "server/life/life_cycle.h"
#include "server/store/settings_table.h"
#include "server/transport/keyed_link_handshake.h"
#include "server/transport/link_deadlines.h"
#include "server/transport/pre_logon_links.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"
#include "server/transport/worker_threads.h"

namespace tavrel::server {
namespace {

namespace no = console_no;
namespace tag = console_handshake_tag;

// Where the pairs of a record begin: after its message number item.
constexpr std::size_t kRecordBody = 8;
// Given to each console's RSA key before its public key is loaded in cInConsoleIdentify.
constexpr int kConsoleKeySizeCode = 2;  // 512 bits until the key itself says otherwise
// How often the handshake watch looks again at a console waiting for its logon's turn or check.
constexpr auto kWaitingLook = std::chrono::seconds(1);

// Covers every cipher code from kCipherDES through kCipherSessionStream inclusive; only for these
// does the greeting carry the server's public key and its signature.
bool IsBlockCipher(std::int32_t code) { return code >= kCipherDES && code <= kCipherSessionStream; }

// Handlers read pairs from the body, so each routed record is first moved past its message number,
// whatever ExtractInteger already consumed.
TaggedRecord& AtBody(TaggedRecord& record) {
  record.Seek(kRecordBody);
  return record;
}

}  // namespace

bool IsLoopbackAddress(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Extensions start out pointing at the service's own default set, so Route and the pipe and chat
// senders always have a target before SetExtensions is called.
ConsoleLinkService::ConsoleLinkService(ServerContext& ctx, Directory& directory, store::SettingsTable& settings,
                                       ConsoleAdmin& admin, LogonGate& gate, ConsoleOptions options)
    : ctx_(ctx),
      directory_(directory),
      settings_(settings),
      admin_(admin),
      options_(options),
      gate_(gate),
      extensions_(&default_extensions_) {}

// Stored atomically: Route and the senders load the pointer once per call, so a swap takes effect
// from the next record on.
void ConsoleLinkService::SetExtensions(ConsoleExtensions& extensions) { extensions_.store(&extensions); }

std::int32_t ConsoleLinkService::RunningEncrypt() const { return settings_.Snapshot()->RunningEncrypt; }

void ConsoleLinkService::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void ConsoleLinkService::LogException(std::string_view message, std::string_view routine) {
  Log(ExceptionText(message, routine));
}

// The record's own message number travels with the bytes; `code` picks the cipher applied by the
// transport.
bool ConsoleLinkService::Send(const TaggedRecord& record, const std::string& session_id, std::int32_t code) {
  return ctx_.transport().cOutStreamSession(record.bytes(), session_id, false, code, record.MessageNumber());
}

// ---- handshake state ----

void ConsoleLinkService::MarkIdentified(const std::string& session_id) {
  // The identified and waiting sets share this one lock.
  std::lock_guard guard(identified_lock_);
  identified_.insert(session_id);
}

bool ConsoleLinkService::Identified(const std::string& session_id) {
  std::lock_guard guard(identified_lock_);
  return identified_.contains(session_id);
}

// Only the identified set is touched; the waiting mark is cleared by WaitingLogon's destructor.
void ConsoleLinkService::Forget(const std::string& session_id) {
  std::lock_guard guard(identified_lock_);
  if (const auto it = identified_.find(session_id); it != identified_.end()) identified_.erase(it);
}

void ConsoleLinkService::SetWaiting(const std::string& session_id, bool waiting) {
  std::lock_guard guard(identified_lock_);
  if (waiting) waiting_.insert(session_id);
  else if (const auto it = waiting_.find(session_id); it != waiting_.end()) waiting_.erase(it);
}

bool ConsoleLinkService::Waiting(const std::string& session_id) {
  std::lock_guard guard(identified_lock_);
  return waiting_.contains(session_id);
}

// Marks the session as waiting for as long as this object lives, so the handshake watch does not
// close it while the gate holds its logon.
ConsoleLinkService::WaitingLogon::WaitingLogon(ConsoleLinkService* service, std::string session_id)
    : service_(service), session_id_(std::move(session_id)) {
  service_->SetWaiting(session_id_, true);
}

ConsoleLinkService::WaitingLogon::~WaitingLogon() { service_->SetWaiting(session_id_, false); }

// Sets a deadline of handshake_timeout from now; a console still unauthenticated then is closed,
// unless it is waiting on the gate.
void ConsoleLinkService::WatchHandshake(const std::string& session_id) {
  const std::shared_ptr<Connection> socket = ctx_.sessions().cGetSessionSocket(session_id);
  if (!socket) return;
  const std::string address = socket->peer_address();
  auto check = [this, session_id](const std::shared_ptr<Connection>& link,
                                  LinkDeadlines::Clock::time_point now) -> std::optional<LinkDeadlines::Clock::time_point> {
    try {
      // Nothing is done once the session has authenticated or the server is shutting down; either
      // way the identified mark is dropped below and the watch ends.
      if (link && !ctx_.ShuttingDown() && !ctx_.sessions().cIsSessionAuthenticated(session_id)) {
        // Not while it waits for its turn or its check (which ends in its logon or its close).
        if (Waiting(session_id)) return now + kWaitingLook;
        Log("Security: " + link->peer_address() + " console logon timed out.");
        link->Disconnect();
      }
    } catch (const std::exception& e) {
      LogException(e.what(), "cOutConsoleConnect Watch");
    }
    // Reached on every path that does not reschedule, including after an exception, so the
    // identified mark never outlives the watch.
    Forget(session_id);
    return std::nullopt;
  };
  // Without a watch the link could stay forever unauthenticated: it is closed.
  if (!ctx_.link_deadlines().Watch(socket, std::chrono::steady_clock::now() + options_.handshake_timeout, std::move(check))) {
    Log("Security: " + address + " console logon timed out.");
    socket->Disconnect();
  }
}

// ---- senders ----

void ConsoleLinkService::cOutConsoleConnect(const std::string& session_id) {
  // The watch is set before anything is sent, so even a greeting that is never sent leaves a
  // deadline that closes the link.
  try {
    WatchHandshake(session_id);
    const auto settings = settings_.Snapshot();
    const std::int32_t encrypt = settings->RunningEncrypt;
    TaggedRecord out = TaggedRecord::WithMessage(no::kUserConnect);
    // Tells the console which cipher the server runs, whether a global code is set and the server
    // version.
    out.AddInteger(tag::kCipherMethod, encrypt)
        .AddBoolean(tag::kGlobalCodeSet, !settings->GlobalCode.empty())
        .AddString(tag::kServerVersion, cGetVersion());
    // With a block cipher the console needs the server's public key, signed by the server's own
    // key, to check it.
    if (IsBlockCipher(encrypt)) {
      const std::shared_ptr<const RsaKey> key = ctx_.codec().Keys().rsa;
      const Bytes public_key = key ? key->PublicKeyBytes() : Bytes{};
      if (public_key.empty()) Log("Security: The server's digital certificate is invalid or corrupted");
      const std::optional<Bytes> signature = public_key.empty() ? std::nullopt : key->Sign(public_key);
      if (!signature) Log("Security: The server's digital certificate is invalid or corrupted");
      // On a missing key or failed signature nothing is sent at all; the console gets no greeting
      // and the watch ends the link at its deadline.
      if (public_key.empty() || !signature) return;
      out.AddStream(tag::kPublicKey, public_key).AddStream(tag::kKeySignature, *signature);
    }
    // The greeting always goes with the fixed stream cipher, since no session cipher exists yet.
    Send(out, session_id, kCipherFixedStream);
    Log(ctx_.transport().cGetSessionIP(session_id) + " console has connected.");
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleConnect");
  }
}

void ConsoleLinkService::cOutConsoleLogon(const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(no::kUserLogon);
    // An account is asked for whenever console accounts are on, or when the kernel does not show
    // the console as root's or the server's own user.
    out.AddBoolean(tag::kAccountRequired,
                   settings_.Snapshot()->ConsoleAccounts ||
                       OriginOf(session_id, ctx_.transport().cGetSessionIP(session_id)) != Origin::kTrusted);
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleLogon");
  }
}

void ConsoleLinkService::cOutConsoleSecurity(const std::string& session_id) {
  try {
    const std::int32_t encrypt = RunningEncrypt();
    // The security record goes under the cipher SecurityCipher picks for the running method;
    // approval follows only after the console acknowledges it.
    Send(SecurityRecord(ctx_, no::kSecurity, encrypt), session_id, SecurityCipher(encrypt));
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleSecurity");
  }
}

void ConsoleLinkService::cOutConsoleApproved(const std::string& session_id) {
  try {
    // Approval is the first message sent under the running cipher itself rather than the fixed
    // stream.
    Send(TaggedRecord::WithMessage(no::kApproved), session_id, RunningEncrypt());
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleApproved");
  }
}

void ConsoleLinkService::cOutConsoleMsg(const std::string& text, const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(no::kMsg);
    out.AddString(tag::kText, text);
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleMsg");
  }
}

void ConsoleLinkService::cOutConsoleDisconnect(const std::string& session_id) {
  try {
    Send(TaggedRecord::WithMessage(no::kUserDisconnect), session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleDisconnect");
  }
}

// Sends a disconnect and closes the link only after the send thread has written or dropped it, so
// the console sees why it was dropped.
void ConsoleLinkService::Refuse(const std::string& session_id) {
  try {
    Forget(session_id);
    Transport& transport = ctx_.transport();
    const TaggedRecord out = TaggedRecord::WithMessage(no::kUserDisconnect);
    // The packet is built here rather than through Send so this method keeps a reference and can
    // watch it being released.
    const SharedPacket packet = transport.cOutStreamToStrings(out.bytes(), session_id, false, kCipherFixedStream);
    if (packet) transport.cOutStreamSession(packet, session_id, no::kUserDisconnect);
    // The send thread lets go of the packet once its last line is written (or dropped); only
    // then may the link close. This waits on the refused console's own thread.
    const auto deadline = std::chrono::steady_clock::now() + options_.disconnect_flush_limit;
    // A use count of 1 means only this method still holds the packet. The poll every 2 ms is
    // bounded by disconnect_flush_limit, after which the link closes anyway.
    while (packet && packet.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (const auto socket = ctx_.sessions().cGetSessionSocket(session_id)) socket->Disconnect();
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleDisconnect");
  }
}

void ConsoleLinkService::cOutConsolePipesAll() {
  try {
    extensions_.load()->cOutConsolePipesAll();
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsolePipesAll");
  }
}

void ConsoleLinkService::cOutConsoleChatsAll() {
  try {
    extensions_.load()->cOutConsoleChatsAll();
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleChatsAll");
  }
}

void ConsoleLinkService::cOutConsoleUserAll(const std::string& uid) {
  try {
    // Only consoles whose logon was approved see users.
    std::vector<std::string> approved;
    // The sessions lock is taken afresh for each console, so the list is read without holding the
    // lock across the whole loop or across the send.
    for (const std::string& id : ctx_.sessions().cGetSessionsByType(kSessionConsole)) {
      auto lock = ctx_.sessions().Lock();
      const TSession* session = ctx_.sessions().cSearchSession(id);
      // Authenticated alone is not enough: the console must also have acknowledged the security
      // record.
      if (session != nullptr && session->Authenticated && session->SecurityAck) approved.push_back(id);
    }
    admin_.cOutConsoleUser(uid, approved);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleUserAll");
  }
}

// ---- handshake ----

void ConsoleLinkService::cInConsoleIdentify(TaggedRecord& record, const std::string& session_id) {
  try {
    std::optional<Bytes> public_key;
    std::optional<Bytes> signature;
    // Only the public key and signature tags are kept; a repeated tag leaves its last value.
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == tag::kPublicKey) public_key = Bytes(value);
      else if (t == tag::kKeySignature) signature = Bytes(value);
      // ConsoleVersion (115) is not used.
      return true;
    });

    const std::string address = ctx_.transport().cGetSessionIP(session_id);
    bool failed = false;
    std::vector<std::string> lines;
    {
      // The key is checked and stored under the sessions lock; the log lines are collected and
      // written only after the lock is released.
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      // When no key tag was sent, nothing here fails, so the console is marked identified and goes
      // on to the logon request.
      if (public_key) {
        auto key = std::make_shared<RsaKey>();
        key->set_key_size_code(kConsoleKeySizeCode);
        const bool loaded = key->LoadPublicKey(*public_key);
        if (!loaded) {
          lines.push_back("Security: An invalid RSA public key was received from " + address);
          failed = true;
        }
        // The signature check runs on its own: without a loaded key it cannot run at all.
        if (!loaded || !signature || signature->size() != key->modulus_bytes()) {
          lines.push_back("Security: An invalid RSA public key signature was received from " + address);
          failed = true;
        } else if (!key->Verify(*public_key, *signature)) {
          failed = true;
        }
        if (!failed) {
          // The key is swapped in under the session's cipher lock so users of the session cipher
          // see either no key or the whole new one.
          std::lock_guard cipher_lock(session->CipherLock);
          session->RSA = std::move(key);
        }
      }
    }
    for (const std::string& line : lines) Log(line);
    if (failed) {
      Refuse(session_id);
      return;
    }
    MarkIdentified(session_id);
    cOutConsoleLogon(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleIdentify");
  }
}

ConsoleLinkService::Origin ConsoleLinkService::OriginOf(const std::string& session_id, const std::string& address,
                                                       std::optional<uid_t>* owner_out) {
  const std::shared_ptr<Connection> link = ctx_.sessions().cGetSessionSocket(session_id);
  // The owner of the very socket at the far end of this connection: any user of this machine
  // can reach the console port, through loopback or through a LAN address.
  std::optional<uid_t> owner;
  // TcpPeerOwner yields a uid only when the peer socket belongs to a process on this machine;
  // otherwise the owner stays empty.
  if (link) owner = platform::TcpPeerOwner(link->fd());
  if (owner_out != nullptr) *owner_out = owner;
  const bool local = owner.has_value();
  if (!IsLoopbackAddress(address)) return local ? Origin::kOwnLanAddress : Origin::kElsewhere;
  if (!local) return Origin::kUnknownOwner;
  const uid_t uid = owner.value_or(0);
  return uid == 0 || uid == ::geteuid() ? Origin::kTrusted : Origin::kOtherLocalUser;
}

// The first account of that exact name decides: it must have the console right and a password that
// decrypts to the same bytes as the one sent. No such account, or any exception, gives false.
bool ConsoleLinkService::cSearchConsoleLogon(std::string_view account, ByteView password) {
  try {
    const Bytes wanted = cDecryptString(password);
    // The copy is taken under the accounts lock, in list order.
    for (const TSysAccount& entry : directory_.AccountsCopy()) {
      if (entry.Account != account) continue;
      return entry.Console && cDecryptString(entry.Password) == wanted;
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cSearchConsoleLogon");
  }
  return false;
}

std::optional<LaterStep> ConsoleLinkService::cInConsoleLogon(TaggedRecord& record, const std::string& session_id) {
  try {
    // Shared because the later step and the gate alarm both keep it until Decide runs or the step
    // is dropped.
    auto attempt = std::make_shared<Attempt>();
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == tag::kAccount) attempt->account = value;
      else if (t == tag::kPassword) attempt->password = value;
      return true;
    });
    // A logon counts only after the console's key has passed its check.
    if (!Identified(session_id)) return std::nullopt;

    attempt->address = ctx_.transport().cGetSessionIP(session_id);
    attempt->console_accounts = settings_.Snapshot()->ConsoleAccounts;
    std::optional<uid_t> owner;
    attempt->origin = OriginOf(session_id, attempt->address, &owner);
    // An account counts only when both name and password are non-empty; a name without a password
    // is treated as no account.
    const bool has_account = !attempt->account.empty() && !attempt->password.empty();
    if (has_account && !FitsLogonRecord(attempt->account, kAccountCharacters)) {
      // No account has such a name: refused before the gate, which keeps nothing of it.
      if (gate_.FailedOutside(attempt->address)) {
        Log("Security: A user attempted to console logon with an account name not UTF-8 or longer than " +
            std::to_string(kAccountCharacters) + " characters from " + attempt->address);
        Log("Security: " + attempt->address + " access denied.");
      }
      cOutConsoleMsg(kConsoleAccessDeniedText, session_id);
      Refuse(session_id);
      return std::nullopt;
    }
    // Decide is called with no ticket, which it treats as accepted; any account sent is not
    // checked on this path.
    if (!attempt->console_accounts && attempt->origin == Origin::kTrusted) {
      // Root's or the server's own account's console, on the kernel's word: no secret to check,
      // and no one's turn to wait for.
      Log("Security: A console of this machine's administrator logged on without an account from " +
          attempt->address + ".");
      Decide(*attempt, session_id);
      return std::nullopt;
    }
    // A user of this machine is paced as that user, wherever its other users fail.
    const std::string from = owner ? "local user " + std::to_string(*owner) : attempt->address;
    const std::shared_ptr<Connection> link = ctx_.sessions().cGetSessionSocket(session_id);
    if (!link) return std::nullopt;
    // Until the logon is decided, waiting for its turn first or not.
    attempt->waiting.emplace(this, session_id);
    auto alarm = std::make_shared<StepAlarm>();
    // The gate paces by the account name when one was sent, so guesses at one account wait
    // together whatever their source.
    attempt->ticket = gate_.Enter({has_account ? "console " + std::string(attempt->account) : "console", {}, from},
                                  [alarm](LogonGate::Clock::time_point turn) { alarm->Ring(turn); });
    if (attempt->ticket->refused()) {
      // Only the first refusal of a run is logged; later ones refuse silently.
      if (attempt->ticket->first_refusal()) {
        Log("Security: " + attempt->address +
            " console logon attempts already wait their turn; the console was asked to try again later.");
      }
      Refuse(session_id);
      return std::nullopt;
    }
    // Decide runs when the gate's turn comes; the step is dropped if the server shuts down or the
    // link ends first, which releases the attempt.
    auto step = AtTurn(
        attempt->ticket->turn(), std::move(alarm), [this, attempt, session_id] { Decide(*attempt, session_id); },
        [this, link] { return ctx_.ShuttingDown() || link->Ended(); });
    // While the step is pending the link is held among the pre-logon links.
    if (step) attempt->hold.emplace(ctx_.pre_logon_links(), link->id());
    return step;
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleLogon");
  }
  return std::nullopt;
}

// Branches are tried in order and the first match decides. With console accounts off, a console
// from elsewhere is refused even with a valid account; from the LAN address or another local user,
// it is refused only when it sent no account, and otherwise falls to the account check. With
// console accounts on, only the account check can accept.
void ConsoleLinkService::Decide(Attempt& attempt, const std::string& session_id) {
  try {
    const std::string& address = attempt.address;
    const std::string account(attempt.account);
    const bool has_account = !attempt.account.empty() && !attempt.password.empty();
    bool accepted = false;
    const char* denial = kConsoleAccessDeniedText;
    // What was refused, said unless the address has failed often of late.
    std::string refusal;
    const auto deny = [&](std::string line) { refusal = std::move(line); };
    // No ticket only comes from the trusted path in cInConsoleLogon, which needs no account.
    if (!attempt.ticket) {
      accepted = true;
    } else if (!attempt.console_accounts && attempt.origin == Origin::kElsewhere) {
      // Without console accounts only this machine may administer the server.
      deny("Security: A console attempted to logon without an account from " + address +
           ", which is not a local address.");
    } else if (!attempt.console_accounts && !has_account && attempt.origin == Origin::kOwnLanAddress) {
      // Trust without an account goes by loopback only: the LAN address is anyone's to use.
      deny("Security: A console of this machine attempted to logon without an account from its LAN address " +
           address + "; only 127.0.0.1 is trusted.");
      // Only this case gets its own text sent to the console; every other refusal sends the
      // general access denied text.
      denial = kConsoleLocalOnlyText;
    } else if (!attempt.console_accounts && !has_account && attempt.origin == Origin::kUnknownOwner) {
      deny("Security: A local console attempted to logon without an account from " + address +
           ", and its user could not be known.");
    } else if (!attempt.console_accounts && !has_account) {
      deny("Security: A console of another local user attempted to logon without an account from " + address);
    } else if (has_account) {
      accepted = cSearchConsoleLogon(attempt.account, attempt.password);
      if (!accepted) deny("Security: A user attempted to console logon with an invalid account " + account + " from " + address);
    } else {
      deny("Security: A user attempted to console logon without an account from " + address);
    }

    if (!accepted) {
      // The next guess of the account, or from this user or address, waits longer.
      const bool say = attempt.ticket->Failed();
      // The waiting mark is cleared before the refusal, so the watch no longer spares this
      // console.
      attempt.waiting.reset();
      cOutConsoleMsg(denial, session_id);
      if (say) {
        Log(refusal);
        Log("Security: " + address + " access denied.");
      }
      Refuse(session_id);
      return;
    }
    if (attempt.ticket) attempt.ticket->Succeeded();
    // The identified mark is only needed until the logon is decided.
    Forget(session_id);
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      // Set under the sessions lock; from now on the watch stops and dispatch routes
      // administration records.
      session->Authenticated = true;
    }
    cOutConsoleSecurity(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleLogon");
  }
}

void ConsoleLinkService::cInConsoleSecurity(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      // An acknowledgement of no accepted logon approves nothing.
      if (session == nullptr || !session->Authenticated) return;
      session->SecurityAck = true;
    }
    cOutConsoleApproved(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleSecurity");
  }
}

// ---- dispatch ----

void ConsoleLinkService::Route(std::int32_t number, TaggedRecord& record, const std::string& session_id) {
  // Loaded once, so one record goes to one extension set even if SetExtensions runs meanwhile.
  ConsoleExtensions& ext = *extensions_.load();
  switch (number) {
    case no::kUserAdd: admin_.cInConsoleUserAdd(AtBody(record), session_id); break;
    case no::kUserEdit: admin_.cInConsoleUserEdit(AtBody(record), session_id); break;
    case no::kPipeGet: ext.cInConsolePipeGet(AtBody(record), session_id); break;
    case no::kPipeSet: ext.cInConsolePipeSet(AtBody(record), session_id); break;
    case no::kPipeDelete: ext.cInConsolePipeDelete(AtBody(record), session_id); break;
    case no::kPipeGraphTraffic: ext.cInConsolePipeGraphTraffic(AtBody(record), session_id); break;
    case no::kGroupsAdd: admin_.cInConsoleGroupsAdd(AtBody(record), session_id); break;
    case no::kGroupsDelete: admin_.cInConsoleGroupsDelete(AtBody(record), session_id); break;
    case no::kGroupsRename: admin_.cInConsoleGroupsRename(AtBody(record), session_id); break;
    case no::kProfilesGet: directory_.cInConsoleProfilesGet(AtBody(record), session_id); break;
    case no::kProfileSet: directory_.cInConsoleProfileSet(AtBody(record), session_id); break;
    case no::kProfileDelete: directory_.cInConsoleProfileDelete(AtBody(record), session_id); break;
    case no::kUsersGroupsGet: admin_.cInConsoleUsersGroupsGet(AtBody(record), session_id); break;
    case no::kUserProfile: directory_.cInConsoleUserProfile(AtBody(record), session_id); break;
    case no::kUserDelete: admin_.cInConsoleUserDelete(AtBody(record), session_id); break;
    case no::kSettingGet: admin_.cInConsoleSettingGet(AtBody(record), session_id); break;
    case no::kSettingSet: admin_.cInConsoleSettingSet(AtBody(record), session_id); break;
    case no::kAccountsGet: admin_.cInConsoleAccountsGet(AtBody(record), session_id); break;
    case no::kAccountsSet: admin_.cInConsoleAccountsSet(AtBody(record), session_id); break;
    case no::kChatsGet: ext.cInConsoleChatsGet(AtBody(record), session_id); break;
    case no::kChatDelete: ext.cInConsoleChatDelete(AtBody(record), session_id); break;
    case no::kChatModerator: ext.cInConsoleChatModeratorSet(AtBody(record), session_id); break;
    case no::kChatContentGet: ext.cInConsoleChatContentGet(AtBody(record), session_id); break;
    // SessionAck (5) and every other number are ignored.
    default: break;
  }
}

// Returns a later step only for a logon record that must wait its gate turn; every other record is
// handled before return.
std::optional<LaterStep> ConsoleLinkService::cConsoleDispatch(ByteView packet, const std::string& session_id) {
  if (packet.empty()) return std::nullopt;
  std::optional<LaterStep> later;
  try {
    Bytes stream;
    // OpenLinkPacket checks the sum and decrypts into `stream`; only kOpened goes on, and only a
    // bad sum is logged.
    const LinkPacket opened = OpenLinkPacket(packet, stream, [this](Bytes& bytes, std::int32_t marker) {
      return ctx_.codec().cDecryptNetSum(bytes, marker);
    });
    if (opened == LinkPacket::kBadSum) {
      Log("cConsoleDispatch CRC32 check failed, indicates server processing or poor line conditions.");
    }
    if (opened != LinkPacket::kOpened) return std::nullopt;

    TaggedRecord record(std::move(stream));
    const std::int32_t number = record.ExtractInteger();
    // Session acknowledgements are never traced, so tracing does not log every keep-alive.
    const bool trace = ctx_.settings().Trace.load() && number != no::kSessionAck;
    if (trace) Log("TRACE: cConsoleDispatch " + std::to_string(number) + " " + session_id);
    switch (number) {
      // The three handshake records are handled without the authentication check; each handler
      // does its own state checks.
      case no::kUserLogon: later = cInConsoleLogon(AtBody(record), session_id); break;
      case no::kSecurity: cInConsoleSecurity(AtBody(record), session_id); break;
      case no::kIdentify: cInConsoleIdentify(AtBody(record), session_id); break;
      default:
        // Administration only for a console whose logon was accepted; silently dropped before.
        if (ctx_.sessions().cIsSessionAuthenticated(session_id)) Route(number, record, session_id);
        break;
    }
    if (trace) Log("TRACE: cConsoleDispatched " + std::to_string(number) + " " + session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cConsoleDispatch");
  }
  return later;
}

// ---- composition ----

ConsoleLinkService& InstallConsole(ServerLife& life, ConsoleOptions options) {
  // The admin's audit callback captures the server life by reference, so it must not outlive that
  // life.
  auto admin = std::make_shared<ConsoleAdmin>(life.ctx(), life.directory(), life.settings(), life.tables(),
                                              life.data(), [&life] { life.timer().SetDialAudit(); });
  auto link = std::make_shared<ConsoleLinkService>(life.ctx(), life.directory(), life.settings(), *admin,
                                                   life.logon_gate(), options);
  // Registered as the console handler before ownership moves, since the raw pointer stays valid
  // while the life owns the link.
  life.ctx().handlers().console = link.get();
  ConsoleLinkService& installed = *link;
  life.Own(std::move(admin));
  life.Own(std::move(link));
  // The returned reference stays valid for as long as the server life keeps what it owns.
  return installed;
}

}  // namespace tavrel::server
