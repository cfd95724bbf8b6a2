// Two clients in peer mode, each in a network namespace of its own joined by a veth pair that
// the test makes: records cross by broadcast, multicast, unicast and the IPX layer. Needs the
// right to make namespaces; skipped without it. No traffic leaves the two namespaces.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QProcess>

#include "link_fixture.h"
#include "namespace_pair.h"

namespace tavrel::client::testing {
namespace {

// One complete client with its own settings, state and handlers.
struct PeerClient {
  explicit PeerClient(const std::string& uid) {
    state.run.OwnUID = uid;
    settings.OptOpen();
    settings.ProtOpen();
    settings.RefreshOptions();
    settings.RefreshProtocol();
    settings.protocol_form()->SetChecked("RMulticast", true);  // so the multicast socket opens too
  }
  void Choose(bool ipx, bool multicast) {
    settings.options_form()->SetChecked(ipx ? "RIPX" : "RIP", true);
    settings.protocol_form()->SetChecked(multicast ? "RMulticast" : "RBroadcast", true);
  }

  tavrel::testing::TempDir dir;
  platform::SettingsStore store{dir.path() + "/config"};
  ClientState state;
  LogWriter log{dir.File("Tavrel.log"), "Tavrel (3.5.0.1): "};
  HeadlessWindows windows{store, state.policy};
  HeadlessCollaboration collaboration;
  SettingsAccess settings{store, windows, state, log};
  RecordingSession session;
  RecordingReception reception;
  RecordingStatus status;
  HeadlessLinkWindow main_window;
  PersonalTables tables{log};
  ScriptedDialUp dial;
  ClientLinks links{
      ClientLinksParts{state, settings, windows, collaboration, session, reception, status, main_window, tables, dial, log}};
};

TaggedRecord StatusRecord(std::string_view text) {
  TaggedRecord record = TaggedRecord::WithMessage(4);
  record.AddString(100, text);
  return record;
}

bool Received(const PeerClient& client, const TaggedRecord& record) {
  return std::find(client.status.statuses.begin(), client.status.statuses.end(), record.bytes()) !=
         client.status.statuses.end();
}

TEST(PeerNamespacesTest, TwoClientsExchangeByBroadcastMulticastUnicastAndIPX) {
  NamespacePair pair;
  if (!pair.ok()) GTEST_SKIP() << "network namespaces cannot be made here";

  PeerClient a("{AAAAAAAA-0000-0000-0000-00000000000A}");
  PeerClient b("{BBBBBBBB-0000-0000-0000-00000000000B}");
  PeerClient* clients[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    InNamespace inside(pair.fd(i), pair.home());
    ASSERT_TRUE(inside.entered());
    ClientLinks& links = clients[i]->links;
    links.datagrams().cEnableIP();
    ASSERT_TRUE(links.datagrams().CreateIPX(static_cast<std::uint16_t>(kDefaultIPXSocket)));
    links.datagrams().cEnableIPX();
    EXPECT_EQ(links.link().local_address, pair.address(i));
    EXPECT_TRUE(links.link().local_address_usable);
    const TransportState open = links.datagrams().Transports();
    ASSERT_TRUE(open.broadcast && open.unicast && open.multicast && open.ipx) << "client " << i;
  }

  a.Choose(/*ipx=*/false, /*multicast=*/false);
  const TaggedRecord by_broadcast = StatusRecord("by broadcast");
  a.links.cOutStream(by_broadcast, {}, kCipherFixedStream);
  EXPECT_TRUE(WaitUntil([&] { return Received(b, by_broadcast); }, 5000)) << "broadcast";

  a.Choose(/*ipx=*/false, /*multicast=*/true);
  const TaggedRecord by_multicast = StatusRecord("by multicast");
  a.links.cOutStream(by_multicast, {}, kCipherFixedStream);
  EXPECT_TRUE(WaitUntil([&] { return Received(b, by_multicast); }, 5000)) << "multicast";

  const TaggedRecord by_unicast = StatusRecord("by unicast");
  a.links.cOutStream(by_unicast, pair.address(1), kCipherFixedStream);
  EXPECT_TRUE(WaitUntil([&] { return Received(b, by_unicast); }, 5000)) << "unicast";

  a.Choose(/*ipx=*/true, /*multicast=*/false);
  b.Choose(/*ipx=*/true, /*multicast=*/false);
  const TaggedRecord by_ipx = StatusRecord("by IPX broadcast");
  a.links.cOutStream(by_ipx, {}, kCipherFixedStream);
  EXPECT_TRUE(WaitUntil([&] { return Received(b, by_ipx); }, 5000)) << "IPX broadcast";

  // Directed to b's node, a large record: many fragments, each an IPX datagram.
  TaggedRecord to_node = StatusRecord("to b's node");
  to_node.AddStream(104, Bytes(5000, 'n'));
  const std::string node = b.links.datagrams().ipx()->LocalNodeNumber();
  a.links.cOutStream(to_node, "00.00.00.00:" + node, kCipherFixedStream);
  EXPECT_TRUE(WaitUntil([&] { return Received(b, to_node); }, 5000)) << "IPX to a node";
  EXPECT_EQ(b.links.link().indicators.receive, 1);

  // A channel record crosses once the sender has joined the receiver to it.
  a.Choose(/*ipx=*/false, /*multicast=*/false);
  b.Choose(/*ipx=*/false, /*multicast=*/false);
  const std::string channel = CreateUniqueID();
  TaggedRecord message = TaggedRecord::WithMessage(100);
  message.AddString(9, channel);
  message.AddString(105, "Hello from a");
  a.links.channels().cOutJoinUID(channel, b.state.run.OwnUID);
  EXPECT_TRUE(WaitUntil([&] { return b.links.channels().IsChannelUser(channel); }, 5000));
  a.links.cOutStream(message, {}, kCipherFixedStream);
  EXPECT_TRUE(WaitUntil([&] { return !b.reception.records.empty(); }, 5000));
  ASSERT_FALSE(b.reception.records.empty());
  EXPECT_TRUE(b.reception.records.front() == message.bytes());

  for (PeerClient* client : clients) client->links.datagrams().cDisableProtocols();
}

}  // namespace
}  // namespace tavrel::client::testing
