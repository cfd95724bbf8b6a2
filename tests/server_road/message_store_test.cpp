// The message store in-process: what is stored for whom, receipts, old clients, the offline
// pick-up through MessageCheck, MessageItems and MessageGet (also across a restart), the purge,
// a client speaking for another user, UserDelete and the server's notice.
#include <gtest/gtest.h>

#include "tests/server_road/message_road_fixture.h"

namespace tavrel::server::test {
namespace {

class MessageStoreTest : public MessageRoadFixture {
 protected:
  // A's message on a fresh channel to the members, through the dispatcher as A delivers it.
  void SendFrom(Attached& a, const std::string& channel, const std::vector<std::string>& members,
                const TaggedRecord& message) {
    ASSERT_TRUE(a.Send(Join(channel, members)));
    ASSERT_TRUE(a.Send(message));
    ASSERT_TRUE(a.Send(LeaveAll(channel)));
  }
  // The same without a client: a record from no session.
  void Store(const std::string& channel, const std::vector<std::string>& members, TaggedRecord message) {
    TaggedRecord join = Join(channel, members);
    join.Seek(8);
    channels_->cInJoin(join, {});
    message.Seek(8);
    ASSERT_TRUE(store_->cInMessage(message, {}));
  }
  static TaggedRecord Check(const std::string& uid) {
    TaggedRecord check = TaggedRecord::WithMessage(400);
    check.AddString(10, uid);
    return check;
  }
  static TaggedRecord Get(const std::vector<std::string>& mids) {
    TaggedRecord get = TaggedRecord::WithMessage(402);
    for (const auto& mid : mids) get.AddString(101, mid);
    return get;
  }
  static std::vector<std::string> Mids(const TaggedRecord& record) {
    std::vector<std::string> mids;
    record.ForEachPair([&](std::int32_t tag, ByteView value) {
      if (tag == 101) mids.emplace_back(value);
      return true;
    });
    return mids;
  }
  std::string RowText(const std::string& mid, std::string_view column) {
    std::string text;
    store::TableUse use = tables_->Use(store::TableId::kMessage);
    sqlite::Error error;
    store::ReadRows(*use, store::kMessageLayout, [&](const store::RowView& row) {
      text = row.Text(column);
      return false;
    }, error, mid);
    return text;
  }
};

TEST_F(MessageStoreTest, OnlyLocalMembersGetAPendingCopyAndOneRowPerMessage) {
  const std::string ub = Id('B'), uc = Id('C'), mid = Id('9');
  AddUser(ub, "Bob");
  AddUser(uc, "Carol");
  AddUser(Id('4'), "West One", kUserTypeOutgoingPipe, 1, "3.5.0.0", Id('8'));
  Store(Id('1'), {Id('4')}, Message(Id('1'), Id('5'), Id('A')));
  EXPECT_TRUE(StoredRows().empty()) << "no local member, nothing stored";

  // Recipient and subject texts are cut to their columns, by characters.
  TaggedRecord message = TaggedRecord::WithMessage(100);
  message.AddString(9, Id('2')).AddString(101, mid).AddString(109, Id('A')).AddString(103, "Alice");
  for (int i = 0; i < 30; ++i) message.AddString(102, "R\xC3\xA9" "cipient" + std::to_string(i));
  message.AddString(105, std::string(200, 's'));
  Store(Id('2'), {ub, uc, Id('4')}, message);
  EXPECT_EQ(StoredRows(), (std::map<std::string, Bytes>{{mid, message.bytes()}}));
  EXPECT_EQ(Pending(mid), (std::vector<std::string>{ub, uc}));
  EXPECT_EQ(UserPending(ub), std::vector<std::string>{mid});
  std::string all;
  for (int i = 0; i < 30; ++i) all += (i > 0 ? "; R\xC3\xA9" "cipient" : "R\xC3\xA9" "cipient") + std::to_string(i);
  const std::string to = RowText(mid, "To");
  EXPECT_TRUE(all.starts_with(to));
  const auto characters = std::count_if(to.begin(), to.end(), [](char c) { return (c & 0xC0) != 0x80; });
  EXPECT_EQ(characters, 250);
  EXPECT_EQ(RowText(mid, "Subject"), std::string(128, 's'));
  EXPECT_EQ(RowText(mid, "From"), "Alice");

  // The same id again never writes over the stored copy: from its own sender it is taken as
  // a resend and not relayed again, from another sender it is refused and logged.
  TaggedRecord again = Message(Id('2'), mid, Id('A'), "Second");
  again.Seek(8);
  EXPECT_FALSE(store_->cInMessage(again, {}));
  TaggedRecord other = Message(Id('2'), mid, ub, "Third");
  other.Seek(8);
  EXPECT_FALSE(store_->cInMessage(other, {}));
  EXPECT_EQ(StoredRows(), (std::map<std::string, Bytes>{{mid, message.bytes()}}));
  EXPECT_EQ(RowText(mid, "Subject"), std::string(128, 's'));
  EXPECT_EQ(Pending(mid), (std::vector<std::string>{ub, uc}));
  const std::string refused = "Security: Message from Bob (" + ub + ") repeats the id " + mid +
                              " of a message stored for another sender and was dropped.";
  EXPECT_TRUE(WaitFor([&] { return LogCount(refused) == 1; }));
}

TEST_F(MessageStoreTest, ReceiptsClearCopiesByState) {
  const std::string ub = Id('B'), uc = Id('C'), m1 = Id('1'), m2 = Id('2');
  AddUser(ub, "Bob");
  AddUser(uc, "Carol");
  Store(Id('5'), {ub, uc}, Message(Id('5'), m1, Id('A')));
  Store(Id('6'), {ub}, Message(Id('6'), m2, Id('A')));
  const auto receipt = [&](const std::string& mid, const std::string& uid, std::int32_t state) {
    TaggedRecord r = Receipt(mid, uid, state);
    r.Seek(8);
    EXPECT_TRUE(store_->cInMessageDelivered(r, {}));
  };
  receipt(m1, ub, 1);
  EXPECT_EQ(Pending(m1), (std::vector<std::string>{ub, uc})) << "undelivered clears nothing";
  receipt(m1, ub, 5);
  EXPECT_EQ(Pending(m1), std::vector<std::string>{uc});
  EXPECT_EQ(StoredRows().size(), 2u);
  receipt(m1, uc, 7);
  EXPECT_FALSE(Pending(m1));
  // The deletion is queued behind the table's other writes, not waited for.
  EXPECT_TRUE(WaitFor([&] { return StoredRows().count(m1) == 0u; })) << "the last copy takes the row with it";

  // Without an id: the user's whole pending list goes, the rows stay.
  TaggedRecord blank = TaggedRecord::WithMessage(405);
  blank.AddString(10, ub).AddInteger(122, 2);
  blank.Seek(8);
  EXPECT_TRUE(store_->cInMessageDelivered(blank, {}));
  EXPECT_TRUE(UserPending(ub).empty());
  EXPECT_EQ(StoredRows().count(m2), 1u);
  EXPECT_EQ(Pending(m2), std::vector<std::string>{ub});
}

// Clients older than 3.0.3.200 (field by field as numbers) send no receipt: an online one is
// cleared at once.
TEST_F(MessageStoreTest, OldOnlineClientsAreClearedAtOnce) {
  const std::string mid = Id('9');
  AddUser(Id('1'), "Old online", kUserTypeLocal, 1, "3.0.3.99");
  AddUser(Id('2'), "Old offline", kUserTypeLocal, kStatusOffline, "3.0.3.100");
  AddUser(Id('3'), "Current", kUserTypeLocal, 1, "3.0.3.200");
  AddUser(Id('4'), "No version", kUserTypeLocal, 1, "");
  AddUser(Id('6'), "Newer", kUserTypeLocal, 1, "3.0.3.1000");
  Store(Id('5'), {Id('1'), Id('2'), Id('3'), Id('4'), Id('6')}, Message(Id('5'), mid, Id('A')));
  EXPECT_EQ(Pending(mid), (std::vector<std::string>{Id('2'), Id('3'), Id('6')}));
}

// B was offline: after a restart of the server it asks with MessageCheck, gets the ids in
// MessageItems, fetches them with MessageGet (last listed first; an id in other letter case, or
// asked twice, is the same message) and confirms them.
TEST_F(MessageStoreTest, OfflineUserFetchesStoredMessagesAfterARestart) {
  const std::string ua = Id('A'), ub = Id('B');
  const std::vector<std::string> mids = {Id('1'), Id('2'), Id('C')};
  AddUser(ub, "Bob");
  {
    Attached a = Attach(ua, "Alice");
    for (const auto& mid : mids) SendFrom(a, Id('5'), {ub}, Message(Id('5'), mid, ua, "S" + mid.substr(1, 1)));
    // A row is in the table before its commit's completion puts it on Bob's list.
    ASSERT_TRUE(WaitFor([&] { return StoredRows().size() == 3 && UserPending(ub).size() == 3; }));
  }
  Close();
  Open();
  Load();
  EXPECT_EQ(UserPending(ub), mids);

  Attached b = Attach(ub, "Bob");
  ASSERT_TRUE(b.Send(Check(ub)));
  const auto items = b.ReadNumber(401);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->cGetString(9), "");
  const std::vector<std::string> listed = Mids(*items);
  EXPECT_EQ(listed, (std::vector<std::string>{mids[2], mids[1], mids[0]}));
  std::vector<std::string> asked = mids;
  asked.push_back(Id('c'));
  ASSERT_TRUE(b.Send(Get(asked)));
  for (const std::size_t i : {2u, 2u, 1u, 0u}) {
    const auto message = b.ReadNumber(100);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->cGetString(101), mids[i]);
    EXPECT_EQ(message->cGetString(9), Id('5'));
  }
  EXPECT_EQ(LogCount("Bob is requesting offline messages."), 1);
  ASSERT_TRUE(WaitFor([&] { return LogCount("Bob 4 messages sent.") == 1; }));
  for (const auto& mid : mids) ASSERT_TRUE(b.Send(Receipt(mid, ub, 2)));
  ASSERT_TRUE(WaitFor([&] { return StoredRows().empty(); }));
  EXPECT_EQ(store_->PendingCount(), 0u);
}

// A pipe's resend of a message stored in an earlier life of the server, which its recipient has
// since fetched and let go: a repeat, neither stored again nor offered to the recipient again.
TEST_F(MessageStoreTest, APipesResendOfAMessageLetGoAfterARestartIsARepeat) {
  const std::string ua = Id('A'), ub = Id('B'), mid = Id('1'), channel = Id('5');
  AddUser(ub, "Bob");
  Store(channel, {ub}, Message(channel, mid, ua));
  Close();
  Open();
  Load();
  Attached b = Attach(ub, "Bob");
  ASSERT_TRUE(b.Send(Check(ub)));
  ASSERT_TRUE(b.ReadNumber(401));
  ASSERT_TRUE(b.Send(Get({mid})));
  ASSERT_TRUE(b.ReadNumber(100));
  ASSERT_TRUE(b.Send(Receipt(mid, ub, 2)));
  ASSERT_TRUE(WaitFor([&] { return StoredRows().empty(); }));

  TaggedRecord join = Join(channel, {ub});
  join.Seek(8);
  channels_->cInJoin(join, {});
  TaggedRecord again = Message(channel, mid, ua);
  again.Seek(8);
  bool kept = false;
  EXPECT_FALSE(store_->cInPipeMessage(again, {}, kept)) << "relayed again";
  EXPECT_TRUE(kept) << "the sending server would keep offering it";
  EXPECT_TRUE(StoredRows().empty());
  EXPECT_TRUE(UserPending(ub).empty());
}

// A pipe's message stored here and let go since (its recipient had it and confirmed it), sent
// again after a restart: known by its id, it is stored and offered to nobody, confirmed, and its
// copies go once more to the pipes alone (a death right after the stored copy may have cut them
// off; the servers behind drop what they took before).
TEST_F(MessageStoreTest, APipesResendOfAMessageTakenBeforeARestartGoesToThePipesAlone) {
  const std::string ua = Id('A'), ub = Id('B'), uw = Id('4'), mid = Id('1'), channel = Id('5');
  const std::string pid_east = Id('7'), pid_west = Id('8');
  AddUser(ub, "Bob");
  AddUser(uw, "West One", kUserTypeOutgoingPipe, kStatusOffline, "3.5.0.0", pid_west);
  const auto from_east = [&](const std::string& session_id) {
    TaggedRecord join = Join(channel, {ub, uw});
    join.Seek(8);
    channels_->cInJoin(join, session_id);
    outer_.Clear();
    TaggedRecord message = Message(channel, mid, ua);
    message.Seek(8);
    const auto finish = ctx_->intake().StagePipeMessage(message, session_id);
    store_->FlushWrites();
    return finish();
  };
  {
    Attached east = AttachPipe(pid_east);
    EXPECT_TRUE(from_east(east.session_id));
    EXPECT_EQ(Pending(mid), std::vector<std::string>{ub});
    EXPECT_EQ(outer_.Queued(), (std::vector<std::pair<std::string, Bytes>>{{pid_west, Message(channel, mid, ua).bytes()}}));
    Attached b = Attach(ub, "Bob");
    ASSERT_TRUE(b.Send(Receipt(mid, ub, 2)));
    ASSERT_TRUE(WaitFor([&] { return StoredRows().empty(); }));
  }
  Close();
  Open();
  Load();
  Attached east = AttachPipe(pid_east);
  Attached b = Attach(ub, "Bob");
  EXPECT_TRUE(from_east(east.session_id)) << "confirmed to the pipe";
  EXPECT_TRUE(StoredRows().empty());
  EXPECT_FALSE(Pending(mid));
  EXPECT_TRUE(b.Drain().empty()) << "offered to Bob again";
  EXPECT_EQ(outer_.Queued(), (std::vector<std::pair<std::string, Bytes>>{{pid_west, Message(channel, mid, ua).bytes()}}));
}

// An old client's fetched copy comes without its channel id and counts as delivered.
TEST_F(MessageStoreTest, OldClientFetchGetsNoChannelAndIsClearedOnSend) {
  const std::string ub = Id('B'), mid = Id('1');
  AddUser(ub, "Bob", kUserTypeLocal, kStatusOffline, "3.0.3.100");
  Store(Id('5'), {ub}, Message(Id('5'), mid, Id('A')));
  Attached b = Attach(ub, "Bob", "3.0.3.100");
  ASSERT_TRUE(b.Send(Get({mid})));
  const auto message = b.ReadNumber(100);
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->Has(9));
  EXPECT_EQ(message->cGetString(9), "");
  ASSERT_TRUE(WaitFor([&] { return StoredRows().empty(); }));
  // The clearing and its log line may still be on their way when the row is gone.
  EXPECT_TRUE(WaitFor([&] { return UserPending(ub).empty(); }));
  EXPECT_TRUE(WaitFor([&] { return LogCount("Bob message sent.") == 1; }));
}

// A client speaks only for its own user: receipts, checks, fetches, messages and deletions in
// another user's name change nothing and are logged.
TEST_F(MessageStoreTest, AClientCannotActForAnotherUser) {
  const std::string ua = Id('A'), uc = Id('C'), mid = Id('1');
  AddUser(uc, "Carol");
  Store(Id('5'), {uc}, Message(Id('5'), mid, ua));
  outer_.Clear();
  Attached a = Attach(ua, "Alice");
  ASSERT_TRUE(a.Send(Receipt(mid, uc, 2)));
  ASSERT_TRUE(a.Send(Check(uc)));
  ASSERT_TRUE(a.Send(Get({mid})));
  ASSERT_TRUE(a.Send(Join(Id('6'), {uc})));
  ASSERT_TRUE(a.Send(Message(Id('6'), Id('2'), uc)));
  TaggedRecord remove = TaggedRecord::WithMessage(803);
  remove.AddString(9, "").AddString(10, uc);
  ASSERT_TRUE(a.Send(remove));
  EXPECT_TRUE(a.Drain().empty());
  const auto security_lines = [&] {
    int n = 0;
    for (const auto& text : LogTexts()) n += text.starts_with("Security: ") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return security_lines() == 5; }));
  EXPECT_EQ(StoredRows().size(), 1u);
  EXPECT_EQ(Pending(mid), std::vector<std::string>{uc});
  EXPECT_EQ(UserPending(uc), std::vector<std::string>{mid});
  EXPECT_FALSE(directory_->cGetUserIdentity(uc).empty());
  EXPECT_EQ(outer_.Audited(), std::vector<std::int32_t>{1}) << "only the Join went on";

  // Its own receipt for a message that is not waiting for it clears nothing either.
  ASSERT_TRUE(a.Send(Receipt(mid, ua, 2)));
  ASSERT_TRUE(WaitFor([&] { return outer_.Audited().size() == 2; }));
  EXPECT_EQ(Pending(mid), std::vector<std::string>{uc});
}

// A UserDelete from another server removes the user from memory and TDUser and is relayed to
// every user; the user's stored copies go too, so that no row brings the user back at a start.
TEST_F(MessageStoreTest, UserDeleteFromAPipeRemovesTheUserEverywhere) {
  const std::string ua = Id('A'), ub = Id('B'), uc = Id('C');
  AddUser(ub, "Bob");
  AddUser(uc, "Carol");
  directory_->cSaveTDUserAll();
  const std::string only_carol = Id('1'), both = Id('2');
  Store(Id('5'), {uc}, Message(Id('5'), only_carol, ua));
  Store(Id('6'), {ub, uc}, Message(Id('6'), both, ua));
  Attached a = Attach(ua, "Alice");
  Attached east = AttachPipe(Id('7'));
  TaggedRecord remove = TaggedRecord::WithMessage(803);
  remove.AddString(9, "").AddString(10, uc);
  DeliverFromPipe(remove, east.session_id);
  EXPECT_EQ(a.ReadBytes(803), remove.bytes());
  EXPECT_TRUE(directory_->cGetUserIdentity(uc).empty());
  bool row = false;
  store::TableUse use = tables_->Use(store::TableId::kUser);
  sqlite::Error error;
  store::ReadRows(*use, store::kUserLayout, [&](const store::RowView&) {
    row = true;
    return false;
  }, error, uc);
  EXPECT_FALSE(row);
  EXPECT_EQ(Pending(only_carol), std::nullopt);
  EXPECT_EQ(Pending(both), std::vector<std::string>{ub});
  EXPECT_TRUE(WaitFor([&] { return !StoredRows().contains(only_carol) && StoredRows().contains(both); }));

  // The console's road: cOutUserDeleteAll to every user.
  store_->cOutUserDeleteAll(ua);
  const auto notice = a.ReadNumber(803);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->cGetString(10), ua);
}

TEST_F(MessageStoreTest, PurgeRemovesOnlyRowsOlderThanTheInterval) {
  const std::string ub = Id('B');
  AddUser(ub, "Bob");
  const std::vector<std::pair<std::string, double>> stored = {
      {Id('1'), kStartTime - 120}, {Id('2'), kStartTime - 90}, {Id('3'), kStartTime - 89}, {Id('4'), kStartTime}};
  for (const auto& [mid, when] : stored) {
    now_ = when;
    Store(Id('5'), {ub}, Message(Id('5'), mid, Id('A')));
  }
  now_ = kStartTime;
  Attached b = Attach(ub, "Bob");
  const auto check = [&] {
    ASSERT_TRUE(b.Send(Check(ub)));
    ASSERT_TRUE(b.ReadNumber(401));
  };
  check();
  EXPECT_EQ(StoredRows().size(), 4u) << "MessagePurge is off";

  settings_->Update([](store::ServerSettings& s) {
    s.MessagePurge = true;
    s.MessagePurgeInterval = 90;
  });
  check();
  std::vector<std::string> left;
  for (const auto& [id, bytes] : StoredRows()) left.push_back(id);
  EXPECT_EQ(left, (std::vector<std::string>{Id('3'), Id('4')}));
  EXPECT_TRUE(Pending(Id('1'))) << "only the rows go; the lists are rebuilt at the next start";
}

TEST_F(MessageStoreTest, LargeMessagesAreLoggedWithTheirSize) {
  const std::vector<std::pair<std::size_t, std::string>> sizes = {
      {100000, ""}, {150001, "0.2"}, {1500001, "1.5"}, {2000000, "2"}};
  for (const auto& [bytes, text] : sizes) {
    if (!text.empty()) {
      EXPECT_EQ(MegabyteText(bytes), text);
    }
  }
  const std::string ua = Id('A'), ub = Id('B');
  AddUser(ub, "Bob");
  Attached a = Attach(ua, "Alice");
  for (const auto& [bytes, text] : sizes) {
    TaggedRecord message = Message(Id('5'), Id('9'), ua);
    const std::size_t padding = bytes - message.size() - 12;
    message.AddStream(115, std::string(padding, 'x'));
    ASSERT_EQ(message.size(), bytes);
    SendFrom(a, Id('5'), {ub}, message);
  }
  ASSERT_TRUE(WaitFor([&] { return LogCount("Alice is sending a 2MB size message to 1 user(s).") == 1; }));
  EXPECT_EQ(LogCount("Alice is sending a 1.5MB size message to 1 user(s)."), 1);
  EXPECT_EQ(LogCount("Alice is sending a 0.2MB size message to 1 user(s)."), 1);
  EXPECT_FALSE(LoggedStarting("Alice is sending a 0.1MB"));
}

TEST_F(MessageStoreTest, NoticeReachesItsRecipientOnAChannelOfItsOwnAndIsNotStored) {
  const std::string ua = Id('A'), ub = Id('B');
  Attached b = Attach(ub, "Bob");
  AddUser(ua, "Alice");
  store_->cOutMessage(ub, ua, "NOTICE: [New User]", {"[New User]", "", "Identity: <Alice>"});
  const auto notice = b.ReadNumber(100);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->cGetString(102), "Bob");
  EXPECT_EQ(notice->cGetString(108), ub);
  EXPECT_EQ(notice->cGetString(103), "Alice");
  EXPECT_EQ(notice->cGetString(109), ua);
  EXPECT_EQ(notice->cGetString(105), "NOTICE: [New User]");
  EXPECT_TRUE(notice->cGetBoolean(100));
  EXPECT_FALSE(notice->cGetBoolean(5));
  const std::string body(*notice->cGetStream(104));
  EXPECT_NE(body.find("[New User]<br>\n<br>\nIdentity: &lt;Alice&gt;<br>"), std::string::npos);
  EXPECT_EQ(store_->PendingCount(), 0u);
  EXPECT_TRUE(StoredRows().empty());
  store_->cOutMessage(ub, Id('E'), "unknown sender", {});
  EXPECT_TRUE(b.Drain().empty());
}

// A client of the API that sends a message is told to go once it is stored.
TEST_F(MessageStoreTest, ApiClientIsDisconnectedAfterSending) {
  const std::string ua = Id('A'), ub = Id('B');
  AddUser(ub, "Bob");
  Attached a = Attach(ua, "Alice", "3.5.0.0", true);
  SendFrom(a, Id('5'), {ub}, Message(Id('5'), Id('9'), ua));
  ASSERT_TRUE(WaitFor([&] { return outer_.Disconnects().size() == 1; }));
  EXPECT_EQ(outer_.Disconnects()[0], std::make_pair(a.session_id, false));
  EXPECT_EQ(LogCount("CAPI: Message received from Alice"), 1);
  EXPECT_EQ(StoredRows().size(), 1u);
}

}  // namespace
}  // namespace tavrel::server::test
