// The room model fed with records as the dispatcher hands them over, without a network: room
// lists, grants, live typing and lines from strangers, and the pieces the window sends.
#include <gtest/gtest.h>

#include "client/collab/chat_rooms.h"
#include "client/collab/headless_chat_window.h"
#include "session_fixture.h"

namespace tavrel::client::testing {
namespace {

// Each test gets its own client, with the chat rooms placed in front of the collaboration services
// its runtime is built with.
class ChatModel : public ::testing::Test {
 protected:
  ChatModel() {
    // The options callback installs a factory rather than a ready object, because the rooms need
    // the runtime and the services below them, and both exist only inside the client.
    client = std::make_unique<SessionClient>("UID-ME", [this](RuntimeOptions& options) {
      options.front_collaboration = [this](ClientRuntime& rt,
                                           CollaborationServices& below) -> std::unique_ptr<CollaborationServices> {
        // The runtime takes ownership of the returned rooms; `rooms` keeps only a raw pointer, so
        // it is valid only while `client` lives.
        auto made = std::make_unique<ChatRooms>(rt, below);
        rooms = made.get();
        // Headless windows take the window factory's part, so a test reads rows and lines where a
        // real window would draw them.
        windows = std::make_unique<HeadlessChatWindows>(*rooms);
        rooms->set_window_factory(windows.get());
        return made;
      };
    });
    // Server mode without a connection: what the model sends goes nowhere but its own handlers.
    client->rt().state().run.ServerMode = true;
    // Without these, records naming UID-ME or the own identity would not be recognised as the own
    // user's.
    client->rt().state().run.OwnUID = "UID-ME";
    client->rt().state().run.OwnIdentity = "Me";
  }
  // Every room record carries the room id twice, in fields 9 and 105.
  static TaggedRecord Room(std::int32_t number, const std::string& cid) {
    TaggedRecord r = TaggedRecord::WithMessage(number);
    r.AddString(9, cid).AddString(105, cid);
    return r;
  }
  // Announces a member to the room as the dispatcher would, so later records from that uid are
  // accepted.
  void Member(const std::string& cid, const std::string& uid, const std::string& identity, bool moderator = false,
              bool participant = false) {
    TaggedRecord r = Room(904, cid);
    r.AddString(109, uid).AddString(108, identity).AddBoolean(110, true).AddBoolean(111, moderator).AddBoolean(112,
                                                                                                            participant);
    rooms->cInChatUserSet(r);
  }
  // Members are destroyed in reverse order: `client`, and with it the rooms, goes first and
  // `windows` last, so no room outlives the windows it points to.
  std::unique_ptr<HeadlessChatWindows> windows;
  ChatRooms* rooms = nullptr;
  std::unique_ptr<SessionClient> client;
};

TEST_F(ChatModel, RoomListsCarryFieldsOverAndKeepTheCount) {
  TaggedRecord list = TaggedRecord::WithMessage(914);
  // Entries in one list record are closed by field 15; a field an entry leaves out keeps the value
  // of the entry before it, so R2 gets owner UID-O, count 3 and public from R1.
  list.AddString(9, "");
  list.AddString(105, "R1").AddString(106, "First").AddString(107, "UID-O").AddInteger(116, 3).AddBoolean(117, true);
  list.AddBoolean(119, true).AddInteger(15, 0);
  list.AddString(105, "R2").AddString(106, "Second").AddInteger(15, 0);
  list.AddString(105, "R3");  // after the last end: ignored
  rooms->cInChatRoomSet(list);
  ASSERT_NE(rooms->SearchChat("R1"), nullptr);
  ASSERT_NE(rooms->SearchChat("R2"), nullptr);
  EXPECT_EQ(rooms->SearchChat("R3"), nullptr);
  EXPECT_EQ(rooms->SearchChat("R2")->Owner, "UID-O");
  EXPECT_TRUE(rooms->SearchChat("R2")->Public);
  EXPECT_EQ(rooms->SearchChat("R2")->UserCount, 3);

  // A single-room record for a room already known updates its title, owner and flags, but its user
  // count stays at 3 despite field 116 saying 9.
  TaggedRecord again = Room(914, "R1");
  again.AddString(106, "Renamed").AddString(107, "UID-P").AddInteger(116, 9).AddBoolean(117, false);
  rooms->cInChatRoomSet(again);
  EXPECT_EQ(rooms->SearchChat("R1")->Title, "Renamed");
  EXPECT_FALSE(rooms->SearchChat("R1")->Public);
  EXPECT_FALSE(rooms->SearchChat("R1")->HasPassword);
  EXPECT_EQ(rooms->SearchChat("R1")->UserCount, 3) << "a known room keeps its count";
}

TEST_F(ChatModel, GrantsTypingAndStrangers) {
  TaggedRecord set = Room(914, "R");
  set.AddString(106, "Room").AddString(107, "UID-O").AddString(108, "Owner");
  rooms->cInChatRoomSet(set);
  // Field 114 set makes the show record open a window for R, which the headless factory files
  // under the room id.
  TaggedRecord show = Room(905, "R");
  show.AddBoolean(114, true);
  rooms->cInChatWindowShow(show);
  HeadlessChatWindow* window = windows->Window("R");
  ASSERT_NE(window, nullptr);
  Member("R", "UID-X", "Xena");
  ASSERT_TRUE(window->rows().contains("UID-X"));
  EXPECT_EQ(window->rows().at("UID-X").image, kChatImageListening);

  const auto grant = [&](bool flag) {
    TaggedRecord r = Room(910, "R");
    r.AddString(109, "UID-X").AddBoolean(112, flag);
    rooms->cInChatUserParticipants(r);
  };
  grant(true);
  grant(true);
  grant(false);
  // The slice needs at least four system lines, or the iterator arithmetic runs before the start.
  const std::vector<std::string> tail(window->system_lines().end() - 4, window->system_lines().end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Xena can now add participants.",
                                            "Xena has been granted the ability to add participants.",
                                            "Xena has been granted the ability to add participants.",
                                            "Xena can no longer add participants."}));
  // Withdrawing the grant changes the message, but the uid stays in the participants list.
  EXPECT_TRUE(rooms->SearchChatParticipants("R", "UID-X")) << "the list only grows";

  // Live typing: one character appends, Clear starts again, a longer text replaces.
  const auto key = [&](bool clear, const std::string& text) {
    TaggedRecord r = Room(903, "R");
    r.AddString(109, "UID-X").AddBoolean(113, clear).AddString(101, text);
    rooms->cInChatKey(r);
    return window->rows().at("UID-X").typing;
  };
  // "a" then "b" gives "ab", because a step without Clear appends; "c" with Clear starts over;
  // "xyz" without Clear shows "xyz" only.
  EXPECT_EQ(key(true, "a"), "a");
  EXPECT_EQ(key(false, "b"), "ab");
  EXPECT_EQ(key(true, "c"), "c");
  EXPECT_EQ(key(false, "xyz"), "xyz");

  // A line from someone who never announced itself is not shown.
  TaggedRecord stranger = Room(902, "R");
  stranger.AddString(109, "UID-NOBODY").AddString(108, "Nobody").AddString(101, "hi");
  // UID-NOBODY was never announced with Member, so its line is dropped rather than shown.
  rooms->cInChatKeys(stranger);
  EXPECT_TRUE(window->chat_lines().empty());
  TaggedRecord line = Room(902, "R");
  line.AddString(109, "UID-X").AddString(108, "Spoofed").AddString(101, "hello");
  rooms->cInChatKeys(line);
  ASSERT_EQ(window->chat_lines().size(), 1u);
  // The line's own field 108 says "Spoofed", yet the shown name comes from the member row.
  EXPECT_EQ(window->chat_lines()[0], "<Xena> hello") << "the member's announced identity, not the line's";
  // A finished line empties the speaker's live typing row.
  EXPECT_EQ(window->rows().at("UID-X").typing, "");
}

TEST(ChatPieces, LinksTypingStepsAndPastedLines) {
  const auto links = [](std::string_view text) {
    std::vector<std::string> out;
    // Link runs are wrapped in brackets so the expected vectors show where each run splits.
    for (const ChatRun& run : cAddTextHyperlinks(text, kStyleReceiveText))
      out.push_back((run.link ? "[" : "") + run.text + (run.link ? "]" : ""));
    return out;
  };
  EXPECT_EQ(links("no link"), (std::vector<std::string>{"no link"}));
  EXPECT_EQ(links("a https://x.org/b c"), (std::vector<std::string>{"a ", "[https://x.org/b]", " c"}));
  // Scheme and www prefixes match regardless of case, and "HTTP:b" counts as a link without
  // slashes.
  EXPECT_EQ(links("Www.a.com and http://b"), (std::vector<std::string>{"[Www.a.com]", " and ", "[http://b]"}));
  EXPECT_EQ(links("https://a then HTTP:b"), (std::vector<std::string>{"[https://a]", " then ", "[HTTP:b]"}));

  // When the new text is the old plus one character, only that character is sent and no Clear; any
  // other change, shorter text included, sends Clear with the whole new text.
  EXPECT_EQ(LiveTypingStep("a", ""), std::make_pair(true, std::string("a")));
  EXPECT_EQ(LiveTypingStep("ab", "a"), std::make_pair(false, std::string("b")));
  EXPECT_EQ(LiveTypingStep("a", "ab"), std::make_pair(true, std::string("a")));
  EXPECT_EQ(LiveTypingStep("", "a"), std::make_pair(true, std::string()));

  // CRLF separates lines: a blank line between two is kept, and a trailing CRLF yields a last
  // empty line.
  EXPECT_EQ(PastedLines("x\r\n\r\ny"), (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(PastedLines("one\r\n"), (std::vector<std::string>{"one", ""}));
}

}  // namespace
}  // namespace tavrel::client::testing
