#include "server/store/pipe_ledger.h"

#include <algorithm>
#include <array>

#include "server/store/table_rows.h"

namespace tavrel::store {
namespace {

constexpr std::string_view kRefreshRoutine = "cRefreshTDPipeLedger";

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

}  // namespace

void PipeLedger::Start(std::span<const std::string> pipe_ids) {
  const TableLayout& layout = kPipeLedgerLayout;
  // What each configured pipe's queue holds now (a queue that cannot be read counts as empty:
  // nothing can be sent from it).
  std::map<std::string, std::int64_t> held;
  for (const std::string& pid : pipe_ids) {
    const std::string name = PipeQueueName(pid);
    if (!name.empty() && !held.contains(name)) held[name] = QueueRows(tables_, name).value_or(0);
  }

  std::lock_guard write(write_lock_);
  db_ = tables_.StartOwnTable(layout, kRefreshRoutine);
  if (db_ && !ServerTables::UseLog(*db_, tables_.commit_sync())) tables_.LogException(db_->error().message, kRefreshRoutine);
  struct Known {
    std::int64_t rows = 0;
    bool exact = false;
  };
  std::map<std::string, Known> known;
  // Rows of pipes that are no longer configured: the administrator deleted the pipe, and with
  // it whatever waited for it.
  std::vector<std::int64_t> gone;
  if (db_) {
    sqlite::Error error;
    const bool read = ReadRows(*db_, layout, [&](const RowView& row) {
      const std::string name = row.Text("Queue");
      if (!held.contains(name) || rowids_.contains(name)) {
        gone.push_back(row.rowid());
      } else {
        rowids_[name] = row.rowid();
        known[name] = {row.Int("Rows"), row.Bool("Exact")};
      }
      return true;
    }, error);
    if (!read) tables_.LogException(error.message, kRefreshRoutine);
  }

  Counts now;
  {
    std::lock_guard lock(count_lock_);
    for (const auto& [name, rows] : held) {
      const auto was = known.find(name);
      // A repaired queue has said what it lost itself.
      if (was != known.end() && was->second.rows > rows && !tables_.WasRebuilt(name)) {
        tables_.Log(std::string(was->second.exact ? "" : "At least ") + std::to_string(was->second.rows - rows) +
                    " queued record(s) of the pipe queue " + name + " are missing");
      }
      counts_[name] = {rows, rows};
      // Every known row is written again: from here on it is a floor, not an exact count.
      if (was != known.end() || rows > 0) now.emplace_back(name, rows);
    }
  }
  if (db_ && !gone.empty()) {
    sqlite::Transaction transaction(*db_);
    sqlite::Error error;
    bool deleted = transaction.active();
    for (std::size_t i = 0; deleted && i < gone.size(); ++i) deleted = DeleteRow(*db_, layout, gone[i], error);
    if (!deleted || !transaction.Commit()) {
      tables_.LogException(deleted ? db_->error().message : error.message, "cRefreshTDPipeLedger Delete");
    }
  }
  Write(now, false);
}

void PipeLedger::Added(const std::string& queue) {
  std::lock_guard lock(count_lock_);
  ++counts_[queue].rows;
}

void PipeLedger::Removing(const std::string& queue, std::int64_t rows) {
  if (rows <= 0) return;
  std::lock_guard write(write_lock_);
  std::int64_t floor = 0;
  {
    std::lock_guard lock(count_lock_);
    Count& count = counts_[queue];
    count.rows = std::max<std::int64_t>(count.rows - rows, 0);
    if (closed_ || count.rows >= count.recorded) return;
    floor = count.rows / 2;
  }
  // Not written: the table still says more, and the next deletion tries again.
  if (!Write({{queue, floor}}, false)) return;
  std::lock_guard lock(count_lock_);
  counts_[queue].recorded = floor;
}

void PipeLedger::Kept(const std::string& queue, std::int64_t rows) {
  if (rows <= 0) return;
  std::lock_guard lock(count_lock_);
  counts_[queue].rows += rows;
}

void PipeLedger::Save() {
  // Deletions wait meanwhile, so the queues hold at least what is written.
  std::lock_guard write(write_lock_);
  Counts grown;
  {
    std::lock_guard lock(count_lock_);
    if (closed_) return;
    for (const auto& [name, count] : counts_) {
      if (count.rows > count.recorded) grown.emplace_back(name, count.rows);
    }
  }
  if (grown.empty() || !Write(grown, false)) return;
  std::lock_guard lock(count_lock_);
  for (const auto& [name, rows] : grown) counts_[name].recorded = rows;
}

void PipeLedger::Close() {
  Counts all;
  {
    std::lock_guard lock(count_lock_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [name, count] : counts_) all.emplace_back(name, count.rows);
  }
  for (auto& [name, rows] : all) {
    const auto queue = tables_.cSearchTable(name);
    if (!queue) continue;
    std::lock_guard table_lock(queue->lock);
    sqlite::Error error;
    if (queue->table) rows = CountRows(*queue->table, kPipeQueueLayout, error).value_or(rows);
  }
  std::lock_guard write(write_lock_);
  Write(all, true);
  tables_.cCloseTD(db_);
  rowids_.clear();
}

bool PipeLedger::Write(const Counts& counts, bool exact) {
  if (!db_) return false;
  if (counts.empty()) return true;
  sqlite::Error error;
  const auto fields_of = [exact](const auto& count) {
    return std::array<Field, 3>{{{"Queue", count.first}, {"Rows", count.second}, {"Exact", exact}}};
  };
  if (!WriteKeyedRows(*db_, kPipeLedgerLayout, counts, fields_of, rowids_, error)) {
    if (!failing_) tables_.LogException(error.message, "cSaveTDPipeLedger");
    failing_ = true;
    return false;
  }
  failing_ = false;
  return true;
}

}  // namespace tavrel::store
