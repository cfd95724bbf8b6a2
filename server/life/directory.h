#pragma once
// The server's directory: the users it knows, the group entries, the profiles that limit what a
// client sees, and the system accounts of consoles and pipes. Each list is sorted without regard
// to letter case, holds each key once and has its own lock; the search, add and delete routines
// expect the caller to hold it, the routines that return copies take it themselves. Lock order:
// users (re-entrant), then profiles, then groups; a table lock only while no list lock is held.
// Also the console's profile handlers (700, 701, 703, 704, 802).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/adaptive_mutex.h"
#include "server/base/handlers.h"
#include "server/base/no_case.h"

namespace tavrel::store {
class DataTables;
class ServerTables;
struct AccountRow;
struct ProfileRow;
struct UserRow;
}  // namespace tavrel::store

namespace tavrel::server {

class ServerContext;

using TextSet = std::set<std::string, NoCaseLess>;

inline constexpr std::int32_t kUserTypeLocal = 1;         // a client of this server
inline constexpr std::int32_t kUserTypeIncomingPipe = 2;  // reached through an incoming pipe
inline constexpr std::int32_t kUserTypeOutgoingPipe = 3;  // reached through an outgoing pipe
inline constexpr std::int32_t kStatusOffline = 2;
inline constexpr char kUnknownIdentity[] = "<Unknown>";

struct TUser {
  std::string UID;
  std::string Identity = kUnknownIdentity;
  std::string Account;
  std::string Password;  // string-cipher form, as clients send it
  std::string EMail;
  std::string IP;  // table column SIP
  std::string Version;
  std::int32_t STI = 0;  // status code
  std::int32_t Type = 0;
  std::string SessionID;  // the session of the last status; not stored
  std::string PID;
  TextSet Groups;
  double LastLogon = 0;
  std::string RID;
  double Time = 0;
  TextSet Messages;  // ids of the messages waiting for the user
  bool ChangePassword = false;
  bool Dirty = false;  // changed since it was last written to TDUser
  // Only the pending list changed since the last write. A list that is empty again, as the
  // row written last had it, leaves nothing to write: at light load most lists are emptied by
  // their receipts within the second between two saves.
  bool MessagesChanged = false;
  bool SavedMessages = true;  // the row written last holds pending ids (true until known)
  bool NeedsSave() const { return Dirty || (MessagesChanged && (SavedMessages || !Messages.empty())); }
  // Filled by the presence service.
  Bytes Status;           // stored status: the last Status record
  Bytes BuiltStatus;      // stored status plus the server groups
  Bytes GrouplessStatus;  // stored status without group items
  std::map<std::string, Bytes, NoCaseLess> StatusCache;  // RID + "+" + cipher label -> ready copy
};

struct TProfile {
  std::string RID;
  std::string Identity;
  TextSet Objects;  // group paths, or UID + "+" + group path
};

struct TSysAccount {
  std::string Account;
  std::string Password;  // string-cipher form
  bool Console = false;
  bool Pipe = false;
};

// The console messages of the profile handlers and their tags.
namespace console_msg {
inline constexpr std::int32_t kProfilesGet = 700, kProfilesSet = 701, kProfileSet = 703, kProfileDelete = 704,
                              kUserProfile = 802;
inline constexpr std::int32_t kTagRID = 100, kTagIdentity = 101, kTagProfileObject = 102, kTagUID = 113;
}  // namespace console_msg

class Directory {
 public:
  // `encrypt` gives the running cipher code that console records go out with.
  Directory(ServerContext& ctx, store::ServerTables& tables, store::DataTables& data,
            std::function<std::int32_t()> encrypt);
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  [[nodiscard]] std::unique_lock<AdaptiveRecursiveMutex> LockUsers() { return std::unique_lock(users_lock_); }
  [[nodiscard]] std::unique_lock<std::mutex> LockProfiles() { return std::unique_lock(profiles_lock_); }
  [[nodiscard]] std::unique_lock<std::mutex> LockGroups() { return std::unique_lock(groups_lock_); }
  [[nodiscard]] std::unique_lock<std::mutex> LockAccounts() { return std::unique_lock(accounts_lock_); }

  // Users; the caller holds the users lock. A record is valid while the lock is held.
  TUser* cSearchUser(std::string_view uid);
  // A new record takes the stored messages that were kept for the UID before it was known.
  TUser& cAddUser(std::string_view uid);
  // A user made on this server (by the console or a registration): offline, to be written.
  struct NewUser {
    std::string account;
    std::string password;
    std::string rid;
    std::int32_t type = 0;
  };
  TUser& cAddNewUser(std::string_view uid, NewUser values);
  void cDeleteUser(std::string_view uid);
  // Whether a user has this account name (exactly, as a logon compares it).
  bool HasAccount(std::string_view account) const;
  // A stored message waits for a UID without a user record (a user met before a crash, or not
  // yet seen): the record made for it later lists the message. The caller holds the users lock.
  void NoteUnknownRecipient(std::string_view uid, std::string_view message_id);
  // ... and no longer does (an empty id: no message does).
  void ForgetUnknownRecipient(std::string_view uid, std::string_view message_id);
  // Copies; these take the users lock.
  std::vector<std::string> cGetUsersAll();
  std::vector<std::string> cGetUsersToSave();
  std::vector<std::string> cGetUsersByType(std::int32_t type);
  std::vector<std::string> cGetUsersByPipe(std::string_view pid);
  // Type 1 users whose profile id is exactly this one.
  std::vector<std::string> cGetUsersByProfile(std::string_view rid);
  std::string cGetUserIdentity(std::string_view uid);
  std::string cGetUserIP(std::string_view uid);
  std::string cGetUserVersion(std::string_view uid);
  std::string cGetProfileByUser(std::string_view uid);
  void cAddGroupToUser(std::string_view uid, std::string_view group);
  void cDeleteGroupFromUser(std::string_view uid, std::string_view group);

  // Group entries; they are made on first use and stay when they become empty.
  TextSet* cSearchGroup(std::string_view group);  // caller holds the groups lock
  // These take the groups lock.
  std::vector<std::string> cGetUsersByGroup(std::string_view group);
  void cAddUserToGroup(std::string_view group, std::string_view uid);
  void cDeleteUserFromGroup(std::string_view group, std::string_view uid);

  // Profiles; the caller holds the profiles lock.
  TProfile* cSearchProfile(std::string_view rid);
  TProfile& cAddProfile(std::string_view rid);
  void cDeleteProfile(std::string_view rid);
  // Takes the profiles lock.
  std::vector<std::string> cGetProfileObjects(std::string_view rid);
  // The users the objects name; takes the groups lock per group (may run under the profiles lock).
  TextSet cGetProfileUIDsByObjects(const TextSet& objects);
  bool cIsUserInProfile(std::string_view rid, std::string_view uid);
  // Drops every cached status copy whose key holds the profile id.
  void cClearProfileFromUsers(std::string_view rid);
  void cSetUserToProfile(std::string_view uid, std::string_view rid);

  // System accounts; the caller holds the accounts lock.
  TSysAccount* cSearchAccount(std::string_view account);
  TSysAccount& cAddAccount(std::string_view account);
  // Takes the accounts lock.
  void cClearAccounts();
  std::vector<TSysAccount> AccountsCopy();

  // Console handlers, for an authenticated console session.
  void cInConsoleProfilesGet(TaggedRecord& record, const std::string& session_id);
  void cOutConsoleProfiles(const std::string& session_id);
  void cInConsoleProfileSet(TaggedRecord& record, const std::string& session_id);
  void cInConsoleProfileDelete(TaggedRecord& record, const std::string& session_id);
  void cInConsoleUserProfile(TaggedRecord& record, const std::string& session_id);

  // Loading at start-up (before any link), in the order accounts, profiles, users.
  void LoadAccounts(std::span<const store::AccountRow> rows);
  void LoadProfiles(std::span<const store::ProfileRow> rows);
  // `stored_messages`: the ids in the message table; `add_message_user` enters a user as a
  // recipient of a stored message.
  void LoadUsers(std::span<const store::UserRow> rows, const TextSet& stored_messages,
                 const std::function<void(const std::string& id, const std::string& uid)>& add_message_user);

  // Writes one user's row, or every user changed since the last save.
  bool cSaveTDUser(std::string_view uid);
  void cSaveTDUserAll();
  // A stored message was added to users' pending lists; the next tick writes them.
  void NoteMessagesAdded() { messages_added_.store(true); }
  bool TakeMessagesAdded() { return messages_added_.exchange(false); }

  // Shutdown: each list emptied under its own lock.
  void DeInitializeProfiles();
  void DeInitializeUsers();
  void DeInitializeGroups();

 private:
  PresenceHandlers& presence();
  void Log(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  store::UserRow RowOf(const TUser& user) const;
  // The user's flags once `row` is taken for writing (the caller holds the users lock).
  static void MarkSaved(TUser& user, const store::UserRow& row);
  // The users' session ids, for those that exist.
  std::string SessionOf(std::string_view uid);
  void ResendStatuses(const std::string& session_id);

  ServerContext& ctx_;
  store::ServerTables& tables_;
  store::DataTables& data_;
  std::function<std::int32_t()> encrypt_;

  AdaptiveRecursiveMutex users_lock_;
  std::mutex profiles_lock_;
  std::mutex groups_lock_;
  std::mutex accounts_lock_;
  std::map<std::string, TUser, NoCaseLess> users_;
  // The same users by key, for the lookups every record makes (several per message relayed);
  // the map keeps the order the lists are sent in. Keys and users live in the map's nodes.
  std::unordered_map<std::string_view, TUser*, NoCaseHash, NoCaseEqual> user_index_;
  std::atomic<bool> messages_added_{false};
  // UID -> the stored messages waiting for it while it has no user record (under the users lock).
  std::map<std::string, TextSet, NoCaseLess> unknown_recipients_;
  std::map<std::string, TextSet, NoCaseLess> groups_;
  std::map<std::string, TProfile, NoCaseLess> profiles_;
  std::map<std::string, TSysAccount, NoCaseLess> accounts_;
};

// The directory as the transport's handler area sees it.
class DirectoryArea final : public DirectoryService {
 public:
  explicit DirectoryArea(Directory& directory) : directory_(directory) {}
  std::optional<UserSnapshot> cSearchUser(const std::string& uid) override;
  std::vector<std::string> cGetUsersByPipe(const std::string& pid) override;
  std::string cGetUserIdentity(const std::string& uid) override;
  std::string cGetUserIP(const std::string& uid) override;

 private:
  Directory& directory_;
};

}  // namespace tavrel::server
