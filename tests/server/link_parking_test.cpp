// A logged-on client link that falls silent gives its thread back and is watched by the poller
// until it speaks again; nothing it sends is lost, reordered or delayed past its wake-up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/link_poller.h"
#include "server/worker_threads.h"
#include "tests/server/server_fixture.h"

namespace tavrel::server::test {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::TestPeer;

class LinkParkingTest : public ServerFixture {
 protected:
  LinkParkingTest() : ServerFixture({.unfinished_idle = 300ms, .idle_check = 50ms, .park_after = 100ms}) {}
  void SetUp() override { ASSERT_TRUE(ctx_->StartListener(LinkPort::kClient, 0, "127.0.0.1")); }

  static TaggedRecord Record(std::int32_t number, const std::string& text = "body") {
    TaggedRecord record = TaggedRecord::WithMessage(number);
    record.AddString(9, "{CHANNEL}").AddString(103, text);
    return record;
  }

  // A client link, logged on (the recorder authenticates on the logon record).
  std::unique_ptr<TestPeer> LoggedOn() {
    const std::size_t before = SessionsOfKind(kSessionClient).size();
    auto peer = Connect(LinkPort::kClient);
    if (!peer || !WaitFor([&] { return SessionsOfKind(kSessionClient).size() > before; })) return nullptr;
    if (!peer->SendRecord(TaggedRecord::WithMessage(203), 106) || !recorder_->WaitForRoute("cInUserLogon")) {
      return nullptr;
    }
    return peer;
  }

  bool Parked(std::size_t links) {
    return WaitFor([&] { return ctx_->workers().Running() == 0 && ctx_->poller().LinkCount() == links; });
  }

  std::vector<std::string> RoutesAfter(std::size_t first) {
    const auto all = recorder_->Routes();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
  }
};

TEST_F(LinkParkingTest, ASilentLinkParksAndWakesWithItsRecordsInOrder) {
  auto peer = LoggedOn();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(Parked(1)) << "the logged-on link keeps a thread while silent";

  // Woken more than once, each time with a burst whose records keep their order.
  for (int round = 0; round < 2; ++round) {
    const std::size_t before = recorder_->Routes().size();
    Bytes burst;
    for (const std::int32_t number : {1, 100, 3, 4}) {
      for (const Bytes& line : TestPeer::Frame(peer->Envelope(Record(number), 106), 4000).lines) burst += line;
    }
    ASSERT_TRUE(peer->SendRaw(burst));
    ASSERT_TRUE(recorder_->WaitForRoute("cInStatus"));
    ASSERT_TRUE(WaitFor([&] { return RoutesAfter(before).size() >= 5; }));
    EXPECT_EQ(RoutesAfter(before),
              (std::vector<std::string>{"cInJoin", "cInMessage", "cOutStreamEcho queue=1", "cInLeaveAll", "cInStatus"}))
        << "round " << round;
    ASSERT_TRUE(Parked(1)) << "round " << round;
  }

  // The peer goes away while parked: the end steps run and the link is gone.
  peer->Close();
  EXPECT_TRUE(WaitForNoLinks());
  EXPECT_EQ(ctx_->poller().LinkCount(), 0u);
  EXPECT_TRUE(SessionsOfKind(kSessionClient).empty());
}

TEST_F(LinkParkingTest, StopEndsParkedLinks) {
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(LoggedOn());
    ASSERT_TRUE(peers.back());
  }
  ASSERT_TRUE(Parked(3));
  ctx_->Stop();
  EXPECT_EQ(ctx_->poller().LinkCount(), 0u);
  EXPECT_EQ(ctx_->workers().Running(), 0u);
  for (auto& peer : peers) EXPECT_TRUE(peer->WaitClosed());
}

// A link the poller refuses is handed back, so that its thread can go on serving it.
TEST(LinkPoller, RefusesLinksOnceStopped) {
  struct Link final : PolledLink {
    int fd() const override { return -1; }
    std::size_t ReadSize() const override { return 1; }
    PollStep OnBytes(ByteView) override { return PollStep::kKeep; }
    void OnSweep(std::chrono::steady_clock::time_point) override {}
    void OnEnd() override {}
    void OnReleased(std::unique_ptr<PolledLink>) override {}
  };
  LinkPoller poller(1, 50ms);
  poller.Stop();
  EXPECT_TRUE(poller.Adopt(std::make_unique<Link>()));
  EXPECT_EQ(poller.LinkCount(), 0u);
}

}  // namespace
}  // namespace tavrel::server::test
