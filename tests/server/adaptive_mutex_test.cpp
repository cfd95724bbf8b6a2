/*
 * Checks the recursive mutex from other threads. While one thread holds it twice, another thread's
 * try_lock fails, and it still fails after one release. It succeeds once both holds are gone. Then
 * four threads each add 20000 under nested locks.
 */
#include "server/base/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace tavrel::server::test {
namespace {

// Nested holds by one thread, exclusion of the others, and an exact count under contention.
TEST(AdaptiveRecursiveMutex, NestsForItsHolderAndExcludesOthers) {
  AdaptiveRecursiveMutex mutex;
  {
    std::unique_lock outer(mutex);
    std::unique_lock inner(mutex);
    bool other_got_it = true;
    // try_lock runs on a fresh thread because on the holding thread it would nest and succeed.
    std::thread([&] { other_got_it = mutex.try_lock(); }).join();
    EXPECT_FALSE(other_got_it);
    inner.unlock();
    std::thread([&] { other_got_it = mutex.try_lock(); }).join();
    EXPECT_FALSE(other_got_it) << "still held once";
  }
  bool free_now = false;
  std::thread([&] {
    free_now = mutex.try_lock();
    if (free_now) mutex.unlock();
  }).join();
  EXPECT_TRUE(free_now);

  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard a(mutex);
        std::lock_guard b(mutex);
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Any lost update under contention would leave the total below 80000.
  EXPECT_EQ(counter, 4 * 20000);
}

}  // namespace
}  // namespace tavrel::server::test
