// The main window's shell (menus, side bar, Edit menu per pane, feature runner), the history
// panes' order and keys, the history search, and the directory pane's selection rules, on the
// offscreen platform.
#include <gtest/gtest.h>

#include <map>

#include <chrono>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QClipboard>
#include <QTextEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QPointer>
#include <QTest>
#include <QScreen>
#include <QToolBar>
#include <QToolBox>
#include <QToolButton>
#include <QTreeWidget>

#include "client/core/date_text.h"
#include "client/core/form_storage.h"
#include "client/core/headless_shell.h"
#include "client/core/headless_windows.h"
#include "client/core/personal_tables.h"
#include "client/core/status_reception.h"
#include "client/windows/directory_pane.h"
#include "client/windows/history_find.h"
#include "client/windows/history_pane.h"
#include "client/windows/image_list.h"
#include "client/windows/main_window.h"
#include "client/windows/qt_windows.h"
#include "client/windows/runtime_main_window.h"
#include "client/core/idle_source.h"
#include <QUdpSocket>
#include <QTimer>
#include "tests/support/picture_overlap.h"
#include "temp_dir.h"
#include "private_runtime.h"
#include "tests/support/accessible_names.h"

namespace tavrel::client::windows {
namespace {

// Collects the menu bar's top-level action texts in their menu-bar order, with their & mnemonic
// markers left in, so the expected titles below are written as "&File" and so on.
QStringList MenuTitles(QMainWindow& window) {
  QStringList titles;
  for (QAction* a : window.menuBar()->actions()) titles << a->text();
  return titles;
}

// Each test gets a fresh temporary directory, a settings store on its "config" file and a default
// ClientState; windows built in a test body take the store and state by reference, so these
// members outlive them.
class MainWindowTest : public ::testing::Test {
 protected:
  tavrel::testing::TempDir dir_;
  // Built from dir_, so dir_ has to stay declared above it: members are initialised in declaration
  // order.
  platform::SettingsStore store_{dir_.File("config")};
  ClientState state_;
};

TEST_F(MainWindowTest, MenusAndSideBarGroupsWithTheirItems) {
  TavrelMainWindow main(store_, state_);
  // The menu bar's titles must appear in exactly this order, mnemonics included.
  EXPECT_EQ(MenuTitles(main), (QStringList{"&File", "&Edit", "&Actions", "&Help"}));
  auto* bar = main.findChild<QToolBox*>("SBMain");
  ASSERT_NE(bar, nullptr);
  ASSERT_EQ(bar->count(), 3);
  // Each pair is a side-bar group's caption followed by its list items, in display order.
  const std::vector<std::pair<QString, QStringList>> expected = {
      {"Message", {"Compose", "Inbox", "Sent Items", "Deleted Items"}},
      {"Conference", {"Chat", "Chat Rooms", "AppShare", "Voice Conference"}},
      {"Admin", {"Remote Control", "Remote Admin"}}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bar->itemText(i), expected[i].first);
    // Each page of the tool box must be a QListWidget; the ASSERT stops the loop before a null
    // list is read.
    auto* list = qobject_cast<QListWidget*>(bar->widget(i));
    ASSERT_NE(list, nullptr);
    QStringList items;
    for (int k = 0; k < list->count(); ++k) items << list->item(k)->text();
    EXPECT_EQ(items, expected[i].second);
  }
  // Group and item searches ignore case but match the whole text: "conference" and "remote ADMIN"
  // are found, while the prefix "Conf" is not.
  EXPECT_NE(main.SearchSBGroup("conference"), nullptr);
  EXPECT_EQ(main.SearchSBGroup("Conf"), nullptr);
  ASSERT_NE(main.SearchSBItem("remote ADMIN"), nullptr);
  // Removing an item, then its whole group, must make each search come back empty.
  main.RemoveSideBarItem("Remote Admin");
  EXPECT_EQ(main.SearchSBItem("Remote Admin"), nullptr);
  main.RemoveSideBarGroup("Admin");
  EXPECT_EQ(main.SearchSBGroup("Admin"), nullptr);
  // Actions are looked up by object name; the text is compared with its mnemonic.
  EXPECT_EQ(main.action("MAbout")->text(), "&About Tavrel");
}

// Pictures shown together are told apart by shape or colour: the side bar's entries, the tool
// bar's buttons beside the statuses they show (Do Not Disturb is not the Privacy status it puts in
// force, Auto Reply not Get Messages), and the status menu's entries, each with a picture.
TEST_F(MainWindowTest, PicturesShownTogetherAreToldApart) {
  TavrelMainWindow main(store_, state_);
  using Pictures = std::vector<std::pair<std::string, QIcon>>;
  // Returns (text, icon) pairs from the named side-bar list; a missing list yields an empty set,
  // which then fails the count check instead of dereferencing null.
  const auto side_bar = [&](const char* group) {
    Pictures pictures;
    auto* list = main.findChild<QListWidget*>(QString::fromLatin1(group));
    for (int i = 0; list != nullptr && i < list->count(); ++i)
      pictures.emplace_back(list->item(i)->text().toStdString(), list->item(i)->icon());
    return pictures;
  };
  // Two image-list pictures, labelled as the statuses they stand for, are seeded into the tool
  // bar's set so LookAlikes also compares them with the buttons; with the non-separator actions
  // this set must total 13.
  Pictures tool_bar{{"Privacy status", ImageListIcon(7)}, {"Away status", ImageListIcon(106)}};
  for (QAction* a : main.findChild<QToolBar*>("TButton")->actions())
    if (!a->isSeparator()) tool_bar.emplace_back(a->objectName().toStdString(), a->icon());
  MainCommands commands;
  // One custom status is supplied so that RefreshPStatus rebuilds the status menu with it; the
  // expected count of 5 includes that entry.
  commands.status_list = [] { return std::vector<std::string>{"In a meeting"}; };
  main.set_commands(std::move(commands));
  main.RefreshPStatus();
  Pictures statuses;
  for (QAction* a : main.status_menu()->actions())
    if (!a->isSeparator()) statuses.emplace_back(a->text().toStdString(), a->icon());
  // Each row names its set for failure messages, holds the pictures and gives the count expected
  // of it.
  const struct {
    const char* where;
    Pictures pictures;
    size_t count;
  } sets[] = {
      {"Message", side_bar("SBGroupMessage"), 4},
      {"Conference", side_bar("SBGroupConference"), 4},
      {"Admin", side_bar("SBGroupAdmin"), 2},
      {"tool bar", tool_bar, 13},
      {"status menu", statuses, 5},
  };
  for (const auto& set : sets) {
    EXPECT_EQ(set.pictures.size(), set.count) << set.where;
    // Each picture must be non-null before the sets are compared for likeness.
    for (const auto& [name, icon] : set.pictures) EXPECT_FALSE(icon.isNull()) << set.where << ": " << name;
    // LookAlikes returns the names of pictures too close to another in the same set; an empty
    // result means every picture in the set is distinct.
    EXPECT_EQ(test_support::LookAlikes(set.pictures), std::vector<std::string>{}) << set.where;
  }
}

// StringToFeature matches exact, case-sensitive text: "message" differs from "Message" only in
// case and gives 0, as do the empty string and "Inbox " with a trailing space.
TEST_F(MainWindowTest, FeatureNumbersAreExactText) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"Message", 1}, {"Chat", 2}, {"Chat Rooms", 3}, {"Remote Admin", 4}, {"Remote Control", 5}, {"AppShare", 6},
      {"Voice Conference", 7}, {"Inbox", 8}, {"Sent Items", 9}, {"Deleted Items", 10}, {"message", 0}, {"", 0},
      {"Inbox ", 0}};
  for (const auto& [text, number] : cases) EXPECT_EQ(StringToFeature(text), number) << text;
}

TEST_F(MainWindowTest, EditMenuFollowsThePane) {
  TavrelMainWindow main(store_, state_);
  // Panes 1 to 6 are plain widgets; only their numbers matter to the Edit menu's state.
  for (int n = 1; n <= 6; ++n) main.AddPane(n, new QWidget());
  MainCommands commands;
  // Without this returning true, BDelete could not be compared with MDelete below.
  commands.show_delete_button = [] { return true; };
  main.set_commands(std::move(commands));
  struct Case {
    int pane;
    bool copy, cut_paste, del, rename;
  };
  // Pane 2 enables every edit item, panes 3 to 5 only Delete and Rename, panes 1 and 6 none; Cut
  // and Paste always share one expectation.
  for (const Case& c : std::vector<Case>{{2, true, true, true, true}, {3, false, false, true, true},
                                         {4, false, false, true, true}, {5, false, false, true, true},
                                         {1, false, false, false, false}, {6, false, false, false, false}}) {
    // ShowMainMenu runs after each switch and before the actions' states are read, so each case
    // sees the state for its own pane.
    main.ShowPane(c.pane);
    main.ShowMainMenu();
    EXPECT_EQ(main.CurrentPane(), c.pane);
    EXPECT_EQ(main.action("MCopy")->isEnabled(), c.copy) << c.pane;
    EXPECT_EQ(main.action("MCut")->isEnabled(), c.cut_paste) << c.pane;
    EXPECT_EQ(main.action("MPaste")->isEnabled(), c.cut_paste) << c.pane;
    EXPECT_EQ(main.action("MDelete")->isEnabled(), c.del) << c.pane;
    EXPECT_EQ(main.action("BDelete")->isEnabled(), c.del) << c.pane;
    EXPECT_EQ(main.action("MRename")->isEnabled(), c.rename) << c.pane;
  }
}

TEST_F(MainWindowTest, FeatureRunnerAsksForSeveralAndHidesWhenAsked) {
  TavrelMainWindow main(store_, state_);
  main.AddPane(kPaneNumberDirectory, new QWidget());
  main.AddPane(kPaneNumberInbox, new QWidget());
  main.ShowPane(kPaneNumberDirectory);
  std::vector<QString> questions;
  std::vector<std::pair<int, std::size_t>> sent;
  std::vector<int> shown;
  bool answer = false;
  bool hide = false;
  MainCommands c;
  // Two selected objects with multiple selection allowed and confirm_multiple on, so every feature
  // that sends asks a question first.
  c.selection = [](int) { return ObjectList{{"Rolf", {"U1"}}, {"Mira", {"U2"}}}; };
  c.multiple = [](int) { return true; };
  c.confirm_multiple = [] { return true; };
  // Records each question and calls the yes callback only while answer is true, so a "No" is
  // simply the callback never running.
  c.confirm = [&](const QString& q, std::function<void()> yes) {
    questions.push_back(q);
    if (answer) yes();
  };
  c.send_feature = [&](int f, const ObjectList& s) { sent.emplace_back(f, s.size()); };
  c.show_pane = [&](int p) { shown.push_back(p); };
  // Read on every call, so flipping hide later changes how the next ExecuteFeature ends.
  c.always_hide_directory = [&] { return hide; };
  c.show_delete_button = [] { return true; };
  main.set_commands(std::move(c));
  main.show();

  // Asks the first question; answer is still false, so nothing is sent.
  main.ExecuteFeature(kFeatureMessage);  // No: nothing sent
  answer = true;
  main.ExecuteFeature(kFeatureChat);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0], "Are you sure you want to send a message to multiple recipients?");
  EXPECT_EQ(questions[1], "Are you sure you want to start a chat session with multiple users?");
  // Only the Chat run, answered Yes, reaches send_feature, with both selected objects.
  EXPECT_EQ(sent, (std::vector<std::pair<int, std::size_t>>{{kFeatureChat, 2}}));

  // Chat in a pane without a tree has no selection at all and does nothing.
  main.ShowPane(kPaneNumberInbox);
  main.ExecuteFeature(kFeatureChat);
  EXPECT_EQ(sent.size(), 1u);
  // Deleted Items is not sent anywhere; it goes through show_pane with the Deleted pane's number.
  main.ExecuteFeature(kFeatureDeleted);
  EXPECT_EQ(shown, std::vector<int>{kPaneNumberDeleted});

  // An unknown feature runs nothing but still puts the window away when the option says so:
  // without a tray icon to bring it back from, minimised where the window manager keeps it.
  hide = true;
  // StringToFeature gives 0 for text it does not know, as the exact-text cases above show, so this
  // runs the unknown-feature path.
  main.ExecuteFeature(StringToFeature("Nothing"));
  EXPECT_TRUE(main.isMinimized());
  EXPECT_TRUE(main.isVisible());
}

// Every item of the main menu, the tray menu and the tool bar reaches a command, and the
// menu keys work while a pane's list has the focus.
TEST_F(MainWindowTest, EveryMenuTrayAndToolBarItemReachesItsCommand) {
  TavrelMainWindow main(store_, state_);
  auto* list = new QTreeWidget();
  main.AddPane(kPaneNumberDirectory, list);
  main.AddPane(kPaneNumberShortcuts, new QWidget());
  QStringList ran;
  // Builds a command that appends the given word to ran; ran is captured by reference and lives
  // until the end of the test, after every command has run.
  const auto note = [&ran](const QString& what) { return [&ran, what] { ran << what; }; };
  MainCommands c;
  c.selection = [](int) { return ObjectList{{"Rolf", {"U1"}}}; };
  // Features are recorded by number, so "feature 1" is Message and "feature 2" Chat, matching
  // StringToFeature's table.
  c.send_feature = [&ran](int feature, const ObjectList&) { ran << QStringLiteral("feature %1").arg(feature); };
  c.show_pane = [&ran](int pane) { ran << QStringLiteral("pane %1").arg(pane); };
  // Edit actions on the Shortcuts pane arrive here with their command name, such as "edit Cut".
  c.shortcuts_edit = [&ran](const QString& command) { ran << "edit " + command; };
  c.find = note("find");
  c.options = note("options");
  c.locations = note("locations");
  c.edit_status = note("edit status");
  c.edit_auto_reply = note("edit auto reply");
  c.change_password = note("change password");
  c.new_macro = note("new macro");
  c.get_messages = note("get messages");
  c.change_disturb = [&ran](bool on) { ran << QStringLiteral("disturb %1").arg(on); };
  c.hide_offline = [&ran](bool hide) { ran << QStringLiteral("hide %1").arg(hide); };
  c.show_delete_button = [] { return true; };
  c.show_hide_button = [] { return true; };
  main.set_commands(std::move(c));
  // The close request is set apart from the commands; both MExit and the tray's Exit must reach
  // it.
  main.set_close_request(note("close"));
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));

  // BShowShortcuts maps to "pane 2" below, and pane 2 is the one that enabled every edit item in
  // the Edit-menu test; QAction::trigger does nothing on a disabled action, so the Cut, Copy and
  // Paste rows depend on this pane.
  main.ShowPane(kPaneNumberShortcuts);
  main.ShowMainMenu();
  const std::vector<std::pair<QString, QString>> items = {
      {"MMNewMacro", "new macro"},      {"MExit", "close"},          {"MCut", "edit Cut"},
      {"MCopy", "edit Copy"},          {"MPaste", "edit Paste"},    {"MDelete", "edit Delete"},
      {"MRename", "edit Rename"},      {"MFind", "find"},           {"MLocations", "locations"},
      {"MMessage", "feature 1"},       {"MChat", "feature 2"},      {"MAdmin", "feature 4"},
      {"MRemote", "feature 5"},        {"MAppShare", "feature 6"},  {"MVoice", "feature 7"},
      {"MMChangePassword", "change password"}, {"MOptions", "options"},
      {"BOptions", "options"},         {"BShowDirectory", "pane 1"}, {"BShowShortcuts", "pane 2"},
      {"BMessages", "get messages"},   {"BLocations", "locations"}, {"BDoNotDisturb", "disturb 1"},
      {"BHide", "hide 1"},             {"BAutoReply", "edit auto reply"}, {"BEditStatus", "edit status"},
      {"BDelete", "edit Delete"}};
  // Each action is triggered alone with ran cleared, so an action that reached no command or two
  // would fail the exact one-item comparison.
  for (const auto& [name, command] : items) {
    QAction* a = main.action(name);
    ASSERT_NE(a, nullptr) << name.toStdString();
    ran.clear();
    a->trigger();
    EXPECT_EQ(ran, QStringList{command}) << name.toStdString();
  }
  // The tray menu: Do Not Disturb (its check flips), Options, Locations and Exit.
  std::vector<std::pair<QString, QString>> tray;
  // Separators and submenu entries are skipped, since triggering them runs no command.
  for (QAction* a : main.tray_menu()->actions()) {
    if (a->isSeparator() || a->menu() != nullptr) continue;
    ran.clear();
    // Runs after the tool bar's Do Not Disturb already gave "disturb 1"; the tray entry then gives
    // "disturb 0".
    a->trigger();
    // Joins everything the entry ran, so an entry that reaches nothing records an empty string.
    tray.emplace_back(a->text(), ran.join(','));
  }
  EXPECT_EQ(tray, (std::vector<std::pair<QString, QString>>{{"Do Not Disturb", "disturb 0"},
                                                            {"&Options", "options"},
                                                            {"&Locations", "locations"},
                                                            {"E&xit", "close"}}));

  // Keys from the directory's list: Find, and the Actions menu's features.
  main.ShowPane(kPaneNumberDirectory);
  main.ShowMainMenu();
  // Window shortcuts only fire in the active window, so the window is activated and the list
  // focused before any key is sent.
  main.activateWindow();
  list->setFocus();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
  ran.clear();
  // Ctrl+F, Ctrl+M and Ctrl+H must give Find, then features 1 and 2, in that order.
  QTest::keyClick(list, Qt::Key_F, Qt::ControlModifier);
  QTest::keyClick(list, Qt::Key_M, Qt::ControlModifier);
  QTest::keyClick(list, Qt::Key_H, Qt::ControlModifier);
  EXPECT_EQ(ran, (QStringList{"find", "feature 1", "feature 2"}));
}

// Ctrl+A, Ctrl+S and Ctrl+V run Remote Admin, AppShare and Voice Conference from the panes'
// lists, but a focused edit keeps them: select-all and paste, and no feature starts.
TEST_F(MainWindowTest, FeatureKeysLeaveAFocusedEditItsEditingKeys) {
  TavrelMainWindow main(store_, state_);
  auto* list = new QTreeWidget();
  main.AddPane(kPaneNumberDirectory, list);
  auto* pane = new QWidget();
  auto* line = new QLineEdit(pane);
  auto* text = new QTextEdit(pane);
  main.AddPane(kPaneNumberShortcuts, pane);
  QStringList ran;
  MainCommands c;
  c.selection = [](int) { return ObjectList{{"Rolf", {"U1"}}}; };
  c.send_feature = [&ran](int feature, const ObjectList&) { ran << QStringLiteral("feature %1").arg(feature); };
  c.shortcuts_edit = [&ran](const QString& command) { ran << "edit " + command; };
  main.set_commands(std::move(c));
  main.show();
  main.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
  // One binding for Ctrl+V in the window and its menus.
  int bound = 0;
  for (QAction* a : main.findChildren<QAction*>()) {
    const auto* menu = qobject_cast<QMenu*>(a->parent());
    const bool in_window = a->parent() == &main || (menu != nullptr && menu->parent() == main.menuBar());
    if (in_window && a->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_V))) ++bound;
  }
  EXPECT_EQ(bound, 1);
  // Sends Ctrl+A, Ctrl+S and Ctrl+V in that order to the given widget.
  const auto keys = [&](QWidget* target) {
    for (const Qt::Key key : {Qt::Key_A, Qt::Key_S, Qt::Key_V}) QTest::keyClick(target, key, Qt::ControlModifier);
  };

  main.ShowPane(kPaneNumberDirectory);
  main.ShowMainMenu();
  list->setFocus();
  keys(list);
  // From the directory's list the three keys run features 4, 6 and 7: Remote Admin, AppShare and
  // Voice Conference.
  EXPECT_EQ(ran, (QStringList{"feature 4", "feature 6", "feature 7"}));

  main.ShowPane(kPaneNumberShortcuts);
  main.ShowMainMenu();
  // Gives the clipboard known text so a paste can be told apart from the typed text.
  QApplication::clipboard()->setText(QStringLiteral("pasted"));
  for (QWidget* edit : std::initializer_list<QWidget*>{line, text}) {
    ran.clear();
    edit->setFocus();
    // Focus changes are waited for, up to 2000 ms, before any key is typed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit->hasFocus(); }, 2000));
    QTest::keyClicks(edit, QStringLiteral("typed"));
    // After "typed", Ctrl+A selects it all and Ctrl+V replaces it with the clipboard, so only
    // "pasted" remains when both keys stayed in the edit.
    keys(edit);
    EXPECT_TRUE(ran.isEmpty()) << ran.join(',').toStdString();
    const QString now = edit == line ? line->text() : text->toPlainText();
    EXPECT_EQ(now, QStringLiteral("pasted")) << edit->metaObject()->className();  // select-all, then paste over it
  }
}

// A size saved by an earlier version comes back inside the screen's free area (800x600 here),
// at least as wide as the tool bar needs where the screen has the room; where it has not, the
// captions give way to the pictures: no button is in the overflow, each keeps its name.
TEST_F(MainWindowTest, SavedSizeComesBackInsideTheScreenWithTheWholeToolBar) {
  struct Saved {
    int left, top, width, height;
  };
  // The settings section the main window's placement is saved under; each case writes all four
  // values before the window is built.
  const std::string key = FormKey("FMain");
  // Cases: a small window, one pushed off the bottom-right, one larger than the screen, one with a
  // negative left, and one very wide but short.
  for (const Saved saved : {Saved{10, 10, 480, 400}, Saved{300, 200, 640, 560}, Saved{0, 0, 2000, 1400},
                            Saved{-40, 500, 1020, 740}, Saved{60, 20, 2000, 300}}) {
    SCOPED_TRACE(::testing::Message() << saved.left << "," << saved.top << " " << saved.width << "x" << saved.height);
    store_.WriteInteger(key, "Left", saved.left);
    store_.WriteInteger(key, "Top", saved.top);
    store_.WriteInteger(key, "Width", saved.width);
    store_.WriteInteger(key, "Height", saved.height);
    TavrelMainWindow main(store_, state_);
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    // The whole frame, title bar included, must fall inside the screen's free area.
    const QRect area = main.screen()->availableGeometry();
    EXPECT_TRUE(area.contains(main.frameGeometry()))
        << main.frameGeometry().x() << "," << main.frameGeometry().y() << " " << main.frameGeometry().width() << "x"
        << main.frameGeometry().height();
    const auto* bar = main.findChild<QToolBar*>("TButton");
    // The tool bar's overflow button, found by the object name QToolBar gives it.
    const auto* overflow = bar->findChild<QToolButton*>("qt_toolbar_ext_button");
    ASSERT_NE(overflow, nullptr);
    EXPECT_EQ(overflow->accessibleName(), "More buttons");  // a screen reader's name once it shows
    // For an 800-wide free area this means a frame of at least 760, even for the case saved at 480
    // wide.
    EXPECT_GE(main.frameGeometry().width(), area.width() - 40);  // as wide as the screen lets it be
    // Shows one more button; processEvents lets the tool bar lay itself out again before the
    // overflow is checked.
    main.SetGetMessagesButton(true);  // a server location in use
    QApplication::processEvents();
    EXPECT_FALSE(overflow->isVisible()) << main.width() << " for a tool bar of " << bar->sizeHint().width();
    // Every action that is visible must have its button visible, and no button may be moved into
    // the overflow.
    for (QAction* a : bar->actions()) {
      if (QWidget* button = bar->widgetForAction(a); button != nullptr && a->isVisible()) {
        EXPECT_TRUE(button->isVisible()) << a->objectName().toStdString();
      }
    }
    // Every control in the window must carry an accessible name.
    EXPECT_EQ(test_support::UnnamedControls(main), std::vector<std::string>{});
  }
  // Wide again (a larger screen, or the user's hand), the captions come back beside the pictures.
  TavrelMainWindow main(store_, state_);
  main.show();
  // Resized well past the tool bar's needs, the buttons must return to showing text beside the
  // icon.
  main.resize(1600, 600);
  QApplication::processEvents();
  const auto* options = qobject_cast<QToolButton*>(
      main.findChild<QToolBar*>("TButton")->widgetForAction(main.action(QStringLiteral("BOptions"))));
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
}

// Mixes in WindowedRuntime, whose runtime and main window the test below works with.
class CloseBox : public ::testing::Test, protected WindowedRuntime {};

// The close box asks "Minimize Tavrel, instead of exit?"; Yes with the box cleared minimizes
// and remembers "Always Minimize", after which it minimizes without asking; a policy that
// forbids exit minimizes without asking.
TEST_F(CloseBox, AskMinimizeRememberAndPolicy) {
  const std::string key = runtime.settings().SettingsKey("FOptions");
  // With "RCloseAsk" checked, the close box must ask before acting.
  ASSERT_TRUE(runtime.store().WriteBool(key, "RCloseAsk.Checked", true));

  int asked = 0;
  // Schedules, at zero delay, a handler that finds the modal box once it is up, counts the
  // question, checks its text, optionally unticks CFutureConfirmation, then clicks Yes or Cancel;
  // yes and clear_box are captured by value because the timer fires after answer has returned.
  const auto answer = [&](bool yes, bool clear_box) {
    QTimer::singleShot(0, [&, yes, clear_box] {
      QWidget* box = QApplication::activeModalWidget();
      ASSERT_NE(box, nullptr);
      ++asked;
      EXPECT_EQ(box->findChild<QLabel*>("LMsg")->text(), "Minimize Tavrel, instead of exit?");
      if (clear_box) box->findChild<QCheckBox*>("CFutureConfirmation")->setChecked(false);
      QTest::mouseClick(box->findChild<QPushButton*>(yes ? "BYes" : "BCancel"), Qt::LeftButton);
    });
  };
  // The box is the main window's own and does not wait: the answer acts once given.
  const auto close_box = [&](int questions) {
    windows::CloseBox(runtime, *main, *qt);
    EXPECT_TRUE(QTest::qWaitFor([&] { return asked == questions && QApplication::activeModalWidget() == nullptr; }, 10000))
        << asked;
  };
  main->show();
  answer(false, false);  // Cancel: nothing happens
  close_box(1);
  EXPECT_FALSE(main->isMinimized());
  // Yes with the box cleared is the second question; it must minimize and save both choices.
  answer(true, true);
  close_box(2);
  EXPECT_TRUE(main->isMinimized());
  EXPECT_EQ(runtime.store().ReadBool(key, "RCloseMinimize.Checked"), true);
  EXPECT_EQ(runtime.store().ReadBool(key, "RCloseAsk.Checked"), false);

  main->showNormal();
  // The count stays at 2: with "Always Minimize" saved and asking off, no question is shown.
  close_box(2);  // no question now
  EXPECT_TRUE(main->isMinimized());

  // Asking is turned back on, but ExitDisabled is set; the count still staying at 2 proves the
  // policy skips the question.
  ASSERT_TRUE(runtime.store().WriteBool(key, "RCloseAsk.Checked", true));
  runtime.state().policy.ExitDisabled = true;
  main->showNormal();
  close_box(2);
  EXPECT_TRUE(main->isMinimized());
}

// The sort key drops a leading "RE:" or "FW:" in any case, upper-cases the rest and trims it; a
// reply or forward then ends in one space. So "RE: Budget" becomes "BUDGET ", sorting after
// "BUDGET" and before "BUDGET 2". "Rep:" is not such a prefix and is only upper-cased.
TEST(HistorySortText, RepliesAndForwardsFollowTheirSubject) {
  EXPECT_EQ(HistorySortText("RE: Budget"), "BUDGET ");
  EXPECT_EQ(HistorySortText("fw:budget  "), "BUDGET ");
  EXPECT_EQ(HistorySortText("Re:"), " ");
  EXPECT_EQ(HistorySortText("Rep: x"), "REP: X");
}

// The Qt panes wrap the headless panes, which use the headless windows over the store and policy;
// each member takes the ones above it, so their declaration order must stay.
class HistoryPanesTest : public ::testing::Test {
 protected:
  tavrel::testing::TempDir dir_;
  platform::SettingsStore store_{dir_.File("config")};
  ClientPolicy policy_;
  HeadlessWindows windows_{store_, policy_};
  HeadlessHistoryPanes below_{windows_};
  QtHistoryPanes panes_{below_, store_};

  // Lists a folder's subjects in the order Rows returns, which follows the pane's current sort.
  QStringList Subjects(int folder) {
    QStringList out;
    for (RowId row : panes_.Rows(folder)) out << QString::fromStdString(panes_.Row(row)->subject);
    return out;
  }
};

TEST_F(HistoryPanesTest, ReplySortsRightAfterItsSubjectInEitherDirection) {
  for (const char* subject : {"RE: Budget", "Zoo", "Budget", "fw: agenda", "Agenda", "Budget 2"})
    panes_.AddRow(kFolderInbox, HistoryRow{"Rolf", subject, 45000.0, 45000.5, kIconRead});
  QTreeWidget* list = panes_.pane(kFolderInbox)->list();
  list->sortByColumn(1, Qt::AscendingOrder);
  // Each reply or forward sits right after its subject under the keys above, and the descending
  // order is the exact reverse.
  EXPECT_EQ(Subjects(kFolderInbox), (QStringList{"Agenda", "fw: agenda", "Budget", "RE: Budget", "Budget 2", "Zoo"}));
  list->sortByColumn(1, Qt::DescendingOrder);
  EXPECT_EQ(Subjects(kFolderInbox), (QStringList{"Zoo", "Budget 2", "RE: Budget", "Budget", "fw: agenda", "Agenda"}));
}

TEST_F(HistoryPanesTest, DateColumnsSortByTimeAndRowsKeepTheirValues) {
  const RowId late = panes_.AddRow(kFolderSent, HistoryRow{"Mira", "b", 45010.25, std::nullopt, kIconReadAttach});
  panes_.AddRow(kFolderSent, HistoryRow{"Mira", "a", 45002.75, std::nullopt, kIconRead});
  panes_.AddRow(kFolderSent, HistoryRow{"Mira", "c", 45003.0, std::nullopt, kIconRead});
  // Column 2 sorts by the date value, not its text: 45002.75, then 45003.0, then 45010.25.
  panes_.pane(kFolderSent)->list()->sortByColumn(2, Qt::AscendingOrder);
  EXPECT_EQ(Subjects(kFolderSent), (QStringList{"a", "c", "b"}));
  // The row's fields are unchanged by sorting, including the empty second date and the attachment
  // icon.
  EXPECT_EQ(panes_.Row(late), (HistoryRow{"Mira", "b", 45010.25, std::nullopt, kIconReadAttach}));
  panes_.FreeRow(late);
  EXPECT_EQ(panes_.Rows(kFolderSent).size(), 2u);
  // A freed row id no longer yields a row and is gone from the folder's list.
  EXPECT_FALSE(panes_.Row(late));
}

// Rows added or changed while a pane sorts take their place in its order by themselves (a
// batch of messages filed does not sort the pane whole again), and a row's neighbours are the
// rows its pane lists beside it, in either kind of pane.
TEST_F(HistoryPanesTest, RowsAddedOrChangedKeepThePaneInOrderAndNeighboursFollowIt) {
  std::map<std::string, RowId> row;
  // Rows are added out of order by received time; "a" is then set to the newest, 45000.9, so the
  // pane must move it.
  for (const auto& [subject, received] : {std::pair{"c", 45000.3}, {"a", 45000.1}, {"e", 45000.5}, {"b", 45000.2}})
    row[subject] = panes_.AddRow(kFolderInbox, HistoryRow{"Rolf", subject, 45000.0, received, kIconRead});
  panes_.SetRow(row["a"], HistoryRow{"Rolf", "a", 45000.0, 45000.9, kIconRead});
  panes_.ResumeSorting();
  // Newest received first: a (.9), e (.5), c (.3), b (.2).
  EXPECT_EQ(Subjects(kFolderInbox), (QStringList{"a", "e", "c", "b"})) << "newest received first";
  const std::vector<RowId> rows = panes_.Rows(kFolderInbox);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Previous and next are the ids listed next to the row, with 0 at either end of the list.
    const RowNeighbours around = panes_.Neighbours(kFolderInbox, rows[i]);
    EXPECT_TRUE(around.found);
    EXPECT_EQ(around.previous, i > 0 ? rows[i - 1] : 0) << i;
    EXPECT_EQ(around.next, i + 1 < rows.size() ? rows[i + 1] : 0) << i;
  }
  // A row asked about in a folder it does not belong to is not found.
  EXPECT_FALSE(panes_.Neighbours(kFolderSent, rows.front()).found);

  // The headless panes keep insertion order within a folder and skip rows of other folders:
  // "other" sits between first and second, yet first's next is second.
  const RowId first = below_.AddRow(kFolderInbox, HistoryRow{"Rolf", "1", 45000.0, 45000.0, kIconRead});
  const RowId other = below_.AddRow(kFolderSent, HistoryRow{"Rolf", "2", 45000.0, std::nullopt, kIconRead});
  const RowId second = below_.AddRow(kFolderInbox, HistoryRow{"Rolf", "3", 45000.0, 45000.0, kIconRead});
  EXPECT_EQ(below_.Neighbours(kFolderInbox, first).next, second);
  EXPECT_EQ(below_.Neighbours(kFolderInbox, second).previous, first);
  EXPECT_EQ(below_.Neighbours(kFolderInbox, second).next, 0u);
  EXPECT_FALSE(below_.Neighbours(kFolderInbox, other).found);
}

TEST_F(HistoryPanesTest, KeysAskOnlyWithASelection) {
  TFHistoryPane* pane = panes_.pane(kFolderDeleted);
  std::vector<std::string> calls;
  pane->on_delete = [&](int f) { calls.push_back("delete " + std::to_string(f)); };
  pane->on_rename = [&](int f) { calls.push_back("rename " + std::to_string(f)); };
  pane->on_open = [&](RowId) { calls.push_back("open"); };
  pane->show();
  // Without a selected row, Delete and F2 must call nothing.
  QTest::keyClick(pane->list(), Qt::Key_Delete);
  QTest::keyClick(pane->list(), Qt::Key_F2);
  EXPECT_TRUE(calls.empty());
  const RowId row = panes_.AddRow(kFolderDeleted, HistoryRow{"Rolf", "x", 45000.0, 45000.0, kIconRead});
  panes_.SelectRow(row);
  EXPECT_EQ(panes_.SelectedRows(kFolderDeleted), std::vector<RowId>{row});
  QTest::keyClick(pane->list(), Qt::Key_Delete);
  QTest::keyClick(pane->list(), Qt::Key_F2);
  QTest::keyClick(pane->list(), Qt::Key_Return);
  // The callbacks receive the folder number, 2 for the Deleted folder, and Return opens the
  // selected row.
  EXPECT_EQ(calls, (std::vector<std::string>{"delete 2", "rename 2", "open"}));
}

class HistoryFindTest : public ::testing::Test {
 protected:
  // Creates the history table at path_, fills it in one transaction and closes it, so each test
  // opens the table again.
  void SetUp() override {
    ASSERT_TRUE(tables_.CreateTable(kHistoryLayout, path_));
    auto db = tables_.OpenTable(kHistoryLayout, path_, false);
    ASSERT_TRUE(db);
    {
    sqlite::Transaction batch(*db);
    // Day 45000: rows at 00:00:01 and 23:59 of it, and just outside it on both sides.
    Add(*db, "in-early", 1, "Budget", 45000.0 + 1.0 / 86400.0);
    Add(*db, "in-late", 1, "Budget review", 45000.0 + 23.98 / 24.0);
    Add(*db, "before", 1, "Budget old", 44999.0 + 23.99 / 24.0);
    Add(*db, "after", 2, "Budget next", 45001.0 + 0.5 / 86400.0);
    Add(*db, "sent", 3, "Lunch", 45000.5);
    // Forty rows one day apart from day 45100; they match "budget" but fall outside day 45000, and
    // they give the search many rows to work through.
    for (int i = 0; i < 40; ++i) Add(*db, "bulk" + std::to_string(i), 1, "Bulk budget", 45100.0 + i);
    ASSERT_TRUE(batch.Commit());
    }
    tables_.CloseTD(db);
  }
  // Inserts one history row with Logged and Sent both set to the given value, an empty Stream, no
  // attachment and fixed To and From; the ASSERT inside this void helper only returns from the
  // helper.
  void Add(sqlite::Database& db, const std::string& id, int type, const std::string& subject, double logged) {
    auto insert = db.Prepare("INSERT INTO \"MyHistory\" (\"ID\", \"Type\", \"Stream\", \"Logged\", \"Attach\", \"To\", "
                             "\"From\", \"Subject\", \"Sent\") VALUES (?1, ?2, ?3, ?4, 0, 'Mira', 'Rolf', ?5, ?6)");
    insert.BindText(1, id).BindInt(2, type).BindBlob(3, "").BindDouble(4, logged).BindText(5, subject).BindDouble(6, logged);
    ASSERT_EQ(insert.Step(), sqlite::Statement::Result::kDone);
  }
  // Subjects from column 1, sorted, so comparisons do not depend on result order.
  QStringList Found(TFFind& find) {
    QStringList out;
    for (int i = 0; i < find.results()->topLevelItemCount(); ++i) out << find.results()->topLevelItem(i)->text(1);
    out.sort();
    return out;
  }
  // Turns a day number into a QDate by adding its whole days to the base date; the fraction is
  // dropped.
  static QDate DayDate(double day) { return QDate(1899, 12, 30).addDays(static_cast<qint64>(day)); }

  tavrel::testing::TempDir dir_;
  // Declared before tables_, which is built with it; path_ comes after dir_, whose file it names.
  LogWriter log_{dir_.File("find.log"), "Tavrel: "};
  PersonalTables tables_{log_};
  std::string path_ = dir_.File("MyHistory.db");
};

TEST_F(HistoryFindTest, OneDayRangeFindsRowsAtAnyHourOfThatDay) {
  TFFind find(tables_, path_, 0, log_);
  find.search_edit()->setText("budget");
  find.date_range()->setChecked(true);
  // From and to on the same day must still find rows up to its last minute.
  find.date_from()->setDate(DayDate(45000));
  find.date_to()->setDate(DayDate(45000));
  // The range reads as every date of the client does.
  EXPECT_EQ(find.date_from()->text(), LocaleDateText(45000));
  QTest::mouseClick(find.find_button(), Qt::LeftButton);
  // Only the two rows inside day 45000 are found; the rows a moment before and after it are left
  // out.
  EXPECT_EQ(Found(find), (QStringList{"Budget", "Budget review"}));
  EXPECT_EQ(find.status()->text(), "2 Items");
  // Stop is disabled again once the search has finished.
  EXPECT_FALSE(find.stop_button()->isEnabled());
  // Subject and Sent show whole.
  QTreeWidget* results = find.results();
  for (int row = 0; row < results->topLevelItemCount(); ++row) {
    for (const int column : {1, 2}) {
      const QString text = results->topLevelItem(row)->text(column);
      EXPECT_GE(results->columnWidth(column), results->fontMetrics().horizontalAdvance(text)) << text.toStdString();
    }
  }
  // The folder choice filters too: Deleted only.
  find.date_to()->setDate(DayDate(45001));
  find.folder_button(kFolderDeleted)->setChecked(true);
  QTest::mouseClick(find.find_button(), Qt::LeftButton);
  EXPECT_EQ(Found(find), (QStringList{"Budget next"}));
}

// The window opens with the words to search for taking the keys.
TEST_F(HistoryFindTest, OpensWithTheFocusInTheSearchBox) {
  TFFind find(tables_, path_, 0, log_);
  find.show();
  find.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&find));
  // The search box must hold the focus as soon as the window is active, so typing lands in it.
  EXPECT_EQ(QApplication::focusWidget(), find.search_edit());
  QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("budget"));
  EXPECT_EQ(find.search_edit()->text(), QStringLiteral("budget"));
}

TEST_F(HistoryFindTest, EmptyTextFindsNothingAndFindNowIgnoresIt) {
  // Opening with the Inbox folder number preselects that folder's button.
  TFFind find(tables_, path_, kFolderInbox, log_);
  EXPECT_TRUE(find.folder_button(kFolderInbox)->isChecked());
  // With empty text the Find button runs nothing, so the status stays empty, while Return in the
  // edit runs a search that reports "0 Items".
  QTest::mouseClick(find.find_button(), Qt::LeftButton);
  EXPECT_TRUE(find.status()->text().isEmpty());  // nothing ran
  QTest::keyClick(find.search_edit(), Qt::Key_Return);
  EXPECT_EQ(find.status()->text(), "0 Items");
}

TEST_F(HistoryFindTest, StopKeepsTheRowsFoundSoFar) {
  TFFind find(tables_, path_, 0, log_);
  find.search_edit()->setText("BULK");
  // on_row gets the count of rows read so far, which includes the five rows in front of the bulk
  // ones; 17 read therefore means 12 bulk rows.
  find.on_row = [&](int read) {
    EXPECT_TRUE(find.stop_button()->isEnabled());
    if (read == 5 + 12) QTest::mouseClick(find.stop_button(), Qt::LeftButton);  // 12 bulk rows read
  };
  QTest::mouseClick(find.find_button(), Qt::LeftButton);
  EXPECT_EQ(find.results()->topLevelItemCount(), 12);
  EXPECT_EQ(find.status()->text(), "12 Items");
  // "BNew" clears both the results and the search text.
  QTest::mouseClick(find.findChild<QPushButton*>("BNew"), Qt::LeftButton);
  EXPECT_EQ(find.results()->topLevelItemCount(), 0);
  EXPECT_TRUE(find.search_edit()->text().isEmpty());
}

// Closing the window while its search runs stops the search and closes it once the search has
// unwound; a window deleted outright while the search yields ends the search without touching
// it again (clean under the address sanitizer).
TEST_F(HistoryFindTest, ClosingOrDeletingTheWindowMidSearchEndsTheSearch) {
  // QPointer becomes null once the window is deleted, which is how the wait below detects that it
  // freed itself.
  QPointer<TFFind> closed = new TFFind(tables_, path_, 0, log_);  // frees itself when closed
  closed->show();
  closed->search_edit()->setText("BULK");
  int last_read = 0;
  closed->on_row = [&](int read) {
    last_read = read;
    // Closing at the tenth row; the click below returns only after the search has unwound, so
    // last_read stays 10.
    if (read == 10) closed->close();
  };
  EXPECT_TRUE(closed->animating() == false);
  QTest::mouseClick(closed->find_button(), Qt::LeftButton);
  EXPECT_EQ(last_read, 10);
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, 5000));

  // Never shown; cSearch is called directly so the search runs without a click.
  QPointer<TFFind> deleted = new TFFind(tables_, path_, 0, log_);
  deleted->search_edit()->setText("BULK");
  last_read = 0;
  deleted->on_row = [&](int read) {
    last_read = read;
    EXPECT_TRUE(deleted->animating());
    // Deletion is queued on the application at zero delay, so it happens while the search yields,
    // not inside this callback.
    if (read == 10) QTimer::singleShot(0, qApp, [&deleted] { delete deleted.data(); });
  };
  deleted->cSearch();
  // The window is already gone when cSearch returns, and no row after the tenth was reported.
  EXPECT_TRUE(deleted.isNull());
  EXPECT_EQ(last_read, 10);
}

// A message filed while a search runs is written at once through the history's own
// connection: the search holds no read of the table while it yields, so the write neither
// waits out the engine's busy timeout (the window frozen meanwhile) nor fails, and the row is
// there when the table is opened again.
TEST_F(HistoryFindTest, AMessageFiledDuringASearchIsWrittenAtOnceAndKept) {
  TFFind find(tables_, path_, 0, log_);
  find.search_edit()->setText("BULK");
  std::optional<bool> written;
  std::chrono::steady_clock::duration took{};
  find.on_row = [&](int read) {
    // Acts once, at the tenth row, while the search is mid-way.
    if (read != 10) return;
    const auto start = std::chrono::steady_clock::now();
    // A separate connection to the same file, as a filing message would use; it is timed from open
    // to close.
    auto db = tables_.OpenTable(kHistoryLayout, path_, false);
    ASSERT_TRUE(db);
    auto insert = db->Prepare("INSERT INTO \"MyHistory\" (\"ID\", \"Type\", \"Stream\", \"Logged\", \"Subject\") "
                              "VALUES ('arrived', 1, '', 45200.0, 'Arrived')");
    written = insert.Run();
    took = std::chrono::steady_clock::now() - start;
    tables_.CloseTD(db);
  };
  QTest::mouseClick(find.find_button(), Qt::LeftButton);
  // An empty optional means on_row never reached the tenth row.
  ASSERT_TRUE(written.has_value()) << "the search read fewer rows than expected";
  EXPECT_TRUE(*written) << "the row of a message arriving during the search";
  EXPECT_LT(took, std::chrono::seconds(2)) << "the write waited for the search";
  // The inserted "Arrived" row does not match "BULK", so the search still finds exactly its 40
  // bulk rows.
  EXPECT_EQ(find.results()->topLevelItemCount(), 40);

  // A fresh PersonalTables opens the file again to confirm the row was kept.
  PersonalTables reopened(log_);
  auto db = reopened.OpenTable(kHistoryLayout, path_, true);
  ASSERT_TRUE(db);
  auto count = db->Prepare("SELECT count(*) FROM \"MyHistory\" WHERE \"ID\" = 'arrived'");
  ASSERT_EQ(count.Step(), sqlite::Statement::Result::kRow);
  EXPECT_EQ(count.Int(0), 1);
}

// "FFind" keeps its place and the result columns from one window to the next.
TEST_F(HistoryFindTest, PlaceAndColumnsAreKept) {
  // A second store on the same "config" file, used by both windows.
  platform::SettingsStore store(dir_.File("config"));
  QPointer<TFFind> first = new TFFind(tables_, path_, 0, log_);
  first->KeepPlacement(store);
  first->move(40, 30);
  first->results()->header()->resizeSection(1, 177);
  first->close();
  // Waits until the closed window has deleted itself before the second one is built.
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 5000));
  TFFind second(tables_, path_, 0, log_);
  second.KeepPlacement(store);
  // The second window must take the first one's position and column width.
  EXPECT_EQ(second.pos(), QPoint(40, 30));
  EXPECT_EQ(second.results()->header()->sectionSize(1), 177);
  EXPECT_EQ(test_support::UnnamedControls(second, test_support::Controls::kInputs), std::vector<std::string>{});
}

// Builds a user with the given id and name, adds each group as a group node mapped to 0, and sets
// StatusCode to 1.
std::unique_ptr<TUser> User(std::string uid, std::string name, std::vector<std::string> groups) {
  auto user = std::make_unique<TUser>();
  user->UID = std::move(uid);
  user->Identity = std::move(name);
  for (auto& group : groups) user->GroupNodes.emplace(group, 0);
  user->StatusCode = 1;
  return user;
}

// Returns the first item anywhere in the tree whose column 0 text matches exactly, or nullptr.
QTreeWidgetItem* Find(QTreeWidget* tree, const QString& text) {
  const auto found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.front();
}

TEST(DirectoryPane, GroupsUsersRefusesExcludedAndRunsDefaultOnlyOnSelected) {
  ClientPolicy policy;
  // Given in upper case while the user's group is "W=Secret"; the refused click below shows the
  // match ignores case.
  policy.ExcludedNetworks = {"W=SECRET"};
  UserMap users;
  users.emplace("U1", User("U1", "Rolf", {"W=Accounts"}));
  users.emplace("U2", User("U2", "Mira", {"W=Accounts", "W=Secret"}));
  TFDirectory directory(policy, users);
  std::vector<int> features;
  directory.on_feature = [&](int f) { features.push_back(f); };
  directory.default_feature = [] { return StringToFeature("Chat"); };
  directory.show();
  // The first refresh reports a change; the same refresh again reports none.
  EXPECT_TRUE(directory.Refresh(true));
  EXPECT_FALSE(directory.Refresh(true));  // nothing changed
  QTreeWidget* tree = directory.tree();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "Accounts");
  EXPECT_EQ(tree->topLevelItem(0)->childCount(), 2);

  QTreeWidgetItem* secret = Find(tree, "Secret");
  ASSERT_NE(secret, nullptr);
  // The item rebuilds the full "W=Secret" object text from its shown name "Secret".
  EXPECT_EQ(CreateObject(secret), "W=Secret");
  tree->expandAll();
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, tree->visualItemRect(secret).center());
  // Clicking the excluded group leaves nothing selected.
  EXPECT_TRUE(tree->selectionModel()->selectedIndexes().isEmpty());
  QTreeWidgetItem* rolf = Find(tree, "Rolf");
  ASSERT_NE(rolf, nullptr);
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, tree->visualItemRect(rolf).center());
  EXPECT_TRUE(rolf->isSelected());

  // A double-click on a node that is not selected runs nothing; on a selected one the default.
  QTreeWidgetItem* mira = tree->topLevelItem(0)->child(0);
  ASSERT_EQ(mira->text(0), "Mira");
  const QPoint at_mira = tree->visualItemRect(mira).center();
  // Mira is not selected, so this double-click runs nothing; the one on the selected Rolf runs the
  // default Chat.
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, at_mira);
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, tree->visualItemRect(rolf).center());
  EXPECT_EQ(features, std::vector<int>{kFeatureChat});
  // The double-click on Mira did not add it to the selection.
  EXPECT_EQ(directory.Selection().size(), 1u);

  // A new user shows on the next refresh; what was selected stays selected.
  users.emplace("U3", User("U3", "Jonas", {"W=Accounts"}));
  EXPECT_TRUE(directory.Refresh(true));
  EXPECT_EQ(tree->topLevelItem(0)->childCount(), 3);
  ASSERT_NE(Find(tree, "Rolf"), nullptr);
  // Rolf is looked up again rather than through the earlier pointer, so the check holds whether
  // the refresh keeps or rebuilds its items.
  EXPECT_TRUE(Find(tree, "Rolf")->isSelected());

  // Hides the directory menu's "PDirectoryAddShort" action.
  directory.HideAddToShortcuts();
  EXPECT_FALSE(directory.menu()->findChild<QAction*>("PDirectoryAddShort")->isVisible());
}

}  // namespace
}  // namespace tavrel::client::windows
