// Peer datagrams on the loopback: framing into 384-byte fragments, routing, socket failures
// and the question asked when the local address is not usable.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QNetworkDatagram>
#include <QUdpSocket>

#include "client/core/ipx_socket.h"
#include "link_fixture.h"
#include "tests/support/local_attacks.h"
#include "tests/support/loopback.h"

namespace tavrel::client::testing {
namespace {

// A peer's unicast socket on the loopback that collects what arrives.
class Catcher {
 public:
  Catcher() {
    socket_.bind(QHostAddress::LocalHost, 0);
    QObject::connect(&socket_, &QUdpSocket::readyRead, &socket_, [this] {
      while (socket_.hasPendingDatagrams()) {
        const QByteArray d = socket_.receiveDatagram().data();
        datagrams.emplace_back(d.constData(), static_cast<std::size_t>(d.size()));
      }
    });
  }
  std::int32_t port() const { return socket_.localPort(); }
  // The packet the datagrams join into, opened.
  std::optional<TaggedRecord> Record() const {
    PacketJoiner joiner;
    CipherContext cipher;
    for (const Bytes& d : datagrams) {
      auto packet = joiner.Add(ByteView(d).substr(0, kUniqueIdLength), ByteView(d).substr(kUniqueIdLength));
      if (!packet) continue;
      OpenedPacket opened = OpenPacket(*packet, cipher);
      if (opened.status != OpenedPacket::Status::kOk) return std::nullopt;
      return TaggedRecord(std::move(opened.record));
    }
    return std::nullopt;
  }
  std::vector<Bytes> datagrams;

 private:
  QUdpSocket socket_;
};

class DatagramLinksTest : public LinkFixture {
 protected:
  // Peer mode with broadcast chosen (no multicast group joined) and nothing bound to the
  // machine's fixed ports; the unicast socket sends to the catcher.
  void OpenPeerSockets(std::int32_t unicast_remote, std::optional<std::int32_t> unicast_local = 0) {
    state_.start.SuppressMessages = true;
    settings_.protocol_form()->SetChecked("RBroadcast", true);
    DatagramSocketSetup setup;
    setup.buffer_size = 8192;
    setup.broadcast_remote = 9;
    setup.multicast_remote = 9;
    setup.unicast_remote = unicast_remote;
    setup.broadcast_local = 0;
    setup.unicast_local = unicast_local;
    links().datagrams().cInitIPComponents(setup);
    links().datagrams().cEnableIP();
  }
  // A record whose enveloped packet has exactly `packet_size` bytes (the envelope adds 16).
  static TaggedRecord RecordOfPacketSize(std::size_t packet_size) {
    if (packet_size == 24) return TaggedRecord::WithMessage(4);
    TaggedRecord record = TaggedRecord::WithMessage(4);
    record.AddStream(104, Bytes(packet_size - 16 - 8 - 12, 'x'));
    EXPECT_EQ(record.size() + 16, packet_size);
    return record;
  }
};

TEST_F(DatagramLinksTest, PacketsTravelIn384ByteFragmentsAndAnEndDatagram) {
  Catcher catcher;
  OpenPeerSockets(catcher.port());
  ASSERT_TRUE(links().link().unicast_open);

  struct Case {
    std::size_t packet;
    std::vector<std::size_t> sizes;  // datagram sizes, the end datagram last
  };
  for (const Case& c : {Case{384, {38 + 384, 38}}, Case{385, {38 + 384, 38 + 1, 38}}, Case{24, {38 + 24, 38}}}) {
    catcher.datagrams.clear();
    const TaggedRecord record = RecordOfPacketSize(c.packet);
    links().datagrams().cOutStreamUDPD(record, "127.0.0.1");
    ASSERT_TRUE(WaitUntil([&] { return catcher.datagrams.size() >= c.sizes.size(); }, 5000)) << c.packet;
    RunFor(50);
    std::vector<std::size_t> sizes;
    for (const Bytes& d : catcher.datagrams) sizes.push_back(d.size());
    EXPECT_EQ(sizes, c.sizes) << c.packet;
    // Every datagram carries the same fresh packet id; the end datagram holds it alone.
    EXPECT_TRUE(IsStrictUniqueID(ByteView(catcher.datagrams.front()).substr(0, kUniqueIdLength)));
    EXPECT_EQ(catcher.datagrams.back(), catcher.datagrams.front().substr(0, kUniqueIdLength));
    const auto joined = catcher.Record();
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->bytes() == record.bytes());
  }
  EXPECT_EQ(links().link().indicators.send, 1);
}

TEST_F(DatagramLinksTest, AnAddressSendsByUnicastEveryoneByTheChosenProtocol) {
  Catcher catcher;
  OpenPeerSockets(catcher.port());
  TaggedRecord record = TaggedRecord::WithMessage(4);
  record.AddString(100, "Away");
  links().cOutStream(record, "127.0.0.1", kCipherNone);
  ASSERT_TRUE(WaitUntil([&] { return catcher.Record().has_value(); }, 5000));
  EXPECT_TRUE(catcher.Record()->bytes() == record.bytes());
}

TEST_F(DatagramLinksTest, AUnicastPortInUseIsReportedWithItsSocketsNumber) {
  log_.SetDiagnosticMode(true);
  QUdpSocket holder;
  ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
  OpenPeerSockets(9, holder.localPort());
  EXPECT_FALSE(links().link().unicast_open);
  EXPECT_EQ(links().link().indicators.unicast, 3);
  EXPECT_TRUE(links().link().broadcast_open);
  EXPECT_EQ(links().link().indicators.broadcast, 1);
  EXPECT_EQ(links().link().indicators.buffers, 1);
  EXPECT_NE(Log().find("WINSOCK: Unicast Protocol Error :10048: The specified address is already in use"),
            std::string::npos);
}

// The receivers several programs share (the broadcast socket, the IPX carrier) take a second
// socket of this user on their port, as a second client of the user's does, and no other user's,
// whether it binds every address or only the loopback with address sharing (to send from the
// user's port, or read what comes to it).
TEST_F(DatagramLinksTest, SharedReceiversShareTheirPortWithThisUsersSocketsOnly) {
  const std::uint16_t port = test_support::FreeUdpPort();
  state_.start.SuppressMessages = true;
  DatagramSocketSetup setup;
  setup.buffer_size = 8192;
  setup.broadcast_remote = setup.multicast_remote = setup.unicast_remote = 9;
  setup.broadcast_local = port;
  setup.unicast_local = 0;
  links().datagrams().cInitIPComponents(setup);
  links().datagrams().cEnableIP();
  ASSERT_TRUE(links().link().broadcast_open);
  IPX ipx;
  ipx.SetLocalSocketNumber(test_support::FreeUdpPort());
  ipx.Open();
  ASSERT_TRUE(ipx.IsOpen());
  // Whether a socket with `option` binds `address` on the port, as the user `uid` (-1: this one).
  const auto binds = [](std::uint16_t on, int option, in_addr_t address, int uid) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (uid >= 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) ::_exit(2);
      ::_exit(test_support::SharedUdpSocket(on, address, option) >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  for (const std::uint16_t held : {port, ipx.LocalSocketNumber()}) {
    SCOPED_TRACE(held);
    EXPECT_TRUE(binds(held, SO_REUSEPORT, htonl(INADDR_ANY), -1)) << "this user's second client";
    if (::geteuid() != 0) continue;
    for (const int option : {SO_REUSEADDR, SO_REUSEPORT}) {
      EXPECT_FALSE(binds(held, option, htonl(INADDR_LOOPBACK), 65534)) << option;
      EXPECT_FALSE(binds(held, option, htonl(INADDR_ANY), 65534)) << option;
    }
  }
}

TEST_F(DatagramLinksTest, ServerModeOpensNoDatagramSocketAndTestsTCP) {
  state_.run.ServerMode = true;
  links().datagrams().cEnableIP();
  EXPECT_EQ(links().link().indicators.broadcast, 2);
  EXPECT_EQ(links().link().indicators.unicast, 1);
  EXPECT_TRUE(links().link().tcp_available);
  EXPECT_FALSE(links().link().broadcast_open || links().link().unicast_open || links().link().multicast_open);
}

TEST_F(DatagramLinksTest, AnUnusableAddressAsksBeforeSendingAndRemembersTheBox) {
  Catcher catcher;
  FormControls& protocol = *settings_.protocol_form();
  protocol.SetChecked("CInterface", true);
  protocol.SetText("EInterface", "127.0.0.1");
  settings_.RefreshProtocol();
  OpenPeerSockets(catcher.port());
  state_.start.SuppressMessages = false;
  EXPECT_FALSE(links().link().local_address_usable);
  EXPECT_EQ(links().link().indicators.address, 3);

  // Nobody answers (a run without windows): Cancel, said in the log; the box is kept as it was,
  // without writing the settings for every record.
  std::vector<std::string> answers;
  windows_.set_answer_log([&](std::string_view line) { answers.emplace_back(line); });
  for (int i = 0; i < 2; ++i) links().cOutStream(TaggedRecord::WithMessage(4), "127.0.0.1", kCipherNone);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0],
            "No window to ask \"The TCP/IP protocol is not properly configured for the network.  You must provide a "
            "valid ip address and subnet mask in order to communicate.  Attempt to communicate regardless?\": "
            "answered Cancel.");
  EXPECT_FALSE(windows_.Called("TFOptions.SaveOptions"));
  EXPECT_TRUE(settings_.options_form()->Checked("CConfirmProtError"));

  windows_.script().confirm.push_back({ConfirmAnswer::kNo, false});
  links().cOutStream(TaggedRecord::WithMessage(4), "127.0.0.1", kCipherNone);
  RunFor(200);
  EXPECT_TRUE(catcher.datagrams.empty());
  EXPECT_TRUE(windows_.Called(
      "TFConfirm.Execute \"The TCP/IP protocol is not properly configured for the network.  You must provide a "
      "valid ip address and subnet mask in order to communicate.  Attempt to communicate regardless?\""));

  // The box was cleared: no more questions, and the record goes.
  windows_.ClearCalls();
  EXPECT_FALSE(settings_.options_form()->Checked("CConfirmProtError"));
  links().cOutStream(TaggedRecord::WithMessage(4), "127.0.0.1", kCipherNone);
  EXPECT_TRUE(WaitUntil([&] { return catcher.Record().has_value(); }, 5000));
  EXPECT_FALSE(windows_.Called("TFConfirm.Execute"));
}

TEST_F(DatagramLinksTest, WithTheFormsGivenBackTheSavedChoicesCount) {
  settings_.options_form()->SetChecked("RIPX", true);
  settings_.protocol_form()->SetChecked("RMulticast", true);
  settings_.protocol_form()->SetText("EMulticast", " 239.1.2.3 ");
  settings_.protocol_form()->SetText("EMulticastTTL", "many");
  settings_.ProtClose();
  settings_.OptClose();
  settings_.RefreshOptions();  // without a form: the cache keeps what it had
  settings_.mutable_options().IPChosen = false;
  const ProtocolChoice choice = links().datagrams().Choice();
  EXPECT_FALSE(choice.ip);
  EXPECT_TRUE(choice.ipx);
  EXPECT_FALSE(choice.broadcast);
  EXPECT_TRUE(choice.multicast);
  EXPECT_EQ(choice.multicast_group, "239.1.2.3");
  EXPECT_EQ(choice.multicast_ttl, 7);
}

TEST_F(DatagramLinksTest, UsableAddressesExcludeTheWholeLoopbackNet) {
  for (const char* address : {"0.0.0.0", "127.0.0.1", "127.1.2.3", "", "no address", "::1"})
    EXPECT_FALSE(IsUsableAddress(address)) << address;
  for (const char* address : {"10.0.0.5", "192.0.2.2"}) EXPECT_TRUE(IsUsableAddress(address)) << address;
  EXPECT_NE(cGetIPAddress().rfind("127.", 0), 0u);
}

TEST_F(DatagramLinksTest, ClosedSocketsSendNothing) {
  Catcher catcher;
  OpenPeerSockets(catcher.port());
  links().datagrams().cDisableProtocols();
  EXPECT_FALSE(links().link().unicast_open);
  links().datagrams().cOutStreamUDPD(TaggedRecord::WithMessage(4), "127.0.0.1");
  RunFor(200);
  EXPECT_TRUE(catcher.datagrams.empty());
}

}  // namespace
}  // namespace tavrel::client::testing
