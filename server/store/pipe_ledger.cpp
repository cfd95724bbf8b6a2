#include "server/store/pipe_ledger.h"

#include <algorithm>
#include <array>
#include <set>

#include "server/store/table_rows.h"

namespace tavrel::store {
namespace {

constexpr std::string_view kRefreshRoutine = "cRefreshTDPipeLedger";
// The least time between two writes of grown counts: rows committed meanwhile share the next.
constexpr std::chrono::milliseconds kWriteSpacing{10};
// After a count went down, the least time before it is raised again: where rows come and go (a
// relay, each row deleted at its receipt) a count raised at once would be lowered again, with
// a sync, at the next receipt.
constexpr std::chrono::seconds kAfterLowering{1};

// The rows a queue table holds; none when it cannot be read. A file left without its table
// (a death during its creation) holds none.
std::optional<std::int64_t> QueueRows(ServerTables& tables, const std::string& name) {
  if (!tables.Exists(name)) return 0;
  const auto queue = tables.cAddTable(name, false);
  if (!queue) return std::nullopt;
  std::lock_guard table_lock(queue->lock);
  if (!queue->table) return std::nullopt;
  sqlite::Error error;
  const auto has_table = queue->table->HasTable(kPipeQueueLayout.table);
  if (has_table && !*has_table) return 0;
  auto rows = has_table ? CountRows(*queue->table, kPipeQueueLayout, error) : std::nullopt;
  if (!rows) tables.LogException(has_table ? error.message : queue->table->error().message, kRefreshRoutine);
  return rows;
}

// The rows of a table file no connection of this server holds open; none when it cannot be read.
std::optional<std::int64_t> FileRows(ServerTables& tables, const TableLayout& layout) {
  if (!tables.Exists(layout.table)) return 0;
  sqlite::Error error;
  auto db = sqlite::Database::Open(tables.PathOf(layout.table), sqlite::Database::Access::kReadOnly, &error);
  if (!db) return std::nullopt;
  return CountRows(*db, layout, error);
}

// The queue tables in the folder, by their names.
std::set<std::string> QueueFiles(const ServerTables& tables) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tables.folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsPipeQueueName(name) && PipeQueueName(name.substr(3)) == name) names.insert(name);
  }
  return names;
}

}  // namespace

PipeLedger::~PipeLedger() { EndWriter(); }

void PipeLedger::Open() {
  const TableLayout& layout = kPipeLedgerLayout;
  std::lock_guard write(write_lock_);
  db_ = tables_.StartOwnTable(layout, kRefreshRoutine);
  if (db_ && !ServerTables::UseLog(*db_, tables_.commit_sync())) tables_.LogException(db_->error().message, kRefreshRoutine);
  if (!db_) return;
  if (!writer_.joinable()) writer_ = std::thread([this] { RunWriter(); });
  std::vector<std::int64_t> twice;
  sqlite::Error error;
  const bool read = ReadRows(*db_, layout, [&](const RowView& row) {
    const std::string name = row.Text("Queue");
    if (rowids_.contains(name)) {
      twice.push_back(row.rowid());
    } else {
      rowids_[name] = row.rowid();
      known_[name] = {row.Int("Rows"), row.Bool("Exact")};
    }
    return true;
  }, error);
  if (!read) tables_.LogException(error.message, kRefreshRoutine);
  for (const auto& [name, known] : known_) tables_.ExpectRows(name, known.rows, known.exact);
  if (twice.empty()) return;
  sqlite::Transaction transaction(*db_);
  bool deleted = transaction.active();
  for (std::size_t i = 0; deleted && i < twice.size(); ++i) deleted = DeleteRow(*db_, layout, twice[i], error);
  if (!deleted || !transaction.Commit()) {
    tables_.LogException(deleted ? db_->error().message : error.message, "cRefreshTDPipeLedger Delete");
  }
}

void PipeLedger::SayMissing(const std::string& table, std::int64_t rows, std::string_view what) {
  const auto was = known_.find(table);
  // A repaired table has said what it lost itself.
  if (was == known_.end() || was->second.rows <= rows || tables_.WasRebuilt(table)) return;
  tables_.Log(std::string(was->second.exact ? "" : "At least ") + std::to_string(was->second.rows - rows) +
              std::string(what));
}

void PipeLedger::StartMessages(std::int64_t rows) {
  const std::string name = kStoredMessagesCount;
  SayMissing(name, rows, " stored messages are missing");
  {
    std::lock_guard lock(count_lock_);
    counts_[name] = {rows, rows};
  }
  std::lock_guard write(write_lock_);
  // From here on a floor, not an exact count.
  Write({{name, rows}}, false);
}

std::vector<PipeLedger::QueueCount> PipeLedger::StartQueues(std::span<const std::string> pipe_ids) {
  std::set<std::string> names = QueueFiles(tables_);
  for (const std::string& pid : pipe_ids) {
    if (std::string name = PipeQueueName(pid); !name.empty()) names.insert(std::move(name));
  }
  // A queue the ledger knew whose file is gone and whose pipe is not configured either.
  for (const auto& [name, known] : known_) {
    if (IsPipeQueueName(name)) names.insert(name);
  }
  // What each queue holds now (a queue that cannot be read counts as empty: nothing can be sent
  // from it).
  std::set<std::string> configured;
  for (const std::string& pid : pipe_ids) configured.insert(PipeQueueName(pid));
  std::vector<QueueCount> found;
  std::vector<std::string> gone;
  Counts now;
  for (const std::string& name : names) {
    const bool exists = tables_.Exists(name);
    const std::int64_t rows = QueueRows(tables_, name).value_or(0);
    SayMissing(name, rows, " queued record(s) of the pipe queue " + name + " are missing");
    if (!exists && !configured.contains(name)) {
      // Said once: neither its table nor its pipe is left.
      gone.push_back(name);
      continue;
    }
    if (exists) found.push_back({name, rows});
    {
      std::lock_guard lock(count_lock_);
      counts_[name] = {rows, rows};
    }
    // Every queue is written again: from here on a floor, not an exact count.
    if (exists || known_.contains(name)) now.emplace_back(name, rows);
  }
  {
    std::lock_guard write(write_lock_);
    Write(now, false);
  }
  for (const std::string& name : gone) Forget(name);
  return found;
}

void PipeLedger::Added(const std::string& table, std::int64_t rows) {
  {
    std::lock_guard lock(count_lock_);
    counts_[table].rows += rows;
    if (std::exchange(grown_, true)) return;
  }
  writer_wake_.notify_one();
}

void PipeLedger::RunWriter() {
  std::unique_lock lock(count_lock_);
  for (;;) {
    writer_wake_.wait(lock, [this] { return grown_ || ending_; });
    if (ending_) return;
    writer_wake_.wait_until(lock, lowered_at_ + kAfterLowering, [this] { return ending_; });
    if (ending_) return;
    grown_ = false;
    lock.unlock();
    // A crash of the server keeps what the system has been handed; a power cut may lose it, and
    // the floor is only lower then.
    Save(false);
    lock.lock();
    writer_wake_.wait_for(lock, kWriteSpacing, [this] { return ending_; });
  }
}

void PipeLedger::EndWriter() {
  {
    std::lock_guard lock(count_lock_);
    ending_ = true;
  }
  writer_wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void PipeLedger::Removing(const std::string& table, std::int64_t rows) {
  if (rows <= 0) return;
  std::lock_guard write(write_lock_);
  std::int64_t floor = 0;
  {
    std::lock_guard lock(count_lock_);
    Count& count = counts_[table];
    count.rows = std::max<std::int64_t>(count.rows - rows, 0);
    if (closed_ || count.rows >= count.recorded) return;
    floor = count.rows / 2;
  }
  // Not written: the ledger still says more, and the next deletion tries again.
  if (!Write({{table, floor}}, false)) return;
  std::lock_guard lock(count_lock_);
  counts_[table].recorded = floor;
  lowered_at_ = std::chrono::steady_clock::now();
}

void PipeLedger::Kept(const std::string& table, std::int64_t rows) {
  if (rows <= 0) return;
  std::lock_guard lock(count_lock_);
  counts_[table].rows += rows;
}

void PipeLedger::Forget(const std::string& table) {
  std::lock_guard write(write_lock_);
  {
    std::lock_guard lock(count_lock_);
    counts_.erase(table);
  }
  const auto rowid = rowids_.find(table);
  if (!db_ || rowid == rowids_.end()) return;
  sqlite::Error error;
  if (!DeleteRow(*db_, kPipeLedgerLayout, rowid->second, error)) {
    tables_.LogException(error.message, "cSaveTDPipeLedger");
    return;
  }
  rowids_.erase(rowid);
}

void PipeLedger::Save(bool synced) {
  // Deletions wait meanwhile, so the tables hold at least what is written.
  std::lock_guard write(write_lock_);
  Counts grown;
  {
    std::lock_guard lock(count_lock_);
    if (closed_) return;
    for (const auto& [name, count] : counts_) {
      if (count.rows > count.recorded) grown.emplace_back(name, count.rows);
    }
  }
  if (grown.empty() || !Write(grown, false, synced)) return;
  std::lock_guard lock(count_lock_);
  for (const auto& [name, rows] : grown) counts_[name].recorded = rows;
}

void PipeLedger::Close() {
  EndWriter();
  Counts all;
  {
    std::lock_guard lock(count_lock_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [name, count] : counts_) all.emplace_back(name, count.rows);
  }
  bool counted = true;
  for (auto& [name, rows] : all) {
    if (name == kStoredMessagesCount) {
      // Closed by now, with every change of its on the disk.
      const auto exact = FileRows(tables_, kMessageLayout);
      counted = counted && exact.has_value();
      rows = exact.value_or(rows);
      continue;
    }
    const auto queue = tables_.cSearchTable(name);
    if (!queue) continue;
    std::lock_guard table_lock(queue->lock);
    sqlite::Error error;
    if (queue->table) rows = CountRows(*queue->table, kPipeQueueLayout, error).value_or(rows);
  }
  std::lock_guard write(write_lock_);
  Write(all, counted);
  tables_.cCloseTD(db_);
  rowids_.clear();
}

bool PipeLedger::Write(const Counts& counts, bool exact, bool synced) {
  if (!db_) return false;
  if (counts.empty()) return true;
  sqlite::Error error;
  const auto fields_of = [exact](const auto& count) {
    return std::array<Field, 3>{{{"Queue", count.first}, {"Rows", count.second}, {"Exact", exact}}};
  };
  // A count that only grew may wait for the next sync; one that went down may not.
  const bool unsynced = !synced && tables_.commit_sync() == CommitSync::kDisk;
  if (unsynced) db_->Execute("PRAGMA synchronous=NORMAL");
  const bool written = WriteKeyedRows(*db_, kPipeLedgerLayout, counts, fields_of, rowids_, error);
  if (unsynced) db_->Execute("PRAGMA synchronous=EXTRA");
  if (!written) {
    if (!failing_) tables_.LogException(error.message, "cSaveTDPipeLedger");
    failing_ = true;
    return false;
  }
  failing_ = false;
  return true;
}

}  // namespace tavrel::store
