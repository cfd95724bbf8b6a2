// The channel set and the Join, Leave and LeaveAll records.
#include <gtest/gtest.h>

#include "client/core/client_channels.h"
#include "client_fixture.h"
#include "protocol/string_cipher.h"

namespace tavrel::client::testing {
namespace {

// The client's own UID; the fixture writes it into the run state, and a Join record is acted on
// only when its member list holds it.
constexpr const char* kOwn = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kChannel = "{C0000000-0000-0000-0000-00000000000C}";

// One captured send: a copy of the record bytes, the target address and the cipher code.
struct Sent {
  Bytes record;
  std::string address;
  std::int32_t code;
};

class CapturingSender final : public RecordSender {
 public:
  std::vector<Sent> sent;
  // Stores every outgoing record instead of transmitting it, so tests read the sends in call
  // order.
  void cOutStream(const TaggedRecord& record, std::string_view address, std::int32_t code) override {
    sent.push_back({record.bytes(), std::string(address), code});
  }
};

// The (tag, value) pairs of a record, values as text.
std::vector<std::pair<std::int32_t, std::string>> Pairs(const Bytes& bytes) {
  std::vector<std::pair<std::int32_t, std::string>> pairs;
  // The callback returns true to go on to the next pair; values are copied byte for byte, so
  // ciphered codes and zero bytes still compare exactly.
  TaggedRecord(bytes).ForEachPair([&](std::int32_t tag, ByteView value) {
    pairs.emplace_back(tag, std::string(value));
    return true;
  });
  return pairs;
}

class ClientChannelsTest : public ClientFixture {
 protected:
  // Sets the own UID that Join records must name, and the session cipher code that every captured
  // send is expected to carry.
  ClientChannelsTest() {
    state_.run.OwnUID = kOwn;
    link_.session_cipher_code = kCipherSessionStream;
  }
  // Adds the channel ID first, then one member tag for each entry, in the given order.
  TaggedRecord Join(std::vector<std::string> members) {
    TaggedRecord join = TaggedRecord::WithMessage(kMsgJoin);
    join.AddString(kTagChannelID, kChannel);
    for (const auto& m : members) join.AddString(kTagMemberUID, m);
    return join;
  }
  TaggedRecord LeaveAll() {
    TaggedRecord leave = TaggedRecord::WithMessage(kMsgLeaveAll);
    leave.AddString(kTagChannelID, kChannel);
    return leave;
  }

  // Declared before channels_, so both exist when it is built; state_ and log_ come from the
  // fixture and are built earlier still.
  LinkState link_;
  CapturingSender sender_;
  ClientChannels channels_{state_, link_, sender_, log_};
};

TEST_F(ClientChannelsTest, AJoinWithoutTheOwnUIDChangesNothing) {
  // Neither listed member is kOwn, so no channel is added.
  channels_.cInJoin(Join({"{A}", "{B}"}));
  EXPECT_EQ(channels_.size(), 0u);
  EXPECT_FALSE(channels_.IsChannelUser(kChannel));
}

TEST_F(ClientChannelsTest, JoinLeaveAllAndJoinAgain) {
  channels_.cInJoin(Join({"{A}", kOwn}));
  EXPECT_EQ(channels_.SearchChannel(kChannel), kChannelJoined);

  channels_.cInLeaveAll(LeaveAll());
  EXPECT_FALSE(channels_.SearchChannel(kChannel).has_value());
  // Late records of a closed channel are still its member's in peer mode.
  EXPECT_TRUE(channels_.IsChannelUser(kChannel));

  // Joining again after LeaveAll reuses the entry, and the size stays 1 rather than counting a
  // second copy.
  channels_.cInJoin(Join({kOwn}));
  EXPECT_EQ(channels_.SearchChannel(kChannel), kChannelJoined);
  EXPECT_EQ(channels_.size(), 1u);
}

TEST_F(ClientChannelsTest, LeaveAllForAnUnknownChannelAddsNothing) {
  channels_.cInLeaveAll(LeaveAll());
  EXPECT_EQ(channels_.size(), 0u);
  // Deleting a channel that was never added is a no-op.
  channels_.DeleteChannel("{unknown}");
  EXPECT_EQ(channels_.size(), 0u);
}

TEST_F(ClientChannelsTest, ServerModeIsAlwaysAChannelUser) {
  EXPECT_FALSE(channels_.IsChannelUser(kChannel));
  // In server mode, membership holds even for a channel never joined.
  state_.run.ServerMode = true;
  EXPECT_TRUE(channels_.IsChannelUser(kChannel));
}

TEST_F(ClientChannelsTest, JoinCarriesEveryGroupsMembersAndThePeerModeCode) {
  state_.policy.GlobalCode = cEncryptString("code");
  // The empty group adds no members; the rest are flattened in group order as {1} through {5}.
  const RecipientList groups = {{"Sales", {"{1}", "{2}"}}, {"Nobody", {}}, {"Staff", {"{3}", "{4}", "{5}"}}};
  channels_.cOutJoin(kChannel, groups);
  state_.run.ServerMode = true;
  channels_.cOutJoin(kChannel, groups);
  ASSERT_EQ(sender_.sent.size(), 2u);

  using P = std::vector<std::pair<std::int32_t, std::string>>;
  const P members = {{10, "{1}"}, {10, "{2}"}, {10, "{3}"}, {10, "{4}"}, {10, "{5}"}};
  // In peer mode (ServerMode still false) tag 2 carries the global code after the channel; the
  // server-mode record leaves the code tag out.
  P peer = {{9, kChannel}, {2, cEncryptString("code")}};
  peer.insert(peer.end(), members.begin(), members.end());
  P server = {{9, kChannel}};
  server.insert(server.end(), members.begin(), members.end());
  EXPECT_EQ(Pairs(sender_.sent[0].record), peer);
  EXPECT_EQ(Pairs(sender_.sent[1].record), server);
  for (const Sent& s : sender_.sent) {
    EXPECT_EQ(TaggedRecord(s.record).MessageNumber(), kMsgJoin);
    // No address means the default target; both sends use the session cipher code set in the
    // fixture.
    EXPECT_TRUE(s.address.empty());
    EXPECT_EQ(s.code, kCipherSessionStream);
  }
}

TEST_F(ClientChannelsTest, TheOtherSenders) {
  using P = std::vector<std::pair<std::int32_t, std::string>>;
  channels_.cOutJoinSelf(kChannel);
  channels_.cOutJoinUID(kChannel, "{7}");
  channels_.cOutLeave(kChannel, "{7}");
  channels_.cOutLeaveAll(kChannel);
  // Only this send is given an address; the four before it pass none.
  channels_.cOutJoinUID(kChannel, "{8}", "10.1.2.3");
  ASSERT_EQ(sender_.sent.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(sender_.sent[i].address.empty()) << i;
  EXPECT_EQ(sender_.sent[4].address, "10.1.2.3");
  // With no global code set, the peer-mode records still carry tag 2, but with an empty value.
  EXPECT_EQ(Pairs(sender_.sent[4].record), (P{{9, kChannel}, {2, ""}, {10, "{8}"}}));
  EXPECT_EQ(Pairs(sender_.sent[0].record), (P{{9, kChannel}, {2, ""}, {10, kOwn}}));
  EXPECT_EQ(Pairs(sender_.sent[1].record), (P{{9, kChannel}, {2, ""}, {10, "{7}"}}));
  EXPECT_EQ(TaggedRecord(sender_.sent[2].record).MessageNumber(), kMsgLeave);
  // Leave carries no code tag, and LeaveAll carries only the channel.
  EXPECT_EQ(Pairs(sender_.sent[2].record), (P{{9, kChannel}, {10, "{7}"}}));
  EXPECT_EQ(TaggedRecord(sender_.sent[3].record).MessageNumber(), kMsgLeaveAll);
  EXPECT_EQ(Pairs(sender_.sent[3].record), (P{{9, kChannel}}));
}

}  // namespace
}  // namespace tavrel::client::testing
