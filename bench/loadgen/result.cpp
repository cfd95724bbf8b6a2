// A scenario's figures and the check that they can be.
#include <cmath>
#include <string>

#include "bench/loadgen/scenarios.h"

namespace tavrel::loadgen {

// A key already present gets the new value in place, so each key appears once and keeps the
// position of its first Set; a new key goes to the end, which is the order PrintResult prints in.
void Result::Set(const std::string& key, double value) {
  for (auto& [k, v] : values) {
    if (k == key) {
      v = value;
      return;
    }
  }
  values.emplace_back(key, value);
}

std::optional<double> Result::Get(const std::string& key) const {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Only the first reason is kept: a later Fail still clears ok but leaves problem as it was.
void Result::Fail(const std::string& why) {
  if (ok) problem = why;
  ok = false;
}

void SetCpuRates(Result& result, double count, double cpu_seconds, const std::string& rate_key,
                 const std::string& cost_key) {
  if (count <= 0) return;
  // A count of zero or less sets and notes nothing; a CPU time below kMeasurableCpuSeconds (a -1
  // for an unknown process too) leaves both figures out and lists both keys as unmeasured.
  if (cpu_seconds < kMeasurableCpuSeconds) {
    result.unmeasured.push_back(rate_key);
    result.unmeasured.push_back(cost_key);
    return;
  }
  result.Set(rate_key, count / cpu_seconds);
  result.Set(cost_key, cpu_seconds / count * 1e6);
}

void SetLatencyAdded(Result& result, const std::string& key, double q, double with, double without,
                     std::size_t samples) {
  // Samples a q-percentile needs: q 0.99 gives ceil(100 - 1e-9) = 100, q 0.5 gives 2; the 1e-9
  // keeps a rounding error in 1/(1-q) from asking one more. The negated comparison also rejects a
  // NaN.
  const double needed = std::ceil(1 / (1 - q) - 1e-9);
  if (static_cast<double>(samples) < needed || !(with >= without)) {
    result.unmeasured.push_back(key);
    return;
  }
  result.Set(key, with - without);
}

// Any non-finite or negative value fails the result, and so does a "deliveries" of zero or less
// when that key is present.
void CheckFigures(Result& result) {
  for (const auto& [key, value] : result.values) {
    if (!std::isfinite(value) || value < 0) result.Fail("impossible figure " + key + "=" + std::to_string(value));
  }
  if (const auto deliveries = result.Get("deliveries"); deliveries && *deliveries <= 0) result.Fail("nothing delivered");
}

}  // namespace tavrel::loadgen
