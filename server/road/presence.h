#pragma once
// The server's presence service: takes Status records from clients and pipes, keeps each user's
// last status with its directory memberships, and sends every change to the client sessions
// allowed to see it and to every pipe. A user's status is enveloped once per viewer profile and
// cipher code (the status cache) and the same framed bytes go to every such viewer. New clients
// get the whole directory in compressed batches of 50, old ones status by status.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/handlers.h"

namespace tavrel::store {
class SettingsTable;
}

namespace tavrel::server {

class Directory;
class ServerContext;
class ServerLife;
class SessionTable;
struct TSession;

namespace presence_msg {
inline constexpr std::int32_t kStatus = 4, kStatusBatch = 6, kRequestStatus = 204, kStatusMode = 215,
                              kRequestStatusTracking = 216, kRequestStatusQuery = 217, kRequestStatuses = 505,
                              kRequestPipeQueue = 506, kRequestChatRooms = 508;
namespace tag {
inline constexpr std::int32_t kChannelID = 9, kStatuses = 100, kStatusMode = 136, kQueryText = 138, kTrackUID = 139;
}
}  // namespace presence_msg

// A send-and-quit session of a user who is online through another client session: it only
// sends, and nothing that is the user's (messages, statuses, receipts) goes to it or through it.
// The sessions lock is held.
bool SendsOnly(SessionTable& sessions, const TSession& session);
// The same by session id; takes the sessions lock.
bool SendsOnly(SessionTable& sessions, const std::string& session_id);

// Clients from this version on take the directory in batches (compared byte by byte).
inline constexpr char kStatusBatchVersion[] = "3.0.3.465";
inline constexpr std::size_t kStatusBatchSize = 50;

// The label of a cipher code in a status cache key; empty for a code without one.
std::string_view CipherLabel(std::int32_t code);

class Presence final : public PresenceHandlers {
 public:
  Presence(ServerContext& ctx, Directory& directory, store::SettingsTable& settings);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  void cInStatus(TaggedRecord& record, const std::string& session_id) override;
  void cOutStatus(const std::string& uid, const std::string& session_id) override;
  void cSetStatus(const std::string& uid, std::int32_t status_code, const std::string& status_text) override;
  void cSetServerID(const std::string& uid, const std::string& server_id) override;
  bool cSetOfflineOfSession(const std::string& uid, const std::string& session_id,
                            const std::string& status_text) override;
  bool cIsUserInSubscribed(const std::string& session_id, const std::string& uid);
  void cBuildUser(const std::string& uid) override;
  // The cached copy for the viewer profile and cipher code; the caller holds the users lock.
  const Bytes* cSearchStatus(const std::string& uid, const std::string& rid, std::int32_t code);
  // Makes (or remakes) that copy; none for an unknown user or a copy that cannot be made. The
  // caller holds the users lock (the profiles lock is taken inside).
  const Bytes* cAddStatus(const std::string& uid, const std::string& rid, std::int32_t code);

  void cOutStatusToAll(const std::string& uid, const std::string& origin_session_id) override;
  void cOutStatusToAllPerform(const std::string& uid, int kind);
  // The same for several kinds in turn, from one pass over the session table.
  void cOutStatusToAllPerform(const std::string& uid, std::span<const int> kinds);
  void cOutStatusesToUserSession(const std::string& session_id, bool use_subscription) override;
  void cOutStatusesToUserSessionLegacy(const std::string& session_id, bool use_subscription);
  void cOutStatusesToUserSessionNew(const std::string& session_id, bool use_subscription);
  void cOutStatusToUserSession(const std::string& uid, const std::string& session_id);
  void cOutClearStatusesToUserSession(const std::string& session_id, const std::vector<std::string>& uids) override;
  void cOutStatusesToPipeSession(const std::string& pipe_session_id);
  void cOutRequestStatuses(const std::string& pipe_session_id);
  void cOutRequestPipeQueue(const std::string& pipe_session_id);
  void cOutRequestChatRooms(const std::string& pipe_session_id);

  void cInUserRequestStatus(TaggedRecord& record, const std::string& session_id) override;
  void cInUserStatusMode(TaggedRecord& record, const std::string& session_id) override;
  void cInUserRequestStatusTracking(TaggedRecord& record, const std::string& session_id) override;
  void cInUserRequestStatusQuery(TaggedRecord& record, const std::string& session_id) override;

 private:
  std::int32_t Encrypt() const;
  void Log(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  // The copy for (RID, code), cached or made, copied out under the users lock; empty when none.
  Bytes CopyFor(const std::string& uid, const std::string& rid, std::int32_t code);
  void SendPipeRequest(const std::string& pipe_session_id, std::int32_t number, std::string_view routine);
  // The session's viewer: its UID and that user's profile id.
  bool ViewerOf(const std::string& session_id, std::string& uid, std::string& rid);
  bool Visible(const std::string& session_id, const std::string& viewer_rid, const std::string& uid,
               bool use_subscription);

  ServerContext& ctx_;
  Directory& directory_;
  store::SettingsTable& settings_;
};

// Makes the presence service of a starting server and installs it as its presence area.
void InstallPresence(ServerLife& life);

}  // namespace tavrel::server
