/*
 * Keeps the server's outbound audit and reporting link. It dials the configured audit address,
 * answers the handshake records, forwards reported records, and otherwise stores them in the audit
 * queue table to replay on request. cConnectOutAudits finds or creates the audit session and its
 * single client thread, whose body cOutAuditNewConnect resets the session and runs the
 * connection's intake, which delivers records to cOutAuditDispatch. Dispatch routes each record by
 * its message number; the logon, security and approved handlers advance step_ in that order, and
 * approval needs all of them on the same connection. InstallAudit registers the service and chains
 * its tasks in front of the existing ones.
 */
#include "server/links/audit_link.h"

#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/date_time.h"
#include "protocol/envelope.h"
#include "protocol/log_writer.h"
#include "server/base/connection.h"
#include "server/base/server_codec.h"
#include "server/base/server_log.h"
#include "server/base/server_settings.h"
#include "server/base/session_table.h"
#include "server/base/system_utils.h"
#include "server/life/life_cycle.h"
#include "server/links/pipe_link.h"
#include "server/store/key_store.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/intake_dispatch.h"
#include "server/transport/keyed_link_handshake.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"

namespace tavrel::server {
namespace {

using namespace audit_msg;
using store::TableId;

// Where the pairs of a record begin: after its message number item.
constexpr std::size_t kRecordBody = 8;
// PipeState values: approved after a valid kAuditApproved; down on creation, on each new
// connection and after disconnect.
constexpr int kPipeStateApproved = 1, kPipeStateDown = 2;
// The tags under which the public key and its signature travel in identify records, both read and
// written.
constexpr KeyTags kKeyTags{tag::kPublicKey, tag::kKeySignature};
// The queue table is closed (and reopened by its next use) every this many rows.
constexpr std::int64_t kQueueCloseEvery = 100;
// During a replay, the remaining count is logged each time it reaches a multiple of this, for
// example at 300, 200 and 100.
constexpr std::int64_t kReplayCountEvery = 100;
// How often WaitWritten checks whether the session's send queue has drained.
constexpr std::chrono::milliseconds kWrittenPoll{5};

// Skips the message number so handlers read pairs from the body, and returns the same record to
// pass on.
TaggedRecord& AtBody(TaggedRecord& record) {
  record.Seek(kRecordBody);
  return record;
}

// Inclusive at both ends: InRange(499, 400, 499) is true.
bool InRange(std::int32_t n, std::int32_t low, std::int32_t high) { return n >= low && n <= high; }

}  // namespace

// ---- the report filter ----

AuditReportSwitches ReportSwitchesOf(const store::ServerSettings& s) {
  // Aggregate order follows AuditReportSwitches: message, chat, admin, remote, app_share, voice.
  return AuditReportSwitches{s.AuditMessage, s.AuditChat, s.AuditAdmin, s.AuditRemote, s.AuditAppShare, s.AuditVoice};
}

// kStatus is always reported. Any other number is reported only when its switch is on and it falls
// in that switch's ranges: 950 with chat on is reported, 903 never is through chat, and 105 is
// reported with admin on. Numbers outside every range are never reported.
bool IsAuditReported(std::int32_t n, const AuditReportSwitches& s) {
  if (n == kStatus) return true;
  if (s.message && (InRange(n, 400, 499) || n == kMessage)) return true;
  if (s.chat && InRange(n, 900, 999) && n != 903) return true;
  if (s.admin && (InRange(n, 1400, 1699) || InRange(n, 102, 106))) return true;
  if (s.remote && (InRange(n, 1700, 1799) || InRange(n, 108, 110) || InRange(n, 112, 114))) return true;
  if (s.app_share && InRange(n, 1800, 1899)) return true;
  if (s.voice && InRange(n, 1900, 1999)) return true;
  return false;
}

// ---- the service ----

AuditLinkService::AuditLinkService(ServerContext& ctx, store::SettingsTable& settings, store::ServerTables& tables,
                                   std::function<void()> prepare_certificate, AuditOptions options)
    : ctx_(ctx),
      settings_(settings),
      tables_(tables),
      prepare_certificate_(std::move(prepare_certificate)),
      options_(std::move(options)) {}

AuditLinkService::~AuditLinkService() { EndClientThread(); }

// A fresh snapshot on each call, so changed settings apply to the next record handled.
std::shared_ptr<const store::ServerSettings> AuditLinkService::Settings() const { return settings_.Snapshot(); }

std::int32_t AuditLinkService::Encrypt() const { return Settings()->RunningEncrypt; }

std::string AuditLinkService::Name() const { return Settings()->AuditName; }

// options_.now, when set, supplies the time in place of the current date-time.
double AuditLinkService::Now() const { return options_.now ? options_.now() : NowAsDateTime(); }

void AuditLinkService::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void AuditLinkService::LogException(std::string_view message, std::string_view routine) {
  Log(ExceptionText(message, routine));
}

// The transport's send result is returned; the logon and security steps advance step_ only when it
// is true.
bool AuditLinkService::Send(const TaggedRecord& record, const std::string& session_id, std::int32_t code) {
  return ctx_.transport().cOutStreamSession(record.bytes(), session_id, false, code, record.MessageNumber());
}

// The first audit session listed, or empty when there is none, in which case cConnectOutAudits
// creates one.
std::string AuditLinkService::SessionID() {
  const auto ids = ctx_.sessions().cGetSessionsByType(kSessionAudit);
  return ids.empty() ? std::string{} : ids.front();
}

// ---- the client thread ----

std::shared_ptr<TClientThread> AuditLinkService::ThreadOf(const std::string& session_id, bool make) {
  TSession* session = ctx_.sessions().cSearchSession(session_id);
  if (session == nullptr) return nullptr;
  std::lock_guard guard(thread_lock_);
  if (thread_ && !thread_->Finished()) {
    session->ClientThread = thread_;
    return thread_;
  }
  if (!make || thread_ended_) return nullptr;
  if (thread_) thread_->Join();
  // The thread's body serves the connection through cOutAuditNewConnect; the flag it returns turns
  // false once the server is shutting down.
  thread_ = std::make_shared<TClientThread>(session_id, [this](const std::string& id) {
    cOutAuditNewConnect(id);
    return !ctx_.ShuttingDown();
  });
  session->ClientThread = thread_;
  return thread_;
}

void AuditLinkService::EndClientThread() {
  std::shared_ptr<TClientThread> thread;
  {
    std::lock_guard guard(thread_lock_);
    // Set before the thread is taken, so ThreadOf can never make a new one afterwards. Terminate
    // and Join run outside thread_lock_, so the ending thread can still enter ThreadOf.
    thread_ended_ = true;
    thread.swap(thread_);
  }
  if (!thread) return;
  thread->Terminate();
  thread->Join();
}

// ---- dialling ----

void AuditLinkService::cConnectOutAudits() {
  try {
    // Called repeatedly, and does nothing while audit is off or the server is shutting down.
    if (ctx_.ShuttingDown() || !Settings()->AuditEnable) return;
    std::string id;
    bool dial = false;
    {
      // Finding or creating the session and its thread under the session lock keeps two calls from
      // both creating one. The dial itself happens after the lock is released, since it can wait
      // up to connect_timeout.
      auto lock = ctx_.sessions().Lock();
      id = SessionID();
      if (id.empty()) {
        id = cCreateUniqueID();
        TSession* session = ctx_.sessions().cAddSession(id);
        if (session == nullptr) return;
        ctx_.sessions().SetKind(*session, kSessionAudit);
        session->SessionID = id;
        // A new session is down until a handshake approves it.
        session->PipeState = kPipeStateDown;
      }
      const auto thread = ThreadOf(id, true);
      if (!thread) return;
      const auto client = thread->TcpClient();
      // Dials only when no client is connected and no link is being served; link_running_ covers
      // the span from a successful dial until cOutAuditNewConnect returns.
      dial = !(client && client->connected()) && !link_running_.load();
    }
    if (dial) cConnectOutAudit(id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cConnectOutAudits");
  }
}

void AuditLinkService::cConnectOutAudit(const std::string& session_id) {
  try {
    std::shared_ptr<TClientThread> thread;
    {
      auto lock = ctx_.sessions().Lock();
      thread = ThreadOf(session_id, false);
    }
    if (!thread) return;
    const auto settings = Settings();
    const std::string& address = settings->AuditIP;
    Log("The server is attempting to establish an audit and reporting connection from " + settings->AuditName +
        " to " + address);
    // kDefaultAuditPort is passed for an address that gives no port of its own.
    const DialTarget target = SplitDialAddress(address, kDefaultAuditPort);
    const DialResult dialled = DialTcp(target.host, target.port, options_.connect_timeout);
    // A failed dial closes the thread's client and logs the socket error text; the next
    // cConnectOutAudits tries again.
    if (dialled.fd < 0) {
      thread->CloseClient();
      Log(settings->AuditName + " audit and reporting connection unable to connect to " + address + " [" +
          cGetWinsockText(dialled.error) + "]");
      return;
    }
    auto client = ctx_.transport().MakeConnection(dialled.fd, dialled.peer_address, target.port);
    // A connection made during shutdown is dropped before the thread can run on it.
    if (ctx_.ShuttingDown()) {
      client->Disconnect();
      return;
    }
    // Marked before the thread runs, so the next turn cannot dial over this link.
    link_running_.store(true);
    thread->Resume(std::move(client));
  } catch (const std::exception& e) {
    LogException(e.what(), "cConnectOutAudit");
  }
}

void AuditLinkService::cOutAuditNewConnect(const std::string& session_id) {
  // Clears link_running_ on every way out, early returns and exceptions included, so a later
  // cConnectOutAudits may dial again.
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag.store(false); }
  } running{link_running_};
  try {
    link_running_.store(true);
    std::shared_ptr<Connection> client;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      if (const auto thread = ThreadOf(session_id, false)) client = thread->TcpClient();
      if (!client) return;
      // A new connection is approved by its own handshake, never by the last one's.
      ResetPeerState(*session);
      session->Active = false;
      session->PipeState = kPipeStateDown;
      session->Connected = true;
    }
    {
      std::lock_guard guard(step_lock_);
      // step_ starts over with each connection, so approval needs a fresh logon and security
      // exchange on this link.
      step_ = Step::kNone;
    }
    Log("The server is attempting to authenticate the audit and reporting connection to " + Settings()->AuditIP);
    ctx_.transport().cOutSessionAck(session_id);
    ctx_.intake().cThreadProcess(client, session_id, kSessionAudit);
    // During shutdown, the session is not reset and nothing is logged or disconnected here.
    if (ctx_.ShuttingDown()) return;
    Log(Name() + " audit and reporting has disconnected.");
    {
      auto lock = ctx_.sessions().Lock();
      if (TSession* session = ctx_.sessions().cSearchSession(session_id)) {
        session->Connected = false;
        session->Active = false;
        session->SecurityAck = false;
        session->PipeState = kPipeStateDown;
      }
    }
    // As in CloseLink, the send thread is removed before the client is disconnected.
    ctx_.transport().cDeleteSocketThread(session_id);
    client->Disconnect();
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutAuditNewConnect");
  }
}

void AuditLinkService::CloseLink(const std::string& session_id) {
  std::shared_ptr<Connection> client;
  {
    auto lock = ctx_.sessions().Lock();
    if (const auto thread = ThreadOf(session_id, false)) client = thread->TcpClient();
  }
  // Nothing to close without a thread, a client or a live connection.
  if (!client || !client->connected()) return;
  // The send thread goes first: once the client is closed its link can no longer be found.
  ctx_.transport().cDeleteSocketThread(session_id);
  client->Disconnect();
}

void AuditLinkService::cDisconnectOutAudits() {
  try {
    for (const std::string& id : ctx_.sessions().cGetSessionsByType(kSessionAudit)) CloseLink(id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cDisconnectOutAudits");
  }
}

// ---- dispatch ----

void AuditLinkService::cOutAuditDispatch(ByteView packet, const std::string& session_id) {
  try {
    Bytes stream;
    // The packet is opened for this session; a bad checksum is logged, and any other result that
    // is not kOpened drops the packet silently.
    const LinkPacket opened = OpenSessionPacket(ctx_, packet, session_id, stream);
    if (opened == LinkPacket::kBadSum) {
      Log("cOutAuditDispatch CRC32 check failed, indicates server processing or poor line conditions");
    }
    if (opened != LinkPacket::kOpened) return;

    TaggedRecord record(std::move(stream));
    const std::int32_t number = record.ExtractInteger();
    const bool trace = ctx_.settings().Trace.load() && number != kSessionAck;
    const std::string tail = " " + std::to_string(number) + " " + session_id;
    if (trace) Log("TRACE: cOutAuditDispatch" + tail);
    // Records that arrive during shutdown are read and traced but not routed.
    if (!ctx_.ShuttingDown()) Route(number, record, session_id);
    if (trace) Log("TRACE: cOutAuditDispatched" + tail);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutAuditDispatch");
  }
}

// Numbers not listed are ignored; each handler gets the record positioned at its body.
void AuditLinkService::Route(std::int32_t number, TaggedRecord& record, const std::string& session_id) {
  switch (number) {
    case kAuditMsg: cInOutAuditMsg(AtBody(record), session_id); break;
    case kAuditConnect: cInOutAuditConnect(AtBody(record), session_id); break;
    case kAuditDisconnect: cInOutAuditDisconnect(AtBody(record), session_id); break;
    case kAuditLogon: cInOutAuditLogon(AtBody(record), session_id); break;
    case kAuditApproved: cInOutAuditApproved(AtBody(record), session_id); break;
    case kAuditSecurity: cInOutAuditSecurity(AtBody(record), session_id); break;
    case kAuditIdentify: cInOutAuditIdentify(AtBody(record), session_id); break;
    case kAuditQueueRequest: cInOutAuditQueueRequest(AtBody(record), session_id); break;
    default: break;
  }
}

// ---- handshake ----

void AuditLinkService::cInOutAuditConnect(TaggedRecord& record, const std::string& session_id) {
  try {
    // The cipher the audit server announced is stored in the session before we answer with our
    // name and cipher. Each side's cipher is logged when CipherLineText returns a line for it.
    const std::int32_t cipher = record.cGetInteger(tag::kCipherMethod);
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      session->CipherMethod = cipher;
    }
    const std::string name = Name();
    if (const std::string line = CipherLineText(" Audit: ", cipher, false); !line.empty()) Log(name + line);
    cOutOutAuditConnect(session_id);
    if (const std::string line = CipherLineText(" Audit: ", Encrypt(), true); !line.empty()) Log(name + line);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutAuditConnect");
  }
}

void AuditLinkService::cOutOutAuditConnect(const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(kAuditConnect);
    out.AddString(tag::kAuditName, Name()).AddInteger(tag::kCipherMethod, Encrypt());
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutOutAuditConnect");
  }
}

void AuditLinkService::cInOutAuditIdentify(TaggedRecord& record, const std::string& session_id) {
  try {
    // Without a peer cipher in the session there is no identify answer.
    const std::optional<std::int32_t> peer = PeerCipherOf(ctx_, session_id);
    if (!peer) return;
    // A key that does not verify gets no answer and no line: the audit server is left waiting.
    if (KeysShown(Encrypt(), *peer) &&
        !PeerKeyAccepted(ctx_, session_id, prepare_certificate_, [&] { return ReadPeerKeyItems(record, kKeyTags); })) {
      return;
    }
    cOutOutAuditIdentify(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutAuditIdentify");
  }
}

void AuditLinkService::cOutOutAuditIdentify(const std::string& session_id) {
  try {
    const std::optional<std::int32_t> peer = PeerCipherOf(ctx_, session_id);
    if (!peer) return;
    TaggedRecord out = TaggedRecord::WithMessage(kAuditIdentify);
    // AddShownKey decides whether our key goes in; when it fails, nothing is sent.
    if (!AddShownKey(ctx_, out, KeysShown(Encrypt(), *peer), kKeyTags, prepare_certificate_)) return;
    Send(out, session_id, kCipherFixedStream);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutOutAuditIdentify");
  }
}

void AuditLinkService::cInOutAuditLogon(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  cOutOutAuditLogon(session_id);
}

void AuditLinkService::cOutOutAuditLogon(const std::string& session_id) {
  try {
    // Every field comes from one snapshot, so a settings change mid-build cannot mix values.
    const auto s = Settings();
    TaggedRecord out = TaggedRecord::WithMessage(kAuditLogon);
    out.AddString(tag::kServerID, s->ID)
        .AddString(tag::kAuditName, s->AuditName)
        .AddString(tag::kAuditAccount, s->AuditAccount)
        .AddString(tag::kAuditPassword, s->AuditPassword)
        .AddString(tag::kAuditOrg, s->AuditOrg)
        .AddString(tag::kAuditLoc, s->AuditLoc)
        .AddBoolean(tag::kAuditStatus, s->AuditStatus);
    // The account and password go only under the audit server's own key, checked against its
    // signature: under the fixed key anyone answering at the audit address could read them. A
    // logon without them has nothing to hide and goes under the fixed key.
    const bool secrets = !s->AuditAccount.empty() || !s->AuditPassword.empty();
    bool peer_key = false;
    {
      auto lock = ctx_.sessions().Lock();
      if (TSession* session = ctx_.sessions().cSearchSession(session_id)) {
        // Whether the audit server's key is present is read under the session's CipherLock.
        std::lock_guard cipher_lock(session->CipherLock);
        peer_key = session->RSA != nullptr;
      }
    }
    if (!peer_key && secrets) {
      Log("Security: " + s->AuditName + " audit and reporting: the audit account is not sent without the audit "
          "server's key; set the server's cipher (Encrypt) to 102 to 105.");
      // Closing instead of sending leaves step_ short of kLogonSent, so no approval can follow on
      // this link.
      CloseLink(session_id);
      return;
    }
    // step_ advances only on a successful send, and a failed send leaves a later approved record
    // refused.
    if (Send(out, session_id, peer_key ? kCipherRSA : kCipherFixedStream)) {
      std::lock_guard guard(step_lock_);
      step_ = Step::kLogonSent;
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutOutAuditLogon");
  }
}

void AuditLinkService::cInOutAuditSecurity(TaggedRecord& record, const std::string& session_id) {
  try {
    // The audit server's keys are stored before our security record answers.
    StorePeerKeys(ctx_, record, session_id);
    cOutOutAuditSecurity(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutAuditSecurity");
  }
}

void AuditLinkService::cOutOutAuditSecurity(const std::string& session_id) {
  try {
    const std::int32_t encrypt = Encrypt();
    if (Send(SecurityRecord(ctx_, kAuditSecurity, encrypt), session_id, SecurityCipher(encrypt))) {
      std::lock_guard guard(step_lock_);
      // Advances only from kLogonSent, so a security exchange before the logon does not count
      // toward approval.
      if (step_ == Step::kLogonSent) step_ = Step::kSecuritySent;
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutOutAuditSecurity");
  }
}

void AuditLinkService::cInOutAuditApproved(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    {
      // Reports go only to a link that went through the logon and the key exchange.
      std::lock_guard guard(step_lock_);
      if (step_ != Step::kSecuritySent) return;
    }
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      // The session is marked approved, active and acknowledged before the answer is sent and the
      // link is logged as connected.
      session->PipeState = kPipeStateApproved;
      session->Active = true;
      session->Connected = true;
      session->SecurityAck = true;
    }
    cOutOutAuditApproved(session_id);
    Log(Name() + " audit and reporting has connected.");
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutAuditApproved");
  }
}

void AuditLinkService::cOutOutAuditApproved(const std::string& session_id) {
  try {
    // The approval answer goes under the configured cipher (Encrypt), not the fixed stream cipher.
    Send(TaggedRecord::WithMessage(kAuditApproved), session_id, Encrypt());
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutOutAuditApproved");
  }
}

void AuditLinkService::cInOutAuditMsg(TaggedRecord& record, const std::string& session_id) {
  (void)session_id;
  try {
    // The audit server's text goes straight into the server log.
    Log(std::string(record.cGetString(tag::kText)));
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutAuditMsg");
  }
}

void AuditLinkService::cInOutAuditDisconnect(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    CloseLink(session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutAuditDisconnect");
  }
}

// ---- reporting ----

bool AuditLinkService::SendReport(ByteView record, const std::string& session_id, std::int32_t counted_as) {
  // Only an approved link is up: nothing goes to a listener before its handshake has ended.
  if (!ctx_.transport().cOutSession(session_id)) return false;
  // Counted under counted_as, the number of the reported record.
  return ctx_.transport().cOutStreamSession(record, session_id, false, Encrypt(), counted_as);
}

void AuditLinkService::cOutStreamEchoAudit(TaggedRecord& record, std::int32_t message_number) {
  try {
    const auto s = Settings();
    // Records the switches do not report are neither sent nor queued.
    if (!IsAuditReported(message_number, ReportSwitchesOf(*s))) return;
    bool sent = false;
    // The record is offered to every audit session. When none takes it (audit off, no session up,
    // or every send failed) and the queue is on, it is stored for replay.
    if (s->AuditEnable) {
      for (const std::string& id : ctx_.sessions().cGetSessionsByType(kSessionAudit)) {
        if (SendReport(record.bytes(), id, message_number)) sent = true;
      }
    }
    if (!sent && s->AuditQueueEnable) cOutStreamAuditQueue(record.bytes());
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamEchoAudit");
  }
}

bool AuditLinkService::ReportsDeliveries() {
  const auto s = Settings();
  // Lets callers skip building a delivery record that would be neither sent nor queued.
  return IsAuditReported(kMessageDelivered, ReportSwitchesOf(*s)) && (s->AuditEnable || s->AuditQueueEnable);
}

void AuditLinkService::cOutMessageDeliveredAudit(const std::string& message_id, const std::string& uid,
                                                 const std::string& identity, std::int32_t state) {
  try {
    if (!ReportsDeliveries()) return;
    TaggedRecord out = TaggedRecord::WithMessage(kMessageDelivered);
    out.AddString(tag::kMID, message_id)
        .AddString(tag::kUID, uid)
        .AddString(tag::kIdentity, identity)
        .AddInteger(tag::kDeliveryState, state)
        .AddDateTime(tag::kDeliveryTime, Now());
    out.Seek(kRecordBody);
    cOutStreamEchoAudit(out, kMessageDelivered);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutMessageDeliveredAudit");
  }
}

bool AuditLinkService::cOutStreamAuditQueue(ByteView record) {
  try {
    // Before inserting, rows are deleted from the front while the first row is older than
    // AuditDays. Deleting stops at the first newer row or on any error, and then this record is
    // appended with the current time.
    const double now = Now();
    const std::int32_t days = Settings()->AuditDays;
    std::int64_t rows = 0;
    {
      store::TableUse use = tables_.Use(TableId::kAuditQueue);
      if (!use) return false;
      sqlite::Error error;
      for (;;) {
        std::optional<std::int64_t> expired;
        const bool read = store::ReadRows(
            *use, store::kAuditQueueLayout,
            [&](const store::RowView& row) {
              // Times and AuditDays compare in the same unit: with days = 7, a row logged 7.5
              // earlier is deleted, while one logged 6.9 earlier stops the loop. Only the first
              // row read is examined each time.
              if (now - row.Real("Logged") > days) expired = row.rowid();
              return false;  // the first row only
            },
            error);
        if (!read) {
          LogException(error.message, "cOutStreamAuditQueue");
          break;
        }
        if (!expired) break;
        if (!store::DeleteRow(*use, store::kAuditQueueLayout, *expired, error)) {
          LogException(error.message, "cOutStreamAuditQueue");
          break;
        }
      }
      const store::Field fields[] = {{"Logged", now}, {"Stream", Bytes(record)}};
      if (!store::InsertRow(*use, store::kAuditQueueLayout, fields, error)) {
        LogException(error.message, "cOutStreamAuditQueue");
        return false;
      }
      // A failed count reads as 0, and the table is then not closed.
      rows = store::CountRows(*use, store::kAuditQueueLayout, error).value_or(0);
    }
    // With the use released at the end of the block above, the table closes at 100, 200 and so on.
    if (rows > 0 && rows % kQueueCloseEvery == 0) tables_.CloseTable(TableId::kAuditQueue);
    return true;
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamAuditQueue");
    return false;
  }
}

bool AuditLinkService::WaitWritten(const std::string& session_id) {
  Transport& transport = ctx_.transport();
  while (!ctx_.ShuttingDown()) {
    // Once the queue is empty, the answer is whether the session still takes sends. The wait ends
    // with false if the session drops or shutdown begins.
    if (transport.QueuedBytes(session_id) == 0) return transport.cOutSession(session_id);
    if (!transport.cOutSession(session_id)) return false;
    std::this_thread::sleep_for(kWrittenPoll);
  }
  return false;
}

std::int64_t AuditLinkService::QueuedCount() {
  store::TableUse use = tables_.Use(TableId::kAuditQueue);
  if (!use) return 0;
  sqlite::Error error;
  return store::CountRows(*use, store::kAuditQueueLayout, error).value_or(0);
}

// Only the first row read is kept; the result is nullopt when the table cannot be used or no row
// is read.
std::optional<std::pair<std::int64_t, Bytes>> AuditLinkService::FirstQueued() {
  store::TableUse use = tables_.Use(TableId::kAuditQueue);
  if (!use) return std::nullopt;
  std::optional<std::pair<std::int64_t, Bytes>> first;
  sqlite::Error error;
  store::ReadRows(
      *use, store::kAuditQueueLayout,
      [&](const store::RowView& row) {
        first.emplace(row.rowid(), row.Blob("Stream"));
        return false;
      },
      error);
  return first;
}

void AuditLinkService::cInOutAuditQueueRequest(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  try {
    // Does nothing while the queue is off, even if rows remain.
    if (!Settings()->AuditQueueEnable) return;
    std::int64_t count = QueuedCount();
    const std::string name = Name();
    if (count > 0) {
      Log(name + " audit and reporting is sending " + std::to_string(count) + " queued records.");
      // The first row is taken each time and is sent, waited on until written, then deleted. Any
      // failure stops the replay and leaves the rest in the table for the next request.
      while (!ctx_.ShuttingDown()) {
        const auto first = FirstQueued();
        if (!first) break;
        // A row is dropped only once its record has left the send queue on a live link: a
        // record merely queued in memory is lost with the link.
        if (!SendReport(first->second, session_id, kMessage) || !WaitWritten(session_id)) break;
        // count tracks what remains of the starting count and picks the done or aborting line;
        // rows added during the replay are not in it.
        --count;
        {
          store::TableUse use = tables_.Use(TableId::kAuditQueue);
          sqlite::Error error;
          if (use && !store::DeleteRow(*use, store::kAuditQueueLayout, first->first, error)) {
            LogException(error.message, "cInOutAuditQueueRequest");
            break;
          }
        }
        if (count > 0 && count % kReplayCountEvery == 0) {
          Log(name + " audit and reporting has " + std::to_string(count) + " remaining queued records.");
        }
      }
    }
    if (count < 1) {
      Log(name + " audit and reporting is done sending queued records.");
    } else {
      Log(name + " audit and reporting is aborting sending queued records.");
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cInOutAuditQueueRequest");
  }
}

// ---- installation ----

namespace {

// The audit dial and the end of the audit client thread, in front of the tasks already
// installed (which get every other call).
class AuditTasks final : public ChainedTasks {
 public:
  AuditTasks(AuditLinkService& link, ServerTasks& next) : ChainedTasks(next), link_(link) {}
  void cConnectOutAudits() override { link_.cConnectOutAudits(); }
  // The audit thread ends before the call passes on to the chained tasks.
  void EndClientThreads() override {
    link_.EndClientThread();
    next_.EndClientThreads();
  }

 private:
  AuditLinkService& link_;
};

}  // namespace

// Builds the service from the life's context, settings and tables, points the context's audit
// handler at it and puts its tasks in front of the current ones. life keeps both objects alive.
void InstallAudit(ServerLife& life, AuditOptions options) {
  auto link = std::make_shared<AuditLinkService>(
      life.ctx(), life.settings(), life.tables(),
      [&life] {
        // The key store is looked up on each call; with none, the callback does nothing.
        if (store::KeyStore* keys = life.key_store()) keys->cPrepareTDCertificate();
      },
      std::move(options));
  auto tasks = std::make_shared<AuditTasks>(*link, life.tasks());
  life.ctx().handlers().audit = link.get();
  life.SetTasks(*tasks);
  // Shutdown ends the client thread (EndClientThreads) before either is freed.
  life.Own(link);
  life.Own(tasks);
}

}  // namespace tavrel::server
