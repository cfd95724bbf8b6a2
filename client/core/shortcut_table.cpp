/*
 * Reads and writes the MyShortcuts table of a personal database and keeps each directory user's
 * shortcut node list in sorted order. Every database method opens the table through the shared
 * PersonalTables, logs any thrown exception under its own name instead of passing it on, and
 * returns the handle to CloseTD even after a failure. SQL text is built from kShortcutLayout, so
 * column order in SELECT and INSERT follows its field order, and the numeric column indexes below
 * must match that order. AddUserNID and DeleteUserNID rely on Search and Same, which compare ids
 * ignoring ASCII case, to keep one entry per id.
 */
#include "client/core/shortcut_table.h"

#include <strings.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "client/core/guard.h"
#include "client/core/status_reception.h"

namespace tavrel::client {
namespace {

// Table name from the layout, quoted for use inside SQL text.
std::string Table() { return Quoted(kShortcutLayout.name); }

// Comma-separated quoted column names in layout order; for fields a and b it yields quoted a, then
// ", ", then quoted b, and an empty layout yields an empty string.
std::string FieldList() {
  std::string list;
  for (const auto& f : kShortcutLayout.fields) {
    if (!list.empty()) list += ", ";
    list += Quoted(f.name);
  }
  return list;
}

// Strict ordering that ignores case: the common prefix is compared with strncasecmp and, when it
// matches, the shorter string sorts first, so "ab" sorts before "ABC" while "ab" and "AB" are
// equivalent.
bool CaseLess(std::string_view a, std::string_view b) {
  const int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c < 0 || (c == 0 && a.size() < b.size());
}

// Binary search for the first entry whose id is not less than id under CaseLess; the list must
// already be sorted by that same ordering for the result to be meaningful.
ShortcutNodeList::iterator Search(ShortcutNodeList& nodes, std::string_view id) {
  return std::lower_bound(nodes.begin(), nodes.end(), id,
                          [](const auto& entry, std::string_view key) { return CaseLess(entry.first, key); });
}

// True when neither string sorts before the other, so "Node" and "NODE" count as the same id.
bool Same(std::string_view a, std::string_view b) { return !CaseLess(a, b) && !CaseLess(b, a); }

}  // namespace

bool ShortcutTable::CreateTDShortcut(const std::string& path) { return tables_.CreateTable(kShortcutLayout, path); }

std::optional<sqlite::Database> ShortcutTable::OpenTDShortcut(const std::string& path, bool read_only) {
  return tables_.OpenTable(kShortcutLayout, path, read_only);
}

void ShortcutTable::ClearTDShortcut(const std::string& path) {
  // Declared outside the try so that CloseTD still runs when opening or deleting throws.
  std::optional<sqlite::Database> table;
  try {
    table = OpenTDShortcut(path, false);
    // A table that does not open is skipped without logging; only a failed DELETE throws, and its
    // message is what gets logged.
    if (table && !table->Execute("DELETE FROM " + Table())) throw std::runtime_error(table->error().message);
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "ClearTDShortcut"));
  }
  tables_.CloseTD(table);
}

std::optional<std::vector<ShortcutRow>> ShortcutTable::LoadTDShortcut(const std::string& path) {
  auto table = OpenTDShortcut(path, true);
  if (!table) return std::nullopt;
  std::vector<ShortcutRow> rows;
  try {
    // Result columns arrive in layout order, which the indexes below assume: 0 is Tag, 1 to 5 are
    // text ids, 6 to 13 are flags and 14 and 15 are sound paths.
    auto select = table->Prepare("SELECT " + FieldList() + " FROM " + Table() + " ORDER BY rowid");
    for (auto r = select.Step(); r == sqlite::Statement::Result::kRow; r = select.Step()) {
      ShortcutRow row;
      row.Tag = static_cast<std::int32_t>(select.Int(0));
      row.Identity = select.Bytes(1);
      row.UID = select.Bytes(2);
      row.NIDSelf = select.Bytes(3);
      row.NIDParent = select.Bytes(4);
      row.Default = select.Bytes(5);
      // Integer columns become booleans by a nonzero test.
      row.ShowOnline = select.Int(6) != 0;
      row.ShowOffline = select.Int(7) != 0;
      row.SoundOnlineNever = select.Int(8) != 0;
      row.SoundOnlineDefault = select.Int(9) != 0;
      row.SoundOnlineSpecify = select.Int(10) != 0;
      row.SoundOfflineNever = select.Int(11) != 0;
      row.SoundOfflineDefault = select.Int(12) != 0;
      row.SoundOfflineSpecify = select.Int(13) != 0;
      row.SoundOnline = select.Bytes(14);
      row.SoundOffline = select.Bytes(15);
      rows.push_back(std::move(row));
    }
    // Step leaves the loop on any result other than a row, so a nonempty error message is what
    // tells a failure apart from the normal end of results.
    if (!select.error().message.empty()) throw std::runtime_error(select.error().message);
  } catch (const std::exception& e) {
    // After a logged failure the rows already read are still returned, not nullopt.
    tables_.log().cWriteLog(ExceptionText(e.what(), "LoadTDShortcut"));
  }
  tables_.CloseTD(table);
  return rows;
}

bool ShortcutTable::SaveTDShortcut(const std::string& path, const std::vector<ShortcutRow>& rows) {
  std::optional<sqlite::Database> table;
  bool saved = false;
  try {
    table = OpenTDShortcut(path, false);
    if (table) {
      sqlite::Database& db = *table;
      // The delete and every insert run inside tx; any throw skips Commit and leaves saved false.
      sqlite::Transaction tx(db);
      if (!tx.active() || !db.Execute("DELETE FROM " + Table())) throw std::runtime_error(db.error().message);
      // Prepared once and reused for every row; parameter numbers 1 to 16 follow the FieldList
      // order.
      auto insert = db.Prepare("INSERT INTO " + Table() + " (" + FieldList() +
                               ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
      for (const ShortcutRow& row : rows) {
        // Reset clears the previous run so the same statement can execute again with new bindings.
        insert.Reset();
        // Text values pass through FitText with a limit of 64 for ids and the default action and
        // 250 for the two sound paths.
        insert.BindInt(1, row.Tag)
            .BindText(2, FitText(row.Identity, 64))
            .BindText(3, FitText(row.UID, 64))
            .BindText(4, FitText(row.NIDSelf, 64))
            .BindText(5, FitText(row.NIDParent, 64))
            .BindText(6, FitText(row.Default, 64))
            .BindBool(7, row.ShowOnline)
            .BindBool(8, row.ShowOffline)
            .BindBool(9, row.SoundOnlineNever)
            .BindBool(10, row.SoundOnlineDefault)
            .BindBool(11, row.SoundOnlineSpecify)
            .BindBool(12, row.SoundOfflineNever)
            .BindBool(13, row.SoundOfflineDefault)
            .BindBool(14, row.SoundOfflineSpecify)
            .BindText(15, FitText(row.SoundOnline, 250))
            .BindText(16, FitText(row.SoundOffline, 250));
        if (!insert.Run()) throw std::runtime_error(insert.error().message);
      }
      // Assigning an empty statement releases the prepared insert before the transaction commits.
      insert = sqlite::Statement();
      if (!tx.Commit()) throw std::runtime_error(db.error().message);
      saved = true;
    }
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "SaveTDShortcut"));
  }
  tables_.CloseTD(table);
  return saved;
}

// When the id at the search position matches ignoring case, only the stored node is replaced and
// the stored key keeps its spelling; otherwise a new entry is inserted there, so with "a" and "c"
// listed, adding "B" lands between them.
void AddUserNID(TUser& user, std::string_view node_id, ShortcutNode shortcut, LogWriter& log) {
  Guarded(log, "AddUserNID", [&] {
    ShortcutNodeList& nodes = user.ShortcutNodes;
    const auto it = Search(nodes, node_id);
    if (it != nodes.end() && Same(it->first, node_id)) {
      it->second = std::move(shortcut);
    } else {
      nodes.insert(it, {std::string(node_id), std::move(shortcut)});
    }
  });
}

void DeleteUserNID(TUser& user, std::string_view node_id, LogWriter& log) {
  Guarded(log, "DeleteUserNID", [&] {
    ShortcutNodeList& nodes = user.ShortcutNodes;
    // Erases only an entry equal to node_id ignoring case; a missing id changes nothing.
    const auto it = Search(nodes, node_id);
    if (it != nodes.end() && Same(it->first, node_id)) nodes.erase(it);
  });
}

}  // namespace tavrel::client
