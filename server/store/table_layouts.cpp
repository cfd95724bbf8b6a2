/*
 * Describes every stored table as constant data: the columns in their numbered order, the indexes,
 * the key, the minor version, and the texts and routine names each table logs or runs under. Each
 * TableLayout holds spans over column and index arrays in this file's unnamed namespace. These
 * arrays have static storage, so a layout and any ColumnDef pointer taken from it stay valid for
 * the whole run. LayoutOf maps the nine TableId values to their layouts. The other layouts are
 * reached only through their extern names. FindColumn is the name lookup that the row code uses to
 * check fields before it builds SQL.
 */
#include "server/store/table_layouts.h"

namespace tavrel::store {
namespace {

using T = ColumnType;
// Stands in the `added` position of a ColumnDef or IndexDef, so each row reads as whether the
// upgrade step adds the column or index when it is missing; plain false marks the table's first
// columns.
constexpr bool kAdded = true;
// No default: RowView::Text then returns an empty string, and the numeric readers return zero
// through ParseDefault.
constexpr std::optional<std::string_view> kNone = std::nullopt;
// kFalse and kZero hold the same text, "0"; they are kept apart only so each row shows whether a
// boolean or a number is meant.
constexpr std::string_view kFalse = "0";
constexpr std::string_view kTrue = "1";
// A present but empty default, kept apart from kNone, which has no default at all.
constexpr std::string_view kEmpty = "";
constexpr std::string_view kZero = "0";

// Every added column with a default makes an older file read as if the column had always held it.
// For example, a settings row with no MessagePurgeInterval cell reads 90.0 through RowView::Real.
// GlobalCode and AuditPassword are kSecret: BindField enciphers them on write and RowView::Text
// deciphers them on read. SMTPPassword is kBytes and is stored as given.
constexpr ColumnDef kSettingColumns[] = {
    {"ID", T::kString, 64, false, kEmpty},
    {"GlobalCode", T::kString, 250, false, kEmpty, Storage::kSecret},
    {"ConsoleLog", T::kBoolean, 0, false, kTrue},
    {"Path", T::kString, 250, false, kNone},
    {"ChatMemoryBuffer", T::kInteger, 0, false, "50"},
    {"ChatDiskBuffer", T::kInteger, 0, false, kNone},
    {"ChatHistory", T::kBoolean, 0, false, kNone},
    {"MessageSave", T::kInteger, 0, false, kNone},
    {"ChatArchive", T::kBoolean, 0, false, kNone},
    {"ChatArchiveDays", T::kInteger, 0, false, kNone},
    {"UsersMessage", T::kBoolean, 0, kAdded, kFalse},
    {"UsersUID", T::kString, 64, kAdded, kEmpty},
    {"UsersProfile", T::kBoolean, 0, kAdded, kFalse},
    {"UsersRID", T::kString, 64, kAdded, kEmpty},
    {"PortSCOND", T::kString, 8, kAdded, kEmpty},
    {"PortSREMD", T::kString, 8, kAdded, kEmpty},
    {"PortSPIPED", T::kString, 8, kAdded, kEmpty},
    {"PortSOUTP", T::kString, 8, kAdded, kNone},
    {"PortSUDP", T::kString, 8, kAdded, kEmpty},
    {"PortSUDPB", T::kString, 8, kAdded, kNone},
    {"Encrypt", T::kInteger, 0, kAdded, "106"},
    {"UserAccounts", T::kBoolean, 0, kAdded, kFalse},
    {"PipeAccounts", T::kBoolean, 0, kAdded, kFalse},
    {"ConsoleAccounts", T::kBoolean, 0, kAdded, kFalse},
    {"MessagePurge", T::kBoolean, 0, kAdded, kFalse},
    {"MessagePurgeInterval", T::kFloat, 0, kAdded, "90"},
    {"PortSOUTPLocal", T::kBoolean, 0, kAdded, kNone},
    {"MessageSize", T::kBoolean, 0, kAdded, kFalse},
    {"MessageSizeBytes", T::kInteger, 0, kAdded, kZero},
    {"AuditEnable", T::kBoolean, 0, kAdded, kFalse},
    {"AuditIP", T::kString, 250, kAdded, kEmpty},
    {"AuditLoc", T::kString, 250, kAdded, kEmpty},
    {"AuditOrg", T::kString, 250, kAdded, kEmpty},
    {"AuditStatus", T::kBoolean, 0, kAdded, kTrue},
    {"AuditMessage", T::kBoolean, 0, kAdded, kTrue},
    {"AuditChat", T::kBoolean, 0, kAdded, kTrue},
    {"AuditRemote", T::kBoolean, 0, kAdded, kTrue},
    {"PortAudit", T::kString, 8, kAdded, kEmpty},
    {"PortAuditLocal", T::kBoolean, 0, kAdded, kTrue},
    {"Trace", T::kBoolean, 0, kAdded, kFalse},
    {"AuditName", T::kString, 250, kAdded, kEmpty},
    {"AuditAppShare", T::kBoolean, 0, kAdded, kTrue},
    {"AuditVoice", T::kBoolean, 0, kAdded, kTrue},
    {"AuditAdmin", T::kBoolean, 0, kAdded, kTrue},
    {"AuditAccount", T::kString, 250, kAdded, kEmpty},
    {"AuditPassword", T::kString, 250, kAdded, kEmpty, Storage::kSecret},
    {"AuditDays", T::kInteger, 0, kAdded, "7"},
    {"ServerThreads", T::kInteger, 0, kAdded, kNone},
    {"SMTPEnable", T::kBoolean, 0, kAdded, kFalse},
    {"SMTPIP", T::kString, 250, kAdded, kEmpty},
    {"SMTPAccount", T::kString, 250, kAdded, kEmpty},
    {"SMTPPassword", T::kString, 250, kAdded, kEmpty, Storage::kBytes},
    {"SMTPMinutes", T::kInteger, 0, kAdded, "10"},
    {"SMTPAttempts", T::kInteger, 0, kAdded, "5"},
    {"UserRegistrations", T::kBoolean, 0, kAdded, kTrue},
    {"AuditQueueEnable", T::kBoolean, 0, kAdded, kFalse},
    {"AbortTime", T::kBoolean, 0, kAdded, kFalse},
    {"AbortTimeThreshold", T::kInteger, 0, kAdded, kZero},
    {"AbortSize", T::kBoolean, 0, kAdded, kFalse},
    {"AbortSizeThreshold", T::kInteger, 0, kAdded, kZero},
};

// The key column UID backs the unique PrimaryKey index in kUserIndexes. LastLogon and Time are
// kDateTime with default "0", so an empty cell reads 0.0 through RowView::Real. Password is
// kBytes: the bytes go in and come out unchanged, with no cipher step in this code.
constexpr ColumnDef kUserColumns[] = {
    {"UID", T::kString, 64, false, kEmpty},
    {"Identity", T::kString, 64, false, kEmpty},
    {"STI", T::kInteger, 0, false, kZero},
    {"Status", T::kBlob, 0, false, kNone},
    {"Groups", T::kBlob, 0, false, kNone},
    {"Type", T::kInteger, 0, false, kZero},
    {"PID", T::kString, 64, false, kEmpty},
    {"RID", T::kString, 64, false, kEmpty},
    {"LastLogon", T::kDateTime, 0, false, kZero},
    {"EMail", T::kString, 128, false, kEmpty},
    {"SIP", T::kString, 64, false, kEmpty},
    {"Version", T::kString, 64, false, kEmpty},
    {"Messages", T::kBlob, 0, false, kNone},
    {"Time", T::kDateTime, 0, kAdded, kZero},
    {"Account", T::kString, 250, kAdded, kEmpty},
    {"Password", T::kString, 250, kAdded, kEmpty, Storage::kBytes},
    {"ChangePassword", T::kBoolean, 0, kAdded, kFalse},
};

// Message is a blob with no default, so RowView::Blob returns empty bytes when the cell is NULL.
// Keyed by ID.
constexpr ColumnDef kMessageColumns[] = {
    {"ID", T::kString, 64, false, kEmpty},
    {"Message", T::kBlob, 0, false, kNone},
    {"Logged", T::kDateTime, 0, false, kZero},
    {"From", T::kString, 128, false, kEmpty},
    {"To", T::kString, 250, false, kEmpty},
    {"Subject", T::kString, 128, false, kEmpty},
    // The UIDs still waiting for the message, one a line: what a restarted server offers.
    {"Recipients", T::kBlob, 0, kAdded, kNone},
};

// Unlike the bytes-kept passwords of the user, account and pipe tables, a chat Password is
// kSecret, enciphered only inside the file. Keyed by CID.
constexpr ColumnDef kChatColumns[] = {
    {"CID", T::kString, 64, false, kEmpty},
    {"Owner", T::kString, 64, false, kEmpty},
    {"Title", T::kString, 64, false, kEmpty},
    {"Public", T::kBoolean, 0, false, kFalse},
    {"Users", T::kBlob, 0, false, kNone},
    {"Archive", T::kBoolean, 0, false, kFalse},
    {"Logged", T::kDateTime, 0, false, kZero},
    {"Identity", T::kString, 128, false, kEmpty},
    {"Password", T::kString, 250, kAdded, kEmpty, Storage::kSecret},
    {"History", T::kBlob, 0, kAdded, kNone},
    // Who was let in and has not left of their own accord, one UID a line: a member whose link
    // went comes back without the password, across restarts too.
    {"Admitted", T::kBlob, 0, kAdded, kNone},
};

// The accounts layout has no key and no indexes, so ReadRows and FindRow reject a key lookup here
// with "table has no key". Rows are reached by scan and rowid only.
constexpr ColumnDef kAccountColumns[] = {
    {"Account", T::kString, 250, false, kEmpty},
    {"Password", T::kString, 250, false, kEmpty, Storage::kBytes},
    {"Console", T::kBoolean, 0, false, kFalse},
    {"Pipe", T::kBoolean, 0, false, kFalse},
};

// Keyed by RID, which backs the unique index in kProfileIndexes.
constexpr ColumnDef kProfileColumns[] = {
    {"RID", T::kString, 64, false, kEmpty},
    {"Identity", T::kString, 64, false, kEmpty},
    {"Objects", T::kBlob, 0, false, kNone},
};

// Encrypt and Compress have no default, so RowView::Bool reads a NULL cell as false.
constexpr ColumnDef kPipeColumns[] = {
    {"PID", T::kString, 64, false, kEmpty},
    {"Name", T::kString, 64, false, kEmpty},
    {"SIP", T::kString, 64, false, kEmpty},
    {"DIP", T::kString, 64, false, kEmpty},
    {"Encrypt", T::kBoolean, 0, false, kNone},
    {"Active", T::kBoolean, 0, false, kFalse},
    {"Compress", T::kBoolean, 0, kAdded, kNone},
    {"Account", T::kString, 250, kAdded, kEmpty},
    {"Password", T::kString, 250, kAdded, kEmpty, Storage::kBytes},
};

// Queue rows have no key; they are read in rowid order, and the Logged index from kLoggedIndexes
// covers the timestamp.
constexpr ColumnDef kAuditQueueColumns[] = {
    {"Logged", T::kDateTime, 0, false, kZero},
    {"Stream", T::kBlob, 0, false, kNone},
};

// Shares Logged, Stream and the kLoggedIndexes index with the audit queue, and adds the SMTP blob
// and the try count.
constexpr ColumnDef kSMTPQueueColumns[] = {
    {"Logged", T::kDateTime, 0, false, kZero},
    {"Stream", T::kBlob, 0, false, kNone},
    {"SMTP", T::kBlob, 0, false, kNone},
    // Rows queued before the column existed keep the full number of tries.
    {"Attempts", T::kInteger, 0, kAdded, "5"},
};

// A single blob column: rows are told apart only by rowid, and ReadRows returns them in rowid
// order.
constexpr ColumnDef kPipeQueueColumns[] = {
    {"Stream", T::kBlob, 0, false, kNone},
};

// A keyless, index-free table whose layout carries an empty repair label.
constexpr ColumnDef kCertificateColumns[] = {
    {"Public", T::kBlob, 0, false, kNone},
    {"Private", T::kBlob, 0, false, kNone},
    {"KeySize", T::kInteger, 0, false, kZero},
};

// The layout has no key, so rows are found by scanning with ReadRows and are then changed by
// rowid.
constexpr ColumnDef kKnownLogonColumns[] = {
    {"Principal", T::kString, 250, false, kEmpty},
    // Where the device logged on from last.
    {"Address", T::kString, 64, false, kEmpty},
    // Seconds since 1970 (UTC): how long a pair stays known does not move with the clock's zone.
    {"LastLogon", T::kInteger, 0, false, kZero},
    // A client's UID ("uid " and the UID), or for a console or pipe its address; empty in rows
    // written before, whose address stands for it.
    {"Device", T::kString, 80, kAdded, kEmpty},
    {"FirstLogon", T::kInteger, 0, kAdded, kZero},
};

// Queue names the pipe queue that a row counts; the layout has no key, so lookups scan.
constexpr ColumnDef kPipeLedgerColumns[] = {
    {"Queue", T::kString, 64, false, kEmpty},
    {"Rows", T::kInteger, 0, false, kZero},
    // True when written at a clean stop: the queue's count then; otherwise a floor of it.
    {"Exact", T::kBoolean, 0, false, kFalse},
};

// Each PrimaryKey index is unique and sits on the same column as its layout's `key`. The messages
// Logged index is marked added, so the upgrade step builds it in older files. kLoggedIndexes
// serves both the audit queue and the SMTP queue.
constexpr IndexDef kUserIndexes[] = {{"PrimaryKey", "UID", true}};
constexpr IndexDef kMessageIndexes[] = {{"PrimaryKey", "ID", true}, {"Logged", "Logged", false, kAdded}};
constexpr IndexDef kChatIndexes[] = {{"PrimaryKey", "CID", true}};
constexpr IndexDef kProfileIndexes[] = {{"PrimaryKey", "RID", true}};
constexpr IndexDef kPipeIndexes[] = {{"PrimaryKey", "PID", true}};
constexpr IndexDef kLoggedIndexes[] = {{"Logged", "Logged", false}};

}  // namespace

// The fields run in declaration order: table, label, columns, indexes, key, current_minor, create
// text, open text, create routine and open routine. Settings have no key, so they are read by scan
// only. The minor version 17 is the user-version the upgrade brings the file to.
const TableLayout kSettingLayout{"TDSetting", "settings", kSettingColumns, {}, "", 17,
                                 "Upgrading settings (please wait) ...", "Upgrading settings ...",
                                 "cCreateTDSetting", "cOpenTDSetting"};
// A current_minor of -1 means the table has no user-version upgrade. The empty create text means
// only the open routine logs a conversion.
const TableLayout kAccountLayout{"TDAccount", "accounts", kAccountColumns, {}, "", -1,
                                 "", "Upgrading accounts ...", "cCreateTDAccount", "cOpenTDAccount"};
const TableLayout kProfileLayout{"TDProfile", "profiles", kProfileColumns, kProfileIndexes, "RID", -1,
                                 "", "Upgrading profiles (please wait) ...", "cCreateTDProfile", "cOpenTDProfile"};
const TableLayout kMessageLayout{"TDMessage", "messages", kMessageColumns, kMessageIndexes, "ID", 2,
                                 "Upgrading messages (please wait) ...", "Upgrading messages (please wait) ...",
                                 "cCreateTDMessage", "cOpenTDMessage"};
const TableLayout kUserLayout{"TDUser", "users", kUserColumns, kUserIndexes, "UID", 4,
                              "Upgrading users (please wait) ...", "Upgrading users (please wait) ...",
                              "cCreateTDUser", "cOpenTDUser"};
const TableLayout kChatLayout{"TDChat", "chats", kChatColumns, kChatIndexes, "CID", 3,
                              "Upgrading chats (please wait) ...", "Upgrading chats (please wait) ...",
                              "cCreateTDChat", "cOpenTDChat"};
const TableLayout kPipeLayout{"TDPipe", "pipes", kPipeColumns, kPipeIndexes, "PID", 2,
                              "Upgrading pipes (please wait) ...", "Upgrading pipes ...",
                              "cCreateTDPipe", "cOpenTDPipe"};
const TableLayout kAuditQueueLayout{"TDAuditQueue", "audit queue", kAuditQueueColumns, kLoggedIndexes, "", -1,
                                    "", "Upgrading audit (please wait) ...",
                                    "cCreateTDAuditQueue", "cOpenTDAuditQueue"};
const TableLayout kSMTPQueueLayout{"TDSMTPQueue", "smtp queue", kSMTPQueueColumns, kLoggedIndexes, "", 1,
                                   "Upgrading smtp queue (please wait) ...", "Upgrading SMTP (please wait) ...",
                                   "cCreateTDSMTPQueue", "cOpenTDSMTPQueue"};
// Every per-pipe queue file uses this one layout, whose table name is TDPipeQueue inside each
// file. Its open routine is named cAddTable.
const TableLayout kPipeQueueLayout{"TDPipeQueue", "table", kPipeQueueColumns, {}, "", -1,
                                   "", "Upgrading table (please wait) ...", "cCreateTDPipeQueue", "cAddTable"};
const TableLayout kCertificateLayout{"TDCertificate", "", kCertificateColumns, {}, "", -1,
                                     "", "Upgrading certificate ...", "cCreateTDCertificate", "cOpenTDCertificate"};

// This layout, the pipe ledger, the pipe queue and the certificate layouts have no TableId, so
// LayoutOf cannot return them; callers name them directly.
const TableLayout kKnownLogonLayout{"TDKnownLogon", "known logons", kKnownLogonColumns, {}, "", 1,
                                    "", "Upgrading known logons ...", "cCreateTDKnownLogon", "cOpenTDKnownLogon"};
const TableLayout kPipeLedgerLayout{"TDPipeLedger", "pipe ledger", kPipeLedgerColumns, {}, "", -1,
                                    "", "Upgrading pipe ledger ...", "cCreateTDPipeLedger", "cOpenTDPipeLedger"};

// Resolves a shared-table id by switch; kSharedTableCount equals the nine cases handled here.
const TableLayout& LayoutOf(TableId id) {
  switch (id) {
    case TableId::kSetting: return kSettingLayout;
    case TableId::kUser: return kUserLayout;
    case TableId::kMessage: return kMessageLayout;
    case TableId::kChat: return kChatLayout;
    case TableId::kAccount: return kAccountLayout;
    case TableId::kProfile: return kProfileLayout;
    case TableId::kPipe: return kPipeLayout;
    case TableId::kAuditQueue: return kAuditQueueLayout;
    case TableId::kSMTPQueue: return kSMTPQueueLayout;
  }
  // Reached only for a value outside the enumerators, which yields the settings layout.
  return kSettingLayout;
}

// A linear scan with exact, case-sensitive comparison that returns the first match or nullptr.
// ReadRows instead matches file columns to layout columns without regard to case.
const ColumnDef* FindColumn(const TableLayout& layout, std::string_view name) {
  for (const auto& c : layout.columns)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace tavrel::store
