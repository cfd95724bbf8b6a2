// Shared transactions of one table: every writer's row is committed when it returns, writers
// queued meanwhile share one commit, a failing step fails alone, posted steps keep their order;
// steps submitted by a thread that flushes share its transaction and are told how it ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/store/group_commit.h"
#include "server/store/table_rows.h"
#include "store_test_support.h"
#include "tests/support/wait.h"

namespace tavrel::store {
namespace {

using testing::LogCapture;
using testing::OpenRaw;
using testing::TempFolder;

GroupCommit::Step InsertId(std::string id) {
  return [id = std::move(id)](sqlite::Database& db, sqlite::Error& error) {
    return InsertRow(db, kMessageLayout, std::array<Field, 1>{{{"ID", id}}}, error).has_value();
  };
}

// Read through a connection of its own: only what is committed is seen.
bool Committed(const std::filesystem::path& file, const std::string& id) {
  auto db = OpenRaw(file);
  auto st = db.Prepare("SELECT count(*) FROM TDMessage WHERE ID = ?1");
  st.BindText(1, id);
  return st.Step() == sqlite::Statement::Result::kRow && st.Int(0) == 1;
}

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tables_.cCreateTDMessage()); }
  void TearDown() override { tables_.CloseSharedTables(); }
  std::filesystem::path File() const { return dir_.path() / "TDMessage"; }

  TempFolder dir_;
  LogCapture log_;
  ServerTables tables_{dir_.path(), log_.Fn()};
  GroupCommit writes_{tables_, TableId::kMessage};
};

void WaitFor(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(GroupCommitTest, WritersQueuedMeanwhileShareOneCommitAndEachReturnsCommitted) {
  constexpr int kWriters = 6;
  std::atomic<bool> started{false};
  std::atomic<int> queued{0};
  // The first transaction stays open until every other writer has handed its row.
  const GroupCommit::Step first = [&](sqlite::Database& db, sqlite::Error& error) {
    started = true;
    while (queued.load() < kWriters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return InsertId("first")(db, error);
  };
  std::thread holder([&] {
    sqlite::Error error;
    EXPECT_TRUE(writes_.Write(first, error)) << error.message;
  });
  WaitFor(started);
  std::atomic<int> seen{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const std::string id = "row" + std::to_string(i);
      const GroupCommit::Step step = InsertId(id);
      sqlite::Error error;
      ++queued;
      EXPECT_TRUE(writes_.Write(step, error)) << error.message;
      if (Committed(File(), id)) ++seen;
    });
  }
  holder.join();
  for (auto& t : writers) t.join();
  EXPECT_EQ(seen.load(), kWriters) << "a writer returned before its row was committed";
  EXPECT_TRUE(Committed(File(), "first"));
  // Two on any day: the writers queued behind the first transaction share the next.
  EXPECT_LT(writes_.Commits(), 4u);
}

TEST_F(GroupCommitTest, FailingStepFailsAloneAndPostedStepsKeepTheirOrder) {
  std::atomic<bool> started{false};
  std::atomic<bool> hold{true};
  const GroupCommit::Step slow = [&](sqlite::Database& db, sqlite::Error& error) {
    started = true;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return InsertId("slow")(db, error);
  };
  const GroupCommit::Step failing = [](sqlite::Database& db, sqlite::Error& error) {
    InsertId("half")(db, error);  // written, then undone with the step
    error = sqlite::Error{1, 0, "refused"};
    return false;
  };
  const GroupCommit::Step good = InsertId("good");
  std::vector<std::string> failures;
  bool failing_ok = true;
  bool good_ok = false;
  sqlite::Error failing_error;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    sqlite::Error e;
    EXPECT_TRUE(writes_.Write(slow, e)) << e.message;
  });
  WaitFor(started);
  // Queued behind the open transaction, so all of them share the next one.
  writes_.Post(InsertId("posted"), [&](const sqlite::Error& e) { failures.push_back(e.message); });
  writes_.Post(
      [](sqlite::Database& db, sqlite::Error& error) {
        sqlite::Statement st = db.Prepare("DELETE FROM TDMessage WHERE ID = 'posted'");
        if (st.Run()) return true;
        error = st.error();
        return false;
      },
      [&](const sqlite::Error& e) { failures.push_back(e.message); });
  threads.emplace_back([&] { failing_ok = writes_.Write(failing, failing_error); });
  threads.emplace_back([&] {
    sqlite::Error e;
    good_ok = writes_.Write(good, e);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hold = false;
  for (auto& t : threads) t.join();

  EXPECT_FALSE(failing_ok);
  EXPECT_EQ(failing_error.message, "refused");
  EXPECT_TRUE(good_ok);
  EXPECT_TRUE(Committed(File(), "slow"));
  EXPECT_TRUE(Committed(File(), "good")) << "one failing step fails no other";
  EXPECT_FALSE(Committed(File(), "half")) << "a failed step's writes are undone";
  EXPECT_FALSE(Committed(File(), "posted")) << "posted steps run in the order handed";
  EXPECT_TRUE(failures.empty());
}

// A thread that flushes (a poll thread) queues a round of steps and writes them in one
// transaction on Flush; each is told, in order, once it is committed, and a failing one alone.
// Where commits are left to the system's cache, the flushing thread writes them itself.
TEST_F(GroupCommitTest, DeferredStepsWaitForTheFlushAndShareOneTransaction) {
  tables_.set_commit_sync(CommitSync::kSystem);
  writes_.set_deferring([] { return true; });
  std::vector<std::pair<std::string, bool>> told;
  for (const std::string id : {"r1", "r2", "bad", "r3"}) {
    GroupCommit::Step step = id == "bad" ? GroupCommit::Step([](sqlite::Database&, sqlite::Error& error) {
      error = sqlite::Error{1, 0, "refused"};
      return false;
    })
                                         : InsertId(id);
    writes_.Submit(std::move(step), [&told, id](bool committed, const sqlite::Error&, GroupCommit::Finished finished) {
      EXPECT_TRUE(finished) << "the step's state goes to whoever is told";
      told.emplace_back(id, committed);
    });
  }
  // Nothing is written before the flush: the round may still add to it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(told.empty());
  EXPECT_FALSE(Committed(File(), "r1"));

  writes_.Flush();  // written here, on this thread
  EXPECT_EQ(told,
            (std::vector<std::pair<std::string, bool>>{{"r1", true}, {"r2", true}, {"bad", false}, {"r3", true}}));
  for (const char* id : {"r1", "r2", "r3"}) EXPECT_TRUE(Committed(File(), id)) << id;
}

// Where commits sync to the disk, a flush leaves the transaction to the table's own thread: the
// flushing thread (a poll thread, which serves many links) does not wait for the disk.
TEST_F(GroupCommitTest, WhereCommitsSyncAFlushLeavesTheTransactionToTheTablesThread) {
  writes_.set_deferring([] { return true; });
  std::mutex lock;
  std::vector<std::pair<std::string, bool>> told;
  std::set<std::thread::id> told_on;
  for (const std::string id : {"d1", "d2", "d3"}) {
    writes_.Submit(InsertId(id), [&, id](bool committed, const sqlite::Error&, GroupCommit::Finished) {
      std::lock_guard guard(lock);
      told.emplace_back(id, committed);
      told_on.insert(std::this_thread::get_id());
    });
  }
  const std::size_t before = writes_.Commits();
  writes_.Flush();
  const auto all_told = [&] {
    std::lock_guard guard(lock);
    return told.size() == 3;
  };
  for (int i = 0; i < 2000 && !all_told(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard guard(lock);
  EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{"d1", true}, {"d2", true}, {"d3", true}}));
  EXPECT_EQ(told_on.size(), 1u);
  EXPECT_FALSE(told_on.contains(std::this_thread::get_id())) << "written by the table's thread";
  EXPECT_EQ(writes_.Commits(), before + 1) << "one transaction for the round";
  for (const char* id : {"d1", "d2", "d3"}) EXPECT_TRUE(Committed(File(), id)) << id;
}

// Without a flush to come, a posted step is written by the table's own thread, and whatever is
// still queued when the table's writes end is written then.
TEST_F(GroupCommitTest, PostedStepsAreWrittenWithoutAFlushAndNoneIsLeftAtTheEnd) {
  writes_.Post(InsertId("posted"), [](const sqlite::Error&) {});
  for (int i = 0; i < 2000 && !Committed(File(), "posted"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(Committed(File(), "posted"));

  {
    GroupCommit last{tables_, TableId::kMessage};
    last.set_deferring([] { return true; });
    last.Submit(InsertId("queued"), [](bool, const sqlite::Error&, GroupCommit::Finished) {});
  }
  EXPECT_TRUE(Committed(File(), "queued"));
}

// A lingering step (a receipt's deletion) takes no commit of its own while other steps come: a
// flush leaves it for the next step's transaction. Alone, the table's thread writes it once it
// has waited its linger.
TEST_F(GroupCommitTest, LingeringStepRidesWithTheNextStepOrIsWrittenAfterItsLinger) {
  // Flushed on this thread, so that what each flush wrote is seen as it returns.
  tables_.set_commit_sync(CommitSync::kSystem);
  writes_.set_deferring([] { return true; });
  writes_.set_linger(std::chrono::minutes(10));
  writes_.Linger(InsertId("lingering"), [](const sqlite::Error&) {});
  const std::size_t before = writes_.Commits();
  writes_.Flush();
  EXPECT_FALSE(Committed(File(), "lingering")) << "not worth a commit of its own yet";
  writes_.Submit(InsertId("stored"), [](bool, const sqlite::Error&, GroupCommit::Finished) {});
  writes_.Flush();
  EXPECT_TRUE(Committed(File(), "lingering"));
  EXPECT_TRUE(Committed(File(), "stored"));
  EXPECT_EQ(writes_.Commits(), before + 1) << "one transaction for both";

  GroupCommit alone{tables_, TableId::kMessage};
  alone.set_deferring([] { return true; });
  alone.set_linger(std::chrono::milliseconds(50));
  const auto queued = std::chrono::steady_clock::now();
  std::atomic<bool> failed{false};
  alone.Linger(InsertId("alone"), [&](const sqlite::Error&) { failed = true; });
  for (int i = 0; i < 2000 && !Committed(File(), "alone"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(Committed(File(), "alone"));
  EXPECT_GE(std::chrono::steady_clock::now() - queued, std::chrono::milliseconds(50));
  EXPECT_FALSE(failed.load());
}

// A stop closes the table's writes before the table: what lingers (receipts' deletions) and what
// is posted is committed when Close returns, long before its linger; a step handed later is
// still written.
TEST_F(GroupCommitTest, CloseCommitsEverythingQueuedAndLaterStepsStillGo) {
  writes_.set_linger(std::chrono::minutes(10));
  for (const char* id : {"l1", "l2", "l3"}) writes_.Linger(InsertId(id), [](const sqlite::Error&) {});
  writes_.Submit(InsertId("s1"), [](bool, const sqlite::Error&, GroupCommit::Finished) {}, true);
  writes_.Close();
  for (const char* id : {"l1", "l2", "l3", "s1"}) EXPECT_TRUE(Committed(File(), id)) << id;

  writes_.Post(InsertId("after"), [](const sqlite::Error&) {});
  for (int i = 0; i < 2000 && !Committed(File(), "after"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(Committed(File(), "after"));
}

// A stop writes what is queued in one transaction (one sync), however many steps a running
// table's transactions would take; steps it has no time left for fail unrun, and say so.
TEST_F(GroupCommitTest, AStopWritesInOneTransactionAndGivesUpWhatItsDeadlineLeaves) {
  writes_.set_linger(std::chrono::minutes(10));
  constexpr int kQueued = 1500;
  std::atomic<int> failed{0};
  for (int i = 0; i < kQueued; ++i) {
    writes_.Linger(InsertId("q" + std::to_string(i)), [&](const sqlite::Error&) { ++failed; });
  }
  const std::size_t before = writes_.Commits();
  EXPECT_EQ(writes_.Close(std::chrono::steady_clock::now() + std::chrono::minutes(10)), 0u);
  EXPECT_EQ(writes_.Commits() - before, 1u);
  EXPECT_TRUE(Committed(File(), "q0") && Committed(File(), "q" + std::to_string(kQueued - 1)));
  EXPECT_EQ(failed, 0);

  std::vector<int> codes;
  for (const char* id : {"late1", "late2", "late3"}) {
    writes_.Linger(InsertId(id), [&](const sqlite::Error& error) { codes.push_back(error.code); });
  }
  EXPECT_EQ(writes_.Close(std::chrono::steady_clock::now()), 3u);
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 0}));
  for (const char* id : {"late1", "late2", "late3"}) EXPECT_FALSE(Committed(File(), id)) << id;
}

// Where commits sync to the disk, steps that come closer together than the gathering's wait are
// held for it and share one sync; a step after a pause is written at once, not held for company
// that does not come. Either way a step is told only once its row is committed.
TEST_F(GroupCommitTest, GatheringHoldsStepsThatComeCloseTogetherButNotALoneOne) {
  using Clock = std::chrono::steady_clock;
  struct Told {
    std::string id;
    bool committed = false;
    bool seen = false;  // the row, through a connection of its own, as the step was told
    Clock::time_point at;
  };
  std::mutex lock;
  std::vector<Told> told;
  const auto submit = [&](GroupCommit& writes, const std::string& id) {
    writes.Submit(InsertId(id), [&, id](bool committed, const sqlite::Error&, GroupCommit::Finished) {
      const bool seen = Committed(File(), id);
      std::lock_guard guard(lock);
      told.push_back({id, committed, seen, Clock::now()});
    });
    writes.Flush();
  };
  const auto wait_told = [&](std::size_t count) {
    test_support::WaitUntil([&] {
      std::lock_guard guard(lock);
      return told.size() >= count;
    }, std::chrono::seconds(20));
    std::lock_guard guard(lock);
    return told.size();
  };

  constexpr auto kLongWait = std::chrono::seconds(30);
  GroupCommit lone{tables_, TableId::kMessage};
  lone.set_deferring([] { return true; });
  lone.set_gather(16, kLongWait);
  const auto lone_queued = Clock::now();
  submit(lone, "lone");
  ASSERT_EQ(wait_told(1), 1u);
  EXPECT_LT(told[0].at - lone_queued, kLongWait / 2) << "a lone step is not held for the gathering";

  // Spaced well within the wait: the mean gap falls below it by the fourth step, whose sync then
  // waits for the wait from it and takes the fifth and sixth along.
  constexpr auto kWait = std::chrono::milliseconds(1000);
  constexpr auto kSpacing = std::chrono::milliseconds(20);
  GroupCommit close{tables_, TableId::kMessage};
  close.set_deferring([] { return true; });
  close.set_gather(16, kWait);
  Clock::time_point fourth_queued;
  std::size_t commits_before_fourth = 0;
  for (int i = 1; i <= 6; ++i) {
    if (i == 4) {
      ASSERT_EQ(wait_told(4), 4u);
      commits_before_fourth = close.Commits();
      fourth_queued = Clock::now();
    }
    submit(close, "close" + std::to_string(i));
    std::this_thread::sleep_for(kSpacing);
  }
  ASSERT_EQ(wait_told(7), 7u);
  EXPECT_EQ(close.Commits(), commits_before_fourth + 1) << "the gathered steps share one commit";
  EXPECT_GE(told[4].at - fourth_queued, kWait - kSpacing) << "held for the gathering";
  for (const Told& t : told) {
    EXPECT_TRUE(t.committed) << t.id;
    EXPECT_TRUE(t.seen) << t.id << " told before its row was committed";
  }
}

}  // namespace
}  // namespace tavrel::store
