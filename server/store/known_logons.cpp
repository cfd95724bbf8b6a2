#include "server/store/known_logons.h"

#include <array>
#include <filesystem>

#include "server/store/table_rows.h"

namespace tavrel::store {

bool KnownLogonTable::Open() {
  const TableLayout& layout = kKnownLogonLayout;
  if (tables_.CreateTable(layout, layout.table)) db_ = tables_.OpenTable(layout, layout.table, false);
  return db_.has_value();
}

std::vector<KnownLogonRow> KnownLogonTable::Start(std::int64_t oldest) {
  const TableLayout& layout = kKnownLogonLayout;
  std::vector<KnownLogonRow> rows;
  std::lock_guard guard(write_lock_);
  tables_.cRepairTD(layout.table, layout.label);
  if (!Open() && tables_.Exists(layout.table)) {
    // What no repair could read is kept aside: the server starts with the pairs it learns anew.
    const auto file = tables_.PathOf(layout.table);
    const auto kept = KeptCopyName(file);
    std::error_code ec;
    std::filesystem::rename(file, kept, ec);
    if (ec) {
      tables_.LogException(ec.message(), "cRefreshTDKnownLogon");
      return rows;
    }
    tables_.Log("The " + std::string(layout.label) + " table could not be read; it is kept as " +
                kept.filename().string() + " and made anew.");
    if (!Open()) return rows;
  }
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
  const TableLayout& layout = kKnownLogonLayout;
  sqlite::Error error;
  std::map<Pair, std::int64_t> inserted;
  bool written = false;
  {
    sqlite::Transaction transaction(*db_);
    written = transaction.active();
    for (auto it = rows.begin(); written && it != rows.end(); ++it) {
      const std::array<Field, 3> fields{{
          {"Principal", it->first.first},
          {"Address", it->first.second},
          {"LastLogon", it->second},
      }};
      if (const auto found = rowids_.find(it->first); found != rowids_.end()) {
        written = UpdateRow(*db_, layout, found->second, fields, error);
      } else if (const auto rowid = InsertRow(*db_, layout, fields, error)) {
        inserted[it->first] = *rowid;
      } else {
        written = false;
      }
    }
    if (written && !transaction.Commit()) {
      written = false;
      error = db_->error();
    }
  }
  if (!written) {
    // The pairs stay known in memory for this run.
    tables_.LogException(error.message, "cSaveTDKnownLogon");
    return;
  }
  rowids_.merge(inserted);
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
