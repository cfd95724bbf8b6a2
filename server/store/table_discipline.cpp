#include "server/store/table_discipline.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/log_writer.h"
#include "protocol/unique_id.h"

namespace tavrel::store {
namespace {

using sqlite::Database;
using sqlite::Statement;

constexpr int kCurrentSchemaFormat = 4;
constexpr std::string_view kPipeQueuePrefix = "TD-";
// The log is copied back every 300 frames; the committing connection copies the rest when no
// copy of the copier's took the whole log by 1 000, and starts the log again. Every frame a
// commit adds is looked up in the log's index among the frames of its page before it: a log
// of 10 000 frames, the same few pages in most of them, cost a fifth of the server's
// instructions with a commit per message.
constexpr int kLogCopyFrames = 300;
constexpr int kLogCopyLimit = 1000;
// Rows behind the walk a damaged table's tree may give in a row before the walk gives up there.
constexpr int kMostRowsBehind = 1024;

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

std::filesystem::path SideFile(const std::filesystem::path& file, std::string_view suffix) {
  std::filesystem::path side = file;
  side += std::string(suffix);
  return side;
}


// The steps a walk through a damaged table may take: a row id and a cell of every page of the
// file, several times over. A sound table takes one step a row.
std::int64_t StepBudget(Database& db) {
  std::int64_t pages = 0;
  std::int64_t page_size = 0;
  Statement count = db.Prepare("PRAGMA page_count");
  if (count.valid() && count.Step() == Statement::Result::kRow) pages = count.Int(0);
  Statement size = db.Prepare("PRAGMA page_size");
  if (size.valid() && size.Step() == Statement::Result::kRow) page_size = size.Int(0);
  constexpr std::int64_t kSmallestCell = 4;  // a cell's pointer and its least content
  constexpr std::int64_t kRounds = 4;
  return kRounds * std::max<std::int64_t>(pages, 1) * std::max<std::int64_t>(page_size / kSmallestCell, 64) + 64;
}

// The row id after this one, none after the last.
std::optional<std::int64_t> After(std::int64_t rowid) {
  if (rowid == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return rowid + 1;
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

std::filesystem::path KeptCopyName(const std::filesystem::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::filesystem::path kept = SideFile(file, std::string(".damaged-") + stamp);
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(kept, ec); ++n)
    kept = SideFile(file, std::string(".damaged-") + stamp + "-" + std::to_string(n));
  return kept;
}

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

bool ServerTables::UseLog(Database& table, CommitSync sync) {
  // Synced commits are what every table opened for writing has; only the administrator's
  // choice of the system's cache lowers them.
  return table.Execute("PRAGMA journal_mode=WAL") &&
         (sync == CommitSync::kDisk || table.Execute("PRAGMA synchronous=NORMAL"));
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
  // Broken indexes alone are rebuilt in place; a reindex that stumbles over damaged rows (the
  // engine may call that "disk is full") leaves the rows to the rebuild below.
  if (db->Reindex()) {
    Progress();
    const auto problems = db->IntegrityCheck();
    if (problems && problems->empty()) return;
  }
  db.reset();
  const TableLayout* layout = LayoutOfFile(table);
  if (layout == nullptr) {
    LogException("The table's layout is unknown", "cRepairTD");
    return;
  }
  RebuildDamaged(*layout, table, label);
}

const TableLayout* ServerTables::LayoutOfFile(std::string_view table) {
  if (IsPipeQueueName(table)) return &kPipeQueueLayout;
  for (const TableLayout* own : {&kKnownLogonLayout, &kPipeLedgerLayout}) {
    if (strcasecmp(std::string(own->table).c_str(), std::string(table).c_str()) == 0) return own;
  }
  for (int i = 0; i < kSharedTableCount; ++i) {
    const TableLayout& layout = LayoutOf(static_cast<TableId>(i));
    if (strcasecmp(std::string(layout.table).c_str(), std::string(table).c_str()) == 0) return &layout;
  }
  return nullptr;
}

bool ServerTables::RebuildDamaged(const TableLayout& layout, std::string_view table, std::string_view label) {
  const std::filesystem::path file = PathOf(table);
  std::error_code ec;
  // The damaged file stays beside the table, whatever can be read from it.
  const std::filesystem::path kept = KeptCopyName(file);
  std::filesystem::copy_file(file, kept, ec);
  if (!ec && std::filesystem::exists(SideFile(file, "-wal"), ec))
    std::filesystem::copy_file(SideFile(file, "-wal"), SideFile(kept, "-wal"), ec);
  if (ec) {
    LogException(ec.message(), "cRepairTD");
    return false;
  }
  const std::string fresh_name = std::string(table) + ".rebuilt";
  const std::filesystem::path fresh = PathOf(fresh_name);
  for (const char* side : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(SideFile(fresh, side), ec);
  // What could not be done leaves the table as it was, and no copy beside it.
  const auto give_up = [&] {
    for (const char* side : {"", "-journal"}) std::filesystem::remove(SideFile(fresh, side), ec);
    for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(SideFile(kept, side), ec);
    return false;
  };
  if (!CreateTable(layout, fresh_name)) return give_up();
  const SalvageCount count = CopyReadableRows(layout, kept, fresh);
  if (!count.error.empty()) {
    LogException(count.error, "cRepairTD");
    return give_up();
  }
  for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(SideFile(file, side), ec);
  std::filesystem::rename(fresh, file, ec);
  if (ec) {
    LogException(ec.message(), "cRepairTD");
    return false;
  }
  {
    std::lock_guard lock(damaged_lock_);
    damaged_.insert(std::string(table));
  }
  const std::string lost = LostText(table, count);
  if (&layout == &kMessageLayout) {
    Log(lost + " stored messages could not be read; the damaged table was kept as " + kept.string());
  } else if (&layout == &kPipeQueueLayout) {
    Log(lost + " queued record(s) of the pipe queue " + std::string(table) +
        " could not be read; the damaged table was kept as " + kept.string());
  } else {
    Log(lost + " row(s) of the " + std::string(label) + " table could not be read; the damaged table was kept as " +
        kept.string());
  }
  return true;
}

std::string ServerTables::LostText(std::string_view table, const SalvageCount& count) const {
  std::optional<Expected> expected;
  {
    std::lock_guard lock(damaged_lock_);
    if (const auto it = expected_.find(table); it != expected_.end()) expected = it->second;
  }
  // What the table was known to hold counts first: exactly, when the count is exact and no
  // fewer rows than the walk met are lost.
  if (expected && expected->rows >= count.kept) {
    const std::int64_t lost = expected->rows - count.kept;
    if (expected->exact && lost >= count.at_least) return std::to_string(lost);
    return "At least " + std::to_string(std::max(lost, count.at_least));
  }
  // Every row the walk met could be read, or an index counts what it could not.
  if (!count.read_failed || count.counted) return std::to_string(std::max(count.lost, count.at_least));
  return "At least " + std::to_string(count.at_least);
}

ServerTables::SalvageCount ServerTables::CopyReadableRows(const TableLayout& layout, const std::filesystem::path& from,
                                                          const std::filesystem::path& to) {
  SalvageCount count;
  sqlite::Error error;
  // Two connections: a connection that has met a damaged page fails what it writes next too.
  auto source = Database::Open(from, Database::Access::kReadWrite, &error);
  auto target = source ? Database::Open(to, Database::Access::kReadWrite, &error) : std::nullopt;
  if (!source || !target) {
    count.error = error.message;
    return count;
  }
  // The columns both the damaged file and the layout know.
  std::vector<std::string> columns;
  if (const auto present = source->ColumnNames(layout.table)) {
    for (const auto& c : layout.columns) {
      for (const auto& p : *present)
        if (strcasecmp(p.c_str(), std::string(c.name).c_str()) == 0) columns.emplace_back(c.name);
    }
  }
  std::string names = "rowid";
  std::string values = "?1";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    names += ", " + Quoted(columns[i]);
    values += ", ?" + std::to_string(i + 2);
  }
  const std::string from_table = " FROM " + Quoted(layout.table);
  Statement walk = source->Prepare("SELECT rowid" + from_table + " WHERE rowid >= ?1 ORDER BY rowid");
  Statement read = source->Prepare("SELECT " + names + from_table + " WHERE rowid = ?1");
  sqlite::Transaction transaction(*target);
  Statement insert = target->Prepare("INSERT INTO " + Quoted(layout.table) + " (" + names + ") VALUES (" + values + ")");
  if (!transaction.active() || !insert.valid()) {
    count.error = target->error().message;
    return count;
  }
  // A row is copied once all of it could be read: the engine reads a value's overflow pages
  // only when asked for the value, and a value it cannot read fails the row's next step. So the
  // row is read whole first, and copied from a second read that finds its pages at hand.
  const auto readable = [&](std::int64_t rowid) {
    read.Reset();
    read.BindInt(1, rowid);
    if (read.Step() != Statement::Result::kRow) return false;
    for (int i = 0; i < read.ColumnCount(); ++i) (void)read.Bytes(i);
    return read.Step() == Statement::Result::kDone;
  };
  const auto copy = [&](std::int64_t rowid) {
    if (!readable(rowid)) return false;
    read.Reset();
    read.BindInt(1, rowid);
    if (read.Step() != Statement::Result::kRow) return false;
    insert.Reset();
    for (int i = 0; i < read.ColumnCount(); ++i) insert.BindColumnOf(i + 1, read, i);
    if (!insert.Run()) {
      count.error = insert.error().message;
      return false;
    }
    return true;
  };
  if (columns.empty() || !walk.valid() || !read.valid()) {
    // Not even the table's layout can be read: not a table file, or not this table's. It is
    // left as it is.
    count.error = source->error().code != 0 ? source->error().message : std::string("The table's layout cannot be read");
    return count;
  }
  // Rows are read in row id order through the table's tree. A damaged page ends a walk, and
  // the next starts past it, at the first row found ever further ahead. A damaged tree can also
  // lead a seek to rows behind the row it was asked for, or round in circles: such rows are
  // passed over, so that the walk only goes forward and copies each row once, and every step
  // of it counts against a budget that the file's size sets, so that a repair ends in time
  // linear in the file whatever the damage.
  std::int64_t steps_left = StepBudget(*source);
  std::optional<std::int64_t> next = std::numeric_limits<std::int64_t>::min();
  while (next && steps_left > 0) {
    walk.Reset();
    walk.BindInt(1, *next);
    Statement::Result step = Statement::Result::kError;
    int behind = 0;
    while (steps_left-- > 0 && (step = walk.Step()) == Statement::Result::kRow) {
      const std::int64_t rowid = walk.Int(0);
      if (rowid < *next) {
        // Rows already passed, a page's worth of them in a row: the tree leads round in a
        // circle here, which is damage like a page that cannot be read.
        if (++behind < kMostRowsBehind) continue;
        step = Statement::Result::kError;
        break;
      }
      behind = 0;
      if (copy(rowid)) {
        ++count.kept;
      } else if (!count.error.empty()) {
        // The new table cannot be written (a full disk): the damaged one stays as it is.
        return count;
      } else {
        count.read_failed = true;
        ++count.lost;
        ++count.at_least;
      }
      next = After(rowid);
      if (!next) break;
    }
    if (!next || steps_left <= 0 || step == Statement::Result::kDone) break;
    // A page of the table that cannot be read: its rows are lost, as many as the row ids it
    // covers between the rows read around it (row ids are given in rising order, so a table
    // whose rows are seldom removed but the oldest has nearly all of them).
    count.read_failed = true;
    // The first row past the damage: found ever further ahead, then looked for again between
    // the last place that met the damage and the place found, so that the rows of the page
    // after a damaged one are not passed over.
    const auto probe = [&](std::int64_t at) -> std::optional<std::int64_t> {
      --steps_left;
      walk.Reset();
      walk.BindInt(1, at);
      if (walk.Step() != Statement::Result::kRow || walk.Int(0) < at) return std::nullopt;
      return walk.Int(0);
    };
    // Row ids below 1 are never given: the search starts at 1 at the latest.
    const std::int64_t from = std::max<std::int64_t>(*next, 0);
    next.reset();
    std::int64_t damaged = from;
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t ahead = 1; ahead > 0 && from <= kLast - ahead && steps_left > 0;
         ahead = ahead <= kLast / 2 ? ahead * 2 : 0) {
      next = probe(from + ahead);
      if (!next) {
        damaged = from + ahead;
        continue;
      }
      std::int64_t found_at = from + ahead;
      while (found_at - damaged > 1 && steps_left > 0) {
        const std::int64_t middle = damaged + (found_at - damaged) / 2;
        if (const auto row = probe(middle)) {
          found_at = middle;
          next = row;
        } else {
          damaged = middle;
        }
      }
      break;
    }
    const std::int64_t first = std::max<std::int64_t>(from, 1);
    count.lost += next && *next > first ? *next - first : 1;
    ++count.at_least;
  }
  if (steps_left <= 0) count.read_failed = true;
  if (count.read_failed) count.at_least = std::max<std::int64_t>(count.at_least, 1);
  insert = Statement();
  if (!transaction.Commit()) {
    count.error = target->error().message;
    return count;
  }
  if (count.read_failed) {
    // The table's indexes may still list the rows whose pages are lost: then the fullest one
    // counts them.
    std::optional<std::int64_t> listed;
    for (const auto& index : layout.indexes) {
      Statement entries = source->Prepare("SELECT count(*)" + from_table + " INDEXED BY " + Quoted(index.name));
      if (entries.valid() && entries.Step() == Statement::Result::kRow) listed = std::max(listed.value_or(0), entries.Int(0));
    }
    if (listed) {
      count.lost = std::max<std::int64_t>(*listed - count.kept, count.lost > 0 ? 1 : 0);
      count.counted = true;
    }
  }
  return count;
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

std::optional<Database> ServerTables::StartOwnTable(const TableLayout& layout, std::string_view routine) {
  cRepairTD(layout.table, layout.label);
  const auto open = [&]() -> std::optional<Database> {
    if (!CreateTable(layout, layout.table)) return std::nullopt;
    return OpenTable(layout, layout.table, false);
  };
  auto db = open();
  if (db || !Exists(layout.table)) return db;
  const auto file = PathOf(layout.table);
  const auto kept = KeptCopyName(file);
  std::error_code ec;
  std::filesystem::rename(file, kept, ec);
  if (ec) {
    LogException(ec.message(), routine);
    return std::nullopt;
  }
  Log("The " + std::string(layout.label) + " table could not be read; it is kept as " + kept.filename().string() +
      " and made anew.");
  return open();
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
    // its recipients: a write-ahead log, instead of a journal file made, synced and removed per
    // transaction. Its frames are synced at each commit (commits queued meanwhile share the next
    // one's sync), or, with the commits left to the system's cache, at the log's copies back.
    if (shared.table && (id == TableId::kMessage || id == TableId::kUser) &&
        UseLog(*shared.table, commit_sync_)) {
      shared.logged = true;
      if (commit_sync_ == CommitSync::kSystem) {
        // The log written out beside the commits, so that the syncs of its copy back find
        // little left to write.
        std::filesystem::path log = PathOf(layout.table);
        log += "-wal";
        shared.flusher =
            std::make_unique<LogFlusher>(std::move(log), std::chrono::milliseconds(10), std::chrono::seconds(1));
      }
      // The copy itself off the committing connection (at light load its syncs were most of
      // every slow message).
      shared.copier = std::make_unique<LogCopier>(*shared.table, kLogCopyFrames, kLogCopyLimit);
    }
  }
  if (!shared.table) return {};
  return TableUse(std::move(lock), *shared.table);
}

std::recursive_mutex& ServerTables::LockOf(TableId id) { return SharedOf(id).lock; }

void ServerTables::CloseTable(TableId id, std::chrono::steady_clock::time_point deadline) {
  auto& shared = SharedOf(id);
  std::lock_guard lock(shared.lock);
  shared.copier.reset();
  shared.flusher.reset();
  if (shared.table && shared.logged && !CopyLogBackBy(*shared.table, deadline)) shared.table->KeepLogAtClose();
  shared.logged = false;
  cCloseTD(shared.table);
}

bool ServerTables::CopyLogBackBy(sqlite::Database& table, std::chrono::steady_clock::time_point deadline) {
  // Without a deadline the close copies the log back itself, however long the disk takes.
  if (deadline == std::chrono::steady_clock::time_point::max()) return true;
  bool emptied = false;
  std::string why;
  if (std::chrono::steady_clock::now() < deadline) {
    std::mutex lock;
    std::condition_variable copied;
    bool done = false;
    std::thread alarm([&] {
      std::unique_lock wait(lock);
      if (!copied.wait_until(wait, deadline, [&] { return done; })) table.Interrupt();
    });
    emptied = table.EmptyLog();
    {
      std::lock_guard guard(lock);
      done = true;
    }
    copied.notify_one();
    alarm.join();
    if (!emptied) why = table.error().message;
  }
  if (!emptied) {
    Log("The log of " + table.path().filename().string() + " was not copied back into it before the stop" +
        (why.empty() ? std::string() : " [" + why + "]") + "; the next start reads it.");
  }
  return emptied;
}

void ServerTables::CloseSharedTables(std::chrono::steady_clock::time_point deadline) {
  for (TableId id : {TableId::kUser, TableId::kMessage, TableId::kChat, TableId::kAccount, TableId::kProfile,
                     TableId::kSetting, TableId::kPipe, TableId::kAuditQueue, TableId::kSMTPQueue})
    CloseTable(id, deadline);
}

void ServerTables::EndLogCopies() {
  for (Shared& shared : shared_) {
    std::lock_guard lock(shared.lock);
    if (!shared.copier) continue;
    shared.copier.reset();
    // Not the engine's copies either: the commits that are left wait for no copy.
    if (shared.table) shared.table->Execute("PRAGMA wal_autocheckpoint=0");
  }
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
