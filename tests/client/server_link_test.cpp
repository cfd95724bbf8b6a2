// The server link over the loopback: connect, keep-alive, reconnect, large records, base port.
#include <gtest/gtest.h>
#include <QPointer>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "client/core/line_buffer.h"
#include "link_fixture.h"
#include "tests/support/loopback.h"

namespace tavrel::client::testing {
namespace {

class ServerLinkTest : public LinkFixture {};

int CountAcks(const TestListener& listener) {
  int acks = 0;
  for (const TaggedRecord& r : listener.records) acks += r.MessageNumber() == kMsgSessionAck ? 1 : 0;
  return acks;
}

TEST_F(ServerLinkTest, ConnectSendsTheSessionAckFirstAndShowsTheLinkUp) {
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  ConnectTo(listener);

  ASSERT_FALSE(listener.packets.empty());
  EXPECT_EQ(listener.packets.front().size(), 24u);
  EXPECT_EQ(cGetNetSum(listener.packets.front()), CipherMarkerFor(kCipherNone));
  ASSERT_FALSE(listener.records.empty());
  EXPECT_EQ(listener.records.front().MessageNumber(), kMsgSessionAck);
  EXPECT_TRUE(main_window_.tcp_connected());
  EXPECT_EQ(main_window_.tcp_caption(), "Connected      ");
  EXPECT_EQ(windows_.status_text(), "Connected, negotiating ...");
  EXPECT_EQ(links().link().indicators.unicast, 1);
  EXPECT_EQ(links().link().indicators.send, 1);
  EXPECT_TRUE(windows_.tray_visible());
  EXPECT_FALSE(links().connecting().reconnect_active());

  // A server that goes before it greets: the link shows down, and the status line no longer says
  // "Connected" beside it.
  listener.Kill();
  ASSERT_TRUE(WaitUntil([&] { return !main_window_.tcp_connected(); }, 10000));
  EXPECT_EQ(windows_.status_text(), "");
}

TEST_F(ServerLinkTest, TheSessionAckGoesOutWholeBeforeTheServersGreetingIsHandled) {
  // A server of its own thread greets the moment it accepts, so the greeting waits in the
  // client's socket while the connect event sends the SessionAck, whose lines the sending pumps
  // the events between. The answer to the greeting must not overtake it.
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  const int port = test_support::BindLoopback(listening, 0, 1);
  ASSERT_NE(port, 0);
  std::mutex lock;
  std::vector<std::int32_t> numbers;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    const int link = ::accept(listening, nullptr, nullptr);
    if (link < 0) return;
    CipherContext cipher;
    TaggedRecord connect = TaggedRecord::WithMessage(200);
    connect.AddInteger(101, kCipherFixedStream);
    Bytes packet = connect.bytes();
    cEncryptNetSum(packet, kCipherFixedStream, cipher);
    const Bytes lines = FrameLines(packet, CreateUniqueID(), 16);
    (void)!::write(link, lines.data(), lines.size());
    test_support::PacketLines reader;
    timeval wait{0, 100000};
    ::setsockopt(link, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    while (!stop) {
      const ssize_t got = ::read(link, buffer, sizeof buffer);
      if (got == 0) break;
      if (got < 0) continue;
      reader.Feed(ByteView(buffer, static_cast<std::size_t>(got)), [&](const Bytes& joined) {
        OpenedPacket opened = OpenPacket(joined, cipher);
        std::lock_guard guard(lock);
        numbers.push_back(opened.status == OpenedPacket::Status::kOk ? TaggedRecord(opened.record).MessageNumber() : -1);
      });
    }
    ::close(link);
  });
  session_.on_connect = [this] { links().server().cOutStreamTCP(TaggedRecord::WithMessage(208), kCipherNone); };
  state_.run.ServerMode = true;
  state_.start.SuppressMessages = true;
  links().connecting().cConnect(AddServerLocation("127.0.0.1:" + std::to_string(port)));
  const bool both = WaitUntil([&] {
    std::lock_guard guard(lock);
    return numbers.size() >= 2;
  }, 5000);
  stop = true;
  links().server().Close();
  server.join();
  ::close(listening);
  ASSERT_TRUE(both);
  EXPECT_EQ(numbers, (std::vector<std::int32_t>{kMsgSessionAck, 208}));
}

TEST_F(ServerLinkTest, KeepAliveSendsSessionAckEveryActivePeriod) {
  state_.start.KeepAliveActive = 2;
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  ConnectTo(listener, /*keep_alive=*/true);
  EXPECT_EQ(links().connecting().keep_alive_interval(), 2000);

  // The connect's own ack, then one every 2 seconds. A loaded machine fires the timer late, not
  // early (a coarse timer by a few percent at most): four more come, and not faster than that.
  QElapsedTimer since;
  since.start();
  const int first = CountAcks(listener);
  ASSERT_TRUE(WaitUntil([&] { return CountAcks(listener) >= first + 4; }, 60000)) << CountAcks(listener);
  const qint64 elapsed = since.elapsed();
  EXPECT_LE(CountAcks(listener) - first, 2 + elapsed / 2000) << elapsed << " ms";
}

TEST_F(ServerLinkTest, KeepAliveOffUsesTheNormalPeriod) {
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  ConnectTo(listener, /*keep_alive=*/false);
  EXPECT_EQ(links().connecting().keep_alive_interval(), 300000);
}

TEST_F(ServerLinkTest, ALostServerIsRedialledWithinTheSpread) {
  state_.start.ReconnectSpread = 2;
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  ConnectTo(listener);
  const quint16 port = listener.port();

  listener.Kill();
  ASSERT_TRUE(WaitUntil([&] { return !links().server().Connected(); }, 5000));
  EXPECT_TRUE(main_window_.Called("ShowBalloon \"Tavrel\" \"Tavrel server disconnected.\" warning 10"));
  EXPECT_EQ(main_window_.tcp_caption(), "Disconnected");
  EXPECT_TRUE(links().connecting().reconnect_active());
  EXPECT_GE(links().connecting().reconnect_interval(), 1000);
  EXPECT_LE(links().connecting().reconnect_interval(), 2000);

  TestListener back;
  ASSERT_TRUE(back.Listen(port));
  // The period itself is bounded above; the wait only bounds a failure, as a loaded machine
  // may run the timer and the handshake late.
  EXPECT_TRUE(WaitUntil([&] { return !back.records.empty(); }, 30000));
  EXPECT_EQ(back.records.front().MessageNumber(), kMsgSessionAck);
  EXPECT_FALSE(links().connecting().reconnect_active());
}

TEST_F(ServerLinkTest, NoReconnectWithASpreadOfZero) {
  state_.start.ReconnectSpread = 0;
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  ConnectTo(listener);
  const quint16 port = listener.port();

  listener.Kill();
  ASSERT_TRUE(WaitUntil([&] { return !links().server().Connected(); }, 5000));
  TestListener back;
  ASSERT_TRUE(back.Listen(port));
  RunFor(3000);
  EXPECT_EQ(back.connections, 0);
  EXPECT_FALSE(links().connecting().reconnect_active());
}

TEST_F(ServerLinkTest, ARefusedConnectRetriesButNotInTheSendAndQuitRun) {
  // Bound but never listening while the test runs: connects are refused, and no other process
  // can take the port meanwhile.
  QTcpSocket closed;
  ASSERT_TRUE(closed.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
  const quint16 port = closed.localPort();
  state_.run.ServerMode = true;
  state_.start.SuppressMessages = true;
  const std::string id = AddServerLocation("127.0.0.1:" + std::to_string(port));

  links().connecting().cConnect(id);
  ASSERT_TRUE(WaitUntil([&] { return links().connecting().reconnect_active(); }, 5000));
  EXPECT_EQ(main_window_.tcp_caption(), "Disconnected");

  links().connecting().StopReconnect();
  state_.start.SendAndQuit = true;
  main_window_.ClearCalls();
  links().connecting().cConnect(id);
  ASSERT_TRUE(WaitUntil([&] { return main_window_.Called("ShowTCPStatus disconnected \"Disconnected\""); }, 5000));
  EXPECT_FALSE(links().connecting().reconnect_active());
}

TEST_F(ServerLinkTest, DisconnectByTheClientForgetsTheLocation) {
  state_.start.ReconnectSpread = 2;
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  ConnectTo(listener);

  links().connecting().cDisconnect();
  EXPECT_TRUE(state_.run.CurrentLocationID.empty());
  EXPECT_FALSE(links().server().Connected());
  EXPECT_FALSE(links().connecting().reconnect_active());
  EXPECT_TRUE(WaitUntil([&] { return listener.drops == 1; }, 5000));
}

// Bytes with "EOL" in many places and at the ends of chunks, and every byte value.
Bytes AwkwardBytes(std::size_t size) {
  Bytes bytes(size, '\0');
  std::mt19937 random(7);
  for (char& b : bytes) b = static_cast<char>(random());
  for (std::size_t at = 100; at + 3 < size; at += 8191) bytes.replace(at, 3, "EOL");
  return bytes;
}

TEST_F(ServerLinkTest, ATwentyMegabyteRecordArrivesIntactBothWays) {
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  ConnectTo(listener);
  const std::string channel = CreateUniqueID();
  TaggedRecord big = TaggedRecord::WithMessage(100);
  big.AddString(9, channel);
  big.AddStream(104, AwkwardBytes(20u * 1024 * 1024));

  links().cOutStream(big, {}, kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return listener.records.size() >= 2; }, 60000));
  EXPECT_TRUE(listener.records[1].bytes() == big.bytes());

  listener.Send(big, kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return !reception_.records.empty(); }, 60000));
  EXPECT_TRUE(reception_.records.front() == big.bytes());
  EXPECT_EQ(links().link().indicators.checksum, 0);
  EXPECT_EQ(links().dispatcher().open_dispatches(), 0u);
}

// A window that sends a large record to a server that has stopped reading gets control back at
// once (it may close meanwhile); the hourglass and progress show until the socket has written
// the record, which arrives whole once the server reads again.
TEST_F(ServerLinkTest, ALargeSendReturnsAtOnceAndShowsItsProgressUntilWritten) {
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  ConnectTo(listener);
  ASSERT_TRUE(WaitUntil([&] { return !listener.records.empty(); }, 5000));  // the SessionAck
  listener.SetReading(false);
  TaggedRecord big = TaggedRecord::WithMessage(100);
  big.AddStream(104, AwkwardBytes(8u * 1024 * 1024));
  bool returned = false;
  // Without an answer, the server reads again after a while: a send that waited for it ends
  // only then.
  QTimer::singleShot(3000, [&] {
    EXPECT_TRUE(returned) << "the send waited for the server inside the window's handler";
    listener.SetReading(true);
  });
  links().cOutStream(big, {}, kCipherFixedStream);
  returned = true;
  EXPECT_TRUE(main_window_.hourglass());
  ASSERT_TRUE(WaitUntil([&] { return main_window_.progress() > 0; }, 20000)) << "no progress shown";
  ASSERT_TRUE(WaitUntil([&] { return listener.records.size() >= 2; }, 60000));
  EXPECT_TRUE(listener.records[1].bytes() == big.bytes());
  EXPECT_TRUE(WaitUntil([&] { return !main_window_.hourglass(); }, 5000));
  EXPECT_EQ(main_window_.progress(), 0);
}

// While a handler waits (a message box on the server's words, say), a server that goes on
// sending is held back by the system: the client keeps a bounded amount, not the flood.
TEST_F(ServerLinkTest, AServerFloodingWhileAHandlerWaitsIsHeldBack) {
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  ConnectTo(listener);
  constexpr std::size_t kFlood = 64u << 20;
  std::size_t most = 0;
  bool waited = false;
  session_.on_connect = [&] {
    waited = true;
    TaggedRecord filler = TaggedRecord::WithMessage(9999);
    filler.AddString(1, std::string(32 << 10, 'f'));
    for (std::size_t sent = 0; sent < kFlood; sent += 32 << 10) listener.Send(filler, kCipherFixedStream);
    ASSERT_TRUE(WaitUntil([&] {
      most = std::max(most, links().server().held_bytes());
      return listener.peer == nullptr || listener.peer->bytesToWrite() == 0 ||
             links().server().held_bytes() >= static_cast<std::size_t>(kServerLinkReadBuffer);
    }, 60000));
  };
  TaggedRecord greeting = TaggedRecord::WithMessage(200);
  greeting.AddInteger(101, kCipherFixedStream);
  listener.Send(greeting, kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return waited; }, 10000));
  EXPECT_LT(most, static_cast<std::size_t>(kServerLinkReadBuffer) + (1u << 20)) << "the client took the whole flood";
}

TEST_F(ServerLinkTest, TheServerSessionIsHandedOnFromTheLink) {
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  ConnectTo(listener);
  TaggedRecord connect = TaggedRecord::WithMessage(200);
  connect.AddInteger(101, kCipherFixedStream);
  listener.Send(connect, kCipherFixedStream);
  listener.Send(TaggedRecord::WithMessage(205), kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return session_.calls.size() >= 3; }, 5000));
  EXPECT_EQ(session_.calls, (std::vector<std::string>{"cInConnect 200", "CloseSecurityNotice", "cInApproved 205"}));
}

// What a handler posts (a window's deletion, a timer) runs in the main loop, not between the
// lines of one read: the window it frees may be one whose handler waits under the read.
TEST_F(ServerLinkTest, WhatAHandlerPostsWaitsForTheMainLoop) {
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  ConnectTo(listener);
  QPointer<QObject> doomed = new QObject;
  bool timer_ran = false;
  std::optional<bool> alive_at_next, timer_at_next;
  session_.on_connect = [&] {
    doomed->deleteLater();
    QTimer::singleShot(0, [&] { timer_ran = true; });
  };
  session_.on_approved = [&] {
    alive_at_next = !doomed.isNull();
    timer_at_next = timer_ran;
  };
  TaggedRecord connect = TaggedRecord::WithMessage(200);
  connect.AddInteger(101, kCipherFixedStream);
  listener.Send(connect, kCipherFixedStream);
  listener.Send(TaggedRecord::WithMessage(205), kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return alive_at_next.has_value(); }, 5000));
  EXPECT_TRUE(*alive_at_next) << "the deletion ran inside the read";
  EXPECT_FALSE(*timer_at_next) << "the timer ran inside the read";
  EXPECT_TRUE(WaitUntil([&] { return doomed.isNull() && timer_ran; }, 5000));
}

TEST_F(ServerLinkTest, SendingWithAnAddressInServerModeGoesToTheServer) {
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  ConnectTo(listener);
  TaggedRecord record = TaggedRecord::WithMessage(4);
  record.AddString(100, "Available");
  links().cOutStream(record, "10.9.9.9", kCipherFixedStream);
  ASSERT_TRUE(WaitUntil([&] { return listener.records.size() >= 2; }, 5000));
  EXPECT_TRUE(listener.records[1].bytes() == record.bytes());
}

TEST_F(ServerLinkTest, TheLinkOpensFromTheFirstFreePortAboveTheBase) {
  TestListener listener;
  ASSERT_TRUE(listener.Listen());
  // Two taken ports and a free third one above them.
  std::optional<quint16> base;
  QTcpServer first, second;
  // Below the kernel's ephemeral range, which a busy machine's outgoing links may fill.
  for (quint16 candidate = 20000; candidate < 32700 && !base; candidate += 7) {
    QTcpServer third;
    if (!first.listen(QHostAddress::AnyIPv4, candidate)) continue;
    if (second.listen(QHostAddress::AnyIPv4, static_cast<quint16>(candidate + 1)) &&
        third.listen(QHostAddress::AnyIPv4, static_cast<quint16>(candidate + 2))) {
      base = candidate;
      break;
    }
    first.close();
    second.close();
  }
  ASSERT_TRUE(base.has_value());
  state_.start.TCPBasePort = *base;
  ConnectTo(listener);
  EXPECT_EQ(links().server().LocalPort(), *base + 2);
}

TEST_F(ServerLinkTest, CanOutStreamTellsTheUserWhenNoServerIsConnected) {
  state_.run.ServerMode = true;
  EXPECT_FALSE(links().server().bCanOutStream());
  EXPECT_TRUE(windows_.Called(
      "TFMsg.Execute \"You are not connected to a server at this time.  The Tavrel client is unable to "
      "communicate.\""));
  state_.run.ServerMode = false;
  EXPECT_TRUE(links().server().bCanOutStream());
}

TEST(LineBufferTest, CutsAtEOLAndHandsOutAFullLineBuffer) {
  LineBuffer lines(8);
  std::vector<Bytes> out;
  const auto drain = [&] {
    while (auto line = lines.Next()) out.push_back(*line);
  };
  // An "EOL" split over three arrivals, an empty line, and one too long for the buffer.
  for (ByteView piece : {ByteView("abcE"), ByteView("O"), ByteView("LEOL0123456789EOLx")}) {
    lines.Append(piece);
    drain();
  }
  EXPECT_EQ(out, (std::vector<Bytes>{"abc", "", "01234567", "89"}));
  EXPECT_EQ(lines.buffered(), 1u);
  lines.Clear();
  EXPECT_EQ(lines.buffered(), 0u);
  EXPECT_FALSE(lines.Next().has_value());
}

}  // namespace
}  // namespace tavrel::client::testing
