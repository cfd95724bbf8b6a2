// Log frames written with one call each: fewer writes, and a log that a crash leaves behind
// still recovers every committed row, the frames the engine rewrites in place included.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/sqlite/frame_writes.h"
#include "platform/sqlite/sqlite_database.h"
#include "store_test_support.h"

namespace tavrel::sqlite {
namespace {

using store::testing::TempFolder;

// Write calls this thread has made so far.
long WriteCalls() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
}

constexpr const char* kLogTable =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
    "CREATE TABLE M (ID TEXT, Logged INTEGER, Body BLOB);"
    "CREATE UNIQUE INDEX PrimaryKey ON M (ID); CREATE INDEX LoggedIdx ON M (Logged)";

std::string Row(int i) {
  return "INSERT INTO M VALUES ('id-" + std::to_string(i * 7919 % 100003) + "', " + std::to_string(i) +
         ", zeroblob(300))";
}

// Write calls per commit of one row, with the given file layer (nullptr: the engine's own).
double WritesPerCommit(const std::filesystem::path& file, const char* vfs) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
  Exec(db, kLogTable);
  constexpr int kCommits = 200;
  const long before = WriteCalls();
  for (int i = 0; i < kCommits; ++i) Exec(db, Row(i));
  const long after = WriteCalls();
  sqlite3_close(db);
  return static_cast<double>(after - before) / kCommits;
}

TEST(FrameWrites, EachFrameIsWrittenWithOneCall) {
  ASSERT_GE(WriteCalls(), 0) << "no write count for this thread";
  ASSERT_NE(FrameJoiningVfs(), nullptr);
  TempFolder dir;
  const double engine = WritesPerCommit(dir.path() / "A", nullptr);
  const double joined = WritesPerCommit(dir.path() / "B", FrameJoiningVfs());
  // A commit here is three frames or so (the row's page and one of each index).
  EXPECT_GE(engine, 4.0);
  EXPECT_LE(joined, engine / 2 + 0.05) << "engine layer " << engine << " writes a commit";
}

// A child commits through the layer and dies without closing; the log it leaves is recovered
// by a connection of the engine's own layer.
void CommitAndDie(const std::filesystem::path& file, int rows, bool big_transaction) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = Database::Open(file, Database::Access::kReadWrite, nullptr);
    if (!db || !db->Execute(kLogTable)) ::_exit(2);
    if (big_transaction) {
      // A cache of a few pages spills the transaction to the log while it runs, and pages it
      // dirties again are rewritten there in place, with their frames' checksums redone.
      if (!db->Execute("PRAGMA cache_size=5; BEGIN")) ::_exit(3);
      for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < rows; ++i) {
          const std::string sql = pass == 0 ? Row(i)
                                            : "UPDATE M SET Body = zeroblob(" + std::to_string(300 + pass) +
                                                  ") WHERE Logged = " + std::to_string(i);
          if (!db->Execute(sql)) ::_exit(4);
        }
      }
      if (!db->Execute("COMMIT")) ::_exit(5);
    } else {
      for (int i = 0; i < rows; ++i) {
        if (!db->Execute(Row(i))) ::_exit(4);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
}

TEST(FrameWrites, ALogLeftByACrashRecoversEveryCommittedRow) {
  struct Case {
    const char* name;
    int rows;
    bool big_transaction;
  };
  for (const Case& c : {Case{"single-row commits", 300, false}, Case{"one spilling transaction", 400, true}}) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const auto file = dir.path() / "M";
    ASSERT_TRUE(MakePrivateFile(file, nullptr));
    CommitAndDie(file, c.rows, c.big_transaction);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(std::filesystem::exists(file.string() + "-wal"));
    // The first connection after the crash rebuilds the log's index from the frames alone.
    std::filesystem::remove(file.string() + "-shm");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT count(*), sum(length(Body)), (SELECT integrity_check FROM "
                                 "pragma_integrity_check) FROM M",
                                 -1, &count, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), c.rows);
    EXPECT_EQ(sqlite3_column_int64(count, 1), std::int64_t{c.rows} * (c.big_transaction ? 302 : 300));
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(count, 2)), "ok");
    sqlite3_finalize(count);
    sqlite3_close(db);
  }
}

}  // namespace
}  // namespace tavrel::sqlite
