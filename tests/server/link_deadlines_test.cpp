// Deadlines of links watched by one thread: a check runs at its time with its link, and the
// checks of links made and dropped fast run soon with none, so that such links leave next to
// nothing behind however late their deadlines; a check of no link runs at its time only.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "server/base/connection.h"
#include "server/transport/link_deadlines.h"
#include "tests/support/wait.h"

namespace tavrel::server {
namespace {

using namespace std::chrono_literals;
using Clock = LinkDeadlines::Clock;

class LinkDeadlinesTest : public ::testing::Test {
 protected:
  ~LinkDeadlinesTest() override {
    deadlines_.Stop();
    for (const int fd : far_ends_) ::close(fd);
  }
  std::shared_ptr<Connection> Link() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    far_ends_.push_back(fds[1]);
    return std::make_shared<Connection>(next_id_++, fds[0], "10.0.0.1", 4000);
  }

  LinkDeadlines deadlines_;
  std::vector<int> far_ends_;
  std::uint64_t next_id_ = 1;
};

TEST_F(LinkDeadlinesTest, ACheckRunsAtItsTimeAndAgainWhenItAsks) {
  const auto link = Link();
  const auto watched = Clock::now();
  std::atomic<int> looks{0};
  std::atomic<bool> had_link{false};
  ASSERT_TRUE(deadlines_.Watch(link, watched + 200ms, [&](const std::shared_ptr<Connection>& seen, Clock::time_point now)
                                                          -> std::optional<Clock::time_point> {
    EXPECT_GE(now, watched + 200ms);
    had_link = seen == link;
    return ++looks < 2 ? std::optional(now + 50ms) : std::nullopt;
  }));
  ASSERT_TRUE(test_support::WaitUntil([&] { return looks == 2; }, 10s));
  EXPECT_TRUE(had_link);
  EXPECT_EQ(deadlines_.Count(), 0u);
}

// A check given no link is a timer: the links' sweep leaves it to its time.
TEST_F(LinkDeadlinesTest, LinksDroppedBeforeTheirTimeAreLetGoOfSoon) {
  std::atomic<int> gone{0};
  std::atomic<bool> timer_ran{false};
  ASSERT_TRUE(deadlines_.Watch(nullptr, Clock::now() + 1h, [&](const std::shared_ptr<Connection>&, Clock::time_point) {
    timer_ran = true;
    return std::optional<Clock::time_point>();
  }));
  for (int i = 0; i < 2000; ++i) {
    const auto link = Link();
    ASSERT_TRUE(deadlines_.Watch(link, Clock::now() + 1h,
                                 [&](const std::shared_ptr<Connection>& seen, Clock::time_point) {
                                   if (!seen) ++gone;
                                   return std::optional<Clock::time_point>();
                                 }));
    link->Disconnect();
  }
  EXPECT_TRUE(test_support::WaitUntil([&] { return deadlines_.Count() < 128; }, 10s)) << deadlines_.Count();
  EXPECT_GT(gone.load(), 2000 - 128);
  EXPECT_FALSE(timer_ran) << "a timer ran with the dropped links, long before its time";
}

}  // namespace
}  // namespace tavrel::server
