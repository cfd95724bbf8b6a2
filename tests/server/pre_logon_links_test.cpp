// The bounds on links before their logon: per address, in all, and by time; a link waiting for
// its turn at the logon is passed over by the timeout, not by the bounds, which close a link of
// the address holding the most.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "server/base/connection.h"
#include "server/transport/pre_logon_links.h"

namespace tavrel::server {
namespace {

using namespace std::chrono_literals;

class PreLogonLinksTest : public ::testing::Test {
 protected:
  ~PreLogonLinksTest() override {
    links_.Stop();
    for (const int fd : far_ends_) ::close(fd);
  }

  std::shared_ptr<Connection> Link(const std::string& address) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    far_ends_.push_back(fds[1]);
    held_.push_back(std::make_shared<Connection>(next_id_++, fds[0], address, 4000));
    links_.Admit(held_.back());
    return held_.back();
  }
  // Which of the links made so far are still open, in order: 1 open, 0 closed.
  std::string Open() const {
    std::string open;
    for (const auto& link : held_) open += link->connected() ? '1' : '0';
    return open;
  }

  std::vector<std::string> lines_;
  PreLogonLinks links_{[] { return std::chrono::milliseconds(60'000); }, 2, [] { return std::size_t{4}; },
                       [this](const std::string& line) { lines_.push_back(line); }};
  std::vector<std::shared_ptr<Connection>> held_;
  std::vector<int> far_ends_;
  std::uint64_t next_id_ = 1;
};

TEST_F(PreLogonLinksTest, TheOldestGoFirstPerAddressAndInAll) {
  Link("10.0.0.1");
  Link("10.0.0.1");
  Link("10.0.0.1");  // the address's third: its oldest goes
  EXPECT_EQ(Open(), "011");
  Link("10.0.0.2");
  Link("10.0.0.3");
  EXPECT_EQ(Open(), "01111");
  Link("10.0.0.4");  // the fifth in all: the oldest of all goes
  EXPECT_EQ(Open(), "001111");
  EXPECT_EQ(links_.Count(), 4u);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "Security: 10.0.0.1 holds 2 links that have not logged on; its oldest are closed.");
  EXPECT_EQ(lines_[1], "Security: 4 links have not logged on; the oldest are closed.");
  // A link that logged on counts no more.
  links_.Settled(held_[3]->id());
  Link("10.0.0.5");
  EXPECT_EQ(Open(), "0011111");
}

TEST_F(PreLogonLinksTest, AWaitingLinkOutlivesTheTimeoutButNotTheBounds) {
  const auto first = Link("10.0.0.1");
  Link("10.0.0.2");
  links_.SetWaiting(first->id(), true);
  Link("10.0.0.2");
  Link("10.0.0.3");
  Link("10.0.0.4");  // the fifth in all: the oldest of the address holding the most goes
  EXPECT_EQ(Open(), "10111");
  // Past the timeout, only the waiting link stays; once its wait is over it goes too.
  EXPECT_EQ(links_.Sweep(PreLogonLinks::Clock::now() + 61s), 3u);
  EXPECT_EQ(Open(), "10000");
  links_.SetWaiting(first->id(), false);
  EXPECT_EQ(links_.Sweep(PreLogonLinks::Clock::now() + 61s), 1u);
  EXPECT_EQ(Open(), "00000");

  // A stranger's waiting links are closed for a newcomer elsewhere like any other.
  const auto waiting = Link("10.0.0.9");
  links_.SetWaiting(waiting->id(), true);
  links_.SetWaiting(Link("10.0.0.9")->id(), true);
  Link("10.0.0.5");
  Link("10.0.0.6");
  Link("10.0.0.7");
  EXPECT_EQ(Open(), "00000" "01111");
}

}  // namespace
}  // namespace tavrel::server
