/*
 * Creates, upgrades, opens, repairs and compacts the personal SQLite tables. Each table is
 * described by a PersonalLayout: its fields, its primary key, its upgrade rule, its current minor
 * version, the routine name used in log texts and an optional lookup column. CreateTable is the
 * step before use: it makes the file and the schema, or brings an existing table up to its layout.
 * OpenTable then opens the table, first rewriting a file whose schema format is still old.
 * Failures become false or nullopt: an access-denied message is shown at most once per
 * PersonalTables object, and other errors are logged.
 */
#include "client/core/personal_tables.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <vector>

namespace tavrel::client {
namespace {

using sqlite::Database;

// A file whose stored schema format is below this number is rewritten by Vacuum before it is used
// or upgraded.
constexpr int kCurrentSchemaFormat = 4;

constexpr std::array kHistoryFields = {
    FieldDef{"ID", FieldType::kString, 64},        FieldDef{"Type", FieldType::kInteger},
    FieldDef{"Stream", FieldType::kBlob},          FieldDef{"Logged", FieldType::kDateTime},
    FieldDef{"Attach", FieldType::kBoolean},       FieldDef{"To", FieldType::kString, 250},
    FieldDef{"From", FieldType::kString, 250},     FieldDef{"Subject", FieldType::kString, 250},
    FieldDef{"Sent", FieldType::kDateTime},
};

constexpr std::array kShortcutFields = {
    FieldDef{"Tag", FieldType::kInteger},
    FieldDef{"Identity", FieldType::kString, 64},
    FieldDef{"UID", FieldType::kString, 64},
    FieldDef{"NIDSelf", FieldType::kString, 64},
    FieldDef{"NIDParent", FieldType::kString, 64},
    FieldDef{"Default", FieldType::kString, 64},
    FieldDef{"ShowOnline", FieldType::kBoolean},
    FieldDef{"ShowOffline", FieldType::kBoolean},
    FieldDef{"SoundOnlineNever", FieldType::kBoolean},
    FieldDef{"SoundOnlineDefault", FieldType::kBoolean},
    FieldDef{"SoundOnlineSpecify", FieldType::kBoolean},
    FieldDef{"SoundOfflineNever", FieldType::kBoolean},
    FieldDef{"SoundOfflineDefault", FieldType::kBoolean},
    FieldDef{"SoundOfflineSpecify", FieldType::kBoolean},
    FieldDef{"SoundOnline", FieldType::kString, 250},
    FieldDef{"SoundOffline", FieldType::kString, 250},
};

constexpr std::array kIdentityFields = {FieldDef{"UID", FieldType::kString, 64}};

constexpr std::array kCertificateFields = {
    FieldDef{"Public", FieldType::kBlob},
    FieldDef{"Private", FieldType::kBlob},
    FieldDef{"KeySize", FieldType::kInteger},
};

constexpr std::array kMacrosFields = {
    FieldDef{"ID", FieldType::kString, 64},     FieldDef{"Identity", FieldType::kString, 64},
    FieldDef{"HotKey", FieldType::kString, 64}, FieldDef{"Send", FieldType::kBoolean},
    FieldDef{"Popup", FieldType::kBoolean},     FieldDef{"Button", FieldType::kBoolean},
    FieldDef{"Stream", FieldType::kBlob},       FieldDef{"Selected", FieldType::kBoolean},
};

// A string field's size becomes the VARCHAR length, so size 64 gives VARCHAR(64). The return after
// the switch covers only values outside the enumeration.
std::string SqlType(const FieldDef& f) {
  switch (f.type) {
    case FieldType::kString: return "VARCHAR(" + std::to_string(f.size) + ")";
    case FieldType::kInteger: return "INTEGER";
    case FieldType::kBoolean: return "BOOLEAN";
    case FieldType::kDateTime: return "REAL";  // days since 30 December 1899, local time
    case FieldType::kBlob: return "BLOB";
  }
  return "BLOB";
}

std::string FieldSql(const FieldDef& f) { return Quoted(f.name) + " " + SqlType(f); }

// The table and the key joined by an underscore: MyHistory and ID give MyHistory_ID. The lookup
// index is named the same way, MyHistory_Sent.
std::string IndexName(const PersonalLayout& layout) { return std::string(layout.name) + "_" + std::string(layout.key); }

std::string LookupIndexName(const PersonalLayout& layout) {
  return std::string(layout.name) + "_" + std::string(layout.lookup);
}

bool MakeLookupIndex(Database& db, const PersonalLayout& layout) {
  // With no lookup column there is nothing to make, and that counts as success. IF NOT EXISTS
  // makes a repeated call harmless.
  return layout.lookup.empty() || db.Execute("CREATE INDEX IF NOT EXISTS " + Quoted(LookupIndexName(layout)) + " ON " +
                                             Quoted(layout.name) + " (" + Quoted(layout.lookup) + ")");
}

// A table of the current layout made before it had its lookup index gains it. The index only
// spares whole-table reads, so a file that cannot take it (no write access) is used without.
void AddLookupIndex(Database& db, const PersonalLayout& layout) {
  if (layout.lookup.empty()) return;
  // HasIndex returns nothing when it cannot tell. In that case, as when the index exists, nothing
  // is done.
  if (const auto has = db.HasIndex(LookupIndexName(layout)); has && !*has) MakeLookupIndex(db, layout);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool OldFormat(const std::string& path) {
  const auto format = sqlite::ReadSchemaFormat(path);
  // A format that cannot be read counts as current.
  return format && *format < kCurrentSchemaFormat;
}

bool MakeSchema(Database& db, const PersonalLayout& layout) {
  // Runs as one transaction: the table, the unique key index, the lookup index and the user
  // version {1, current_minor}. Any failed step returns before Commit.
  sqlite::Transaction tx(db);
  if (!tx.active()) return false;
  std::string sql = "CREATE TABLE " + Quoted(layout.name) + " (";
  for (std::size_t i = 0; i < layout.fields.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += FieldSql(layout.fields[i]);
  }
  sql += ")";
  if (!db.Execute(sql)) return false;
  if (!layout.key.empty() &&
      !db.Execute("CREATE UNIQUE INDEX " + Quoted(IndexName(layout)) + " ON " + Quoted(layout.name) + " (" +
                  Quoted(layout.key) + ")"))
    return false;
  if (!MakeLookupIndex(db, layout)) return false;
  if (!db.SetUserVersion({1, layout.current_minor})) return false;
  return tx.Commit();
}

bool HasColumn(const std::vector<std::string>& present, std::string_view name) {
  return std::any_of(present.begin(), present.end(), [&](const std::string& p) {
    // Column names compare case-insensitively and over their full length: "id" matches "ID", but
    // "IDs" does not.
    return p.size() == name.size() && strncasecmp(p.data(), name.data(), name.size()) == 0;
  });
}

// Adds the layout's missing fields (old rows keep every value; the new fields stay empty) and
// the primary index, then stamps the current version; all or nothing.
bool AddMissingFields(Database& db, const PersonalLayout& layout, const std::vector<std::string>& present) {
  sqlite::Transaction tx(db);
  if (!tx.active()) return false;
  for (const FieldDef& f : layout.fields) {
    if (HasColumn(present, f.name)) continue;
    if (!db.Execute("ALTER TABLE " + Quoted(layout.name) + " ADD COLUMN " + FieldSql(f))) return false;
  }
  if (!layout.key.empty()) {
    const auto has = db.HasIndex(IndexName(layout));
    // A failed index query stops the upgrade here. Otherwise the table would be stamped current
    // without its key index being checked.
    if (!has) return false;
    if (!*has && !db.Execute("CREATE UNIQUE INDEX " + Quoted(IndexName(layout)) + " ON " + Quoted(layout.name) +
                             " (" + Quoted(layout.key) + ")"))
      return false;
  }
  if (!MakeLookupIndex(db, layout)) return false;
  if (!db.SetUserVersion({1, layout.current_minor})) return false;
  return tx.Commit();
}

}  // namespace

// Rows are looked up by the moment their message was sent to find a copy filed before.
const PersonalLayout kHistoryLayout{"MyHistory", kHistoryFields, "ID", UpgradeRule::kVersion, 2, "CreateTDHistory",
                                    "Sent"};
const PersonalLayout kShortcutLayout{"MyShortcuts", kShortcutFields, "", UpgradeRule::kVersion, 1, "CreateTDShortcut",
                                     ""};
// kNone: an existing table is used as it is, whatever columns it has.
const PersonalLayout kIdentityLayout{"MyIdentity", kIdentityFields, "", UpgradeRule::kNone, 0, "CreateTDIdentity", ""};
const PersonalLayout kCertificateLayout{"MyCertificate", kCertificateFields, "", UpgradeRule::kNone, 0,
                                        "CreateTDCertificate", ""};
// kMissingFields: no version is consulted; the table is upgraded whenever any layout field is
// missing from it.
const PersonalLayout kMacrosLayout{"MyMacros", kMacrosFields, "ID", UpgradeRule::kMissingFields, 0, "CreateTDMacros",
                                   ""};

std::string Quoted(std::string_view name) { return sqlite::QuoteIdentifier(name); }

std::string AccessDeniedMessage(std::string_view path) {
  return "Access to " + std::string(path) + " is denied.\r\n\r\n" +
         "This error indicates you have read access, but do not have write access to the directory where your " +
         "Tavrel" + " personal data files are located.  \r\n\r\n" +
         "Check with your system administrator regarding the access rights you have been granted.";
}

// Keeps at most `chars` characters, sizing each UTF-8 sequence by its lead byte: 2 bytes for a
// lead of the form 110xxxxx, 3 for 1110xxxx and 4 for 11110xxx. Any other byte counts alone. For
// "héllo" with chars 2, "h" (1 byte) and "é" (2 bytes) leave 3 bytes. A sequence cut short by the
// end of the text is kept as far as it goes.
std::string FitText(std::string_view text, int chars) {
  std::size_t pos = 0;
  int count = 0;
  while (pos < text.size() && count < chars) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    pos = std::min(text.size(), pos + width);
    ++count;
  }
  return std::string(text.substr(0, pos));
}

// Always returns false, so callers can write `return Fail(...)` or `ok || Fail(...)`. The access
// message appears only once per object, and only when a display callback was given. Other errors
// are logged under the layout's routine name.
bool PersonalTables::Fail(const PersonalLayout& layout, const std::string& path, const sqlite::Error& error) {
  if (error.AccessDenied()) {
    if (!access_shown_) {
      access_shown_ = true;
      if (show_message_) show_message_(AccessDeniedMessage(path));
    }
  } else {
    log_.cWriteLog(ExceptionText(error.message, layout.create_routine));
  }
  return false;
}

bool PersonalTables::CreateTable(const PersonalLayout& layout, const std::string& path) {
  try {
    sqlite::Error error;
    // A missing file is made with MakePrivateFile before it is opened.
    if (!Exists(path) && !sqlite::MakePrivateFile(path, &error)) return Fail(layout, path, error);
    auto db = Database::Open(path, Database::Access::kReadWrite, &error);
    if (!db) return Fail(layout, path, error);
    const auto has_table = db->HasTable(layout.name);
    // A table query that fails is an error, which is not the same as the table being absent.
    if (!has_table) return Fail(layout, path, db->error());
    // A file without the table (an interrupted first creation) holds nothing to keep.
    if (!*has_table) return MakeSchema(*db, layout) || Fail(layout, path, db->error());
    if (layout.upgrade == UpgradeRule::kNone) return true;

    const auto present = db->ColumnNames(layout.name);
    if (!present) return Fail(layout, path, db->error());
    if (layout.upgrade == UpgradeRule::kVersion) {
      const auto version = db->GetUserVersion();
      if (!version) return Fail(layout, path, db->error());
      // A table whose major version is not 1 is left untouched and still reported as usable.
      if (version->major != 1) return true;
      // A current or newer minor version only needs the lookup index checked. MyHistory at minor 2
      // stops here; at minor 1 it falls through to the upgrade.
      if (version->minor >= layout.current_minor) {
        AddLookupIndex(*db, layout);
        return true;
      }
    } else {
      const bool complete = std::all_of(layout.fields.begin(), layout.fields.end(),
                                        [&](const FieldDef& f) { return HasColumn(*present, f.name); });
      if (complete) return true;
    }
    // A file in the old format is rewritten first. The missing fields are then added and the
    // version is stamped. For MyShortcuts at minor 0 with every column present, nothing is added,
    // but the version becomes {1, 1}.
    if (OldFormat(path) && !db->Vacuum()) return Fail(layout, path, db->error());
    return AddMissingFields(*db, layout, *present) || Fail(layout, path, db->error());
  } catch (const std::exception& e) {
    log_.cWriteLog(ExceptionText(e.what(), layout.create_routine));
    return false;
  }
}

std::optional<Database> PersonalTables::OpenTable(const PersonalLayout& layout, const std::string& path,
                                                  bool read_only) {
  try {
    sqlite::Error error;
    // The rewrite opens the file for writing even when the caller asked for read-only access. A
    // failed rewrite gives no database at all.
    if (OldFormat(path)) {
      if (init_message_) init_message_("Upgrading " + std::string(layout.name) + " (please wait) ...");
      auto writer = Database::Open(path, Database::Access::kReadWrite, &error);
      if (!writer || !writer->Vacuum()) return std::nullopt;
    }
    return Database::Open(path, read_only ? Database::Access::kReadOnly : Database::Access::kReadWrite, &error);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Waits up to three seconds for the close. An exception is logged, and the optional is reset on
// every path, so the caller's handle is empty afterwards.
void PersonalTables::CloseTD(std::optional<Database>& table) {
  try {
    if (table) table->Close(std::chrono::seconds(3));
  } catch (const std::exception& e) {
    log_.cWriteLog(ExceptionText(e.what(), "CloseTD"));
  }
  table.reset();
}

// A missing file is not created. A file whose integrity check reports no problems is left alone.
// Otherwise the indexes are rebuilt and the file is checked again, and only if it is still unsound
// is the file rewritten. A check that cannot run counts as unsound.
void PersonalTables::cRepairTD(const std::string& path, std::string_view name) {
  try {
    if (!Exists(path)) return;
    sqlite::Error error;
    auto db = Database::Open(path, Database::Access::kReadWrite, &error);
    if (db) {
      const auto problems = db->IntegrityCheck();
      if (problems && problems->empty()) return;
    }
    log_.cWriteLog("Repairing " + std::string(name) + " ...");
    if (!db) {
      log_.cWriteLog(ExceptionText(error.message, "cRepairTD"));
      return;
    }
    if (!db->Reindex()) {
      log_.cWriteLog(ExceptionText(db->error().message, "cRepairTD"));
      return;
    }
    auto problems = db->IntegrityCheck();
    if (problems && problems->empty()) return;
    // Fresh indexes did not make it sound: the engine rewrites the file from what it reads.
    if (!db->Vacuum()) log_.cWriteLog(ExceptionText(db->error().message, "cRepairTD"));
  } catch (const std::exception& e) {
    log_.cWriteLog(ExceptionText(e.what(), "cRepairTD"));
  }
}

void PersonalTables::cCompactTD(const std::string& folder, const std::string& file) {
  try {
    // The two parts are joined as given, so the folder has to end in a separator.
    const std::string path = folder + file;
    if (!Exists(path)) return;
    sqlite::Error error;
    auto db = Database::Open(path, Database::Access::kReadWrite, &error);
    if (!db) {
      log_.cWriteLog(ExceptionText(error.message, "cCompactTD"));
      return;
    }
    db->Vacuum();  // a failed optimisation leaves the table as it was
  } catch (const std::exception& e) {
    log_.cWriteLog(ExceptionText(e.what(), "cCompactTD"));
  }
}

// Macros use the missing-fields rule, so this also adds any absent columns to an older macros
// table.
bool PersonalTables::CreateTDMacros(const std::string& path) { return CreateTable(kMacrosLayout, path); }

}  // namespace tavrel::client
