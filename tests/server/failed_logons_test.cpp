// The wait of a failed logon's refusal, per source address.
#include "server/failed_logons.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrel::server {
namespace {

using namespace std::chrono_literals;

TEST(FailedLogons, WaitsDoubleUpToTheLongestPerAddressAndAreForgottenAfterAWhile) {
  FailedLogons failed({.shortest = 500ms, .longest = 4000ms, .forget_after = 10min});
  const auto t0 = FailedLogons::Clock::time_point{} + 1h;
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(failed.Failed("192.0.2.1", t0 + i * 1s));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms, 4000ms, 4000ms}));
  EXPECT_EQ(failed.Failed("192.0.2.2", t0 + 6s), 500ms) << "another address starts on its own";
  EXPECT_EQ(failed.Failed("192.0.2.1", t0 + 5s + 10min), 500ms) << "a quiet address starts again";
  EXPECT_EQ(failed.Failed("192.0.2.1", t0 + 6s + 10min), 1000ms);

  FailedLogons none({.shortest = 0ms, .longest = 4000ms});
  EXPECT_EQ(none.Failed("192.0.2.1", t0), 0ms);
  EXPECT_EQ(none.Failed("192.0.2.1", t0), 0ms);
}

TEST(FailedLogons, ManyAddressesStayBounded) {
  FailedLogons failed({.shortest = 100ms, .longest = 400ms, .forget_after = 10min});
  const auto t0 = FailedLogons::Clock::time_point{} + 1h;
  for (int i = 0; i < 10000; ++i) failed.Failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
  // The table made room; the newest addresses are still known.
  EXPECT_EQ(failed.Failed("10.0.39.15", t0), 200ms);
}

// One attempt per address at a time: the next waits until the turn is let go; another address
// goes on meanwhile, and beyond a few waiting attempts an address's are refused at once.
TEST(FailedLogons, AnAddressHasOneTurnAtATime) {
  FailedLogons failed({.shortest = 0ms});
  auto first = failed.Begin("192.0.2.1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(failed.Begin("192.0.2.2")) << "another address waits for nobody";

  std::atomic<int> begun{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < FailedLogons::kMaxWaiting; ++i) {
    waiting.emplace_back([&] {
      auto turn = failed.Begin("192.0.2.1");
      EXPECT_TRUE(turn);
      ++begun;
    });
  }
  // The waiting ones fill the address's queue: one more is refused.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (failed.Waiting("192.0.2.1") < FailedLogons::kMaxWaiting && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(failed.Waiting("192.0.2.1"), FailedLogons::kMaxWaiting);
  EXPECT_EQ(begun.load(), 0) << "an attempt began while the address's turn was held";
  EXPECT_FALSE(failed.Begin("192.0.2.1"));
  {
    FailedLogons::Turn done = std::move(first);
  }
  for (auto& t : waiting) t.join();
  EXPECT_EQ(begun.load(), FailedLogons::kMaxWaiting);
  EXPECT_TRUE(failed.Begin("192.0.2.1"));
}

}  // namespace
}  // namespace tavrel::server
