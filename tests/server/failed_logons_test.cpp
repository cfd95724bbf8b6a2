// The wait of a failed logon's refusal, per source address.
#include "server/failed_logons.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavrel::server
