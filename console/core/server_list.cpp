/*
 * Keeps the servers both in the MyServers table of an SQLite file at path_ and in entries_, which
 * stays in ascending case-insensitive ID order. RefreshTDServers merges the table into the list
 * and SaveServer writes one listed entry back. DeleteServer removes an entry from memory only and
 * DeleteRow removes a row from the file only. CreateTDServer must run first so that the table and
 * its KeyPin column exist. Each database method opens the file afresh and throws any failure as a
 * runtime_error inside Guarded, under a name of its own.
 */
#include "console/core/server_list.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "console/core/text_compare.h"

namespace tavrel::console {

std::string cServerHost(const std::string& address) {
  // Everything before the first colon, or the whole text when there is none, so "host:80" and
  // "host" both give "host".
  const auto colon = address.find(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

int cServerPort(const std::string& address) {
  const auto colon = address.find(':');
  if (colon == std::string::npos) return 0;
  // The port text is trimmed, so "host: 8080 " gives 8080; "host:80x" fails the end check and
  // "host:70000" fails the range, and both give 0.
  const std::string rest = Trim(std::string_view(address).substr(colon + 1));
  int port = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return 0;
  return port > 0 && port < 65536 ? port : 0;
}

void ServerList::CreateTDServer() {
  Guarded(log_, "CreateTDServer", [&] {
    sqlite::Error error;
    if (!sqlite::MakePrivateFile(path_, &error)) throw std::runtime_error(error.message);
    auto db = OpenTDServer(false);
    if (!db) return;
    // HasTable gives no value on a query error, which is thrown; a false value means a new file,
    // which gets the full table.
    const auto has = db->HasTable("MyServers");
    if (!has) throw std::runtime_error(db->error().message);
    if (!*has) {
      // ID compares NOCASE, matching the case-insensitive order of entries_ and making the ON
      // CONFLICT in SaveServer ignore case.
      if (!db->Execute("CREATE TABLE \"MyServers\" (\"ID\" TEXT(64) NOT NULL PRIMARY KEY COLLATE NOCASE, "
                       "\"Identity\" TEXT(64), \"IP\" TEXT(250), \"KeyPin\" TEXT)")) {
        throw std::runtime_error(db->error().message);
      }
      return;
    }
    // A table of an earlier console has no pin column yet.
    const auto columns = db->ColumnNames("MyServers");
    // When the column names cannot be read, the table is left as it is.
    if (columns && std::find(columns->begin(), columns->end(), "KeyPin") == columns->end() &&
        !db->Execute("ALTER TABLE \"MyServers\" ADD COLUMN \"KeyPin\" TEXT")) {
      throw std::runtime_error(db->error().message);
    }
  });
}

std::optional<sqlite::Database> ServerList::OpenTDServer(bool read_only) {
  sqlite::Error error;
  auto db = sqlite::Database::Open(path_, read_only ? sqlite::Database::Access::kReadOnly
                                                    : sqlite::Database::Access::kReadWrite, &error);
  // A failed open is logged here and comes back as an empty optional.
  if (!db) log_.cWriteLog(ExceptionText(error.message, "OpenTDServer"));
  return db;
}

void ServerList::RefreshTDServers() {
  Guarded(log_, "RefreshTDServersRead", [&] {
    auto db = OpenTDServer(true);
    if (!db) return;
    auto select = db->Prepare("SELECT \"ID\", \"Identity\", \"IP\", \"KeyPin\" FROM \"MyServers\"");
    for (;;) {
      const auto result = select.Step();
      if (result == sqlite::Statement::Result::kDone) break;
      if (result == sqlite::Statement::Result::kError) throw std::runtime_error(select.error().message);
      // AddServer merges by ID, so rows already in memory are updated in place and entries absent
      // from the table stay listed.
      TServer& entry = AddServer(select.Bytes(0));
      entry.Identity = select.Bytes(1);
      entry.IP = select.Bytes(2);
      entry.KeyPin = select.Bytes(3);
    }
  });
}

TServer& ServerList::AddServer(const std::string& id) {
  // Binary search on the case-insensitive order keeps entries_ sorted: with "alpha" and "Gamma"
  // listed, "beta" goes between them, while "GAMMA" returns the existing entry unchanged. Entries
  // are held by unique_ptr, so a returned reference stays valid while others are inserted.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const auto& e, const std::string& key) { return CompareText(e->ID, key) < 0; });
  if (it != entries_.end() && SameText((*it)->ID, id)) return **it;
  auto entry = std::make_unique<TServer>();
  entry->ID = id;
  entry->Identity = "Default";
  return **entries_.insert(it, std::move(entry));
}

void ServerList::DeleteServer(const std::string& id) {
  std::erase_if(entries_, [&](const auto& e) { return SameText(e->ID, id); });
}

TServer* ServerList::SearchServer(const std::string& id) {
  for (auto& e : entries_) {
    if (SameText(e->ID, id)) return e.get();
  }
  return nullptr;
}

void ServerList::SaveServer(const std::string& id) {
  Guarded(log_, "SaveServerWrite", [&] {
    const TServer* entry = SearchServer(id);
    // Only an entry held in memory is written; an unknown ID writes nothing.
    if (entry == nullptr) return;
    auto db = OpenTDServer(false);
    if (!db) return;
    // An upsert: a row whose ID matches in any case, given the NOCASE key, is updated rather than
    // duplicated.
    auto write = db->Prepare(
        "INSERT INTO \"MyServers\" (\"ID\", \"Identity\", \"IP\", \"KeyPin\") VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(\"ID\") DO UPDATE SET \"Identity\" = ?2, \"IP\" = ?3, \"KeyPin\" = ?4");
    write.BindText(1, entry->ID).BindText(2, entry->Identity).BindText(3, entry->IP).BindText(4, entry->KeyPin);
    if (!write.Run()) throw std::runtime_error(write.error().message);
  });
}

bool ServerList::DeleteRow(const std::string& id) {
  return Guarded(log_, "BServersDeleteClickDelete", [&] {
    auto db = OpenTDServer(false);
    // Thrown rather than returned, so a failure to open also leads to the false result.
    if (!db) throw std::runtime_error("MyServers cannot be opened");
    auto remove = db->Prepare("DELETE FROM \"MyServers\" WHERE \"ID\" = ?1");
    remove.BindText(1, id);
    if (!remove.Run()) throw std::runtime_error(remove.error().message);
  });
}

TServer* ServerList::cIdentityToServer(const std::string& name) {
  for (auto& e : entries_) {
    // Case-sensitive, unlike the ID lookups; among equal identities the first entry in ID order
    // wins.
    if (e->Identity == name) return e.get();
  }
  return nullptr;
}

}  // namespace tavrel::console
