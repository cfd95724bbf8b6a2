// A burst of messages from a whole headless client whose server link is cut in the middle, on
// the loopback through a small proxy of the test: the client keeps what the server has not
// confirmed, sends it again after its reconnect, and the receiving client files every message
// exactly once.
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <map>
#include <random>

#include "e2e_fixture.h"

namespace tavrel::e2e {
namespace {

using client::testing::SessionClient;

// Carries TCP connections from its own loopback port to the server's; Cut() aborts every one
// of them, and once armed it cuts by itself when the clients have sent that many bytes more.
class CuttingProxy {
 public:
  explicit CuttingProxy(int target_port) : target_port_(target_port) {
    QObject::connect(&listener_, &QTcpServer::newConnection, &listener_, [this] { Accept(); });
  }
  // The sockets go with the listener, after the list that keeps them: their last signals (an
  // abort in their destructors) must not reach it.
  ~CuttingProxy() {
    for (QTcpSocket* socket : listener_.findChildren<QTcpSocket*>()) socket->disconnect();
  }
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;
  bool Listen() { return listener_.listen(QHostAddress::LocalHost, 0); }
  int port() const { return listener_.serverPort(); }
  int cuts() const { return cuts_; }
  int connections() const { return connections_; }
  void CutAfter(std::size_t bytes) { cut_at_ = upstream_bytes_ + bytes; }
  void Cut() {
    ++cuts_;
    for (auto& pair : pairs_) {
      pair.first->abort();
      pair.second->abort();
    }
    pairs_.clear();
  }

 private:
  void Accept() {
    while (QTcpSocket* down = listener_.nextPendingConnection()) {
      ++connections_;
      auto* up = new QTcpSocket(down);
      up->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(target_port_));
      pairs_.emplace_back(down, up);
      QObject::connect(down, &QTcpSocket::readyRead, down, [this, down, up] {
        if (up->state() != QAbstractSocket::ConnectedState) return;  // read once it is up
        Forward(down, up, true);
      });
      QObject::connect(up, &QTcpSocket::connected, up, [this, down, up] { Forward(down, up, true); });
      QObject::connect(up, &QTcpSocket::readyRead, up, [this, down, up] { Forward(up, down, false); });
      const auto close = [this, down] { Drop(down); };
      QObject::connect(down, &QTcpSocket::disconnected, down, close);
      QObject::connect(up, &QTcpSocket::disconnected, down, close);
    }
  }
  void Forward(QTcpSocket* from, QTcpSocket* to, bool upstream) {
    QByteArray bytes = from->readAll();
    if (upstream && cut_at_ && upstream_bytes_ + static_cast<std::size_t>(bytes.size()) >= *cut_at_) {
      // Only part of this reaches the server: the link dies in the middle of a packet.
      bytes.truncate(static_cast<qsizetype>(*cut_at_ - upstream_bytes_));
      to->write(bytes);
      to->flush();
      upstream_bytes_ = *cut_at_;
      cut_at_.reset();
      Cut();
      return;
    }
    if (upstream) upstream_bytes_ += static_cast<std::size_t>(bytes.size());
    to->write(bytes);
  }
  void Drop(QTcpSocket* down) {
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
      if (it->first != down) continue;
      it->second->abort();
      it->first->abort();
      it->first->deleteLater();
      pairs_.erase(it);
      return;
    }
  }

  int target_port_;
  QTcpServer listener_;
  std::vector<std::pair<QTcpSocket*, QTcpSocket*>> pairs_;
  std::size_t upstream_bytes_ = 0;
  std::optional<std::size_t> cut_at_;
  int cuts_ = 0;
  int connections_ = 0;
};

class DyingLink : public ServerFixture, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(DyingLink, EveryMessageOfABurstIsFiledExactlyOnce) {
  constexpr int kBurst = 8;
  std::mt19937 random(GetParam());
  ASSERT_NO_FATAL_FAILURE(StartServer());
  SessionClient receiver;
  ASSERT_NO_FATAL_FAILURE(StartClient(receiver));

  CuttingProxy proxy(port_);
  ASSERT_TRUE(proxy.Listen());
  SessionClient sender;
  sender.AddLocation("127.0.0.1:" + std::to_string(proxy.port()));
  sender.Start({"/SUPPRESS", "/TCP_RECONNECT=1"});
  ASSERT_TRUE(Until([&] { return sender.rt().session().approved(); })) << sender.Log();
  sender.rt().state().start.ReconnectIntervalMs = 200;

  // Each message about 2 KB on the wire: the cut falls somewhere in the burst, often inside a
  // message, sometimes between a message and the query that would have confirmed it.
  proxy.CutAfter(std::uniform_int_distribution<std::size_t>(100, kBurst * 2000)(random));
  const client::RecipientList to{{"Receiver", {receiver.uid()}}};
  std::vector<std::string> subjects;
  for (int i = 0; i < kBurst; ++i) {
    subjects.push_back("Burst " + std::to_string(GetParam()) + " #" + std::to_string(i));
    // A send while the link is down is refused at once, as the composer would tell the user;
    // the test sends it again once the client is back.
    while (!sender.rt().SendMessage(to, subjects.back(), std::string(1500, 'a' + static_cast<char>(i)))) {
      ASSERT_TRUE(Until([&] { return sender.rt().session().approved(); })) << sender.Log();
    }
    client::testing::RunFor(std::uniform_int_distribution<int>(0, 30)(random));
  }
  ASSERT_TRUE(Until([&] { return sender.rt().outgoing().pending() == 0; }))
      << sender.rt().outgoing().pending() << " not confirmed\n" << sender.Log() << ServerTail();
  EXPECT_EQ(proxy.cuts(), 1);
  EXPECT_GE(proxy.connections(), 2);

  const auto filed = [&] {
    std::map<std::string, int> by_subject;
    const auto rows = receiver.rt().panes().Rows(client::kFolderInbox);
    for (const auto row : rows) {
      if (const auto shown = receiver.rt().panes().Row(row)) ++by_subject[shown->subject];
    }
    return by_subject;
  };
  ASSERT_TRUE(Until([&] { return filed().size() == subjects.size(); }))
      << filed().size() << " of " << subjects.size() << "\n" << ServerTail();
  // A copy sent again would arrive now.
  client::testing::RunFor(1000);
  const auto got = filed();
  for (const std::string& subject : subjects) {
    EXPECT_EQ(got.contains(subject) ? got.at(subject) : 0, 1) << subject;
  }
  EXPECT_EQ(sender.rt().outgoing().delivered(), kBurst);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DyingLink, ::testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace
}  // namespace tavrel::e2e
