/*
 * Holds the server settings as an immutable snapshot behind an atomic shared pointer, which is
 * read from TDSetting's first row and written back to it. Readers call Snapshot without a lock.
 * Update copies the snapshot, changes the copy and publishes it while holding the table's lock.
 * cRefreshTDSetting replaces the settings from the row and checks the cipher code. cSaveTDSetting
 * updates the row, or inserts it into an empty table. ReadSettings and SettingFields map columns
 * to fields by the same names, so a new column has to be added to both.
 */
#include "server/store/settings_table.h"

#include <mutex>
#include <vector>

#include "server/store/table_rows.h"

namespace tavrel::store {
namespace {

// The accepted range is inclusive, so 102 and 106 are valid and 101 or 107 are not.
bool ValidCipherCode(std::int32_t code) { return code >= 102 && code <= 106; }

// Narrows the 64-bit column value with a plain cast, so a stored value beyond the int32 range is
// truncated, not rejected.
std::int32_t Int32(const RowView& row, std::string_view column) { return static_cast<std::int32_t>(row.Int(column)); }

// Overwrites every stored field except RunningEncrypt, which the caller derives from Encrypt
// afterwards.
void ReadSettings(const RowView& r, ServerSettings& s) {
  s.ID = r.Text("ID");
  s.GlobalCode = r.Text("GlobalCode");
  s.ConsoleLog = r.Bool("ConsoleLog");
  s.ChatMemoryBuffer = Int32(r, "ChatMemoryBuffer");
  s.UsersMessage = r.Bool("UsersMessage");
  s.UsersUID = r.Text("UsersUID");
  s.UsersProfile = r.Bool("UsersProfile");
  s.UsersRID = r.Text("UsersRID");
  s.PortSCOND = r.Text("PortSCOND");
  s.PortSREMD = r.Text("PortSREMD");
  s.PortSPIPED = r.Text("PortSPIPED");
  s.PortSUDP = r.Text("PortSUDP");
  s.Encrypt = Int32(r, "Encrypt");
  s.UserAccounts = r.Bool("UserAccounts");
  s.PipeAccounts = r.Bool("PipeAccounts");
  s.ConsoleAccounts = r.Bool("ConsoleAccounts");
  s.MessagePurge = r.Bool("MessagePurge");
  s.MessagePurgeInterval = r.Real("MessagePurgeInterval");
  s.MessageSize = r.Bool("MessageSize");
  s.MessageSizeBytes = Int32(r, "MessageSizeBytes");
  s.AuditEnable = r.Bool("AuditEnable");
  s.AuditIP = r.Text("AuditIP");
  s.AuditLoc = r.Text("AuditLoc");
  s.AuditOrg = r.Text("AuditOrg");
  s.AuditStatus = r.Bool("AuditStatus");
  s.AuditMessage = r.Bool("AuditMessage");
  s.AuditChat = r.Bool("AuditChat");
  s.AuditRemote = r.Bool("AuditRemote");
  s.PortAudit = r.Text("PortAudit");
  s.PortAuditLocal = r.Bool("PortAuditLocal");
  s.Trace = r.Bool("Trace");
  s.AuditName = r.Text("AuditName");
  s.AuditAppShare = r.Bool("AuditAppShare");
  s.AuditVoice = r.Bool("AuditVoice");
  s.AuditAdmin = r.Bool("AuditAdmin");
  s.AuditAccount = r.Text("AuditAccount");
  s.AuditPassword = r.Text("AuditPassword");
  s.AuditDays = Int32(r, "AuditDays");
  s.SMTPEnable = r.Bool("SMTPEnable");
  s.SMTPIP = r.Text("SMTPIP");
  s.SMTPAccount = r.Text("SMTPAccount");
  s.SMTPPassword = r.Text("SMTPPassword");
  s.SMTPMinutes = Int32(r, "SMTPMinutes");
  s.SMTPAttempts = Int32(r, "SMTPAttempts");
  s.UserRegistrations = r.Bool("UserRegistrations");
  s.AuditQueueEnable = r.Bool("AuditQueueEnable");
  s.AbortTime = r.Bool("AbortTime");
  s.AbortTimeThreshold = Int32(r, "AbortTimeThreshold");
  s.AbortSize = r.Bool("AbortSize");
  s.AbortSizeThreshold = Int32(r, "AbortSizeThreshold");
}

// RunningEncrypt is not among these fields, so only the saved Encrypt reaches the table; I{}
// widens each int32 to int64 for its Field.
std::vector<Field> SettingFields(const ServerSettings& s) {
  using I = std::int64_t;
  return {
      {"ID", s.ID},
      {"GlobalCode", s.GlobalCode},
      {"ConsoleLog", s.ConsoleLog},
      {"ChatMemoryBuffer", I{s.ChatMemoryBuffer}},
      {"UsersMessage", s.UsersMessage},
      {"UsersUID", s.UsersUID},
      {"UsersProfile", s.UsersProfile},
      {"UsersRID", s.UsersRID},
      {"PortSCOND", s.PortSCOND},
      {"PortSREMD", s.PortSREMD},
      {"PortSPIPED", s.PortSPIPED},
      {"PortSUDP", s.PortSUDP},
      {"Encrypt", I{s.Encrypt}},
      {"UserAccounts", s.UserAccounts},
      {"PipeAccounts", s.PipeAccounts},
      {"ConsoleAccounts", s.ConsoleAccounts},
      {"MessagePurge", s.MessagePurge},
      {"MessagePurgeInterval", s.MessagePurgeInterval},
      {"MessageSize", s.MessageSize},
      {"MessageSizeBytes", I{s.MessageSizeBytes}},
      {"AuditEnable", s.AuditEnable},
      {"AuditIP", s.AuditIP},
      {"AuditLoc", s.AuditLoc},
      {"AuditOrg", s.AuditOrg},
      {"AuditStatus", s.AuditStatus},
      {"AuditMessage", s.AuditMessage},
      {"AuditChat", s.AuditChat},
      {"AuditRemote", s.AuditRemote},
      {"PortAudit", s.PortAudit},
      {"PortAuditLocal", s.PortAuditLocal},
      {"Trace", s.Trace},
      {"AuditName", s.AuditName},
      {"AuditAppShare", s.AuditAppShare},
      {"AuditVoice", s.AuditVoice},
      {"AuditAdmin", s.AuditAdmin},
      {"AuditAccount", s.AuditAccount},
      {"AuditPassword", s.AuditPassword},
      {"AuditDays", I{s.AuditDays}},
      {"SMTPEnable", s.SMTPEnable},
      {"SMTPIP", s.SMTPIP},
      {"SMTPAccount", s.SMTPAccount},
      {"SMTPPassword", s.SMTPPassword},
      {"SMTPMinutes", I{s.SMTPMinutes}},
      {"SMTPAttempts", I{s.SMTPAttempts}},
      {"UserRegistrations", s.UserRegistrations},
      {"AuditQueueEnable", s.AuditQueueEnable},
      {"AbortTime", s.AbortTime},
      {"AbortTimeThreshold", I{s.AbortTimeThreshold}},
      {"AbortSize", s.AbortSize},
      {"AbortSizeThreshold", I{s.AbortSizeThreshold}},
  };
}

}  // namespace

std::string InvalidEncryptText(std::int32_t code) {
  return "Invalid encryption method " + std::to_string(code) + " specified, using encryption method 106 instead.";
}

// Starts with a default ServerSettings, so Snapshot never returns null, even before the first
// refresh or when the table is empty.
SettingsTable::SettingsTable(ServerTables& tables)
    : tables_(tables), current_(std::make_shared<const ServerSettings>()) {}

// Each caller gets its own shared pointer, so settings it holds stay alive and unchanged after a
// later Publish.
std::shared_ptr<const ServerSettings> SettingsTable::Snapshot() const { return current_.load(); }

void SettingsTable::Publish(ServerSettings settings) {
  current_.store(std::make_shared<const ServerSettings>(std::move(settings)));
}

// The lock makes each copy, change and publish one step, so two concurrent Updates cannot both
// start from the same snapshot and lose one change.
void SettingsTable::Update(const std::function<void(ServerSettings&)>& change) {
  std::lock_guard table_lock(tables_.LockOf(TableId::kSetting));
  ServerSettings next = *Snapshot();
  change(next);
  Publish(std::move(next));
}

void SettingsTable::cRefreshTDSetting() {
  auto use = tables_.Use(TableId::kSetting);
  if (!use) return;
  // Starting from the current snapshot leaves the settings untouched when the read fails or finds
  // no row.
  ServerSettings settings = *Snapshot();
  bool found = false;
  sqlite::Error error;
  const bool read = ReadRows(*use, kSettingLayout, [&](const RowView& row) {
    ReadSettings(row, settings);
    found = true;
    // Returning false stops the read after the first row, so only the first of several rows is
    // ever used.
    return false;
  }, error);
  if (!read) {
    tables_.LogException(error.message, "cRefreshTDSetting");
    return;
  }
  if (!found) return;
  // For example, a stored Encrypt of 110 runs as 106 and is logged, while Encrypt stays 110 and is
  // written back as 110 by the next save.
  settings.RunningEncrypt = settings.Encrypt;
  if (!ValidCipherCode(settings.Encrypt)) {
    settings.RunningEncrypt = 106;
    tables_.Log(InvalidEncryptText(settings.Encrypt));
  }
  Publish(std::move(settings));
}

bool SettingsTable::cSaveTDSetting() {
  auto use = tables_.Use(TableId::kSetting);
  if (!use) return false;
  const auto settings = Snapshot();
  sqlite::Error error;
  std::optional<std::int64_t> rowid;
  // A nullopt key asks for any row; `rowid` stays empty when the table has none, which selects the
  // insert below.
  if (!FindRow(*use, kSettingLayout, std::nullopt, rowid, error)) {
    tables_.LogException(error.message, "cSaveTDSetting");
    return false;
  }
  const auto fields = SettingFields(*settings);
  // The row is updated in place when one exists, so the table keeps a single row across saves.
  const bool written = rowid ? UpdateRow(*use, kSettingLayout, *rowid, fields, error)
                             : InsertRow(*use, kSettingLayout, fields, error).has_value();
  if (!written) {
    tables_.LogException(error.message, "cSaveTDSettingWrite");
    return false;
  }
  return true;
}

}  // namespace tavrel::store
