// The SQLite layer: bound values, transactions, user versions, file modes, checks and rebuilds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/sqlite/sqlite_database.h"
#include "store_test_support.h"

namespace tavrel::sqlite {
namespace {

using store::testing::CorruptIndexEntry;
using store::testing::OpenRaw;
using store::testing::TempFolder;

// Keeps only the permission bits of p, so the result compares directly with 0700 or 0600.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SqliteDatabase, BoundValuesAreStoredExactlyAndNeverRunAsSql) {
  TempFolder dir;
  const auto file = dir.path() / "T";
  ASSERT_TRUE(MakePrivateFile(file, nullptr));
  auto db = OpenRaw(file);
  ASSERT_TRUE(db.Execute("CREATE TABLE T (a TEXT, b BLOB)"));
  // Each value tests a different risk: SQL text that would drop the table if spliced into the
  // statement, an embedded NUL (the explicit length 10 keeps the bytes after it), bytes that are
  // not UTF-8, and the empty string.
  const std::string values[] = {
      "x'); DROP TABLE T; --",
      std::string("nul\0inside", 10),
      "\xFF\xFE not utf-8",
      "",
  };
  auto insert = db.Prepare("INSERT INTO T (a, b) VALUES (?1, ?2)");
  for (const auto& v : values) {
    insert.BindText(1, v).BindBlob(2, v);
    ASSERT_TRUE(insert.Run()) << insert.error().message;
    // Reset lets the one prepared insert run again with new bindings for the next value.
    insert.Reset();
  }
  // Rowid order matches insert order, so each row is compared with its own value; the third column
  // tells an empty blob from NULL.
  auto select = db.Prepare("SELECT a, b, b IS NULL FROM T ORDER BY rowid");
  for (const auto& v : values) {
    ASSERT_EQ(select.Step(), Statement::Result::kRow);
    EXPECT_EQ(select.Bytes(0), v);
    EXPECT_EQ(select.Bytes(1), v);
    EXPECT_EQ(select.Int(2), 0) << "an empty blob is stored as a value, not NULL";
  }
  EXPECT_EQ(select.Step(), Statement::Result::kDone);
}

TEST(SqliteDatabase, TransactionRollsBackUnlessCommitted) {
  TempFolder dir;
  const auto file = dir.path() / "T";
  ASSERT_TRUE(MakePrivateFile(file, nullptr));
  auto db = OpenRaw(file);
  ASSERT_TRUE(db.Execute("CREATE TABLE T (a INTEGER); INSERT INTO T VALUES (1)"));
  {
    // This transaction ends without Commit, so its DELETE is rolled back and row 1 survives.
    Transaction tx(db);
    ASSERT_TRUE(tx.active());
    ASSERT_TRUE(db.Execute("DELETE FROM T"));
  }
  {
    Transaction tx(db);
    ASSERT_TRUE(db.Execute("INSERT INTO T VALUES (2)"));
    ASSERT_TRUE(tx.Commit());
  }
  auto count = db.Prepare("SELECT count(*) FROM T");
  ASSERT_EQ(count.Step(), Statement::Result::kRow);
  // Two rows: the surviving 1 plus the committed 2.
  EXPECT_EQ(count.Int(0), 2);
}

TEST(SqliteDatabase, CachedStatementsAreLentAgainResetAndUnbound) {
  TempFolder dir;
  const auto file = dir.path() / "T";
  ASSERT_TRUE(MakePrivateFile(file, nullptr));
  auto db = OpenRaw(file);
  ASSERT_TRUE(db.Execute("CREATE TABLE T (a INTEGER); INSERT INTO T VALUES (1); INSERT INTO T VALUES (2)"));
  {
    // PrepareCached lends a statement; leaving the scope gives it back to the connection's cache,
    // so one is kept afterwards.
    auto echo = db.PrepareCached("SELECT ?1");
    echo.BindInt(1, 5);
    ASSERT_EQ(echo.Step(), Statement::Result::kRow);
    EXPECT_EQ(echo.Int(0), 5);
  }
  EXPECT_EQ(db.CachedCount(), 1u);
  {
    auto echo = db.PrepareCached("SELECT ?1");
    EXPECT_EQ(db.CachedCount(), 0u) << "the kept statement is lent out";
    // While echo is out the cache is empty, so this borrow compiles its own copy; both go back at
    // the scope end, leaving two kept.
    auto second = db.PrepareCached("SELECT ?1");
    ASSERT_TRUE(second.valid()) << "a statement lent twice at once is compiled again";
    ASSERT_EQ(echo.Step(), Statement::Result::kRow);
    EXPECT_TRUE(echo.IsNull(0)) << "the value bound by the last borrower is gone";
  }
  EXPECT_EQ(db.CachedCount(), 2u);

  // A read stopped after its first row holds the file until the statement goes back: the
  // return must end it, or a writer on another connection waits for the busy timeout.
  { auto rows = db.PrepareCached("SELECT a FROM T"); ASSERT_EQ(rows.Step(), Statement::Result::kRow); }
  // A second connection on the same file; its DELETE succeeds only if the stopped read was ended
  // when its statement went back.
  auto other = OpenRaw(file);
  ASSERT_TRUE(other.Execute("DELETE FROM T")) << other.error().message;
  {
    // The count through db sees the other connection's delete, so 0.
    auto count = db.PrepareCached("SELECT count(*) FROM T");
    ASSERT_EQ(count.Step(), Statement::Result::kRow);
    EXPECT_EQ(count.Int(0), 0);
  }

  // Kept statements do not hold the connection open: Close does not wait for them.
  const auto before = std::chrono::steady_clock::now();
  db.Close();
  // Close must finish within 2 seconds even with two statements kept, and it empties the cache.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(db.CachedCount(), 0u);

  // One still lent out when its connection closes is finalised when it comes back.
  auto again = OpenRaw(file);
  auto lent = again.PrepareCached("SELECT a FROM T");
  // Closes without waiting while lent is still out; lent stays valid until it is given back at the
  // end of the test.
  again.Close(std::chrono::milliseconds(0));
  ASSERT_TRUE(lent.valid());
}

TEST(SqliteDatabase, UserVersionIsKeptPerFile) {
  TempFolder dir;
  // Each version gets its own file named after it, e.g. V1_17 for {1, 17}; a reopen must read back
  // the same major and minor.
  for (const UserVersion v : {UserVersion{1, 0}, UserVersion{1, 17}, UserVersion{2, 3}}) {
    const auto file = dir.path() / ("V" + std::to_string(v.major) + "_" + std::to_string(v.minor));
    ASSERT_TRUE(MakePrivateFile(file, nullptr));
    {
      auto db = OpenRaw(file);
      ASSERT_TRUE(db.SetUserVersion(v));
    }
    auto db = OpenRaw(file);
    EXPECT_EQ(db.GetUserVersion(), v);
  }
}

TEST(SqliteDatabase, FilesArePrivateAndOpenNeverCreates) {
  TempFolder dir;
  const auto folder = dir.path() / "data";
  ASSERT_TRUE(MakePrivateFolder(folder, nullptr));
  // The folder must be 0700, and the file made in it 0600 even after a connection has written to
  // it.
  EXPECT_EQ(ModeOf(folder), 0700u);
  const auto file = folder / "T";
  ASSERT_TRUE(MakePrivateFile(file, nullptr));
  {
    auto db = OpenRaw(file);
    ASSERT_TRUE(db.Execute("CREATE TABLE T (a INTEGER); INSERT INTO T VALUES (1)"));
  }
  EXPECT_EQ(ModeOf(file), 0600u);

  Error error;
  // Open never creates: a missing file yields no database, a nonzero error code and no file left
  // behind.
  EXPECT_FALSE(Database::Open(folder / "Missing", Database::Access::kReadWrite, &error));
  EXPECT_NE(error.code, 0);
  EXPECT_FALSE(std::filesystem::exists(folder / "Missing"));
}

TEST(SqliteDatabase, IntegrityCheckFindsBrokenIndexAndReindexMendsIt) {
  TempFolder dir;
  const auto file = dir.path() / "T";
  const std::string key = "{11111111-2222-3333-4444-555555555555}";
  ASSERT_TRUE(MakePrivateFile(file, nullptr));
  {
    auto db = OpenRaw(file);
    // A NOCASE unique index over k, so the index holds its own copy of the key that
    // CorruptIndexEntry can alter without touching the table row.
    ASSERT_TRUE(db.Execute("CREATE TABLE T (k TEXT COLLATE NOCASE); CREATE UNIQUE INDEX K ON T (k)"));
    auto st = db.Prepare("INSERT INTO T VALUES (?1)");
    st.BindText(1, key);
    ASSERT_TRUE(st.Run());
    // A sound file gives an engaged result holding an empty list of problems.
    EXPECT_EQ(db.IntegrityCheck(), std::vector<std::string>{});
  }
  CorruptIndexEntry(file, "K", key);
  auto db = OpenRaw(file);
  const auto problems = db.IntegrityCheck();
  // The result must be engaged and non-empty: the index no longer matches the table.
  ASSERT_TRUE(problems);
  EXPECT_FALSE(problems->empty());
  // Reindex rebuilds the index from the table rows, after which the check is clean again.
  ASSERT_TRUE(db.Reindex());
  EXPECT_EQ(db.IntegrityCheck(), std::vector<std::string>{});
}

TEST(SqliteDatabase, VacuumBringsOldSchemaFormatToCurrent) {
  TempFolder dir;
  const auto file = dir.path() / "T";
  ASSERT_TRUE(MakePrivateFile(file, nullptr));
  EXPECT_FALSE(ReadSchemaFormat(file)) << "an empty file has no header yet";
  {
    auto db = OpenRaw(file);
    ASSERT_TRUE(db.Execute("CREATE TABLE T (a INTEGER); INSERT INTO T VALUES (7)"));
    ASSERT_TRUE(db.SetUserVersion({1, 4}));
  }
  EXPECT_EQ(ReadSchemaFormat(file), 4);
  // Writes 1 into the header's schema format field, as an older engine would have; Vacuum rewrites
  // the whole file and must bring it back to 4 while keeping user version 1.4.
  store::testing::SetSchemaFormat(file, 1);
  EXPECT_EQ(ReadSchemaFormat(file), 1);
  auto db = OpenRaw(file);
  ASSERT_TRUE(db.Vacuum()) << db.error().message;
  EXPECT_EQ(ReadSchemaFormat(file), 4);
  EXPECT_EQ(db.GetUserVersion(), (UserVersion{1, 4}));
}

}  // namespace
}  // namespace tavrel::sqlite
