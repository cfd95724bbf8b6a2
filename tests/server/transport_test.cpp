#include "server/transport/transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "protocol/line_framing.h"
#include "protocol/unique_id.h"
#include "server/base/connection.h"
#include "server/base/server_codec.h"
#include "tests/server/server_fixture.h"

namespace tavrel::server::test {
namespace {

using tavrel::testing::TestPeer;

class TransportTest : public ServerFixture {
 protected:
  // A session of the kind whose link is one end of a socketpair; the peer holds the other.
  std::unique_ptr<TestPeer> AddLinkedSession(const std::string& id, int kind = kSessionClient,
                                             std::shared_ptr<Connection>* link = nullptr) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto connection = ctx_->transport().MakeConnection(fds[0], "127.0.0.1", 4000);
    {
      auto lock = ctx_->sessions().Lock();
      TSession* s = ctx_->sessions().cAddSession(id);
      s->Kind = kind;
      s->ServerThread = connection;
      s->Connected = s->Active = true;
    }
    if (link != nullptr) *link = connection;
    return TestPeer::Adopt(fds[1]);
  }

  Transport& transport() { return ctx_->transport(); }

  // Runs `work` as part of a round of one of the server's poll threads, and returns once that
  // round has ended.
  void InPollRound(const std::function<void()>& work) {
    if (!round_home_) {
      struct Idle final : PolledLink {
        Idle(int fd, std::promise<PollHome>& adopted) : fd_(fd), adopted_(adopted) {}
        ~Idle() override { ::close(fd_); }
        int fd() const override { return fd_; }
        std::size_t ReadSize() const override { return 1; }
        PollStep OnBytes(ByteView) override { return PollStep::kKeep; }
        void OnSweep(std::chrono::steady_clock::time_point) override {}
        void OnEnd() override {}
        void OnAdopted(const PollHome& home) override { adopted_.set_value(home); }
        int fd_;
        std::promise<PollHome>& adopted_;
      };
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      idle_peer_ = TestPeer::Adopt(fds[1]);
      std::promise<PollHome> adopted;
      ASSERT_FALSE(ctx_->poller().Adopt(std::make_unique<Idle>(fds[0], adopted)));
      round_home_ = adopted.get_future().get();
    }
    std::promise<void> ended;
    ASSERT_TRUE(round_home_->Run([&](PolledLink*) {
      work();
      LinkPoller::AtRoundEnd([&] { ended.set_value(); });
      return PollStep::kKeep;
    }));
    ended.get_future().wait();
  }

  std::optional<PollHome> round_home_;
  std::unique_ptr<TestPeer> idle_peer_;
};

TEST_F(TransportTest, ChunkLinesAtThePacketSizeBoundary) {
  struct Case {
    std::size_t size;
    std::size_t lines;
  };
  for (const Case c : {Case{8128, 2}, Case{8129, 3}, Case{1, 2}}) {
    const Bytes enveloped(c.size, 'z');
    const SharedPacket packet = transport().cOutStreamToStrings(enveloped, "", true, 0);
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->line_count(), c.lines) << c.size;
    const std::string id(packet->line(0).substr(0, 38));
    EXPECT_TRUE(IsStrictUniqueID(id));
    EXPECT_EQ(packet->line(c.lines - 1), id + "EOL");
    Bytes joined;
    for (std::size_t i = 0; i + 1 < c.lines; ++i) {
      ByteView line = packet->line(i);
      ASSERT_EQ(line.substr(0, 38), id);
      ASSERT_EQ(line.substr(line.size() - 3), "EOL");
      joined.append(line.substr(38, line.size() - 41));
    }
    EXPECT_EQ(joined, enveloped);
  }
  EXPECT_EQ(transport().cOutStreamToStrings("", "", true, 0)->line_count(), 0u);
}

TEST_F(TransportTest, AChunkHoldingEolIsCutAfterItsFirstLetter) {
  Bytes enveloped(8128, 'a');
  enveloped.replace(100, 3, "EOL");
  const SharedPacket packet = transport().cOutStreamToStrings(enveloped, "", true, 0);
  ASSERT_EQ(packet->line_count(), 3u);
  EXPECT_EQ(packet->line(0).size(), 38u + 101 + 3);
  EXPECT_EQ(packet->line(1).substr(38, 2), "OL");
}

TEST_F(TransportTest, ASmallPacketSizeIsClampedToOneByteChunks) {
  ctx_->settings().TCPPacketSize = 10;
  const SharedPacket packet = transport().cOutStreamToStrings("abc", "", true, 0);
  ASSERT_EQ(packet->line_count(), 4u);
  EXPECT_EQ(packet->line(1).substr(38), "bEOL");
}

TEST_F(TransportTest, RecordIsEnvelopedAndArrivesWhole) {
  auto peer = AddLinkedSession("s");
  TaggedRecord record = TaggedRecord::WithMessage(100);
  record.AddString(9, "{C}").AddStream(20, Bytes(30000, 'q') + "EOL" + Bytes(100, 'r'));
  ASSERT_TRUE(transport().cOutStreamSession(record.bytes(), "s", false, 106, 100));
  const auto received = peer->ReadRecord();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->bytes(), record.bytes());
  // Code 106 enciphers alike every time, so the same cut gives the count of the traffic.
  const SharedPacket again = transport().cOutStreamToStrings(record.bytes(), "s", false, 106);
  ASSERT_GE(again->line_count(), 5u);
  const std::int64_t expected =
      static_cast<std::int64_t>(record.size() + 16 + again->line_count() * (38 + 3 + 2));
  EXPECT_EQ(again->QueueBytes(), expected);
  auto lock = ctx_->sessions().Lock();
  const TSession* s = ctx_->sessions().cSearchSession("s");
  EXPECT_EQ(s->BytesTotal, expected);
  EXPECT_EQ(s->MessageBytes, expected);
}

TEST_F(TransportTest, OnePacketFramedOnceGoesToManySessions) {
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(AddLinkedSession("s" + std::to_string(i)));
  TaggedRecord record = TaggedRecord::WithMessage(905);
  record.AddString(9, "{C}").AddStream(1, Bytes(50000, 'm'));
  const SharedPacket packet = transport().cOutStreamToStrings(record.bytes(), "", false, 106);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(transport().cOutStreamSession(packet, "s" + std::to_string(i), 905));
  for (auto& peer : peers) {
    const auto received = peer->ReadRecord();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->bytes(), record.bytes());
  }
}

TEST_F(TransportTest, NoLinkMeansNothingSentAndSuccess) {
  {
    auto lock = ctx_->sessions().Lock();
    ctx_->sessions().cAddSession("offline")->Kind = kSessionClient;
  }
  EXPECT_TRUE(transport().cOutStreamSession(TaggedRecord::WithMessage(4).bytes(), "offline", false, 106, 4));
  EXPECT_TRUE(transport().cOutStreamSession(TaggedRecord::WithMessage(4).bytes(), "unknown", false, 106, 4));
  EXPECT_EQ(transport().SendThreadCount(), 0u);
}

TEST_F(TransportTest, ARecordThatCannotBeEncipheredIsNotSent) {
  auto peer = AddLinkedSession("s");
  EXPECT_FALSE(transport().cOutStreamSession(TaggedRecord::WithMessage(207).bytes(), "s", false, 101, 207));
  EXPECT_EQ(transport().SendThreadCount(), 0u);
  EXPECT_TRUE(Logged("Exception: [The record could not be enciphered with cipher code 101] cEncryptNetSum"));
  transport().cOutSessionAck("s");
  const auto received = peer->ReadRecord();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->MessageNumber(), 5) << "the refused record left nothing on the link";
}

TEST_F(TransportTest, ASendThreadWhoseWriteFailsClosesTheLinkAndLeavesTheRegistry) {
  std::shared_ptr<Connection> link;
  auto peer = AddLinkedSession("s", kSessionClient, &link);
  transport().cOutSessionAck("s");
  ASSERT_TRUE(peer->ReadRecord());
  EXPECT_EQ(transport().SendThreadCount(), 1u);
  peer->Close();
  ASSERT_TRUE(WaitFor([&] {
    transport().cOutSessionAck("s");
    return transport().SendThreadCount() == 0 && !link->connected();
  }));
  EXPECT_TRUE(WaitFor([&] { return ctx_->workers().Running() == 0; }));
}

TEST_F(TransportTest, ANewLinkOnAReusedDescriptorGetsItsOwnSendThread) {
  std::shared_ptr<Connection> first;
  auto first_peer = AddLinkedSession("first", kSessionClient, &first);
  transport().cOutSessionAck("first");
  ASSERT_TRUE(first_peer->ReadRecord());
  const int reused_fd = first->fd();
  first_peer->Close();
  ASSERT_TRUE(WaitFor([&] {
    transport().cOutSessionAck("first");
    return transport().SendThreadCount() == 0;
  }));
  ASSERT_TRUE(WaitFor([&] { return ctx_->workers().Running() == 0; }));
  ctx_->workers().ReapEnded();
  ctx_->sessions().cDeleteSession("first");
  first.reset();  // the descriptor is free now

  std::shared_ptr<Connection> second;
  auto second_peer = AddLinkedSession("second", kSessionClient, &second);
  if (second->fd() != reused_fd) GTEST_SKIP() << "the system did not hand out the same descriptor";
  transport().cOutSessionAck("second");
  const auto received = second_peer->ReadRecord();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->MessageNumber(), 5);
}

TEST_F(TransportTest, DeleteSocketThreadStopsAndForgetsIt) {
  auto peer = AddLinkedSession("s");
  transport().cOutSessionAck("s");
  ASSERT_TRUE(peer->ReadRecord());
  transport().cDeleteSocketThread("s");
  EXPECT_EQ(transport().SendThreadCount(), 0u);
  EXPECT_TRUE(WaitFor([&] { return ctx_->workers().Running() == 0; }));
  transport().cOutSessionAck("s");  // a later line starts a new thread
  EXPECT_TRUE(peer->ReadRecord());
  EXPECT_EQ(transport().SendThreadCount(), 1u);
}

// A client whose peer stops reading: with the size limit on, what the server holds for it
// stays at the limit (plus the one line that crossed it), whatever is sent; the congestion
// trace names the user once the oldest line has aged.
TEST_F(TransportTest, SlowPeerKeepsTheQueueWithinTheSizeLimitAndIsTraced) {
  fake_now_ = 1'000'000;
  ctx_->settings().Trace = true;
  ctx_->settings().AbortSize = true;
  ctx_->settings().AbortSizeThreshold = 100'000;
  ASSERT_TRUE(ctx_->StartListener(LinkPort::kClient, 0, "127.0.0.1"));
  auto peer = TestPeer::Connect("127.0.0.1", ctx_->ListenerPort(LinkPort::kClient), 4096);
  ASSERT_TRUE(peer);
  const std::string sid = WaitForSession(kSessionClient);
  {
    auto lock = ctx_->sessions().Lock();
    ctx_->sessions().cSearchSession(sid)->UID = "U1";
  }
  // A fixed, small send buffer on the server's side too, so the kernel cannot take the
  // queue over by growing its buffer.
  const int send_buffer = 8192;
  ASSERT_EQ(::setsockopt(ctx_->sessions().cGetSessionSocket(sid)->fd(), SOL_SOCKET, SO_SNDBUF, &send_buffer,
                         sizeof send_buffer),
            0);
  recorder_->SetUser({"U1", "Alice", 1, sid});
  recorder_->SetUserIP("U1", "10.0.0.7");

  TaggedRecord record = TaggedRecord::WithMessage(100);
  record.AddString(9, "{C}").AddStream(20, Bytes(64 * 1024, 'b'));
  const std::int64_t max_line = 38 + 8128 + 3 + 2;
  std::int64_t high = 0;
  bool dropping = false;
  for (int i = 0; i < 2000 && !dropping; ++i) {
    ASSERT_TRUE(ctx_->transport().cOutStreamSession(record.bytes(), sid, false, 106, 100));
    high = std::max(high, ctx_->transport().QueuedBytes(sid));
    dropping = Logged("TRACE: Abort session queue size exceeded [100000] 100 " + sid);
  }
  ASSERT_TRUE(dropping) << "the peer never stalled the send thread";
  for (int i = 0; i < 50; ++i) {
    ctx_->transport().cOutStreamSession(record.bytes(), sid, false, 106, 100);
    high = std::max(high, ctx_->transport().QueuedBytes(sid));
  }
  EXPECT_LE(high, 100'000 + max_line);
  EXPECT_LE(ctx_->transport().QueuedBytesAll(), 100'000 + max_line);

  fake_now_ = 1'000'000 + 3'500;
  ctx_->transport().cOutStreamSession(record.bytes(), sid, false, 106, 100);
  EXPECT_TRUE(Logged("TRACE: Network congestion delay of [3] seconds detected in route to Alice on network (10.0.0.7)"));
  const auto count_congestion = [&] {
    int n = 0;
    for (const auto& t : LogTexts()) n += t.rfind("TRACE: Network congestion delay", 0) == 0;
    return n;
  };
  ctx_->transport().cOutStreamSession(record.bytes(), sid, false, 106, 100);
  EXPECT_EQ(count_congestion(), 1) << "the same digit is traced once";
}

TEST_F(TransportTest, QueueAgeLimitDropsNewLinesWhileTheOldestIsTooOld) {
  fake_now_ = 50'000;
  ctx_->settings().AbortTime = true;
  ctx_->settings().AbortTimeThreshold = 5;
  ctx_->settings().Trace = true;
  std::shared_ptr<Connection> link;
  auto peer = AddLinkedSession("s", kSessionConsole, &link);  // never read: the queue stays
  TaggedRecord big = TaggedRecord::WithMessage(801);
  big.AddStream(1, Bytes(256 * 1024, 'c'));
  // Far more than the socket buffers hold: the queue's oldest lines cannot leave.
  ASSERT_TRUE(WaitFor([&] {
    transport().cOutStreamSession(big.bytes(), "s", false, 106, 801);
    return transport().QueuedBytes("s") > 512 * 1024;
  }));
  const auto aborts = [&] {
    int n = 0;
    for (const auto& t : LogTexts()) n += t == "TRACE: Abort session queue time exceeded [5] 5 s";
    return n;
  };
  fake_now_ = 50'000 + 6'000;
  const std::int64_t before = transport().QueuedBytes("s");
  transport().cOutSessionAck("s");
  EXPECT_LE(transport().QueuedBytes("s"), before);
  EXPECT_EQ(aborts(), 2) << "both lines of the record are refused";
  for (const auto& t : LogTexts()) EXPECT_EQ(t.find("congestion"), std::string::npos) << "consoles are not traced";

  fake_now_ = 50'000 + 5'999;  // 5 seconds old: not above the limit
  transport().cOutSessionAck("s");
  EXPECT_EQ(aborts(), 2);
}

TEST_F(TransportTest, LinkUpTestsByKind) {
  std::shared_ptr<Connection> link;
  auto peer = AddLinkedSession("client", kSessionClient, &link);
  EXPECT_FALSE(transport().cOutSession("client")) << "not security-acknowledged yet";
  {
    auto lock = ctx_->sessions().Lock();
    ctx_->sessions().cSearchSession("client")->SecurityAck = true;
    ctx_->sessions().cAddSession("pipe")->Kind = kSessionOutgoingPipe;
  }
  EXPECT_TRUE(transport().cOutSession("client"));
  EXPECT_EQ(transport().cGetSessionIP("client"), "127.0.0.1");
  EXPECT_FALSE(transport().cOutSession("pipe"));
  EXPECT_FALSE(transport().cOutSession("unknown"));
  link->Disconnect();
  EXPECT_FALSE(transport().cOutSession("client"));
}

// An idle link takes a record at once from the handing thread, so no send thread is made. A
// record larger than the socket takes is finished by a send thread, starting with the rest of
// the line the socket cut, and what is handed later follows it.
TEST_F(TransportTest, AnIdleLinkNeedsNoSendThreadAndACutLineIsFinishedFirst) {
  auto peer = AddLinkedSession("s");
  transport().cOutSessionAck("s");
  ASSERT_TRUE(peer->ReadRecord());
  EXPECT_EQ(ctx_->workers().Running(), 0u) << "nothing had to wait";

  TaggedRecord big = TaggedRecord::WithMessage(801);
  big.AddStream(1, Bytes(4 * 1024 * 1024, 'x') + "EOL" + Bytes(5000, 'y'));
  ASSERT_TRUE(transport().cOutStreamSession(big.bytes(), "s", false, 106, 801));
  EXPECT_GT(transport().QueuedBytes("s"), 0) << "the socket cannot take four megabytes at once";
  EXPECT_EQ(ctx_->workers().Running(), 1u);
  transport().cOutSessionAck("s");
  const auto first = peer->ReadRecord();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes(), big.bytes());
  const auto second = peer->ReadRecord();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->MessageNumber(), 5);
}

// Records handed with a withdrawal flag (a stop's stored messages) leave a link's queue once it
// is set, unless begun: one begun is finished whole, and what was handed beside them goes on
// in its order.
TEST_F(TransportTest, WithdrawnRecordsNotBegunLeaveTheQueue) {
  auto peer = AddLinkedSession("s");
  const auto withdrawn = std::make_shared<std::atomic<bool>>(false);
  const auto hand = [&](const TaggedRecord& record, std::int32_t number, bool withdrawable) {
    const SharedPacket packet =
        transport().cOutStreamToStrings(record.bytes(), "s", false, 106, {}, withdrawable ? withdrawn : nullptr);
    ASSERT_TRUE(transport().cOutStreamSession(packet, "s", number));
  };
  TaggedRecord big = TaggedRecord::WithMessage(100);
  big.AddString(101, "begun").AddStream(104, Bytes(4 * 1024 * 1024, 'x'));
  hand(big, 100, true);
  ASSERT_GT(transport().QueuedBytes("s"), 0) << "the socket cannot take four megabytes at once";
  TaggedRecord a = TaggedRecord::WithMessage(100), b = a, c = a;
  a.AddString(101, "a");
  b.AddString(101, "b");
  c.AddString(101, "c");
  hand(a, 100, true);
  hand(b, 100, false);
  hand(c, 100, true);
  withdrawn->store(true);
  transport().cOutSessionAck("s");
  const auto first = peer->ReadRecord();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes(), big.bytes());
  const auto second = peer->ReadRecord();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes(), b.bytes());
  const auto third = peer->ReadRecord();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->MessageNumber(), 5);
  EXPECT_EQ(transport().QueuedBytes("s"), 0);
}

// What a poll thread's round sends to a link goes out together once the round has ended, in
// the order handed: before anything another thread hands the link later, also when the link
// ends within the round, and also when the socket takes only part of it.
TEST_F(TransportTest, WhatARoundSendsToALinkKeepsItsPlace) {
  struct Case {
    const char* name;
    std::size_t body;  // bytes of each record the round sends
    bool end_in_round;
  };
  for (const Case c : {Case{"small records, another thread after", 100, false},
                       Case{"more than the socket takes, another thread after", 1 << 20, false},
                       Case{"the link ends within the round", 100, true}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Connection> link;
    const std::string sid = std::string("s") + c.name;
    auto peer = AddLinkedSession(sid, kSessionClient, &link);
    std::vector<Bytes> sent;
    InPollRound([&] {
      for (int i = 0; i < 3; ++i) {
        TaggedRecord record = TaggedRecord::WithMessage(801 + i);
        record.AddStream(1, Bytes(c.body, static_cast<char>('a' + i)));
        sent.push_back(record.bytes());
        transport().cOutStreamSession(record.bytes(), sid, false, 106, 801 + i);
      }
      if (c.end_in_round) {
        link->Disconnect();
        return;
      }
      // A thread the round hands work to, as a logon step is handed to a worker.
      std::thread([&] { transport().cOutSessionAck(sid); }).join();
    });
    for (const Bytes& bytes : sent) {
      const auto received = peer->ReadRecord();
      ASSERT_TRUE(received);
      EXPECT_EQ(received->bytes(), bytes);
    }
    if (c.end_in_round) {
      EXPECT_TRUE(peer->WaitClosed());
    } else {
      const auto ack = peer->ReadRecord();
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->MessageNumber(), 5);
    }
  }
}

// A peer that stops reading: what one round sends it beyond what the socket takes is queued
// under the size limit like anything else.
TEST_F(TransportTest, ARoundsSendsToAPeerThatStopsReadingStayWithinTheSizeLimit) {
  ctx_->settings().Trace = true;
  ctx_->settings().AbortSize = true;
  ctx_->settings().AbortSizeThreshold = 100'000;
  auto peer = AddLinkedSession("s");  // never read
  TaggedRecord record = TaggedRecord::WithMessage(100);
  record.AddString(9, "{C}").AddStream(20, Bytes(64 * 1024, 'b'));
  InPollRound([&] {
    for (int i = 0; i < 200; ++i) transport().cOutStreamSession(record.bytes(), "s", false, 106, 100);
  });
  const std::int64_t max_line = 38 + 8128 + 3 + 2;
  EXPECT_LE(transport().QueuedBytes("s"), 100'000 + max_line);
  EXPECT_TRUE(Logged("TRACE: Abort session queue size exceeded [100000] 100 s"));
}

}  // namespace
}  // namespace tavrel::server::test
