#pragma once
// The audit and reporting link: the server dials the outside audit server every 15 seconds,
// answers the handshake that server leads, reports the records that pass the report filter
// once the link is approved, and keeps what it could not send in TDAuditQueue until the audit
// server asks for it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/handlers.h"

namespace tavrel::store {
class ServerTables;
class SettingsTable;
struct ServerSettings;
}  // namespace tavrel::store

namespace tavrel::server {

class ServerContext;
class ServerLife;
class TClientThread;

// Messages of the audit link and their tags.
namespace audit_msg {
inline constexpr std::int32_t kStatus = 4, kSessionAck = 5, kMessage = 100, kMessageDelivered = 405, kAuditMsg = 1000,
                              kAuditConnect = 1001, kAuditDisconnect = 1003, kAuditLogon = 1004,
                              kAuditApproved = 1005, kAuditSecurity = 1006, kAuditIdentify = 1007,
                              kAuditQueueRequest = 1010;
namespace tag {
inline constexpr std::int32_t kText = 16, kCipherMethod = 101, kPublicKey = 106, kKeySignature = 111,
                              kAuditAccount = 112, kAuditPassword = 113, kServerID = 127, kAuditName = 128,
                              kAuditOrg = 129, kAuditLoc = 130, kAuditStatus = 133;
// MessageDelivered (405) as the audit copies carry it.
inline constexpr std::int32_t kUID = 10, kIdentity = 17, kMID = 101, kDeliveryState = 122, kDeliveryTime = 123;
}  // namespace tag
}  // namespace audit_msg

inline constexpr int kDefaultAuditPort = 35005;

// The report switches of the filter.
struct AuditReportSwitches {
  bool message = true;
  bool chat = true;
  bool admin = true;
  bool remote = true;
  bool app_share = true;
  bool voice = true;
};
AuditReportSwitches ReportSwitchesOf(const store::ServerSettings& settings);
// Whether a record with this message number is reported: a status always, the rest by switch.
bool IsAuditReported(std::int32_t message_number, const AuditReportSwitches& switches);

struct AuditOptions {
  // How long one connect attempt of the dialler may hold the timer.
  std::chrono::milliseconds connect_timeout{5000};
  // The date-time of queued rows; the clock when empty.
  std::function<double()> now;
};

class AuditLinkService final : public AuditLink {
 public:
  // `prepare_certificate` makes sure the server's key pair is loaded.
  AuditLinkService(ServerContext& ctx, store::SettingsTable& settings, store::ServerTables& tables,
                   std::function<void()> prepare_certificate, AuditOptions options = {});
  ~AuditLinkService() override;
  AuditLinkService(const AuditLinkService&) = delete;
  AuditLinkService& operator=(const AuditLinkService&) = delete;

  // ---- dialling ----
  // The timer's task: makes the audit session when there is none and dials it when it is down.
  void cConnectOutAudits();
  void cConnectOutAudit(const std::string& session_id);
  // The life of one connection; runs on the link's client thread.
  void cOutAuditNewConnect(const std::string& session_id);
  void cDisconnectOutAudits() override;

  // ---- handshake ----
  void cOutAuditDispatch(ByteView packet, const std::string& session_id) override;
  void cInOutAuditConnect(TaggedRecord& record, const std::string& session_id);
  void cInOutAuditIdentify(TaggedRecord& record, const std::string& session_id);
  void cInOutAuditLogon(TaggedRecord& record, const std::string& session_id);
  void cInOutAuditSecurity(TaggedRecord& record, const std::string& session_id);
  void cInOutAuditApproved(TaggedRecord& record, const std::string& session_id);
  void cInOutAuditMsg(TaggedRecord& record, const std::string& session_id);
  void cInOutAuditDisconnect(TaggedRecord& record, const std::string& session_id);
  void cInOutAuditQueueRequest(TaggedRecord& record, const std::string& session_id);
  void cOutOutAuditConnect(const std::string& session_id);
  void cOutOutAuditIdentify(const std::string& session_id);
  void cOutOutAuditLogon(const std::string& session_id);
  void cOutOutAuditSecurity(const std::string& session_id);
  void cOutOutAuditApproved(const std::string& session_id);

  // ---- reporting ----
  void cOutStreamEchoAudit(TaggedRecord& record, std::int32_t message_number) override;
  bool ReportsDeliveries() override;
  void cOutMessageDeliveredAudit(const std::string& message_id, const std::string& uid, const std::string& identity,
                                 std::int32_t state) override;
  // Purges the rows older than AuditDays from the front and appends the record; false when it
  // could not be stored.
  bool cOutStreamAuditQueue(ByteView record);

  // The audit session's id; empty before the first dial.
  std::string SessionID();
  // Shutdown: the client thread ends and is joined (its link is already closed).
  void EndClientThread();

 private:
  // How far the handshake of the current connection has come; only an approval that follows
  // the logon and key exchange opens the link for reports.
  enum class Step { kNone, kLogonSent, kSecuritySent };

  std::shared_ptr<const store::ServerSettings> Settings() const;
  std::int32_t Encrypt() const;
  std::string Name() const;
  double Now() const;
  void Log(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  bool Send(const TaggedRecord& record, const std::string& session_id, std::int32_t code);
  void Route(std::int32_t number, TaggedRecord& record, const std::string& session_id);
  // The thread of the session, made on first use (the caller holds the session lock).
  std::shared_ptr<TClientThread> ThreadOf(const std::string& session_id, bool make);
  // Ends the connection of the session: its send thread, then its TCP client.
  void CloseLink(const std::string& session_id);
  // Sends a record over an approved link; false when the link is not up or the send failed.
  bool SendReport(ByteView record, const std::string& session_id, std::int32_t counted_as);
  // The first queued row (its row id and record); none when the table is empty or unreadable.
  std::optional<std::pair<std::int64_t, Bytes>> FirstQueued();
  std::int64_t QueuedCount();
  // Waits until the link's send queue is empty; false when the link dropped first (the record
  // may not have left) or the server is shutting down.
  bool WaitWritten(const std::string& session_id);

  ServerContext& ctx_;
  store::SettingsTable& settings_;
  store::ServerTables& tables_;
  std::function<void()> prepare_certificate_;
  AuditOptions options_;

  std::mutex thread_lock_;
  std::shared_ptr<TClientThread> thread_;  // guarded by thread_lock_
  bool thread_ended_ = false;              // guarded by thread_lock_
  // Set while a connection's life runs on the client thread: no new dial until it has ended.
  std::atomic<bool> link_running_{false};

  std::mutex step_lock_;
  Step step_ = Step::kNone;  // guarded by step_lock_
};

// Makes the audit link of a starting server, installs it as the audit area and dials it from
// the timer; its client thread ends with the others at shutdown.
void InstallAudit(ServerLife& life, AuditOptions options = {});

}  // namespace tavrel::server
