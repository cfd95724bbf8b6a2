// Channels and echo routing in-process: Join, Leave and LeaveAll, the relay to local sessions and
// pipes, the audit and e-mail hand-offs, the keep-alive and empty-channel rules, the pipe queue
// replay and the sweep of closed channels under an injected clock.
#include <gtest/gtest.h>

#include "server/life/event_timer.h"
#include "tests/server_road/message_road_fixture.h"

namespace tavrel::server::test {
namespace {

class ChannelEchoTest : public MessageRoadFixture {
 protected:
  std::optional<TChannel> Channel(const std::string& id) {
    auto lock = channels_->LockChannel(id);
    const TChannel* channel = channels_->cSearchChannel(id);
    return channel ? std::optional<TChannel>(*channel) : std::nullopt;
  }
};

// The whole road of one message on one server: B gets it once, the copies are stored for the
// local members, the audit and the receipt see it, and the channel ends closed.
TEST_F(ChannelEchoTest, JoinMessageLeaveAllReachEachMemberOnce) {
  const std::string ua = Id('A'), ub = Id('B'), uc = Id('C'), ch = Id('1'), mid = Id('9');
  Attached a = Attach(ua, "Alice");
  Attached b = Attach(ub, "Bob");
  AddUser(uc, "Carol");  // offline
  settings_->Update([](store::ServerSettings& s) { s.SMTPEnable = true; });

  const TaggedRecord message = Message(ch, mid, ua);
  ASSERT_TRUE(a.Send(Join(ch, {ub, uc, "smtp=bob@example.com", " SMTP=bob@example.com "})));
  ASSERT_TRUE(a.Send(message));
  ASSERT_TRUE(a.Send(LeaveAll(ch)));

  const auto received = b.ReadNumber(100);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->bytes(), message.bytes());
  EXPECT_TRUE(b.Drain().empty()) << "the message arrives once and nothing else is relayed locally";
  EXPECT_TRUE(a.Drain().empty()) << "the sender is no member";

  ASSERT_TRUE(WaitFor([&] { return Channel(ch) && Channel(ch)->Closed; }));
  const TChannel channel = *Channel(ch);
  EXPECT_EQ(std::vector<std::string>(channel.Members.begin(), channel.Members.end()),
            (std::vector<std::string>{ub, uc}));
  EXPECT_EQ(std::vector<std::string>(channel.EMails.begin(), channel.EMails.end()),
            std::vector<std::string>{"bob@example.com"});
  EXPECT_EQ(Pending(mid), (std::vector<std::string>{ub, uc}));
  EXPECT_EQ(StoredRows().at(mid), message.bytes());
  EXPECT_EQ(outer_.Deliveries(), (std::vector<AuditDelivery>{{mid, ub, "Bob", 1}, {mid, uc, "Carol", 1}}));
  EXPECT_EQ(outer_.Mailed().size(), 1u);
  EXPECT_EQ(outer_.Audited(), (std::vector<std::int32_t>{1, 100, 3}));

  // B's receipt clears its copy; the row stays for Carol, whose receipt then deletes it.
  ASSERT_TRUE(b.Send(Receipt(mid, ub, 2)));
  ASSERT_TRUE(WaitFor([&] { return Pending(mid) == std::vector<std::string>{uc}; }));
  // The user's list is cleared after the message's, and the audit report follows the handler.
  EXPECT_TRUE(WaitFor([&] { return UserPending(ub).empty(); }));
  EXPECT_TRUE(WaitFor([&] { return outer_.Audited().size() == 4; }));
  EXPECT_EQ(StoredRows().count(mid), 1u);
  EXPECT_EQ(outer_.Audited().back(), 405);
  Attached c = Attach(uc, "Carol");
  ASSERT_TRUE(c.Send(Receipt(mid, uc, 5)));
  ASSERT_TRUE(WaitFor([&] { return !Pending(mid); }));
  // The row goes after the pending entry, on the link's thread.
  EXPECT_TRUE(WaitFor([&] { return StoredRows().empty(); }));
}

// A member who sent the record gets it back; an offline member gets nothing; a member unknown
// to the directory is skipped but still reported to the audit link with no identity.
TEST_F(ChannelEchoTest, SenderMemberGetsItBackOfflineAndUnknownMembersDoNot) {
  const std::string ua = Id('A'), ub = Id('B'), unknown = Id('E'), ch = Id('1'), mid = Id('9');
  Attached a = Attach(ua, "Alice");
  Attached b = Attach(ub, "Bob");
  {
    auto lock = directory_->LockUsers();
    directory_->cSearchUser(ub)->STI = kStatusOffline;
  }
  ASSERT_TRUE(a.Send(Join(ch, {ua, ub, unknown})));
  ASSERT_TRUE(a.Send(Message(ch, mid, ua)));
  EXPECT_TRUE(a.ReadNumber(100));
  EXPECT_TRUE(b.Drain().empty());
  ASSERT_TRUE(WaitFor([&] { return outer_.Deliveries().size() == 3; }));
  EXPECT_EQ(outer_.Deliveries(),
            (std::vector<AuditDelivery>{{mid, ua, "Alice", 1}, {mid, ub, "Bob", 1}, {mid, unknown, "", 1}}));
}

// Recipients come by type: outgoing pipes, incoming pipes, then local users, each in member
// (UID) order; a member unknown to the directory is in every group, a user of another type in none.
TEST_F(ChannelEchoTest, RecipientsComeByTypeInMemberOrder) {
  const std::string local = Id('L'), out_pipe = Id('P'), in_pipe = Id('Q'), other = Id('O'), unknown = Id('E');
  const std::string ch = Id('1');
  Attached a = Attach(Id('A'), "Alice");
  AddUser(local, "Local", kUserTypeLocal);
  AddUser(out_pipe, "Out", kUserTypeOutgoingPipe);
  AddUser(in_pipe, "In", kUserTypeIncomingPipe);
  AddUser(other, "Other", 0);
  ASSERT_TRUE(a.Send(Join(ch, {local, out_pipe, unknown, in_pipe, other})));
  ASSERT_TRUE(WaitFor([&] { return Channel(ch).has_value(); }));

  std::vector<std::string> by_type;
  for (const std::int32_t type : {kUserTypeOutgoingPipe, kUserTypeIncomingPipe, kUserTypeLocal})
    for (std::string& uid : channels_->cGetUsersByChannelByType(ch, type)) by_type.push_back(std::move(uid));
  const std::vector<std::string> all = channels_->cGetUsersByChannel(ch);
  EXPECT_EQ(all, by_type);
  EXPECT_EQ(all, (std::vector<std::string>{unknown, out_pipe, unknown, in_pipe, unknown, local}));
  EXPECT_TRUE(channels_->cGetUsersByChannel(Id('2')).empty()) << "an unknown channel has no members";
}

TEST_F(ChannelEchoTest, GroupRecipientNamesAreLeftOutOfRelayedMessages) {
  struct Case {
    std::vector<std::pair<std::int32_t, std::string>> pairs;
    std::vector<std::pair<std::int32_t, std::string>> kept;
  };
  const std::vector<Case> cases = {
      {{{102, "G=Sales"}, {108, "Sales"}, {102, "Bob"}, {108, "{B}"}}, {{102, "G=Sales"}, {102, "Bob"}, {108, "{B}"}}},
      {{{108, "first"}, {102, "Bob"}, {108, "{B}"}}, {{102, "Bob"}, {108, "{B}"}}},
      {{{102, " D=Domain"}, {108, "x"}}, {{102, " D=Domain"}, {108, "x"}}},  // " D" trims to one character
      {{{102, "SMTP=a@b"}, {108, "a"}}, {{102, "SMTP=a@b"}, {108, "a"}}},
      {{{102, "W="}, {777, "unknown"}, {108, "x"}}, {{102, "W="}, {777, "unknown"}}},
  };
  for (const Case& c : cases) {
    TaggedRecord record = TaggedRecord::WithMessage(100);
    TaggedRecord expected = TaggedRecord::WithMessage(100);
    for (const auto& [tag, value] : c.pairs) record.AddString(tag, value);
    for (const auto& [tag, value] : c.kept) expected.AddString(tag, value);
    ASSERT_TRUE(Channels::cRemoveMessageGroups(record));
    EXPECT_EQ(record.bytes(), expected.bytes());
  }
  TaggedRecord truncated = TaggedRecord::WithMessage(100);
  truncated.AddString(102, "G=Sales").AddString(108, "Sales");
  truncated.bytes().pop_back();
  const Bytes before = truncated.bytes();
  EXPECT_FALSE(Channels::cRemoveMessageGroups(truncated));
  EXPECT_EQ(truncated.bytes(), before);

  TaggedRecord mail = TaggedRecord::WithMessage(100);
  mail.AddString(102, " smtp=ann@example.com ").AddString(102, "Bob").AddString(102, "xSMTP:b@c").AddString(103, "SMTP=no");
  EXPECT_EQ(Channels::cGetSMTPFromStream(mail), (std::vector<std::string>{"ann@example.com", "b@c"}));
}

// Each pipe gets one copy however many members live behind it, never the pipe the record came
// from, and a pipe that is down keeps the record in its queue only when Queue is on.
TEST_F(ChannelEchoTest, PipesGetOneCopyNeverTheOriginAndQueueWhenDown) {
  const std::string ua = Id('A'), ch = Id('1'), pid_up = Id('7'), pid_down = Id('8');
  Attached a = Attach(ua, "Alice");
  Attached east = AttachPipe(pid_up);
  AddUser(Id('2'), "East One", kUserTypeIncomingPipe, 1, "3.5.0.0", pid_up);
  AddUser(Id('3'), "East Two", kUserTypeIncomingPipe, 1, "3.5.0.0", pid_up);
  AddUser(Id('4'), "West One", kUserTypeOutgoingPipe, 1, "3.5.0.0", pid_down);
  AddUser(Id('5'), "West Two", kUserTypeOutgoingPipe, 1, "3.5.0.0", pid_down);
  ASSERT_TRUE(a.Send(Join(ch, {Id('2'), Id('3'), Id('4'), Id('5')})));
  const auto join = east.ReadNumber(1);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->bytes(), Join(ch, {Id('2'), Id('3'), Id('4'), Id('5')}).bytes());
  ASSERT_TRUE(WaitFor([&] { return outer_.Queued().size() == 1; }));
  outer_.Clear();

  const TaggedRecord message = Message(ch, Id('9'), ua);
  ASSERT_TRUE(a.Send(message));
  const auto relayed = east.ReadNumber(100);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->bytes(), message.bytes());
  EXPECT_TRUE(east.Drain().empty());
  ASSERT_TRUE(WaitFor([&] { return outer_.Queued().size() == 1; }));
  EXPECT_EQ(outer_.Queued()[0], std::make_pair(pid_down, message.bytes()));

  // From the pipe itself: back to none of its members, queued for the other pipe.
  outer_.Clear();
  DeliverFromPipe(Message(ch, Id('6'), Id('2')), east.session_id);
  EXPECT_TRUE(east.Drain().empty());
  EXPECT_EQ(outer_.Queued().size(), 1u);

  // A record echoed without Queue is lost for the pipe that is down.
  outer_.Clear();
  TaggedRecord show = TaggedRecord::WithMessage(905);
  show.AddString(9, ch);
  ASSERT_TRUE(a.Send(show));
  EXPECT_TRUE(east.ReadNumber(905));
  EXPECT_TRUE(outer_.Queued().empty());
}

// A message kept for each pipe before it goes: one pipe whose queue has no room for it, and it
// goes nowhere (no pipe, no local member, no stored copy), its sender told by its id; the join
// before it went its way.
TEST_F(ChannelEchoTest, AMessageOnePipeCannotKeepGoesNowhereAndItsSenderIsTold) {
  const std::string ua = Id('A'), ub = Id('B'), ch = Id('1'), mid = Id('9'), pid_up = Id('7'), pid_full = Id('8');
  Attached a = Attach(ua, "Alice");
  Attached b = Attach(ub, "Bob");
  Attached east = AttachPipe(pid_up);
  AddUser(Id('2'), "East One", kUserTypeIncomingPipe, 1, "3.5.0.0", pid_up);
  AddUser(Id('4'), "West One", kUserTypeIncomingPipe, 2, "3.5.0.0", pid_full);
  outer_.KeepRecords({pid_full});
  ASSERT_TRUE(a.Send(Join(ch, {ub, Id('2'), Id('4')})));
  ASSERT_TRUE(WaitFor([&] { return outer_.Handed().size() == 2; })) << "the join kept and handed to both pipes";

  ASSERT_TRUE(a.Send(Message(ch, mid, ua)));
  ASSERT_TRUE(WaitFor([&] { return !outer_.Notices().empty(); }));
  EXPECT_EQ(outer_.Notices(), (std::vector<std::pair<std::string, std::string>>{{a.session_id, MessageNotStoredText(mid)}}));
  ASSERT_EQ(outer_.KeptRows().size(), 3u) << "the join twice, and the message once for the pipe with room";
  EXPECT_EQ(outer_.Dropped(), (std::vector<std::pair<std::string, std::int64_t>>{{pid_up, 3}})) << "and dropped again";
  EXPECT_EQ(outer_.Handed().size(), 2u) << "nothing of the message handed on";
  for (const TaggedRecord& record : b.Drain()) EXPECT_NE(record.MessageNumber(), 100) << "Bob got it";
  EXPECT_TRUE(east.Drain().empty());
  EXPECT_FALSE(Pending(mid)) << "no recipient waits for it";
  EXPECT_TRUE(WaitFor([&] { return !StoredRows().contains(mid); })) << "the stored copy is withdrawn";
  EXPECT_EQ(LogCount("A message " + mid + " from Alice (" + ua + ") could not be stored and was not delivered."), 1);

  // Sent again once there is room, it is stored and goes everywhere.
  outer_.KeepRecords({});
  ASSERT_TRUE(a.Send(Message(ch, mid, ua)));
  EXPECT_TRUE(b.ReadNumber(100));
  ASSERT_TRUE(WaitFor([&] { return outer_.Handed().size() == 4; }));
  EXPECT_EQ(Pending(mid), std::vector<std::string>{ub});
}

// A record the server makes itself (a join for its notice, the notice) for a user behind a pipe
// whose link is down, and whose pipe no session names, is queued for that pipe.
TEST_F(ChannelEchoTest, ServerMadeRecordsAreQueuedForAPipeWithoutSession) {
  const std::string ua = Id('A'), uw = Id('4'), ch = Id('1'), pid_down = Id('8');
  AddUser(ua, "Alice");
  AddUser(uw, "West One", kUserTypeIncomingPipe, 1, "3.5.0.0", pid_down);
  channels_->cJoinUserToChannel(uw, ch);
  ASSERT_TRUE(WaitFor([&] { return outer_.Queued().size() == 1; }));
  EXPECT_EQ(outer_.Queued()[0].first, pid_down);
  EXPECT_EQ(outer_.Queued()[0].second, Join(ch, {uw}).bytes());
  outer_.Clear();
  store_->cOutMessage(uw, ua, "NOTICE: [New User]", {"Identity: Alice"});
  ASSERT_TRUE(WaitFor([&] { return outer_.Queued().size() == 2; })) << "the join and the notice";
  EXPECT_EQ(TaggedRecord(outer_.Queued()[1].second).MessageNumber(), 100);
}

TEST_F(ChannelEchoTest, JoinForAPublicRoomIsAnnouncedToEveryPipe) {
  const std::string ua = Id('A'), room = Id('1'), pid_up = Id('7'), pid_down = Id('8');
  Attached a = Attach(ua, "Alice");
  Attached east = AttachPipe(pid_up);
  AddUser(Id('2'), "East One", kUserTypeIncomingPipe, 1, "3.5.0.0", pid_up);
  AddUser(Id('4'), "West One", kUserTypeOutgoingPipe, 1, "3.5.0.0", pid_down);
  outer_.public_rooms.insert(room);
  ASSERT_TRUE(a.Send(Join(room, {ua})));
  const auto join = east.ReadNumber(1);
  ASSERT_TRUE(join);
  EXPECT_EQ(join->bytes(), Join(room, {ua}).bytes());
  ASSERT_TRUE(WaitFor([&] { return outer_.Queued().size() == 1; }));
  EXPECT_EQ(outer_.Queued()[0].first, pid_down);
  EXPECT_TRUE(a.Drain().empty()) << "a Join goes to pipes only";
}

// Leave is relayed to the pipes before the member goes; LeaveAll of an unknown channel relays
// and makes nothing.
TEST_F(ChannelEchoTest, LeaveAndLeaveAllGoToPipesOnly) {
  const std::string ua = Id('A'), ub = Id('B'), ch = Id('1'), pid_up = Id('7');
  Attached a = Attach(ua, "Alice");
  Attached b = Attach(ub, "Bob");
  Attached east = AttachPipe(pid_up);
  AddUser(Id('2'), "East One", kUserTypeIncomingPipe, 1, "3.5.0.0", pid_up);
  ASSERT_TRUE(a.Send(Join(ch, {ub, Id('2')})));
  ASSERT_TRUE(east.ReadNumber(1));

  TaggedRecord stranger = TaggedRecord::WithMessage(2);
  stranger.AddString(9, ch).AddString(10, Id('C'));
  TaggedRecord leaving = TaggedRecord::WithMessage(2);
  leaving.AddString(9, ch).AddString(10, Id('2'));
  ASSERT_TRUE(a.Send(stranger));
  ASSERT_TRUE(a.Send(leaving));
  EXPECT_EQ(east.ReadBytes(2), stranger.bytes());
  EXPECT_EQ(east.ReadBytes(2), leaving.bytes()) << "the leaving member's pipe still hears of it";
  ASSERT_TRUE(WaitFor([&] { return Channel(ch)->Members.size() == 1; }));
  EXPECT_TRUE(Channel(ch)->Members.contains(ub));

  ASSERT_TRUE(a.Send(LeaveAll(Id('5'))));
  ASSERT_TRUE(a.Send(LeaveAll(ch)));
  ASSERT_TRUE(WaitFor([&] { return Channel(ch)->Closed; }));
  EXPECT_FALSE(Channel(Id('5')));
  EXPECT_TRUE(b.Drain().empty());
  EXPECT_TRUE(east.Drain().empty()) << "the pipe member left, so the LeaveAll reaches no pipe";
}

// A keep-alive, and a channel id a client leaves empty, reach nobody; from a pipe an empty
// channel still means every user.
TEST_F(ChannelEchoTest, KeepAliveAndEmptyChannelFromAClientGoNowhere) {
  const std::string ua = Id('A'), ub = Id('B');
  Attached a = Attach(ua, "Alice");
  Attached b = Attach(ub, "Bob");
  ASSERT_TRUE(a.Send(TaggedRecord::WithMessage(5)));
  ASSERT_TRUE(a.Send(Join("", {ub})));
  ASSERT_TRUE(a.Send(Message("", Id('9'), ua)));
  TaggedRecord show = TaggedRecord::WithMessage(905);
  show.AddString(9, "");
  ASSERT_TRUE(a.Send(show));
  EXPECT_TRUE(b.Drain().empty());
  EXPECT_TRUE(a.Drain().empty());
  EXPECT_EQ(channels_->ChannelCount(), 0u);
  EXPECT_TRUE(StoredRows().empty());
  EXPECT_TRUE(outer_.Audited().empty());

  Attached east = AttachPipe(Id('7'));
  DeliverFromPipe(show, east.session_id);
  EXPECT_TRUE(a.ReadNumber(905));
  EXPECT_TRUE(b.ReadNumber(905));
}

// A record cut short ends the handler with its exception line and changes nothing.
TEST_F(ChannelEchoTest, RecordsCutShortAreLoggedAndDropped) {
  const std::string ua = Id('A');
  Attached a = Attach(ua, "Alice");
  TaggedRecord join = Join(Id('1'), {ua});
  join.bytes().resize(join.size() - 3);
  ASSERT_TRUE(a.Send(join));
  TaggedRecord show = TaggedRecord::WithMessage(905);
  show.AppendInteger(9);
  PutInt32(show.bytes(), 50);
  ASSERT_TRUE(a.Send(show));
  ASSERT_TRUE(WaitFor([&] { return LogCount("Exception: [Stream read error] cOutStreamEcho") == 1; }));
  EXPECT_EQ(LogCount("Exception: [Stream read error] cInJoin"), 1);
  EXPECT_EQ(channels_->ChannelCount(), 0u);
}

// The replay hands the queued records to the pipe link oldest first, which sends them.
TEST_F(ChannelEchoTest, PipeQueueReplaySendsOldestFirst) {
  const std::string pid = Id('7');
  Attached east = AttachPipe(pid);
  outer_.replay_send = [&](const std::string& session_id, ByteView record) {
    return ctx_->transport().cOutStreamSession(record, session_id, false, settings_->Snapshot()->RunningEncrypt, 100);
  };
  const std::string name = store::PipeQueueName(pid);
  ASSERT_TRUE(tables_->cCreateTDPipeQueue(name));
  std::vector<Bytes> records;
  std::vector<std::pair<std::string, std::int64_t>> rows;
  {
    auto queue = tables_->cAddTable(name, false);
    ASSERT_TRUE(queue && queue->table);
    for (char c : {'1', '2', '3'}) {
      records.push_back(Message(Id('5'), Id(c), Id('A')).bytes());
      sqlite::Error error;
      const store::Field field[] = {{"Stream", records.back()}};
      const auto rowid = store::InsertRow(*queue->table, store::kPipeQueueLayout, field, error);
      ASSERT_TRUE(rowid) << error.message;
      rows.emplace_back(east.session_id, *rowid);
    }
  }
  channels_->cOutPipeQueue(east.session_id);
  for (const Bytes& record : records) EXPECT_EQ(east.ReadBytes(100), record);
  EXPECT_EQ(outer_.Replayed(), rows);
  const std::vector<std::string> expected = {
      "East Pipe: Sending pipe queue.", "East Pipe: Pipe queue is sending 3 queued records.",
      "East Pipe: Pipe queue is done sending queued records.", "East Pipe: Sending pipe queue complete."};
  std::vector<std::string> pipe_lines;
  for (const auto& text : LogTexts()) {
    if (text.starts_with("East Pipe:")) pipe_lines.push_back(text);
  }
  EXPECT_EQ(pipe_lines, expected);
}

// The timer's sweep every 180 ticks deletes a channel closed more than 600 seconds before; a
// Join after the LeaveAll adds members without reopening it; open channels stay.
TEST_F(ChannelEchoTest, ClosedChannelIsDeletedBetween600And780SecondsAfterLeaveAll) {
  struct Tasks : TimerTasks {
    explicit Tasks(Channels& c) : channels(c) {}
    void cConnectOutPipes() override {}
    void cConnectOutAudits() override {}
    void cProcessPipes() override {}
    void cSaveTDUserAll() override {}
    void cProcessChangePassword() override {}
    void cProcessChannelDelete() override { channels.cProcessChannelDelete(); }
    void cProcessSMTPQueue() override {}
    void cProcessPipesAck() override {}
    Channels& channels;
  } tasks(*channels_);
  EventTimer timer(tasks, [] { return 10; }, [](std::string_view) {});
  const auto tick = [&] {
    now_ = now_.load() + kSecond;
    timer.TEventTimer();
  };

  for (int offset : {0, 97, 179}) {
    SCOPED_TRACE(offset);
    const std::string closed = Id('1'), open = Id('2');
    for (int i = 0; i < offset; ++i) tick();
    TaggedRecord join = Join(closed, {Id('A')});
    channels_->cInJoin(join, {});
    TaggedRecord other = Join(open, {Id('A')});
    channels_->cInJoin(other, {});
    TaggedRecord leave = LeaveAll(closed);
    channels_->cInLeaveAll(leave, {});
    TaggedRecord late = Join(closed, {Id('B')});
    channels_->cInJoin(late, {});
    int seconds = 0;
    while (Channel(closed) && seconds < 1000) {
      tick();
      ++seconds;
    }
    EXPECT_GT(seconds, 600);
    EXPECT_LE(seconds, 780);
    EXPECT_TRUE(Channel(open));
    auto lock = channels_->LockChannel(open);
    channels_->cDeleteChannel(open);
  }
}

}  // namespace
}  // namespace tavrel::server::test
