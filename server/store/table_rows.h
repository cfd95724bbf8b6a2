#pragma once
// Row access to one server table by its layout: values are addressed by column name (checked
// against the layout, never taken from outside), travel only as bound parameters, and are read
// back with the column's default where a row holds nothing (older rows, added columns). Secret
// columns are enciphered in the file and plain here. Rows come in insertion order.
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sqlite/sqlite_database.h"
#include "server/store/table_layouts.h"

namespace tavrel::store {

// Bytes for string and blob columns; bool, integer or real for the others.
using FieldValue = std::variant<bool, std::int64_t, double, std::string>;

struct Field {
  std::string_view column;
  FieldValue value;
};

class RowView {
 public:
  std::int64_t rowid() const;
  // False when the table lacks the column or the row holds NULL in it.
  bool Has(std::string_view column) const;
  std::string Text(std::string_view column) const;
  bool Bool(std::string_view column) const;
  std::int64_t Int(std::string_view column) const;
  double Real(std::string_view column) const;
  std::string Blob(std::string_view column) const;

 private:
  friend bool ReadRows(sqlite::Database&, const TableLayout&, const std::function<bool(const RowView&)>&,
                       sqlite::Error&, std::optional<std::string_view>);
  RowView(const TableLayout& layout, const sqlite::Statement& stmt, const std::vector<int>& columns)
      : layout_(layout), stmt_(stmt), slots_(columns) {}
  // Result column of a layout column, or -1 when the table lacks it.
  int Slot(std::string_view column, const ColumnDef** def) const;

  const TableLayout& layout_;
  const sqlite::Statement& stmt_;
  const std::vector<int>& slots_;
};

// Visits the rows in insertion order, or only the row whose key column equals `key` (without
// letter case); the visitor returns false to stop. False on an engine error.
bool ReadRows(sqlite::Database& db, const TableLayout& layout, const std::function<bool(const RowView&)>& visit,
              sqlite::Error& error, std::optional<std::string_view> key = std::nullopt);

// Appends a row; the row id, or nullopt on error.
std::optional<std::int64_t> InsertRow(sqlite::Database& db, const TableLayout& layout, std::span<const Field> fields,
                                      sqlite::Error& error);
// Writes the fields into the row with that row id.
bool UpdateRow(sqlite::Database& db, const TableLayout& layout, std::int64_t rowid, std::span<const Field> fields,
               sqlite::Error& error);
// The row id of the row whose key column equals `key` (without letter case), or of the first
// row when the layout has no key; `rowid` is empty when there is none.
bool FindRow(sqlite::Database& db, const TableLayout& layout, std::optional<std::string_view> key,
             std::optional<std::int64_t>& rowid, sqlite::Error& error);
bool DeleteRow(sqlite::Database& db, const TableLayout& layout, std::int64_t rowid, sqlite::Error& error);
bool DeleteAllRows(sqlite::Database& db, const TableLayout& layout, sqlite::Error& error);
std::optional<std::int64_t> CountRows(sqlite::Database& db, const TableLayout& layout, sqlite::Error& error);

// Writes `rows` (pairs of a key and what `fields_of` makes of the pair) in one transaction: a
// row whose key `rowids` knows is updated, any other inserted, and its row id kept in `rowids`
// once the transaction has committed. False, with the error, when it did not.
template <class Key, class Rows, class FieldsOf>
bool WriteKeyedRows(sqlite::Database& db, const TableLayout& layout, const Rows& rows, const FieldsOf& fields_of,
                    std::map<Key, std::int64_t>& rowids, sqlite::Error& error) {
  std::map<Key, std::int64_t> inserted;
  {
    sqlite::Transaction transaction(db);
    bool written = transaction.active();
    for (auto it = std::begin(rows); written && it != std::end(rows); ++it) {
      const auto fields = fields_of(*it);
      if (const auto found = rowids.find(it->first); found != rowids.end()) {
        written = UpdateRow(db, layout, found->second, fields, error);
      } else if (const auto rowid = InsertRow(db, layout, fields, error)) {
        inserted[it->first] = *rowid;
      } else {
        written = false;
      }
    }
    if (!written || !transaction.Commit()) {
      if (error.message.empty()) error = db.error();
      return false;
    }
  }
  rowids.merge(inserted);
  return true;
}

}  // namespace tavrel::store
