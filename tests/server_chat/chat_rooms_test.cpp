// Chat rooms end to end: the built server and scripted clients on the loopback. Rooms are made,
// echoed and listed; their history is bounded and kept across a restart; passwords guard the
// join; private rooms go with their last member; room changes are for owners and moderators.
#include <fstream>
#include <iterator>

#include "tests/server_chat/chat_server.h"

namespace tavrel::server::chat_test {
namespace {

// A public room is echoed to every user but its maker, a private one only to its channel; the
// listing holds the public rooms only, and a ChatRoomSet with two rooms is applied and echoed
// room by room.
TEST_F(ChatServer, RoomsAreEchoedAndPublicOnesListed) {
  Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), uc = CreateUniqueID();
  auto a = Online(ua, "Alice");
  auto b = Online(ub, "Bob");
  auto c = Online(uc, "Carol");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(CountOf(Settle(*c), msg::kChatRoomSet), 0);
  EXPECT_TRUE(Listing(*c).empty()) << "no public room, no answer";

  const std::string side = CreateUniqueID(), lobby = CreateUniqueID();
  ASSERT_TRUE(a->Send(Join(side, {ua, ub})));
  ASSERT_TRUE(a->Send(RoomSet(side, "Side", ua, false)));
  ASSERT_TRUE(a->Send(Join(lobby, {ua})));
  const TaggedRecord made = RoomSet(lobby, "Lobby", ua, true);
  ASSERT_TRUE(a->Send(made));
  // Once A's own answer is back, every echo of A's records is on its way.
  EXPECT_EQ(CountOf(Settle(*a), msg::kChatRoomSet), 0) << "the maker is left out of its own echo";

  std::vector<Bytes> to_b;
  for (const Received& r : Settle(*b)) {
    if (r.number == msg::kChatRoomSet) to_b.push_back(r.record.bytes());
  }
  EXPECT_EQ(to_b, (std::vector<Bytes>{RoomSet(side, "Side", ua, false).bytes(), made.bytes()}))
      << "the private room reaches its channel, the public one everybody";
  std::vector<Bytes> to_c;
  for (const Received& r : Settle(*c)) {
    if (r.number == msg::kChatRoomSet) to_c.push_back(r.record.bytes());
  }
  EXPECT_EQ(to_c, std::vector<Bytes>{made.bytes()});
  EXPECT_TRUE(Logged("Side private chat room added."));
  EXPECT_TRUE(Logged("Lobby public chat room added."));

  EXPECT_EQ(Listing(*c), (std::vector<ListedRoom>{{lobby, "Lobby", ua, 0, true, false}}));

  // Two rooms in one record: both made, the record echoed once per room.
  const std::string first = CreateUniqueID(), second = CreateUniqueID();
  TaggedRecord pair = TaggedRecord::WithMessage(msg::kChatRoomSet);
  pair.AddString(tag::kChannelID, first);
  AddRoom(pair, first, "First", ua, true);
  pair.AddInteger(tag::kRoomEnd, 0);
  AddRoom(pair, second, "Second", ua, true);
  pair.AddInteger(tag::kRoomEnd, 0);
  ASSERT_TRUE(a->Send(pair));
  Settle(*a);
  const auto echoes = Settle(*b);
  ASSERT_EQ(CountOf(echoes, msg::kChatRoomSet), 2);
  for (const Received& r : echoes) {
    if (r.number == msg::kChatRoomSet) {
      EXPECT_EQ(r.record.bytes(), pair.bytes());
    }
  }
  const auto listed = Listing(*c);
  ASSERT_EQ(listed.size(), 3u);
  std::vector<std::string> titles;
  for (const ListedRoom& room : listed) titles.push_back(room.title);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"First", "Lobby", "Second"}));

  // Closing a public room tells every user first, then the room is gone.
  ASSERT_TRUE(a->Send(RoomRecord(msg::kChatLeave, second)));
  Settle(*a);
  EXPECT_TRUE(c->ReadUntil(msg::kChatLeave));
  EXPECT_TRUE(Logged("Second chat room is closed."));
  EXPECT_EQ(Listing(*c).size(), 2u);
  EXPECT_FALSE(RoomStored(second));
  Stop();
}

// A member who joins a public room learns its count as everybody else does: left out of the
// count its own join brings, it kept whatever count an earlier join had brought it.
TEST_F(ChatServer, AJoinerLearnsTheCountItsJoinMade) {
  Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), lobby = CreateUniqueID();
  auto a = Online(ua, "Alice");
  auto b = Online(ub, "Bob");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send(Join(lobby, {ua})));
  ASSERT_TRUE(a->Send(RoomSet(lobby, "Lobby", ua, true)));
  ASSERT_TRUE(a->Send(UserSet(lobby, ua, "Alice")));
  ASSERT_TRUE(WaitLogged("Alice joined the chat room Lobby"));
  Settle(*a);
  Settle(*b);
  ASSERT_TRUE(b->Send(Join(lobby, {ub})));
  ASSERT_TRUE(b->Send(UserSet(lobby, ub, "Bob")));
  for (auto* member : {a.get(), b.get()}) {
    const auto count = member->ReadUntil(msg::kChatCountSet);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->record.cGetInteger(tag::kUserCount), 2);
  }
  Stop();
}

// With a buffer of 50 lines, the 51st line pushes out the first, in memory and in the table
// the history is written to at shutdown.
TEST_F(ChatServer, HistoryKeepsTheLastLinesAcrossARestart) {
  Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), room = CreateUniqueID();
  std::vector<HistoryLine> expected;
  {
    auto a = Online(ua, "Alice");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->Send(Join(room, {ua})));
    ASSERT_TRUE(a->Send(RoomSet(room, "Lobby", ua, true)));
    ASSERT_TRUE(a->Send(UserSet(room, ua, "Alice")));
    for (int i = 1; i <= 51; ++i) {
      const std::string text = "line " + std::to_string(i);
      ASSERT_TRUE(a->Send(Keys(room, ua, "Alice", text)));
      if (i >= 2) expected.push_back({ua, "Alice", text});
    }
    EXPECT_EQ(History(*a, room), expected);
  }
  Stop();
  Start();
  auto b = Online(ub, "Bob");
  ASSERT_TRUE(b);
  EXPECT_EQ(History(*b, room), expected);
  EXPECT_EQ(Listing(*b), (std::vector<ListedRoom>{{room, "Lobby", ua, 0, true, false}})) << "loaded without members";

  // The bound applies again with the next line.
  ASSERT_TRUE(b->Send(UserSet(room, ub, "Bob")));
  ASSERT_TRUE(b->Send(Keys(room, ub, "Bob", "line 52")));
  expected.erase(expected.begin());
  expected.push_back({ub, "Bob", "line 52"});
  EXPECT_EQ(History(*b, room), expected);
  Stop();
}

// A wrong password (letter case included) is refused with "Access denied."; the right one is
// approved, and only then is the join request granted. The password itself goes nowhere.
TEST_F(ChatServer, PasswordRoomsAreJoinedOnlyAfterApproval) {
  Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), uc = CreateUniqueID(), room = CreateUniqueID();
  const std::string secret = "Tangerine-42";
  auto a = Online(ua, "Alice");
  auto b = Online(ub, "Bob");
  auto c = Online(uc, "Carol");
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(a->Send(Join(room, {ua})));
  ASSERT_TRUE(a->Send(RoomSet(room, "Lobby", ua, true)));
  ASSERT_TRUE(a->Send(PasswordSet(room, secret)));
  const auto announced = b->ReadUntil(msg::kChatPasswordSet);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->record.cGetString(tag::kRoomPassword), kHiddenRoomPassword)
      << "users learn that there is a password, not the password";
  EXPECT_TRUE(WaitLogged("Lobby has been assigned a password."));
  EXPECT_EQ(Listing(*b), (std::vector<ListedRoom>{{room, "Lobby", ua, 0, true, true}}));

  // Wrong case, then no approval at all.
  ASSERT_TRUE(b->Send(JoinWithPassword(room, ub, "tangerine-42")));
  const auto denied = b->ReadUntil(cm::kMsg);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->record.cGetString(16), "Access denied.");
  ASSERT_TRUE(b->Send(OnMember(msg::kChatJoinUserRequest, room, ub)));
  const auto denied_again = b->ReadUntil(cm::kMsg);
  ASSERT_TRUE(denied_again);
  EXPECT_EQ(denied_again->record.cGetString(16), "You were denied access to the chat room Lobby.")
      << "a refused join names its room, for the window coming back to it";
  EXPECT_EQ(denied_again->record.cGetString(tag::kCID), room);
  EXPECT_EQ(LogCount("Bob was denied access to the chat room Lobby"), 2);
  // Someone who has not joined gets none of the room's lines.
  ASSERT_TRUE(b->Send(HistoryGet(room)));
  EXPECT_EQ(CountOf(Settle(*b), msg::kChatHistorySet), 0);
  // Nor is a plain channel Join a way around the approval.
  ASSERT_TRUE(c->Send(Join(room, {uc})));
  EXPECT_TRUE(WaitUntil([&] { return LogMentions("Security: A join to a chat room with a password was received"); }));

  // The right password: approved, then the join request is granted and B is in the channel.
  ASSERT_TRUE(b->Send(JoinWithPassword(room, ub, secret)));
  const auto approved = b->ReadUntil(msg::kChatJoinPasswordApproved);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->record.cGetString(tag::kCID), room);
  EXPECT_FALSE(approved->record.Has(tag::kChannelID));
  ASSERT_TRUE(b->Send(OnMember(msg::kChatJoinUserRequest, room, ub)));
  const auto joined = b->ReadUntil(msg::kChatJoinUserApproved);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->record.cGetString(tag::kCID), room);
  ASSERT_TRUE(a->Send(Keys(room, ua, "Alice", "welcome")));
  const auto line = b->ReadUntil(msg::kChatKeys);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->record.cGetString(tag::kLineText), "welcome");
  EXPECT_EQ(CountOf(Settle(*c), msg::kChatKeys), 0) << "the refused joiner hears nothing";
  EXPECT_EQ(History(*b, room), (std::vector<HistoryLine>{{ua, "Alice", "welcome"}}));

  // The approval was used up; the owner needs none.
  ASSERT_TRUE(b->Send(OnMember(msg::kChatJoinUserRequest, room, ub)));
  EXPECT_TRUE(b->ReadUntil(cm::kMsg));
  ASSERT_TRUE(a->Send(OnMember(msg::kChatJoinUserRequest, room, ua)));
  EXPECT_TRUE(a->ReadUntil(msg::kChatJoinUserApproved));
  // A request naming somebody else is no request at all.
  ASSERT_TRUE(c->Send(JoinWithPassword(room, ub, secret)));
  const auto to_c = Settle(*c);
  EXPECT_EQ(CountOf(to_c, msg::kChatJoinPasswordApproved), 0);
  EXPECT_EQ(CountOf(to_c, cm::kMsg), 0);

  Stop();
  EXPECT_FALSE(LogMentions(secret));
  std::ifstream file(data_ / "TDChat", std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find("Lobby"), std::string::npos);
  EXPECT_EQ(stored.find(secret), std::string::npos) << "not kept in the clear";
  Start();
  auto again = Online(ub, "Bob");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Send(JoinWithPassword(room, ub, secret)));
  EXPECT_TRUE(again->ReadUntil(msg::kChatJoinPasswordApproved)) << "the password survives a restart";
  Stop();
}

// A private room closes when its last member's session ends, and a private room loaded at
// start-up (it has no members) with the first session end; public rooms stay.
TEST_F(ChatServer, PrivateRoomsGoWithTheirLastMember) {
  Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), uc = CreateUniqueID();
  const std::string side = CreateUniqueID(), lobby = CreateUniqueID(), kept = CreateUniqueID();
  auto a = Online(ua, "Alice");
  auto b = Online(ub, "Bob");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send(Join(side, {ua, ub})));
  ASSERT_TRUE(a->Send(RoomSet(side, "Side", ua, false)));
  ASSERT_TRUE(a->Send(UserSet(side, ua, "Alice")));
  ASSERT_TRUE(a->Send(Join(lobby, {ua})));
  ASSERT_TRUE(a->Send(RoomSet(lobby, "Lobby", ua, true)));
  ASSERT_TRUE(a->Send(UserSet(lobby, ua, "Alice")));
  Settle(*a);
  ASSERT_TRUE(b->Send(UserSet(side, ub, "Bob")));
  Settle(*b);
  EXPECT_TRUE(Logged("Bob joined the chat room Side"));
  Settle(*a);
  EXPECT_EQ(StoredUsers(side), (std::vector<std::string>{std::min(ua, ub), std::max(ua, ub)}));
  EXPECT_EQ(StoredRooms(), (std::vector<std::string>{std::min(side, lobby), std::max(side, lobby)}));

  b->Close();
  ASSERT_TRUE(WaitLogged("Bob left the chat room Side"));
  const auto count = a->ReadUntil(msg::kChatCountSet);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->record.cGetInteger(tag::kUserCount), 1);
  EXPECT_TRUE(RoomStored(side)) << "Alice is still in it";
  EXPECT_EQ(StoredUsers(side), std::vector<std::string>{ua});

  a->Close();
  ASSERT_TRUE(WaitLogged("Side chat room is closed."));
  // The row goes after the line.
  EXPECT_TRUE(WaitUntil([&] { return StoredRooms() == std::vector<std::string>{lobby}; })) << StoredRooms().size();

  // A private room with a member when the server stops comes back empty.
  auto c = Online(uc, "Carol");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(Join(kept, {uc})));
  ASSERT_TRUE(c->Send(RoomSet(kept, "Kept", uc, false)));
  ASSERT_TRUE(c->Send(UserSet(kept, uc, "Carol")));
  ASSERT_TRUE(WaitLogged("Carol joined the chat room Kept"));
  Stop();
  c.reset();
  Start();
  EXPECT_TRUE(RoomStored(kept));
  auto b2 = Online(ub, "Bob");
  ASSERT_TRUE(b2);
  b2->Close();
  ASSERT_TRUE(WaitLogged("Kept chat room is closed."));
  EXPECT_TRUE(WaitUntil([&] { return StoredRooms() == std::vector<std::string>{lobby}; })) << StoredRooms().size();
  Stop();
}

// Title, expulsion, password and public flag change only by the owner or a moderator the owner
// named; a record naming a member must name its sender.
TEST_F(ChatServer, RoomChangesComeFromOwnersAndModeratorsOnly) {
  Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), uc = CreateUniqueID(), room = CreateUniqueID();
  auto a = Online(ua, "Alice");
  auto b = Online(ub, "Bob");
  auto c = Online(uc, "Carol");
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(a->Send(Join(room, {ua})));
  ASSERT_TRUE(a->Send(RoomSet(room, "Lobby", ua, true)));
  ASSERT_TRUE(a->Send(UserSet(room, ua, "Alice")));
  Settle(*a);
  ASSERT_TRUE(b->Send(OnMember(msg::kChatJoinUserRequest, room, ub)));
  ASSERT_TRUE(b->ReadUntil(msg::kChatJoinUserApproved));
  ASSERT_TRUE(b->Send(UserSet(room, ub, "Bob")));
  ASSERT_TRUE(a->ReadUntil(msg::kChatUserSet));
  Settle(*a);

  // Bob, a member but no moderator, tries every change; then announces himself so that Alice
  // has seen whatever was passed on before that.
  const std::vector<TaggedRecord> refused{
      Title(room, ub, "Bob's place"),
      OnMember(msg::kChatUserExpel, room, ua),
      OnMember(msg::kChatUserModerator, room, ub),
      PasswordSet(room, "mine"),
      RoomSet(room, "Lobby", ua, false),
      RoomSet(room, "Lobby", ub, true),
      Keys(room, ua, "Alice", "I did not say this"),
      OnMember(msg::kChatUserLeave, room, ua),
  };
  for (const TaggedRecord& record : refused) ASSERT_TRUE(b->Send(record));
  ASSERT_TRUE(b->Send(RoomRecord(msg::kChatUsersAnnounce, room)));
  const auto seen = Before(*a, msg::kChatUsersAnnounce);
  for (const std::int32_t number : {msg::kChatTitle, msg::kChatUserExpel, msg::kChatUserModerator,
                                    msg::kChatPasswordSet, msg::kChatRoomSet, msg::kChatKeys, msg::kChatUserLeave}) {
    EXPECT_EQ(CountOf(seen, number), 0) << number;
  }
  // Bob is told which of his changes were refused, and how the room stands.
  std::vector<std::string> told;
  std::vector<std::vector<ListedRoom>> states;
  for (const Received& r : Settle(*b)) {
    if (r.number == cm::kMsg) told.push_back(r.record.cGetString(16));
    if (r.number == msg::kChatRoomSet && r.record.cGetString(tag::kChannelID).empty()) states.push_back(Rooms(r.record));
  }
  EXPECT_EQ(told, (std::vector<std::string>{
                      "The chat room Lobby was not renamed: only its owner or a moderator may rename it.",
                      "The password of the chat room Lobby was not changed: only its owner or a moderator may change it."}));
  const std::vector<ListedRoom> as_it_stands{{room, "Lobby", ua, 2, true, false}};
  EXPECT_EQ(states, (std::vector<std::vector<ListedRoom>>{as_it_stands, as_it_stands}));
  EXPECT_EQ(Listing(*c), as_it_stands);
  EXPECT_TRUE(History(*a, room).empty());
  const std::string who = "Security: ChatTitle from Bob (" + ub + ") is not the owner or a moderator of the chat room Lobby";
  EXPECT_TRUE(Logged(who + " and was dropped."));
  EXPECT_TRUE(Logged("Security: ChatKeys from Bob (" + ub + ") names the user " + ua + " and was dropped."));
  EXPECT_FALSE(LogMentions("has changed to"));

  // The owner retitles and makes Bob a moderator; then Bob may change the room.
  ASSERT_TRUE(a->Send(Title(room, ua, "Hall")));
  const auto retitled = b->ReadUntil(msg::kChatTitle);
  ASSERT_TRUE(retitled);
  EXPECT_EQ(retitled->record.cGetString(tag::kTitle), "Hall");
  EXPECT_TRUE(WaitLogged("Lobby has changed to Hall"));
  ASSERT_TRUE(a->Send(OnMember(msg::kChatUserModerator, room, ub)));
  ASSERT_TRUE(b->ReadUntil(msg::kChatUserModerator));
  ASSERT_TRUE(b->Send(Title(room, ub, "Bob's hall")));
  EXPECT_TRUE(a->ReadUntil(msg::kChatTitle));
  ASSERT_TRUE(b->Send(OnMember(msg::kChatUserExpel, room, ua)));
  EXPECT_TRUE(a->ReadUntil(msg::kChatUserExpel));
  EXPECT_EQ(Listing(*c).at(0).title, "Bob's hall");

  // Carol is no moderator: her expulsion of Bob goes nowhere, the owner's does.
  ASSERT_TRUE(c->Send(OnMember(msg::kChatUserExpel, room, ub)));
  Settle(*c);
  EXPECT_TRUE(Logged("Security: ChatUserExpel from Carol (" + uc +
                     ") is not the owner or a moderator of the chat room Bob's hall and was dropped."));
  ASSERT_TRUE(a->Send(OnMember(msg::kChatUserExpel, room, ub)));
  Settle(*a);
  EXPECT_EQ(CountOf(Settle(*b), msg::kChatUserExpel), 1) << "only the owner's expulsion arrived";
  Stop();
}

// A member announcement is no way into a room with a password: it is taken from the owner, from
// a user whose password was approved, from one the owner put on the room's channel and from a
// member coming back after a restart; from anybody else it is refused as a join without the
// password is, makes no member and opens the channel to no plain join. Nor does a line from
// outside get in.
TEST_F(ChatServer, AnAnnouncementIsNoWayIntoAPasswordRoom) {
  Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), uc = CreateUniqueID(), um = CreateUniqueID();
  const std::string room = CreateUniqueID(), secret = "Tangerine-42";
  auto a = Online(ua, "Alice");
  auto b = Online(ub, "Bob");
  auto c = Online(uc, "Carol");
  auto m = Online(um, "Mallory");
  ASSERT_TRUE(a && b && c && m);
  ASSERT_TRUE(a->Send(Join(room, {ua})));
  ASSERT_TRUE(a->Send(RoomSet(room, "Lobby", ua, true)));
  ASSERT_TRUE(a->Send(PasswordSet(room, secret)));
  ASSERT_TRUE(WaitLogged("Lobby has been assigned a password."));
  const std::string hall = CreateUniqueID();
  ASSERT_TRUE(a->Send(Join(hall, {ua})));
  ASSERT_TRUE(a->Send(RoomSet(hall, "Hall", ua, true)));

  // Each announcement is taken (logged, and echoed to the observer) or refused to its sender
  // alone. The sender's roll call after it shows the observer whatever was passed on before.
  // `also` is a further room the announcement names after this one.
  const auto announce = [&](TestClient& client, const std::string& uid, const std::string& identity,
                            TestClient* observer, const std::string& also = {}, bool fresh = true) {
    const std::string joined = identity + " joined the chat room Lobby";
    const int before = LogCount(joined);
    TaggedRecord record = UserSet(room, uid, identity);
    if (!also.empty()) record.AddString(tag::kCID, also);
    EXPECT_TRUE(client.Send(record));
    EXPECT_TRUE(client.Send(RoomRecord(msg::kChatUsersAnnounce, room)));
    const bool denied = CountOf(Settle(client), cm::kMsg) == 1;
    if (observer != nullptr) {
      int echoed = 0;
      // The roll call of someone refused is passed to nobody: the observer's own question marks
      // the end of what could have come.
      for (const Received& r : denied ? Settle(*observer) : Before(*observer, msg::kChatUsersAnnounce)) {
        echoed += r.number == msg::kChatUserSet && r.record.cGetString(tag::kUID) == uid ? 1 : 0;
      }
      EXPECT_EQ(echoed, denied ? 0 : 1) << identity;
    }
    if (!denied && fresh) {
      EXPECT_TRUE(WaitLogged(joined, before + 1)) << identity;
    }
    if (!fresh) {
      EXPECT_EQ(LogCount(joined), before) << identity << ": already in the room, logged once";
    }
    return !denied;
  };

  EXPECT_TRUE(announce(*a, ua, "Alice", nullptr)) << "the owner";
  ASSERT_TRUE(b->Send(JoinWithPassword(room, ub, secret)));
  ASSERT_TRUE(b->ReadUntil(msg::kChatJoinPasswordApproved));
  ASSERT_TRUE(b->Send(OnMember(msg::kChatJoinUserRequest, room, ub)));
  ASSERT_TRUE(b->ReadUntil(msg::kChatJoinUserApproved));
  EXPECT_TRUE(announce(*b, ub, "Bob", a.get())) << "password approved";
  EXPECT_TRUE(announce(*b, ub, "Bob", a.get(), {}, false)) << "a member answering a roll call";
  ASSERT_TRUE(a->Send(Join(room, {ua, uc})));
  Settle(*a);
  EXPECT_TRUE(announce(*c, uc, "Carol", a.get())) << "put on the channel by the owner";

  // The attack: an announcement without the password, then a plain join of the channel.
  EXPECT_FALSE(announce(*m, um, "Mallory", a.get()));
  EXPECT_EQ(LogCount("Mallory was denied access to the chat room Lobby"), 1);
  EXPECT_FALSE(announce(*m, um, "Mallory", a.get(), hall)) << "the open room named last";
  EXPECT_EQ(LogCount("Mallory was denied access to the chat room Lobby"), 2);
  EXPECT_FALSE(LogMentions("Mallory joined"));
  ASSERT_TRUE(m->Send(Join(room, {um})));
  EXPECT_TRUE(WaitUntil([&] { return LogMentions("Security: A join to a chat room with a password was received"); }));
  EXPECT_THAT(Listing(*m), ::testing::UnorderedElementsAre(ListedRoom{room, "Lobby", ua, 3, true, true},
                                                           ListedRoom{hall, "Hall", ua, 0, true, false}))
      << "three members, and none of them Mallory";
  std::vector<std::string> members{ua, ub, uc};
  std::sort(members.begin(), members.end());
  EXPECT_EQ(StoredUsers(room), members);
  // The room's lines reach its members only, and none from outside gets in.
  ASSERT_TRUE(a->Send(Keys(room, ua, "Alice", "members only")));
  ASSERT_TRUE(m->Send(Keys(room, um, "Mallory", "let me in")));
  std::vector<Received> to_m = Settle(*m);
  EXPECT_EQ(CountOf(to_m, cm::kMsg), 1) << "the line is refused to its sender";
  Settle(*a);
  for (auto* member : {b.get(), c.get()}) {
    std::vector<std::string> heard;
    for (const Received& r : Settle(*member)) {
      if (r.number == msg::kChatKeys) heard.push_back(r.record.cGetString(tag::kLineText));
    }
    EXPECT_EQ(heard, std::vector<std::string>{"members only"});
  }
  for (Received& r : Settle(*m)) to_m.push_back(std::move(r));
  EXPECT_EQ(CountOf(to_m, msg::kChatKeys), 0) << "the refused user hears nothing";
  EXPECT_EQ(LogCount("Mallory was denied access to the chat room Lobby"), 3);
  EXPECT_EQ(History(*a, room), (std::vector<HistoryLine>{{ua, "Alice", "members only"}}));

  // After a restart a member comes back and announces himself; the refused user is no member
  // coming back.
  Stop();
  Start();
  a = Online(ua, "Alice");
  b = Online(ub, "Bob");
  c = Online(uc, "Carol");
  m = Online(um, "Mallory");
  ASSERT_TRUE(a && b && c && m);
  for (const auto& [client, uid] : {std::pair{a.get(), ua}, std::pair{b.get(), ub}}) {
    ASSERT_TRUE(client->Send(OnMember(msg::kChatJoinUserRequest, room, uid)));
    ASSERT_TRUE(client->ReadUntil(msg::kChatJoinUserApproved));
  }
  Settle(*a);
  EXPECT_TRUE(announce(*b, ub, "Bob", a.get())) << "in the room when the server stopped";
  EXPECT_TRUE(announce(*c, uc, "Carol", a.get())) << "back, and announcing herself before her join request";
  EXPECT_FALSE(announce(*m, um, "Mallory", a.get()));
  EXPECT_EQ(LogCount("Mallory was denied access to the chat room Lobby"), 4);
  Stop();
}

// A member of a room with a password whose link went, or who was in it when the server stopped,
// takes its place again without the password; one who left, or never was in, does not. A join
// of a room that is gone is answered with the room's close, so that nobody waits for it.
TEST_F(ChatServer, MembersComeBackToAPasswordRoomAndAGoneRoomIsClosed) {
  Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), uc = CreateUniqueID(), room = CreateUniqueID();
  auto a = Online(ua, "Alice");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Send(Join(room, {ua})));
  ASSERT_TRUE(a->Send(RoomSet(room, "Lobby", ua, true)));
  ASSERT_TRUE(a->Send(PasswordSet(room, "Tangerine-42")));
  ASSERT_TRUE(a->Send(UserSet(room, ua, "Alice")));
  // Bob in with the password, then his link goes.
  const auto enter = [&](TestClient& client) {
    EXPECT_TRUE(client.Send(JoinWithPassword(room, ub, "Tangerine-42")));
    EXPECT_TRUE(client.ReadUntil(msg::kChatJoinPasswordApproved));
    EXPECT_TRUE(client.Send(OnMember(msg::kChatJoinUserRequest, room, ub)));
    EXPECT_TRUE(client.ReadUntil(msg::kChatJoinUserApproved));
    EXPECT_TRUE(client.Send(UserSet(room, ub, "Bob")));
  };
  // Asked back in without the password: approved, or told "Access denied.".
  const auto back = [&](TestClient& client, const std::string& uid) {
    EXPECT_TRUE(client.Send(OnMember(msg::kChatJoinUserRequest, room, uid)));
    const auto answered = Settle(client);
    EXPECT_EQ(CountOf(answered, msg::kChatJoinUserApproved) + CountOf(answered, cm::kMsg), 1);
    return CountOf(answered, msg::kChatJoinUserApproved) == 1;
  };
  auto b = Online(ub, "Bob");
  ASSERT_TRUE(b);
  enter(*b);
  ASSERT_TRUE(WaitLogged("Bob joined the chat room Lobby"));
  b->Close();
  ASSERT_TRUE(WaitLogged("Bob left the chat room Lobby"));
  b = Online(ub, "Bob");
  ASSERT_TRUE(b);
  EXPECT_TRUE(back(*b, ub)) << "his link went";
  EXPECT_TRUE(back(*b, ub)) << "still his place: he never left";
  // His link goes again, and back he leaves of his own accord: then the password again.
  ASSERT_TRUE(b->Send(UserSet(room, ub, "Bob")));
  ASSERT_TRUE(WaitLogged("Bob joined the chat room Lobby", 2));
  b->Close();
  ASSERT_TRUE(WaitLogged("Bob left the chat room Lobby", 2));
  b = Online(ub, "Bob");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Send(OnMember(msg::kChatUserLeave, room, ub)));
  ASSERT_TRUE(WaitLogged("Bob left the chat room Lobby", 3));
  EXPECT_FALSE(back(*b, ub)) << "he left";
  enter(*b);
  ASSERT_TRUE(WaitLogged("Bob joined the chat room Lobby", 3));
  Settle(*a);

  Stop();
  Start();
  a = Online(ua, "Alice");
  b = Online(ub, "Bob");
  auto c = Online(uc, "Carol");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(back(*a, ua)) << "the owner";
  EXPECT_TRUE(back(*b, ub)) << "in the room when the server stopped";
  EXPECT_FALSE(back(*c, uc)) << "never in it";

  // A room that is gone: each join is answered with its close, to the asker alone.
  const std::string gone = CreateUniqueID();
  for (TaggedRecord request : {OnMember(msg::kChatJoinUserRequest, gone, uc), JoinWithPassword(gone, uc, "x")}) {
    ASSERT_TRUE(c->Send(request));
    const auto closed = c->ReadUntil(msg::kChatLeave);
    ASSERT_TRUE(closed) << request.MessageNumber();
    EXPECT_EQ(closed->record.cGetString(tag::kCID), gone);
    EXPECT_TRUE(closed->record.cGetBoolean(tag::kCloseAll));
  }
  EXPECT_EQ(CountOf(Settle(*a), msg::kChatLeave), 0);
  Stop();
}

// Whoever a room with a password let in comes back without it after any mix of link drops and
// restarts, and hears what was said meanwhile; the room waits for them, whatever other sessions
// end; a refused join names the room; leaving of one's own accord ends the admission.
TEST_F(ChatServer, APasswordRoomTakesItsMembersBackAcrossLinkDropsAndRestarts) {
  Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), uc = CreateUniqueID(), ud = CreateUniqueID();
  const std::string den = CreateUniqueID(), secret = "Tangerine-42";
  auto a = Online(ua, "Alice");
  auto b = Online(ub, "Bob");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send(Join(den, {ua})));
  ASSERT_TRUE(a->Send(RoomSet(den, "Den", ua, false)));
  ASSERT_TRUE(a->Send(PasswordSet(den, secret)));
  ASSERT_TRUE(a->Send(UserSet(den, ua, "Alice")));
  ASSERT_TRUE(b->Send(JoinWithPassword(den, ub, secret)));
  ASSERT_TRUE(b->ReadUntil(msg::kChatJoinPasswordApproved));
  ASSERT_TRUE(b->Send(OnMember(msg::kChatJoinUserRequest, den, ub)));
  ASSERT_TRUE(b->ReadUntil(msg::kChatJoinUserApproved));
  ASSERT_TRUE(b->Send(UserSet(den, ub, "Bob")));
  ASSERT_TRUE(WaitLogged("Bob joined the chat room Den"));

  // Bob's link drops; Alice goes on; then the server restarts before he is back.
  b->Close();
  ASSERT_TRUE(WaitLogged("Bob left the chat room Den"));
  ASSERT_TRUE(a->Send(Keys(den, ua, "Alice", "said while Bob was away")));
  Settle(*a);
  Stop();
  a.reset();
  Start();
  // Nobody is in the room now; an unrelated session that ends does not close it.
  auto c = Online(uc, "Carol");
  ASSERT_TRUE(c);
  c->Close();
  ASSERT_TRUE(WaitLogged("Carol user offline."));
  EXPECT_FALSE(Logged("Den chat room is closed."));
  EXPECT_TRUE(RoomStored(den));

  // Back without the password, with the line said while he was away.
  const auto back = [&](TestClient& client, const std::string& uid) {
    EXPECT_TRUE(client.Send(OnMember(msg::kChatJoinUserRequest, den, uid)));
    const auto answered = Settle(client);
    EXPECT_EQ(CountOf(answered, msg::kChatJoinUserApproved) + CountOf(answered, cm::kMsg), 1);
    return CountOf(answered, msg::kChatJoinUserApproved) == 1;
  };
  b = Online(ub, "Bob");
  ASSERT_TRUE(b);
  EXPECT_TRUE(back(*b, ub)) << "his link dropped, then the server restarted";
  EXPECT_EQ(History(*b, den), (std::vector<HistoryLine>{{ua, "Alice", "said while Bob was away"}}));
  ASSERT_TRUE(b->Send(UserSet(den, ub, "Bob")));
  ASSERT_TRUE(WaitLogged("Bob joined the chat room Den", 2));
  // His link drops again, and the server restarts again.
  b->Close();
  ASSERT_TRUE(WaitLogged("Bob left the chat room Den", 2));
  Stop();
  Start();
  b = Online(ub, "Bob");
  auto d = Online(ud, "Dave");
  ASSERT_TRUE(b && d);
  EXPECT_TRUE(back(*b, ub)) << "twice over";
  // A stranger is refused, told which room refused him, and gets none of its lines.
  ASSERT_TRUE(d->Send(OnMember(msg::kChatJoinUserRequest, den, ud)));
  const auto refused = d->ReadUntil(cm::kMsg);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->record.cGetString(16), "You were denied access to the chat room Den.");
  EXPECT_EQ(refused->record.cGetString(tag::kCID), den);
  EXPECT_TRUE(WaitLogged("Dave was denied access to the chat room Den"));
  ASSERT_TRUE(d->Send(HistoryGet(den)));
  EXPECT_EQ(CountOf(Settle(*d), msg::kChatHistorySet), 0);

  // Leaving of his own accord ends Bob's admission, across a restart too.
  ASSERT_TRUE(b->Send(UserSet(den, ub, "Bob")));
  ASSERT_TRUE(WaitLogged("Bob joined the chat room Den", 3));
  ASSERT_TRUE(b->Send(OnMember(msg::kChatUserLeave, den, ub)));
  ASSERT_TRUE(WaitLogged("Bob left the chat room Den", 3));
  Stop();
  Start();
  b = Online(ub, "Bob");
  a = Online(ua, "Alice");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(back(*b, ub)) << "he left";
  EXPECT_TRUE(back(*a, ua)) << "the owner";
  // Once nobody it let in may come back, the emptied private room goes with the next session end.
  ASSERT_TRUE(a->Send(UserSet(den, ua, "Alice")));
  ASSERT_TRUE(WaitLogged("Alice joined the chat room Den", 2));
  ASSERT_TRUE(a->Send(OnMember(msg::kChatUserLeave, den, ua)));
  ASSERT_TRUE(WaitLogged("Alice left the chat room Den"));
  EXPECT_FALSE(Logged("Den chat room is closed."));
  b->Close();
  EXPECT_TRUE(WaitLogged("Den chat room is closed."));
  Stop();
}

// An outsider's roll call to a room with a password is passed to nobody and counts nobody;
// a private room's lines go to its members only; a member answering a roll call is no new join;
// and every open console hears each join and leave.
TEST_F(ChatServer, NothingOfAGuardedRoomReachesOutsiders) {
  Start();
  const std::string ua = CreateUniqueID(), ub = CreateUniqueID(), um = CreateUniqueID();
  const std::string vault = CreateUniqueID(), nook = CreateUniqueID(), secret = "Tangerine-42";
  auto a = Online(ua, "Alice");
  auto b = Online(ub, "Bob");
  auto m = Online(um, "Mallory");
  auto console = Console();
  ASSERT_TRUE(a && b && m && console);
  // The room's count in the next room list the console hears; -1 when none comes.
  const auto console_count = [&](const std::string& cid) {
    std::int32_t count = -1;
    const auto rooms = console->ReadUntil(testing::console_msg::kChatsSet);
    if (!rooms) return count;
    std::string current;
    rooms->record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == tag::kCID) current = std::string(value);
      if (t == tag::kUserCount && current == cid) count = AsInteger(value);
      return true;
    });
    return count;
  };

  ASSERT_TRUE(a->Send(Join(vault, {ua})));
  ASSERT_TRUE(a->Send(RoomSet(vault, "Vault", ua, true)));
  ASSERT_TRUE(a->Send(PasswordSet(vault, secret)));
  ASSERT_TRUE(a->Send(UserSet(vault, ua, "Alice")));
  EXPECT_EQ(console_count(vault), 1) << "the console hears the join";
  ASSERT_TRUE(b->Send(JoinWithPassword(vault, ub, secret)));
  ASSERT_TRUE(b->ReadUntil(msg::kChatJoinPasswordApproved));
  ASSERT_TRUE(b->Send(OnMember(msg::kChatJoinUserRequest, vault, ub)));
  ASSERT_TRUE(b->ReadUntil(msg::kChatJoinUserApproved));
  ASSERT_TRUE(b->Send(UserSet(vault, ub, "Bob")));
  ASSERT_TRUE(b->Send(RoomRecord(msg::kChatUsersAnnounce, vault)));
  ASSERT_TRUE(a->ReadUntil(msg::kChatUsersAnnounce));
  // Alice answers Bob's roll call, as her client does.
  ASSERT_TRUE(a->Send(UserSet(vault, ua, "Alice")));
  ASSERT_TRUE(WaitLogged("Bob joined the chat room Vault"));
  EXPECT_EQ(console_count(vault), 2);
  Settle(*a);
  Settle(*b);
  EXPECT_EQ(LogCount("Alice joined the chat room Vault"), 1) << "answering a roll call is no join";

  // Mallory's roll call: passed to nobody, answered by nobody, no count for her.
  Settle(*m);
  ASSERT_TRUE(m->Send(RoomRecord(msg::kChatUsersAnnounce, vault)));
  EXPECT_TRUE(WaitUntil([&] {
    return LogMentions("Security: ChatUsersAnnounce from Mallory (") &&
           LogMentions(") is not in the chat room Vault and was dropped.");
  }));
  // Nor when it names another room than the channel it goes to.
  TaggedRecord disguised = TaggedRecord::WithMessage(msg::kChatUsersAnnounce);
  disguised.AddString(tag::kChannelID, vault).AddString(tag::kCID, CreateUniqueID());
  ASSERT_TRUE(m->Send(disguised));
  EXPECT_EQ(CountOf(Settle(*a), msg::kChatUsersAnnounce), 0);
  EXPECT_EQ(CountOf(Settle(*b), msg::kChatUsersAnnounce), 0);
  const auto to_m = Settle(*m);
  EXPECT_EQ(CountOf(to_m, msg::kChatCountSet), 0);
  EXPECT_EQ(CountOf(to_m, msg::kChatUserSet), 0);
  EXPECT_EQ(LogCount("Alice joined the chat room Vault"), 1);
  EXPECT_EQ(LogCount("Bob joined the chat room Vault"), 1);

  // A private room without a password: its lines are for the people in it.
  ASSERT_TRUE(a->Send(Join(nook, {ua, ub})));
  ASSERT_TRUE(a->Send(RoomSet(nook, "Nook", ua, false)));
  ASSERT_TRUE(a->Send(UserSet(nook, ua, "Alice")));
  ASSERT_TRUE(a->Send(Keys(nook, ua, "Alice", "between us")));
  Settle(*a);
  ASSERT_TRUE(m->Send(HistoryGet(nook)));
  EXPECT_EQ(CountOf(Settle(*m), msg::kChatHistorySet), 0) << "an outsider who knows the room's id";
  EXPECT_TRUE(WaitUntil([&] { return LogMentions(") is not in the chat room Nook and was dropped."); }));
  EXPECT_EQ(History(*b, nook), (std::vector<HistoryLine>{{ua, "Alice", "between us"}})) << "put on its channel";

  // A leave reaches the console too.
  while (console->ReadUntil(testing::console_msg::kChatsSet, 300ms)) {
  }
  b->Close();
  ASSERT_TRUE(WaitLogged("Bob left the chat room Vault"));
  std::int32_t last = -1;
  EXPECT_TRUE(WaitUntil([&] {
    const std::int32_t count = console_count(vault);
    if (count >= 0) last = count;
    return last == 1;
  })) << "Participants: " << last;
  Stop();
}

}  // namespace
}  // namespace tavrel::server::chat_test
