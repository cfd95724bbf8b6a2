// Chat rooms between headless clients in this process and the built server: opening a room
// with a member, lines with links and time stamps, live typing, pasted lines, a wrong room
// password, expelling, a private room that goes away when its last window closes, and rooms
// across a restart of the server: going on, closed meanwhile, and with a password.
#include <gtest/gtest.h>

#include <QLocale>
#include <algorithm>
#include <regex>

#include "client/collab/chat_rooms.h"
#include "client/collab/headless_chat_window.h"
#include "e2e_fixture.h"
#include "platform/sqlite/sqlite_database.h"
#include "server/store/data_tables.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"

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
      // Back within a second when the server comes back.
      StartClient(*c->client, {"/SUPPRESS", "/TCP_RECONNECT=1"});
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
  static std::string Lines(ChatClient& c, const std::string& cid) {
    std::string out = "\n" + c.identity + "'s lines:";
    for (const std::string& line : c.Window(cid)->chat_lines()) out += "\n  " + line;
    for (const std::string& line : c.Window(cid)->system_lines()) out += "\n  [" + line + "]";
    return out + "\n";
  }
  std::vector<std::string> Calls(ChatClient& c) { return c.client->rt().windows().calls(); }
  static long Count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  }
  // The server stopped, and both clients saw their links go.
  void StopServerUnderBoth() {
    StopServer();
    ASSERT_TRUE(Until([&] { return !anna.client->rt().session().approved() && !bob.client->rt().session().approved(); }));
  }
  // Both back in the room after the server came back, each window listing both alone.
  bool BothBack(const std::string& cid) {
    return Until([&] {
      for (ChatClient* c : {&anna, &bob}) {
        const client::TChat* room = c->rooms->SearchChat(cid);
        if (!c->client->rt().session().approved() || !room || room->Rejoining || !c->Window(cid) ||
            !c->Window(cid)->notice().empty())
          return false;
      }
      return anna.Lists(cid, {"UID-ANNA", "UID-BOB"}) && bob.Lists(cid, {"UID-ANNA", "UID-BOB"});
    });
  }

  // Bob's link drops (the server sees his session end), and he stays away until `Return`.
  void DropBob() {
    const auto offline = [&] {
      const auto lines = Log();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" user offline."); });
    };
    const auto before = offline();
    bob_location_ = bob.client->rt().state().run.CurrentLocationID;
    bob.client->rt().links().connecting().cDisconnect();
    ASSERT_TRUE(Until([&] { return offline() > before; })) << ServerTail();
  }

  void ReturnBob() {
    bob.client->rt().state().run.CurrentLocationID = bob_location_;
    bob.client->rt().links().connecting().StartReconnect();
  }
  // The user back on the server and in the room, its window taking lines.
  static bool Back(ChatClient& c, const std::string& cid, int timeout_ms = 60000) {
    return Until([&] {
      const client::TChat* room = c.rooms->SearchChat(cid);
      return c.client->rt().session().approved() && room && !room->Rejoining && !room->CatchingUp && c.Window(cid) &&
             c.Window(cid)->notice().empty();
    }, timeout_ms);
  }
  std::string bob_location_;
  bool LogMentions(const std::string& piece) {
    const auto lines = Log();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(piece) != l.npos; });
  }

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

// The server stops while three users are in a room: a line typed meanwhile is not shown as said
// and the window tells why. Two come back: the room goes on with its moderator, each listing
// the other once back, its lines reach the other member, nobody is announced again, and the
// third, whom the roll call does not find, is not listed and has left.
TEST_F(ChatRoomsE2E, ARoomGoesOnAfterTheServerRestarts) {
  const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}, {"Carl", {"UID-CARL"}}}, "General Discussion");
  const std::vector<std::string> all{"UID-ANNA", "UID-BOB", "UID-CARL"};
  ASSERT_TRUE(Until([&] { return anna.Lists(cid, all) && bob.Lists(cid, all) && anna.Window(cid)->moderator_bar(); }))
      << State(anna, cid) << State(bob, cid) << ServerTail();
  const std::vector<std::string> before = anna.Window(cid)->system_lines();
  ASSERT_NO_FATAL_FAILURE(StopServerUnderBoth());
  // Carl does not come back.
  carl.client->rt().state().run.CurrentLocationID.clear();
  carl.client->rt().links().connecting().StopReconnect();
  EXPECT_EQ(anna.Window(cid)->notice(), "Not connected to the server: lines cannot be sent.");
  EXPECT_FALSE(anna.rooms->cOutChatKeys(cid, "anyone there?"));
  EXPECT_EQ(anna.Window(cid)->system_lines().back(), "Your line was not sent: Tavrel is not connected to the server.");
  EXPECT_TRUE(anna.Window(cid)->chat_lines().empty()) << "a line that went nowhere is not shown as said";

  StartServerAgain();
  ASSERT_TRUE(BothBack(cid)) << State(anna, cid) << State(bob, cid) << anna.client->Log() << ServerTail();
  EXPECT_TRUE(anna.rooms->cOutChatKeys(cid, "back again"));
  ASSERT_TRUE(Until([&] { return !bob.Window(cid)->chat_lines().empty(); })) << bob.client->Log() << ServerTail();
  EXPECT_EQ(bob.Window(cid)->chat_lines(), std::vector<std::string>{"<Anna> back again"});
  EXPECT_EQ(anna.Window(cid)->chat_lines(), std::vector<std::string>{"<Anna> back again"});
  const auto since = [&] {
    std::vector<std::string> lines = anna.Window(cid)->system_lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before.size()));
    return lines;
  };
  EXPECT_TRUE(Until([&] { return since().size() == 2; }));
  EXPECT_EQ(since(), (std::vector<std::string>{"Your line was not sent: Tavrel is not connected to the server.",
                                               "Carl has left."}));
  EXPECT_TRUE(anna.Window(cid)->moderator_bar());
  EXPECT_FALSE(bob.Window(cid)->moderator_bar());
  EXPECT_EQ(bob.Window(cid)->rows().at("UID-ANNA").image, client::kChatImageModerator);
}

// A private room comes back from a restart without members, and the first session that ends
// before its users are back closes it: each window then says so, keeps what was said and takes
// no more lines, and the room goes with the window.
TEST_F(ChatRoomsE2E, ARoomClosedWhileItsUsersWereAwaySaysSoInEachWindow) {
  const std::string cid = OpenRoom();
  anna.rooms->cOutChatKeys(cid, "before");
  ASSERT_TRUE(Until([&] { return bob.Window(cid)->chat_lines().size() == 1; }));
  ASSERT_NO_FATAL_FAILURE(StopServerUnderBoth());
  StartServerAgain();
  // The clients wait while this test runs no events: another user's session comes and goes.
  ASSERT_NO_FATAL_FAILURE(PassingSession("Dora"));
  ASSERT_TRUE(server::life_test::WaitUntil([&] { return LogHas("General Discussion chat room is closed."); }))
      << ServerTail();

  for (ChatClient* c : {&anna, &bob}) {
    SCOPED_TRACE(c->identity);
    ASSERT_TRUE(Until([&] { return c->Window(cid) && c->Window(cid)->ended(); })) << State(*c, cid) << c->client->Log();
    client::HeadlessChatWindow& window = *c->Window(cid);
    EXPECT_EQ(window.system_lines().back(), "This chat room has been closed.");
    EXPECT_EQ(window.notice(), "This chat room has been closed.");
    EXPECT_TRUE(window.rows().empty());
    EXPECT_FALSE(window.moderator_bar());
    EXPECT_EQ(window.chat_lines(), std::vector<std::string>{"<Anna> before"});
    EXPECT_FALSE(c->rooms->cOutChatKeys(cid, "hello?"));
    EXPECT_EQ(window.system_lines().back(), "Your line was not sent: this chat room has been closed.");
  }
  anna.Window(cid)->CloseWindow();
  EXPECT_EQ(anna.rooms->SearchChat(cid), nullptr) << "the closed room is forgotten with its window";
}

// A member of a room with a password comes back into it after a restart without giving the
// password, and a moderator the owner named before the restart, whom the server no longer
// counts as one, is told that the password was not changed.
TEST_F(ChatRoomsE2E, APasswordRoomTakesItsMemberBackAndARefusedPasswordIsTold) {
  const std::string cid = OpenRoom("Lobby");
  anna.rooms->cOutChatPasswordSet(cid, "Tangerine");
  anna.rooms->cOutChatUserModerator(cid, "UID-BOB");
  ASSERT_TRUE(Until([&] {
    const client::TChat* room = bob.rooms->SearchChat(cid);
    return room && room->HasPassword && bob.Window(cid)->moderator_bar();
  })) << bob.client->Log() << ServerTail();
  ASSERT_NO_FATAL_FAILURE(StopServerUnderBoth());
  StartServerAgain();
  ASSERT_TRUE(BothBack(cid)) << State(anna, cid) << State(bob, cid) << bob.client->Log() << ServerTail();
  EXPECT_FALSE(LogHas("Bob was denied access to the chat room Lobby"));

  bob.rooms->cOutChatPasswordSet(cid, "");
  const std::string told =
      "TFMsg.Execute \"The password of the chat room Lobby was not changed: only its owner or a moderator may change it.\"";
  ASSERT_TRUE(Until([&] { return bob.client->rt().windows().Called(told); })) << bob.client->Log() << ServerTail();
  EXPECT_TRUE(Until([&] { return bob.rooms->SearchChat(cid)->HasPassword; })) << "the room as it stands";
  EXPECT_TRUE(anna.rooms->SearchChat(cid)->HasPassword);
}

// Bob's link drops while he is in a room with a password, and the server restarts before he is
// back: he comes back into it without the password, and his window shows, once each, the lines
// said while he was away, then what is said after his return.
TEST_F(ChatRoomsE2E, AMemberBackInAPasswordRoomReadsWhatWasSaidWhileHeWasAway) {
  const std::string cid = OpenRoom("Lobby");
  anna.rooms->cOutChatPasswordSet(cid, "Tangerine");
  ASSERT_TRUE(anna.rooms->cOutChatKeys(cid, "before"));
  ASSERT_TRUE(Until([&] {
    const client::TChat* room = bob.rooms->SearchChat(cid);
    return room && room->HasPassword && bob.Window(cid)->chat_lines().size() == 1;
  })) << bob.client->Log() << ServerTail();
  ASSERT_NO_FATAL_FAILURE(DropBob());
  ASSERT_TRUE(anna.rooms->cOutChatKeys(cid, "while you were away"));
  StopServer();
  ASSERT_TRUE(Until([&] { return !anna.client->rt().session().approved(); }));
  StartServerAgain();
  ASSERT_TRUE(Back(anna, cid)) << State(anna, cid) << anna.client->Log() << ServerTail();
  ASSERT_TRUE(anna.rooms->cOutChatKeys(cid, "and after the restart"));

  ReturnBob();
  ASSERT_TRUE(Until([&] { return bob.client->rt().session().approved(); })) << bob.client->Log();
  // What was said, whoever the server's log names as its speaker.
  const auto said = [&] {
    std::vector<std::string> texts;
    for (const std::string& line : bob.Window(cid)->chat_lines()) texts.push_back(line.substr(line.find("> ") + 2));
    return texts;
  };
  const std::vector<std::string> away{"before", "while you were away", "and after the restart"};
  // Within 30 seconds of his return.
  EXPECT_TRUE(Until([&] { return said() == away; }, 30000))
      << State(bob, cid) << Lines(bob, cid) << bob.client->Log() << ServerTail();
  ASSERT_TRUE(Back(bob, cid)) << State(bob, cid) << bob.client->Log();
  EXPECT_FALSE(LogMentions(" was denied access to the chat room Lobby"));
  const auto& system = bob.Window(cid)->system_lines();
  EXPECT_EQ(std::count(system.begin(), system.end(), "Said while you were away:"), 1);
  EXPECT_EQ(std::count(system.begin(), system.end(),
                       "Some lines said while you were away are no longer kept by the server and were missed."),
            0);
  ASSERT_TRUE(Until([&] { return anna.Lists(cid, {"UID-ANNA", "UID-BOB"}) && bob.Lists(cid, {"UID-ANNA", "UID-BOB"}); }));
  ASSERT_TRUE(anna.rooms->cOutChatKeys(cid, "welcome back"));
  ASSERT_TRUE(Until([&] { return bob.Window(cid)->chat_lines().size() == away.size() + 1; }));
  EXPECT_EQ(bob.Window(cid)->chat_lines().back(), "<Anna> welcome back");
  EXPECT_TRUE(bob.rooms->cOutChatKeys(cid, "thanks"));
  EXPECT_TRUE(Until([&] { return anna.Window(cid)->chat_lines().back() == "<Bob> thanks"; }));
}

// Bob is expelled while his link is down: back, the room will not take him, and its window says
// so by name, leaves its rejoining state and takes no line; closed, the room stays listed.
TEST_F(ChatRoomsE2E, ARefusedReturnIsToldInTheRoomsWindow) {
  const std::string cid = OpenRoom("Lobby");
  anna.rooms->cOutChatPasswordSet(cid, "Tangerine");
  ASSERT_TRUE(Until([&] {
    const client::TChat* room = bob.rooms->SearchChat(cid);
    return room && room->HasPassword;
  }));
  ASSERT_NO_FATAL_FAILURE(DropBob());
  anna.rooms->cOutChatUserExpel(cid, "UID-BOB");
  // The expulsion is in the room's row once the server took it.
  ASSERT_TRUE(Until([&] {
    sqlite::Error error;
    auto db = sqlite::Database::Open(data_ / "TDChat", sqlite::Database::Access::kReadOnly, &error);
    std::vector<std::string> admitted{"UID-BOB"};
    if (db) {
      store::ReadRows(*db, store::kChatLayout, [&](const store::RowView& row) {
        admitted = store::DecodeTextList(row.Blob("Admitted"));
        return false;
      }, error, cid);
    }
    return std::find(admitted.begin(), admitted.end(), "UID-BOB") == admitted.end();
  })) << ServerTail();

  ReturnBob();
  const std::string refused = "You were denied access to the chat room Lobby.";
  ASSERT_TRUE(Until([&] { return bob.Window(cid)->notice() == refused; })) << State(bob, cid) << bob.client->Log();
  client::HeadlessChatWindow& window = *bob.Window(cid);
  EXPECT_EQ(window.system_lines().back(), refused);
  EXPECT_TRUE(window.ended());
  EXPECT_TRUE(window.rows().empty());
  EXPECT_FALSE(bob.rooms->SearchChat(cid)->Rejoining);
  EXPECT_FALSE(bob.client->rt().windows().Called("TFMsg.Execute \"" + refused + "\"")) << "told in the window, not a box";
  EXPECT_FALSE(bob.rooms->cOutChatKeys(cid, "let me in"));
  EXPECT_EQ(window.system_lines().back(), "Your line was not sent: you were denied access to the chat room Lobby.");
  EXPECT_TRUE(LogMentions(" was denied access to the chat room Lobby")) << ServerTail();
}

}  // namespace
}  // namespace tavrel::e2e
