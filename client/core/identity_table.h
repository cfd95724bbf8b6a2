#pragma once
// MyIdentity: the client's own UID across runs, one record, the first one used.
#include <optional>
#include <string>

#include "client/core/client_run_state.h"
#include "client/core/personal_tables.h"

namespace tavrel::client {

class IdentityTable {
 public:
  IdentityTable(PersonalTables& tables, ClientRunState& run) : tables_(tables), run_(run) {}

  // The table's path in the personal-files folder.
  std::string path() const;

  // Creates the table when it is missing; false after an error.
  bool CreateTDIdentity(const std::string& path);
  std::optional<sqlite::Database> OpenTDIdentity(const std::string& path, bool read_only);
  // `OwnUID` := the first record's UID (empty for an empty table); a table that does not open
  // leaves it as it is.
  void RefreshTDIdentity();
  // Writes `OwnUID` into the first record, appending one to an empty table.
  void SaveTDIdentity();

 private:
  PersonalTables& tables_;
  ClientRunState& run_;
};

}  // namespace tavrel::client
