// The chat rooms pane docked in real main windows, under an Xvfb of this run's own, against the
// built server: a public room with a password is listed at a third client with its owner and
// member count, a wrong password from the pane is denied and the right one lets the user in;
// users dragged from the directory onto a room window are invited; the features Chat and Chat
// Rooms, the tray's pending invitation, Ctrl+V, the row images, the side-bar caption and the
// chat fonts. Pictures of the room window and the pane go to the screenshot folder.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QScreen>
#include <QTest>
#include <QTextDocument>
#include <QToolBar>
#include <QToolBox>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "client/collab/chat_main_window.h"
#include "client/core/form_storage.h"
#include "client/windows/form_binding.h"
#include "client/windows/image_list.h"
#include "e2e_fixture.h"
#include "tests/support/xvfb_test_main.h"
#include "ui_FChat.h"
#include "tests/support/window_shot.h"
#include "tests/support/accessible_names.h"

namespace tavrel::e2e {
namespace {

using client::ChatRooms;
using client::ClientRuntime;
using client::CollaborationServices;
using client::RuntimeOptions;
using client::testing::SessionClient;
namespace w = client::windows;

QTreeWidgetItem* FindNode(QTreeWidgetItem* node, const QString& caption) {
  if (node->text(0) == caption) return node;
  for (int i = 0; i < node->childCount(); ++i)
    if (QTreeWidgetItem* found = FindNode(node->child(i), caption)) return found;
  return nullptr;
}

bool SameIcon(const QIcon& a, const QIcon& b) {
  return a.pixmap(16, 16).toImage() == b.pixmap(16, 16).toImage();
}

// A picture of the window as the X server shows it; false when it came out of one colour.
bool Shoot(QWidget& window, const QString& name) {
  const QImage shot = test_support::ShootWindow(window, QStringLiteral(SCREENSHOT_DIR), name);
  for (int y = 0; y < shot.height(); y += 4)
    for (int x = 0; x < shot.width(); x += 4)
      if (shot.pixel(x, y) != shot.pixel(0, 0)) return true;
  return false;
}

// A whole client: its main window with the directory and the rooms pane, the room windows.
struct DeskClient {
  DeskClient(const std::string& uid, std::string identity) : identity(std::move(identity)) {
    client = std::make_unique<SessionClient>(uid, [this](RuntimeOptions& options) {
      options.front_collaboration = [this](ClientRuntime& rt,
                                           CollaborationServices& below) -> std::unique_ptr<CollaborationServices> {
        auto made = std::make_unique<ChatRooms>(rt, below);
        rooms = made.get();
        windows = std::make_unique<w::QtChatWindows>(*rooms);
        windows->confirm = [](const QString&, bool&) { return false; };
        windows->prompts.open_url = [](const QUrl&) {};
        rooms->set_window_factory(windows.get());
        return made;
      };
    });
    ClientRuntime& rt = client->rt();
    main = std::make_unique<w::TavrelMainWindow>(rt.store(), rt.state());
    directory = new w::TFDirectory(rt.state().policy, rt.status().users());
    main->AddPane(w::kPaneNumberDirectory, directory);
    w::MainCommands c;
    c.selection = [this](int pane) { return pane == w::kPaneNumberDirectory ? directory->Selection() : client::ObjectList{}; };
    c.send_allowed = [](int) { return true; };
    c.can_send = [] { return true; };
    c.send_feature = [this](int feature, const client::ObjectList&) { features.push_back(feature); };
    c.show_pane = [this](int number) { main->ShowPane(number); };
    c.tray_double_click = [this] { ++main_double_clicks; };
    main->set_commands(std::move(c));
    pane = w::AddChatRooms(rt, *main, *rooms, *windows, *directory);
    main->ShowPane(w::kPaneNumberDirectory);
  }
  // Selects the user's node in the directory once the directory shows it.
  bool SelectInDirectory(const QString& who) {
    const bool found = Until([&] {
      directory->Refresh(true);
      QTreeWidgetItem* node = nullptr;
      for (int i = 0; !node && i < directory->tree()->topLevelItemCount(); ++i)
        node = FindNode(directory->tree()->topLevelItem(i), who);
      if (!node) return false;
      directory->tree()->clearSelection();
      node->setSelected(true);
      return true;
    }, 20000);
    if (!found) {
      std::string users;
      for (const auto& [uid, user] : client->rt().status().users()) {
        users += uid + "(" + user->Identity + ":";
        for (const auto& [g, n] : user->GroupNodes) users += g + ",";
        users += ") ";
      }
      ADD_FAILURE() << "users: " << users << " top nodes " << directory->tree()->topLevelItemCount();
    }
    return found;
  }
  w::TFChat* Window(const std::string& cid) { return windows->Window(cid); }
  std::vector<QString> Rows(const std::string& cid) {
    std::vector<QString> rows;
    if (w::TFChat* win = Window(cid)) {
      for (int i = 0; i < win->ui().TUser->topLevelItemCount(); ++i) rows.push_back(win->ui().TUser->topLevelItem(i)->text(0));
      std::sort(rows.begin(), rows.end());
    }
    return rows;
  }
  bool Called(const std::string& text) {
    const auto& calls = client->rt().windows().calls();
    return std::any_of(calls.begin(), calls.end(), [&](const std::string& c) { return c.find(text) != std::string::npos; });
  }
  // The only room this client knows.
  std::string OnlyRoom() { return rooms->rooms().size() == 1 ? rooms->rooms().begin()->first : std::string(); }

  std::string identity;
  std::vector<int> features;
  int main_double_clicks = 0;  // double clicks the rooms left to the main window
  std::unique_ptr<w::QtChatWindows> windows;
  std::unique_ptr<w::TavrelMainWindow> main;  // owns the panes; outlives the room model
  w::TFDirectory* directory = nullptr;
  w::TFRooms* pane = nullptr;
  ChatRooms* rooms = nullptr;
  std::unique_ptr<SessionClient> client;
};

class RoomsPane : public ServerFixture {
 protected:
  void SetUp() override { StartServer(106, {{"UID-ANNA", "Anna"}, {"UID-BOB", "Bob"}, {"UID-CARL", "Carl"}}); }
  void Start(DeskClient& c) {
    StartClient(*c.client);
    // Announced again under the name the directories show.
    ClientRuntime& rt = c.client->rt();
    rt.state().run.OwnIdentity = c.identity;
    rt.presence().ChangeStatus(rt.presence().OwnStatusText(), rt.presence().OwnStatusCode(), true, true);
  }
  // Anna starts a room with Bob through the feature Chat; both windows list both.
  std::string AnnaChatsWithBob() {
    EXPECT_TRUE(anna.SelectInDirectory("Bob"));
    anna.main->ExecuteFeature(w::kFeatureChat);
    std::string cid;
    const std::vector<QString> both{"Anna", "Bob"};
    EXPECT_TRUE(Until([&] {
      cid = anna.OnlyRoom();
      return !cid.empty() && anna.Rows(cid) == both && bob.Rows(cid) == both;
    })) << anna.client->Log() << bob.client->Log() << ServerTail();
    return cid;
  }
  void CountsFollowEveryLeave(bool is_public);
  DeskClient anna{"UID-ANNA", "Anna"};
  DeskClient bob{"UID-BOB", "Bob"};
  DeskClient carl{"UID-CARL", "Carl"};
};

TEST_F(RoomsPane, APublicRoomIsListedAtAThirdClientAndJoinedFromThePaneWithItsPassword) {
  Start(anna);
  Start(bob);
  const std::string cid = AnnaChatsWithBob();
  ASSERT_FALSE(cid.empty());
  EXPECT_TRUE(anna.features.empty()) << "the feature Chat starts a room itself";
  EXPECT_EQ(anna.Window(cid)->windowTitle(), "General Discussion (Private)");

  // Anna makes the room public and guards it with a password from the moderators' bar.
  w::TFChat* a = anna.Window(cid);
  ASSERT_TRUE(Until([&] { return a->ui().TModerator->isVisibleTo(a); }));
  a->ui().BPublicPrivate->trigger();
  anna.windows->prompts.password = [] { return std::optional<QString>(QStringLiteral("secret")); };
  a->ui().BPassword->trigger();
  ASSERT_TRUE(Until([&] {
    const client::TChat* r = bob.rooms->SearchChat(cid);
    return r && r->Public && r->HasPassword;
  })) << bob.client->Log();
  // The member's pane follows the record: the password image, the caption with the public flag.
  ASSERT_NE(bob.pane->RoomRow(cid), nullptr);
  EXPECT_EQ(test_support::UnnamedControls(*bob.pane), std::vector<std::string>{});
  EXPECT_TRUE(SameIcon(bob.pane->RoomRow(cid)->icon(0), w::ImageListIcon(w::kRoomImagePassword)));
  EXPECT_TRUE(Until([&] { return bob.Window(cid)->windowTitle() == "General Discussion (Public)"; }));

  // Carl logs on later and finds the room in his pane.
  Start(carl);
  ASSERT_TRUE(Until([&] {
    const QTreeWidgetItem* r = carl.pane->RoomRow(cid);
    return r != nullptr && r->text(2) == "2" && SameIcon(r->icon(0), w::ImageListIcon(w::kRoomImagePassword));
  })) << carl.client->Log() << ServerTail();
  QTreeWidgetItem* row = carl.pane->RoomRow(cid);
  EXPECT_EQ(row->text(0), "General Discussion");
  EXPECT_EQ(row->text(1), "Anna");
  EXPECT_EQ(row->text(2), "2");
  EXPECT_TRUE(SameIcon(row->icon(0), w::ImageListIcon(w::kRoomImagePassword)));
  EXPECT_NE(carl.main->SearchSBItem(QStringLiteral("Chat Rooms (1)")), nullptr);
  carl.main->ExecuteFeature(w::kFeatureChatRooms);
  EXPECT_EQ(carl.main->CurrentPane(), w::kPaneNumberRooms);
  carl.main->resize(800, 600);
  carl.main->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(carl.main.get()));

  // A double click asks for the password; the server turns a wrong one away.
  int asked = 0;
  QString answer = QStringLiteral("wrong");
  carl.pane->password = [&] {
    ++asked;
    return std::optional<QString>(answer);
  };
  QTreeWidget* list = carl.pane->list();
  const auto double_click = [&] {
    const QPoint at = list->visualItemRect(carl.pane->RoomRow(cid)).center();
    // The second press of a double click arrives as the double-click event.
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
  };
  double_click();
  ASSERT_TRUE(Until([&] { return carl.Called("Access denied."); })) << "asked " << asked << carl.client->Log() << ServerTail();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(carl.Window(cid), nullptr);
  EXPECT_FALSE(carl.rooms->SearchChat(cid)->Users.contains("UID-CARL"));
  // Enter on the chosen row asks too, for those who use the keyboard; Cancel sends nothing.
  carl.pane->password = [&] {
    ++asked;
    return std::optional<QString>();
  };
  list->setFocus();
  list->setCurrentItem(carl.pane->RoomRow(cid));
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(asked, 2);
  // The right one opens his window, and everybody lists three.
  answer = QStringLiteral("secret");
  carl.pane->password = [&] {
    ++asked;
    return std::optional<QString>(answer);
  };
  double_click();
  const std::vector<QString> three{"Anna", "Bob", "Carl"};
  ASSERT_TRUE(Until([&] { return carl.Rows(cid) == three && anna.Rows(cid) == three && bob.Rows(cid) == three; }))
      << carl.client->Log() << ServerTail();
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(carl.Window(cid)->isVisible());

  // Pictures: the room with three members, Anna moderating, a line and live typing; the pane.
  a->ui().EChat->setText("Welcome to the lobby, notes at www.example.com");
  a->SendLine();
  bob.Window(cid)->ui().EChat->setText("on my way");
  ASSERT_TRUE(Until([&] {
    QTreeWidgetItem* typing = a->UserRow("UID-BOB");
    return a->chat_document()->toPlainText().contains("Welcome") && typing && typing->child(0)->text(0) == "on my way";
  }));
  EXPECT_EQ(a->UserRow("UID-ANNA")->data(0, Qt::UserRole + 2).toInt(), client::kChatImageModerator);
  // One window at a time on the screen: without a window manager they would overlap.
  for (DeskClient* c : {&anna, &bob, &carl}) {
    c->main->hide();
    c->Window(cid)->hide();
  }
  a->move(0, 0);
  EXPECT_TRUE(Shoot(*a, "chat_room_three_members"));
  a->hide();
  EXPECT_TRUE(Until([&] { return carl.pane->RoomRow(cid)->text(2) == "3"; })) << carl.pane->RoomRow(cid)->text(2).toStdString();
  carl.main->move(0, 0);
  if (auto* side_bar = carl.main->findChild<QToolBox*>(QStringLiteral("SBMain")))
    side_bar->setCurrentWidget(carl.main->SearchSBGroup(QStringLiteral("Conference")));
  EXPECT_TRUE(Shoot(*carl.main, "chat_rooms_pane"));
}

TEST_F(RoomsPane, UsersDroppedOnARoomWindowAreInvitedByWhoMayAddThem) {
  Start(anna);
  Start(bob);
  Start(carl);
  const std::string cid = AnnaChatsWithBob();
  ASSERT_FALSE(cid.empty());
  w::TFChat* a = anna.Window(cid);
  w::TFChat* b = bob.Window(cid);
  ASSERT_TRUE(anna.SelectInDirectory("Carl"));
  ASSERT_TRUE(bob.SelectInDirectory("Carl"));
  ASSERT_TRUE(Until([&] { return anna.rooms->SearchChatModerator(cid, "UID-ANNA"); }));

  // Only a known tree is a source, and only a moderator or a participant may drop.
  EXPECT_FALSE(b->AcceptsDrop(bob.directory->tree()));
  EXPECT_FALSE(b->DropFrom(bob.directory->tree()));
  EXPECT_FALSE(a->AcceptsDrop(a->ui().TUser));
  EXPECT_FALSE(a->AcceptsDrop(nullptr));
  EXPECT_TRUE(a->AcceptsDrop(anna.directory->tree()));
  // A drag from elsewhere (no source in this program) is turned away by the member list.
  QMimeData text;
  text.setText(QStringLiteral("UID-CARL"));
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(a->ui().TUser->viewport(), &enter);
  EXPECT_FALSE(enter.isAccepted());

  EXPECT_TRUE(a->DropFrom(anna.directory->tree()));
  const std::vector<QString> three{"Anna", "Bob", "Carl"};
  ASSERT_TRUE(Until([&] { return carl.Rows(cid) == three && anna.Rows(cid) == three && bob.Rows(cid) == three; }))
      << carl.client->Log() << ServerTail();

  // A long live-typing line shows the tail that fits the list.
  const QString long_line = QString(QStringLiteral("word ")).repeated(60) + QStringLiteral("END");
  carl.Window(cid)->ui().EChat->setText(long_line);
  ASSERT_TRUE(Until([&] {
    QTreeWidgetItem* row = a->UserRow("UID-CARL");
    return row && row->child(0)->text(0).endsWith(QStringLiteral("END"));
  }));
  const QString tail = a->UserRow("UID-CARL")->child(0)->text(0);
  EXPECT_LT(tail.size(), long_line.size());
  EXPECT_TRUE(long_line.endsWith(tail));
  EXPECT_LE(QFontMetrics(a->ui().TUser->font()).horizontalAdvance(tail), a->ui().TUser->viewport()->width() - 48);
  carl.Window(cid)->ui().EChat->clear();

  // A line at a member whose options flash chat windows animates the tray; a key stops it.
  carl.client->rt().store().WriteBool(client::FormKey("FOptions"), "CChatFlash.Checked", true);
  carl.client->rt().windows().ClearCalls();
  a->ui().EChat->setText("hello Carl");
  a->SendLine();
  ASSERT_TRUE(Until([&] { return carl.Called("TrayAnimate 2 1000"); })) << carl.client->Log();
  EXPECT_EQ(carl.client->rt().state().run.Tray, client::TrayState::kNone);
  carl.client->rt().windows().ClearCalls();
  QTest::keyClick(carl.Window(cid), Qt::Key_Shift);
  EXPECT_TRUE(carl.Called("TrayShow on"));
}

TEST_F(RoomsPane, APendingInvitationIsJoinedFromTheTray) {
  Start(anna);
  Start(bob);
  // Bob's options show invitations minimised and flash them.
  for (const char* option : {"RChatShowInactive.Checked", "CChatFlash.Checked"})
    bob.client->rt().store().WriteBool(client::FormKey("FOptions"), option, true);
  bob.client->rt().store().WriteBool(client::FormKey("FOptions"), "RChatShow.Checked", false);
  const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}}, "General Discussion");
  ASSERT_TRUE(Until([&] { return bob.client->rt().state().run.Tray == client::TrayState::kChatInvitation; }))
      << bob.client->Log();
  EXPECT_EQ(bob.client->rt().state().run.TrayRoomID, cid);
  ASSERT_NE(bob.Window(cid), nullptr);
  EXPECT_TRUE(bob.Window(cid)->isMinimized());
  bob.main->commands().tray_double_click();
  EXPECT_EQ(bob.client->rt().state().run.Tray, client::TrayState::kNone);
  EXPECT_TRUE(Until([&] { return !bob.Window(cid)->isMinimized(); }));
  EXPECT_EQ(bob.main_double_clicks, 0);

  // A chat state whose room is gone leaves the double click to the main window.
  for (const client::TrayState gone : {client::TrayState::kChatInvitation, client::TrayState::kChatWindow}) {
    bob.client->rt().state().run.Tray = gone;
    bob.client->rt().state().run.TrayRoomID = "no-such-room";
    bob.main->commands().tray_double_click();
  }
  EXPECT_EQ(bob.main_double_clicks, 2);
}

TEST_F(RoomsPane, CtrlVPastesIntoAnEditAndStartsAVoiceConferenceElsewhere) {
  Start(anna);
  ASSERT_TRUE(anna.SelectInDirectory("Anna"));
  auto* edit = new QLineEdit;
  auto* holder = new QWidget;
  (new QVBoxLayout(holder))->addWidget(edit);
  anna.main->AddPane(w::kPaneNumberShortcuts, holder);
  anna.main->show();
  anna.main->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(anna.main.get()));
  QApplication::clipboard()->setText(QStringLiteral("pasted"));
  struct Case {
    int pane;
    QWidget* focus;
    QString edit_text;
    std::vector<int> features;
  };
  const Case cases[] = {
      {w::kPaneNumberShortcuts, edit, QStringLiteral("pasted"), {}},
      {w::kPaneNumberDirectory, anna.directory->tree(), QStringLiteral("pasted"), {w::kFeatureVoice}},
  };
  for (const Case& c : cases) {
    anna.features.clear();
    anna.main->ShowPane(c.pane);
    anna.main->ShowMainMenu();
    c.focus->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == c.focus; }));
    QTest::keyClick(c.focus, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), c.edit_text) << "pane " << c.pane;
    EXPECT_EQ(anna.features, c.features) << "pane " << c.pane;
  }
}

// The "Participants:" cell of every client's pane, and the members' windows, follow the members
// through each kind of leave: a window closed, a link that drops without a word, the owner
// closing the room for all.
// A public room keeps being told to everybody, so whoever left still lists it with the right
// count; a private room is told only to its members, so whoever left no longer lists it.
void RoomsPane::CountsFollowEveryLeave(bool is_public) {
  Start(anna);
  Start(bob);
  Start(carl);
  const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}, {"Carl", {"UID-CARL"}}}, "Lobby");
  const std::vector<QString> three{"Anna", "Bob", "Carl"};
  ASSERT_TRUE(Until([&] { return anna.Rows(cid) == three && bob.Rows(cid) == three && carl.Rows(cid) == three; }))
      << ServerTail();
  if (is_public) {
    const client::TChat* room = anna.rooms->SearchChat(cid);
    anna.rooms->cOutChatRoomSet(cid, room->Title, room->Owner, room->OwnerIdentity, 3, true, false);
    ASSERT_TRUE(Until([&] { return bob.rooms->SearchChat(cid)->Public && carl.rooms->SearchChat(cid)->Public; }));
  }
  const QString gone = QStringLiteral("<no row>");
  const auto count = [&](DeskClient& c) {
    const QTreeWidgetItem* row = c.pane->RoomRow(cid);
    return row ? row->text(2) : gone;
  };
  // Bob's own pane is left out (nullopt) while his link is down.
  const auto counts = [&](const QString& a, const std::optional<QString>& b, const QString& c) {
    const bool same =
        Until([&] { return count(anna) == a && (!b || count(bob) == *b) && count(carl) == c; }, 15000);
    EXPECT_TRUE(same) << "Anna " << count(anna).toStdString() << ", Bob " << count(bob).toStdString() << ", Carl "
                      << count(carl).toStdString() << ServerTail();
    return same;
  };
  ASSERT_TRUE(counts("3", "3", "3"));

  // Carl closes his window.
  carl.Window(cid)->close();
  ASSERT_TRUE(Until([&] { return anna.Rows(cid) == std::vector<QString>{"Anna", "Bob"}; }));
  ASSERT_TRUE(counts("2", "2", is_public ? "2" : gone));

  // Bob's link drops without a leave.
  const std::size_t from = Log().size();
  bob.client->rt().links().server().Close();
  ASSERT_TRUE(Until([&] { return LoggedSince(from, [](const std::string& l) { return l == "Bob left the chat room Lobby"; }); }))
      << ServerTail();
  ASSERT_TRUE(counts("1", std::nullopt, is_public ? "1" : gone));
  // Nor does Anna's window list him: a member who went without a word has left all the same.
  EXPECT_TRUE(Until([&] { return anna.Rows(cid) == std::vector<QString>{"Anna"}; }, 15000))
      << anna.Rows(cid).size() << ServerTail();
  // Back on line, Bob's window, still open, takes him back into the room, and the public room's
  // true count follows everywhere. His reconnect timer's tick comes now rather than in its own time.
  if (is_public) {
    bob.client->rt().links().connecting().TReconnectTimer();
    ASSERT_TRUE(Until([&] { return LoggedSince(from, [](const std::string& l) { return l == "Bob user online."; }); }))
        << ServerTail();
    EXPECT_TRUE(Until([&] { return anna.Rows(cid) == std::vector<QString>{"Anna", "Bob"}; }, 15000))
        << anna.Rows(cid).size() << ServerTail();
    counts("2", "2", "2");
  }

  // Anna closes the room for everybody.
  anna.Window(cid)->ui().BLeaveAll->trigger();
  ASSERT_TRUE(Until([&] { return LogHas("Lobby chat room is closed."); })) << ServerTail();
  counts(gone, std::nullopt, gone);
}

TEST_F(RoomsPane, ThePublicRoomsCountFollowsEveryLeave) { CountsFollowEveryLeave(true); }
TEST_F(RoomsPane, ThePrivateRoomsCountFollowsEveryLeave) { CountsFollowEveryLeave(false); }

// Declining an invitation leaves the room: the decliner had answered the room's roll call while
// the prompt waited, so until it leaves, every member lists and counts it.
TEST_F(RoomsPane, ADeclinedInvitationLeavesTheRoom) {
  Start(anna);
  Start(bob);
  Start(carl);
  const std::string key = carl.client->rt().settings().SettingsKey("FOptions");
  for (const auto& [name, on] : {std::pair{"RChatPrompt", true}, {"RChatShow", false}, {"RChatShowInactive", false}})
    carl.client->rt().store().WriteBool(key, std::string(name) + ".Checked", on);
  const std::string cid = anna.rooms->cOutChatCreate({{"Bob", {"UID-BOB"}}, {"Carl", {"UID-CARL"}}}, "Lobby");
  const std::vector<QString> three{"Anna", "Bob", "Carl"};
  ASSERT_TRUE(Until([&] {
    return carl.Window(cid) && carl.Window(cid)->proceed_prompt() && anna.Rows(cid) == three && bob.Rows(cid) == three;
  })) << carl.client->Log() << ServerTail();
  const auto count = [&](DeskClient& c) {
    const QTreeWidgetItem* row = c.pane->RoomRow(cid);
    return row ? row->text(2) : QStringLiteral("<no row>");
  };
  ASSERT_TRUE(Until([&] { return count(anna) == "3" && count(bob) == "3"; }));

  QTest::mouseClick(carl.Window(cid)->proceed_prompt()->findChild<QPushButton*>("BNo"), Qt::LeftButton);
  const std::vector<QString> two{"Anna", "Bob"};
  EXPECT_TRUE(Until([&] {
    return anna.Rows(cid) == two && bob.Rows(cid) == two && count(anna) == "2" && count(bob) == "2" &&
           count(carl) == "<no row>";
  }, 15000)) << "Anna " << count(anna).toStdString() << ", Bob " << count(bob).toStdString() << ", Carl "
             << count(carl).toStdString() << ServerTail();
  EXPECT_EQ(carl.Window(cid), nullptr);
  EXPECT_TRUE(LogHas("Carl left the chat room Lobby")) << ServerTail();
}

// Rows without a server: images, cells, sorting and the side-bar caption.
TEST(RoomsPaneRows, RowsFollowTheRoomRecords) {
  DeskClient c("UID-ANNA", "Anna");
  QString caption = QStringLiteral("<none>");
  c.pane->on_caption = [&](const QString& text) { caption = text; };
  struct Case {
    const char* cid;
    const char* title;
    bool is_public;
    bool password;
    int image;
  };
  const Case cases[] = {
      {"{R1}", "beta", false, false, w::kRoomImagePrivate},
      {"{R2}", "Alpha", true, false, w::kRoomImagePublic},
      {"{R3}", "alpha 2", true, true, w::kRoomImagePassword},
      {"{R4}", "Gamma", false, true, w::kRoomImagePassword},
  };
  int listed = 0;
  for (const Case& k : cases) {
    client::TChat* room = c.rooms->AddChat(k.cid, k.title, 4, "UID-NOBODY", "Nobody", k.is_public, k.password);
    c.pane->AddChatRoom(*room);
    ++listed;
    QTreeWidgetItem* row = c.pane->RoomRow(k.cid);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(SameIcon(row->icon(0), w::ImageListIcon(k.image))) << k.title;
    EXPECT_EQ(row->text(0), k.title);
    EXPECT_EQ(row->text(1), "") << "an owner the directory does not know leaves the cell empty";
    EXPECT_EQ(row->text(2), "4");
    EXPECT_EQ(caption, QStringLiteral("Chat Rooms (%1)").arg(listed));
  }
  // Adding a listed room again keeps one row; the record's changes show.
  client::TChat* first = c.rooms->AddChat("{R1}", "beta", 0, "UID-NOBODY", "Nobody", true, false);
  first->UserCount = 7;
  c.pane->AddChatRoom(*first);
  EXPECT_EQ(c.pane->list()->topLevelItemCount(), 4);
  EXPECT_TRUE(SameIcon(c.pane->RoomRow("{R1}")->icon(0), w::ImageListIcon(w::kRoomImagePublic)));
  EXPECT_EQ(c.pane->RoomRow("{R1}")->text(2), "7");
  QStringList order;
  for (int i = 0; i < c.pane->list()->topLevelItemCount(); ++i) order << c.pane->list()->topLevelItem(i)->text(0);
  EXPECT_EQ(order, (QStringList{"Alpha", "alpha 2", "beta", "Gamma"}));
  for (const Case& k : cases) c.pane->DeleteChatRoom(k.cid);
  EXPECT_EQ(caption, "Chat Rooms");
  EXPECT_EQ(c.pane->list()->topLevelItemCount(), 0);
}

TEST(ChatFonts, FontOptionsGiveTheTextStyles) {
  struct Case {
    const char* text;
    const char* family;
    double size;
    bool bold;
    QColor colour;
  };
  QFont courier("Courier New", 14, QFont::Bold, true);
  const std::string stored = w::FontToText(w::FontChoice{courier, QColor(0x80, 0, 0)});
  const Case cases[] = {
      {"Verdana,8", "Verdana", 8, false, Qt::red},
      {stored.c_str(), "Courier New", 14, true, QColor(0x80, 0, 0)},
  };
  for (const Case& k : cases) {
    const auto format = w::OptionFont(k.text, Qt::red);
    ASSERT_TRUE(format) << k.text;
    EXPECT_EQ(format->fontFamilies().toStringList().value(0), k.family) << k.text;
    EXPECT_EQ(format->fontPointSize(), k.size) << k.text;
    EXPECT_EQ(format->fontWeight() == QFont::Bold, k.bold) << k.text;
    EXPECT_EQ(format->foreground().color(), k.colour) << k.text;
  }
  EXPECT_FALSE(w::OptionFont("", Qt::red));

  // A room window takes them when it is made.
  DeskClient c("UID-ANNA", "Anna");
  client::SettingsAccess& settings = c.client->rt().settings();
  settings.OptOpen();
  settings.options_form()->SetFont("PChatSystemFont", "Courier New,11");
  settings.options_form()->SetFont("PChatReceiveFont", "Verdana,9;#004000");
  settings.RefreshOptions();
  settings.OptClose();
  c.rooms->AddChat("{R1}", "Room", 0, "UID-ANNA", "Anna", false, false);
  w::TFChat window(*c.rooms, "{R1}", c.windows->prompts);
  EXPECT_EQ(window.StyleFormat(client::kStyleSystemText).fontFamilies().toStringList().value(0), "Courier New");
  EXPECT_EQ(window.StyleFormat(client::kStyleSystemText).foreground().color(), QColor(0, 128, 0));
  EXPECT_EQ(window.StyleFormat(client::kStyleReceiveText).foreground().color(), QColor(0, 0x40, 0));
  // Styles without a font option keep the window's own look.
  EXPECT_EQ(window.StyleFormat(client::kStyleSentText).foreground().color(), QColor(Qt::blue));
}

}  // namespace
}  // namespace tavrel::e2e

// Qt's X11 platform opens the session bus, whose library keeps a buffer until exit
// (the same suppression as tests/lsan.supp, for the sanitizer build).
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

int main(int argc, char** argv) {
  return tavrel::test_support::RunTestsOnOwnXvfb(argc, argv);
}
