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
  const auto hog = budget.Join("10.0.0.1", "user hog");
  budget.Add(hog.get(), kTotal);
  EXPECT_FALSE(budget.Admits(hog.get(), 1, kTotal));
  EXPECT_FALSE(budget.Admits(nullptr, 1, kTotal)) << "without a key only the budget counts";

  const auto other = budget.Join("10.0.0.2", "user other");
  EXPECT_TRUE(budget.Admits(other.get(), kTotal / 2, kTotal));
  EXPECT_FALSE(budget.Admits(other.get(), kTotal / 2 + 1, kTotal));

  std::vector<std::shared_ptr<FairBudget::Key>> many;
  for (int i = 0; i < 100; ++i) {
    many.push_back(budget.Join("10.0.1." + std::to_string(i), "user " + std::to_string(i)));
    const std::size_t want = kTotal / (budget.holding_groups() + 1);  // its whole even share
    if (budget.Admits(many.back().get(), want, kTotal)) budget.Add(many.back().get(), want);
  }
  EXPECT_LE(budget.bytes(), 2 * kTotal);

  // What a key gives back counts at once; links of one key share its holding.
  EXPECT_EQ(budget.Join("10.0.0.1", "user hog"), hog);
  budget.Remove(hog.get(), kTotal);
  EXPECT_EQ(hog->bytes.load(), 0u);
  EXPECT_TRUE(budget.Admits(hog.get(), 1, kTotal));
}

// Names cost nothing: however many keys one address holds, another address keeps its share,
// and the keys of one address split that address's share.
TEST(FairBudget, ManyKeysOfOneAddressDoNotShrinkAnotherAddresssShare) {
  FairBudget budget;
  constexpr std::size_t kTotal = 1000;
  std::vector<std::shared_ptr<FairBudget::Key>> fresh;
  for (int i = 0; i < 150; ++i) {
    fresh.push_back(budget.Join("10.0.0.9", "user " + std::to_string(i)));
    budget.Add(fresh.back().get(), 10);
  }
  EXPECT_EQ(budget.holding_groups(), 1u);
  EXPECT_FALSE(budget.Admits(fresh.front().get(), kTotal / 2, kTotal));

  const auto neighbour = budget.Join("10.0.0.9", "user neighbour");
  EXPECT_FALSE(budget.Admits(neighbour.get(), kTotal / 2, kTotal)) << "one address's keys share its half";
  EXPECT_TRUE(budget.Admits(neighbour.get(), kTotal / 2 / 151, kTotal));

  const auto elsewhere = budget.Join("10.0.0.7", "user other");
  EXPECT_TRUE(budget.Admits(elsewhere.get(), kTotal / 2, kTotal));
  EXPECT_FALSE(budget.Admits(elsewhere.get(), kTotal / 2 + 1, kTotal));

  for (auto& key : fresh) budget.Remove(key.get(), 10);
  EXPECT_EQ(budget.holding_groups(), 0u);
  EXPECT_EQ(budget.bytes(), 0u);
}

}  // namespace
}  // namespace tavrel::server
