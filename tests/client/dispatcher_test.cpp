// Reassembly and the dispatch table: peer-mode channel and code tests, the feature policy,
// the checksum indicator, and records that only the server's link may carry.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "protocol/string_cipher.h"

namespace tavrel::client::testing {
namespace {

constexpr const char* kDispatchChannel = "{C0000000-0000-0000-0000-00000000000C}";

// Fixture that pushes records built by PeerDatagrams into the link, either through the datagram
// socket path or straight into the dispatcher with a chosen transport.
class DispatcherTest : public LinkFixture {
 protected:
  // Each datagram as the unicast socket's receive event gets it.
  void Arrive(const TaggedRecord& record, std::int32_t code = kCipherFixedStream) {
    // Going through cUDPDDataIn runs packet-id learning, chunk reassembly and the net-sum check
    // before dispatch, so tests using Arrive exercise the whole receive path; the cipher code
    // defaults to kCipherFixedStream.
    for (const Bytes& d : PeerDatagrams(record, code)) links().datagrams().cUDPDDataIn(d);
  }
  void ArriveOn(Transport from, const TaggedRecord& record) {
    // Skips the datagram layer and gives each datagram to Receive with an explicit transport, so a
    // record can be presented as coming from TCP or the loopback socket.
    for (const Bytes& d : PeerDatagrams(record)) links().dispatcher().Receive(d, from);
  }
  // Field 9 carries the channel the record is addressed to; passing an empty channel is used below
  // for a record that names none.
  static TaggedRecord OnChannel(std::int32_t number, std::string_view channel = kDispatchChannel) {
    TaggedRecord record = TaggedRecord::WithMessage(number);
    record.AddString(9, channel);
    return record;
  }
  // A join is message 1 on the channel, with field 2 holding the code checked against the policy's
  // GlobalCode and field 10 repeated once per member UID, the last being this client's own.
  TaggedRecord Join(std::string_view channel, ByteView code) {
    TaggedRecord join = OnChannel(1, channel);
    join.AddString(2, code);
    join.AddString(10, "{99999999-0000-0000-0000-000000000000}");
    join.AddString(10, state_.run.OwnUID);
    return join;
  }
};

// The first message 100 names a channel not yet in the set and reaches no handler; after the join
// names kDispatchChannel the same message is handed on, and the receive indicator is expected at 1
// after the three arrivals.
TEST_F(DispatcherTest, PeerMessageOnAnUnjoinedChannelIsDroppedUntilAJoinNamesIt) {
  Arrive(OnChannel(100));
  EXPECT_TRUE(reception_.calls.empty());

  Arrive(Join(kDispatchChannel, ""));
  Arrive(OnChannel(100));
  EXPECT_EQ(reception_.calls, std::vector<std::string>{"cInMessage 100"});
  EXPECT_EQ(links().link().indicators.receive, 1);
}

TEST_F(DispatcherTest, ServerModeHandsOnMessagesOfAnyChannel) {
  state_.run.ServerMode = true;
  // cDispatch takes a reassembled packet, so the unique id that prefixes each datagram is cut off
  // with substr(kUniqueIdLength) before the single datagram is passed in.
  links().dispatcher().cDispatch(PeerDatagrams(OnChannel(100)).front().substr(kUniqueIdLength), Transport::kTCP);
  EXPECT_EQ(reception_.calls, std::vector<std::string>{"cInMessage 100"});
}

TEST_F(DispatcherTest, AJoinWithAWrongGlobalCodeIsDropped) {
  // The expected code is kept encrypted, so the join must carry the encrypted form; only the join
  // whose code matches adds the channel.
  state_.policy.GlobalCode = cEncryptString("north wing");
  Arrive(Join(kDispatchChannel, cEncryptString("south wing")));
  EXPECT_FALSE(links().channels().IsChannelUser(kDispatchChannel));

  Arrive(Join(kDispatchChannel, cEncryptString("north wing")));
  EXPECT_TRUE(links().channels().IsChannelUser(kDispatchChannel));
}

TEST_F(DispatcherTest, ABadNetSumTurnsTheChecksumIndicatorRedAndNothingIsDispatched) {
  TaggedRecord status = TaggedRecord::WithMessage(4);
  status.AddString(102, "{99999999-0000-0000-0000-000000000000}");
  std::vector<Bytes> datagrams = PeerDatagrams(status);
  // Flipping one bit five bytes past the id changes the payload so its net sum no longer matches;
  // nothing is dispatched and the checksum indicator goes to 3, where it stays even after a good
  // packet follows.
  datagrams.front()[kUniqueIdLength + 5] ^= 0x01;
  for (const Bytes& d : datagrams) links().datagrams().cUDPDDataIn(d);
  EXPECT_TRUE(status_.calls.empty());
  EXPECT_EQ(links().link().indicators.checksum, 3);

  // Red stays red; good packets still go through.
  Arrive(status);
  EXPECT_EQ(status_.calls, std::vector<std::string>{"cInStatus 4"});
  EXPECT_EQ(links().link().indicators.checksum, 3);
}

TEST_F(DispatcherTest, ServerSessionRecordsComeOnlyFromTheServerLink) {
  // Session record numbers arriving as datagrams reach no session handler, and neither does 401
  // without a channel; even in server mode only the TCP path delivers 203 to cInLogon.
  for (std::int32_t number : {200, 201, 202, 203, 205, 207, 218}) Arrive(TaggedRecord::WithMessage(number));
  Arrive(OnChannel(401, ""));
  EXPECT_TRUE(session_.calls.empty());

  // Not even in server mode when they come as datagrams.
  state_.run.ServerMode = true;
  Arrive(TaggedRecord::WithMessage(203));
  EXPECT_TRUE(session_.calls.empty());
  ArriveOn(Transport::kTCP, TaggedRecord::WithMessage(203));
  EXPECT_EQ(session_.calls, std::vector<std::string>{"cInLogon 203"});
}

// One routing expectation: the record number, the handler call it should produce (empty when no
// outside handler is called), the feature category that can refuse it, and whether it is dropped
// on a channel not joined.
struct Row {
  std::int32_t number;
  const char* handler;
  int category;  // 0: none
  bool channel;
};

// Lets gtest print a failing row as its record number alone instead of raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.number; }

// Every row of the table that goes to a handler outside the session.
const Row kRows[] = {
    {3, "", 0, false},  // LeaveAll: the channel set's own
    {4, "cInStatus 4", 0, false},
    {6, "cInStatusCompressed 6", 0, false},
    {100, "cInMessage 100", kFeatureMessage, true},
    {102, "InRun 102", kFeatureRemoteAdmin, true},
    {103, "InReboot 103", kFeatureRemoteAdmin, true},
    {104, "InTaskQuery 104", kFeatureRemoteAdmin, true},
    {105, "InTaskQueryResponse 105", 0, true},
    {106, "InTask 106", kFeatureRemoteAdmin, true},
    {107, "cInInform 107", 0, true},
    {108, "cInRemote 108", 0, true},
    {109, "cInRemoteConnect 109", 0, true},
    {110, "cInRemoteApproved 110", 0, true},
    {112, "cInRemotePasswordResponse 112", 0, true},
    {113, "cInRemotePasswordRequest 113", 0, true},
    {114, "cInRemoteSettings 114", 0, true},
    {803, "cInUserDelete 803", 0, true},
    {901, "cInChatTitle 901", kFeatureChat, true},
    {902, "cInChatKeys 902", kFeatureChat, true},
    {903, "cInChatKey 903", kFeatureChat, true},
    {904, "cInChatUserSet 904", kFeatureChat, true},
    {905, "cInChatWindowShow 905", kFeatureChat, true},
    {906, "cInChatUsersAnnounce 906", kFeatureChat, true},
    {907, "cInChatUserListening 907", kFeatureChat, true},
    {908, "cInChatUserWindowShow 908", kFeatureChat, true},
    {909, "cInChatUserModerator 909", kFeatureChat, true},
    {910, "cInChatUserParticipants 910", kFeatureChat, true},
    {911, "cInChatUserExpel 911", kFeatureChat, true},
    {912, "cInChatLeave 912", kFeatureChat, true},
    {914, "cInChatRoomSet 914", kFeatureChat, true},
    {916, "cInChatUserLeave 916", kFeatureChat, true},
    {918, "cInChatHistorySet 918", kFeatureChat, true},
    {919, "cInChatCountSet 919", kFeatureChat, true},
    {920, "cInChatRoomDelete 920", kFeatureChat, true},
    {921, "cInChatPasswordSet 921", kFeatureChat, true},
    {923, "cInChatJoinPasswordApproved 923", kFeatureChat, false},
    {924, "cInChatAnnounceState 924", kFeatureChat, true},
    {926, "cInChatJoinUserApproved 926", kFeatureChat, false},
    {1804, "cInAppShareUserSet 1804", kFeatureAppShare, true},
    {1805, "cInAppShareWindowShow 1805", kFeatureAppShare, true},
    {1806, "cInAppShareUsersAnnounce 1806", kFeatureAppShare, true},
    {1810, "cInAppShareUserControls 1810", kFeatureAppShare, true},
    {1811, "cInAppShareUserExpel 1811", kFeatureAppShare, true},
    {1812, "cInAppShareLeave 1812", kFeatureAppShare, true},
    {1816, "cInAppShareUserLeave 1816", kFeatureAppShare, true},
    {1821, "cInAppShareMakeHost 1821", kFeatureAppShare, true},
    {1822, "cInAppShareConnectHost 1822", kFeatureAppShare, true},
    {1900, "cInVoiceConnectHost 1900", kFeatureVoice, true},
};

class DispatchTableTest : public DispatcherTest, public ::testing::WithParamInterface<Row> {
 protected:
  // The handler calls since the last look.
  std::vector<std::string> NewCalls() {
    // Collaboration calls come first, then reception, then status; seen_ counts how many of that
    // joined list earlier calls returned, so only the newer tail is given back. For example, with
    // 1 call already seen and 2 now present, only the second is returned and seen_ becomes 2.
    std::vector<std::string> calls = collaboration_.calls();
    for (const auto* list : {&reception_.calls, &status_.calls}) calls.insert(calls.end(), list->begin(), list->end());
    std::vector<std::string> fresh(calls.begin() + static_cast<std::ptrdiff_t>(seen_), calls.end());
    seen_ = calls.size();
    return fresh;
  }
  std::vector<std::string> Handled(bool handled) const {
    // A row with an empty handler, such as LeaveAll, expects no outside call even when it is
    // handled.
    if (!handled || *GetParam().handler == '\0') return {};
    return {GetParam().handler};
  }
  std::size_t seen_ = 0;
};

TEST_P(DispatchTableTest, RoutesWithTheRowsTests) {
  const Row row = GetParam();
  // The D channel is never joined, so rows marked channel expect nothing here while the rest are
  // handled regardless of channel.
  Arrive(OnChannel(row.number, "{D0000000-0000-0000-0000-00000000000D}"));
  EXPECT_EQ(NewCalls(), Handled(!row.channel)) << "a channel never joined";

  // Adds the channel directly instead of sending a join record, so the steps that follow test only
  // the policy and the routing.
  links().channels().AddChannel(kDispatchChannel);
  if (row.category != 0) {
    // Receive state 2 refuses the category; it is set back to 0 afterwards so the last arrival is
    // decided by the user's own option.
    state_.policy.ReceiveState[static_cast<std::size_t>(row.category)] = 2;
    Arrive(OnChannel(row.number));
    EXPECT_EQ(NewCalls(), Handled(false)) << "refused by policy";
    state_.policy.ReceiveState[static_cast<std::size_t>(row.category)] = 0;
  }
  Arrive(OnChannel(row.number));
  EXPECT_EQ(NewCalls(), Handled(true)) << "a joined channel";
}

// Test names get an "m" prefix because a gtest parameter name cannot start with a digit.
INSTANTIATE_TEST_SUITE_P(Rows, DispatchTableTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return "m" + std::to_string(info.param.number); });

TEST_F(DispatcherTest, PolicyStateZeroLeavesChatToTheUsersOption) {
  links().channels().AddChannel(kDispatchChannel);
  // With the user's option off and the policy state 0, chat record 902 is dropped; setting the
  // state to 1 lets it through despite the option.
  settings_.mutable_options().Allow[kFeatureChat] = false;
  Arrive(OnChannel(902));
  EXPECT_TRUE(collaboration_.calls().empty());
  state_.policy.ReceiveState[kFeatureChat] = 1;
  Arrive(OnChannel(902));
  EXPECT_EQ(collaboration_.calls(), std::vector<std::string>{"cInChatKeys 902"});
}

TEST_F(DispatcherTest, ControlRecordsAreObeyedOnlyFromTheLoopbackSocket) {
  // 1401 runs the macro named in field 100 and 1400 asks the main window to close; both are
  // ignored as datagrams and obeyed only when they come on the loopback transport.
  TaggedRecord macro = TaggedRecord::WithMessage(1401);
  macro.AddString(100, "M1");
  Arrive(TaggedRecord::WithMessage(1400));
  Arrive(macro);
  EXPECT_EQ(main_window_.close_requests(), 0);
  EXPECT_FALSE(windows_.Called("ExecuteMacro \"M1\""));

  ArriveOn(Transport::kLoopback, macro);
  ArriveOn(Transport::kLoopback, TaggedRecord::WithMessage(1400));
  EXPECT_TRUE(windows_.Called("ExecuteMacro \"M1\""));
  EXPECT_EQ(main_window_.close_requests(), 1);
}

TEST_F(DispatcherTest, WhileClosingOnlyUserDisconnectIsDispatched) {
  state_.run.ServerMode = true;
  // Once closing, the status record 4 is dropped and only 202 reaches the session handler as
  // cInDisconnect.
  links().SetClosing();
  // Takes only the first datagram and strips its id, which holds only while the record fits one
  // datagram.
  const auto packet = [](const TaggedRecord& r) { return PeerDatagrams(r).front().substr(kUniqueIdLength); };
  links().dispatcher().cDispatch(packet(TaggedRecord::WithMessage(4)), Transport::kTCP);
  links().dispatcher().cDispatch(packet(TaggedRecord::WithMessage(202)), Transport::kTCP);
  EXPECT_TRUE(status_.calls.empty());
  EXPECT_EQ(session_.calls, std::vector<std::string>{"cInDisconnect 202"});
}

TEST_F(DispatcherTest, InterleavedChunksJoinIntoTheirOwnPackets) {
  TaggedRecord a = TaggedRecord::WithMessage(4);
  a.AddStream(104, Bytes(1000, 'a'));
  TaggedRecord b = TaggedRecord::WithMessage(4);
  b.AddStream(104, Bytes(900, 'b'));
  const std::vector<Bytes> da = PeerDatagrams(a), db = PeerDatagrams(b);
  // Alternating the datagrams of two payloads checks that chunks are joined by their packet id;
  // the loop allows the two records to need different datagram counts, and no dispatch is left
  // open after both complete.
  for (std::size_t i = 0; i < std::max(da.size(), db.size()); ++i) {
    if (i < da.size()) links().datagrams().cUDPDDataIn(da[i]);
    if (i < db.size()) links().datagrams().cUDPDDataIn(db[i]);
  }
  ASSERT_EQ(status_.statuses.size(), 2u);
  EXPECT_TRUE(status_.statuses[0] == a.bytes() || status_.statuses[1] == a.bytes());
  EXPECT_TRUE(status_.statuses[0] == b.bytes() || status_.statuses[1] == b.bytes());
  EXPECT_EQ(links().dispatcher().open_dispatches(), 0u);
}

TEST_F(DispatcherTest, APacketIdLengthIsLearnedOnlyFromAWellFormedId) {
  // A stray datagram whose first "}" stands early teaches nothing and is dropped.
  links().datagrams().cUDPDDataIn("{AB}rest of it");
  EXPECT_FALSE(links().dispatcher().packet_id_learned());
  EXPECT_EQ(links().dispatcher().open_dispatches(), 0u);

  Arrive(TaggedRecord::WithMessage(4));
  EXPECT_TRUE(links().dispatcher().packet_id_learned());
  EXPECT_EQ(status_.calls.size(), 1u);
}

TEST_F(DispatcherTest, AnEndWithoutBufferIsAnEmptyPacketThatFailsTheChecksum) {
  Arrive(TaggedRecord::WithMessage(4));
  // A datagram holding only an id ends a packet with no buffer, and that empty packet fails the
  // net sum.
  links().datagrams().cUDPDDataIn(CreateUniqueID());
  EXPECT_EQ(links().link().indicators.checksum, 3);
}

TEST_F(DispatcherTest, TheClosePathFreesTheLinksLists) {
  links().channels().AddChannel(kDispatchChannel);
  links().locations().AddLocation("{L}");
  // Only the first datagram is fed, leaving one reassembly open so the Dispatches block has
  // something to free.
  links().datagrams().cUDPDDataIn(PeerDatagrams(TaggedRecord::WithMessage(4)).front());
  ASSERT_EQ(links().dispatcher().open_dispatches(), 1u);
  for (const char* block : {"cChannels", "Dispatches", "cLocations"}) EXPECT_TRUE(links().FreeList(block)) << block;
  // FreeList returns false for a block name the link does not own.
  EXPECT_FALSE(links().FreeList("cUsers"));
  EXPECT_EQ(links().channels().size(), 0u);
  EXPECT_EQ(links().dispatcher().open_dispatches(), 0u);
  EXPECT_TRUE(links().locations().List().empty());
}

TEST_F(DispatcherTest, PolicyTests) {
  Dispatcher& d = links().dispatcher();
  // With the default policy categories 3 and 0 are refused while voice is allowed; a send state of
  // 2 refuses sending chat but not messages.
  EXPECT_FALSE(d.cFeatureAllowed(3));
  EXPECT_FALSE(d.cFeatureAllowed(0));
  EXPECT_TRUE(d.cFeatureAllowed(kFeatureVoice));
  state_.policy.SendState[kFeatureChat] = 2;
  EXPECT_FALSE(d.cFeatureSendAllowed(kFeatureChat));
  EXPECT_TRUE(d.cFeatureSendAllowed(kFeatureMessage));

  // The saved option decides unless the policy takes the choice away.
  settings_.OptClose();
  // After OptClose the saved options require confirming a run but not a message; clearing
  // ConfirmUseOption drops the saved choice, ConfirmRequired forces confirmation back on, and an
  // unknown kind such as 99 never requires it.
  EXPECT_TRUE(d.bMustConfirmReceive(kConfirmRun));
  EXPECT_FALSE(d.bMustConfirmReceive(kConfirmMessage));
  state_.policy.ConfirmUseOption[kConfirmRun] = false;
  EXPECT_FALSE(d.bMustConfirmReceive(kConfirmRun));
  state_.policy.ConfirmRequired[kConfirmRun] = true;
  EXPECT_TRUE(d.bMustConfirmReceive(kConfirmRun));
  EXPECT_FALSE(d.bMustConfirmReceive(99));
}

}  // namespace
}  // namespace tavrel::client::testing
