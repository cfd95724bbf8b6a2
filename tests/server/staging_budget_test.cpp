#include "server/transport/staging_budget.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::server {
namespace {

constexpr std::size_t kLimit = 1000;
constexpr std::size_t kTurn = 100;

// Links of one budget, each noting its turns in `turns` by its index.
class Links {
 public:
  explicit Links(StagingBudget& budget, int count) {
    for (int i = 0; i < count; ++i) {
      shares_.push_back(std::make_unique<StagingBudget::Share>(budget, kTurn, [this, i] { turns.push_back(i); }));
    }
  }
  StagingBudget::Share& operator[](int i) { return *shares_[static_cast<std::size_t>(i)]; }
  // As a link with something to read asks: true when it may read, else it waits for its turn.
  bool Asks(int i) {
    if ((*this)[i].MayRead()) return true;
    (*this)[i].Wait();
    return false;
  }
  void End(int i) { shares_[static_cast<std::size_t>(i)].reset(); }
  std::vector<int> turns;

 private:
  std::vector<std::unique_ptr<StagingBudget::Share>> shares_;
};

// Past the bound links wait, and go on in the order they stopped, as many at a time as the room
// given back holds a read of each.
TEST(StagingBudget, LinksPastTheBoundTakeTurnsInTheOrderTheyStoppedAsRoomComesBack) {
  std::vector<std::size_t> told;
  StagingBudget budget(kLimit, [&](std::size_t bytes) { told.push_back(bytes); });
  Links links(budget, 4);
  EXPECT_TRUE(links.Asks(0));
  links[0].Hold(kLimit);
  for (int i : {0, 1, 2, 3}) EXPECT_FALSE(links.Asks(i)) << i;
  EXPECT_EQ(budget.waiting(), 4u);
  EXPECT_EQ(told, std::vector<std::size_t>{kLimit}) << "said once as links begin to wait";
  EXPECT_TRUE(links.turns.empty());

  // Room for two reads: the first two in line.
  links[0].Hold(kLimit - 2 * kTurn);
  EXPECT_EQ(links.turns, (std::vector<int>{0, 1}));
  EXPECT_TRUE(links[0].MayRead());
  EXPECT_TRUE(links[1].MayRead());
  EXPECT_FALSE(links.Asks(2));
  // A read taken ends a turn; what it staged counts instead of the room promised.
  links[1].Hold(kTurn);
  links[1].EndTurn();
  EXPECT_EQ(links.turns, (std::vector<int>{0, 1}));
  // A turn given up unread goes on to the next in line.
  links[0].EndTurn();
  EXPECT_EQ(links.turns, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(budget.bytes(), kLimit - kTurn);
}

// A link that ends gives back what it held, its place in line and the room promised to its turn.
TEST(StagingBudget, ALinkThatEndsGivesBackItsBytesItsPlaceAndItsTurn) {
  StagingBudget budget(kLimit);
  Links links(budget, 4);
  links[0].Hold(kLimit);
  for (int i : {1, 2, 3}) EXPECT_FALSE(links.Asks(i));
  links.End(2);
  EXPECT_EQ(budget.waiting(), 2u);
  links.End(0);
  EXPECT_EQ(budget.bytes(), 0u);
  EXPECT_EQ(links.turns, (std::vector<int>{1, 3}));

  // Every turn promised: nobody new reads past them until one is over.
  StagingBudget tight(kTurn);
  Links more(tight, 3);
  more[0].Hold(kTurn);
  EXPECT_FALSE(more.Asks(1));
  EXPECT_FALSE(more.Asks(2));
  more[0].Hold(0);
  EXPECT_EQ(more.turns, (std::vector<int>{1}));
  more.End(1);
  EXPECT_EQ(more.turns, (std::vector<int>{1, 2}));
}

// Once reading stops for good nobody waits: every link in line gets its turn at once.
TEST(StagingBudget, OpenLetsEveryLinkGoOn) {
  StagingBudget budget(kLimit);
  Links links(budget, 3);
  links[0].Hold(2 * kLimit);
  for (int i : {0, 1, 2}) EXPECT_FALSE(links.Asks(i));
  budget.Open();
  EXPECT_EQ(links.turns, (std::vector<int>{0, 1, 2}));
  for (int i : {0, 1, 2}) {
    links[i].EndTurn();
    EXPECT_TRUE(links[i].MayRead()) << i;
  }
}

// A link begins to wait just as another gives back all the room: whichever comes second gives
// the turn, so the waiting link never waits beside room nobody will give again.
TEST(StagingBudget, ALinkThatWaitsAsRoomComesBackIsNeverLeftWaiting) {
  constexpr int kRounds = 5000;
  StagingBudget budget(kLimit);
  StagingBudget::Share holder(budget, kTurn, [] {});
  StagingBudget::Share waiter(budget, kTurn, [] {});
  // Each round: both start together, the holder gives the room back as the waiter begins to wait.
  std::barrier start(2), done(2);
  std::thread gives([&] {
    for (int round = 0; round < kRounds; ++round) {
      start.arrive_and_wait();
      holder.Hold(0);
      done.arrive_and_wait();
    }
  });
  int stranded = 0;
  for (int round = 0; round < kRounds; ++round) {
    holder.Hold(kLimit);
    start.arrive_and_wait();
    if (!waiter.MayRead()) waiter.Wait();
    done.arrive_and_wait();
    // All the room is back and nobody will give any again: the turn must have come.
    if (budget.waiting() != 0) {
      ++stranded;
      budget.Open();
    }
    waiter.EndTurn();
  }
  gives.join();
  EXPECT_EQ(stranded, 0) << "rounds that left a link waiting beside free room";
}

TEST(StagingBudget, TheEnvironmentMayOnlyMakeTheBoundSmaller) {
  const struct {
    std::optional<std::string> text;
    std::size_t bound;
  } cases[] = {{std::nullopt, kLimit}, {"600", 600},    {"1", 1},         {"0", kLimit},    {"1000", kLimit},
               {"5000", kLimit},       {"-5", kLimit},  {"12k", kLimit},  {"", kLimit},     {" 600", kLimit}};
  for (const auto& c : cases) {
    if (c.text) ::setenv("TAVREL_STAGING_BUDGET", c.text->c_str(), 1);
    else ::unsetenv("TAVREL_STAGING_BUDGET");
    EXPECT_EQ(StagingBudgetBytes(kLimit), c.bound) << c.text.value_or("(unset)");
  }
  ::unsetenv("TAVREL_STAGING_BUDGET");
}

}  // namespace
}  // namespace tavrel::server
