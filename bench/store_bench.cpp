// One message row committed alone, as the server's message table does at light load: a row
// with a random id under a unique index and a time under another, in write-ahead-log mode at
// synchronous=NORMAL, through the engine's own file layer and through the frame-joining one.
// The log is copied back outside the timing every 1000 commits, as the server's copier does.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/sqlite/frame_writes.h"

namespace {

void Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, message != nullptr ? message : "?");
    std::abort();
  }
}

void CommitOneRow(benchmark::State& state, const char* vfs) {
  const auto folder = std::filesystem::temp_directory_path() / ("tavrel-store-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto file = (folder / "Messages").string();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
           "CREATE TABLE M (ID TEXT, Logged REAL, Body BLOB);"
           "CREATE UNIQUE INDEX PrimaryKey ON M (ID); CREATE INDEX LoggedIdx ON M (Logged)");
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO M (ID, Logged, Body) VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  std::mt19937_64 random(7);
  const std::string body(400, 'x');
  std::array<char, 39> id{};
  double logged = 46000.0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    std::snprintf(id.data(), id.size(), "{%016llX-%016llX}", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, id.data(), -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, logged += 0.00001);
    sqlite3_bind_blob(insert, 3, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(insert);
    if (sqlite3_step(commit) != SQLITE_DONE) state.SkipWithError("commit failed");
    sqlite3_reset(commit);
    if (++rows % 1000 == 0) {
      state.PauseTiming();
      Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      state.ResumeTiming();
    }
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(insert);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  std::filesystem::remove_all(folder);
}

void BM_CommitOneRowEngineLayer(benchmark::State& state) { CommitOneRow(state, nullptr); }
void BM_CommitOneRowJoinedFrames(benchmark::State& state) {
  CommitOneRow(state, tavrel::sqlite::FrameJoiningVfs());
}
BENCHMARK(BM_CommitOneRowEngineLayer)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_CommitOneRowJoinedFrames)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
