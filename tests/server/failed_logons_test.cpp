// Logon throttling: the wait of a failed logon, per account and per source address.
#include "server/base/failed_logons.h"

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

// Checks of one account wait their turn and are never refused for it; another account from
// another address goes on meanwhile.
TEST(FailedLogons, ChecksWaitTheirTurnAndAreNeverRefused) {
  FailedLogons failed({.shortest = 0ms});
  auto first = failed.Begin("192.0.2.1", "ann");
  ASSERT_TRUE(first);
  EXPECT_TRUE(failed.Begin("192.0.2.2", "bob")) << "another address and account wait for nobody";

  constexpr int kWaiting = 20;
  std::atomic<int> begun{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&] {
      auto turn = failed.Begin("192.0.2.1", "ann");
      EXPECT_TRUE(turn);
      ++begun;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (failed.Waiting("192.0.2.1") < kWaiting && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(failed.Waiting("192.0.2.1"), kWaiting);
  EXPECT_EQ(begun.load(), 0) << "an attempt began while the account's turn was held";
  first.Release();
  for (auto& t : waiting) t.join();
  EXPECT_EQ(begun.load(), kWaiting);
}

// Failures of an address beyond the free ones pace its checks of other accounts, but not of an
// account that logged on from it before.
TEST(FailedLogons, AnAccountKnownAtAnAddressIsNotPacedByTheAddresssFailures) {
  FailedLogons failed({.shortest = 300ms, .longest = 600ms, .free_address_failures = 1});
  failed.Begin("192.0.2.1", "ann").Succeeded();
  for (int i = 0; i < 3; ++i) failed.Begin("192.0.2.1", "bob" + std::to_string(i)).FailedAndWait();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(failed.Begin("192.0.2.1", "ann"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms) << "a known account waited for the address";
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(failed.Begin("192.0.2.1", "cat"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "a new account was not paced";
  EXPECT_TRUE(failed.Begin("192.0.2.2", "dan")) << "another address is not paced";
}

// An account's checks and failures at one address hold nothing of its checks from another, and
// an account is known only where it logged on.
TEST(FailedLogons, AnAccountIsPacedAndKnownPerAddress) {
  FailedLogons failed({.shortest = 300ms, .longest = 600ms});
  auto guess = failed.Begin("192.0.2.1", "ann");
  ASSERT_TRUE(guess);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(failed.Begin("192.0.2.2", "ann"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms) << "another address waited for the guess";
  guess.Release();
  failed.Failed("192.0.2.1", "ann");
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(failed.Begin("192.0.2.2", "ann"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms) << "another address waited for the failure's delay";
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(failed.Begin("192.0.2.1", "ann"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms) << "the guessing address was not paced";

  EXPECT_FALSE(failed.Known("192.0.2.2", "ann"));
  failed.Accepted("192.0.2.2", "ann");
  EXPECT_TRUE(failed.Known("192.0.2.2", "ann"));
  EXPECT_FALSE(failed.Known("192.0.2.1", "ann"));
}

}  // namespace
}  // namespace tavrel::server
