/*
 * Reads and writes rows of any table described by a TableLayout through the sqlite wrapper.
 * ReadRows selects only those layout columns that the file actually has and hands each row to a
 * visitor as a RowView. The RowView maps layout column names to result slots and supplies the
 * layout's defaults for absent or NULL cells. InsertRow and UpdateRow check each Field against the
 * layout, build numbered-parameter SQL and bind each value according to its column's type and
 * storage. Rows are addressed by rowid: FindRow turns a key into the first matching rowid for
 * UpdateRow and DeleteRow. Every call reports failure by returning false or nullopt and filling
 * the `error` out-parameter.
 */
#include "server/store/table_rows.h"

#include <sqlite3.h>
#include <strings.h>

#include <charconv>

#include "protocol/string_cipher.h"

namespace tavrel::store {
namespace {

using sqlite::Statement;

// Builds an error for layout and usage faults found before SQLite runs, with SQLITE_ERROR and 0 as
// the second field.
sqlite::Error Misuse(std::string message) { return sqlite::Error{SQLITE_ERROR, 0, std::move(message)}; }

// Returns a zero value when there is no definition or no default. Otherwise it parses the default
// text; if std::from_chars cannot parse it, the value stays zero. For example, AuditStatus "1"
// read as int gives 1, and MessagePurgeInterval "90" read as double gives 90.0.
template <typename Number>
Number ParseDefault(const ColumnDef* def) {
  Number value{};
  if (def == nullptr || !def->default_value) return value;
  const auto text = *def->default_value;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Chooses how to bind by column type and then checks the variant. Text and blob columns need a
// std::string. Booleans take a bool or a non-zero test of an int64. Integers take an int64 or a
// bool as 1 or 0. Floats and date-times take a double or a widened int64. Any other alternative
// sets the error and returns false, and the caller then abandons the statement.
bool BindField(Statement& st, int index, const ColumnDef& def, const FieldValue& value, sqlite::Error& error) {
  const auto mismatch = [&] {
    error = Misuse("type mismatch for column " + std::string(def.name));
    return false;
  };
  switch (def.type) {
    case ColumnType::kString:
    case ColumnType::kBlob: {
      const auto* bytes = std::get_if<std::string>(&value);
      if (bytes == nullptr) return mismatch();
      // Blob columns and kBytes strings are bound as blobs so their bytes are stored exactly.
      // kSecret strings are enciphered and then stored as blobs; only kText strings go in as text.
      if (def.type == ColumnType::kBlob || def.storage == Storage::kBytes) st.BindBlob(index, *bytes);
      else if (def.storage == Storage::kSecret) st.BindBlob(index, cEncryptString(*bytes));
      else st.BindText(index, *bytes);
      return true;
    }
    case ColumnType::kBoolean:
      if (const auto* b = std::get_if<bool>(&value)) st.BindBool(index, *b);
      else if (const auto* i = std::get_if<std::int64_t>(&value)) st.BindBool(index, *i != 0);
      else return mismatch();
      return true;
    case ColumnType::kInteger:
      if (const auto* i = std::get_if<std::int64_t>(&value)) st.BindInt(index, *i);
      else if (const auto* b = std::get_if<bool>(&value)) st.BindInt(index, *b ? 1 : 0);
      else return mismatch();
      return true;
    case ColumnType::kFloat:
    case ColumnType::kDateTime:
      if (const auto* d = std::get_if<double>(&value)) st.BindDouble(index, *d);
      else if (const auto* i = std::get_if<std::int64_t>(&value)) st.BindDouble(index, static_cast<double>(*i));
      else return mismatch();
      return true;
  }
  // Reached only for a ColumnType outside the enumerators.
  return mismatch();
}

// Checks the fields against the layout and returns their definitions.
bool ResolveFields(const TableLayout& layout, std::span<const Field> fields, std::vector<const ColumnDef*>& defs,
                   sqlite::Error& error) {
  // Cleared first so that defs[i] always pairs with fields[i], which the binding loops rely on.
  defs.clear();
  for (const auto& f : fields) {
    const ColumnDef* def = FindColumn(layout, f.column);
    // An unknown name fails the whole call before any SQL is built, so no partial write happens.
    if (def == nullptr) {
      error = Misuse("no such column: " + std::string(f.column));
      return false;
    }
    defs.push_back(def);
  }
  return true;
}

// As sqlite::QuoteIdentifier, onto the end of `sql`.
void AppendQuoted(std::string& sql, std::string_view name) {
  // Doubles each embedded quote mark, so the name a"b becomes "a""b".
  sql += '"';
  for (const char c : name) {
    if (c == '"') sql += '"';
    sql += c;
  }
  sql += '"';
}

bool RunStatement(Statement& st, sqlite::Error& error) {
  if (st.Run()) return true;
  error = st.error();
  return false;
}

}  // namespace

// ---- RowView ----

std::int64_t RowView::rowid() const { return stmt_.Int(0); }

// slots_ runs parallel to layout_.columns and holds the result index, or -1 when the file lacks
// that column. A name outside the layout sets *def to nullptr and also returns -1.
int RowView::Slot(std::string_view column, const ColumnDef** def) const {
  for (std::size_t i = 0; i < layout_.columns.size(); ++i) {
    if (layout_.columns[i].name == column) {
      *def = &layout_.columns[i];
      return slots_[i];
    }
  }
  *def = nullptr;
  return -1;
}

// False for an absent column or a NULL cell, even when the layout gives a default.
bool RowView::Has(std::string_view column) const {
  const ColumnDef* def = nullptr;
  const int slot = Slot(column, &def);
  return slot >= 0 && !stmt_.IsNull(slot);
}

std::string RowView::Text(std::string_view column) const {
  const ColumnDef* def = nullptr;
  const int slot = Slot(column, &def);
  // An absent or NULL cell reads as the layout default, or as an empty string when there is none;
  // for example, a NULL ChatMemoryBuffer read as text gives "50". The default is returned as
  // written and is not deciphered.
  if (slot < 0 || stmt_.IsNull(slot)) return def != nullptr && def->default_value ? std::string(*def->default_value) : "";
  std::string bytes = stmt_.Bytes(slot);
  // Only kSecret columns are deciphered; kBytes columns come back exactly as stored.
  if (def->storage == Storage::kSecret) return cDecryptString(bytes);
  return bytes;
}

bool RowView::Bool(std::string_view column) const {
  const ColumnDef* def = nullptr;
  const int slot = Slot(column, &def);
  // The default text is parsed as a number, so a NULL AuditStatus reads as true and a NULL Encrypt
  // in the pipes table reads as false.
  if (slot < 0 || stmt_.IsNull(slot)) return ParseDefault<int>(def) != 0;
  return stmt_.Int(slot) != 0;
}

std::int64_t RowView::Int(std::string_view column) const {
  const ColumnDef* def = nullptr;
  const int slot = Slot(column, &def);
  // A NULL ChatMemoryBuffer reads as 50 here.
  if (slot < 0 || stmt_.IsNull(slot)) return ParseDefault<std::int64_t>(def);
  return stmt_.Int(slot);
}

double RowView::Real(std::string_view column) const {
  const ColumnDef* def = nullptr;
  const int slot = Slot(column, &def);
  if (slot < 0 || stmt_.IsNull(slot)) return ParseDefault<double>(def);
  return stmt_.Double(slot);
}

std::string RowView::Blob(std::string_view column) const {
  const ColumnDef* def = nullptr;
  const int slot = Slot(column, &def);
  // Defaults are ignored here, and no cipher step is applied to the stored bytes.
  if (slot < 0 || stmt_.IsNull(slot)) return {};
  return stmt_.Bytes(slot);
}

// ---- table operations ----

bool ReadRows(sqlite::Database& db, const TableLayout& layout, const std::function<bool(const RowView&)>& visit,
              sqlite::Error& error, std::optional<std::string_view> key) {
  // An empty column list is taken to mean the table does not exist in the file.
  const auto present = db.ColumnNames(layout.table);
  if (!present) {
    error = db.error();
    return false;
  }
  if (present->empty()) {
    error = Misuse("no such table: " + std::string(layout.table));
    return false;
  }
  // Checked before any SQL is built, so a key lookup on a keyless layout fails fast.
  if (key && layout.key.empty()) {
    error = Misuse("table has no key: " + std::string(layout.table));
    return false;
  }
  // Result 0 is the rowid, and each layout column found in the file gets the next index. For an
  // older messages file without Recipients, the slots become 1 to 6 and then -1, so
  // Blob("Recipients") returns empty bytes.
  std::vector<int> slots;
  std::string sql = "SELECT rowid";
  int next = 1;
  for (const auto& c : layout.columns) {
    bool found = false;
    for (const auto& p : *present) found = found || strcasecmp(p.c_str(), std::string(c.name).c_str()) == 0;
    if (found) {
      sql += ", " + sqlite::QuoteIdentifier(c.name);
      slots.push_back(next++);
    } else {
      slots.push_back(-1);
    }
  }
  sql += " FROM " + sqlite::QuoteIdentifier(layout.table);
  // With NOCASE, the key "abc" also matches a stored "ABC".
  if (key) sql += " WHERE " + sqlite::QuoteIdentifier(layout.key) + " = ?1 COLLATE NOCASE";
  sql += " ORDER BY rowid";
  auto st = db.PrepareCached(sql);
  if (!st.valid()) {
    error = db.error();
    return false;
  }
  if (key) st.BindText(1, *key);
  // The same view follows the statement from row to row, so the visitor must copy out any values
  // it needs before it returns.
  const RowView view(layout, st, slots);
  for (;;) {
    switch (st.Step()) {
      case Statement::Result::kDone: return true;
      case Statement::Result::kError: error = st.error(); return false;
      case Statement::Result::kRow:
        // A visitor that returns false stops the scan, and the call still counts as a success.
        if (!visit(view)) return true;
        break;
    }
  }
}

std::optional<std::int64_t> InsertRow(sqlite::Database& db, const TableLayout& layout, std::span<const Field> fields,
                                      sqlite::Error& error) {
  std::vector<const ColumnDef*> defs;
  if (!ResolveFields(layout, fields, defs, error)) return std::nullopt;
  // Made in one buffer: every stored message passes here.
  std::string sql;
  // The buffer is sized up front from the field count, which avoids growing it while the SQL is
  // appended.
  sql.reserve(48 + 24 * fields.size());
  sql += "INSERT INTO ";
  AppendQuoted(sql, layout.table);
  // With no fields, every column takes its SQL default.
  if (fields.empty()) {
    sql += " DEFAULT VALUES";
  } else {
    sql += " (";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) sql += ", ";
      AppendQuoted(sql, defs[i]->name);
    }
    sql += ") VALUES (";
    // Builds placeholders ?1 to ?n in field order, matching the bind index i + 1 used below.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += '?';
      sql += std::to_string(i + 1);
    }
    sql += ')';
  }
  auto st = db.PrepareCached(sql);
  if (!st.valid()) {
    error = db.error();
    return std::nullopt;
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!BindField(st, static_cast<int>(i + 1), *defs[i], fields[i].value, error)) return std::nullopt;
  if (!RunStatement(st, error)) return std::nullopt;
  // Returns the rowid of the row just inserted, which UpdateRow and DeleteRow take later.
  return db.LastInsertRowId();
}

bool UpdateRow(sqlite::Database& db, const TableLayout& layout, std::int64_t rowid, std::span<const Field> fields,
               sqlite::Error& error) {
  // An empty update succeeds without touching the database, even for a rowid that does not exist.
  if (fields.empty()) return true;
  std::vector<const ColumnDef*> defs;
  if (!ResolveFields(layout, fields, defs, error)) return false;
  std::string sql = "UPDATE " + sqlite::QuoteIdentifier(layout.table) + " SET ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += sqlite::QuoteIdentifier(defs[i]->name) + " = ?" + std::to_string(i + 1);
  }
  // The rowid parameter follows the fields: with two fields, the SET clause uses ?1 and ?2 and the
  // WHERE clause uses ?3.
  const int rowid_param = static_cast<int>(fields.size() + 1);
  sql += " WHERE rowid = ?" + std::to_string(rowid_param);
  auto st = db.PrepareCached(sql);
  if (!st.valid()) {
    error = db.error();
    return false;
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!BindField(st, static_cast<int>(i + 1), *defs[i], fields[i].value, error)) return false;
  st.BindInt(rowid_param, rowid);
  return RunStatement(st, error);
}

bool FindRow(sqlite::Database& db, const TableLayout& layout, std::optional<std::string_view> key,
             std::optional<std::int64_t>& rowid, sqlite::Error& error) {
  // Reset first so that a lookup with no match leaves the rowid empty while the call returns true.
  rowid.reset();
  std::string sql = "SELECT rowid FROM " + sqlite::QuoteIdentifier(layout.table);
  if (key) {
    if (layout.key.empty()) {
      error = Misuse("table has no key: " + std::string(layout.table));
      return false;
    }
    sql += " WHERE " + sqlite::QuoteIdentifier(layout.key) + " = ?1 COLLATE NOCASE";
  }
  // Picks the lowest matching rowid; without a key, this is the first row of the table.
  sql += " ORDER BY rowid LIMIT 1";
  auto st = db.PrepareCached(sql);
  if (!st.valid()) {
    error = db.error();
    return false;
  }
  if (key) st.BindText(1, *key);
  switch (st.Step()) {
    case Statement::Result::kRow: rowid = st.Int(0); return true;
    // No match is not an error; the caller tells the cases apart by whether rowid holds a value.
    case Statement::Result::kDone: return true;
    case Statement::Result::kError: break;
  }
  error = st.error();
  return false;
}

bool DeleteRow(sqlite::Database& db, const TableLayout& layout, std::int64_t rowid, sqlite::Error& error) {
  // Deleting a rowid that does not exist removes nothing and still returns true.
  auto st = db.PrepareCached("DELETE FROM " + sqlite::QuoteIdentifier(layout.table) + " WHERE rowid = ?1");
  if (!st.valid()) {
    error = db.error();
    return false;
  }
  st.BindInt(1, rowid);
  return RunStatement(st, error);
}

// Removes every row but keeps the table and its indexes.
bool DeleteAllRows(sqlite::Database& db, const TableLayout& layout, sqlite::Error& error) {
  auto st = db.PrepareCached("DELETE FROM " + sqlite::QuoteIdentifier(layout.table));
  if (!st.valid()) {
    error = db.error();
    return false;
  }
  return RunStatement(st, error);
}

std::optional<std::int64_t> CountRows(sqlite::Database& db, const TableLayout& layout, sqlite::Error& error) {
  auto st = db.PrepareCached("SELECT count(*) FROM " + sqlite::QuoteIdentifier(layout.table));
  if (!st.valid()) {
    error = db.error();
    return std::nullopt;
  }
  // count(*) yields one row when the query runs, so any other step result is reported as the
  // statement's error.
  if (st.Step() != Statement::Result::kRow) {
    error = st.error();
    return std::nullopt;
  }
  return st.Int(0);
}

}  // namespace tavrel::store
