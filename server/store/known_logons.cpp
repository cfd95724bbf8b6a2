#include "server/store/known_logons.h"

#include <array>

#include "server/store/table_rows.h"

namespace tavrel::store {

std::vector<KnownLogonRow> KnownLogonTable::Start(std::int64_t oldest) {
  const TableLayout& layout = kKnownLogonLayout;
  std::vector<KnownLogonRow> rows;
  std::lock_guard guard(write_lock_);
  // What no repair could read is kept aside: the server starts with the pairs it learns anew.
  db_ = tables_.StartOwnTable(layout, "cRefreshTDKnownLogon");
  if (!db_) return rows;
  sqlite::Error error;
  std::vector<std::int64_t> stale;
  const bool read = ReadRows(*db_, layout, [&](const RowView& row) {
    KnownLogonRow known{row.Text("Principal"), row.Text("Address"), row.Int("LastLogon")};
    if (known.last_logon < oldest) {
      stale.push_back(row.rowid());
    } else {
      rowids_[{known.principal, known.address}] = row.rowid();
      rows.push_back(std::move(known));
    }
    return true;
  }, error);
  if (!read) tables_.LogException(error.message, "cRefreshTDKnownLogon");
  if (!stale.empty()) {
    sqlite::Transaction transaction(*db_);
    bool deleted = transaction.active();
    for (std::size_t i = 0; deleted && i < stale.size(); ++i) deleted = DeleteRow(*db_, layout, stale[i], error);
    if (!deleted || !transaction.Commit()) {
      tables_.LogException(deleted ? db_->error().message : error.message, "cRefreshTDKnownLogon Delete");
    }
  }
  return rows;
}

void KnownLogonTable::Note(KnownLogonRow row) {
  {
    std::lock_guard guard(queue_lock_);
    if (closed_) return;
    auto& last = queued_[{std::move(row.principal), std::move(row.address)}];
    last = std::max(last, row.last_logon);
    // Someone is writing: the row goes with its next transaction.
    if (writing_) return;
    writing_ = true;
  }
  for (;;) {
    std::map<Pair, std::int64_t> rows;
    {
      std::lock_guard guard(queue_lock_);
      if (queued_.empty()) {
        writing_ = false;
        return;
      }
      rows.swap(queued_);
    }
    std::lock_guard guard(write_lock_);
    WriteQueued(std::move(rows));
  }
}

void KnownLogonTable::WriteQueued(std::map<Pair, std::int64_t> rows) {
  if (!db_) return;
  sqlite::Error error;
  const auto fields_of = [](const auto& row) {
    return std::array<Field, 3>{{
        {"Principal", row.first.first},
        {"Address", row.first.second},
        {"LastLogon", row.second},
    }};
  };
  // Unwritten, the pairs stay known in memory for this run.
  if (!WriteKeyedRows(*db_, kKnownLogonLayout, rows, fields_of, rowids_, error)) {
    tables_.LogException(error.message, "cSaveTDKnownLogon");
  }
}

void KnownLogonTable::Close() {
  std::map<Pair, std::int64_t> rows;
  {
    std::lock_guard guard(queue_lock_);
    closed_ = true;
    rows.swap(queued_);
  }
  std::lock_guard guard(write_lock_);
  if (!rows.empty()) WriteQueued(std::move(rows));
  tables_.cCloseTD(db_);
  rowids_.clear();
}

}  // namespace tavrel::store
