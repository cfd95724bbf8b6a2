// LogSync: a log that cannot be synced fails the commits noted on it, is told to its owner
// before anyone waiting, and stays failed (each later sync of it a mend) until a mend succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/store/log_sync.h"
#include "store_test_support.h"

namespace tavrel::store {
namespace {

using testing::TempFolder;

TEST(LogSync, AFailedLogFailsWhatDependsOnItUntilItIsMended) {
  TempFolder dir;
  const auto good = dir.path() / "TDGood-wal";
  std::ofstream(good).put('x');
  // A log that cannot be opened: its folder is a file.
  std::ofstream(dir.path() / "file").put('x');
  const auto bad = dir.path() / "file" / "TD-wal";

  std::vector<std::string> told;  // "first-last:failed logs"
  bool mends = false;
  int mend_calls = 0;
  LogSync sync(
      [&](std::uint64_t first, std::uint64_t last, const std::vector<LogSync::Failure>& failed) {
        std::string line = std::to_string(first) + "-" + std::to_string(last) + ":";
        for (const auto& f : failed) line += f.log.filename().string() + "[" + f.error + "]";
        told.push_back(line);
      },
      [&](const std::filesystem::path& log, std::string& error) {
        ++mend_calls;
        EXPECT_EQ(log, bad);
        if (!mends) error = "still failing";
        return mends;
      });

  const auto a = sync.Dirty(good);
  EXPECT_TRUE(sync.SyncNow(a));
  const auto b = sync.Dirty(bad);
  EXPECT_FALSE(sync.SyncNow(b)) << "a log that cannot be opened counted as synced";
  EXPECT_TRUE(sync.SyncNow(b + 1)) << "a failure before the caller's first write fails it";
  const auto c = sync.Dirty(bad);
  EXPECT_FALSE(sync.SyncNow(c)) << "a failed log synced again as if nothing had been lost";
  EXPECT_EQ(mend_calls, 1);
  mends = true;
  const auto d = sync.Dirty(bad);
  const auto e = sync.Dirty(good);
  EXPECT_TRUE(sync.SyncNow(d));
  EXPECT_EQ(mend_calls, 2);
  EXPECT_FALSE(sync.SyncNow(c)) << "a failure forgotten once the log was mended";
  EXPECT_TRUE(sync.SyncNow(e + 1)) << "nothing written, nothing failed";
  EXPECT_EQ(told, (std::vector<std::string>{"1-1:", "2-2:TD-wal[Not a directory]", "3-3:TD-wal[still failing]",
                                            "4-5:"}));
}

}  // namespace
}  // namespace tavrel::store
