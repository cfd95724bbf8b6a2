/*
 * Takes status records from sessions and pipes, stores them on the directory's user entries, and
 * sends them on to pipes and client sessions. cInStatus checks the sender, records the old and new
 * state, rewrites and stores the record, and swaps group memberships. It then calls cBuildUser,
 * which remakes the user's built and groupless copies and clears StatusCache, and cOutStatusToAll,
 * which sends the change out. cSearchStatus and cAddStatus fill StatusCache with copies keyed by
 * profile and cipher; CopyFor wraps both in the users lock. Other methods answer client requests,
 * send whole status lists to a new session, one by one or in deflated batches, and send requests
 * to pipes. Session and directory fields are copied out under short locks, and sending happens
 * after the locks are released.
 */
#include "server/road/presence.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <optional>

#include "protocol/compression.h"
#include "protocol/date_time.h"
#include "protocol/envelope.h"
#include "protocol/log_writer.h"
#include "protocol/status_record.h"
#include "protocol/version_text.h"
#include "server/base/server_codec.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/life/directory.h"
#include "server/life/life_cycle.h"
#include "server/store/settings_table.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"

namespace tavrel::server {
namespace {

// The status batches of one call share one deflate state, reset between them: making and
// clearing zlib's state for every batch cost more than the compression. The output is the
// same zlib stream CompressStream makes.
class BatchDeflater {
 public:
  // Only the default constructor is kept: zs_ is left zeroed until the first Compress.
  BatchDeflater() = default;
  // Copying is deleted because a copy would share zlib's internal state, and both objects would
  // then call deflateEnd on it.
  BatchDeflater(const BatchDeflater&) = delete;
  BatchDeflater& operator=(const BatchDeflater&) = delete;
  // deflateEnd runs only when deflateInit succeeded, so an object that never compressed frees
  // nothing.
  ~BatchDeflater() {
    if (ready_) deflateEnd(&zs_);
  }

  // Sets up the stream on first use and resets it for each later batch. An init failure, a reset
  // failure or a deflate that does not finish in one call falls back to CompressStream, so a
  // caller always gets bytes.
  Bytes Compress(ByteView content) {
    if (!ready_) ready_ = deflateInit(&zs_, Z_DEFAULT_COMPRESSION) == Z_OK;
    if (!ready_ || deflateReset(&zs_) != Z_OK) return CompressStream(content);
    // deflateBound gives the largest output a single Z_FINISH call can make, so one deflate call
    // is enough. The buffer is cut to total_out afterwards, which deflateReset set back to zero.
    Bytes out(deflateBound(&zs_, static_cast<uLong>(content.size())), '\0');
    // zlib's next_in is not const, but deflate only reads the input.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    zs_.avail_in = static_cast<uInt>(content.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) return CompressStream(content);
    out.resize(zs_.total_out);
    return out;
  }

 private:
  // Zero-initialized, so zalloc, zfree and opaque are null and zlib uses its default allocator.
  z_stream zs_{};
  bool ready_ = false;
};

using namespace presence_msg;
namespace st = status_tag;

// A status with this code counts as offline. Old and new codes are compared against it to find
// logons and logoffs.
constexpr std::int32_t kStatusOfflineCode = 2;
// Width of every length prefix, and of every tag and message number item.
constexpr std::size_t kLengthWidth = 4;

// One item at `pos`: its value bytes; false when its length does not fit.
bool ReadItem(ByteView bytes, std::size_t& pos, ByteView& value) {
  // pos must not be past the end. The remaining size is checked before the four-byte prefix is
  // read.
  if (bytes.size() - pos < kLengthWidth) return false;
  const std::int32_t length = GetInt32(bytes.data() + pos);
  pos += kLengthWidth;
  // A negative length, or one longer than what remains, fails. With 10 bytes and pos 4 after the
  // prefix, a length of 7 fails because only 6 bytes remain. On failure pos may already be past
  // the prefix, and callers drop the record.
  if (length < 0 || bytes.size() - pos < static_cast<std::size_t>(length)) return false;
  value = bytes.substr(pos, static_cast<std::size_t>(length));
  pos += value.size();
  return true;
}

// Visits every pair of a whole record (message number first); false when the record cannot be
// read to its end.
template <class Visit>
bool WalkPairs(ByteView record, Visit visit) {
  std::size_t pos = 0;
  ByteView item;
  // The first item must be exactly four bytes, the message number. It is skipped and never passed
  // to visit.
  if (!ReadItem(record, pos, item) || item.size() != kLengthWidth) return false;
  while (pos < record.size()) {
    ByteView tag, value;
    // Each pair is a four-byte tag item followed by a value item. A trailing half pair fails the
    // whole record.
    if (!ReadItem(record, pos, tag) || tag.size() != kLengthWidth || !ReadItem(record, pos, value)) return false;
    visit(GetInt32(tag.data()), value);
  }
  return true;
}

// What the server reads of a status; the last pair of a tag counts, groups are collected.
struct TakenStatus {
  // For these strings a later pair overwrites an earlier one.
  std::string text, identity, uid, server_id, email, ip, version;
  std::vector<std::string> uids;  // every copy, for the sender check
  std::int32_t code = 0;
  double time = 0;
  // A set, so a group sent twice is kept once.
  TextSet groups;
};

// A record that cannot be read to its end gives nullopt. Visited pairs are thrown away with s, so
// a half-read status is never taken.
std::optional<TakenStatus> ReadTaken(ByteView record) {
  TakenStatus s;
  const bool whole = WalkPairs(record, [&](std::int32_t tag, ByteView value) {
    switch (tag) {
      case st::kStatusText: s.text = value; break;
      case st::kStatusCode: s.code = AsInteger(value); break;
      case st::kIdentity: s.identity = value; break;
      case st::kStatusTime: s.time = AsDateTime(value); break;
      case st::kUID:
        s.uid = value;
        s.uids.emplace_back(value);
        break;
      case st::kGroup: s.groups.emplace(value); break;
      case st::kServerID: s.server_id = value; break;
      case st::kEMail: s.email = value; break;
      case st::kIPAddress: s.ip = value; break;
      case st::kClientVersion: s.version = value; break;
      // Unknown tags are skipped without error.
      default: break;
    }
  });
  if (!whole) return std::nullopt;
  return s;
}

// Writes the layout WalkPairs reads: a tag item whose length is always 4, then the text's length
// and bytes.
void AppendStringPair(Bytes& record, std::int32_t tag, ByteView text) {
  PutInt32(record, 4);
  PutInt32(record, tag);
  PutInt32(record, static_cast<std::int32_t>(text.size()));
  record.append(text);
}

// The record without its group items; empty when it cannot be read to its end.
Bytes WithoutGroups(ByteView record) {
  if (record.empty()) return {};
  // Keeps the first eight bytes, the length prefix and the message number. A shorter record fails
  // in WalkPairs and gives empty bytes.
  Bytes out(record.substr(0, kLengthWidth + kLengthWidth));
  const bool whole = WalkPairs(record, [&](std::int32_t tag, ByteView value) {
    if (tag == st::kGroup) return;
    PutInt32(out, 4);
    PutInt32(out, tag);
    PutInt32(out, static_cast<std::int32_t>(value.size()));
    out.append(value);
  });
  // A record that breaks off part way gives empty bytes, never a partial copy.
  return whole ? out : Bytes{};
}

// Blanks and control characters cut from both ends.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// Folds byte by byte through unsigned char, so bytes above 127 are never passed to toupper as
// negative values.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Case-sensitive and untrimmed. cBuildUser trims the group before it asks.
bool IsServerGroup(std::string_view group) { return group.starts_with("G="); }

// The session fields a fan-out needs, copied in one pass under the session lock, with the link
// found up then: a status to many sessions looks none of them up again.
struct FanoutTarget {
  std::string id;
  std::string uid;
  std::string pid;
  // The shared pointer keeps the connection object alive after the session lock is released.
  std::shared_ptr<Connection> link;
};

// binary_search needs Subscribed sorted by NoCaseLess. The match is case-insensitive.
bool SubscribedHolds(const std::vector<std::string>& subscribed, std::string_view uid) {
  return std::binary_search(subscribed.begin(), subscribed.end(), uid, NoCaseLess{});
}

// In tracked mode only subscribed users pass, and an empty list passes nobody. Everybody mode
// passes every user. Any other mode passes none.
bool ModeAllows(const TSession& session, std::string_view uid) {
  switch (session.StatusMode) {
    case kStatusModeTracked: return !session.Subscribed.empty() && SubscribedHolds(session.Subscribed, uid);
    case kStatusModeEverybody: return true;
    default: return false;
  }
}

}  // namespace

// The caller holds the session lock. True only for an API client session with a UID when another
// session of the same UID is a non-API client that has authenticated. The session itself is never
// counted as the other.
bool SendsOnly(SessionTable& sessions, const TSession& session) {
  if (session.Kind != kSessionClient || !session.ApiClient || session.UID.empty()) return false;
  for (const TSession* other : sessions.ClientSessionsOf(session.UID)) {
    if (other != &session && !other->ApiClient && other->Authenticated) return true;
  }
  return false;
}

// Takes the session lock itself. An unknown session id gives false.
bool SendsOnly(SessionTable& sessions, const std::string& session_id) {
  auto lock = sessions.Lock();
  const TSession* session = sessions.cSearchSession(session_id);
  return session != nullptr && SendsOnly(sessions, *session);
}

// The label becomes part of the StatusCache key. An unknown code gives an empty label, which
// cAddStatus treats as a refusal.
std::string_view CipherLabel(std::int32_t code) {
  switch (code) {
    case kCipherNone: return "NONE";
    case kCipherDES: return "DES";
    case kCipherTripleDES: return "DES3";
    case kCipherAES: return "AES";
    case kCipherSessionStream: return "RC4";
    case kCipherFixedStream: return "RC4S";
    default: return {};
  }
}

// Keeps references only, so ctx, directory and settings must outlive this object.
Presence::Presence(ServerContext& ctx, Directory& directory, store::SettingsTable& settings)
    : ctx_(ctx), directory_(directory), settings_(settings) {}

// Reads the current settings snapshot on every call, so a changed cipher applies to the next send.
std::int32_t Presence::Encrypt() const { return settings_.Snapshot()->RunningEncrypt; }

void Presence::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void Presence::LogException(std::string_view message, std::string_view routine) {
  Log(ExceptionText(message, routine));
}

// ---- taking a status ----

void Presence::cInStatus(TaggedRecord& record, const std::string& session_id) {
  // Any exception ends the call. It is logged unless the server is shutting down.
  try {
    // A copy, because a client's record may be rewritten before it is stored.
    Bytes received = record.bytes();
    auto taken = ReadTaken(received);
    if (!taken) return;
    // One snapshot is used for the whole call, so the server ID, profile and notice settings agree
    // with each other.
    const auto settings = settings_.Snapshot();
    // It came back to us through the pipes.
    if (!settings->ID.empty() && SameText(taken->server_id, settings->ID)) return;

    // These session fields are copied out while the lock is held, so the directory work below runs
    // without the session lock.
    int kind = 0;
    std::string pid;
    bool api_client = false;
    bool foreign = false;
    bool sends_only = false;
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      if (session == nullptr) return;
      kind = session->Kind;
      pid = session->PID;
      api_client = session->ApiClient;
      // The user's running client keeps the user's presence and deliveries.
      sends_only = SendsOnly(ctx_.sessions(), *session);
      if (kind == kSessionClient) {
        // A client speaks only for the user it logged on as.
        // Every copy counts: receivers read the first, this server the last.
        bool unnamed = taken->uids.empty();
        // Example: a session logged on as alice sends UID copies "" and "alice". The result is
        // unnamed and not foreign, so the record is given alice's UID. Copies "alice" and "bob"
        // make it foreign.
        for (const std::string& uid : taken->uids) {
          if (uid.empty()) unnamed = true;
          else if (!SameText(uid, session->UID)) foreign = true;
        }
        // A client session that has no UID may not speak for anyone.
        if (session->UID.empty()) foreign = true;
        // Fills in the session's UID: an existing kUID value is replaced, and a record with none
        // gets a new pair. The stored and forwarded record then names the user.
        if (!foreign && unnamed) {
          taken->uid = session->UID;
          TaggedRecord rewritten(std::move(received));
          if (rewritten.Has(st::kUID)) {
            cSetString(rewritten, st::kUID, taken->uid);
          } else {
            AppendStringPair(rewritten.bytes(), st::kUID, taken->uid);
          }
          received = rewritten.TakeBytes();
        }
      } else {
        // A pipe or other non-client session takes on the UID of the status it carries.
        session->UID = taken->uid;
      }
    }
    // The rejection is logged after the session lock is released, and nothing is stored.
    if (foreign) {
      Log("Security: A status for another user was received from " + ctx_.transport().cGetSessionIP(session_id));
      return;
    }
    if (sends_only) {
      Log("Security: A status of " + PrivateText(taken->uid) + " from a send-and-quit session at " +
          ctx_.transport().cGetSessionIP(session_id) + " was ignored: the user is online through another session.");
      return;
    }
    const std::string& uid = taken->uid;
    const bool client = kind == kSessionClient;

    // Stays offline for a new user, so a first status that is not offline counts as a logon.
    std::int32_t old_code = kStatusOfflineCode;
    TextSet old_groups;
    bool is_new = false;
    {
      auto lock = directory_.LockUsers();
      if (const TUser* user = directory_.cSearchUser(uid)) {
        old_code = user->STI;
        old_groups = user->Groups;
      } else {
        // Made with its place: a message routed to the user before the rest below is taken
        // would otherwise find a user of no kind, neither reached nor stored for.
        TUser& added = directory_.cAddUser(uid);
        added.STI = kStatusOfflineCode;
        added.Type = kind;
        added.PID = pid;
        is_new = true;
      }
    }
    if (is_new) Log(taken->identity + " new user created.");

    const std::int32_t new_code = taken->code;
    // Transitions are logged only for client sessions. A non-API client going offline is
    // disconnected through the logon handler.
    if (client) {
      if (old_code != kStatusOfflineCode && new_code == kStatusOfflineCode) {
        if (!api_client) {
          ctx_.handlers().logon->cOutUserDisconnect(session_id, true);
          Log(taken->identity + " user going offline.");
        }
      } else if (old_code == kStatusOfflineCode && new_code != kStatusOfflineCode) {
        Log(taken->identity + " user online.");
      } else {
        Log(taken->identity + " status changed. (" + taken->text + ")");
      }
    }

    bool found = false;
    bool pending_here = false;
    {
      // The lock is taken again, so the user may have gone in between. Then found stays false and
      // nothing is stored or sent.
      auto lock = directory_.LockUsers();
      if (TUser* user = directory_.cSearchUser(uid)) {
        found = true;
        // Stored here for a user that lives behind a pipe (met as unknown, or gone elsewhere).
        pending_here = !client && !user->Messages.empty();
        user->Identity = taken->identity;
        user->EMail = taken->email;
        user->Version = taken->version;
        user->UID = uid;
        user->Time = taken->time;
        user->IP = taken->ip;
        user->STI = new_code;
        user->Type = kind;
        user->SessionID = session_id;
        user->PID = pid;
        // A new client user gets the default profile only if that profile exists. The profiles
        // lock is taken while the users lock is held, the same order cAddStatus uses.
        if (is_new && client && settings->UsersProfile) {
          auto profiles = directory_.LockProfiles();
          if (directory_.cSearchProfile(settings->UsersRID) != nullptr) user->RID = settings->UsersRID;
        }
        // LastLogon changes only on an offline-to-online change, not on every status.
        if (new_code != kStatusOfflineCode && old_code == kStatusOfflineCode) user->LastLogon = NowAsDateTime();
        TaggedRecord stored(received);
        // Client statuses get this server's ID so that a copy coming back through a pipe is
        // dropped at the ID check above. A kServerID present but empty gets a second pair, and
        // readers take the last one.
        if (client) {
          if (stored.Has(st::kServerID) && !stored.cGetString(st::kServerID).empty()) {
            cSetString(stored, st::kServerID, settings->ID);
          } else {
            AppendStringPair(stored.bytes(), st::kServerID, settings->ID);
          }
        }
        user->Status = stored.TakeBytes();
      }
    }

    if (found) {
      // Old groups are removed from both sides, except the server groups on client statuses. New
      // groups are then added and the copies rebuilt.
      for (const std::string& group : old_groups) {
        if (client && IsServerGroup(group)) continue;  // the console's server groups stay
        directory_.cDeleteGroupFromUser(uid, group);
        directory_.cDeleteUserFromGroup(group, uid);
      }
      for (const std::string& group : taken->groups) {
        directory_.cAddGroupToUser(uid, group);
        directory_.cAddUserToGroup(group, uid);
      }
      // Clears StatusCache, so the fan-out below encrypts fresh copies.
      cBuildUser(uid);
    }

    // Sends the notice only for a user created by this client status, and only when the setting is
    // on.
    if (is_new && client && settings->UsersMessage) {
      ctx_.handlers().messages->cOutMessage(settings->UsersUID, uid, "NOTICE: [New User]",
                                            {"[New User]", "", "Identity: " + taken->identity, "IP: " + taken->ip,
                                             "Version: " + taken->version});
    }

    {
      auto lock = directory_.LockUsers();
      if (TUser* user = directory_.cSearchUser(uid)) user->Dirty = true;
    }
    // Sends only after the store and rebuild, so viewers get the new copies.
    if (found) cOutStatusToAll(uid, session_id);
    // The consoles' user lists show the new logon time and presence without asking again.
    if (found && client) ctx_.handlers().console->cOutConsoleUserAll(uid);
    // Messages already stored here for a user behind a pipe are passed on once its status is
    // known.
    if (pending_here) ctx_.handlers().messages->cPassPendingToPipe(uid);
  } catch (const std::exception& e) {
    if (!ctx_.ShuttingDown()) LogException(e.what(), "cInStatus");
  }
}

// Feeds the stored status back through cInStatus as if it came from session_id, so every sender
// check runs again. An unknown uid gives empty bytes, which ReadTaken rejects, and nothing
// happens.
void Presence::cOutStatus(const std::string& uid, const std::string& session_id) {
  try {
    Bytes copy;
    {
      auto lock = directory_.LockUsers();
      if (const TUser* user = directory_.cSearchUser(uid)) copy = user->Status;
    }
    TaggedRecord record(std::move(copy));
    // Skips the length prefix and message number, eight bytes.
    record.Seek(kLengthWidth + kLengthWidth);
    cInStatus(record, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStatus");
  }
}

namespace {

// The users lock is held.
void SetStatusOf(TUser& user, std::int32_t status_code, const std::string& status_text) {
  // STI and Dirty always change. The record is replaced only if both the code and the text could
  // be set in it. Otherwise the old bytes stay while STI already holds the new code.
  user.STI = status_code;
  if (!user.Status.empty()) {
    TaggedRecord status(user.Status);
    // Only Status changes here. BuiltStatus, GrouplessStatus and StatusCache keep what cBuildUser
    // last made.
    if (cSetInteger(status, st::kStatusCode, status_code) && cSetString(status, st::kStatusText, status_text)) {
      user.Status = status.TakeBytes();
    }
  }
  user.Dirty = true;
}

}  // namespace

void Presence::cSetStatus(const std::string& uid, std::int32_t status_code, const std::string& status_text) {
  try {
    auto lock = directory_.LockUsers();
    if (TUser* user = directory_.cSearchUser(uid)) SetStatusOf(*user, status_code, status_text);
  } catch (const std::exception& e) {
    LogException(e.what(), "cSetStatus");
  }
}

// Marks the user offline only if the user is online and the last status came from this session. A
// session that closes late then cannot mark offline a user who came back through another session.
bool Presence::cSetOfflineOfSession(const std::string& uid, const std::string& session_id,
                                    const std::string& status_text) {
  try {
    auto lock = directory_.LockUsers();
    TUser* user = directory_.cSearchUser(uid);
    if (user == nullptr || user->STI == kStatusOfflineCode || CompareIdText(user->SessionID, session_id) != 0) {
      return false;
    }
    SetStatusOf(*user, kStatusOfflineCode, status_text);
    return true;
  } catch (const std::exception& e) {
    LogException(e.what(), "cSetStatus");
  }
  return false;
}

// A user with no stored status is left alone. The record changes only if the ID could be set.
void Presence::cSetServerID(const std::string& uid, const std::string& server_id) {
  try {
    auto lock = directory_.LockUsers();
    TUser* user = directory_.cSearchUser(uid);
    if (user == nullptr || user->Status.empty()) return;
    TaggedRecord status(user->Status);
    if (cSetString(status, st::kServerID, server_id)) user->Status = status.TakeBytes();
  } catch (const std::exception& e) {
    LogException(e.what(), "cSetServerID");
  }
}

// An unknown session id gives false.
bool Presence::cIsUserInSubscribed(const std::string& session_id, const std::string& uid) {
  try {
    auto lock = ctx_.sessions().Lock();
    const TSession* session = ctx_.sessions().cSearchSession(session_id);
    return session != nullptr && ModeAllows(*session, uid);
  } catch (const std::exception& e) {
    LogException(e.what(), "cIsUserInSubscribed");
    return false;
  }
}

// ---- built copies and the status cache ----

void Presence::cBuildUser(const std::string& uid) {
  // BuiltStatus is the status plus one group pair for each "G=" server group, checked after
  // trimming but appended untrimmed. An empty status gives empty built and groupless copies.
  try {
    auto lock = directory_.LockUsers();
    TUser* user = directory_.cSearchUser(uid);
    if (user == nullptr) return;
    Bytes built = user->Status;
    if (!built.empty()) {
      for (const std::string& group : user->Groups) {
        if (IsServerGroup(Trimmed(group))) AppendStringPair(built, st::kGroup, group);
      }
    }
    user->BuiltStatus = std::move(built);
    // Cleared so that cAddStatus remakes every profile and cipher copy from the new bytes.
    user->StatusCache.clear();
    user->GrouplessStatus = WithoutGroups(user->Status);
  } catch (const std::exception& e) {
    LogException(e.what(), "cBuildUser");
  }
}

// The caller must hold the users lock. Example key: profile "" with AES gives "+AES". The pointer
// is valid only while the lock is held and until the cache is cleared.
const Bytes* Presence::cSearchStatus(const std::string& uid, const std::string& rid, std::int32_t code) {
  TUser* user = directory_.cSearchUser(uid);
  if (user == nullptr) return nullptr;
  const auto it = user->StatusCache.find(rid + "+" + std::string(CipherLabel(code)));
  return it == user->StatusCache.end() ? nullptr : &it->second;
}

// The caller must hold the users lock. It returns null for an unknown user, an unknown cipher or a
// failed encryption, and nothing is cached then. An empty copy is cached as empty.
const Bytes* Presence::cAddStatus(const std::string& uid, const std::string& rid, std::int32_t code) {
  try {
    TUser* user = directory_.cSearchUser(uid);
    const std::string_view label = CipherLabel(code);
    if (user == nullptr || label.empty()) return nullptr;
    Bytes copy;
    // With a profile, the groupless copy gets only the groups the profile lists, either by name or
    // as "UID+group". Example: groups Sales and G=A with the object "u1+Sales" give u1 only Sales.
    // An unknown profile gives no groups.
    if (!rid.empty()) {
      copy = user->GrouplessStatus;
      if (!copy.empty()) {
        auto profiles = directory_.LockProfiles();
        if (const TProfile* profile = directory_.cSearchProfile(rid)) {
          for (const std::string& group : user->Groups) {
            if (profile->Objects.contains(group) || profile->Objects.contains(user->UID + "+" + group)) {
              AppendStringPair(copy, st::kGroup, group);
            }
          }
        }
      }
    } else {
      // With no profile, the copy with the server groups is used.
      copy = user->BuiltStatus;
    }
    // An empty status stays empty: enveloped it would reach viewers as a record without body.
    if (!copy.empty() && code != kCipherNone && !ctx_.codec().cEncryptNetSum(copy, code, "")) return nullptr;
    Bytes& slot = user->StatusCache[rid + "+" + std::string(label)];
    slot = std::move(copy);
    return &slot;
  } catch (const std::exception& e) {
    LogException(e.what(), "cAddStatus");
    return nullptr;
  }
}

// Returns a copy by value, so the bytes stay usable after the lock is released. It is empty when
// the user is unknown or encryption fails.
Bytes Presence::CopyFor(const std::string& uid, const std::string& rid, std::int32_t code) {
  auto lock = directory_.LockUsers();
  const Bytes* copy = cSearchStatus(uid, rid, code);
  if (copy == nullptr) copy = cAddStatus(uid, rid, code);
  return copy != nullptr ? *copy : Bytes{};
}

// ---- fan-out ----

void Presence::cOutStatusToAll(const std::string& uid, const std::string& origin_session_id) {
  try {
    const auto settings = settings_.Snapshot();
    // Only statuses from client sessions are echoed to audit, as the unencrypted built copy.
    if ((settings->AuditEnable || settings->AuditQueueEnable) &&
        ctx_.sessions().cGetSessionType(origin_session_id) == kSessionClient) {
      Bytes built;
      {
        auto lock = directory_.LockUsers();
        if (const TUser* user = directory_.cSearchUser(uid)) built = user->BuiltStatus;
      }
      if (!built.empty()) {
        TaggedRecord copy(std::move(built));
        copy.Seek(kLengthWidth + kLengthWidth);
        ctx_.handlers().audit->cOutStreamEchoAudit(copy, kStatus);
      }
    }
    // Kinds are served in this order: outgoing pipes first, then incoming pipes, then clients.
    static constexpr std::array<int, 3> kKinds{kSessionOutgoingPipe, kSessionIncomingPipe, kSessionClient};
    cOutStatusToAllPerform(uid, kKinds);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStatusToAll");
  }
}

void Presence::cOutStatusToAllPerform(const std::string& uid, int kind) {
  // Wraps one kind in a one-element span for the general form.
  const std::array<int, 1> kinds{kind};
  cOutStatusToAllPerform(uid, kinds);
}

void Presence::cOutStatusToAllPerform(const std::string& uid, std::span<const int> kinds) {
  try {
    const std::int32_t code = Encrypt();
    std::int32_t type = 0;
    std::string user_pid;
    Bytes unprofiled;
    {
      auto lock = directory_.LockUsers();
      const TUser* user = directory_.cSearchUser(uid);
      if (user == nullptr) return;
      type = user->Type;
      user_pid = user->PID;
      // The copy without a profile is taken under the same lock as the user's type and PID.
      const Bytes* copy = cSearchStatus(uid, "", code);
      if (copy == nullptr) copy = cAddStatus(uid, "", code);
      if (copy != nullptr) unprofiled = *copy;
    }

    // Only the sessions that may see the status are visited: with many sessions that see
    // nobody, a walk over the table would cost more than the sending.
    std::vector<std::vector<FanoutTarget>> viewers_of(kinds.size());
    {
      SessionTable& sessions = ctx_.sessions();
      auto lock = sessions.Lock();
      for (const TSession* audience : sessions.StatusAudience(uid)) {
        const TSession& s = *audience;
        const auto wanted = std::find(kinds.begin(), kinds.end(), s.Kind);
        if (wanted == kinds.end()) continue;
        // Outgoing pipes get statuses without authentication; every other kind must be
        // authenticated.
        if (s.Kind != kSessionOutgoingPipe && !s.Authenticated) continue;
        // A client must pass its status mode and must not be a send-only API session.
        if (s.Kind == kSessionClient && (!ModeAllows(s, uid) || SendsOnly(sessions, s))) continue;
        std::shared_ptr<Connection> link = Transport::UpLink(s);
        // A session with no live link is skipped.
        if (!link) continue;
        // Viewers are bucketed by their kind's position in kinds, so the send loop keeps that
        // order.
        const auto k = static_cast<std::size_t>(wanted - kinds.begin());
        viewers_of[k].push_back(FanoutTarget{s.SessionID, s.UID, s.PID, std::move(link)});
      }
    }

    // Framed once for this change; every viewer of the same profile gets the same bytes.
    Transport& transport = ctx_.transport();
    // Keyed by profile, case-insensitively. A null packet is stored too, so an empty copy is
    // looked up only once.
    std::map<std::string, SharedPacket, NoCaseLess> framed;
    const auto packet_for = [&](const std::string& rid) -> SharedPacket {
      if (const auto it = framed.find(rid); it != framed.end()) return it->second;
      // No lock is held here; CopyFor takes the users lock itself.
      const Bytes copy = rid.empty() ? unprofiled : CopyFor(uid, rid, code);
      SharedPacket packet = copy.empty() ? nullptr : transport.cOutStreamToStrings(copy, "", true, code);
      framed.emplace(rid, packet);
      return packet;
    };

    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const int kind = kinds[k];
      for (const FanoutTarget& viewer : viewers_of[k]) {
        std::string rid;
        if (kind != kSessionClient) {
          // A status is not sent back through the pipe its non-local user came from.
          if (type != kUserTypeLocal && SameText(viewer.pid, user_pid)) continue;
        } else {
          // A client in a profile sees only users in that profile, with the profile's copy. A
          // client without one gets the copy without a profile.
          rid = directory_.cGetProfileByUser(viewer.uid);
          if (!rid.empty() && !directory_.cIsUserInProfile(rid, uid)) continue;
        }
        if (const SharedPacket packet = packet_for(rid); packet) {
          transport.cOutStreamLink(packet, viewer.link, viewer.id, kStatus);
        }
      }
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStatusToAllPerform");
  }
}

// Always true. rid is empty when the session has no UID.
bool Presence::ViewerOf(const std::string& session_id, std::string& uid, std::string& rid) {
  uid = ctx_.sessions().cGetSessionUID(session_id);
  rid = uid.empty() ? std::string{} : directory_.cGetProfileByUser(uid);
  return true;
}

bool Presence::Visible(const std::string& session_id, const std::string& viewer_rid, const std::string& uid,
                       bool use_subscription) {
  // The subscription check is optional. The profile check applies whenever the viewer has a
  // profile.
  if (use_subscription && !cIsUserInSubscribed(session_id, uid)) return false;
  return viewer_rid.empty() || directory_.cIsUserInProfile(viewer_rid, uid);
}

void Presence::cOutStatusesToUserSession(const std::string& session_id, bool use_subscription) {
  try {
    const std::string uid = ctx_.sessions().cGetSessionUID(session_id);
    // Field by field as numbers: "3.0.3.1000" takes batches too.
    const bool legacy = !uid.empty() && VersionOlderThan(directory_.cGetUserVersion(uid), kStatusBatchVersion);
    if (legacy) {
      cOutStatusesToUserSessionLegacy(session_id, use_subscription);
    } else {
      cOutStatusesToUserSessionNew(session_id, use_subscription);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStatusesToUserSession");
  }
}

void Presence::cOutStatusesToUserSessionLegacy(const std::string& session_id, bool use_subscription) {
  try {
    Transport& transport = ctx_.transport();
    // Returns at once for a closed session. After that each send checks again, and statuses are
    // still skipped one by one.
    if (!transport.cOutSession(session_id)) return;
    std::string viewer_uid, rid;
    ViewerOf(session_id, viewer_uid, rid);
    // Each status goes out encrypted as its own message.
    const std::int32_t code = Encrypt();
    for (const std::string& uid : directory_.cGetUsersAll()) {
      if (!Visible(session_id, rid, uid, use_subscription)) continue;
      const Bytes copy = CopyFor(uid, rid, code);
      if (copy.empty() || !transport.cOutSession(session_id)) continue;
      transport.cOutStreamSession(copy, session_id, true, code, kStatus);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStatusesToUserSessionLegacy");
  }
}

void Presence::cOutStatusesToUserSessionNew(const std::string& session_id, bool use_subscription) {
  try {
    Transport& transport = ctx_.transport();
    if (!transport.cOutSession(session_id)) return;
    std::string viewer_uid, rid;
    ViewerOf(session_id, viewer_uid, rid);
    const std::int32_t code = Encrypt();
    const std::vector<std::string> users = directory_.cGetUsersAll();
    TaggedRecord batch;  // a bare item sequence, no message number
    BatchDeflater deflater;
    for (std::size_t i = 0; i < users.size(); ++i) {
      if (Visible(session_id, rid, users[i], use_subscription)) {
        // Copies are taken unencrypted. The cipher code is passed once when the batch message is
        // sent.
        const Bytes copy = CopyFor(users[i], rid, kCipherNone);
        if (!copy.empty()) {
          // Each entry is a statuses tag followed by the status stream.
          batch.AppendInteger(tag::kStatuses);
          batch.AppendStream(copy);
        }
      }
      // The first batch holds the first user alone, every later one up to 50.
      if (i == 0 || i % kStatusBatchSize == 0 || i + 1 == users.size()) {
        if (transport.cOutSession(session_id)) {
          TaggedRecord out = TaggedRecord::WithMessage(kStatusBatch);
          out.AddStream(tag::kStatuses, deflater.Compress(batch.bytes()));
          transport.cOutStreamSession(out.bytes(), session_id, false, code, kStatusBatch);
        }
        // Cleared even when the session has closed, so the next batch never carries old entries.
        batch.Clear();
      }
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStatusesToUserSessionNew");
  }
}

void Presence::cOutStatusToUserSession(const std::string& uid, const std::string& session_id) {
  try {
    Transport& transport = ctx_.transport();
    if (!transport.cOutSession(session_id)) return;
    std::string viewer_uid, rid;
    ViewerOf(session_id, viewer_uid, rid);
    // Always checks the subscription, unlike the full-list senders.
    if (!Visible(session_id, rid, uid, true)) return;
    const std::int32_t code = Encrypt();
    const Bytes copy = CopyFor(uid, rid, code);
    if (!copy.empty() && transport.cOutSession(session_id)) {
      transport.cOutStreamSession(copy, session_id, true, code, kStatus);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStatusToUserSession");
  }
}

// Sends each listed user's groupless copy with the cipher code. Unknown users are skipped, and the
// loop stops when the session closes.
void Presence::cOutClearStatusesToUserSession(const std::string& session_id, const std::vector<std::string>& uids) {
  try {
    Transport& transport = ctx_.transport();
    if (!transport.cOutSession(session_id)) return;
    const std::int32_t code = Encrypt();
    for (const std::string& uid : uids) {
      Bytes groupless;
      {
        auto lock = directory_.LockUsers();
        const TUser* user = directory_.cSearchUser(uid);
        if (user == nullptr) continue;
        groupless = user->GrouplessStatus;
      }
      if (!transport.cOutSession(session_id)) break;
      if (!groupless.empty()) transport.cOutStreamSession(groupless, session_id, false, code, kStatus);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutClearStatusesToUserSession");
  }
}

// ---- pipes ----

void Presence::cOutStatusesToPipeSession(const std::string& pipe_session_id) {
  // Each user's copy is made for that user's own RID, not for the pipe. An empty RID gives the
  // copy with the server groups.
  try {
    Transport& transport = ctx_.transport();
    if (!transport.cOutSession(pipe_session_id)) return;
    const std::string pid = ctx_.sessions().cGetSessionPID(pipe_session_id);
    const std::string name = ctx_.sessions().cGetSessionName(pipe_session_id);
    Log(name + " Pipe: Sending statuses.");
    const std::int32_t code = Encrypt();
    for (const std::string& uid : directory_.cGetUsersAll()) {
      Bytes copy;
      {
        auto lock = directory_.LockUsers();
        const TUser* user = directory_.cSearchUser(uid);
        if (user == nullptr) continue;
        // Users reached through this very pipe go back to nobody there.
        if ((user->Type == kUserTypeIncomingPipe || user->Type == kUserTypeOutgoingPipe) && SameText(user->PID, pid))
          continue;
        const std::string rid = user->RID;
        const Bytes* cached = cSearchStatus(uid, rid, code);
        if (cached == nullptr) cached = cAddStatus(uid, rid, code);
        if (cached != nullptr) copy = *cached;
      }
      if (!copy.empty() && transport.cOutSession(pipe_session_id)) {
        transport.cOutStreamSession(copy, pipe_session_id, true, code, kStatus);
      }
    }
    Log(name + " Pipe: Sending statuses complete.");
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStatusesToPipeSession");
  }
}

// Sends a message carrying only the given number and an empty channel ID. A closed session sends
// nothing.
void Presence::SendPipeRequest(const std::string& pipe_session_id, std::int32_t number, std::string_view routine) {
  try {
    if (!ctx_.transport().cOutSession(pipe_session_id)) return;
    TaggedRecord out = TaggedRecord::WithMessage(number);
    out.AddString(tag::kChannelID, "");
    ctx_.transport().cOutStreamSession(out.bytes(), pipe_session_id, false, Encrypt(), number);
  } catch (const std::exception& e) {
    LogException(e.what(), routine);
  }
}

void Presence::cOutRequestStatuses(const std::string& pipe_session_id) {
  SendPipeRequest(pipe_session_id, kRequestStatuses, "cOutRequestStatuses");
}

void Presence::cOutRequestPipeQueue(const std::string& pipe_session_id) {
  SendPipeRequest(pipe_session_id, kRequestPipeQueue, "cOutRequestPipeQueue");
}

void Presence::cOutRequestChatRooms(const std::string& pipe_session_id) {
  SendPipeRequest(pipe_session_id, kRequestChatRooms, "cOutRequestChatRooms");
}

// ---- requests from clients ----

void Presence::cInUserRequestStatus(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  // The record is not read. Send-only sessions and shutdown get nothing.
  try {
    if (ctx_.ShuttingDown() || SendsOnly(ctx_.sessions(), session_id)) return;
    const std::string uid = ctx_.sessions().cGetSessionUID(session_id);
    if (uid.empty()) return;
    std::string identity;
    {
      auto lock = directory_.LockUsers();
      const TUser* user = directory_.cSearchUser(uid);
      if (user == nullptr) return;
      identity = user->Identity;
    }
    Log(identity + " requesting status.");
    // false skips the subscription check, so every user the viewer's profile allows is sent.
    cOutStatusesToUserSession(session_id, false);
    Log(identity + " status sent.");
  } catch (const std::exception& e) {
    LogException(e.what(), "cInUserRequestStatus");
  }
}

void Presence::cInUserStatusMode(TaggedRecord& record, const std::string& session_id) {
  try {
    // The mode is read before the session lock is taken.
    const std::int32_t mode = record.cGetInteger(tag::kStatusMode);
    auto lock = ctx_.sessions().Lock();
    if (TSession* session = ctx_.sessions().cSearchSession(session_id)) ctx_.sessions().SetStatusMode(*session, mode);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInUserStatusMode");
  }
}

void Presence::cInUserRequestStatusTracking(TaggedRecord& record, const std::string& session_id) {
  try {
    if (ctx_.ShuttingDown() || SendsOnly(ctx_.sessions(), session_id)) return;
    const std::string track = record.cGetString(tag::kTrackUID);
    {
      auto lock = ctx_.sessions().Lock();
      TSession* session = ctx_.sessions().cSearchSession(session_id);
      // An empty track adds no subscription, but the single-status send below still runs.
      if (session != nullptr && !track.empty()) ctx_.sessions().AddSubscription(*session, track);
    }
    cOutStatusToUserSession(track, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInUserRequestStatusTracking");
  }
}

void Presence::cInUserRequestStatusQuery(TaggedRecord& record, const std::string& session_id) {
  try {
    if (ctx_.ShuttingDown() || SendsOnly(ctx_.sessions(), session_id)) return;
    // Case-insensitive substring match on Identity after trimming. A blank query sends nothing.
    const std::string text = Upper(Trimmed(record.cGetString(tag::kQueryText)));
    if (text.empty()) return;
    std::vector<std::string> found;
    {
      auto lock = directory_.LockUsers();
      for (const std::string& uid : directory_.cGetUsersAll()) {
        const TUser* user = directory_.cSearchUser(uid);
        if (user != nullptr && Upper(user->Identity).find(text) != std::string::npos) found.push_back(uid);
      }
    }
    // Sent after the users lock is released. Each match still has to pass the subscription and
    // profile checks.
    for (const std::string& uid : found) cOutStatusToUserSession(uid, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInUserRequestStatusQuery");
  }
}

void InstallPresence(ServerLife& life) {
  auto presence = std::make_shared<Presence>(life.ctx(), life.directory(), life.settings());
  // The handler pointer is raw. life owns the object, so the pointer stays valid while life keeps
  // it.
  life.ctx().handlers().presence = presence.get();
  life.Own(std::move(presence));
}

}  // namespace tavrel::server
