#pragma once
// The console's administration of the server's directory and configuration: the user list with
// its group memberships, adding, editing and deleting users, group memberships, the server
// settings and the system accounts. The console link calls these on the console's thread, only
// for an authenticated console; none answers with an error.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"

namespace tavrel::store {
class DataTables;
class ServerTables;
class SettingsTable;
}  // namespace tavrel::store

namespace tavrel::server {

class Directory;
class ServerContext;

// Tags of the administration records.
namespace console_admin_tag {
// UsersGroupsGet (800) and the entries of UsersGroupsSet (801), UserAdd (209), UserEdit (210).
inline constexpr std::int32_t kRID = 100, kLastLogon = 101, kIncludeRemote = 102, kType = 103, kUID = 104,
                              kIdentity = 105, kGroupPath = 106, kSIP = 107, kEMail = 108, kVersion = 109,
                              kAccount = 110, kPassword = 111, kSTI = 113, kChangePassword = 114;
// UserDelete (803).
inline constexpr std::int32_t kDeleteUID = 10;
// GroupsAdd, GroupsDelete (600, 601), GroupsRename (602).
inline constexpr std::int32_t kGroupUID = 113, kGroupsPath = 115, kOldPath = 119, kNewPath = 120;
// AccountsSet (1201).
inline constexpr std::int32_t kAccountName = 100, kAccountPassword = 101, kConsoleRight = 102, kPipeRight = 103;
}  // namespace console_admin_tag

// Tags of SettingSet (1101), in the order the server sends them.
namespace setting_tag {
inline constexpr std::int32_t kGlobalCode = 100, kChatMemoryBuffer = 102, kConsoleLog = 104, kUsersMessage = 108,
                              kUsersUID = 109, kUsersProfile = 110, kUsersRID = 111, kPortSCOND = 112,
                              kPortSREMD = 113, kPortSPIPED = 114, kPortSUDP = 116, kEncrypt = 118,
                              kUserAccounts = 119, kPipeAccounts = 120, kConsoleAccounts = 121,
                              kUserRegistrations = 152, kMessagePurge = 122, kMessagePurgeInterval = 123,
                              kMessageSize = 125, kMessageSizeBytes = 126, kTrace = 137, kAuditEnable = 127,
                              kAuditIP = 128, kAuditName = 141, kAuditAccount = 142, kAuditPassword = 143,
                              kAuditLoc = 129, kAuditOrg = 130, kAuditMessage = 132, kAuditStatus = 131,
                              kAuditChat = 133, kAuditAppShare = 138, kAuditVoice = 139, kAuditRemote = 134,
                              kAuditAdmin = 140, kAuditDays = 144, kAuditQueueEnable = 153, kSMTPEnable = 146,
                              kSMTPIP = 147, kSMTPAccount = 148, kSMTPPassword = 149, kSMTPMinutes = 150,
                              kSMTPAttempts = 151, kAbortTime = 154, kAbortTimeThreshold = 155, kAbortSize = 156,
                              kAbortSizeThreshold = 157;
}  // namespace setting_tag

class ConsoleAdmin {
 public:
  // `dial_audit` makes the next timer tick dial the audit link.
  ConsoleAdmin(ServerContext& ctx, Directory& directory, store::SettingsTable& settings, store::ServerTables& tables,
               store::DataTables& data, std::function<void()> dial_audit);
  ConsoleAdmin(const ConsoleAdmin&) = delete;
  ConsoleAdmin& operator=(const ConsoleAdmin&) = delete;

  void cInConsoleUsersGroupsGet(TaggedRecord& record, const std::string& session_id);
  void cOutConsoleUsersGroups(const std::string& session_id, bool include_remote);
  // The user list (801) holding that one user of this server, to each of the consoles; nothing
  // for a user of another server or one no longer there.
  void cOutConsoleUser(const std::string& uid, const std::vector<std::string>& session_ids);
  void cInConsoleUserAdd(TaggedRecord& record, const std::string& session_id);
  void cInConsoleUserEdit(TaggedRecord& record, const std::string& session_id);
  void cInConsoleUserDelete(TaggedRecord& record, const std::string& session_id);
  void cInConsoleGroupsAdd(TaggedRecord& record, const std::string& session_id);
  void cInConsoleGroupsDelete(TaggedRecord& record, const std::string& session_id);
  void cInConsoleGroupsRename(TaggedRecord& record, const std::string& session_id);
  void cInConsoleSettingGet(TaggedRecord& record, const std::string& session_id);
  void cOutConsoleSettingSet(const std::string& session_id);
  void cInConsoleSettingSet(TaggedRecord& record, const std::string& session_id);
  void cInConsoleAccountsGet(TaggedRecord& record, const std::string& session_id);
  void cOutConsoleAccountsSet(const std::string& session_id);
  void cInConsoleAccountsSet(TaggedRecord& record, const std::string& session_id);

 private:
  std::int32_t RunningEncrypt() const;
  void Log(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  bool Send(const TaggedRecord& record, const std::string& session_id);
  // The group changes of 600, 601 and 602 end alike: the row, the rebuilt status, the fan-out.
  void AnnounceGroups(const std::string& uid, const std::string& session_id);
  // Takes the record's user out of the group under `from_tag` and into the one under `to_tag`
  // (0: no such step), then tells everyone of its groups.
  void Regroup(TaggedRecord& record, const std::string& session_id, std::string_view routine, std::int32_t from_tag,
               std::int32_t to_tag);
  bool UserExists(const std::string& uid);

  ServerContext& ctx_;
  Directory& directory_;
  store::SettingsTable& settings_;
  store::ServerTables& tables_;
  store::DataTables& data_;
  std::function<void()> dial_audit_;
};

}  // namespace tavrel::server
