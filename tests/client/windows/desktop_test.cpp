// My Shortcuts and the message macros on real widgets over a real MyShortcuts / MyMacros file:
// the tree and its settings survive a restart, in-place editing and properties change what
// they should, drops move nodes; macros are listed, renamed, deleted and their hot keys kept.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QTest>
#include <QToolBar>
#include <QUdpSocket>

#include "client/core/headless_runtime.h"
#include "client/core/idle_source.h"
#include "client/windows/directory_pane.h"
#include "client/windows/global_hotkeys.h"
#include "client/windows/macros.h"
#include "client/windows/main_window.h"
#include "client/windows/message_composer.h"
#include "client/windows/shortcuts_pane.h"
#include "protocol/unique_id.h"
#include "temp_dir.h"
#include "tests/support/loopback.h"
#include "ui_FShortMacro.h"
#include "ui_FShortProp.h"

namespace tavrel::client::windows {
namespace {

// A client core without a start-up, its folder holding MyShortcuts.
class Desk : public ::testing::Test {
 protected:
  // Order matters here. The runtime is built before the table because the table takes
  // `rt_->tables()`. The shortcut file is created last, so every test starts from an existing,
  // freshly created MyShortcuts in its own temporary folder.
  Desk() {
    RuntimeOptions options;
    options.program_file = dir_.File("Tavrel");
    // User and machine settings point at the same file, so anything either side writes lands in
    // one place inside the test folder.
    options.user_settings = dir_.File("config");
    options.machine_settings = dir_.File("config");
    // A port found free at the time, so that runs of this fixture do not fight over one control
    // port.
    options.control_port = test_support::FreeUdpPort();
    options.idle = std::make_unique<ManualIdleSource>();
    rt_ = std::make_unique<ClientRuntime>(std::move(options));
    table_ = std::make_unique<ShortcutTable>(rt_->tables());
    // Only expected, not asserted: a failed creation is reported but the test goes on and fails at
    // its own checks.
    EXPECT_TRUE(table_->CreateTDShortcut(Path()));
  }
  std::string Path() const { return dir_.File("MyShortcuts"); }
  // Builds a fresh pane over the shared table, so two panes in one test see the same file. The
  // path is passed as a lambda, so the pane asks for it each time rather than keeping a copy. The
  // third lambda always answers false, and the trailing member is left default.
  std::unique_ptr<TFShortcuts> Pane() {
    ShortcutsParts parts{rt_->status(), rt_->session_window(), *table_, [this] { return Path(); },
                         rt_->windows(), rt_->log(), [] { return CreateUniqueID(); }, [] { return false; }, {}};
    auto pane = std::make_unique<TFShortcuts>(std::move(parts));
    // The returned pane already shows what the file holds; the restart test relies on this when it
    // opens a second pane over the saved rows.
    pane->RefreshTDShortcuts();
    return pane;
  }
  // Registers a user in the core's status so `SearchUser` finds it, and gives it the identity
  // shown by default.
  TUser& User(const std::string& uid, const std::string& name) {
    TUser* user = rt_->status().AddUser(uid);
    user->Identity = name;
    return *user;
  }
  // Reads the file back from disk; a failed load yields an empty list, so a comparison fails
  // instead of the test crashing.
  std::vector<ShortcutRow> Rows() { return table_->LoadTDShortcut(Path()).value_or(std::vector<ShortcutRow>{}); }
  // `items` must not be empty, since the first one is dereferenced to become the current item.
  static void Select(TFShortcuts& pane, std::initializer_list<QTreeWidgetItem*> items) {
    pane.tree()->clearSelection();
    for (QTreeWidgetItem* item : items) item->setSelected(true);
    // NoUpdate makes the first item current without changing the selection just built, so
    // multi-selections stay intact.
    pane.tree()->setCurrentItem(*items.begin(), 0, QItemSelectionModel::NoUpdate);
  }

  // Declared first, so the folder is created before the runtime and table that use it and
  // destroyed after them.
  tavrel::testing::TempDir dir_;
  std::unique_ptr<ClientRuntime> rt_;
  std::unique_ptr<ShortcutTable> table_;
};

// Builds Team > Inner > Anna plus two top-level users, changes Anna's settings, and lets the pane
// go. A second pane then reloads the same file and must rebuild the same tree, ids and core links.
TEST_F(Desk, TheTreeAndItsSettingsSurviveARestart) {
  User("UID-A", "Anna");
  User("UID-B", "Bob");
  std::vector<ShortcutRow> saved;
  {
    auto pane = Pane();
    QTreeWidgetItem* team = pane->AddGroupS({}, {}, "Team");
    QTreeWidgetItem* inner = pane->AddGroupS({}, pane->Record(team)->NIDSelf, "Inner");
    QTreeWidgetItem* anna = pane->AddUserS({}, pane->Record(inner)->NIDSelf, "UID-A", "Anna");
    // Same UID as Anna but a different identity and place: a second, independent shortcut to one
    // user.
    QTreeWidgetItem* again = pane->AddUserS({}, {}, "UID-A", "Anna at home");
    pane->AddUserS({}, {}, "UID-B", "Bob");
    // The same user twice: two shortcuts, each with its own settings and each known to the core.
    EXPECT_EQ(rt_->status().SearchUser("UID-A")->ShortcutNodes.size(), 2u);
    Select(*pane, {anna});
    // Stands in for the properties dialog: it sets the controls and returns true as if OK was
    // pressed.
    pane->run_properties = [](TFShortProp& d) {
      d.ui().CDefault->setCurrentText("Chat");
      d.ui().CShowOnline->setChecked(false);
      d.ui().RSoundOfflineSpecify->setChecked(true);
      d.ui().ESoundOffline->setText("/tmp/gone.wav");
      return true;
    };
    pane->Properties();
    // Only the selected shortcut changed; the other shortcut to UID-A keeps its defaults.
    EXPECT_EQ(pane->Record(again)->Default, "Message");
    EXPECT_TRUE(pane->Record(again)->ShowOnline);
    saved = Rows();
    // File order follows insertion: Team, Inner, Anna, Anna at home, Bob. So `saved[2]` is Anna
    // and `saved[1]` is Inner, her parent.
    ASSERT_EQ(saved.size(), 5u);
  }
  // Destroying the pane takes its shortcut nodes out of the core's user record.
  EXPECT_TRUE(rt_->status().SearchUser("UID-A")->ShortcutNodes.empty());

  auto pane = Pane();
  pane->SaveShortcuts();  // what was loaded is written back as it was
  // A load-then-save round trip must rewrite the rows field for field, including ids and parent
  // links.
  EXPECT_EQ(Rows(), saved);
  // The three top-level items are Team, Anna at home and Bob.
  ASSERT_EQ(pane->tree()->topLevelItemCount(), 3);
  QTreeWidgetItem* team = pane->tree()->topLevelItem(0);
  ASSERT_EQ(team->childCount(), 1);
  ASSERT_EQ(team->child(0)->childCount(), 1);
  const ShortcutRow* anna = pane->Record(team->child(0)->child(0));
  EXPECT_EQ(anna->Default, "Chat");
  EXPECT_FALSE(anna->ShowOnline);
  EXPECT_TRUE(anna->SoundOfflineSpecify);
  EXPECT_EQ(anna->SoundOffline, "/tmp/gone.wav");
  EXPECT_EQ(anna->NIDSelf, saved[2].NIDSelf);
  EXPECT_EQ(anna->NIDParent, saved[1].NIDSelf);
  // Back in the core's user record with the saved settings: its notices follow them.
  const ShortcutNodeList& nodes = rt_->status().SearchUser("UID-A")->ShortcutNodes;
  ASSERT_EQ(nodes.size(), 2u);
  // Picks the core's node by shortcut id, since UID-A has two nodes.
  const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.first == anna->NIDSelf; });
  ASSERT_NE(it, nodes.end());
  EXPECT_EQ(it->second.row, *anna);
  // Only the start is checked, as the item text may carry more after the identity.
  EXPECT_TRUE(team->child(0)->child(0)->text(0).startsWith("Anna"));
}

// The directory font, as the options keep it (with its colour), is the tree's when shown.
// Every item of the panes' pop-up menus shows its picture, except My Shortcuts' Rename, which
// has none.
TEST_F(Desk, PopUpMenuItemsShowTheirPictures) {
  const std::unique_ptr<TFShortcuts> pane = Pane();
  ClientPolicy policy;
  const UserMap users;
  TFDirectory directory(policy, users);
  std::vector<QAction*> items;
  // Both My Shortcuts menus and the directory menu. Separators and actions that only open a
  // submenu are left out, so only actions that do something are counted.
  for (QMenu* menu : {pane->menu(), pane->menu()->findChild<QMenu*>("PShortcutsAdd"), directory.menu()}) {
    ASSERT_NE(menu, nullptr);
    for (QAction* a : menu->actions()) {
      if (!a->isSeparator() && a->menu() == nullptr) items.push_back(a);
    }
  }
  // The total over all three menus; adding or removing a plain item in any of them changes it.
  EXPECT_EQ(items.size(), 14u + 7u);
  EXPECT_EQ(pane->tree()->accessibleName(), "My Shortcuts");
  EXPECT_EQ(directory.tree()->accessibleName(), "Directory");
  for (QAction* a : items) {
    // Rename is skipped: it is the one item without a picture.
    if (a->objectName() == "PShortcutsRename") continue;
    EXPECT_FALSE(a->icon().pixmap(16, 16).isNull()) << a->objectName().toStdString();
  }
}

TEST_F(Desk, TheTreeTakesTheStoredDirectoryFont) {
  auto pane = Pane();
  // The first two comma fields, family and point size, are what the checks read back.
  pane->directory_font = [] { return QStringLiteral("Serif,17,-1,5,700,0,0,0,0,0;#800000"); };
  // The font is checked only after `show()`, which is when the tree is expected to take it.
  pane->show();
  EXPECT_EQ(pane->tree()->font().family(), "Serif");
  EXPECT_EQ(pane->tree()->font().pointSize(), 17);
}

// The user row names as parent a group stored after it. On load the link cannot be resolved, so
// the user stays top level and the group gets no children.
TEST_F(Desk, ARowWhoseParentComesLaterLoadsAtTopLevelAndStaysThere) {
  User("UID-A", "Anna");
  ShortcutRow user;
  user.Tag = kShortcutUser;
  user.Identity = "Anna";
  user.UID = "UID-A";
  user.NIDSelf = "N-USER";
  user.NIDParent = "N-GROUP";
  ShortcutRow group;
  group.Tag = kShortcutGroup;
  group.Identity = "Later";
  group.NIDSelf = "N-GROUP";
  ASSERT_TRUE(table_->SaveTDShortcut(Path(), {user, group}));
  auto pane = Pane();
  ASSERT_EQ(pane->tree()->topLevelItemCount(), 2);
  EXPECT_EQ(pane->tree()->topLevelItem(1)->childCount(), 0);
  pane->SaveShortcuts();
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].NIDSelf, "N-USER");
  // Saving writes the unresolved parent as empty, and the file keeps the original row order.
  EXPECT_EQ(rows[0].NIDParent, "");
}

// In-place editing: the edit starts from the bare identity; what is left becomes the identity,
// an empty text the user's name or "New Personal Group".
TEST_F(Desk, InPlaceEditingSetsTheIdentity) {
  User("UID-A", "Anna Smith");
  struct Case {
    bool group;
    QString typed;
    std::string identity;
  };
  // An empty text falls back to "New Personal Group" for a group and to the user's core name for a
  // user shortcut.
  const Case cases[] = {{true, "", "New Personal Group"}, {true, "Friends", "Friends"},
                        {false, "", "Anna Smith"},        {false, "Annie", "Annie"}};
  auto pane = Pane();
  pane->show();
  for (const Case& c : cases) {
    // Each case adds a new item with an "Old" identity, so the editor's starting text is known.
    QTreeWidgetItem* item = c.group ? pane->AddGroupS({}, {}, "Old group") : pane->AddUserS({}, {}, "UID-A", "Old name");
    Select(*pane, {item});
    pane->Rename();
    QLineEdit* editor = pane->tree()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->text(), c.group ? "Old group" : "Old name");  // no status part
    EXPECT_TRUE(pane->editing());
    editor->setText(c.typed);
    QTest::keyClick(editor, Qt::Key_Return);
    // The commit after Return is waited for, up to five seconds, rather than assumed to be
    // immediate.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->Record(item)->Identity == c.identity; }, 5000))
        << c.identity << " got " << pane->Record(item)->Identity;
    EXPECT_FALSE(pane->editing());
    EXPECT_TRUE(item->text(0).startsWith(QString::fromStdString(c.identity)));
    const auto rows = Rows();
    // The edit is also saved: some row in the file carries the new identity.
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const ShortcutRow& r) { return r.Identity == c.identity; }));
  }
}

TEST_F(Desk, PropertiesOnAMixedSelectionChangeOnlyTheUserShortcuts) {
  User("UID-A", "Anna");
  User("UID-B", "Bob");
  auto pane = Pane();
  QTreeWidgetItem* group = pane->AddGroupS({}, {}, "Team");
  QTreeWidgetItem* anna = pane->AddUserS({}, {}, "UID-A", "Anna");
  QTreeWidgetItem* bob = pane->AddUserS({}, {}, "UID-B", "Bob");
  // Two users and a group selected together; only the user shortcuts take the dialog's settings.
  Select(*pane, {anna, group, bob});
  bool identity_enabled = true;
  pane->run_properties = [&](TFShortProp& d) {
    // With several shortcuts selected the identity field is disabled, so the text typed into it
    // below must not reach any record.
    identity_enabled = d.ui().EIdentity->isEnabled();
    d.ui().EIdentity->setText("Ignored");
    d.ui().CDefault->setCurrentText("Remote Control");
    d.ui().RSoundOnlineDefault->setChecked(true);
    return true;
  };
  pane->Properties();
  EXPECT_FALSE(identity_enabled);
  for (QTreeWidgetItem* user : {anna, bob}) {
    EXPECT_EQ(pane->Record(user)->Default, "Remote Control");
    EXPECT_TRUE(pane->Record(user)->SoundOnlineDefault);
    // The sound options act as one radio group: choosing Default turns Never off.
    EXPECT_FALSE(pane->Record(user)->SoundOnlineNever);
  }
  EXPECT_EQ(pane->Record(anna)->Identity, "Anna");
  EXPECT_EQ(pane->Record(bob)->Identity, "Bob");
  EXPECT_EQ(pane->Record(group)->Default, "Message");
  EXPECT_EQ(pane->Record(group)->Identity, "Team");
  // A group's properties are its name.
  rt_->windows().script().edit.push_back("Crew");
  Select(*pane, {group});
  pane->Properties();
  EXPECT_EQ(pane->Record(group)->Identity, "Crew");
  // Row 0 is Team, the first shortcut added.
  EXPECT_EQ(Rows()[0].Identity, "Crew");
  // The selection as objects: a group stands for the users below it.
  QTreeWidgetItem* inside = pane->AddUserS({}, pane->Record(group)->NIDSelf, "UID-B", "Bob");
  Select(*pane, {group});
  // A selected group turns into its users' ids: the one user inside gives `{"UID-B"}`.
  const ObjectList list = pane->CreateObjectListSelectedS();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].objects, std::vector<std::string>{"UID-B"});
  // A single selected group is not "multiple" even though it stands for a user; two selected items
  // are.
  EXPECT_FALSE(pane->cIsMultipleS());
  Select(*pane, {group, anna});
  EXPECT_TRUE(pane->cIsMultipleS());
  (void)inside;
}

TEST_F(Desk, DropsMoveTheSelectedNodes) {
  User("UID-A", "Anna");
  User("UID-B", "Bob");
  auto pane = Pane();
  QTreeWidgetItem* group = pane->AddGroupS({}, {}, "Team");
  QTreeWidgetItem* anna = pane->AddUserS({}, {}, "UID-A", "Anna");
  QTreeWidgetItem* bob = pane->AddUserS({}, {}, "UID-B", "Bob");
  // Lists identities in file order, with "^" marking a row that has a parent, so moves show up as
  // changes in order and nesting.
  const auto order = [&] {
    std::vector<std::string> names;
    for (const ShortcutRow& r : Rows()) names.push_back(r.Identity + (r.NIDParent.empty() ? "" : "^"));
    return names;
  };
  Select(*pane, {anna});
  pane->MoveSelectedTo(group);  // into the group, as its last child
  EXPECT_EQ(order(), (std::vector<std::string>{"Team", "Anna^", "Bob"}));
  Select(*pane, {bob});
  // Dropped on a shortcut, Bob goes just before Anna inside her group; the drop does not nest him
  // under her.
  pane->MoveSelectedTo(anna);  // just before that shortcut
  EXPECT_EQ(order(), (std::vector<std::string>{"Team", "Bob^", "Anna^"}));
  Select(*pane, {anna});
  pane->MoveSelectedTo(nullptr);  // the empty space: last at the top
  EXPECT_EQ(order(), (std::vector<std::string>{"Team", "Bob^", "Anna"}));
  Select(*pane, {group});
  // Dropping the group onto its own child is refused, and the file is unchanged.
  pane->MoveSelectedTo(pane->tree()->topLevelItem(0)->child(0));  // never into itself
  EXPECT_EQ(order(), (std::vector<std::string>{"Team", "Bob^", "Anna"}));
  // Delete removes the selection and what is under it, and saves.
  Select(*pane, {group});
  // The group goes with Bob inside it, leaving only Anna; Bob's core node goes too.
  QTest::keyClick(pane->tree(), Qt::Key_Delete);
  EXPECT_EQ(order(), (std::vector<std::string>{"Anna"}));
  EXPECT_EQ(rt_->status().SearchUser("UID-B")->ShortcutNodes.size(), 0u);
}

// Macros over a real MyMacros file, prompts answered by script.
class MacroDesk : public Desk {
 protected:
  // `hot_keys_` is declared before `macros_`, so it outlives the Macros object that holds a
  // pointer to it. The composer factory only counts calls and returns null, and links are recorded
  // rather than made.
  MacroDesk() {
    main_ = std::make_unique<TavrelMainWindow>(rt_->store(), rt_->state());
    MacroParts parts{*main_, rt_->windows(), rt_->tables(), rt_->log(), &hot_keys_, {}, {}, {}, {}};
    parts.create_composer = [this](const ObjectList&) { ++composers_; return nullptr; };
    parts.unique_id = [] { return CreateUniqueID(); };
    parts.make_link = [this](const std::string& id, const std::string& name) { links_.emplace_back(id, name); };
    macros_ = std::make_unique<Macros>(std::move(parts));
    macros_->CreateTDMacros(dir_.File("MyMacros"));
    macros_->RefreshTDMacros();
  }
  // Writes the macro and its stream straight into the table, bypassing the list. A
  // `RefreshTDMacros()` is needed before the menu or list shows it. Popup and button make it show
  // in both.
  std::string Add(const std::string& identity) {
    TMacro macro;
    macro.id = CreateUniqueID();
    macro.identity = identity;
    macro.popup = true;
    macro.button = true;
    EXPECT_TRUE(macros_->table()->SaveMacro(macro));
    EXPECT_TRUE(macros_->table()->SaveMacroStream(macro.id, "stream of " + identity));
    return macro.id;
  }
  // Only visible items after the first separator count, so fixed entries above it are left out.
  QStringList MenuItems() const {
    QStringList items;
    bool after = false;
    for (QAction* a : macros_->menu()->actions()) {
      if (a->isSeparator()) after = true;
      else if (after && a->isVisible()) items.push_back(a->text());
    }
    return items;
  }
  int Buttons() const {
    int n = 0;
    // Counts toolbar actions by name; the bool adds 0 or 1.
    for (QAction* a : macros_->toolbar()->actions()) n += a->objectName() == "TMacroButton";
    return n;
  }
  GlobalHotKeys hot_keys_;
  std::unique_ptr<TavrelMainWindow> main_;
  std::unique_ptr<Macros> macros_;
  int composers_ = 0;
  std::vector<std::pair<std::string, std::string>> links_;
};

TEST_F(MacroDesk, MacrosAreListedRenamedAndDeleted) {
  // No macros yet, so no toolbar.
  EXPECT_TRUE(macros_->toolbar()->isHidden());
  const std::string first = Add("Report");
  const std::string second = Add("Report");
  macros_->RefreshTDMacros();
  // Same names, different ids: both listed, each with its button.
  EXPECT_EQ(MenuItems(), (QStringList{"Report", "Report"}));
  EXPECT_EQ(Buttons(), 2);
  EXPECT_FALSE(macros_->toolbar()->isHidden());

  // The combo answer 1 picks the second macro; the list is sorted by id, so that is the larger id.
  rt_->windows().script().combo.push_back(1);
  rt_->windows().script().edit.push_back("Friday report");
  macros_->RenameMacro();
  const std::string renamed = first < second ? second : first;  // the list is sorted by id
  EXPECT_EQ(macros_->SearchMacro(renamed)->identity, "Friday report");
  // Reloading from the file shows the rename was saved, not only changed in memory.
  macros_->RefreshTDMacros();
  EXPECT_EQ(macros_->SearchMacro(renamed)->identity, "Friday report");

  // No answer "Yes": nothing goes.
  rt_->windows().script().combo.push_back(0);
  rt_->windows().script().confirm.push_back({ConfirmAnswer::kNo, true});
  // The combo picks a macro, but the confirm answers No, so both macros remain.
  macros_->DeleteMacro();
  EXPECT_EQ(macros_->list().size(), 2u);
  for (int i = 0; i < 2; ++i) {
    rt_->windows().script().combo.push_back(0);
    rt_->windows().script().confirm.push_back({ConfirmAnswer::kYes, true});
    macros_->DeleteMacro();
  }
  EXPECT_TRUE(macros_->list().empty());
  EXPECT_TRUE(macros_->toolbar()->isHidden());
  // Deleting a macro removes its stream too; reading it gives an empty string.
  EXPECT_EQ(macros_->table()->OpenMacroStream(first), "");
  // An empty list answers -1: Cancel, no question follows.
  rt_->windows().ClearCalls();
  rt_->windows().script().combo.push_back(0);
  macros_->DeleteMacro();
  EXPECT_FALSE(rt_->windows().Called("TFConfirm.Execute \"Are you sure you want to delete this macro?\" (no box)"));
  // A macro id nobody has does nothing.
  macros_->ExecuteMacro("no-such-id");
  EXPECT_EQ(composers_, 0);
}

TEST_F(MacroDesk, PropertiesAreKeptWithTheHotKeyAsText) {
  const std::string id = Add("Lunch");
  macros_->RefreshTDMacros();
  // Answer 0 picks the only macro.
  rt_->windows().script().combo.push_back(0);
  macros_->run_properties = [](TFShortMacro& d) {
    // A macro saved without `send` opens by default.
    EXPECT_TRUE(d.ui().RAlwaysOpen->isChecked());
    d.ui().RAlwaysSend->setChecked(true);
    d.ui().CButton->setChecked(false);
    d.ui().CSelected->setChecked(false);
    d.ui().EHotKey->setKeySequence(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_L));
    return true;
  };
  macros_->MacroProperties();
  macros_->RefreshTDMacros();
  const TMacro* macro = macros_->SearchMacro(id);
  ASSERT_NE(macro, nullptr);
  EXPECT_TRUE(macro->send);
  EXPECT_FALSE(macro->button);
  EXPECT_FALSE(macro->selected);
  EXPECT_TRUE(macro->popup);
  // The key sequence is kept as its text.
  EXPECT_EQ(macro->hot_key, "Ctrl+Alt+L");
  EXPECT_EQ(Buttons(), 0);
  // Editing properties leaves the macro's stream untouched.
  EXPECT_EQ(macros_->table()->OpenMacroStream(id), "stream of Lunch");
}

// The desktop link is named with the macro's name, which never names a folder.
TEST_F(MacroDesk, ADesktopLinkRunsTheChosenMacro) {
  const std::string id = Add("Q3/Q4 report");
  macros_->RefreshTDMacros();
  rt_->windows().script().combo.push_back(0);
  macros_->CreateLink();
  EXPECT_TRUE(rt_->windows().Called("TFCombo.Execute \"Create Desktop Shortcut Link\" \"Macros\" "
                                    "\"Create a desktop shortcut link to a message macro.\""));
  ASSERT_EQ(links_.size(), 1u);
  // The "/" in the name becomes "_" in the link name; the id is passed unchanged.
  EXPECT_EQ(links_[0], std::make_pair(id, std::string("Q3_Q4 report")));
  macros_->CreateLink();  // Cancel
  EXPECT_EQ(links_.size(), 1u);
}

TEST(HotKeyText, ShortCutTextsReadAndWriteAlike) {
  struct Case {
    QKeySequence keys;
    QString text;
  };
  // Modifiers are written in the order Shift, Ctrl, Alt. A hot key needs Ctrl or Alt, so a bare
  // key or Shift alone is given Alt.
  const Case cases[] = {
      {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_M), "Ctrl+Alt+M"},
      {QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_F5), "Shift+Ctrl+F5"},
      {QKeySequence(Qt::Key_F7), "F7"},
      {QKeySequence(Qt::CTRL | Qt::Key_PageUp), "Ctrl+PgUp"},
      {QKeySequence(Qt::ALT | Qt::Key_Delete), "Alt+Del"},
      {QKeySequence(Qt::Key_M), "Alt+M"},                      // a key alone takes Alt
      {QKeySequence(Qt::SHIFT | Qt::Key_9), "Shift+Alt+9"},   // so does Shift alone
      {QKeySequence(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HotKeyText(c.keys), c.text) << c.keys.toString().toStdString();
    if (c.text.isEmpty()) continue;
    // Every non-empty text must survive both round trips: through `HotKeySequence` and through
    // `ShortCutFromText`/`ShortCutToText`.
    EXPECT_EQ(HotKeyText(HotKeySequence(c.text)), c.text);
    const auto combo = ShortCutFromText(c.text);
    ASSERT_TRUE(combo) << c.text.toStdString();
    EXPECT_EQ(ShortCutToText(*combo), c.text);
  }
  // Rejected texts: empty, a missing key, an unknown key name, an unknown modifier, and a key with
  // neither Ctrl nor Alt. Parsing does not add the Alt that `HotKeyText` adds.
  for (const char* bad : {"", "Ctrl+", "Ctrl+Nothing", "Hyper+A", "M", "Shift+M"})
    EXPECT_FALSE(ShortCutFromText(QString::fromLatin1(bad))) << bad;
}

}  // namespace
}  // namespace tavrel::client::windows
