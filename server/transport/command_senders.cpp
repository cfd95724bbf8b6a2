/*
 * Decides whether a record from a session may be relayed, in two steps. Allowed copies the
 * session's kind and UID under the session table's lock and checks every sender tag of a client's
 * record against that UID. OwnerMayAct then checks the application-sharing owner map, which is
 * shared by all callers and guarded by lock_. order_ lists the ids in owners_ in the order they
 * were added, so the oldest can be forgotten first. Refuse writes the log line for either refusal.
 */
#include "server/transport/command_senders.h"

#include <algorithm>
#include <cctype>

#include "server/base/handlers.h"
#include "server/base/no_case.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/transport/server_context.h"

namespace tavrel::server {
namespace {

// The tag holding the application-sharing session id, and the tag whose UID becomes that session's
// owner at its first announcement.
constexpr std::int32_t kAppShareId = 100;
constexpr std::int32_t kAppShareUID = 102;
constexpr std::int32_t kAppShareUserSet = 1804, kAppShareWindowShow = 1805, kAppShareUserControls = 1810,
                       kAppShareUserExpel = 1811, kAppShareUserLeave = 1816,
                       kAppShareMakeHost = 1821, kAppShareConnectHost = 1822, kVoiceConnectHost = 1900;

// Converts through unsigned char because std::toupper on a negative char is undefined. This makes
// ids that differ only in letter case share one owner entry.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Used only to name the record in the refusal line; an unlisted number gives an empty name.
const char* Name(std::int32_t number) {
  switch (number) {
    case 102: return "Run";
    case 103: return "Reboot";
    case 104: return "TaskQuery";
    case 105: return "TaskQueryResponse";
    case 106: return "Task";
    case 108: return "Remote";
    case 109: return "RemoteConnect";
    case 110: return "RemoteApproved";
    case 112: return "RemotePasswordResponse";
    case 113: return "RemotePasswordRequest";
    case 114: return "RemoteSettings";
    case kAppShareUserSet: return "AppShareUserSet";
    case kAppShareWindowShow: return "AppShareWindowShow";
    case kAppShareUserControls: return "AppShareUserControls";
    case kAppShareUserExpel: return "AppShareUserExpel";
    case kAppShareUserLeave: return "AppShareUserLeave";
    case kAppShareMakeHost: return "AppShareMakeHost";
    case kAppShareConnectHost: return "AppShareConnectHost";
    case kVoiceConnectHost: return "VoiceConnectHost";
    default: return "";
  }
}

// SenderTags returns nothing for these three numbers, so the owner check is the only check they
// get.
bool OwnersRecord(std::int32_t number) {
  return number == kAppShareUserControls || number == kAppShareUserExpel || number == kAppShareMakeHost;
}

}  // namespace

// The spans point at static arrays, so they outlive the call. For example, 106 yields {10, 107},
// and both tags must name the session's user.
std::span<const std::int32_t> CommandSenders::SenderTags(std::int32_t number) {
  static constexpr std::int32_t kTag10[] = {10};
  static constexpr std::int32_t kTag102[] = {102};
  static constexpr std::int32_t kTag105[] = {105};
  static constexpr std::int32_t kTags10And107[] = {10, 107};
  switch (number) {
    case 102: return kTag102;
    case 103: return kTag105;
    case 104: case 105: return kTag10;
    case 106: return kTags10And107;
    case 108: case 109: case 110: case 112: case 113: case 114: return kTag10;
    case kAppShareUserSet: case kAppShareWindowShow: case kAppShareUserLeave: case kAppShareConnectHost:
    case kVoiceConnectHost:
      return kTag102;
    default: return {};
  }
}

bool CommandSenders::Allowed(const TaggedRecord& record, std::int32_t number, const std::string& session_id) {
  const auto tags = SenderTags(number);
  // Records with neither sender tags nor owner rules pass without a session lookup.
  if (tags.empty() && !OwnersRecord(number)) return true;
  std::string session_uid;
  bool from_client = false;
  {
    auto lock = ctx_.sessions().Lock();
    if (const TSession* session = ctx_.sessions().cSearchSession(session_id);
        session != nullptr && session->Kind == kSessionClient) {
      from_client = true;
      session_uid = session->UID;
    }
  }
  // Pipes, consoles and unknown session ids skip the tag checks, and their session_uid stays
  // empty.
  if (from_client) {
    for (const std::int32_t tag : tags) {
      std::vector<Bytes> named = record.cGetStrings(tag);
      if (named.empty()) named.emplace_back();  // a record naming nobody speaks for nobody
      for (const Bytes& uid : named) {
        // An empty session UID matches nothing, so every name in every tag must match. The first
        // name that does not match refuses the record.
        if (!session_uid.empty() && SameText(uid, session_uid)) continue;
        Refuse(Name(number), session_uid, uid);
        return false;
      }
    }
  }
  return OwnerMayAct(record, number, session_uid, from_client);
}

bool CommandSenders::OwnerMayAct(const TaggedRecord& record, std::int32_t number, const std::string& session_uid,
                                 bool from_client) {
  // Only window-show and the three owner records consult the owner map.
  if (number != kAppShareWindowShow && !OwnersRecord(number)) return true;
  const std::string id = Upper(record.cGetString(kAppShareId));
  std::lock_guard lock(lock_);
  const auto it = owners_.find(id);
  if (it == owners_.end()) {
    // The first announcement names the owner (checked above for a local user); steering a
    // session nobody announced reaches no one.
    if (number != kAppShareWindowShow) return true;
    // With 4096 ids remembered, the next new id evicts the oldest. That session's owner is
    // forgotten, so its next window-show names a new owner.
    if (order_.size() >= kMaxSessions) {
      owners_.erase(order_.front());
      order_.pop_front();
    }
    owners_.emplace(id, record.cGetString(kAppShareUID));
    order_.push_back(id);
    return true;
  }
  // Non-client sessions may steer any announced session; a client may steer only when its UID
  // matches the owner's.
  if (!from_client || SameText(it->second, session_uid)) return true;
  Refuse(Name(number), session_uid, it->second);
  return false;
}

void CommandSenders::Refuse(std::string_view what, const std::string& session_uid, const std::string& named) {
  // Without a directory handler the identity in the log line stays blank.
  const std::string identity = ctx_.handlers().directory ? ctx_.handlers().directory->cGetUserIdentity(session_uid)
                                                         : std::string();
  ctx_.log().cWriteLog("Security: " + std::string(what) + " from " + identity + " (" + PrivateText(session_uid) +
                       ") names the user " + PrivateText(named) + " and was dropped.");
}

}  // namespace tavrel::server
