// Hostile peers of the remote-control host on real loopback sockets: links that never identify
// or send more than an identification before admission, floods of wrong tokens, refused and
// dropped links beside a host that ends with its last viewer, and a viewer that stops reading.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpSocket>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/remote/fake_host_rig.h"

using namespace tavrel;
using namespace tavrel::remote;
using test::Rig;
using test::TestViewer;
using test::WaitFor;

namespace {

// A peer that speaks raw lines to the host.
struct RawPeer {
  explicit RawPeer(quint16 port) {
    socket.connectToHost(QHostAddress::LocalHost, port);
    socket.waitForConnected(5000);
  }
  void Write(const Bytes& bytes) {
    socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
    socket.flush();
  }
  bool Closed() { return socket.state() == QAbstractSocket::UnconnectedState; }
  QTcpSocket socket;
};

struct LogLines {
  std::vector<std::string> lines;
  // The counts of the summary lines "Security: <n><tail>" added up.
  int Sum(const std::string& tail) const {
    int n = 0;
    for (const std::string& l : lines) {
      const std::string head = "Security: ";
      if (l.rfind(head, 0) != 0 || l.size() < tail.size() || l.compare(l.size() - tail.size(), tail.size(), tail) != 0)
        continue;
      n += std::atoi(l.c_str() + head.size());
    }
    return n;
  }
  // Waits until the summary lines ending in `tail` add up to `n`.
  ::testing::AssertionResult SumReaches(const std::string& tail, int n) const {
    if (WaitFor([&] { return Sum(tail) == n; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Sum(tail) << " of " << n << " in " << ::testing::PrintToString(lines);
  }
};

HostOptions Logged(LogLines& log) {
  HostOptions o;
  o.log = [&log](std::string_view line) { log.lines.emplace_back(line); };
  return o;
}

Bytes PieceLines(std::size_t bytes) {
  Bytes out;
  for (std::size_t sent = 0; sent < bytes; sent += 1000) out += "g" + Bytes(1000, 'x') + "EOL";
  return out;
}

}  // namespace

// What a link may do before it has identified; each row closes the link at once, long before
// the admission time, and leaves the host serving a real viewer.
TEST(HostileRemoteHost, UnadmittedLinksAreClosedAtOnce) {
  struct Row {
    const char* name;
    Bytes send;
  };
  const Row rows[] = {
      {"pieces past the identification's size", PieceLines(16 * 1024)},
      {"a line past the identification's size without its end", "g" + Bytes(kMaxUnadmittedBytes + 10, 'x')},
      {"input before identifying", FrameRecord(KeyRecord(kKeyDown, 'X', 0))},
      {"a damaged record in place of the identification", "gnot a record at allEOLhEOL"},
      {"the identification after another record",
       FrameRecord(TaggedRecord::WithMessage(kRefresh)) + FrameRecord(IdentifyRecord("t0", "m", "n"))},
  };
  for (const Row& row : rows) {
    LogLines log;
    HostOptions options = Logged(log);
    options.admission_timeout_ms = 120000;
    Rig rig(options);
    RawPeer peer(rig.host->port());
    peer.Write(row.send);
    EXPECT_TRUE(WaitFor([&] { return peer.Closed(); })) << row.name;
    EXPECT_TRUE(rig.desk.input.empty()) << row.name;
    // The token the row may have named is still there for its viewer.
    auto viewer = rig.Watch(0);
    EXPECT_TRUE(viewer->link().viewing()) << row.name;
  }
}

TEST(HostileRemoteHost, SilentLinksAreClosedAfterTheAdmissionTimeAndBoundedPerAddress) {
  LogLines log;
  HostOptions options = Logged(log);
  options.admission_timeout_ms = 400;
  options.refusal_log_ms = 200;
  Rig rig(options);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < kMaxUnadmittedPerAddress + 3; ++i) peers.push_back(std::make_unique<RawPeer>(rig.host->port()));
  // Links over the address's share are closed at once, the others once their time is up.
  ASSERT_TRUE(WaitFor([&] {
    return std::count_if(peers.begin(), peers.end(), [](const auto& p) { return p->Closed(); }) >= 3;
  }));
  ASSERT_TRUE(WaitFor([&] { return std::all_of(peers.begin(), peers.end(), [](const auto& p) { return p->Closed(); }); }));
  ASSERT_TRUE(log.SumReaches(" links from 127.0.0.1 closed before identifying", static_cast<int>(peers.size())));
  EXPECT_LE(log.lines.size(), 3u);
  auto viewer = rig.Watch(0);
  EXPECT_TRUE(viewer->link().viewing());
}

// Tokenless links from many addresses fill every place for unadmitted links and keep coming;
// a viewer with its token from one more address still gets in.
TEST(HostileRemoteHost, AViewerWithItsTokenIsAdmittedBesideLinksFromManyAddresses) {
  LogLines log;
  HostOptions options = Logged(log);
  options.admission_timeout_ms = 60000;
  Rig rig(options);
  std::vector<std::unique_ptr<QTcpSocket>> crowd;
  const auto fill = [&](int rounds) {
    for (int round = 0; round < rounds; ++round) {
      for (int a = 2; a < 10; ++a) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(QString("127.0.0.%1").arg(a)));
        socket->connectToHost(QHostAddress::LocalHost, rig.host->port());
        crowd.push_back(std::move(socket));
      }
    }
  };
  fill(kMaxUnadmittedLinks / 8);
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(crowd.begin(), crowd.end(),
                       [](const auto& c) { return c->state() == QAbstractSocket::ConnectedState; });
  }));
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto viewer = std::make_unique<TestViewer>(rig.host->port(), "t" + std::to_string(attempt));
    fill(5);  // more than the places, before the host has read the viewer's token
    EXPECT_TRUE(WaitFor([&] { return viewer->link().viewing(); })) << "attempt " << attempt;
  }
}

// A token that was not used within its lifetime admits nobody; one handed over later does.
TEST(HostileRemoteHost, ATokenExpiresWithItsRequest) {
  LogLines log;
  HostOptions options = Logged(log);
  options.token_lifetime_ms = 300;
  options.refusal_delay_ms = 0;
  Rig rig(options);
  QSignalSpy refused(rig.host.get(), &RemoteHost::viewerRefused);
  // The lifetime passes.
  ASSERT_FALSE(WaitFor([&] { return false; }, 400));
  TestViewer late(rig.host->port(), "t0");
  EXPECT_TRUE(WaitFor([&] { return refused.count() == 1; }));
  EXPECT_FALSE(late.link().viewing());
  rig.host->AddViewerToken("fresh");
  auto viewer = std::make_unique<TestViewer>(rig.host->port(), "fresh");
  EXPECT_TRUE(WaitFor([&] { return viewer->link().viewing(); }));
}

TEST(HostileRemoteHost, WrongTokensAreDelayedPerAddressAndLoggedTogether) {
  LogLines log;
  HostOptions options = Logged(log);
  options.refusal_delay_ms = 60;
  options.refusal_log_ms = 400;
  Rig rig(options);
  QSignalSpy refused(rig.host.get(), &RemoteHost::viewerRefused);
  constexpr int kGuesses = 12;
  QElapsedTimer clock;
  clock.start();
  for (int i = 0; i < kGuesses; ++i) {
    RawPeer peer(rig.host->port());
    peer.Write(FrameRecord(IdentifyRecord("guess" + std::to_string(i), "m", "n")));
    ASSERT_TRUE(WaitFor([&] { return peer.Closed(); })) << i;
  }
  // Each refusal after the first waited for the one before it.
  EXPECT_GE(clock.elapsed(), (kGuesses - 1) * options.refusal_delay_ms);
  EXPECT_EQ(refused.count(), kGuesses);
  ASSERT_TRUE(log.SumReaches(" more viewers without a valid token refused from 127.0.0.1", kGuesses - 1));
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines[0], "Security: viewer without a valid token refused from 127.0.0.1");
  // A line at once, then one per period.
  EXPECT_LE(log.lines.size(), 1 + clock.elapsed() / options.refusal_log_ms + 1);
  // The real token still admits its viewer.
  auto viewer = rig.Watch(1);
  EXPECT_TRUE(viewer->link().viewing());
}

TEST(HostileRemoteHost, OnlyAnAdmittedViewerLeavingEndsTheHost) {
  LogLines log;
  HostOptions options = Logged(log);
  options.refusal_delay_ms = 10;
  Rig rig(options);
  QSignalSpy left(rig.host.get(), &RemoteHost::lastViewerLeft);
  {
    RawPeer knock(rig.host->port());
    knock.socket.abort();
    RawPeer guess(rig.host->port());
    guess.Write(FrameRecord(IdentifyRecord("wrong", "m", "n")));
    ASSERT_TRUE(WaitFor([&] { return guess.Closed(); }));
    EXPECT_EQ(left.count(), 0);
    RawPeer junk(rig.host->port());
    junk.Write("gjunkEOLhEOL");
    ASSERT_TRUE(WaitFor([&] { return junk.Closed(); }));
  }
  auto viewer = rig.Watch(0);
  EXPECT_EQ(left.count(), 0);
  viewer->socket().abort();
  ASSERT_TRUE(WaitFor([&] { return left.count() == 1; }));
}

// A viewer that stopped reading missed updates and the pointer's shape; once it reads again it
// has the screen as it is, rows that turned white included, and the shape the pointer has now.
TEST(HostileRemoteHost, AViewerThatCaughtUpHasEveryRowAndThePointersShape) {
  HostOptions options;
  options.cursor = true;
  Rig rig(options, 400, 300);
  auto viewer = rig.Watch(0);
  viewer->Pause();
  rig.desk.noise = true;
  const int before = rig.desk.captures;
  ASSERT_TRUE(WaitFor([&] {
    rig.desk.handlers.rect({0, 0, 399, 299});
    return rig.desk.captures >= before + 10 && rig.host->WriteBacklog() > kViewerWriteBound;
  }, 120000));
  rig.desk.handlers.cursor_style("xterm");
  // The top half settles on a colour, the bottom half goes white.
  rig.desk.noise = false;
  const auto half = static_cast<std::ptrdiff_t>(rig.desk.frame.size() / 2);
  std::fill(rig.desk.frame.begin(), rig.desk.frame.begin() + half, '\x40');
  std::fill(rig.desk.frame.begin() + half, rig.desk.frame.end(), '\xFF');
  const int settled = rig.desk.captures;
  rig.desk.handlers.rect({0, 0, 399, 299});
  ASSERT_TRUE(WaitFor([&] { return rig.desk.captures > settled && rig.host->capture().ring().Empty(); }));
  viewer->Resume();
  EXPECT_TRUE(WaitFor([&] { return viewer->link().picture().pixels == rig.desk.frame; }, 120000));
  EXPECT_TRUE(WaitFor([&] { return !viewer->cursors.empty() && viewer->cursors.back() == 4; }))
      << ::testing::PrintToString(viewer->cursors);
}

// A viewer that stops reading while the whole screen changes: the host's write backlog stays
// bounded, and once it reads again it gets the screen as it is now.
TEST(HostileRemoteHost, ViewerThatStopsReadingDoesNotGrowTheHost) {
  Rig rig({}, 400, 300);
  auto viewer = rig.Watch(0);
  viewer->Pause();
  rig.desk.noise = true;
  const int before = rig.desk.captures;
  qint64 most = 0;
  ASSERT_TRUE(WaitFor([&] {
    rig.desk.handlers.rect({0, 0, 399, 299});
    most = std::max(most, rig.host->WriteBacklog());
    return rig.desk.captures >= before + 40;
  }, 120000));
  // One update of the whole noisy screen is about 360 KB.
  EXPECT_LT(most, kViewerWriteBound + 2 * 400 * 300 * 3);
  // The screen settles on a colour the default encoding carries exactly.
  rig.desk.noise = false;
  rig.desk.frame.assign(rig.desk.frame.size(), '\x40');
  const int settled = rig.desk.captures;
  rig.desk.handlers.rect({0, 0, 399, 299});
  ASSERT_TRUE(WaitFor([&] { return rig.desk.captures > settled && rig.host->capture().ring().Empty(); }));
  viewer->Resume();
  ASSERT_TRUE(WaitFor([&] { return viewer->link().picture().pixels == rig.desk.frame; }, 120000));
  EXPECT_EQ(rig.host->IdentifiedCount(), 1);
}
