/*
 * Keeps the server's users, groups, profiles and system accounts in memory. Each kind lives in its
 * own map with its own lock, and the lookup helpers expect the caller to hold that lock. Users are
 * found through user_index_, which points into users_, and group membership is held twice: in each
 * user's Groups and in groups_. Console handlers change profiles and write them to the profile and
 * user tables, then clear and resend statuses through the presence handlers. Saving copies the
 * users that need it into rows under the lock, marks them saved, and marks again any user the
 * store did not write.
 */
#include "server/life/directory.h"

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>

#include "protocol/date_time.h"
#include "protocol/log_writer.h"
#include "server/base/server_log.h"
#include "server/store/data_tables.h"
#include "server/store/table_rows.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"

namespace tavrel::server {
namespace {

// Copies the set's elements into a vector in the set's own order.
std::vector<std::string> Keys(const TextSet& set) { return {set.begin(), set.end()}; }

// The text before the first "+", when the object names one user.
std::optional<std::string_view> ObjectUser(std::string_view object) {
  // For example, "bob+x" gives "bob". A text with no "+" gives nullopt, and callers then treat it
  // as a group name.
  const auto plus = object.find('+');
  if (plus == std::string_view::npos) return std::nullopt;
  return object.substr(0, plus);
}

}  // namespace

// encrypt is called again for each outgoing console profiles message, so it always gives the
// current cipher.
Directory::Directory(ServerContext& ctx, store::ServerTables& tables, store::DataTables& data,
                     std::function<std::int32_t()> encrypt)
    : ctx_(ctx), tables_(tables), data_(data), encrypt_(std::move(encrypt)) {}

PresenceHandlers& Directory::presence() { return *ctx_.handlers().presence; }

void Directory::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void Directory::LogException(std::string_view message, std::string_view routine) {
  Log(ExceptionText(message, routine));
}

// ---- users ----

TUser* Directory::cSearchUser(std::string_view uid) {
  // The caller must hold the users lock, and the pointer stays valid until that user is deleted.
  const auto it = user_index_.find(uid);
  return it == user_index_.end() ? nullptr : it->second;
}

// Returns an existing user unchanged; otherwise it creates one stamped with the current time. The
// caller must hold the users lock.
TUser& Directory::cAddUser(std::string_view uid) {
  if (TUser* user = cSearchUser(uid)) return *user;
  const auto it = users_.emplace(std::string(uid), TUser{}).first;
  it->second.UID = std::string(uid);
  it->second.LastLogon = NowAsDateTime();
  // If indexing throws, the new entry is erased so that users_ and user_index_ stay matched.
  try {
    user_index_.emplace(it->first, &it->second);
  } catch (...) {
    users_.erase(it);
    throw;
  }
  // Message ids held for this uid before it existed move to the user and are flagged as changed,
  // so the next save writes them.
  if (const auto waiting = unknown_recipients_.find(uid); waiting != unknown_recipients_.end()) {
    it->second.Messages = std::move(waiting->second);
    it->second.MessagesChanged = true;
    unknown_recipients_.erase(waiting);
    NoteMessagesAdded();
  }
  return it->second;
}

// Empty uids and ids are ignored, and a duplicate id collapses into the set.
void Directory::NoteUnknownRecipient(std::string_view uid, std::string_view message_id) {
  if (uid.empty() || message_id.empty()) return;
  unknown_recipients_[std::string(uid)].insert(std::string(message_id));
}

// An empty message_id forgets every waiting id for the uid. An entry that becomes empty is erased,
// so the map never holds empty sets.
void Directory::ForgetUnknownRecipient(std::string_view uid, std::string_view message_id) {
  const auto it = unknown_recipients_.find(uid);
  if (it == unknown_recipients_.end()) return;
  if (message_id.empty()) it->second.clear();
  else if (const auto id = it->second.find(message_id); id != it->second.end()) it->second.erase(id);
  if (it->second.empty()) unknown_recipients_.erase(it);
}

// Also overwrites account, password, RID and type on an existing user. It forces the status
// offline and sets Dirty so the next save writes the user.
TUser& Directory::cAddNewUser(std::string_view uid, NewUser values) {
  TUser& user = cAddUser(uid);
  user.UID = std::string(uid);
  user.Account = std::move(values.account);
  user.Password = std::move(values.password);
  user.RID = std::move(values.rid);
  user.STI = kStatusOffline;
  user.Type = values.type;
  user.Dirty = true;
  return user;
}

// Linear exact-match scan of all users; it takes no lock itself.
bool Directory::HasAccount(std::string_view account) const {
  return std::any_of(users_.begin(), users_.end(), [&](const auto& entry) { return entry.second.Account == account; });
}

// Each clear has its own try, so one failure is logged and the rest still run. The caller holds
// the users lock.
void Directory::cDeleteUser(std::string_view uid) {
  const auto it = users_.find(uid);
  if (it == users_.end()) return;
  TUser& user = it->second;
  try {
    user.Groups.clear();
  } catch (const std::exception& e) {
    LogException(e.what(), "cDeleteUser sGIDs");
  }
  try {
    user.Status.clear();
    user.BuiltStatus.clear();
    user.GrouplessStatus.clear();
    user.StatusCache.clear();
  } catch (const std::exception& e) {
    LogException(e.what(), "cDeleteUser gStatuses");
  }
  try {
    user.Messages.clear();
  } catch (const std::exception& e) {
    LogException(e.what(), "cDeleteUser sMIDs");
  }
  // The index entry goes first, because the key passed is it->first, which dies with the users_
  // entry.
  user_index_.erase(it->first);
  users_.erase(it);
}

// If something throws, the uids gathered so far are returned.
std::vector<std::string> Directory::cGetUsersAll() {
  std::vector<std::string> uids;
  try {
    auto lock = LockUsers();
    uids.reserve(users_.size());
    for (const auto& [key, user] : users_) uids.push_back(user.UID);
  } catch (const std::exception& e) {
    LogException(e.what(), "cGetUsersAll");
  }
  return uids;
}

// Lists only users whose NeedsSave reports true.
std::vector<std::string> Directory::cGetUsersToSave() {
  std::vector<std::string> uids;
  try {
    auto lock = LockUsers();
    for (const auto& [key, user] : users_) {
      if (user.NeedsSave()) uids.push_back(user.UID);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cGetUsersToSave");
  }
  return uids;
}

std::vector<std::string> Directory::cGetUsersByType(std::int32_t type) {
  std::vector<std::string> uids;
  try {
    auto lock = LockUsers();
    for (const auto& [key, user] : users_) {
      if (user.Type == type) uids.push_back(user.UID);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cGetUsersByType");
  }
  return uids;
}

// Only non-local users match, and their pipe id is compared with SameText.
std::vector<std::string> Directory::cGetUsersByPipe(std::string_view pid) {
  std::vector<std::string> uids;
  try {
    auto lock = LockUsers();
    for (const auto& [key, user] : users_) {
      if (user.Type != kUserTypeLocal && SameText(user.PID, pid)) uids.push_back(user.UID);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cGetUsersByPipe");
  }
  return uids;
}

// Only local users match, and RID is compared exactly.
std::vector<std::string> Directory::cGetUsersByProfile(std::string_view rid) {
  std::vector<std::string> uids;
  try {
    auto lock = LockUsers();
    for (const auto& [key, user] : users_) {
      if (user.Type == kUserTypeLocal && user.RID == rid) uids.push_back(user.UID);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cGetUsersByProfile");
  }
  return uids;
}

// Unknown uids and empty identities both give an empty string.
std::string Directory::cGetUserIdentity(std::string_view uid) {
  auto lock = LockUsers();
  const TUser* user = cSearchUser(uid);
  return user != nullptr ? user->Identity : std::string{};
}

std::string Directory::cGetUserIP(std::string_view uid) {
  auto lock = LockUsers();
  const TUser* user = cSearchUser(uid);
  return user != nullptr ? user->IP : std::string{};
}

std::string Directory::cGetUserVersion(std::string_view uid) {
  auto lock = LockUsers();
  const TUser* user = cSearchUser(uid);
  return user != nullptr ? user->Version : std::string{};
}

std::string Directory::cGetProfileByUser(std::string_view uid) {
  auto lock = LockUsers();
  const TUser* user = cSearchUser(uid);
  return user != nullptr ? user->RID : std::string{};
}

// Changes only the user's own Groups. groups_ is changed apart by cAddUserToGroup, so callers keep
// the two in step, as LoadUsers does. Dirty is set even when the group was already present.
void Directory::cAddGroupToUser(std::string_view uid, std::string_view group) {
  try {
    auto lock = LockUsers();
    if (TUser* user = cSearchUser(uid)) {
      user->Groups.emplace(group);
      user->Dirty = true;
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cAddGroupToUser");
  }
}

// Dirty is set even when the user was not in the group.
void Directory::cDeleteGroupFromUser(std::string_view uid, std::string_view group) {
  try {
    auto lock = LockUsers();
    if (TUser* user = cSearchUser(uid)) {
      if (const auto it = user->Groups.find(group); it != user->Groups.end()) user->Groups.erase(it);
      user->Dirty = true;
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cDeleteGroupFromUser");
  }
}

// ---- groups ----

TextSet* Directory::cSearchGroup(std::string_view group) {
  // The caller must hold the groups lock.
  const auto it = groups_.find(group);
  return it == groups_.end() ? nullptr : &it->second;
}

// Returns a copy made under the groups lock; an unknown group gives an empty list.
std::vector<std::string> Directory::cGetUsersByGroup(std::string_view group) {
  try {
    auto lock = LockGroups();
    if (const TextSet* members = cSearchGroup(group)) return Keys(*members);
  } catch (const std::exception& e) {
    LogException(e.what(), "cGetUsersByGroup");
  }
  return {};
}

void Directory::cAddUserToGroup(std::string_view group, std::string_view uid) {
  try {
    auto lock = LockGroups();
    auto it = groups_.find(group);
    // A group is created when it gets its first member.
    if (it == groups_.end()) it = groups_.emplace(std::string(group), TextSet{}).first;
    it->second.emplace(uid);
  } catch (const std::exception& e) {
    LogException(e.what(), "cAddUserToGroup");
  }
}

void Directory::cDeleteUserFromGroup(std::string_view group, std::string_view uid) {
  try {
    auto lock = LockGroups();
    if (TextSet* members = cSearchGroup(group)) {
      // A group left with no members stays in groups_ as an empty set.
      if (const auto it = members->find(uid); it != members->end()) members->erase(it);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cDeleteUserFromGroup");
  }
}

// ---- profiles ----

TProfile* Directory::cSearchProfile(std::string_view rid) {
  // The caller must hold the profiles lock.
  const auto it = profiles_.find(rid);
  return it == profiles_.end() ? nullptr : &it->second;
}

// Returns an existing profile unchanged; the caller holds the profiles lock.
TProfile& Directory::cAddProfile(std::string_view rid) {
  auto it = profiles_.find(rid);
  if (it == profiles_.end()) {
    it = profiles_.emplace(std::string(rid), TProfile{}).first;
    it->second.RID = std::string(rid);
  }
  return it->second;
}

void Directory::cDeleteProfile(std::string_view rid) {
  if (const auto it = profiles_.find(rid); it != profiles_.end()) profiles_.erase(it);
}

std::vector<std::string> Directory::cGetProfileObjects(std::string_view rid) {
  try {
    auto lock = LockProfiles();
    if (const TProfile* profile = cSearchProfile(rid)) return Keys(profile->Objects);
  } catch (const std::exception& e) {
    LogException(e.what(), "cGetProfileObjects");
  }
  return {};
}

// Single-user objects are taken as they are, and group objects add their members. For example,
// {"bob+x", "staff"} with staff = {ann} gives {ann, bob}. Each group read takes the groups lock,
// so callers holding the profiles lock take the locks in that order.
TextSet Directory::cGetProfileUIDsByObjects(const TextSet& objects) {
  TextSet uids;
  try {
    for (const std::string& object : objects) {
      if (const auto user = ObjectUser(object)) {
        uids.emplace(*user);
      } else {
        for (auto& uid : cGetUsersByGroup(object)) uids.insert(std::move(uid));
      }
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cGetProfileUIDsByObjects");
  }
  return uids;
}

// The objects are copied under the profiles lock first, and groups are then checked under the
// groups lock, so the two locks are never held together here.
bool Directory::cIsUserInProfile(std::string_view rid, std::string_view uid) {
  try {
    for (const std::string& object : cGetProfileObjects(rid)) {
      if (const auto user = ObjectUser(object)) {
        if (*user == uid) return true;
        continue;
      }
      auto lock = LockGroups();
      if (const TextSet* members = cSearchGroup(object); members != nullptr && members->contains(uid)) return true;
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cIsUserInProfile");
  }
  return false;
}

// An empty rid is ignored because find("") would match every key. Otherwise it drops each
// StatusCache entry whose key contains rid anywhere, locking users one at a time.
void Directory::cClearProfileFromUsers(std::string_view rid) {
  if (rid.empty()) return;
  try {
    for (const std::string& uid : cGetUsersAll()) {
      auto lock = LockUsers();
      TUser* user = cSearchUser(uid);
      if (user == nullptr) continue;
      std::erase_if(user->StatusCache, [&](const auto& entry) { return entry.first.find(rid) != std::string::npos; });
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cClearProfileFromUsers");
  }
}

// User fields are copied under the lock so the slower steps below run without it. Nothing happens
// when the profile is unchanged.
void Directory::cSetUserToProfile(std::string_view uid, std::string_view rid) {
  try {
    std::string session_id, current, identity, user_uid;
    {
      auto lock = LockUsers();
      const TUser* user = cSearchUser(uid);
      if (user == nullptr) return;
      session_id = user->SessionID;
      current = user->RID;
      identity = user->Identity;
      user_uid = user->UID;
    }
    if (current == rid) return;

    // Take back the groups the old profile let the user see.
    const std::vector<std::string> shown =
        current.empty() && !rid.empty() ? cGetUsersAll() : cGetUsersByProfile(current);
    presence().cOutClearStatusesToUserSession(session_id, shown);
    {
      auto lock = LockUsers();
      if (TUser* user = cSearchUser(uid)) {
        user->RID = std::string(rid);
        user->Dirty = true;
      }
    }
    cClearProfileFromUsers(rid);
    Log(identity + " profile has changed.");

    // A table that cannot be used, or a user without a stored row, leaves the change in memory
    // only.
    auto use = tables_.Use(store::TableId::kUser);
    if (!use) return;
    sqlite::Error error;
    std::optional<std::int64_t> rowid;
    if (!store::FindRow(*use, store::kUserLayout, user_uid, rowid, error)) {
      LogException(error.message, "cSetUserToProfile Write");
      return;
    }
    if (!rowid) return;
    const std::array<store::Field, 1> fields{{{"RID", std::string(rid)}}};
    if (!store::UpdateRow(*use, store::kUserLayout, *rowid, fields, error))
      LogException(error.message, "cSetUserToProfile Post");
  } catch (const std::exception& e) {
    LogException(e.what(), "cSetUserToProfile");
  }
}

// ---- system accounts ----

TSysAccount* Directory::cSearchAccount(std::string_view account) {
  const auto it = accounts_.find(account);
  return it == accounts_.end() ? nullptr : &it->second;
}

TSysAccount& Directory::cAddAccount(std::string_view account) {
  auto it = accounts_.find(account);
  if (it == accounts_.end()) {
    it = accounts_.emplace(std::string(account), TSysAccount{}).first;
    it->second.Account = std::string(account);
  }
  return it->second;
}

void Directory::cClearAccounts() {
  try {
    auto lock = LockAccounts();
    accounts_.clear();
  } catch (const std::exception& e) {
    LogException(e.what(), "cClearAccounts");
  }
}

// The copy lets callers read accounts without holding the accounts lock.
std::vector<TSysAccount> Directory::AccountsCopy() {
  auto lock = LockAccounts();
  std::vector<TSysAccount> copy;
  for (const auto& [key, account] : accounts_) copy.push_back(account);
  return copy;
}

// ---- console handlers ----

std::string Directory::SessionOf(std::string_view uid) {
  auto lock = LockUsers();
  const TUser* user = cSearchUser(uid);
  return user != nullptr ? user->SessionID : std::string{};
}

void Directory::ResendStatuses(const std::string& session_id) {
  // Resends only when the transport reports the session.
  if (ctx_.transport().cOutSession(session_id)) presence().cOutStatusesToUserSession(session_id, true);
}

void Directory::cInConsoleProfilesGet(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  cOutConsoleProfiles(session_id);
}

// Each profile adds its RID, its identity, then one tag per object, in map order, so a receiver
// starts a new profile at each RID tag.
void Directory::cOutConsoleProfiles(const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(console_msg::kProfilesSet);
    {
      auto lock = LockProfiles();
      for (const auto& [key, profile] : profiles_) {
        out.AddString(console_msg::kTagRID, profile.RID);
        out.AddString(console_msg::kTagIdentity, profile.Identity);
        for (const std::string& object : profile.Objects) out.AddString(console_msg::kTagProfileObject, object);
      }
    }
    ctx_.transport().cOutStreamSession(out.bytes(), session_id, false, encrypt_(), console_msg::kProfilesSet);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleProfiles");
  }
}

// The table row is written first, then memory. Users who lost sight of someone get those statuses
// cleared, and each user of the profile gets a full resend. Duplicate object values collapse into
// the set.
void Directory::cInConsoleProfileSet(TaggedRecord& record, const std::string& session_id) {
  (void)session_id;
  try {
    const std::string rid = record.cGetString(console_msg::kTagRID);
    const std::string identity = record.cGetString(console_msg::kTagIdentity);
    TextSet objects;
    record.ForEachPair([&](std::int32_t tag, ByteView value) {
      if (tag == console_msg::kTagProfileObject) objects.emplace(value);
      return true;
    });

    if (auto use = tables_.Use(store::TableId::kProfile)) {
      sqlite::Error error;
      std::optional<std::int64_t> rowid;
      const std::vector<std::string> lines = Keys(objects);
      const std::array<store::Field, 3> fields{{
          {"RID", rid},
          {"Identity", identity},
          {"Objects", store::EncodeTextList(lines)},
      }};
      // A failed lookup fails the post. A missing row is inserted, and an existing one is updated.
      // A failure is logged, but memory is still updated below.
      const bool posted = store::FindRow(*use, store::kProfileLayout, rid, rowid, error) &&
                          (rowid ? store::UpdateRow(*use, store::kProfileLayout, *rowid, fields, error)
                                 : store::InsertRow(*use, store::kProfileLayout, fields, error).has_value());
      if (!posted) LogException(error.message, "cInConsoleProfileSet Update");
    }

    TextSet removed;
    {
      auto lock = LockProfiles();
      TProfile& profile = cAddProfile(rid);
      // For example, before {ann, bob} and after {bob} give removed {ann}. set_difference needs
      // both sets ordered by NoCaseLess.
      const TextSet before = cGetProfileUIDsByObjects(profile.Objects);
      const TextSet after = cGetProfileUIDsByObjects(objects);
      std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                          std::inserter(removed, removed.end()), NoCaseLess{});
      profile.Identity = identity;
      profile.Objects = std::move(objects);
    }
    cClearProfileFromUsers(rid);

    const std::vector<std::string> removed_uids = Keys(removed);
    // Only users now assigned to rid are refreshed.
    for (const std::string& uid : cGetUsersByProfile(rid)) {
      std::string session;
      {
        auto lock = LockUsers();
        const TUser* user = cSearchUser(uid);
        if (user == nullptr) continue;
        session = user->SessionID;
      }
      presence().cOutClearStatusesToUserSession(session, removed_uids);
      ResendStatuses(session);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleProfileSet");
  }
}

void Directory::cInConsoleProfileDelete(TaggedRecord& record, const std::string& session_id) {
  (void)session_id;
  try {
    const std::string rid = record.cGetString(console_msg::kTagRID);
    // Users move to no profile before the row and the map entry go, so none is left pointing at a
    // deleted profile.
    for (const std::string& uid : cGetUsersByProfile(rid)) {
      cSetUserToProfile(uid, "");
      ResendStatuses(SessionOf(uid));
    }
    if (auto use = tables_.Use(store::TableId::kProfile)) {
      sqlite::Error error;
      std::optional<std::int64_t> rowid;
      const bool removed = store::FindRow(*use, store::kProfileLayout, rid, rowid, error) &&
                           (!rowid || store::DeleteRow(*use, store::kProfileLayout, *rowid, error));
      if (!removed) LogException(error.message, "cInConsoleProfileDelete Remove");
    }
    auto lock = LockProfiles();
    cDeleteProfile(rid);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleProfileDelete");
  }
}

void Directory::cInConsoleUserProfile(TaggedRecord& record, const std::string& session_id) {
  (void)session_id;
  try {
    const std::string uid = record.cGetString(console_msg::kTagUID);
    const std::string rid = record.cGetString(console_msg::kTagRID);
    // Then resends statuses to the user's session as the new profile allows.
    cSetUserToProfile(uid, rid);
    ResendStatuses(SessionOf(uid));
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleUserProfile");
  }
}

// ---- loading and saving ----

void Directory::LoadAccounts(std::span<const store::AccountRow> rows) {
  // Locks per row and overwrites accounts that already exist.
  for (const auto& row : rows) {
    auto lock = LockAccounts();
    TSysAccount& account = cAddAccount(row.Account);
    account.Account = row.Account;
    account.Password = row.Password;
    account.Console = row.Console;
    account.Pipe = row.Pipe;
  }
}

void Directory::LoadProfiles(std::span<const store::ProfileRow> rows) {
  for (const auto& row : rows) {
    auto lock = LockProfiles();
    TProfile& profile = cAddProfile(row.RID);
    profile.Identity = row.Identity;
    // Objects merge into any existing set rather than replacing it.
    for (const std::string& object : row.Objects) profile.Objects.insert(object);
  }
}

// Loads each row under the users lock. It clears an RID whose profile is not loaded, so profiles
// must load first. It rebuilds groups on both sides, keeps only message ids in stored_messages,
// and forces the status offline.
void Directory::LoadUsers(std::span<const store::UserRow> rows, const TextSet& stored_messages,
                          const std::function<void(const std::string&, const std::string&)>& add_message_user) {
  for (const auto& row : rows) {
    std::string uid;
    {
      auto lock = LockUsers();
      TUser& user = cAddUser(row.UID);
      user.UID = row.UID;
      user.Identity = row.Identity;
      user.STI = row.STI;
      user.Type = row.Type;
      user.PID = row.PID;
      user.RID = row.RID;
      user.LastLogon = row.LastLogon;
      user.EMail = row.EMail;
      user.IP = row.SIP;
      user.Version = row.Version;
      user.Account = row.Account;
      user.Password = row.Password;
      user.Time = row.Time;
      user.ChangePassword = row.ChangePassword;
      user.Status = row.Status;
      uid = user.UID;
      {
        // The profiles lock is taken inside the users lock here.
        auto profiles = LockProfiles();
        if (cSearchProfile(user.RID) == nullptr) user.RID.clear();
      }
      // Cleared so the stored list is the only source. The helpers below take the users lock
      // themselves, so they run after this block ends.
      user.Groups.clear();
    }
    for (const std::string& group : row.Groups) {
      cAddGroupToUser(uid, group);
      cAddUserToGroup(group, uid);
    }
    for (const std::string& id : row.Messages) {
      const bool stored = stored_messages.contains(id);
      {
        auto lock = LockUsers();
        if (TUser* user = cSearchUser(uid)) {
          // An id no longer stored is dropped by the next save.
          if (stored) user->Messages.insert(id);
          // Set even for a dropped id, so the next save writes the shorter list.
          user->Dirty = true;
        }
      }
      // add_message_user is told of each kept id and its user.
      if (stored && add_message_user) add_message_user(id, uid);
    }
    {
      auto lock = LockUsers();
      if (TUser* user = cSearchUser(uid)) {
        user->STI = kStatusOffline;
        user->Dirty = true;
      }
    }
    // The presence handlers are told the user is offline before the user is built.
    presence().cSetStatus(uid, kStatusOffline, "Offline");
    presence().cBuildUser(uid);
  }
}

// Sets become vectors in set order.
store::UserRow Directory::RowOf(const TUser& user) const {
  store::UserRow row;
  row.UID = user.UID;
  row.Identity = user.Identity;
  row.STI = user.STI;
  row.Status = user.Status;
  row.Groups = Keys(user.Groups);
  row.Type = user.Type;
  row.PID = user.PID;
  row.RID = user.RID;
  row.LastLogon = user.LastLogon;
  row.EMail = user.EMail;
  row.SIP = user.IP;
  row.Version = user.Version;
  row.Messages = Keys(user.Messages);
  row.Time = user.Time;
  row.Account = user.Account;
  row.Password = user.Password;
  row.ChangePassword = user.ChangePassword;
  return row;
}

void Directory::MarkSaved(TUser& user, const store::UserRow& row) {
  user.Dirty = false;
  user.MessagesChanged = false;
  // SavedMessages records whether the row written had any message ids.
  user.SavedMessages = !row.Messages.empty();
}

// Returns false for an unknown user or a failed write, and a failure marks the user Dirty again.
// The store is called without the users lock.
bool Directory::cSaveTDUser(std::string_view uid) {
  try {
    store::UserRow row;
    {
      auto lock = LockUsers();
      TUser* user = cSearchUser(uid);
      if (user == nullptr) return false;
      row = RowOf(*user);
      // Cleared before the write, so a change made meanwhile marks the user again.
      MarkSaved(*user, row);
    }
    if (data_.cSaveTDUser(row)) return true;
    auto lock = LockUsers();
    if (TUser* user = cSearchUser(uid)) user->Dirty = true;
  } catch (const std::exception& e) {
    LogException(e.what(), "cSaveTDUser");
  }
  return false;
}

void Directory::cSaveTDUserAll() {
  try {
    std::vector<store::UserRow> rows;
    {
      auto lock = LockUsers();
      for (auto& [key, user] : users_) {
        // Users with nothing to save still have MessagesChanged cleared.
        if (!user.NeedsSave()) {
          user.MessagesChanged = false;
          continue;
        }
        rows.push_back(RowOf(user));
        MarkSaved(user, rows.back());
      }
    }
    if (rows.empty()) return;
    TextSet written;
    // The store returns the uids it wrote; every other row's user is marked Dirty again.
    for (auto& uid : data_.cSaveTDUserAll(rows)) written.insert(std::move(uid));
    auto lock = LockUsers();
    for (const auto& row : rows) {
      if (written.contains(row.UID)) continue;
      if (TUser* user = cSearchUser(row.UID)) user->Dirty = true;
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cSaveTDUserAll");
  }
}

void Directory::DeInitializeProfiles() {
  auto lock = LockProfiles();
  profiles_.clear();
}

// Deletes from the last user back through cDeleteUser, so each user's sets and index entry are
// cleared too.
void Directory::DeInitializeUsers() {
  auto lock = LockUsers();
  while (!users_.empty()) cDeleteUser(std::prev(users_.end())->first);
  unknown_recipients_.clear();
}

void Directory::DeInitializeGroups() {
  auto lock = LockGroups();
  groups_.clear();
}

// ---- the handler area ----

std::optional<UserSnapshot> DirectoryArea::cSearchUser(const std::string& uid) {
  auto lock = directory_.LockUsers();
  const TUser* user = directory_.cSearchUser(uid);
  if (user == nullptr) return std::nullopt;
  // A copy is returned so that no pointer outlives the users lock.
  return UserSnapshot{user->UID, user->Identity, user->STI, user->SessionID};
}

std::vector<std::string> DirectoryArea::cGetUsersByPipe(const std::string& pid) {
  return directory_.cGetUsersByPipe(pid);
}

std::string DirectoryArea::cGetUserIdentity(const std::string& uid) { return directory_.cGetUserIdentity(uid); }

std::string DirectoryArea::cGetUserIP(const std::string& uid) { return directory_.cGetUserIP(uid); }

}  // namespace tavrel::server
