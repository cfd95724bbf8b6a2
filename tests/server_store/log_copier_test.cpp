// The write-ahead log copied back by a connection of its own: the log still starts again (its
// file stays small) whether the copier keeps up or the committing connection has to copy at the
// limit, and a table written without pause while it copies keeps every row, sound, over reopens.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "server/store/log_copier.h"
#include "store_test_support.h"

namespace tavrel::store {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

constexpr std::uintmax_t kFrameBytes = 4096 + 24;

sqlite::Database OpenTable(const std::filesystem::path& file) {
  EXPECT_TRUE(sqlite::MakePrivateFile(file, nullptr));
  auto db = sqlite::Database::Open(file, sqlite::Database::Access::kReadWrite, nullptr);
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(db->Execute("PRAGMA journal_mode=WAL"));
  EXPECT_TRUE(db->Execute("PRAGMA synchronous=NORMAL"));
  EXPECT_TRUE(db->Execute("CREATE TABLE IF NOT EXISTS m (id INTEGER PRIMARY KEY, body BLOB)"));
  return std::move(*db);
}

// One transaction of `rows` rows of a page each.
void Commit(sqlite::Database& db, int rows) {
  sqlite::Transaction tx(db);
  ASSERT_TRUE(tx.active());
  for (int i = 0; i < rows; ++i) {
    auto st = db.PrepareCached("INSERT INTO m (body) VALUES (?)");
    ASSERT_TRUE(st.BindBlob(1, std::string(3000, static_cast<char>('a' + i % 26))).Run()) << st.error().message;
  }
  ASSERT_TRUE(tx.Commit());
}

std::uintmax_t LogBytes(const std::filesystem::path& table) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(table.string() + "-wal", ec);
  return ec ? 0 : size;
}

bool CopiedBeyond(const LogCopier& copier, std::size_t than) {
  for (int i = 0; i < 4000 && copier.counts().copies <= than; ++i) std::this_thread::sleep_for(5ms);
  return copier.counts().copies > than;
}

TEST(LogCopier, CopiesOffTheCommittingConnectionAndTheLogStartsAgain) {
  TempFolder dir;
  const auto file = dir.path() / "TDMessage";
  sqlite::Database db = OpenTable(file);
  {
    LogCopier copier(db, 40, 1000);
    ASSERT_TRUE(copier.running());
    // A commit, then a pause, as at light load: the copy it asks for takes the whole log, and
    // the next commit starts the log again.
    for (int round = 0; round < 20; ++round) {
      const std::size_t copies = copier.counts().copies;
      Commit(db, 45);
      ASSERT_TRUE(CopiedBeyond(copier, copies)) << "round " << round;
    }
    EXPECT_EQ(copier.counts().on_committer, 0u);
    // 900 pages written; the log started again holds one round's.
    EXPECT_LE(LogBytes(file), 120 * kFrameBytes);
  }
  // With the copier gone the engine copies again: the log still starts again, with no pauses.
  for (int round = 0; round < 40; ++round) Commit(db, 45);
  EXPECT_LE(LogBytes(file), 120 * kFrameBytes);
}

struct Pace {
  const char* name;
  int threshold;
  int limit;
  bool copier_copies;  // else only the committing connection copies, at the limit
  bool pauses;         // short pauses, in which copies take the whole log and it starts again
};

class LogCopierBesideAWriter : public ::testing::TestWithParam<Pace> {};

// A writer beside the copies keeps every row, and the table checks sound after each reopen,
// whether its log seldom starts again (no pauses) or often. Copied by the committing connection
// alone, the log stays within the limit.
TEST_P(LogCopierBesideAWriter, KeepsEveryRow) {
  const Pace pace = GetParam();
  TempFolder dir;
  const auto file = dir.path() / "TDMessage";
  int written = 0;
  for (int reopen = 0; reopen < 3; ++reopen) {
    sqlite::Database db = OpenTable(file);
    {
      LogCopier copier(db, pace.threshold, pace.limit);
      ASSERT_TRUE(copier.running());
      // Until the copier has copied beside the commits a few times (bounded).
      for (int i = 0; i < 400 || (pace.copier_copies && copier.counts().copies < 5 && i < 200'000); ++i) {
        Commit(db, 2);
        written += 2;
        if (pace.pauses) std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 300));
      }
      const auto counts = copier.counts();
      EXPECT_GT(counts.on_committer + counts.copies, 0u);
      if (pace.copier_copies) {
        EXPECT_GE(counts.copies, 5u);
      } else {
        EXPECT_EQ(counts.copies, 0u);
        EXPECT_LE(LogBytes(file), (pace.limit + 8) * kFrameBytes);
      }
    }
    db.Close();
    auto check = sqlite::Database::Open(file, sqlite::Database::Access::kReadWrite, nullptr);
    ASSERT_TRUE(check.has_value());
    const auto problems = check->IntegrityCheck();
    ASSERT_TRUE(problems.has_value());
    EXPECT_TRUE(problems->empty()) << problems->front();
    auto count = check->Prepare("SELECT count(*) FROM m");
    ASSERT_EQ(count.Step(), sqlite::Statement::Result::kRow);
    EXPECT_EQ(count.Int(0), written);
  }
}

INSTANTIATE_TEST_SUITE_P(Paces, LogCopierBesideAWriter,
                         ::testing::Values(Pace{"CopierAndLimit", 20, 120, true, false},
                                           Pace{"CopierBesidePauses", 20, 120, true, true},
                                           Pace{"LimitOnly", 1'000'000, 60, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::store
