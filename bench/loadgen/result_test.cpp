// The figures a smoke run accepts: what cannot be (a negative size, a non-finite rate, nothing
// delivered) fails the result; what it cannot measure is noted as unmeasured.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bench/loadgen/scenarios.h"

namespace tavrel::loadgen {
namespace {

TEST(ResultFigures, ImpossibleFiguresFailTheResult) {
  struct Case {
    const char* key;
    double value;
    bool ok;
  };
  const Case cases[] = {
      {"server_rss_kb_per_session", 9.5, true},
      {"server_rss_kb_per_session", -518.8, false},
      {"deliveries_per_server_cpu_s", std::numeric_limits<double>::infinity(), false},
      {"latency_p99_ms", std::nan(""), false},
      {"deliveries", 0, false},
      {"deliveries", 100, true},
      {"pipe_adds_p50_ms", -0.4, false},
  };
  for (const Case& c : cases) {
    Result result;
    result.Set("seconds", 1.5);
    result.Set(c.key, c.value);
    CheckFigures(result);
    EXPECT_EQ(result.ok, c.ok) << c.key << "=" << c.value;
    if (!c.ok) {
      EXPECT_FALSE(result.problem.empty());
    }
  }
}

// One 10 ms tick over 100 deliveries is no rate: it is noted as too short to measure.
TEST(ResultFigures, RatesNeedServerCpuLongEnoughToMeasure) {
  struct Case {
    double cpu_seconds;
    bool measured;
  };
  for (const Case c : {Case{0, false}, Case{0.01, false}, Case{kMeasurableCpuSeconds / 2, false},
                       Case{kMeasurableCpuSeconds, true}, Case{2.5, true}}) {
    Result result;
    SetCpuRates(result, 100, c.cpu_seconds, "deliveries_per_server_cpu_s", "server_cpu_us_per_delivery");
    EXPECT_EQ(result.Get("deliveries_per_server_cpu_s").has_value(), c.measured) << c.cpu_seconds;
    EXPECT_EQ(result.unmeasured.size(), c.measured ? 0U : 2U) << c.cpu_seconds;
    if (c.measured) {
      EXPECT_DOUBLE_EQ(*result.Get("deliveries_per_server_cpu_s"), 100 / c.cpu_seconds);
      EXPECT_DOUBLE_EQ(*result.Get("server_cpu_us_per_delivery"), c.cpu_seconds / 100 * 1e6);
    }
  }
}

// What a pipe adds to a latency percentile: measured only from enough samples for that
// percentile, and never negative (a stall on the other side is noise, not a cost).
TEST(ResultFigures, APipesAddedLatencyIsMeasuredOrNoted) {
  struct Case {
    double q, with, without;
    std::size_t samples;
    bool measured;
  };
  const Case cases[] = {
      {0.99, 3.5, 1.25, 100, true},   {0.99, 3.5, 1.25, 99, false}, {0.99, 1.0, 1.53, 400, false},
      {0.50, 0.75, 0.5, 2, true},     {0.50, 0.75, 0.5, 1, false},  {0.50, 0.5, 0.5, 10, true},
      {0.99, std::nan(""), 1, 400, false},
  };
  for (const Case& c : cases) {
    Result result;
    SetLatencyAdded(result, "pipe_adds_ms", c.q, c.with, c.without, c.samples);
    EXPECT_EQ(result.Get("pipe_adds_ms").has_value(), c.measured) << c.q << " " << c.with << " " << c.samples;
    EXPECT_EQ(result.unmeasured, c.measured ? std::vector<std::string>{} : std::vector<std::string>{"pipe_adds_ms"});
    if (c.measured) {
      EXPECT_DOUBLE_EQ(*result.Get("pipe_adds_ms"), c.with - c.without);
    }
    CheckFigures(result);
    EXPECT_TRUE(result.ok) << result.problem;
  }
}

TEST(ResultFigures, AnEarlierProblemStaysTheOneReported) {
  Result result;
  result.Fail("3 of 20 sessions still answer");
  result.Set("server_rss_kb_per_session", -1);
  CheckFigures(result);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.problem, "3 of 20 sessions still answer");
}

}  // namespace
}  // namespace tavrel::loadgen
