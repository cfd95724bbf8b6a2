/*
 * Keeps the id of each message taken from a pipe, with its pipe id and first sender, in a table
 * that is made the first time a statement cannot be prepared, so that a message sent again is
 * known by its id. Note inserts the row, keeping the first row for a repeated id, and counts notes
 * per pipe in memory under `lock_`. Every kTrimEvery-th note on a pipe runs Trim, which keeps only
 * that pipe's newest kKeptPerPipe rows. Find reads back the first sender.
 */
#include "server/store/pipe_arrivals.h"

#include <cctype>

namespace tavrel::store {
namespace {

// Ids noted for a pipe between two trims of its oldest.
constexpr std::int64_t kTrimEvery = 4096;

// The unique index on ID lets INSERT OR IGNORE keep the first sender of a repeated id, and the PID
// index serves Trim's per-pipe subquery.
constexpr std::string_view kMake[] = {
    R"(CREATE TABLE IF NOT EXISTS "TDPipeArrival" ("ID" TEXT NOT NULL COLLATE NOCASE, )"
    R"("PID" TEXT NOT NULL COLLATE NOCASE, "Sender" TEXT))",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS "TDPipeArrivalID" ON "TDPipeArrival" ("ID"))",
    R"(CREATE INDEX IF NOT EXISTS "TDPipeArrivalPID" ON "TDPipeArrival" ("PID"))",
};

// Folds case so that pipe ids differing only in case share one counter, as the NOCASE column
// already treats them; the unsigned char cast keeps toupper defined for bytes above 127.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// A failed prepare is taken to mean the table is missing, so the IF NOT EXISTS statements run and
// the prepare is tried once more; an invalid statement with `error` set comes back when either
// step fails.
sqlite::Statement PipeArrivals::Prepare(sqlite::Database& db, std::string_view sql, sqlite::Error& error) {
  sqlite::Statement statement = db.PrepareCached(sql);
  if (statement.valid()) return statement;
  // Made in the transaction of the first message that needs it.
  for (const std::string_view make : kMake) {
    if (!db.Execute(make)) {
      error = db.error();
      return {};
    }
  }
  statement = db.PrepareCached(sql);
  if (!statement.valid()) error = db.error();
  return statement;
}

std::optional<std::string> PipeArrivals::Find(sqlite::Database& db, std::string_view id, sqlite::Error& error) {
  sqlite::Statement find =
      Prepare(db, R"(SELECT "Sender" FROM "TDPipeArrival" WHERE "ID" = ?1 LIMIT 1)", error);
  if (!find.valid()) return std::nullopt;
  find.BindText(1, id);
  // kDone means no row has the id, so nullopt comes back with `error` untouched; only kError sets
  // it.
  switch (find.Step()) {
    case sqlite::Statement::Result::kRow: return find.Bytes(0);
    case sqlite::Statement::Result::kDone: return std::nullopt;
    case sqlite::Statement::Result::kError: break;
  }
  error = find.error();
  return std::nullopt;
}

bool PipeArrivals::Note(sqlite::Database& db, std::string_view id, std::string_view pid, std::string_view sender,
                        sqlite::Error& error) {
  sqlite::Statement note = Prepare(
      db, R"(INSERT OR IGNORE INTO "TDPipeArrival" ("ID", "PID", "Sender") VALUES (?1, ?2, ?3))", error);
  if (!note.valid()) return false;
  note.BindText(1, id).BindText(2, pid).BindText(3, sender);
  if (!note.Run()) {
    error = note.error();
    return false;
  }
  // The counter lives in memory only, so after a restart each pipe starts again from zero.
  bool trim = false;
  {
    std::lock_guard lock(lock_);
    std::int64_t& noted = noted_since_trim_[Upper(pid)];
    // With kTrimEvery at 4096, the 4096th note on a pipe resets its counter to 0 and triggers one
    // Trim, which runs after the lock is released.
    trim = ++noted >= kTrimEvery;
    if (trim) noted = 0;
  }
  return !trim || Trim(db, pid, error);
}

bool PipeArrivals::Trim(sqlite::Database& db, std::string_view pid, sqlite::Error& error) {
  sqlite::Statement trim = Prepare(db,
                                   R"(DELETE FROM "TDPipeArrival" WHERE "PID" = ?1 AND rowid < )"
                                   R"((SELECT rowid FROM "TDPipeArrival" WHERE "PID" = ?1 )"
                                   R"(ORDER BY rowid DESC LIMIT 1 OFFSET ?2))",
                                   error);
  if (!trim.valid()) return false;
  // OFFSET kKeptPerPipe - 1 (65535) makes the subquery pick the 65536th newest rowid of the pipe,
  // and the DELETE removes every older row. A pipe with fewer rows gets NULL from the subquery,
  // and `rowid < NULL` deletes nothing.
  trim.BindText(1, pid).BindInt(2, kKeptPerPipe - 1);
  if (trim.Run()) return true;
  error = trim.error();
  return false;
}

}  // namespace tavrel::store
