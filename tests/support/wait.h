#pragma once
// A bounded wait for what another thread or process does, by polling.
#include <chrono>
#include <thread>

namespace tavrel::test_support {

// Polls until the condition holds; false when the time ran out.
template <class Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavrel::test_support
