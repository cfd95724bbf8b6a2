// Chat rooms between headless clients in this process and the built server: opening a room
// with a member, lines with links and time stamps, live typing, pasted lines, a wrong room
// password, expelling, and a private room that goes away when its last window closes.
#include <gtest/gtest.h>

#include <QLocale>
#include <algorithm>
#include <regex>

#include "client/collab/chat_rooms.h"
#include "client/collab/headless_chat_window.h"
#include "e2e_fixture.h"

namespace tavrel::e2e {
namespace {

using client::ChatRooms;
using client::ClientRuntime;
using client::CollaborationServices;
using client::HeadlessChatWindow;
using client::HeadlessChatWindows;
using client::RuntimeOptions;
using client::testing::SessionClient;

// A client whose collaboration runs chat rooms with headless room windows.
struct ChatClient {
  ChatClient(const std::string& uid, std::string identity) : identity(std::move(identity)) {
    client = std::make_unique<SessionClient>(uid, [this](RuntimeOptions& options) {
      options.front_collaboration = [this](ClientRuntime& rt,
                                           CollaborationServices& below) -> std::unique_ptr<CollaborationServices> {
        auto made = std::make_unique<ChatRooms>(rt, below);
        rooms = made.get();
        windows = std::make_unique<HeadlessChatWindows>(*rooms);
        rooms->set_window_factory(windows.get());
        return made;
      };
    });
  }
  HeadlessChatWindow* Window(const std::string& cid) { return windows->Window(cid); }
  bool Lists(const std::string& cid, std::vector<std::string> uids) {
    HeadlessChatWindow* w = Window(cid);
    if (!w || w->rows().size() != uids.size()) return false;
    return std::all_of(uids.begin(), uids.end(), [&](const std::string& u) { return w->rows().contains(u); });
  }
  std::string Typing(const std::string& cid, const std::string& uid) {
    HeadlessChatWindow* w = Window(cid);
    if (!w) return "<no window>";
    const auto it = w->rows().find(uid);
    return it == w->rows().end() ? "<no row>" : it->second.typing;
  }
  std::string identity;
  std::unique_ptr<HeadlessChatWindows> windows;  // outlives the runtime's rooms
  ChatRooms* rooms = nullptr;
  std::unique_ptr<SessionClient> client;
};

class ChatRoomsE2E : public ServerFixture {
 protected:
  void SetUp() override {
    StartServer(106, {{"UID-ANNA", "Anna"}, {"UID-BOB", "Bob"}, {"UID-CARL", "Carl"}});
    for (ChatClient* c : {&anna, &bob, &carl}) {
      StartClient(*c->client);
      c->client->rt().state().run.OwnIdentity = c->identity;
    }
  }
  // A opens a room with B; both windows list both.
  std::string OpenRoom(const std::string& title = "General Discussion") {
    const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, title);
    EXPECT_TRUE(Until([&] {
      return anna.Lists(cid, {"UID-ANNA", "UID-BOB"}) && bob.Lists(cid, {"UID-ANNA", "UID-BOB"});
    })) << State(anna, cid) << State(bob, cid) << anna.client->Log() << bob.client->Log() << ServerTail();
    return cid;
  }
  static std::string State(ChatClient& c, const std::string& cid) {
    std::string out = "\n" + c.identity + ": ";
    const client::TChat* room = c.rooms->SearchChat(cid);
    if (!room) return out + "no room";
    out += "room users=" + std::to_string(room->Users.size()) + " window=" + (room->Window ? "yes" : "no");
    if (HeadlessChatWindow* w = c.Window(cid)) {
      out += " visible=" + std::to_string(w->visible()) + " rows:";
      for (const auto& [uid, row] : w->rows()) out += " " + uid;
    }
    return out;
  }
  std::vector<std::string> Calls(ChatClient& c) { return c.client->rt().windows().calls(); }

  ChatClient anna{"UID-ANNA", "Anna"};
  ChatClient bob{"UID-BOB", "Bob"};
  ChatClient carl{"UID-CARL", "Carl"};
};

TEST_F(ChatRoomsE2E, LinesLiveTypingAndPastedLinesReachTheOtherMember) {
  const std::string cid = OpenRoom();
  ASSERT_FALSE(cid.empty());
  EXPECT_TRUE(anna.Window(cid)->visible());
  EXPECT_TRUE(bob.Window(cid)->visible());
  // Only the owner moderates.
  EXPECT_TRUE(Until([&] { return anna.Window(cid)->moderator_bar(); }));
  EXPECT_FALSE(bob.Window(cid)->moderator_bar());
  EXPECT_TRUE(Until([&] { return bob.Window(cid)->rows().at("UID-ANNA").image == client::kChatImageModerator; }));

  anna.rooms->cOutChatKeys(cid, "see http://example.com/a and www.example.org");
  ASSERT_TRUE(Until([&] { return !bob.Window(cid)->chat_lines().empty(); })) << bob.client->Log();
  EXPECT_EQ(bob.Window(cid)->chat_lines()[0], "<Anna> see http://example.com/a and www.example.org");
  const auto& runs = bob.Window(cid)->chat_runs()[0];
  std::vector<std::string> links;
  for (const auto& run : runs)
    if (run.link) links.push_back(run.text);
  EXPECT_EQ(links, (std::vector<std::string>{"http://example.com/a", "www.example.org"}));
  EXPECT_EQ(runs[0].style, client::kStyleUserText);
  EXPECT_EQ(runs[1].style, client::kStyleReceiveText);
  // The sender's own line, in the sent style.
  ASSERT_TRUE(Until([&] { return !anna.Window(cid)->chat_lines().empty(); }));
  EXPECT_EQ(anna.Window(cid)->chat_runs()[0][0].style, client::kStyleSentText);

  // Live typing "a", "ab", "a".
  std::string last;
  for (const std::string text : {"a", "ab", "a"}) {
    const auto [clear, line] = client::LiveTypingStep(text, last);
    anna.rooms->cOutChatKey(cid, clear, line);
    last = text;
    EXPECT_TRUE(Until([&] { return bob.Typing(cid, "UID-ANNA") == text; })) << bob.Typing(cid, "UID-ANNA");
  }
  // A line empties the typing line.
  for (const std::string& line : client::PastedLines("x\r\n\r\ny")) anna.rooms->cOutChatKeys(cid, line);
  ASSERT_TRUE(Until([&] { return bob.Window(cid)->chat_lines().size() == 4; })) << bob.client->Log();
  EXPECT_EQ(bob.Window(cid)->chat_lines()[1], "<Anna> x");
  EXPECT_EQ(bob.Window(cid)->chat_lines()[2], "<Anna> ");
  EXPECT_EQ(bob.Window(cid)->chat_lines()[3], "<Anna> y");
  EXPECT_EQ(bob.Typing(cid, "UID-ANNA"), "");
  EXPECT_NE(std::find(bob.Window(cid)->system_lines().begin(), bob.Window(cid)->system_lines().end(),
                      "Anna is now moderating."),
            bob.Window(cid)->system_lines().end());

  // With the time stamp on, a line carries the locale's short date and its time, no zone name.
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  ClientRuntime& rt = bob.client->rt();
  ASSERT_TRUE(rt.store().WriteBool(rt.settings().SettingsKey("FOptions"), "CChatTimeStamp.Checked", true));
  anna.rooms->cOutChatKeys(cid, "z");
  const bool stamped = Until([&] { return bob.Window(cid)->chat_lines().size() == 5; });
  QLocale::setDefault(before);
  ASSERT_TRUE(stamped) << bob.client->Log();
  const std::string line = bob.Window(cid)->chat_lines()[4];
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(<Anna> \[\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\] z)"))) << line;
}

TEST_F(ChatRoomsE2E, ExpelClosesTheTargetsWindow) {
  const std::string cid = OpenRoom();
  ASSERT_TRUE(Until([&] { return anna.rooms->SearchChatModerator(cid, "UID-ANNA"); }));
  anna.rooms->cOutChatUserExpel(cid, "UID-BOB");
  ASSERT_TRUE(Until([&] { return bob.Window(cid) == nullptr; })) << bob.client->Log() << ServerTail();
  EXPECT_EQ(bob.rooms->SearchChat(cid), nullptr) << "an expelled member forgets the room";
  ASSERT_TRUE(Until([&] { return anna.Lists(cid, {"UID-ANNA"}); }));
  const auto& lines = anna.Window(cid)->system_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Bob has been expelled from the room."), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Bob has left."), lines.end());
}

TEST_F(ChatRoomsE2E, ClosingBothWindowsOfAPrivateRoomRemovesIt) {
  // The member leaves first, then the owner, the last member, closes the room for everybody.
  const std::string cid = OpenRoom("Private Discussion");
  bob.Window(cid)->CloseWindow();
  ASSERT_TRUE(Until([&] { return anna.Lists(cid, {"UID-ANNA"}); })) << anna.client->Log() << ServerTail();
  EXPECT_EQ(bob.Window(cid), nullptr);
  anna.Window(cid)->CloseWindow();
  EXPECT_EQ(anna.rooms->SearchChat(cid), nullptr);
  EXPECT_TRUE(anna.windows->asked.empty()) << "the last member closes a private room without asking";
  ASSERT_TRUE(Until([&] { return LogHas("Private Discussion chat room is closed."); })) << ServerTail();

  // The owner leaves first and confirms closing it for all: the member's window closes too.
  const std::string second = OpenRoom("Private Discussion");
  anna.windows->close_all_answer = true;
  anna.Window(second)->CloseWindow();
  EXPECT_EQ(anna.windows->asked,
            (std::vector<std::string>{"Completely close this private chat room for all participants?"}));
  EXPECT_EQ(anna.rooms->SearchChat(second), nullptr);
  ASSERT_TRUE(Until([&] { return bob.rooms->SearchChat(second) == nullptr; })) << bob.client->Log();
  EXPECT_TRUE(Until([&] { return server::life_test::Count(Log(), "Private Discussion chat room is closed.") == 2; }))
      << ServerTail();
}

TEST_F(ChatRoomsE2E, APublicRoomIsListedAndAWrongPasswordIsDenied) {
  const std::string cid = OpenRoom("Lobby");
  ASSERT_TRUE(Until([&] { return anna.rooms->SearchChat(cid) && anna.rooms->SearchChat(cid)->UserCount >= 0; }));
  const client::TChat* room = anna.rooms->SearchChat(cid);
  anna.rooms->cOutChatRoomSet(cid, room->Title, room->Owner, room->OwnerIdentity, 2, true, false);
  anna.rooms->cOutChatPasswordSet(cid, "secret");
  // Through the server: the member hears both changes.
  ASSERT_TRUE(Until([&] {
    const client::TChat* r = bob.rooms->SearchChat(cid);
    return r && r->Public && r->HasPassword;
  })) << bob.client->Log();
  carl.rooms->cOutChatRoomGet();
  // The room may first reach Carl as the public announcement, before the list answers.
  ASSERT_TRUE(Until([&] {
    const client::TChat* r = carl.rooms->SearchChat(cid);
    return r != nullptr && r->HasPassword;
  })) << carl.client->Log() << ServerTail();
  EXPECT_TRUE(carl.rooms->SearchChat(cid)->Public);
  EXPECT_EQ(carl.rooms->SearchChat(cid)->UserCount, 2);
  EXPECT_TRUE(carl.rooms->SearchChat(cid)->HasPassword);

  carl.rooms->JoinChatRoom(cid, "wrong");
  const auto denied = [&] {
    const auto calls = Calls(carl);
    return std::any_of(calls.begin(), calls.end(),
                       [](const std::string& c) { return c.find("Access denied.") != std::string::npos; });
  };
  ASSERT_TRUE(Until(denied)) << carl.client->Log() << ServerTail();
  EXPECT_EQ(carl.Window(cid), nullptr);

  carl.rooms->JoinChatRoom(cid, "secret");
  ASSERT_TRUE(Until([&] { return carl.Lists(cid, {"UID-ANNA", "UID-BOB", "UID-CARL"}); }))
      << carl.client->Log() << ServerTail();
  EXPECT_TRUE(Until([&] { return anna.Lists(cid, {"UID-ANNA", "UID-BOB", "UID-CARL"}); }));
}

}  // namespace
}  // namespace tavrel::e2e
