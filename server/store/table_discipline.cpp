#include "server/store/table_discipline.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "protocol/log_writer.h"
#include "protocol/unique_id.h"

namespace tavrel::store {
namespace {

using sqlite::Database;

constexpr int kCurrentSchemaFormat = 4;
constexpr std::string_view kPipeQueuePrefix = "TD-";
// The log is copied back every 1 000 frames, as the engine does by itself; the committing
// connection copies the rest when no copy of the copier's took the whole log by 10 000.
constexpr int kLogCopyFrames = 1000;
constexpr int kLogCopyLimit = 10000;

std::string Quoted(std::string_view name) { return sqlite::QuoteIdentifier(name); }

std::string SqlType(const ColumnDef& c) {
  switch (c.type) {
    case ColumnType::kString: return "VARCHAR(" + std::to_string(c.size) + ")";
    case ColumnType::kBoolean: return "BOOLEAN";
    case ColumnType::kInteger: return "INTEGER";
    case ColumnType::kFloat: return "REAL";
    case ColumnType::kDateTime: return "REAL";  // days since 30 December 1899
    case ColumnType::kBlob: return "BLOB";
  }
  return "BLOB";
}

std::string SqlLiteral(const ColumnDef& c) {
  const std::string_view value = *c.default_value;
  if (c.type != ColumnType::kString) return std::string(value);
  std::string out = "'";
  for (char ch : value) {
    if (ch == '\'') out.push_back('\'');
    out.push_back(ch);
  }
  return out + "'";
}

std::string ColumnSql(const TableLayout& layout, const ColumnDef& c) {
  std::string sql = Quoted(c.name) + " " + SqlType(c);
  if (c.name == layout.key) sql += " COLLATE NOCASE";
  if (c.default_value) sql += " DEFAULT " + SqlLiteral(c);
  return sql;
}

std::string IndexSql(const TableLayout& layout, const IndexDef& index) {
  return std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + Quoted(index.name) + " ON " +
         Quoted(layout.table) + " (" + Quoted(index.column) + ")";
}

bool OldFormat(const std::filesystem::path& file) {
  const auto format = sqlite::ReadSchemaFormat(file);
  return format && *format < kCurrentSchemaFormat;
}

// A new table: every column and index of the current layout, at the current version.
bool MakeSchema(Database& db, const TableLayout& layout) {
  sqlite::Transaction tx(db);
  if (!tx.active()) return false;
  std::string sql = "CREATE TABLE " + Quoted(layout.table) + " (";
  for (std::size_t i = 0; i < layout.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += ColumnSql(layout, layout.columns[i]);
  }
  sql += ")";
  if (!db.Execute(sql)) return false;
  for (const auto& index : layout.indexes)
    if (!db.Execute(IndexSql(layout, index))) return false;
  if (!db.SetUserVersion({1, std::max(layout.current_minor, 0)})) return false;
  return tx.Commit();
}

// The upgrade step: the listed columns and indexes that are missing, then version 1.N; all or
// nothing.
bool UpgradeSchema(Database& db, const TableLayout& layout) {
  sqlite::Transaction tx(db);
  if (!tx.active()) return false;
  const auto present = db.ColumnNames(layout.table);
  if (!present) return false;
  const auto has_column = [&](std::string_view name) {
    return std::any_of(present->begin(), present->end(), [&](const std::string& p) {
      return p.size() == name.size() && strncasecmp(p.data(), name.data(), name.size()) == 0;
    });
  };
  for (const auto& c : layout.columns) {
    if (!c.added || has_column(c.name)) continue;
    if (!db.Execute("ALTER TABLE " + Quoted(layout.table) + " ADD COLUMN " + ColumnSql(layout, c))) return false;
  }
  for (const auto& index : layout.indexes) {
    if (!index.added) continue;
    const auto has = db.HasIndex(index.name);
    if (!has) return false;
    if (!*has && !db.Execute(IndexSql(layout, index))) return false;
  }
  if (!db.SetUserVersion({1, layout.current_minor})) return false;
  return tx.Commit();
}

}  // namespace

std::string AccessDeniedText(std::string_view table) {
  return "Access to the " + std::string(table) +
         " file is denied.  This error indicates you have read access, but do not have write access to the "
         "directory where Tavrel Server is installed.  Check with your system administrator regarding the access "
         "rights you have been granted.";
}

bool IsPipeQueueName(std::string_view name) {
  return name.size() == kPipeQueuePrefix.size() + kUniqueIdLength && name.substr(0, kPipeQueuePrefix.size()) == kPipeQueuePrefix &&
         IsStrictUniqueID(name.substr(kPipeQueuePrefix.size()));
}

std::string PipeQueueName(std::string_view pipe_id) {
  if (!IsStrictUniqueID(pipe_id)) return {};
  // One file per pipe whatever the letter case of its id, as the ids compare without case.
  std::string name(kPipeQueuePrefix);
  for (char c : pipe_id) name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return name;
}

bool ServerTables::CaseLess::operator()(std::string_view a, std::string_view b) const {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = strncasecmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

ServerTables::ServerTables(std::filesystem::path folder, LogFn log) : folder_(std::move(folder)), log_(std::move(log)) {}

ServerTables::~ServerTables() = default;

bool ServerTables::Exists(std::string_view table) const {
  std::error_code ec;
  return std::filesystem::exists(PathOf(table), ec);
}

void ServerTables::Log(std::string_view text) const {
  if (log_ && !text.empty()) log_(text);
}

void ServerTables::LogException(std::string_view message, std::string_view routine) const {
  Log(ExceptionText(message, routine));
}

void ServerTables::Progress() const {
  if (progress_) progress_();
}

bool ServerTables::Fail(const TableLayout& layout, const sqlite::Error& error) const {
  if (error.AccessDenied()) Log(AccessDeniedText(layout.table));
  else LogException(error.message, layout.create_routine);
  return false;
}

void ServerTables::cRepairTD(std::string_view table, std::string_view label) {
  if (!Exists(table)) return;
  Progress();
  sqlite::Error error;
  auto db = Database::Open(PathOf(table), Database::Access::kReadWrite, &error);
  if (db) {
    const auto problems = db->IntegrityCheck();
    if (problems && problems->empty()) return;
    if (!problems) error = db->error();
  }
  Log("Repairing " + std::string(label) + " ...");
  if (!db) {
    LogException(error.message, "cRepairTD");
    return;
  }
  if (!db->Reindex()) {
    LogException(db->error().message, "cRepairTD");
    return;
  }
  Progress();
  auto problems = db->IntegrityCheck();
  if (problems && problems->empty()) return;
  // Fresh indexes did not make it sound: have the engine rewrite the file from what it reads.
  if (!db->Vacuum()) {
    LogException(db->error().message, "cRepairTD");
    return;
  }
  problems = db->IntegrityCheck();
  if (!problems) LogException(db->error().message, "cRepairTD");
  else if (!problems->empty()) LogException(problems->front(), "cRepairTD");
}

bool ServerTables::CreateTable(const TableLayout& layout, std::string_view table_name) {
  const auto file = PathOf(table_name);
  sqlite::Error error;
  if (!Exists(table_name) && !sqlite::MakePrivateFile(file, &error)) return Fail(layout, error);
  auto db = Database::Open(file, Database::Access::kReadWrite, &error);
  if (!db) return Fail(layout, error);
  const auto has_table = db->HasTable(layout.table);
  if (!has_table) return Fail(layout, db->error());
  // A file without the table (an interrupted first creation) holds nothing to keep.
  if (!*has_table) return MakeSchema(*db, layout) || Fail(layout, db->error());
  if (layout.current_minor < 0) return true;
  const auto version = db->GetUserVersion();
  if (!version) return Fail(layout, db->error());
  if (version->major != 1 || version->minor >= layout.current_minor) return true;
  if (OldFormat(file)) {
    Log(layout.create_upgrade_text);
    if (!db->Vacuum()) return Fail(layout, db->error());
  }
  return UpgradeSchema(*db, layout) || Fail(layout, db->error());
}

std::optional<Database> ServerTables::OpenTable(const TableLayout& layout, std::string_view table_name,
                                                bool read_only) {
  const auto file = PathOf(table_name);
  sqlite::Error error;
  if (OldFormat(file)) {
    Log(layout.open_upgrade_text);
    auto writer = Database::Open(file, Database::Access::kReadWrite, &error);
    if (!writer) {
      LogException(error.message, layout.open_routine);
      return std::nullopt;
    }
    if (!writer->Vacuum()) {
      LogException(writer->error().message, layout.open_routine);
      return std::nullopt;
    }
  }
  auto db = Database::Open(file, read_only ? Database::Access::kReadOnly : Database::Access::kReadWrite, &error);
  if (!db) {
    LogException(error.message, layout.open_routine);
    return std::nullopt;
  }
  return db;
}

void ServerTables::cCloseTD(std::optional<Database>& table) {
  if (table) table->Close(std::chrono::seconds(3));
  table.reset();
}

bool ServerTables::cCreateTDSetting() { return CreateTable(kSettingLayout, kSettingLayout.table); }
bool ServerTables::cCreateTDAccount() { return CreateTable(kAccountLayout, kAccountLayout.table); }
bool ServerTables::cCreateTDProfile() { return CreateTable(kProfileLayout, kProfileLayout.table); }
bool ServerTables::cCreateTDMessage() { return CreateTable(kMessageLayout, kMessageLayout.table); }
bool ServerTables::cCreateTDUser() { return CreateTable(kUserLayout, kUserLayout.table); }
bool ServerTables::cCreateTDChat() { return CreateTable(kChatLayout, kChatLayout.table); }
bool ServerTables::cCreateTDPipe() { return CreateTable(kPipeLayout, kPipeLayout.table); }
bool ServerTables::cCreateTDAuditQueue() { return CreateTable(kAuditQueueLayout, kAuditQueueLayout.table); }
bool ServerTables::cCreateTDSMTPQueue() { return CreateTable(kSMTPQueueLayout, kSMTPQueueLayout.table); }

std::optional<Database> ServerTables::cOpenTDSetting(bool ro) { return OpenTable(kSettingLayout, kSettingLayout.table, ro); }
std::optional<Database> ServerTables::cOpenTDAccount(bool ro) { return OpenTable(kAccountLayout, kAccountLayout.table, ro); }
std::optional<Database> ServerTables::cOpenTDProfile(bool ro) { return OpenTable(kProfileLayout, kProfileLayout.table, ro); }
std::optional<Database> ServerTables::cOpenTDMessage(bool ro) { return OpenTable(kMessageLayout, kMessageLayout.table, ro); }
std::optional<Database> ServerTables::cOpenTDUser(bool ro) { return OpenTable(kUserLayout, kUserLayout.table, ro); }
std::optional<Database> ServerTables::cOpenTDChat(bool ro) { return OpenTable(kChatLayout, kChatLayout.table, ro); }
std::optional<Database> ServerTables::cOpenTDPipe(bool ro) { return OpenTable(kPipeLayout, kPipeLayout.table, ro); }
std::optional<Database> ServerTables::cOpenTDAuditQueue(bool ro) {
  return OpenTable(kAuditQueueLayout, kAuditQueueLayout.table, ro);
}
std::optional<Database> ServerTables::cOpenTDSMTPQueue(bool ro) {
  return OpenTable(kSMTPQueueLayout, kSMTPQueueLayout.table, ro);
}

bool ServerTables::StartTable(TableId id) {
  const auto& layout = LayoutOf(id);
  Log("Starting " + std::string(layout.label) + " ...");
  cRepairTD(layout.table, layout.label);
  return CreateTable(layout, layout.table);
}

TableUse ServerTables::Use(TableId id) {
  auto& shared = SharedOf(id);
  std::unique_lock lock(shared.lock);
  if (!shared.table) {
    const auto& layout = LayoutOf(id);
    shared.table = OpenTable(layout, layout.table, false);
    // The message table takes a row and a deletion per message, and the user table the rows of
    // its recipients: a write-ahead log synced at its checkpoints, instead of a journal file
    // made, synced and removed per transaction. A server that dies keeps every committed row; a
    // machine that loses power may lose the last ones.
    if (shared.table && (id == TableId::kMessage || id == TableId::kUser)) {
      shared.table->Execute("PRAGMA journal_mode=WAL");
      shared.table->Execute("PRAGMA synchronous=NORMAL");
      // The log written out beside the commits, so that the syncs of its copy back find little
      // left to write; the copy itself off the committing connection (at light load its syncs
      // were most of every slow message).
      std::filesystem::path log = PathOf(layout.table);
      log += "-wal";
      shared.flusher = std::make_unique<LogFlusher>(std::move(log), std::chrono::milliseconds(10), std::chrono::seconds(1));
      shared.copier = std::make_unique<LogCopier>(*shared.table, kLogCopyFrames, kLogCopyLimit);
    }
  }
  if (!shared.table) return {};
  return TableUse(std::move(lock), *shared.table);
}

std::recursive_mutex& ServerTables::LockOf(TableId id) { return SharedOf(id).lock; }

void ServerTables::CloseTable(TableId id) {
  auto& shared = SharedOf(id);
  std::lock_guard lock(shared.lock);
  shared.copier.reset();
  shared.flusher.reset();
  cCloseTD(shared.table);
}

void ServerTables::CloseSharedTables() {
  for (TableId id : {TableId::kUser, TableId::kMessage, TableId::kChat, TableId::kAccount, TableId::kProfile,
                     TableId::kSetting, TableId::kPipe, TableId::kAuditQueue, TableId::kSMTPQueue})
    CloseTable(id);
}

std::shared_ptr<RegisteredTable> ServerTables::cSearchTable(std::string_view name) {
  std::lock_guard lock(registry_lock_);
  const auto it = registry_.find(name);
  return it != registry_.end() ? it->second : nullptr;
}

std::shared_ptr<RegisteredTable> ServerTables::cAddTable(std::string_view name, bool read_only) {
  std::lock_guard lock(registry_lock_);
  if (auto found = cSearchTable(name)) return found;
  if (!IsPipeQueueName(name)) {
    LogException("Invalid table name", "cAddTable");
    return nullptr;
  }
  const std::string table = PipeQueueName(name.substr(kPipeQueuePrefix.size()));
  cRepairTD(table, kPipeQueueLayout.label);
  if (!Exists(table)) return nullptr;
  auto db = OpenTable(kPipeQueueLayout, table, read_only);
  if (!db) return nullptr;
  auto entry = std::make_shared<RegisteredTable>(table);
  entry->table = std::move(db);
  registry_.emplace(table, entry);
  return entry;
}

void ServerTables::cDeleteTable(std::string_view name) {
  std::lock_guard lock(registry_lock_);
  const auto it = registry_.find(name);
  if (it == registry_.end()) return;
  {
    std::lock_guard entry_lock(it->second->lock);
    cCloseTD(it->second->table);
  }
  registry_.erase(it);
}

void ServerTables::cDeleteTableAll() {
  std::lock_guard lock(registry_lock_);
  while (!registry_.empty()) {
    const std::string last = std::prev(registry_.end())->first;
    cDeleteTable(last);
  }
}

bool ServerTables::cCreateTDPipeQueue(std::string_view name) {
  if (!IsPipeQueueName(name)) {
    LogException("Invalid table name", kPipeQueueLayout.create_routine);
    return false;
  }
  return CreateTable(kPipeQueueLayout, PipeQueueName(name.substr(kPipeQueuePrefix.size())));
}

}  // namespace tavrel::store
