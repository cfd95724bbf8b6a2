/*
 * Handles the console's administration records: the user list, users' groups, the server settings
 * and the system accounts. Each cIn handler reads the pairs of a tagged record, changes the
 * directory or the settings under their locks, writes the change to the store tables, and then
 * tells presence, messages or the audit link where that is needed. Each cOut sender builds one
 * reply record and sends it with the running cipher code. Exceptions are caught and logged under
 * the routine's name, so a failing record does not escape into the caller.
 */
#include "server/console/console_admin.h"

#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "protocol/envelope.h"
#include "protocol/log_writer.h"
#include "protocol/unique_id.h"
#include "server/base/handlers.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/console/console_link.h"
#include "server/life/directory.h"
#include "server/life/life_cycle.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_rows.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"

namespace tavrel::server {
namespace {

namespace no = console_no;
namespace tag = console_admin_tag;

// The item's bytes as an owned string, so the text stays valid after the record is gone.
std::string Text(ByteView value) { return std::string(value); }

// Every item of a record, copied out in order, for a change made under one lock.
std::vector<std::pair<std::int32_t, Bytes>> AllItems(const TaggedRecord& record) {
  // Repeated tags are kept as separate entries, in the order the record holds them.
  std::vector<std::pair<std::int32_t, Bytes>> items;
  record.ForEachPair([&](std::int32_t t, ByteView value) {
    items.emplace_back(t, Bytes(value));
    return true;
  });
  return items;
}

// Fixed-width items are taken only when the item holds all of their bytes.
std::optional<std::int32_t> IntegerItem(ByteView value) {
  // A short item gives none, so callers keep their earlier value: a 3-byte ChatMemoryBuffer item
  // leaves the setting as it was.
  if (value.size() < 4) return std::nullopt;
  return AsInteger(value);
}
// Date-time items need 8 bytes; anything shorter is not taken.
std::optional<double> FloatItem(ByteView value) {
  if (value.size() < 8) return std::nullopt;
  return AsDateTime(value);
}

// Codes from kCipherDES to kCipherFixedStream inclusive are accepted; any other number is refused
// for the Encrypt setting.
bool ValidCipherCode(std::int32_t code) { return code >= kCipherDES && code <= kCipherFixedStream; }

// One settings tag applied to the settings; false for an item that cannot be taken.
bool ApplySetting(store::ServerSettings& s, std::int32_t t, ByteView value) {
  namespace st = setting_tag;
  // Text and flag items are always taken; `whole` takes an integer only when the item holds all 4
  // bytes, and reports whether it did.
  const auto text = [&](std::string& field) {
    field = Text(value);
    return true;
  };
  const auto flag = [&](bool& field) {
    field = AsBoolean(value);
    return true;
  };
  const auto whole = [&](std::int32_t& field) {
    const auto v = IntegerItem(value);
    if (v) field = *v;
    return v.has_value();
  };
  // A false result only marks an item that was not taken. The caller logs that for Encrypt alone;
  // for other tags the old value simply stays.
  switch (t) {
    case st::kGlobalCode: return text(s.GlobalCode);
    case st::kChatMemoryBuffer: return whole(s.ChatMemoryBuffer);
    case st::kConsoleLog: return flag(s.ConsoleLog);
    case st::kUsersMessage: return flag(s.UsersMessage);
    case st::kUsersUID: return text(s.UsersUID);
    case st::kUsersProfile: return flag(s.UsersProfile);
    case st::kUsersRID: return text(s.UsersRID);
    case st::kPortSCOND: return text(s.PortSCOND);
    case st::kPortSREMD: return text(s.PortSREMD);
    case st::kPortSPIPED: return text(s.PortSPIPED);
    case st::kPortSUDP: return text(s.PortSUDP);
    case st::kEncrypt: {
      // Only the stored code changes; sessions keep the one the server started with.
      const auto v = IntegerItem(value);
      // A short item or an out-of-range code leaves Encrypt unchanged and returns false, which the
      // caller logs as an invalid encryption method.
      if (!v || !ValidCipherCode(*v)) return false;
      s.Encrypt = *v;
      return true;
    }
    case st::kUserAccounts: return flag(s.UserAccounts);
    case st::kPipeAccounts: return flag(s.PipeAccounts);
    case st::kConsoleAccounts: return flag(s.ConsoleAccounts);
    case st::kUserRegistrations: return flag(s.UserRegistrations);
    case st::kMessagePurge: return flag(s.MessagePurge);
    // The purge interval is stored as a date-time value, so it needs the full 8 bytes.
    case st::kMessagePurgeInterval: {
      const auto v = FloatItem(value);
      if (v) s.MessagePurgeInterval = *v;
      return v.has_value();
    }
    case st::kMessageSize: return flag(s.MessageSize);
    case st::kMessageSizeBytes: return whole(s.MessageSizeBytes);
    case st::kTrace: return flag(s.Trace);
    case st::kAuditEnable: return flag(s.AuditEnable);
    case st::kAuditIP: return text(s.AuditIP);
    case st::kAuditName: return text(s.AuditName);
    case st::kAuditAccount: return text(s.AuditAccount);
    case st::kAuditPassword: return text(s.AuditPassword);
    case st::kAuditLoc: return text(s.AuditLoc);
    case st::kAuditOrg: return text(s.AuditOrg);
    case st::kAuditMessage: return flag(s.AuditMessage);
    case st::kAuditStatus: return flag(s.AuditStatus);
    case st::kAuditChat: return flag(s.AuditChat);
    case st::kAuditAppShare: return flag(s.AuditAppShare);
    case st::kAuditVoice: return flag(s.AuditVoice);
    case st::kAuditRemote: return flag(s.AuditRemote);
    case st::kAuditAdmin: return flag(s.AuditAdmin);
    case st::kAuditDays: return whole(s.AuditDays);
    case st::kAuditQueueEnable: return flag(s.AuditQueueEnable);
    case st::kSMTPEnable: return flag(s.SMTPEnable);
    case st::kSMTPIP: return text(s.SMTPIP);
    case st::kSMTPAccount: return text(s.SMTPAccount);
    case st::kSMTPPassword: return text(s.SMTPPassword);
    // Stored as given: the timer runs the mail queue every 10 minutes for 0 or less.
    case st::kSMTPMinutes: return whole(s.SMTPMinutes);
    case st::kSMTPAttempts: return whole(s.SMTPAttempts);
    case st::kAbortTime: return flag(s.AbortTime);
    case st::kAbortTimeThreshold: return whole(s.AbortTimeThreshold);
    case st::kAbortSize: return flag(s.AbortSize);
    case st::kAbortSizeThreshold: return whole(s.AbortSizeThreshold);
    default: return true;  // unknown tags are skipped
  }
}

// The reply to a settings request: every setting, with the same tags ApplySetting reads, each
// written with the kind of item that case takes (string, integer, boolean or date-time).
TaggedRecord SettingsRecord(const store::ServerSettings& s) {
  namespace st = setting_tag;
  TaggedRecord out = TaggedRecord::WithMessage(no::kSettingSet);
  out.AddString(st::kGlobalCode, s.GlobalCode)
      .AddInteger(st::kChatMemoryBuffer, s.ChatMemoryBuffer)
      .AddBoolean(st::kConsoleLog, s.ConsoleLog)
      .AddBoolean(st::kUsersMessage, s.UsersMessage)
      .AddString(st::kUsersUID, s.UsersUID)
      .AddBoolean(st::kUsersProfile, s.UsersProfile)
      .AddString(st::kUsersRID, s.UsersRID)
      .AddString(st::kPortSCOND, s.PortSCOND)
      .AddString(st::kPortSREMD, s.PortSREMD)
      .AddString(st::kPortSPIPED, s.PortSPIPED)
      .AddString(st::kPortSUDP, s.PortSUDP)
      .AddInteger(st::kEncrypt, s.Encrypt)
      .AddBoolean(st::kUserAccounts, s.UserAccounts)
      .AddBoolean(st::kPipeAccounts, s.PipeAccounts)
      .AddBoolean(st::kConsoleAccounts, s.ConsoleAccounts)
      .AddBoolean(st::kUserRegistrations, s.UserRegistrations)
      .AddBoolean(st::kMessagePurge, s.MessagePurge)
      .AddDateTime(st::kMessagePurgeInterval, s.MessagePurgeInterval)
      .AddBoolean(st::kMessageSize, s.MessageSize)
      .AddInteger(st::kMessageSizeBytes, s.MessageSizeBytes)
      .AddBoolean(st::kTrace, s.Trace)
      .AddBoolean(st::kAuditEnable, s.AuditEnable)
      .AddString(st::kAuditIP, s.AuditIP)
      .AddString(st::kAuditName, s.AuditName)
      .AddString(st::kAuditAccount, s.AuditAccount)
      .AddString(st::kAuditPassword, s.AuditPassword)
      .AddString(st::kAuditLoc, s.AuditLoc)
      .AddString(st::kAuditOrg, s.AuditOrg)
      .AddBoolean(st::kAuditMessage, s.AuditMessage)
      .AddBoolean(st::kAuditStatus, s.AuditStatus)
      .AddBoolean(st::kAuditChat, s.AuditChat)
      .AddBoolean(st::kAuditAppShare, s.AuditAppShare)
      .AddBoolean(st::kAuditVoice, s.AuditVoice)
      .AddBoolean(st::kAuditRemote, s.AuditRemote)
      .AddBoolean(st::kAuditAdmin, s.AuditAdmin)
      .AddInteger(st::kAuditDays, s.AuditDays)
      .AddBoolean(st::kAuditQueueEnable, s.AuditQueueEnable)
      .AddBoolean(st::kSMTPEnable, s.SMTPEnable)
      .AddString(st::kSMTPIP, s.SMTPIP)
      .AddString(st::kSMTPAccount, s.SMTPAccount)
      .AddString(st::kSMTPPassword, s.SMTPPassword)
      .AddInteger(st::kSMTPMinutes, s.SMTPMinutes)
      .AddInteger(st::kSMTPAttempts, s.SMTPAttempts)
      .AddBoolean(st::kAbortTime, s.AbortTime)
      .AddInteger(st::kAbortTimeThreshold, s.AbortTimeThreshold)
      .AddBoolean(st::kAbortSize, s.AbortSize)
      .AddInteger(st::kAbortSizeThreshold, s.AbortSizeThreshold);
  return out;
}

}  // namespace

// `dial_audit` may be empty; cInConsoleSettingSet checks it before calling it.
ConsoleAdmin::ConsoleAdmin(ServerContext& ctx, Directory& directory, store::SettingsTable& settings,
                           store::ServerTables& tables, store::DataTables& data, std::function<void()> dial_audit)
    : ctx_(ctx),
      directory_(directory),
      settings_(settings),
      tables_(tables),
      data_(data),
      dial_audit_(std::move(dial_audit)) {}

// The cipher the sessions run with, which can differ from the stored Encrypt a console has just
// changed; every reply here is sent with it.
std::int32_t ConsoleAdmin::RunningEncrypt() const { return settings_.Snapshot()->RunningEncrypt; }

void ConsoleAdmin::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

void ConsoleAdmin::LogException(std::string_view message, std::string_view routine) {
  Log(ExceptionText(message, routine));
}

// The transport's result is returned, but the callers in this file do not act on it.
bool ConsoleAdmin::Send(const TaggedRecord& record, const std::string& session_id) {
  return ctx_.transport().cOutStreamSession(record.bytes(), session_id, false, RunningEncrypt(),
                                            record.MessageNumber());
}

// The users lock is held only for the lookup and is released on return.
bool ConsoleAdmin::UserExists(const std::string& uid) {
  auto lock = directory_.LockUsers();
  return directory_.cSearchUser(uid) != nullptr;
}

// ---- users ----

void ConsoleAdmin::cInConsoleUsersGroupsGet(TaggedRecord& record, const std::string& session_id) {
  try {
    bool include_remote = false;
    // When the record carries no kIncludeRemote item, only local users are listed; if it carries
    // several, the last one decides.
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == tag::kIncludeRemote) include_remote = AsBoolean(value);
      return true;
    });
    cOutConsoleUsersGroups(session_id, include_remote);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleUsersGroupsGet");
  }
}

namespace {

// One user's entry of the user list; the users lock is held.
void AddUserEntry(TaggedRecord& out, const TUser& user) {
  // Entries follow one another in a single record, each beginning with its kUID item and ending
  // with zero or more kGroupPath items, one for each group.
  out.AddString(tag::kUID, user.UID)
      .AddString(tag::kIdentity, user.Identity)
      .AddInteger(tag::kSTI, user.STI)
      .AddInteger(tag::kType, user.Type)
      .AddString(tag::kRID, user.RID)
      .AddDateTime(tag::kLastLogon, user.LastLogon)
      .AddString(tag::kSIP, user.IP)
      .AddString(tag::kEMail, user.EMail)
      .AddString(tag::kVersion, user.Version)
      .AddString(tag::kAccount, user.Account)
      .AddString(tag::kPassword, user.Password)
      .AddBoolean(tag::kChangePassword, user.ChangePassword);
  for (const std::string& group : user.Groups) out.AddString(tag::kGroupPath, group);
}

}  // namespace

// The ids are fetched first and the lock is then taken once per user, so it is never held across
// the whole walk; a user removed in between is skipped. `found` is set for any user that exists,
// even a remote one left out, so two remote users with include_remote false still produce an empty
// UsersGroupsSet, while an empty directory produces no reply at all.
void ConsoleAdmin::cOutConsoleUsersGroups(const std::string& session_id, bool include_remote) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(no::kUsersGroupsSet);
    bool found = false;
    for (const std::string& uid : directory_.cGetUsersAll()) {
      auto lock = directory_.LockUsers();
      const TUser* user = directory_.cSearchUser(uid);
      if (user == nullptr) continue;
      found = true;
      if (user->Type != kUserTypeLocal && !include_remote) continue;
      AddUserEntry(out, *user);
    }
    if (found) Send(out, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleUsersGroups");
  }
}

// The record is built once under the lock and sent to each session only after the lock is
// released; a remote or unknown user sends nothing.
void ConsoleAdmin::cOutConsoleUser(const std::string& uid, const std::vector<std::string>& session_ids) {
  try {
    if (session_ids.empty()) return;
    TaggedRecord out = TaggedRecord::WithMessage(no::kUsersGroupsSet);
    {
      auto lock = directory_.LockUsers();
      const TUser* user = directory_.cSearchUser(uid);
      // A console lists the users of other servers only when it asks for them.
      if (user == nullptr || user->Type != kUserTypeLocal) return;
      AddUserEntry(out, *user);
    }
    for (const std::string& session_id : session_ids) Send(out, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleUser");
  }
}

void ConsoleAdmin::cInConsoleUserAdd(TaggedRecord& record, const std::string& session_id) {
  try {
    std::string rid, uid, identity, account, password;
    double last_logon = 0;
    std::int32_t type = 0;
    bool change_password = false;
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      // A short kType item keeps the type at 0, and a record without kUID leaves the uid empty,
      // which the id check below refuses.
      switch (t) {
        case tag::kRID: rid = Text(value); break;
        case tag::kLastLogon: last_logon = AsDateTime(value); break;
        case tag::kType: type = IntegerItem(value).value_or(type); break;
        case tag::kUID: uid = Text(value); break;
        case tag::kIdentity: identity = Text(value); break;
        case tag::kAccount: account = Text(value); break;
        case tag::kPassword: password = Text(value); break;
        case tag::kChangePassword: change_password = AsBoolean(value); break;
        default: break;
      }
      return true;
    });
    // A user id names a table row and a directory entry: only a unique id text is taken.
    if (!IsStrictUniqueID(uid)) {
      Log("Security: An invalid user id was received from console " + ctx_.transport().cGetSessionIP(session_id) +
          ", user not created.");
      return;
    }

    // The same UID again edits that user: one record, one row.
    bool existed = false;
    std::string current_rid, user_session;
    {
      auto lock = directory_.LockUsers();
      // An existing user takes only the identity, account, password and change flag here; its Type
      // and LastLogon stay as they are, and its RID is compared below rather than set.
      if (TUser* user = directory_.cSearchUser(uid)) {
        existed = true;
        current_rid = user->RID;
        user_session = user->SessionID;
        user->Identity = identity;
        user->Account = account;
        user->Password = password;
        user->ChangePassword = change_password;
        user->Dirty = true;
      } else {
        // A new user is created with no session, so nothing is sent to one for it.
        TUser& added = directory_.cAddNewUser(uid, {account, password, rid, type});
        added.Identity = identity;
        added.LastLogon = last_logon;
        added.SessionID.clear();
        added.ChangePassword = change_password;
      }
    }
    // A new user causes no profile call; an existing user whose RID differs is moved to the new
    // profile after the lock is released, and its session, which may be empty, gets the statuses
    // again.
    if (!existed) {
      Log(identity + " new user created from console.");
    } else if (current_rid != rid) {
      directory_.cSetUserToProfile(uid, rid);
      ctx_.handlers().presence->cOutStatusesToUserSession(user_session, true);
    }

    // Table failures are logged under their own routine name and do not undo the change already
    // made in memory.
    try {
      store::TableUse use = tables_.Use(store::TableId::kUser);
      if (!use) throw std::runtime_error("The users table cannot be opened");
      sqlite::Error error;
      std::optional<std::int64_t> rowid;
      if (!store::FindRow(*use, store::kUserLayout, uid, rowid, error)) throw std::runtime_error(error.message);
      bool written = false;
      // An existing row gets only these five columns, so its Type, LastLogon and status columns
      // are kept. A user found in memory but without a row gets the full insert below.
      if (rowid) {
        const std::array<store::Field, 5> fields{{
            {"Identity", identity},
            {"RID", rid},
            {"Account", account},
            {"Password", password},
            {"ChangePassword", change_password},
        }};
        written = store::UpdateRow(*use, store::kUserLayout, *rowid, fields, error);
      } else {
        // A new row starts offline, with empty status, PID, mail, SIP and version columns.
        const std::array<store::Field, 14> fields{{
            {"UID", uid},
            {"Status", std::string{}},
            {"Identity", identity},
            {"STI", std::int64_t{kStatusOffline}},
            {"Type", std::int64_t{type}},
            {"PID", std::string{}},
            {"LastLogon", last_logon},
            {"EMail", std::string{}},
            {"SIP", std::string{}},
            {"Version", std::string{}},
            {"RID", rid},
            {"Account", account},
            {"Password", password},
            {"ChangePassword", change_password},
        }};
        written = store::InsertRow(*use, store::kUserLayout, fields, error).has_value();
      }
      if (!written) throw std::runtime_error(error.message);
    } catch (const std::exception& e) {
      LogException(e.what(), "cInConsolecAddUserWrite");
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleUserAdd");
  }
}

// Unlike UserAdd, an unknown uid (an empty one included) stops here, and no user is created.
void ConsoleAdmin::cInConsoleUserEdit(TaggedRecord& record, const std::string& session_id) {
  (void)session_id;
  try {
    std::string rid, uid, account, password;
    bool change_password = false;
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      switch (t) {
        case tag::kRID: rid = Text(value); break;
        case tag::kUID: uid = Text(value); break;
        case tag::kAccount: account = Text(value); break;
        case tag::kPassword: password = Text(value); break;
        case tag::kChangePassword: change_password = AsBoolean(value); break;
        default: break;
      }
      return true;
    });

    std::string current_rid, user_session;
    {
      auto lock = directory_.LockUsers();
      const TUser* user = directory_.cSearchUser(uid);
      if (user == nullptr) return;
      current_rid = user->RID;
      user_session = user->SessionID;
    }
    // The profile moves before the fields are written, and the lock is not held during that call.
    // If the user is gone when the lock is taken again, only the row write below still runs.
    if (rid != current_rid) {
      directory_.cSetUserToProfile(uid, rid);
      ctx_.handlers().presence->cOutStatusesToUserSession(user_session, true);
    }
    {
      auto lock = directory_.LockUsers();
      if (TUser* user = directory_.cSearchUser(uid)) {
        user->RID = rid;
        user->Account = account;
        user->Password = password;
        user->ChangePassword = change_password;
        user->Dirty = true;
      }
    }

    try {
      store::TableUse use = tables_.Use(store::TableId::kUser);
      if (!use) throw std::runtime_error("The users table cannot be opened");
      sqlite::Error error;
      std::optional<std::int64_t> rowid;
      if (!store::FindRow(*use, store::kUserLayout, uid, rowid, error)) throw std::runtime_error(error.message);
      // When there is no row for the user, nothing is written and nothing is logged.
      if (rowid) {
        const std::array<store::Field, 4> fields{{
            {"RID", rid},
            {"Account", account},
            {"Password", password},
            {"ChangePassword", change_password},
        }};
        // A failed update is logged directly instead of being thrown, so it shows under the Post
        // routine name.
        if (!store::UpdateRow(*use, store::kUserLayout, *rowid, fields, error))
          LogException(error.message, "cInConsoleUserEditPost");
      }
    } catch (const std::exception& e) {
      LogException(e.what(), "cInConsoleUserEditWrite");
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleUserEdit");
  }
}

// Every kDeleteUID item is handled in turn and unknown ids are skipped. The identity is copied
// while the lock is held because the user's record is deleted afterwards.
void ConsoleAdmin::cInConsoleUserDelete(TaggedRecord& record, const std::string& session_id) {
  (void)session_id;
  try {
    std::vector<std::string> uids;
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == tag::kDeleteUID) uids.push_back(Text(value));
      return true;
    });
    MessageHandlers& messages = *ctx_.handlers().messages;
    for (const std::string& uid : uids) {
      std::string identity;
      {
        auto lock = directory_.LockUsers();
        const TUser* user = directory_.cSearchUser(uid);
        if (user == nullptr) continue;
        identity = user->Identity;
      }
      Log(identity + " is being deleted from console.");
      messages.cOutUserDeleteAll(uid);
      messages.cDeleteUserRecord(uid);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleUserDelete");
  }
}

// ---- groups ----

void ConsoleAdmin::AnnounceGroups(const std::string& uid, const std::string& session_id) {
  // Saves the user's row, rebuilds the user in presence, and sends its status to everyone, with
  // the console's session id passed along.
  directory_.cSaveTDUser(uid);
  PresenceHandlers& presence = *ctx_.handlers().presence;
  presence.cBuildUser(uid);
  presence.cOutStatusToAll(uid, session_id);
}

// A tag of 0 means that side is absent: add has only a target path, delete only a source path, and
// rename has both, removing the old path before adding the new one. Each side changes both the
// user's group list and the group's member list.
void ConsoleAdmin::Regroup(TaggedRecord& record, const std::string& session_id, std::string_view routine,
                           std::int32_t from_tag, std::int32_t to_tag) {
  try {
    const std::string uid = record.cGetString(tag::kGroupUID);
    const std::string from = from_tag != 0 ? record.cGetString(from_tag) : std::string{};
    const std::string to = to_tag != 0 ? record.cGetString(to_tag) : std::string{};
    if (!UserExists(uid)) return;
    if (from_tag != 0) {
      directory_.cDeleteGroupFromUser(uid, from);
      directory_.cDeleteUserFromGroup(from, uid);
    }
    if (to_tag != 0) {
      directory_.cAddGroupToUser(uid, to);
      directory_.cAddUserToGroup(to, uid);
    }
    AnnounceGroups(uid, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), routine);
  }
}

void ConsoleAdmin::cInConsoleGroupsAdd(TaggedRecord& record, const std::string& session_id) {
  Regroup(record, session_id, "cInConsoleGroupsAdd", 0, tag::kGroupsPath);
}

void ConsoleAdmin::cInConsoleGroupsDelete(TaggedRecord& record, const std::string& session_id) {
  Regroup(record, session_id, "cInConsoleGroupsDelete", tag::kGroupsPath, 0);
}

// When the old and new paths are equal, the group is removed and then added back, and the groups
// are still announced.
void ConsoleAdmin::cInConsoleGroupsRename(TaggedRecord& record, const std::string& session_id) {
  Regroup(record, session_id, "cInConsoleGroupsRename", tag::kOldPath, tag::kNewPath);
}

// ---- settings ----

void ConsoleAdmin::cInConsoleSettingGet(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  // The request's contents are not read; any settings request gets the full settings.
  cOutConsoleSettingSet(session_id);
}

void ConsoleAdmin::cOutConsoleSettingSet(const std::string& session_id) {
  try {
    // The reply is built from one snapshot, so it never mixes old and new values.
    Send(SettingsRecord(*settings_.Snapshot()), session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleSettingSet");
  }
}

void ConsoleAdmin::cInConsoleSettingSet(TaggedRecord& record, const std::string& session_id) {
  (void)session_id;
  try {
    // The items are copied before Update, so the record is not walked inside the settings lock.
    const std::vector<std::pair<std::int32_t, Bytes>> items = AllItems(record);

    // The old settings are kept so the audit switches can be compared once the change is made.
    const auto before = settings_.Snapshot();
    std::vector<std::int32_t> refused_codes;
    // One change under the settings lock: readers see the old settings or the new, never half.
    settings_.Update([&](store::ServerSettings& s) {
      for (const auto& [t, value] : items) {
        // Only refused Encrypt items are collected and logged after the lock is released; a short
        // Encrypt item is logged as code 0.
        if (!ApplySetting(s, t, value) && t == setting_tag::kEncrypt) {
          refused_codes.push_back(IntegerItem(value).value_or(0));
        }
      }
    });
    for (std::int32_t code : refused_codes) {
      Log("Invalid encryption method " + std::to_string(code) + " received from console, setting not changed.");
    }
    // The settings are saved and handed to the running context even when no item changed anything.
    settings_.cSaveTDSetting();
    const auto after = settings_.Snapshot();
    ApplyRunningSettings(*after, ctx_.settings());

    AuditLink& audit = *ctx_.handlers().audit;
    // Audit cases: the flag unchanged but the IP changed drops the outbound audit links; enabled
    // to disabled drops them; disabled to enabled dials, when a dialer was given.
    if (before->AuditEnable == after->AuditEnable && before->AuditIP != after->AuditIP) audit.cDisconnectOutAudits();
    if (before->AuditEnable && !after->AuditEnable) audit.cDisconnectOutAudits();
    if (!before->AuditEnable && after->AuditEnable && dial_audit_) dial_audit_();
    // The queue is started only when the flag goes from false to true: the table is repaired
    // first, then created.
    if (!before->AuditQueueEnable && after->AuditQueueEnable) {
      Log("Starting audit queue ...");
      tables_.cRepairTD("TDAuditQueue", "audit queue");
      tables_.cCreateTDAuditQueue();
      Log("Audit queue has started.");
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleSettingSet");
  }
}

// ---- system accounts ----

void ConsoleAdmin::cInConsoleAccountsGet(TaggedRecord& record, const std::string& session_id) {
  (void)record;
  cOutConsoleAccountsSet(session_id);
}

// One run of items per account, each beginning with kAccountName; passwords are sent along with
// the rights.
void ConsoleAdmin::cOutConsoleAccountsSet(const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(no::kAccountsSet);
    for (const TSysAccount& account : directory_.AccountsCopy()) {
      out.AddString(tag::kAccountName, account.Account)
          .AddString(tag::kAccountPassword, account.Password)
          .AddBoolean(tag::kConsoleRight, account.Console)
          .AddBoolean(tag::kPipeRight, account.Pipe);
    }
    Send(out, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutConsoleAccountsSet");
  }
}

// The record replaces the whole account list: existing accounts are cleared, then rebuilt from the
// items in order.
void ConsoleAdmin::cInConsoleAccountsSet(TaggedRecord& record, const std::string& session_id) {
  (void)session_id;
  try {
    const std::vector<std::pair<std::int32_t, Bytes>> items = AllItems(record);

    directory_.cClearAccounts();
    {
      auto lock = directory_.LockAccounts();
      TSysAccount* current = nullptr;
      for (const auto& [t, value] : items) {
        if (t == tag::kAccountName) {
          // Each kAccountName item starts a new account, and the password and right items that
          // follow apply to it until the next name.
          current = &directory_.cAddAccount(value);
        } else if (current == nullptr) {
          continue;  // nothing before the first account
        } else if (t == tag::kAccountPassword) {
          current->Password = value;
        } else if (t == tag::kConsoleRight) {
          current->Console = AsBoolean(value);
        } else if (t == tag::kPipeRight) {
          current->Pipe = AsBoolean(value);
        }
      }
    }

    // The rows are built from a copy taken after the lock is released and then saved as one
    // complete list.
    std::vector<store::AccountRow> rows;
    for (const TSysAccount& account : directory_.AccountsCopy()) {
      rows.push_back({account.Account, account.Password, account.Console, account.Pipe});
    }
    data_.cSaveTDAccounts(rows);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInConsoleAccountsSet");
  }
}

}  // namespace tavrel::server
