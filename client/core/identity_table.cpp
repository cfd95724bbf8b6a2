/*
 * Reads and writes the client's own UID in a personal table, always working on the record with the
 * lowest rowid. Both RefreshTDIdentity and SaveTDIdentity open the table, catch and log every
 * exception under their own tag, and then close the table through tables_.
 */
#include "client/core/identity_table.h"

#include <exception>
#include <stdexcept>

#include "client/core/personal_folder.h"

namespace tavrel::client {

std::string IdentityTable::path() const { return PersonalTablePath(run_, kIdentityLayout.name); }

bool IdentityTable::CreateTDIdentity(const std::string& path) { return tables_.CreateTable(kIdentityLayout, path); }

std::optional<sqlite::Database> IdentityTable::OpenTDIdentity(const std::string& path, bool read_only) {
  return tables_.OpenTable(kIdentityLayout, path, read_only);
}

void IdentityTable::RefreshTDIdentity() {
  std::optional<sqlite::Database> table;
  try {
    // Opened read-only; if it does not open, the optional stays empty and OwnUID keeps its value.
    table = OpenTDIdentity(path(), true);
    if (table) {
      auto select = table->Prepare("SELECT " + Quoted("UID") + " FROM " + Quoted(kIdentityLayout.name) +
                                   " ORDER BY rowid LIMIT 1");
      const auto result = select.Step();
      if (result == sqlite::Statement::Result::kError) throw std::runtime_error(select.error().message);
      // An empty table yields an empty UID.
      run_.OwnUID = result == sqlite::Statement::Result::kRow ? select.Bytes(0) : std::string();
    }
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "RefreshTDIdentity"));
  }
  // Placed after the try block, so the table is closed after a logged exception too.
  tables_.CloseTD(table);
}

void IdentityTable::SaveTDIdentity() {
  std::optional<sqlite::Database> table;
  try {
    table = OpenTDIdentity(path(), false);
    if (table) {
      try {
        sqlite::Database& db = *table;
        // The lookup and the write share one transaction, so they commit together.
        sqlite::Transaction tx(db);
        if (!tx.active()) throw std::runtime_error(db.error().message);
        auto first = db.Prepare("SELECT rowid FROM " + Quoted(kIdentityLayout.name) + " ORDER BY rowid LIMIT 1");
        const auto found = first.Step();
        if (found == sqlite::Statement::Result::kError) throw std::runtime_error(first.error().message);
        sqlite::Statement write;
        if (found == sqlite::Statement::Result::kRow) {
          write = db.Prepare("UPDATE " + Quoted(kIdentityLayout.name) + " SET " + Quoted("UID") + " = ?1 WHERE rowid = ?2");
          // Binding the found rowid confines the UPDATE to the first record; any later records are
          // left alone.
          write.BindInt(2, first.Int(0));
        } else {
          write = db.Prepare("INSERT INTO " + Quoted(kIdentityLayout.name) + " (" + Quoted("UID") + ") VALUES (?1)");
        }
        write.BindText(1, FitText(run_.OwnUID, 64));
        if (!write.Run()) throw std::runtime_error(write.error().message);
        // Releases the SELECT statement before the commit, so it is no longer pending on the
        // connection when the transaction ends.
        first = sqlite::Statement();
        if (!tx.Commit()) throw std::runtime_error(db.error().message);
      } catch (const std::exception& e) {
        tables_.log().cWriteLog(ExceptionText(e.what(), "SaveTDIdentityWrite"));
      }
    }
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "SaveTDIdentity"));
  }
  tables_.CloseTD(table);
}

}  // namespace tavrel::client
