/*
 * Keeps the TDKnownLogon table in step with the pairs the logon gate learns and forgets. Start
 * opens and reads the table under the write lock, recording each kept row's id by pair. Note and
 * Forget put a change into the queue, where it is merged per pair, and then call Write. Only one
 * thread at a time drains the queue through WriteQueued, one transaction per batch. Close stops
 * queueing and writes whatever is left.
 */
#include "server/store/known_logons.h"

#include <algorithm>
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
    KnownLogonRow known{row.Text("Principal"), row.Text("Device"), row.Text("Address"), row.Int("FirstLogon"),
                        row.Int("LastLogon")};
    if (known.device.empty()) known.device = known.address;
    // A first logon of 0, or one after the last, takes the last logon's value: first 0 and last
    // 500 become 500 and 500.
    if (known.first_logon <= 0 || known.first_logon > known.last_logon) known.first_logon = known.last_logon;
    // Stale rows are only collected while reading; they are deleted afterwards in one transaction,
    // and if that fails they are read again at the next start.
    if (known.last_logon < oldest) {
      stale.push_back(row.rowid());
    } else {
      // Knowing the row id lets a later write of this pair update its row instead of inserting a
      // second one.
      rowids_[{known.principal, known.device}] = row.rowid();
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
  Queue(std::move(row), true);
  Write();
}

void KnownLogonTable::Forget(const std::string& principal, const std::string& device) {
  Queue({principal, device, {}, 0, 0}, false);
  Write();
}

void KnownLogonTable::Queue(KnownLogonRow row, bool keep) {
  std::lock_guard guard(queue_lock_);
  if (closed_) return;
  // A newer row keeps the earlier first logon: a queued row (first 50, last 100) followed by (80,
  // 120) becomes (50, 120). A row older than the one queued is dropped.
  auto& queued = queued_[{row.principal, row.device}];
  if (!keep) {
    // An empty entry marks a delete; a later keep replaces it because `!queued` holds.
    queued.reset();
  } else if (!queued || row.last_logon >= queued->last_logon) {
    if (queued) row.first_logon = std::min(row.first_logon, queued->first_logon);
    queued = std::move(row);
  }
}

void KnownLogonTable::Write() {
  {
    std::lock_guard guard(queue_lock_);
    // Someone is writing: what is queued goes with its next transaction.
    if (writing_ || queued_.empty()) return;
    writing_ = true;
  }
  // Keeps draining, so rows queued by other threads during this write are written by this thread
  // before writing_ is cleared.
  for (;;) {
    Rows rows;
    {
      std::lock_guard guard(queue_lock_);
      if (queued_.empty()) {
        writing_ = false;
        return;
      }
      rows.swap(queued_);
    }
    std::lock_guard guard(write_lock_);
    WriteQueued(rows);
  }
}

void KnownLogonTable::WriteQueued(const Rows& rows) {
  if (!db_) return;
  sqlite::Error error;
  std::map<Pair, std::int64_t> inserted;
  std::vector<Pair> deleted;
  bool written = false;
  {
    sqlite::Transaction transaction(*db_);
    written = transaction.active();
    for (auto it = rows.begin(); written && it != rows.end(); ++it) {
      const auto& [pair, row] = *it;
      const auto rowid = rowids_.find(pair);
      if (!row) {
        // A delete for a pair that has no stored row needs no write.
        if (rowid == rowids_.end()) continue;
        written = DeleteRow(*db_, kKnownLogonLayout, rowid->second, error);
        deleted.push_back(pair);
        continue;
      }
      const std::array<Field, 5> fields{{
          {"Principal", row->principal},
          {"Device", row->device},
          {"Address", row->address},
          {"FirstLogon", row->first_logon},
          {"LastLogon", row->last_logon},
      }};
      if (rowid != rowids_.end()) {
        written = UpdateRow(*db_, kKnownLogonLayout, rowid->second, fields, error);
      } else if (const auto added = InsertRow(*db_, kKnownLogonLayout, fields, error)) {
        inserted[pair] = *added;
      } else {
        written = false;
      }
    }
    written = written && transaction.Commit();
  }
  // Unwritten, the pairs stay as the gate holds them in memory for this run.
  if (!written) {
    tables_.LogException(error.message.empty() ? db_->error().message : error.message, "cSaveTDKnownLogon");
    return;
  }
  // Row ids change only after the commit, so a failed transaction leaves them matching the table.
  for (const Pair& pair : deleted) rowids_.erase(pair);
  rowids_.merge(inserted);
}

void KnownLogonTable::Close() {
  Rows rows;
  {
    std::lock_guard guard(queue_lock_);
    // From here on Queue drops rows, so this swap takes the last of them.
    closed_ = true;
    rows.swap(queued_);
  }
  std::lock_guard guard(write_lock_);
  if (!rows.empty()) WriteQueued(rows);
  tables_.cCloseTD(db_);
  rowids_.clear();
}

}  // namespace tavrel::store
