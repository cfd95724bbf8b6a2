/*
 * Keeps connection profiles both in a SQLite table and in an in-memory map keyed
 * case-insensitively by ID. CreateTDLocation makes the table, or upgrades a 1.x table below
 * 1.kLocationsMinor by adding any missing columns and the unique ID index. RefreshTDLocations
 * merges the rows into the map through AddLocation. SaveLocation and DeleteTDLocation write single
 * rows back, using path_, which the last create or refresh set. Map access is serialized by the
 * recursive lock_. Most bodies run inside Guarded, and their bool results are set only at the
 * body's last step, so an early return leaves them false.
 */
#include "client/core/locations.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "client/core/guard.h"
#include "client/core/text_helpers.h"
#include "protocol/string_cipher.h"

namespace tavrel::client {
namespace {

using sqlite::Database;

// Compared with db->SchemaFormat(): a file below this format is vacuumed before its columns are
// upgraded.
constexpr int kCurrentSchemaFormat = 4;

// Order here is the column order of CREATE TABLE, and the sizes become VARCHAR lengths;
// SaveLocation's FitText limits (64 for ID and Identity, 250 for the other strings) match them.
constexpr std::array kLocationFields = {
    FieldDef{"ID", FieldType::kString, 64},
    FieldDef{"Identity", FieldType::kString, 64},
    FieldDef{"IP", FieldType::kString, 250},
    FieldDef{"Type", FieldType::kInteger},
    FieldDef{"Encrypt", FieldType::kBoolean},
    FieldDef{"Messages", FieldType::kBoolean},
    FieldDef{"PhonebookEntry", FieldType::kString, 250},
    FieldDef{"Phone", FieldType::kString, 250},
    FieldDef{"Domain", FieldType::kString, 250},
    FieldDef{"Username", FieldType::kString, 250},
    FieldDef{"Password", FieldType::kString, 250},
    FieldDef{"Callback", FieldType::kString, 250},
    FieldDef{"Compress", FieldType::kBoolean},
    FieldDef{"KeepAlive", FieldType::kBoolean},
    FieldDef{"Speed", FieldType::kInteger},
};

// The fields a 1.x table below 1.3 lacks, in field order; old rows read them as empty.
constexpr std::array<std::string_view, 3> kAddedFields = {"Compress", "KeepAlive", "Speed"};

// For example, {"IP", kString, 250} gives "VARCHAR(250)"; the return after the switch covers a
// type value outside the enum.
std::string SqlType(const FieldDef& f) {
  switch (f.type) {
    case FieldType::kString: return "VARCHAR(" + std::to_string(f.size) + ")";
    case FieldType::kInteger: return "INTEGER";
    case FieldType::kBoolean: return "BOOLEAN";
    case FieldType::kDateTime: return "REAL";
    case FieldType::kBlob: return "BLOB";
  }
  return "BLOB";
}

std::string Table() { return Quoted(kLocationsLayout.name); }

// With the layout's name "MyLocations" and key "ID" this gives "MyLocations_ID".
std::string IndexName() { return std::string(kLocationsLayout.name) + "_" + std::string(kLocationsLayout.key); }

// Sizes are compared first, so strncasecmp over name.size() covers both whole strings: "speed"
// matches "Speed", but "Speeds" does not.
bool HasColumn(const std::vector<std::string>& present, std::string_view name) {
  return std::any_of(present.begin(), present.end(), [&](const std::string& p) {
    return p.size() == name.size() && strncasecmp(p.data(), name.data(), name.size()) == 0;
  });
}

// Every step joins with &&, so any failed step skips Commit. The version is written as
// 1.kLocationsMinor so a later CreateTDLocation finds nothing to upgrade.
bool MakeSchema(Database& db) {
  sqlite::Transaction tx(db);
  if (!tx.active()) return false;
  std::string sql = "CREATE TABLE " + Table() + " (";
  for (std::size_t i = 0; i < kLocationFields.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += Quoted(kLocationFields[i].name) + " " + SqlType(kLocationFields[i]);
  }
  sql += ")";
  return db.Execute(sql) &&
         db.Execute("CREATE UNIQUE INDEX " + Quoted(IndexName()) + " ON " + Table() + " (" + Quoted("ID") + ")") &&
         db.SetUserVersion({1, kLocationsMinor}) && tx.Commit();
}

// Only the kAddedFields columns that are missing get added. find_if cannot reach end(), because
// each of those names is in kLocationFields.
bool Upgrade(Database& db) {
  sqlite::Transaction tx(db);
  if (!tx.active()) return false;
  const auto present = db.ColumnNames(kLocationsLayout.name);
  if (!present) return false;
  for (const std::string_view name : kAddedFields) {
    if (HasColumn(*present, name)) continue;
    const auto field = std::find_if(kLocationFields.begin(), kLocationFields.end(),
                                    [&](const FieldDef& f) { return f.name == name; });
    // An explicit default, so the old rows hold false and 0 rather than nothing.
    if (!db.Execute("ALTER TABLE " + Table() + " ADD COLUMN " + Quoted(name) + " " + SqlType(*field) + " DEFAULT 0"))
      return false;
  }
  // An empty optional means the lookup failed; false means the index is absent and is made next.
  const auto has_index = db.HasIndex(IndexName());
  if (!has_index) return false;
  if (!*has_index &&
      !db.Execute("CREATE UNIQUE INDEX " + Quoted(IndexName()) + " ON " + Table() + " (" + Quoted("ID") + ")"))
    return false;
  return db.SetUserVersion({1, kLocationsMinor}) && tx.Commit();
}

// A new, empty file with the user's ordinary rights: the program folder's copy is shared.
bool MakeFile(const std::string& path) {
  // An error from exists() is ignored and treated as "missing", so creation is attempted anyway.
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return true;
  std::ofstream out(path, std::ios::binary);
  return static_cast<bool>(out);
}

}  // namespace

// Its fields are, in order: table name, field list, key field, upgrade rule, minor version and
// creator name.
const PersonalLayout kLocationsLayout{"MyLocations", kLocationFields, "ID", UpgradeRule::kVersion, kLocationsMinor,
                                      "CreateTDLocation", ""};

// Compares the common prefix without regard to case, then puts the shorter string first, so "ab" <
// "ABC", while "Abc" and "aBC" are the same map key.
bool Locations::CaseLess::operator()(std::string_view a, std::string_view b) const {
  const int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

Locations::Locations(PersonalTables& tables, WindowServices& windows, LogWriter& log)
    : tables_(tables), windows_(windows), log_(log) {}

// path_ is set before anything can fail. Thrown exceptions end in false.
bool Locations::CreateTDLocation(const std::string& path) {
  try {
    path_ = path;
    if (!MakeFile(path)) return false;
    sqlite::Error error;
    auto db = Database::Open(path, Database::Access::kReadWrite, &error);
    if (!db) return false;
    const auto has_table = db->HasTable(kLocationsLayout.name);
    if (!has_table) return false;
    if (!*has_table) return MakeSchema(*db);
    const auto version = db->GetUserVersion();
    if (!version) return false;
    // A 2.x table or a 1.3 one is left alone; a 1.2 one goes on to the vacuum check and Upgrade.
    if (version->major != 1 || version->minor >= kLocationsMinor) return true;
    const auto format = db->SchemaFormat();
    // When no format can be read, the vacuum is skipped rather than failing.
    if (format && *format < kCurrentSchemaFormat && !db->Vacuum()) return false;
    return Upgrade(*db);
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<Database> Locations::OpenTDLocation(const std::string& path, bool read_only) {
  return tables_.OpenTable(kLocationsLayout, path, read_only);
}

// Rows are merged into the map, not replacing it: same-ID records are overwritten field by field,
// and records absent from the table stay. Compress is not read. Because rows come in rowid order
// and IDs match case-insensitively, a later row differing only in case overwrites the earlier one
// but keeps its ID spelling. opened turns true once the table opens, even if a step then fails.
bool Locations::RefreshTDLocations(const std::string& path) {
  bool opened = false;
  Guarded(log_, "RefreshTDLocations", [&] {
    path_ = path;
    auto table = OpenTDLocation(path, true);
    if (!table) return;
    opened = true;
    auto rows = table->Prepare(
        "SELECT \"ID\", \"Identity\", \"IP\", \"Type\", \"Messages\", \"PhonebookEntry\", \"Phone\", \"Domain\", "
        "\"Username\", \"Password\", \"Callback\", \"KeepAlive\", \"Speed\" FROM " +
        Table() + " ORDER BY rowid");
    sqlite::Statement::Result step;
    while ((step = rows.Step()) == sqlite::Statement::Result::kRow) {
      TLoc* loc = AddLocation(rows.Bytes(0));
      if (loc == nullptr) continue;
      loc->Identity = rows.Bytes(1);
      loc->IP = rows.Bytes(2);
      loc->Type = static_cast<std::int32_t>(rows.Int(3));
      loc->Messages = rows.Int(4) != 0;
      loc->PhonebookEntry = rows.Bytes(5);
      loc->Phone = rows.Bytes(6);
      loc->Domain = rows.Bytes(7);
      loc->Username = rows.Bytes(8);
      loc->Password = cDecryptString(rows.Bytes(9));
      loc->Callback = rows.Bytes(10);
      loc->KeepAlive = rows.Int(11) != 0;
      loc->Speed = static_cast<std::int32_t>(rows.Int(12));
    }
    // The message is copied before the statement is released, and the statement is released before
    // CloseTD, so no statement holds the table when it closes.
    const std::string failure = step == sqlite::Statement::Result::kError ? rows.error().message : std::string();
    rows = sqlite::Statement();
    tables_.CloseTD(table);
    if (!failure.empty()) throw std::runtime_error(failure);
  });
  return opened;
}

// An existing record comes back unchanged; a new one takes TLoc's defaults and the id as given.
// The pointer stays valid until that map entry is erased or the map is cleared.
TLoc* Locations::AddLocation(std::string_view id) {
  TLoc* found = nullptr;
  Guarded(log_, "AddLocation", [&] {
    std::lock_guard guard(lock_);
    auto it = list_.find(id);
    if (it == list_.end()) {
      TLoc loc;
      loc.ID = std::string(id);
      it = list_.emplace(loc.ID, std::move(loc)).first;
    }
    found = &it->second;
  });
  return found;
}

void Locations::DeleteLocation(std::string_view id) {
  Guarded(log_, "DeleteLocation", [&] {
    std::lock_guard guard(lock_);
    const auto it = list_.find(id);
    if (it != list_.end()) list_.erase(it);
  });
}

// The pointer outlives the lock; it is nullptr when the id is absent.
TLoc* Locations::SearchLocation(std::string_view id) {
  TLoc* found = nullptr;
  Guarded(log_, "SearchLocation", [&] {
    std::lock_guard guard(lock_);
    const auto it = list_.find(id);
    if (it != list_.end()) found = &it->second;
  });
  return found;
}

// Holds lock_ across SearchLocation, which locks again, as the recursive mutex allows, so the copy
// is made before any other thread can erase the record.
std::optional<TLoc> Locations::Location(std::string_view id) {
  std::lock_guard guard(lock_);
  const TLoc* loc = SearchLocation(id);
  if (loc == nullptr) return std::nullopt;
  return *loc;
}

void Locations::FreeLocations() {
  std::lock_guard guard(lock_);
  list_.clear();
}

// Order is CaseLess order, not the order of insertion.
std::vector<TLoc> Locations::List() {
  std::lock_guard guard(lock_);
  std::vector<TLoc> out;
  out.reserve(list_.size());
  for (const auto& [id, loc] : list_) out.push_back(loc);
  return out;
}

// Works on a copy so the map can change during the write. UPDATE runs first; when it changes no
// row, for example for an id that has no row yet, the same bindings go to an INSERT. CloseTD runs
// before any failure is thrown.
bool Locations::SaveLocation(std::string_view id) {
  bool saved = false;
  Guarded(log_, "SaveLocation", [&] {
    const std::optional<TLoc> loc = Location(id);
    if (!loc) return;
    auto table = OpenTDLocation(path_, false);
    if (!table) throw std::runtime_error("The table " + path_ + " cannot be opened");
    std::string failure;
    {
      // One binder serves both statements, whose placeholders are numbered alike; strings are cut
      // to their column sizes.
      const auto bind = [&](sqlite::Statement& s) {
        s.BindText(1, FitText(loc->Identity, 64))
            .BindText(2, FitText(loc->IP, 250))
            .BindInt(3, loc->Type)
            .BindBool(4, loc->Messages)
            .BindText(5, FitText(loc->PhonebookEntry, 250))
            .BindText(6, FitText(loc->Phone, 250))
            .BindText(7, FitText(loc->Domain, 250))
            .BindText(8, FitText(loc->Username, 250))
            // The dial-up password must be read back to dial, so it is kept scrambled.
            .BindBlob(9, cEncryptString(FitText(loc->Password, 250)))
            .BindText(10, FitText(loc->Callback, 250))
            .BindBool(11, loc->KeepAlive)
            .BindInt(12, loc->Speed)
            .BindText(13, FitText(loc->ID, 64));
      };
      auto update = table->Prepare("UPDATE " + Table() +
                                   " SET \"Identity\" = ?1, \"IP\" = ?2, \"Type\" = ?3, \"Messages\" = ?4, "
                                   "\"PhonebookEntry\" = ?5, \"Phone\" = ?6, \"Domain\" = ?7, \"Username\" = ?8, "
                                   "\"Password\" = ?9, \"Callback\" = ?10, \"KeepAlive\" = ?11, \"Speed\" = ?12 "
                                   "WHERE \"ID\" = ?13");
      bind(update);
      if (!update.Run()) {
        failure = update.error().message;
      } else if (table->Changes() == 0) {
        auto insert = table->Prepare("INSERT INTO " + Table() +
                                     " (\"Identity\", \"IP\", \"Type\", \"Messages\", \"PhonebookEntry\", \"Phone\", "
                                     "\"Domain\", \"Username\", \"Password\", \"Callback\", \"KeepAlive\", \"Speed\", "
                                     "\"ID\") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
        bind(insert);
        if (!insert.Run()) failure = insert.error().message;
      }
    }
    tables_.CloseTD(table);
    if (!failure.empty()) throw std::runtime_error(failure);
    saved = true;
  });
  return saved;
}

// Works only on the table at path_; the in-memory map keeps the record. An id with no row still
// counts as deleted, since the DELETE runs without error.
bool Locations::DeleteTDLocation(std::string_view id) {
  bool deleted = false;
  Guarded(log_, "TFLoc.BDeleteClick", [&] {
    auto table = OpenTDLocation(path_, false);
    if (!table) throw std::runtime_error("The table " + path_ + " cannot be opened");
    auto remove = table->Prepare("DELETE FROM " + Table() + " WHERE \"ID\" = ?1");
    remove.BindText(1, id);
    const bool ok = remove.Run();
    const std::string failure = ok ? std::string() : remove.error().message;
    remove = sqlite::Statement();
    tables_.CloseTD(table);
    if (!ok) throw std::runtime_error(failure);
    deleted = true;
  });
  return deleted;
}

void Locations::cShowLocationsAtStart(std::string& id) {
  Guarded(log_, "cShowLocations", [&] {
    // Cleared first, so a failed or cancelled dialog leaves the id empty.
    id.clear();
    // The dialog lists the records and keeps its own position; it gives the id left with
    // Connect.
    const std::optional<std::string> chosen = windows_.TFLocExecuteAtStart(true);
    if (chosen && !chosen->empty()) id = *chosen;
  });
}

void Locations::cShowLocations(bool with_connect, std::function<void(const std::string& id)> chosen) {
  Guarded(log_, "cShowLocations", [&] {
    // The callback is moved into the dialog's handler; an absent or empty id, or an empty
    // callback, makes no call.
    windows_.TFLocExecute(with_connect, [chosen = std::move(chosen)](const std::optional<std::string>& id) {
      if (id && !id->empty() && chosen) chosen(*id);
    });
  });
}

void Locations::cRASPhonebookEntry(std::string_view entry) {
  Guarded(log_, "TFMain.cRASPhonebookEntry", [&] {
    // Blank or whitespace-only entries are skipped; others are stored untrimmed, and duplicates
    // are kept.
    if (!Trim(entry).empty()) phonebook_.emplace_back(entry);
  });
}

}  // namespace tavrel::client
