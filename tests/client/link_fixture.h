#pragma once
// The client's links wired to the headless windows and recording handlers, with a listener on
// the loopback that plays the server, and a wait that keeps the client's events moving.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include "client/core/client_links.h"
#include "client_fixture.h"
#include "protocol/datagram_framing.h"
#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/unique_id.h"
#include "tests/support/packet_lines.h"

namespace tavrel::client::testing {

// Runs the event loop until the condition holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Runs the event loop for a while.
inline void RunFor(int ms) {
  WaitUntil([] { return false; }, ms);
}

inline std::string MessageOf(const char* name, const TaggedRecord& record) {
  return std::string(name) + " " + std::to_string(record.MessageNumber());
}

class RecordingSession final : public SessionHandlers {
 public:
  std::vector<std::string> calls;
  std::function<void()> on_connect;  // answers the server's greeting, as the session does
  void cInConnect(const TaggedRecord& r) override {
    calls.push_back(MessageOf("cInConnect", r));
    if (on_connect) on_connect();
  }
  void cInMsg(const TaggedRecord& r) override { calls.push_back(MessageOf("cInMsg", r)); }
  void cInDisconnect(const TaggedRecord& r) override { calls.push_back(MessageOf("cInDisconnect", r)); }
  void cInLogon(const TaggedRecord& r) override { calls.push_back(MessageOf("cInLogon", r)); }
  std::function<void()> on_approved;
  void cInApproved(const TaggedRecord& r) override {
    calls.push_back(MessageOf("cInApproved", r));
    if (on_approved) on_approved();
  }
  void cInSecurity(const TaggedRecord& r) override { calls.push_back(MessageOf("cInSecurity", r)); }
  void cInChangePassword() override { calls.push_back("cInChangePassword"); }
  void cInMessageItems(const TaggedRecord& r) override { calls.push_back(MessageOf("cInMessageItems", r)); }
  void CloseSecurityNotice() override { calls.push_back("CloseSecurityNotice"); }
};

class RecordingReception final : public ReceptionHandlers {
 public:
  std::vector<std::string> calls;
  std::vector<Bytes> records;
  void cInMessage(const TaggedRecord& r) override {
    calls.push_back(MessageOf("cInMessage", r));
    records.push_back(r.bytes());
  }
  void cInInform(const TaggedRecord& r) override { calls.push_back(MessageOf("cInInform", r)); }
};

class RecordingStatus final : public StatusHandlers {
 public:
  std::vector<Bytes> statuses;
  std::vector<std::string> calls;
  void cInStatus(const TaggedRecord& r) override {
    calls.push_back(MessageOf("cInStatus", r));
    statuses.push_back(r.bytes());
  }
  void cInStatusCompressed(const TaggedRecord& r) override { calls.push_back(MessageOf("cInStatusCompressed", r)); }
};

class ScriptedDialUp final : public DialUp {
 public:
  // Answers in order: empty for a line that comes up, else the failure text.
  std::vector<std::string> answers;
  std::vector<DialRequest> requests;
  int hang_ups = 0;
  // Runs while the dial waits, as the client's events do.
  std::function<void()> meanwhile;
  bool Dial(const DialRequest& request, std::string& failure) override {
    requests.push_back(request);
    if (meanwhile) meanwhile();
    const std::string answer = requests.size() <= answers.size() ? answers[requests.size() - 1] : "RAS: no answer";
    if (answer.empty()) return true;
    failure = answer;
    return false;
  }
  void HangUp() override { ++hang_ups; }
  void ListPhonebook() override {
    if (on_phonebook_entry) on_phonebook_entry("Office");
  }
};

// Plays the server on 127.0.0.1: accepts links, joins their lines into packets and sends
// records as lines.
class TestListener {
 public:
  TestListener() {
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++connections;
        peer = socket;

        lines_.Restart();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { Read(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
          ++drops;
          if (peer == socket) peer = nullptr;
          socket->deleteLater();
        });
      }
    });
  }

  bool Listen(quint16 port = 0) { return server_.listen(QHostAddress::LocalHost, port); }
  quint16 port() const { return server_.serverPort(); }
  // The server goes away: no more links, the open one cut.
  void Kill() {
    server_.close();
    if (peer != nullptr) peer->abort();
  }

  // Sends a record enveloped with the code as lines of at most `chunk` bytes.
  void Send(const TaggedRecord& record, std::int32_t code, std::size_t chunk = 8128) {
    ASSERT_NE(peer, nullptr);
    Bytes packet = record.bytes();
    ASSERT_TRUE(cEncryptNetSum(packet, code, cipher));
    const Bytes lines = FrameLines(packet, CreateUniqueID(), chunk);
    peer->write(lines.data(), static_cast<qint64>(lines.size()));
  }

  // A server that stops reading leaves what the link sends in the system; reading again takes it.
  void SetReading(bool on) {
    reading_ = on;
    if (on && peer != nullptr) Read(peer);
  }

  int connections = 0;
  int drops = 0;
  QTcpSocket* peer = nullptr;
  std::vector<Bytes> packets;  // as received, still enveloped
  std::vector<TaggedRecord> records;
  CipherContext cipher;

 private:
  void Read(QTcpSocket* socket) {
    if (!reading_) return;
    lines_.Feed(socket->readAll(), [this](const Bytes& packet) {
      packets.push_back(packet);
      OpenedPacket opened = OpenPacket(packet, cipher);
      if (opened.status == OpenedPacket::Status::kOk) records.emplace_back(std::move(opened.record));
    });
  }

  QTcpServer server_;
  test_support::PacketLines lines_;
  bool reading_ = true;
};

// An enveloped record cut into datagrams as a peer sends it.
inline std::vector<Bytes> PeerDatagrams(const TaggedRecord& record, std::int32_t code = kCipherFixedStream) {
  CipherContext cipher;
  Bytes packet = record.bytes();
  cEncryptNetSum(packet, code, cipher);
  return DatagramFragment(packet, CreateUniqueID());
}

class LinkFixture : public ClientFixture {
 protected:
  LinkFixture() {
    // The hidden forms stay held, so the links read their live values.
    settings_.OptOpen();
    settings_.ProtOpen();
    settings_.RefreshOptions();
    settings_.RefreshProtocol();
    state_.run.OwnUID = "{11111111-2222-3333-4444-555555555555}";
  }

  ClientLinks& links() {
    if (!links_) {
      links_ = std::make_unique<ClientLinks>(ClientLinksParts{state_, settings_, windows_, collaboration_, session_,
                                                              reception_, status_, main_window_, tables_, dial_, log_});
    }
    return *links_;
  }

  // A direct-TCP location to the listener.
  std::string AddServerLocation(const std::string& address, bool keep_alive = false) {
    TLoc* loc = links().locations().AddLocation("{AAAAAAAA-0000-0000-0000-000000000001}");
    loc->IP = address;
    loc->Type = kLocationTCP;
    loc->KeepAlive = keep_alive;
    return loc->ID;
  }

  // Server mode towards the listener, waiting for the link to come up.
  void ConnectTo(TestListener& listener, bool keep_alive = false) {
    state_.run.ServerMode = true;
    state_.start.SuppressMessages = true;
    const std::string id = AddServerLocation("127.0.0.1:" + std::to_string(listener.port()), keep_alive);
    links().connecting().cConnect(id);
    ASSERT_TRUE(WaitUntil([&] { return links().server().Connected() && !listener.packets.empty(); }, 5000));
  }

  RecordingSession session_;
  RecordingReception reception_;
  RecordingStatus status_;
  HeadlessLinkWindow main_window_;
  PersonalTables tables_{log_};
  ScriptedDialUp dial_;
  std::unique_ptr<ClientLinks> links_;
};

}  // namespace tavrel::client::testing
