// A logged-on client link gives its thread back and is served by the poll threads: nothing it
// sends is lost or reordered, a record that waits (a Message for its commit, a logon step)
// holds back its own link and no other, and a stop lets such a record finish.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "server/transport/link_poller.h"
#include "server/transport/worker_threads.h"
#include "tests/server/server_fixture.h"

namespace tavrel::server::test {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::TestPeer;

class PollServedLinksTest : public ServerFixture {
 protected:
  // One poll thread, so that every link shares it: a link that held its thread would hold all.
  explicit PollServedLinksTest(std::size_t staged_total_bytes = LinkLimits{}.staged_total_bytes)
      : ServerFixture({.staged_total_bytes = staged_total_bytes, .unfinished_idle = 300ms, .idle_check = 50ms}, 1) {}
  void SetUp() override { ASSERT_TRUE(ctx_->StartListener(LinkPort::kClient, 0, "127.0.0.1")); }

  static TaggedRecord Record(std::int32_t number, const std::string& text = "body") {
    TaggedRecord record = TaggedRecord::WithMessage(number);
    record.AddString(9, "{CHANNEL}").AddString(103, text);
    return record;
  }

  // A client link, logged on (the recorder authenticates on the logon record), and its session.
  std::unique_ptr<TestPeer> LoggedOn(std::string* session = nullptr) {
    const std::size_t before = SessionsOfKind(kSessionClient).size();
    const std::size_t logons = CallsTo("cInUserLogon");
    auto peer = Connect(LinkPort::kClient);
    if (!peer || !WaitFor([&] { return SessionsOfKind(kSessionClient).size() > before; })) return nullptr;
    if (!peer->SendRecord(TaggedRecord::WithMessage(203), 106) ||
        !WaitFor([&] { return CallsTo("cInUserLogon") > logons; })) {
      return nullptr;
    }
    if (session != nullptr) {
      for (const Call& call : recorder_->Calls())
        if (call.route == "cInUserLogon") *session = call.session_id;
    }
    return peer;
  }

  bool Served(std::size_t links) {
    return WaitFor([&] { return ctx_->workers().Running() == 0 && ctx_->poller().LinkCount() == links; });
  }

  std::size_t CallsTo(const std::string& route) {
    std::size_t count = 0;
    for (const std::string& seen : recorder_->Routes()) count += seen == route ? 1 : 0;
    return count;
  }

  // The records of one session that reached a handler, in order.
  std::vector<std::string> RoutesOf(const std::string& session_id) {
    std::vector<std::string> routes;
    for (const Call& call : recorder_->Calls())
      if (call.session_id == session_id && call.route != "cOutUserConnect") routes.push_back(call.route);
    return routes;
  }

  static bool SendBurst(TestPeer& peer, std::initializer_list<std::int32_t> numbers) {
    Bytes burst;
    for (const std::int32_t number : numbers) {
      for (const Bytes& line : TestPeer::Frame(peer.Envelope(Record(number), 106), 4000).lines) burst += line;
    }
    return peer.SendRaw(burst);
  }
};

TEST_F(PollServedLinksTest, ALoggedOnLinkGivesItsThreadBackAndKeepsItsOrder) {
  auto peer = LoggedOn();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(Served(1)) << "the logged-on link keeps a thread";

  for (int round = 0; round < 2; ++round) {
    const std::size_t before = recorder_->Routes().size();
    ASSERT_TRUE(SendBurst(*peer, {1, 100, 3, 4}));
    ASSERT_TRUE(WaitFor([&] { return recorder_->Routes().size() >= before + 5; }));
    const auto all = recorder_->Routes();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (std::vector<std::string>{"cInJoin", "cInMessage", "cOutStreamEcho queue=1", "cInLeaveAll", "cInStatus"}))
        << "round " << round;
    ASSERT_TRUE(Served(1)) << "round " << round;
  }

  // The peer goes away: the end steps run and the link is gone.
  peer->Close();
  EXPECT_TRUE(WaitForNoLinks());
  EXPECT_EQ(ctx_->poller().LinkCount(), 0u);
  EXPECT_TRUE(SessionsOfKind(kSessionClient).empty());
}

// A Message waits for its stored copy's commit: its link reads nothing further meanwhile, the
// other links on the same poll thread go on, and what followed runs in order once it settles.
TEST_F(PollServedLinksTest, AMessageAwaitingItsCommitHoldsBackOnlyItsOwnLink) {
  recorder_->defer_messages = true;
  std::string session_a, session_b;
  auto a = LoggedOn(&session_a);
  ASSERT_TRUE(a);
  auto b = LoggedOn(&session_b);
  ASSERT_TRUE(b);
  ASSERT_TRUE(Served(2));

  ASSERT_TRUE(SendBurst(*a, {1, 100, 3, 4}));
  ASSERT_TRUE(WaitFor([&] { return recorder_->DeferredMessages() == 1; }));
  ASSERT_TRUE(SendBurst(*b, {4}));
  ASSERT_TRUE(WaitFor([&] { return RoutesOf(session_b).size() == 2; })) << "the other link waited";
  EXPECT_EQ(RoutesOf(session_b), (std::vector<std::string>{"cInUserLogon", "cInStatus"}));
  EXPECT_EQ(RoutesOf(session_a), (std::vector<std::string>{"cInUserLogon", "cInJoin", "cInMessage"}))
      << "records after the Message ran before it settled";

  recorder_->SettleMessage();
  ASSERT_TRUE(WaitFor([&] { return RoutesOf(session_a).size() == 6; }));
  EXPECT_EQ(RoutesOf(session_a), (std::vector<std::string>{"cInUserLogon", "cInJoin", "cInMessage",
                                                           "cOutStreamEcho queue=1", "cInLeaveAll", "cInStatus"}));

  // Refused once settled: no echo, and the link goes on.
  recorder_->accept = false;
  ASSERT_TRUE(SendBurst(*a, {100, 4}));
  ASSERT_TRUE(WaitFor([&] { return recorder_->DeferredMessages() == 1; }));
  recorder_->SettleMessage();
  ASSERT_TRUE(WaitFor([&] { return RoutesOf(session_a).size() == 8; }));
  EXPECT_EQ(RoutesOf(session_a).back(), "cInStatus");
  EXPECT_EQ(RoutesOf(session_a)[6], "cInMessage");
}

// The Messages of one read wait for their commits together; whatever order the commits end in,
// their echoes go in the link's order, and a later record of another kind only after them.
TEST_F(PollServedLinksTest, MessagesReadTogetherWaitTogetherAndEchoInTheirOrder) {
  recorder_->defer_messages = true;
  std::string session;
  auto peer = LoggedOn(&session);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(Served(1));

  Bytes burst;
  for (const TaggedRecord& record : {Record(100, "first"), Record(100, "second"), Record(4)}) {
    for (const Bytes& line : TestPeer::Frame(peer->Envelope(record, 106), 4000).lines) burst += line;
  }
  ASSERT_TRUE(peer->SendRaw(burst));
  ASSERT_TRUE(WaitFor([&] { return recorder_->DeferredMessages() == 2; })) << "the second Message waited for the first";
  EXPECT_EQ(RoutesOf(session), (std::vector<std::string>{"cInUserLogon", "cInMessage", "cInMessage"}));

  recorder_->SettleMessage(1);  // the second's commit ends first
  recorder_->SettleMessage(0);
  ASSERT_TRUE(WaitFor([&] { return RoutesOf(session).size() == 6; }));
  EXPECT_EQ(RoutesOf(session), (std::vector<std::string>{"cInUserLogon", "cInMessage", "cInMessage",
                                                         "cOutStreamEcho queue=1", "cOutStreamEcho queue=1", "cInStatus"}));
  std::vector<std::string> echoed;
  for (const Call& call : recorder_->Calls()) {
    if (call.route != "cOutStreamEcho queue=1") continue;
    echoed.push_back(call.record.find("second") != Bytes::npos ? "second"
                     : call.record.find("first") != Bytes::npos ? "first"
                                                                 : "?");
  }
  EXPECT_EQ(echoed, (std::vector<std::string>{"first", "second"}));
}

// A link reads on while its Messages' commits are under way: every record after them is staged
// in its place, and a Message behind a Join and a LeaveAll goes to the commit being gathered
// (stored for the members the staged Join will add); what the records do and send still runs in
// the link's order, each once the commits before it have ended. A commit that fails amid them
// refuses its Message alone.
TEST_F(PollServedLinksTest, RecordsStagedBehindACommitKeepTheirOrderAndTheirMessagesJoinTheNextCommit) {
  recorder_->defer_messages = true;
  std::string session;
  auto peer = LoggedOn(&session);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(Served(1));

  const auto join = [](const std::string& channel) {
    TaggedRecord record = TaggedRecord::WithMessage(1);
    record.AddString(9, channel).AddString(10, "{A}").AddString(10, "{B}");
    return record;
  };
  const auto message = [](const std::string& channel, const std::string& text) {
    TaggedRecord record = TaggedRecord::WithMessage(100);
    record.AddString(9, channel).AddString(103, text);
    return record;
  };
  const auto leave_all = [](const std::string& channel) {
    TaggedRecord record = TaggedRecord::WithMessage(3);
    record.AddString(9, channel);
    return record;
  };
  // Sent one read after another, as a client's window would.
  for (const std::string n : {"1", "2", "3"}) {
    Bytes triple;
    for (const TaggedRecord& record : {join("{C" + n + "}"), message("{C" + n + "}", "m" + n), leave_all("{C" + n + "}")})
      for (const Bytes& line : TestPeer::Frame(peer->Envelope(record, 106), 4000).lines) triple += line;
    ASSERT_TRUE(peer->SendRaw(triple));
  }
  ASSERT_TRUE(peer->SendRecord(Record(4), 106));
  ASSERT_TRUE(WaitFor([&] { return recorder_->DeferredMessages() == 3; }))
      << "the Messages behind a LeaveAll waited for the first commit";
  EXPECT_EQ(RoutesOf(session), (std::vector<std::string>{"cInUserLogon", "cInJoin", "cInMessage", "cInMessage", "cInMessage"}))
      << "a staged record ran before the commit ahead of it ended";
  const std::vector<StagedMembers> staged = recorder_->StagedSeen();
  ASSERT_EQ(staged.size(), 3u);
  EXPECT_TRUE(staged[0].empty());
  for (std::size_t i = 1; i < 3; ++i) {
    std::vector<std::string> members;
    for (const StagedMember& change : staged[i])
      if (change.channel_id == "{C" + std::to_string(i + 1) + "}" && change.joins) members.push_back(change.uid);
    EXPECT_EQ(members, (std::vector<std::string>{"{A}", "{B}"})) << "message " << i + 1;
  }

  // The last commit ends first and the second one fails: nothing runs before the first has
  // ended, then everything in order, the failed Message not relayed.
  recorder_->SettleMessage(2);
  recorder_->SettleMessage(1, false);
  ASSERT_TRUE(WaitFor([&] { return recorder_->DeferredMessages() == 1; }));
  EXPECT_EQ(RoutesOf(session).size(), 5u);
  recorder_->SettleMessage(0);
  ASSERT_TRUE(WaitFor([&] { return RoutesOf(session).size() == 13; }));
  EXPECT_EQ(RoutesOf(session),
            (std::vector<std::string>{"cInUserLogon", "cInJoin", "cInMessage", "cInMessage", "cInMessage",
                                      "cOutStreamEcho queue=1", "cInLeaveAll", "cInJoin", "cInLeaveAll", "cInJoin",
                                      "cOutStreamEcho queue=1", "cInLeaveAll", "cInStatus"}));
  std::vector<std::string> echoed;
  for (const Call& call : recorder_->Calls()) {
    if (call.route == "cOutStreamEcho queue=1") echoed.push_back(call.record.find("m3") != Bytes::npos ? "m3" : "m1");
  }
  EXPECT_EQ(echoed, (std::vector<std::string>{"m1", "m3"}));
  EXPECT_TRUE(Served(1));
}

// A disk that does not keep up slows the link's reading: what it stages stays bounded while its
// commits wait, and everything arrives in order once they end.
TEST_F(PollServedLinksTest, ALinkWhoseCommitsWaitStagesABoundedAmountAndReadsOnAsTheyEnd) {
  recorder_->defer_messages = true;
  std::string session;
  auto peer = LoggedOn(&session);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(Served(1));
  const auto socket = ctx_->sessions().cGetSessionSocket(session);
  ASSERT_TRUE(socket);

  // Far more than the socket buffers and the link's bound hold together.
  constexpr int kMessages = 3000;
  Bytes burst;
  for (int i = 0; i < kMessages; ++i) {
    for (const std::int32_t number : {1, 100, 3}) {
      for (const Bytes& line : TestPeer::Frame(peer->Envelope(Record(number, "n" + std::to_string(i) + "."), 106), 4000).lines)
        burst += line;
    }
  }
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    peer->SendRaw(burst);
    sent = true;
  });
  const auto unread = [&] {
    int bytes = 0;
    return ::ioctl(socket->fd(), FIONREAD, &bytes) == 0 ? bytes : 0;
  };
  // The link stops reading while its Messages wait: bytes stay in the socket and what the link
  // has taken is bounded.
  constexpr std::size_t kBound = 400;
  const bool stopped = WaitFor([&] { return recorder_->DeferredMessages() > 0 && unread() > 0; });
  if (!stopped) {
    peer->Close();
    sender.join();
  }
  ASSERT_TRUE(stopped) << recorder_->DeferredMessages() << " deferred, " << unread() << " unread, sent " << sent;
  EXPECT_LE(recorder_->DeferredMessages(), kBound);

  std::size_t echoes = 0;
  while (echoes < kMessages) {
    const std::size_t waiting = recorder_->DeferredMessages();
    ASSERT_LE(waiting, kBound) << "after " << echoes << " echoes";
    for (std::size_t i = 0; i < waiting; ++i) recorder_->SettleMessage();
    const std::size_t before = echoes;
    ASSERT_TRUE(WaitFor([&] {
      echoes = CallsTo("cOutStreamEcho queue=1");
      return echoes > before || recorder_->DeferredMessages() > 0;
    })) << echoes << " of " << kMessages;
    echoes = CallsTo("cOutStreamEcho queue=1");
  }
  sender.join();
  int expected = 0;
  for (const Call& call : recorder_->Calls()) {
    if (call.route != "cOutStreamEcho queue=1") continue;
    ASSERT_NE(call.record.find("n" + std::to_string(expected) + "."), Bytes::npos) << "echo " << expected;
    ++expected;
  }
  EXPECT_EQ(expected, kMessages);
}

class StagingBudgetLinksTest : public PollServedLinksTest {
 protected:
  static constexpr std::size_t kBudget = 64u << 10;
  StagingBudgetLinksTest() : PollServedLinksTest(kBudget) {}
};

// What all links stage together is bounded, not only each link's part: past the budget every link
// stops reading (its bytes wait in its socket) and each reads on in its turn as commits end. No
// link is dropped or passed over, and each keeps its order.
TEST_F(StagingBudgetLinksTest, LinksPastTheBudgetStopReadingAndEachGoesOnInItsTurn) {
  recorder_->defer_messages = true;
  constexpr int kLinks = 4;
  constexpr int kMessages = 1000;
  std::vector<std::unique_ptr<TestPeer>> peers;
  std::vector<std::string> sessions(kLinks);
  for (int i = 0; i < kLinks; ++i) {
    peers.push_back(LoggedOn(&sessions[static_cast<std::size_t>(i)]));
    ASSERT_TRUE(peers.back());
  }
  auto idle = LoggedOn();
  ASSERT_TRUE(idle);
  ASSERT_TRUE(Served(kLinks + 1));
  const auto text = [](int link, int message) { return "L" + std::to_string(link) + "n" + std::to_string(message) + "."; };
  std::vector<std::thread> senders;
  for (int i = 0; i < kLinks; ++i) {
    Bytes burst;
    for (int m = 0; m < kMessages; ++m) {
      for (const Bytes& line : TestPeer::Frame(peers[static_cast<std::size_t>(i)]->Envelope(Record(100, text(i, m)), 106), 4000).lines)
        burst += line;
    }
    senders.emplace_back([&peer = *peers[static_cast<std::size_t>(i)], burst = std::move(burst)] { peer.SendRaw(burst); });
  }
  // Each link alone would stage far more (a thousand records): the first read fills the budget
  // and every link then waits for its turn.
  const bool waiting = WaitFor([&] { return ctx_->intake().staging_waits() == kLinks; });
  if (!waiting) {
    for (auto& peer : peers) peer->Close();
  }
  ASSERT_TRUE(waiting) << ctx_->intake().staging_waits() << " waiting, " << ctx_->intake().staged_bytes() << " bytes staged";
  EXPECT_TRUE(WaitFor([&] {
    const auto lines = LogTexts();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("Records the logged-on links have staged fill the server's budget (");
    });
  }));
  // A link that hangs up meanwhile ends at once: its end waits for no turn.
  idle->Close();
  EXPECT_TRUE(WaitFor([&] { return ctx_->poller().LinkCount() == static_cast<std::size_t>(kLinks); }));

  // One read of a link past what the budget leaves: the records of a read (8 KiB of small ones
  // cost some 130 KiB as counted), once for the read that filled it and once for a turn's.
  constexpr std::size_t kBound = kBudget + 2 * (160u << 10);
  const auto echoes = [&] {
    std::vector<int> counts(kLinks, 0);
    for (const Call& call : recorder_->Calls()) {
      if (call.route != "cOutStreamEcho queue=1") continue;
      for (int i = 0; i < kLinks; ++i) counts[static_cast<std::size_t>(i)] += call.session_id == sessions[static_cast<std::size_t>(i)] ? 1 : 0;
    }
    return counts;
  };
  std::size_t most = 0;
  int total = 0;
  bool first_done = false;
  while (total < kLinks * kMessages) {
    most = std::max(most, ctx_->intake().staged_bytes());
    ASSERT_LE(ctx_->intake().staged_bytes(), kBound) << "after " << total << " echoes";
    for (std::size_t n = recorder_->DeferredMessages(); n > 0; --n) recorder_->SettleMessage();
    const int before = total;
    std::vector<int> counts;
    ASSERT_TRUE(WaitFor([&] {
      counts = echoes();
      total = std::accumulate(counts.begin(), counts.end(), 0);
      return total > before || recorder_->DeferredMessages() > 0;
    }, 60s)) << total << " of " << kLinks * kMessages;  // a turn can take seconds on a loaded sanitizer run
    // Turns go round: by the time one link has had all its records handled, each has had some.
    if (!first_done && *std::max_element(counts.begin(), counts.end()) == kMessages) {
      first_done = true;
      EXPECT_GT(*std::min_element(counts.begin(), counts.end()), 0) << "a link was passed over";
    }
  }
  for (auto& sender : senders) sender.join();
  std::cout << "FIGURES: " << kLinks << " links past a budget of " << kBudget << " bytes staged at most " << most
            << " bytes" << std::endl;
  std::vector<int> next(kLinks, 0);
  for (const Call& call : recorder_->Calls()) {
    if (call.route != "cOutStreamEcho queue=1") continue;
    const auto at = std::find(sessions.begin(), sessions.end(), call.session_id);
    ASSERT_NE(at, sessions.end());
    const int link = static_cast<int>(at - sessions.begin());
    ASSERT_NE(call.record.find(text(link, next[static_cast<std::size_t>(link)])), Bytes::npos) << "link " << link;
    ++next[static_cast<std::size_t>(link)];
  }
  EXPECT_EQ(next, std::vector<int>(kLinks, kMessages));
  EXPECT_EQ(ctx_->intake().staged_bytes(), 0u);
  EXPECT_EQ(ctx_->intake().staging_waits(), 0u);
  EXPECT_EQ(ctx_->poller().LinkCount(), static_cast<std::size_t>(kLinks)) << "a link was dropped";
}

// A stop reads no more and waits only for the links whose records wait: those that waited for
// their turn hold nothing read, and wait no longer.
TEST_F(StagingBudgetLinksTest, AStopWaitsOnlyForTheLinksWhoseRecordsWait) {
  recorder_->defer_messages = true;
  constexpr int kLinks = 3;
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < kLinks; ++i) {
    peers.push_back(LoggedOn());
    ASSERT_TRUE(peers.back());
  }
  ASSERT_TRUE(Served(kLinks));
  std::vector<std::thread> senders;
  for (auto& peer : peers) {
    Bytes burst;
    for (int m = 0; m < 500; ++m) {
      for (const Bytes& line : TestPeer::Frame(peer->Envelope(Record(100, "m" + std::to_string(m)), 106), 4000).lines) burst += line;
    }
    senders.emplace_back([&peer = *peer, burst = std::move(burst)] { peer.SendRaw(burst); });
  }
  // The first link read fills the budget: only its records wait for their commits.
  const bool waiting = WaitFor([&] { return ctx_->intake().staging_waits() == kLinks; });
  if (!waiting) {
    for (auto& peer : peers) peer->Close();
  }
  ASSERT_TRUE(waiting);
  EXPECT_EQ(ctx_->StopReading(1s), 1u);

  const std::size_t read = CallsTo("cInMessage");
  while (recorder_->DeferredMessages() > 0) recorder_->SettleMessage();
  EXPECT_TRUE(WaitFor([&] { return CallsTo("cOutStreamEcho queue=1") == read; })) << "of " << read << " read";
  for (auto& peer : peers) peer->Close();
  for (auto& sender : senders) sender.join();
}

// A link is read at most a bound a round and told of new bytes only as they come: what it had
// waiting beyond the bound is still read, though nothing more comes.
TEST_F(PollServedLinksTest, BytesWaitingBeyondOneRoundsReadAreReadWithoutMoreComing) {
  std::string session;
  auto peer = LoggedOn(&session);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(Served(1));
  const std::size_t before = CallsTo("cInStatus");

  constexpr std::size_t kRecords = 4000;  // some 600 KB: several rounds' reads
  Bytes burst;
  for (std::size_t i = 0; i < kRecords; ++i) {
    for (const Bytes& line : TestPeer::Frame(peer->Envelope(Record(4, std::string(100, 'x')), 106), 4000).lines)
      burst += line;
  }
  ASSERT_GT(burst.size(), 256u << 10);
  ASSERT_TRUE(peer->SendRaw(burst));
  EXPECT_TRUE(WaitFor([&] { return CallsTo("cInStatus") == before + kRecords; }))
      << CallsTo("cInStatus") - before << " of " << kRecords << " records handled";
}

// The logon steps may wait for seconds; they run on a thread of their own.
TEST_F(PollServedLinksTest, ALogonStepThatWaitsHoldsBackOnlyItsOwnLink) {
  auto a = LoggedOn();
  ASSERT_TRUE(a);
  auto b = LoggedOn();
  ASSERT_TRUE(b);
  ASSERT_TRUE(Served(2));
  const std::size_t logons = CallsTo("cInUserLogon");

  recorder_->hold_logon = true;
  ASSERT_TRUE(SendBurst(*a, {203, 4}));
  ASSERT_TRUE(WaitFor([&] { return CallsTo("cInUserLogon") == logons + 1; }));
  ASSERT_TRUE(SendBurst(*b, {4}));
  EXPECT_TRUE(WaitFor([&] { return CallsTo("cInStatus") == 1; })) << "the other link waited for the logon step";
  EXPECT_EQ(CallsTo("cInStatus"), 1u) << "the held link's next record ran before its logon step ended";

  recorder_->hold_logon = false;
  EXPECT_TRUE(WaitFor([&] { return CallsTo("cInStatus") == 2; }));
  EXPECT_TRUE(Served(2));
}

// A link that pauses for a logon step with bytes still in its socket reads them once it goes
// on, though nothing more comes meanwhile.
TEST_F(PollServedLinksTest, ALinkPausedWithBytesLeftReadsThemWhenItGoesOn) {
  auto peer = LoggedOn();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(Served(1));
  const std::size_t logons = CallsTo("cInUserLogon");

  recorder_->hold_logon = true;
  constexpr std::size_t kRecords = 150;  // beyond one read, within what the socket holds: one arrival
  Bytes burst;
  for (const Bytes& line : TestPeer::Frame(peer->Envelope(Record(203), 106), 4000).lines) burst += line;
  for (std::size_t i = 0; i < kRecords; ++i) {
    for (const Bytes& line : TestPeer::Frame(peer->Envelope(Record(4, std::string(100, 'x')), 106), 4000).lines)
      burst += line;
  }
  ASSERT_TRUE(peer->SendRaw(burst));
  ASSERT_TRUE(WaitFor([&] { return CallsTo("cInUserLogon") == logons + 1; }));
  recorder_->hold_logon = false;
  EXPECT_TRUE(WaitFor([&] { return CallsTo("cInStatus") == kRecords; }))
      << CallsTo("cInStatus") << " of " << kRecords << " records handled";
}

// A peer's last record and its end arrive together, before the poll thread looks: the record is
// handled and the end is still seen, though nothing arrives after it.
TEST_F(PollServedLinksTest, ALastRecordThatArrivesWithItsLinksEndIsReadAndTheEndSeen) {
  constexpr std::size_t kLinks = 40;
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (std::size_t i = 0; i < kLinks; ++i) {
    peers.push_back(LoggedOn());
    ASSERT_TRUE(peers.back());
  }
  ASSERT_TRUE(Served(kLinks));
  const std::size_t before = CallsTo("cInStatus");
  // One after another as fast as they go: the single poll thread finds most ends already there.
  for (auto& peer : peers) {
    ASSERT_TRUE(SendBurst(*peer, {4}));
    peer->Close();
  }
  EXPECT_TRUE(WaitFor([&] { return CallsTo("cInStatus") == before + kLinks; }))
      << CallsTo("cInStatus") - before << " of " << kLinks << " last records handled";
  EXPECT_TRUE(WaitForNoLinks()) << ctx_->poller().LinkCount() << " of " << kLinks << " ended links still served";
}

TEST_F(PollServedLinksTest, StopEndsServedLinksAndLetsAWaitingMessageSettle) {
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(LoggedOn());
    ASSERT_TRUE(peers.back());
  }
  ASSERT_TRUE(Served(3));
  recorder_->defer_messages = true;
  ASSERT_TRUE(SendBurst(*peers.front(), {1, 100}));
  ASSERT_TRUE(WaitFor([&] { return recorder_->DeferredMessages() == 1; }));

  // The commit ends while the server stops: the message is still relayed.
  std::thread stop([&] { ctx_->Stop(); });
  ASSERT_TRUE(WaitFor([&] { return ctx_->ShuttingDown(); }));
  recorder_->SettleMessage();
  stop.join();
  EXPECT_TRUE(recorder_->Saw("cOutStreamEcho queue=1"));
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
  };
  LinkPoller poller(1, 50ms);
  poller.Stop();
  EXPECT_TRUE(poller.Adopt(std::make_unique<Link>()));
  EXPECT_EQ(poller.LinkCount(), 0u);
}

}  // namespace
}  // namespace tavrel::server::test
