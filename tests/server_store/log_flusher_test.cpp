// The write-ahead log written out beside the commits: a log that changes is written out within
// its busy period, one that does not change is left alone, and a log that does not exist yet
// (or is removed and made again) is found when it appears.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "server/store/log_flusher.h"
#include "store_test_support.h"

namespace tavrel::store {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

void Append(const std::filesystem::path& file, const char* text) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << text;
}

// Makes the log whole in one step: made empty and written a moment later, it changes twice, and
// a flusher that looks in between rightly syncs twice.
void Create(const std::filesystem::path& file, const char* text) {
  const auto staged = file.parent_path() / "staged";
  Append(staged, text);
  std::filesystem::rename(staged, file);
}

// Waits (bounded) until the flusher has done more than `than` syncs.
bool SyncedBeyond(const LogFlusher& flusher, std::size_t than) {
  for (int i = 0; i < 2000 && flusher.Syncs() <= than; ++i) std::this_thread::sleep_for(5ms);
  return flusher.Syncs() > than;
}

TEST(LogFlusher, WritesOutALogThatChangesAndLeavesAStillOneAlone) {
  TempFolder dir;
  const auto log = dir.path() / "TDMessage-wal";
  LogFlusher flusher(log, 5ms, 20ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(flusher.Syncs(), 0u) << "no log yet";

  Create(log, "frame 1");
  ASSERT_TRUE(SyncedBeyond(flusher, 0));
  const std::size_t after_first = flusher.Syncs();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(flusher.Syncs(), after_first) << "an unchanged log is not synced again";

  // Past the change time's granularity, so that the next write shows.
  std::this_thread::sleep_for(20ms);
  Append(log, "frame 2");
  EXPECT_TRUE(SyncedBeyond(flusher, after_first));

  // The log removed when its table closes, and made again when it opens.
  std::filesystem::remove(log);
  const std::size_t before_new = flusher.Syncs();
  Create(log, "frame 1 of a new log");
  EXPECT_TRUE(SyncedBeyond(flusher, before_new));
}

}  // namespace
}  // namespace tavrel::store
