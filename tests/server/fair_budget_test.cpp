#include "server/transport/fair_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrel::server {
namespace {

// Past the budget a key holding less than an even share still gets room, the key holding most
// gets none, and however many keys come one after another the whole stays under twice the budget.
TEST(FairBudget, AKeyBelowItsShareGetsRoomButTheWholeStaysUnderTwiceTheBudget) {
  FairBudget budget;
  constexpr std::size_t kTotal = 1000;
  const auto hog = budget.Join("user hog");
  budget.Add(hog.get(), kTotal);
  EXPECT_FALSE(budget.Admits(hog.get(), 1, kTotal));
  EXPECT_FALSE(budget.Admits(nullptr, 1, kTotal)) << "without a key only the budget counts";

  const auto other = budget.Join("user other");
  EXPECT_TRUE(budget.Admits(other.get(), kTotal / 2, kTotal));
  EXPECT_FALSE(budget.Admits(other.get(), kTotal / 2 + 1, kTotal));

  std::vector<std::shared_ptr<FairBudget::Key>> many;
  for (int i = 0; i < 100; ++i) {
    many.push_back(budget.Join("user " + std::to_string(i)));
    const std::size_t want = kTotal / (budget.holding_keys() + 1);  // its whole even share
    if (budget.Admits(many.back().get(), want, kTotal)) budget.Add(many.back().get(), want);
  }
  EXPECT_LE(budget.bytes(), 2 * kTotal);

  // What a key gives back counts at once; links of one key share its holding.
  EXPECT_EQ(budget.Join("user hog"), hog);
  budget.Remove(hog.get(), kTotal);
  EXPECT_EQ(hog->bytes.load(), 0u);
  EXPECT_TRUE(budget.Admits(hog.get(), 1, kTotal));
}

}  // namespace
}  // namespace tavrel::server
