// TDPipeLedger: a pipe's queue deleted or emptied between runs is counted at the next start,
// exactly after a clean stop and as a floor after a crash; rows that went to the peer are never
// counted as missing, a draining queue costs a few writes, and a queue whose pipe is gone is
// found and counted as the others.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "server/store/pipe_ledger.h"
#include "server/store/table_rows.h"
#include "store_test_support.h"

namespace tavrel::store {
namespace {

using testing::LogCapture;
using testing::TempFolder;

constexpr std::string_view kPipe = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

// One run of a server over the folder: its tables and ledger, and the pipe's queue written and
// drained as the pipe traffic does it.
class LedgerRun {
 public:
  LedgerRun(const std::filesystem::path& folder, bool configured) : tables_(folder, log_.Fn()), ledger_(tables_) {
    const std::vector<std::string> pipes{std::string(kPipe)};
    ledger_.Open();
    found_ = ledger_.StartQueues(configured ? std::span<const std::string>(pipes) : std::span<const std::string>());
  }
  const std::string& queue() const { return queue_; }
  // The queue tables the start found, with their rows.
  const std::vector<PipeLedger::QueueCount>& found() const { return found_; }
  std::vector<std::string> Lines() const { return log_.Lines(); }

  void Queue(int rows) {
    ASSERT_TRUE(tables_.cCreateTDPipeQueue(queue_));
    const auto table = tables_.cAddTable(queue_, false);
    ASSERT_TRUE(table && table->table);
    for (int i = 0; i < rows; ++i) {
      const std::array<Field, 1> fields{{{"Stream", std::string(100, 'q')}}};
      sqlite::Error error;
      ASSERT_TRUE(InsertRow(*table->table, kPipeQueueLayout, fields, error)) << error.message;
      ledger_.Added(queue_);
    }
  }
  // The oldest rows go one by one, each in its own commit, as confirmations come.
  void Deliver(int rows) {
    const auto table = tables_.cAddTable(queue_, false);
    ASSERT_TRUE(table && table->table);
    sqlite::Database& db = *table->table;
    for (int i = 0; i < rows; ++i) {
      sqlite::Transaction transaction(db);
      ASSERT_TRUE(transaction.active());
      ASSERT_TRUE(db.Execute("DELETE FROM TDPipeQueue WHERE rowid = (SELECT min(rowid) FROM TDPipeQueue)"));
      ledger_.Removing(queue_, db.Changes());
      ASSERT_TRUE(transaction.Commit());
    }
  }
  void Save() { ledger_.Save(); }
  void Stop() { ledger_.Close(); }

 private:
  LogCapture log_;
  ServerTables tables_;
  PipeLedger ledger_;
  std::vector<PipeLedger::QueueCount> found_;
  const std::string queue_ = PipeQueueName(kPipe);
};

enum class Damage { kNone, kDeleted, kEmptied };

struct LedgerCase {
  const char* name;
  int queued;
  int delivered;    // after the last save
  bool clean_stop;  // else the run ends without its shutdown, as a crash leaves it
  Damage damage;
  bool configured;  // the pipe still exists at the next start
  int missing;      // what the next start says is missing (0: nothing)
  int least = 0;    // not 0: said as a floor, "At least N" with least <= N <= missing
};

void PrintTo(const LedgerCase& c, std::ostream* os) { *os << c.name; }

class PipeLedgerAcrossRuns : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(PipeLedgerAcrossRuns, WhatTheQueueLostIsCountedAndNothingElse) {
  const LedgerCase& c = GetParam();
  TempFolder dir;
  std::string queue;
  {
    LedgerRun run(dir.path(), true);
    queue = run.queue();
    ASSERT_NO_FATAL_FAILURE(run.Queue(c.queued));
    run.Save();
    ASSERT_NO_FATAL_FAILURE(run.Deliver(c.delivered));
    if (c.clean_stop) run.Stop();
  }
  const auto file = dir.path() / queue;
  if (c.damage == Damage::kDeleted) {
    for (const char* side : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + side);
  } else if (c.damage == Damage::kEmptied) {
    auto db = testing::OpenRaw(file);
    ASSERT_TRUE(db.Execute("DELETE FROM TDPipeQueue"));
  }
  LedgerRun next(dir.path(), c.configured);
  const std::vector<std::string> lines = next.Lines();
  const std::string tail = " queued record(s) of the pipe queue " + queue + " are missing";
  if (c.missing == 0) {
    EXPECT_EQ(lines, std::vector<std::string>{});
  } else if (c.least == 0) {
    EXPECT_EQ(lines, std::vector<std::string>{std::to_string(c.missing) + tail});
  } else {
    ASSERT_EQ(lines.size(), 1u);
    const std::string& said = lines.front();
    EXPECT_TRUE(said.starts_with("At least ") && said.ends_with(tail)) << said;
    const int floor = std::atoi(said.c_str() + std::string_view("At least ").size());
    EXPECT_GE(floor, c.least) << said;
    EXPECT_LE(floor, c.missing) << said;
  }
  if (c.damage == Damage::kNone) {
    ASSERT_EQ(next.found().size(), 1u) << "the queue was not found";
    EXPECT_EQ(next.found().front().queue, queue);
    EXPECT_EQ(next.found().front().rows, c.queued - c.delivered);
  }
  // What was said once is not said again.
  next.Stop();
  EXPECT_EQ(LedgerRun(dir.path(), true).Lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipeLedgerAcrossRuns,
    ::testing::Values(LedgerCase{"DeletedAfterACleanStop", 50, 0, true, Damage::kDeleted, true, 50},
                      LedgerCase{"EmptiedAfterACleanStop", 50, 20, true, Damage::kEmptied, true, 30},
                      LedgerCase{"UntouchedAfterACleanStop", 50, 10, true, Damage::kNone, true, 0},
                      LedgerCase{"DeletedAfterACrash", 50, 0, false, Damage::kDeleted, true, 50, 50},
                      // What went to the peer after the last save is not counted as lost.
                      LedgerCase{"DrainedBeforeACrash", 50, 45, false, Damage::kNone, true, 0},
                      LedgerCase{"DrainedThenDeletedAfterACrash", 50, 45, false, Damage::kDeleted, true, 5, 1},
                      // Neither the pipe nor its queue is left: what the queue held is counted.
                      LedgerCase{"PipeAndQueueDeleted", 50, 0, true, Damage::kDeleted, false, 50},
                      // The pipe is gone but its queue is kept (found, and counted as it is).
                      LedgerCase{"PipeDeleted", 50, 10, true, Damage::kNone, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PipeLedger, ADrainingQueueCostsAFewWritesNotOnePerRow) {
  TempFolder dir;
  LedgerRun run(dir.path(), true);
  ASSERT_NO_FATAL_FAILURE(run.Queue(200));
  run.Save();
  const auto log = dir.path() / "TDPipeLedger-wal";
  ASSERT_TRUE(std::filesystem::exists(log)) << "the ledger keeps no write-ahead log";
  const auto before = std::filesystem::file_size(log);
  ASSERT_NO_FATAL_FAILURE(run.Deliver(200));
  // A commit writes a page or two (and a 24-byte header each) to the log.
  const auto pages = (std::filesystem::file_size(log) - before) / 4096;
  EXPECT_LE(pages, 20u) << "about a write per delivered row";
  EXPECT_GE(pages, 1u) << "the draining queue was never written down";
}

}  // namespace
}  // namespace tavrel::store
