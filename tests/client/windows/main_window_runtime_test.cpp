// The main window and its panes wired to a real client runtime as the program wires them: the
// directory's captions and expansion across statuses, the auto-reply menu against what is
// sent, the status bar, the history search closed while it runs, and Delete with nothing
// selected, on the offscreen platform.
#include <gtest/gtest.h>

#include <QAbstractItemView>

#include <QScreen>

#include <QComboBox>
#include <QHeaderView>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include <QAction>
#include <QMessageBox>
#include <QActionGroup>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QPointer>
#include <QUdpSocket>

#include "client/core/date_text.h"
#include "client/core/headless_runtime.h"
#include "client/core/idle_source.h"
#include "client/core/own_presence.h"
#include "client/core/status_reception.h"
#include "client/core/form_storage.h"
#include "client/core/link_window.h"
#include "client/core/object_list.h"
#include "client/windows/directory_pane.h"
#include "client/windows/image_list.h"
#include "client/windows/object_tree.h"
#include "client/windows/history_pane.h"
#include "client/windows/main_window.h"
#include "client/windows/qt_windows.h"
#include "client/windows/message_composer.h"
#include "client/windows/message_viewer.h"
#include "tests/support/going_window.h"
#include "client/windows/runtime_dialogs.h"
#include "client/windows/runtime_main_window.h"
#include "client/windows/runtime_message_parts.h"
#include "client/windows/message_viewer.h"
#include "client/windows/options_dialog.h"
#include "client/windows/shortcuts_pane.h"
#include "client/core/shortcut_table.h"
#include "protocol/unique_id.h"
#include "ui_FOptions.h"
#include <QCheckBox>
#include "protocol/message_record.h"
#include "protocol/status_record.h"
#include "temp_dir.h"
#include "tests/support/loopback.h"

namespace tavrel::client::windows {
namespace {

// A runtime with the program's main window, windows, panes and directory, wired as Tavrel
// wires them (without the network start-up).
class WiredMainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeOptions options;
    options.program_file = dir_.File("Tavrel");
    options.user_settings = dir_.File("config");
    options.machine_settings = dir_.File("machine");
    options.control_port = test_support::FreeUdpPort();
    options.idle = std::make_unique<ManualIdleSource>();
    options.front_windows = [&](ClientRuntime& rt, WindowServices& below) -> std::unique_ptr<WindowServices> {
      main_ = std::make_unique<TavrelMainWindow>(rt.store(), rt.state());
      auto front = std::make_unique<QtWindows>(below, *main_, rt.store(), rt.state());
      qt_ = front.get();
      return front;
    };
    options.front_panes = [&](ClientRuntime& rt, HistoryPanes& below) -> std::unique_ptr<HistoryPanes> {
      auto panes = std::make_unique<QtHistoryPanes>(below, rt.store());
      panes_ = panes.get();
      return panes;
    };
    options.front_shell = [&](ClientRuntime&, MainWindowShell& below) -> std::unique_ptr<MainWindowShell> {
      return std::make_unique<QtShell>(below, *main_);
    };
    runtime_ = std::make_unique<ClientRuntime>(std::move(options));
    directory_ = new TFDirectory(runtime_->state().policy, runtime_->status().users());
    main_->AddPane(kPaneNumberDirectory, directory_);
    for (const auto& [folder, number] : {std::pair{kFolderInbox, kPaneNumberInbox}, std::pair{kFolderSent, kPaneNumberSent},
                                         std::pair{kFolderDeleted, kPaneNumberDeleted}})
      main_->AddPane(number, panes_->pane(folder));
    WireMainWindow(*runtime_, *main_, *qt_, *directory_, *panes_);
    WireMessageWindows(*runtime_, *qt_);
  }
  void TearDown() override {
    runtime_.reset();
    main_.reset();  // outlives the runtime that calls it
  }

  void Status(const std::string& uid, const std::string& name, std::int32_t code, const std::string& text,
              double time, std::vector<std::string> groups) {
    StatusRecord s;
    s.uid = uid;
    s.identity = name;
    s.status_code = code;
    s.status_text = text;
    s.logon_user = "l" + name;
    s.computer_name = "PC";
    s.user_phone = "555-0100";
    s.status_time = time;
    s.groups = std::move(groups);
    runtime_->status().cInStatus(BuildStatus(s));
  }

  tavrel::testing::TempDir dir_;
  std::unique_ptr<TavrelMainWindow> main_;
  QtWindows* qt_ = nullptr;
  QtHistoryPanes* panes_ = nullptr;
  TFDirectory* directory_ = nullptr;
  std::unique_ptr<ClientRuntime> runtime_;
};

QTreeWidgetItem* Row(QTreeWidget* tree, const QString& start) {
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    if ((*it)->text(0).startsWith(start)) return *it;
  }
  return nullptr;
}

// A user's row carries the caption the status reception writes (details, status text, time
// stamp, phone); a group the user collapsed stays collapsed, and the current and selected rows
// stay, when statuses change.
TEST_F(WiredMainWindow, DirectoryRowsShowStatusCaptionsAndKeepExpansionAndSelection) {
  // The stored directory font is the tree's from the start.
  runtime_->settings().mutable_options().DirectoryFont = "Serif,17,-1,5,400,0,0,0,0,0;#800000";
  main_->show();
  EXPECT_EQ(directory_->tree()->font().pointSize(), 17);
  const double noon = 45000.5;  // 12:00:00
  Status("U1", "Rolf", kStatusAvailable, "Available", noon, {"W=Accounts"});
  Status("U2", "Mira", kStatusAvailable, "Available", noon, {"W=Accounts", "W=Sales"});
  directory_->Refresh(true);
  QTreeWidget* tree = directory_->tree();
  QTreeWidgetItem* rolf = Row(tree, "Rolf");
  ASSERT_NE(rolf, nullptr);
  const QString stamp = LocaleTimeText(noon);
  EXPECT_EQ(rolf->text(0), "Rolf (lRolf/PC) [Available " + stamp + "] 555-0100");
  EXPECT_EQ(CreateObject(rolf), "Rolf.Accounts");

  QTreeWidgetItem* accounts = Row(tree, "Accounts");
  QTreeWidgetItem* sales = Row(tree, "Sales");
  ASSERT_TRUE(accounts && sales);
  EXPECT_TRUE(accounts->isExpanded());
  accounts->setExpanded(false);
  QTreeWidgetItem* mira_sales = sales->child(0);
  tree->setCurrentItem(mira_sales);
  ASSERT_TRUE(mira_sales->isSelected());

  Status("U1", "Rolf", kStatusAway, "Away", 45000.625, {"W=Accounts"});  // 15:00:00
  Status("U3", "Anna", kStatusAvailable, "Available", noon, {"W=Accounts", "W=Sales"});
  EXPECT_TRUE(directory_->Refresh(true));
  EXPECT_EQ(Row(tree, "Accounts"), accounts);
  EXPECT_FALSE(accounts->isExpanded());
  EXPECT_EQ(rolf->text(0).section('[', 1), "Away " + LocaleTimeText(45000.625) +
                                                 "] 555-0100");
  EXPECT_EQ(tree->currentItem(), mira_sales);
  EXPECT_TRUE(mira_sales->isSelected());
  ASSERT_EQ(sales->childCount(), 2);
  EXPECT_TRUE(sales->child(0)->text(0).startsWith("Anna"));  // sorted in front
  EXPECT_FALSE(directory_->Refresh(true));                    // nothing changed since

  // With "Hide Offline" up (as at start) a colleague who signs off stays listed, as offline.
  QAction* hide = main_->action(QStringLiteral("BHide"));
  ASSERT_NE(hide, nullptr);
  ASSERT_FALSE(hide->isChecked());
  Status("U1", "Rolf", kStatusOffline, "Offline", noon, {"W=Accounts"});
  directory_->Refresh(true);
  ASSERT_NE(Row(tree, "Rolf"), nullptr);
  EXPECT_EQ(Row(tree, "Rolf")->data(0, kImageRole).toInt(), UserStatusImage(kStatusOffline));

  // Held down, the toggle removes offline rows and the groups they leave empty; up again, they return.
  Status("U2", "Mira", kStatusOffline, "Offline", noon, {"W=Accounts", "W=Sales"});
  Status("U3", "Anna", kStatusOffline, "Offline", noon, {"W=Accounts", "W=Sales"});
  hide->trigger();
  ASSERT_TRUE(hide->isChecked());
  EXPECT_EQ(tree->topLevelItemCount(), 0);
  hide->trigger();
  directory_->Refresh(true);
  EXPECT_NE(Row(tree, "Rolf"), nullptr);
  EXPECT_NE(Row(tree, "Anna"), nullptr);
}

// The pane follows statuses on its own, once the core changed a node.
TEST_F(WiredMainWindow, DirectoryFollowsStatusesByItself) {
  Status("U1", "Rolf", kStatusAvailable, "Available", 45000.5, {"W=Accounts"});
  ASSERT_TRUE(QTest::qWaitFor([&] { return Row(directory_->tree(), "Rolf") != nullptr; }, 5000));
  Status("U1", "Rolf", kStatusAway, "Out to lunch", 45000.5, {"W=Accounts"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return Row(directory_->tree(), "Rolf")->text(0).contains("[Out to lunch"); }, 5000));
}

// While the server link is down nobody shows Available: every row takes the unknown/offline
// picture until the link is back, and the tray's link-down pictures are neither the mail
// envelope nor the connected picture.
TEST_F(WiredMainWindow, LinkDownShowsStatusesUnknownAndNoMailInTheTray) {
  runtime_->state().run.ServerMode = true;
  runtime_->main_window().ShowTCPStatus(true, "Connected      ");
  Status("U1", "Rolf", kStatusAvailable, "Available", 45000.5, {"W=Accounts"});
  const auto image = [&] {
    QTreeWidgetItem* row = Row(directory_->tree(), "Rolf");
    return row == nullptr ? -1 : row->data(0, kImageRole).toInt();
  };
  const int available = UserStatusImage(kStatusAvailable);
  const int unknown = UserStatusImage(kStatusOffline);
  ASSERT_NE(available, unknown);
  ASSERT_TRUE(QTest::qWaitFor([&] { return image() == available; }, 5000));
  const auto caption = [&] {
    QTreeWidgetItem* row = Row(directory_->tree(), "Rolf");
    return row == nullptr ? QString() : row->text(0);
  };
  EXPECT_TRUE(caption().contains("Available")) << caption().toStdString();
  runtime_->main_window().ShowTCPStatus(false, "Disconnected");
  EXPECT_TRUE(QTest::qWaitFor([&] { return image() == unknown; }, 5000));
  EXPECT_FALSE(caption().contains("Available")) << caption().toStdString();
  runtime_->main_window().ShowTCPStatus(true, "Connected      ");
  EXPECT_TRUE(QTest::qWaitFor([&] { return image() == available; }, 5000));
  EXPECT_TRUE(caption().contains("Available")) << caption().toStdString();

  const auto look = [](const QIcon& icon) { return icon.pixmap(QSize(32, 32)).toImage(); };
  for (const int picture : DisconnectedTrayImages()) {
    EXPECT_NE(look(TrayImageIcon(picture)), look(ImageListIcon(54))) << picture;
    EXPECT_NE(look(TrayImageIcon(picture)), look(ProgramIcon())) << picture;
    EXPECT_FALSE(TrayImageIcon(picture).pixmap(QSize(32, 32)).isNull()) << picture;
  }
}

// With "Always sort the directory" off users keep the order in which they came.
TEST_F(WiredMainWindow, DirectoryUnsortedAppendsUsers) {
  Status("U2", "Zoe", kStatusAvailable, "Available", 45000.5, {"W=Accounts"});
  directory_->Refresh(false);
  Status("U1", "Adam", kStatusAvailable, "Available", 45000.5, {"W=Accounts"});
  directory_->Refresh(false);
  QTreeWidgetItem* accounts = Row(directory_->tree(), "Accounts");
  ASSERT_NE(accounts, nullptr);
  ASSERT_EQ(accounts->childCount(), 2);
  EXPECT_TRUE(accounts->child(0)->text(0).startsWith("Zoe"));
  EXPECT_TRUE(accounts->child(1)->text(0).startsWith("Adam"));
}

// The main window's Delete in Sent Items with nothing selected asks nothing and deletes nothing.
TEST_F(WiredMainWindow, DeleteWithNothingSelectedDoesNotAsk) {
  ASSERT_TRUE(runtime_->store().WriteBool(runtime_->settings().SettingsKey("FOptions"), "RHistoryDeleteAsk.Checked", true));
  main_->show();
  main_->commands().show_pane(kPaneNumberSent);
  ASSERT_EQ(main_->CurrentPane(), kPaneNumberSent);
  int asked = 0;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      ++asked;
      box->close();
    }
  });
  watch.start(10);
  QAction* del = main_->action(QStringLiteral("MDelete"));
  ASSERT_TRUE(del != nullptr && del->isEnabled());
  del->trigger();
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "a question shows at once";
  QTest::qWait(50);  // the watch's turns, that would find one
  EXPECT_EQ(asked, 0);
}

// A search result whose row is gone opens an empty viewer without Delete, Previous, Next.
TEST_F(WiredMainWindow, FindResultOfAGoneRowOpensAnEmptyViewer) {
  TFMessageIn* viewer = OpenFindResult(*runtime_, *qt_, "no-such-item");
  ASSERT_NE(viewer, nullptr);
  QPointer<TFMessageIn> guard(viewer);
  EXPECT_TRUE(viewer->isVisible());
  for (const char* name : {"BDelete", "BPrev", "BNext"}) {
    QAction* button = viewer->findChild<QAction*>(QString::fromLatin1(name));
    ASSERT_NE(button, nullptr) << name;
    EXPECT_FALSE(button->isVisible()) << name;
  }
  delete guard.data();
}

// The status bar shows what the link and the session report: the connection's glyph and
// caption, the secure-link glyph, the LED bar; the shell shows "Get Messages" for a server
// location and the peer-to-peer panel.
TEST_F(WiredMainWindow, StatusBarShowsConnectionAndSecurity) {
  QtShell shell(runtime_->shell(), *main_);
  main_->show();
  EXPECT_TRUE(main_->tcp_caption()->text().isEmpty());
  runtime_->main_window().ShowTCPStatus(true, "Connected      ");
  EXPECT_EQ(main_->tcp_caption()->text(), "Connected");
  EXPECT_FALSE(main_->tcp_glyph()->pixmap().isNull());
  runtime_->session_window().ShowSecured(true);
  EXPECT_FALSE(main_->security_glyph()->pixmap().isNull());
  runtime_->main_window().SetProgress(40);
  EXPECT_EQ(main_->findChild<QProgressBar*>("PStatusBar")->value(), 40);
  runtime_->session_window().ShowSecured(false);
  runtime_->main_window().ShowTCPStatus(false, "Disconnected");
  EXPECT_TRUE(main_->security_glyph()->pixmap().isNull());
  EXPECT_EQ(main_->tcp_caption()->text(), "Disconnected");

  QAction* get = main_->action(QStringLiteral("BMessages"));
  ASSERT_NE(get, nullptr);
  EXPECT_FALSE(get->isVisible());
  shell.SetGetMessagesButton(GetMessagesButton::kAlwaysVisible);
  EXPECT_TRUE(get->isVisible());
  EXPECT_TRUE(main_->commands().get_messages);
  shell.SetGetMessagesButton(GetMessagesButton::kNeverShown);
  shell.ClearConnectionGlyph();
  EXPECT_FALSE(get->isVisible());
  EXPECT_TRUE(main_->tcp_glyph()->pixmap().isNull());
  shell.ShowPeerToPeerPanel();
  EXPECT_EQ(main_->tcp_caption()->text(), "Peer-To-Peer");
  EXPECT_FALSE(main_->tcp_glyph()->pixmap().isNull());
}

// "Connection &Wizard" starts the wizard of the program folder with this program's own path.
TEST_F(WiredMainWindow, ConnectionWizardGetsTheRunningProgramsPath) {
  runtime_->state().run.ProgramFolder = dir_.File("");
  const std::string wizard = dir_.File("TavrelWiz");
  const std::string said = dir_.File("wizard-arguments");
  {
    std::ofstream script(wizard);
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << said << ".part' && mv '" << said << ".part' '" << said << "'\n";
  }
  std::filesystem::permissions(wizard, std::filesystem::perms::owner_all);
  main_->action(QStringLiteral("MWizard"))->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(said); }, 20000));
  std::ifstream in(said);
  const std::string argument((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(argument, "/PROGRAM=" + QCoreApplication::applicationFilePath().toStdString());
}

// The start-up looks for the companion programs beside the client: the items that would start
// one that is not there are hidden and do nothing, in the menus, the panes (also one docked
// later) and behind Ctrl+V, which then starts no voice conference.
TEST_F(WiredMainWindow, ItemsOfCompanionsThatAreNotInstalledAreHidden) {
  const QStringList voice{"MVoice", "PDirectoryVoice", "PShortcutsVoice"};
  const std::map<std::string, QStringList> items{
      {"TavrelVC", voice}, {"TavrelCP", {"MControlPanel"}}, {"TavrelWiz", {"MWizard"}}};
  auto* later = new QWidget;  // a pane docked after the start-up, with an item of its own
  later->addAction(new QAction(later));
  later->actions().front()->setObjectName(QStringLiteral("PShortcutsVoice"));
  std::vector<int> started;
  MainCommands& c = main_->commands();
  c.can_send = [] { return true; };
  c.send_allowed = [](int) { return true; };
  c.selection = [](int) {
    ObjectList chosen;
    ObjectsAddObject(chosen, "Anna", "UID-ANNA");
    return chosen;
  };
  c.send_feature = [&](int feature, const ObjectList&) { started.push_back(feature); };
  main_->ShowPane(kPaneNumberDirectory);
  main_->ShowMainMenu();
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "missing");
    for (const auto& [program, names] : items) {
      const std::string file = dir_.File(program);
      if (installed) {
        std::ofstream(file) << "#!/bin/sh\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
      } else {
        std::filesystem::remove(file);
      }
    }
    runtime_->startup().cInitVariables();
    runtime_->startup().cInitVoice();
    if (!installed) main_->AddPane(kPaneNumberShortcuts, later);
    for (const auto& [program, names] : items) {
      for (const QString& name : names) {
        for (QAction* item : main_->findChildren<QAction*>(name)) {
          EXPECT_EQ(item->isVisible(), installed) << name.toStdString();
          EXPECT_EQ(item->isEnabled(), installed) << name.toStdString();
        }
      }
    }
    EXPECT_EQ(main_->findChildren<QAction*>(QStringLiteral("PDirectoryVoice")).size(), 1);
    started.clear();
    main_->PasteOrVoice();
    EXPECT_EQ(started, installed ? std::vector<int>{kFeatureVoice} : std::vector<int>{});
  }
  EXPECT_FALSE(later->actions().front()->isVisible());
}

// Every tool-bar button shows a picture beside its caption.
TEST_F(WiredMainWindow, ToolBarButtonsHaveTheirPictures) {
  auto* bar = main_->findChild<QToolBar*>("TButton");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
  for (QAction* a : bar->actions()) {
    if (a->isSeparator()) continue;
    EXPECT_FALSE(a->icon().isNull()) << a->objectName().toStdString();
    EXPECT_FALSE(a->icon().pixmap(QSize(32, 32)).isNull()) << a->objectName().toStdString();
  }
}

// Screen readers name every list of the window; the dates of the history panes fit their
// columns; the window is as wide as its tool bar or the screen's free area.
TEST_F(WiredMainWindow, ListsAreNamedDatesFitAndTheToolBarIsInView) {
  for (QAbstractItemView* view : main_->findChildren<QAbstractItemView*>()) {
    if (qobject_cast<QHeaderView*>(view) != nullptr) continue;  // named by its columns
    if (view->parent() != nullptr && qobject_cast<QComboBox*>(view->parent()) != nullptr) continue;
    EXPECT_FALSE(view->accessibleName().isEmpty()) << view->objectName().toStdString();
  }
  auto* inbox = panes_->pane(kFolderInbox)->list();
  const int date = inbox->fontMetrics().horizontalAdvance(LocaleDateTimeText(46017.95));
  EXPECT_GT(inbox->columnWidth(2), date);
  EXPECT_GT(inbox->columnWidth(3), date);
  auto* bar = main_->findChild<QToolBar*>("TButton");
  const int room = main_->screen()->availableGeometry().width();
  EXPECT_GE(main_->width(), std::min(bar->sizeHint().width(), room - 40));
}

// The subject takes the width the window has to spare, also with a layout saved before, and
// the last (date) column keeps to a date's width.
TEST_F(WiredMainWindow, SubjectColumnTakesTheSpareWidth) {
  auto* inbox = panes_->pane(kFolderInbox)->list();
  QTreeWidget fresh;
  fresh.setHeaderLabels({"a", "b", "c", "d"});
  const QByteArray old_layout = fresh.header()->saveState();  // stretches the last column
  ASSERT_TRUE(runtime_->store().WriteBinary(FormKey("FInbox"), "Columns",
                                            ByteView(old_layout.constData(), static_cast<std::size_t>(old_layout.size()))));
  for (const bool restored : {false, true}) {
    if (restored) panes_->RestoreColumns(kFolderInbox);
    main_->resize(1400, 600);
    main_->show();
    main_->commands().show_pane(kPaneNumberInbox);
    ASSERT_TRUE(QTest::qWaitFor([&] { return inbox->isVisible() && inbox->viewport()->width() > 900; }, 5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return inbox->columnWidth(1) > inbox->viewport()->width() / 3; }, 2000)) << restored;
    const int date = inbox->fontMetrics().horizontalAdvance(LocaleDateTimeText(46017.95));
    const int last = inbox->header()->logicalIndex(inbox->columnCount() - 1);
    EXPECT_LT(inbox->columnWidth(last), 3 * date) << restored;
    EXPECT_GT(inbox->columnWidth(1), inbox->viewport()->width() / 3) << restored;
  }
}

// While an auto-reply text is in force the auto-reply button flashes with each tick of the
// reply timer; "None" leaves it with its normal picture.
TEST_F(WiredMainWindow, AutoReplyButtonFlashesWhileATextIsInForce) {
  QAction* button = main_->action("BAutoReply");
  const auto picture = [button] { return button->icon().pixmap(QSize(16, 16)).toImage(); };
  const QImage normal = picture();
  OwnPresence& presence = runtime_->presence();
  presence.ChangeAutoReply("I am away from my desk.");
  presence.TReplyTimer();
  EXPECT_NE(picture(), normal);
  presence.TReplyTimer();
  EXPECT_EQ(picture(), normal);
  presence.TReplyTimer();
  EXPECT_NE(picture(), normal);
  presence.ChangeAutoReply("None");
  EXPECT_EQ(picture(), normal);
}

// The picker's e-mail prompt and "Create Macro" show their pictures in their title panels.
TEST_F(WiredMainWindow, EMailPromptShowsItsPicture) {
  // Each prompt opens at once; its picture is read there, and Cancel answers nothing.
  bool answered = false;
  const auto pictured = [&] {
    auto* prompt = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (prompt == nullptr) return false;
    const auto* picture = prompt->findChild<QLabel*>("ITitle");
    const bool shown = picture != nullptr && !picture->pixmap().isNull() && picture->isVisible();
    prompt->findChild<QPushButton*>("BCancel")->click();
    return shown;
  };
  qt_->TFEditExecute(nullptr, "Create Macro", "Macro", "Specify a name for this new message macro.", "",
                     [&](const std::string&) { answered = true; });
  EXPECT_TRUE(pictured());
  qt_->TFEditExecute(nullptr, "EMail", "EMail", "Add the following email address to the recipient list for this message.",
                     "", [&](const std::string&) { answered = true; });
  EXPECT_TRUE(pictured());
  EXPECT_FALSE(answered);
}

QStringList Checked(QMenu* menu) {
  QStringList on;
  for (QAction* entry : menu->actions()) {
    if (entry->isChecked()) on << entry->text();
  }
  return on;
}

QAction* Entry(QMenu* menu, const QString& text) {
  for (QAction* entry : menu->actions()) {
    if (entry->text() == text) return entry;
  }
  return nullptr;
}

// Both auto-reply menus check exactly the text that the automatic reply sends; after the list
// editor's OK rebuilds them, "None" is checked and nothing is sent any more.
TEST_F(WiredMainWindow, AutoReplyMenuChecksExactlyTheTextInForce) {
  WireDialogs(*runtime_, *main_, *qt_, DialogHooks{});
  QMenu* tray_menu = nullptr;
  for (QAction* a : main_->tray_menu()->actions()) {
    if (a->text() == "Auto Reply") tray_menu = a->menu();
  }
  ASSERT_NE(tray_menu, nullptr);
  const auto in_force = [&] { return QString::fromStdString(runtime_->session_window().checked_auto_reply().value_or("None")); };
  QMenu* menu = main_->auto_reply_menu();
  EXPECT_EQ(Checked(menu), QStringList{"None"});

  QAction* away = Entry(menu, "I am away from my desk.");
  ASSERT_NE(away, nullptr);
  away->trigger();
  EXPECT_EQ(in_force(), "I am away from my desk.");
  EXPECT_EQ(Checked(menu), QStringList{in_force()});
  EXPECT_EQ(Checked(tray_menu), QStringList{in_force()});
  Entry(tray_menu, "None")->trigger();
  EXPECT_EQ(in_force(), "None");
  EXPECT_EQ(Checked(menu), QStringList{"None"});
  Entry(menu, "I am away from my desk.")->trigger();
  Entry(menu, "I am away from my desk.")->trigger();  // a second click keeps the choice
  EXPECT_EQ(Checked(menu), QStringList{"I am away from my desk."});
  EXPECT_EQ(in_force(), "I am away from my desk.");

  main_->RefreshPAutoReply();  // what the list editor's OK does
  EXPECT_EQ(Checked(menu), QStringList{"None"});
  EXPECT_EQ(Checked(tray_menu), QStringList{"None"});
  EXPECT_EQ(in_force(), "None");
}

// The own status changes from anywhere (Do Not Disturb, the automatic away, a status menu
// entry) and the status button says it with its caption, both status menus check it and Do Not
// Disturb shows pressed; the administrator's restrictions take the tool-bar buttons and the
// tray items away, and their commands do nothing.
TEST_F(WiredMainWindow, OwnStatusReachesTheButtonAndMenusAndRestrictionsTakeThemAway) {
  WireDialogs(*runtime_, *main_, *qt_, DialogHooks{});
  QAction* button = main_->action("BStatus");
  QAction* disturb = main_->action("BDoNotDisturb");
  auto* tray_disturb = main_->findChild<QAction*>("PTrayDisturb");
  auto* tray_status = main_->findChild<QAction*>("PTrayStatus");
  auto* tray_auto_reply = main_->findChild<QAction*>("PTrayAutoReply");
  ASSERT_TRUE(button && disturb && tray_disturb && tray_status && tray_auto_reply);
  QMenu* tray_menu = tray_status->menu();
  OwnPresence& presence = runtime_->presence();
  const auto shows = [&](const QString& status, bool down) {
    EXPECT_EQ(button->text(), "Status:  " + status);
    EXPECT_EQ(Checked(main_->status_menu()), QStringList{status});
    EXPECT_EQ(Checked(tray_menu), QStringList{status});
    EXPECT_EQ(disturb->isChecked(), down);
    EXPECT_EQ(tray_disturb->isChecked(), down);
  };
  presence.ChangeDisturb(true);
  shows("Privacy", true);
  presence.ChangeDisturb(false);
  shows("Available", false);
  presence.ChangeStatus("Away", kStatusAway, true, true);  // as the idle watch does
  shows("Away", false);
  Entry(tray_menu, "Occupied")->trigger();
  shows("Occupied", false);

  ClientPolicy& policy = runtime_->state().policy;
  policy.DoNotDisturbHidden = true;
  policy.StatusChangeHidden = true;
  policy.AutoReplyChangeHidden = true;
  ApplyRestrictions(policy, *main_);
  for (QAction* gone : {button, disturb, tray_disturb, tray_status, tray_auto_reply, main_->action("BAutoReply")}) {
    EXPECT_FALSE(gone->isVisible()) << gone->objectName().toStdString();
    EXPECT_FALSE(gone->isEnabled()) << gone->objectName().toStdString();
  }
  main_->commands().change_disturb(true);
  EXPECT_FALSE(presence.DoNotDisturb());
  main_->commands().change_status("Available");
  EXPECT_EQ(presence.OwnStatusText(), "Occupied");
  policy = ClientPolicy{};
  ApplyRestrictions(policy, *main_);
  EXPECT_TRUE(button->isVisible() && disturb->isVisible() && tray_disturb->isVisible() && tray_status->isVisible());
}

// Whichever way a status comes, from the drop-down, the tray, Do Not Disturb, the idle watch or
// the close, the status button shows that status's own picture, the one everybody's directory
// shows for the user; the drop-down's status entries show theirs, and a text of the user's own
// keeps the status in force.
TEST_F(WiredMainWindow, EachStatusShowsItsOwnPicture) {
  WireDialogs(*runtime_, *main_, *qt_, DialogHooks{});
  QAction* button = main_->action("BStatus");
  QMenu* tray_menu = main_->findChild<QAction*>("PTrayStatus")->menu();
  ASSERT_TRUE(button && tray_menu);
  OwnPresence& presence = runtime_->presence();
  const auto picture = [](const QIcon& icon) { return icon.pixmap(16, 16).toImage(); };
  struct Case {
    const char* what;
    std::function<void()> act;
    const char* text;
    std::int32_t code;
    int image;
    bool disturb;  // Do Not Disturb down, on the tool bar and in the tray
  };
  const Case cases[] = {
      {"drop-down Privacy", [&] { Entry(main_->status_menu(), "Privacy")->trigger(); }, "Privacy", kStatusPrivacy, 7, true},
      {"tray Available", [&] { Entry(tray_menu, "Available")->trigger(); }, "Available", kStatusAvailable, 6, false},
      {"drop-down Away", [&] { Entry(main_->status_menu(), "Away")->trigger(); }, "Away", kStatusAway, 106, false},
      {"own text while away", [&] { Entry(main_->status_menu(), "In a meeting")->trigger(); }, "In a meeting",
       kStatusAway, 106, false},
      {"Do Not Disturb", [&] { main_->action("BDoNotDisturb")->trigger(); }, "Privacy", kStatusPrivacy, 7, true},
      {"Occupied in Privacy", [&] { Entry(tray_menu, "Occupied")->trigger(); }, "Occupied", kStatusPrivacy, 7, true},
      {"drop-down Away in Privacy", [&] { Entry(main_->status_menu(), "Away")->trigger(); }, "Away", kStatusAway, 106,
       false},
      {"Do Not Disturb again", [&] { main_->action("BDoNotDisturb")->trigger(); }, "Privacy", kStatusPrivacy, 7, true},
      {"Do Not Disturb off", [&] { main_->action("BDoNotDisturb")->trigger(); }, "Available", kStatusAvailable, 6, false},
      {"idle watch", [&] { presence.ChangeStatus("Away", kStatusAway, false, true); }, "Away", kStatusAway, 106, false},
      {"drop-down Available", [&] { Entry(main_->status_menu(), "Available")->trigger(); }, "Available",
       kStatusAvailable, 6, false},
      {"closing", [&] { presence.ChangeStatus("Offline", kStatusOffline, true, true); }, "Offline", kStatusOffline, 0,
       false},
  };
  for (const Case& c : cases) {
    c.act();
    EXPECT_EQ(presence.OwnStatusText(), c.text) << c.what;
    EXPECT_EQ(presence.OwnStatusCode(), c.code) << c.what;
    EXPECT_EQ(button->text(), QStringLiteral("Status:  ") + c.text) << c.what;
    EXPECT_TRUE(picture(button->icon()) == picture(ImageListIcon(c.image))) << c.what;
    EXPECT_EQ(main_->action("BDoNotDisturb")->isChecked(), c.disturb) << c.what;
    EXPECT_EQ(main_->findChild<QAction*>("PTrayDisturb")->isChecked(), c.disturb) << c.what;
    EXPECT_EQ(presence.DoNotDisturb(), c.disturb) << c.what;
  }
  for (QMenu* menu : {main_->status_menu(), tray_menu}) {
    for (const auto& [entry, image] : {std::pair{"Available", 6}, std::pair{"Away", 106}, std::pair{"Privacy", 7},
                                       std::pair{"Occupied", kOccupiedImage}, std::pair{"In a meeting", kOwnStatusImage}})
      EXPECT_TRUE(picture(Entry(menu, entry)->icon()) == picture(ImageListIcon(image))) << entry;
  }
}

// Get Messages says in the status bar that it asked the server.
TEST_F(WiredMainWindow, GetMessagesSaysItAsked) {
  auto* status = main_->findChild<QLabel*>("PStatus");
  ASSERT_NE(status, nullptr);
  main_->action("BMessages")->trigger();
  EXPECT_EQ(status->text(), "Asking the server for your messages ...");
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Help > Contents and Index and the options' Help buttons hand the help document of the program
// folder at their topic to the desktop's opener (a stand-in on the search path); without the
// document, or when the opener opens nothing (no browser set), the main window says what and why.
TEST_F(WiredMainWindow, HelpOpensTheProgramsHelpDocumentAtItsTopic) {
  WireDialogs(*runtime_, *main_, *qt_, DialogHooks{});
  main_->show();
  const std::string bin = dir_.File("bin"), opened = dir_.File("opened"), exit_code = dir_.File("exit-code");
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\ncode=$(cat '" << exit_code << "')\necho \"$1\" >> '" << opened
                                   << "'\nexit $code\n";
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString(bin) + ":" + path);
  struct Restore {
    QByteArray path;
    ~Restore() { qputenv("PATH", path); }
  } restore{path};
  runtime_->state().run.ProgramFolder = dir_.path() + "/";
  const std::string folder = runtime_->state().run.ProgramFolder;
  const std::string help = folder + "Tavrel.html";
  const std::string url = "file://" + std::filesystem::path(help).lexically_normal().string();
  const auto told = [&](const char* why) {
    QMessageBox* notice = nullptr;
    EXPECT_TRUE(QTest::qWaitFor([&] { return (notice = main_->findChild<QMessageBox*>("DNotice")) != nullptr; }, 10000))
        << why;
    if (notice == nullptr) return;
    EXPECT_TRUE(notice->text().contains("Tavrel.html")) << notice->text().toStdString();
    EXPECT_TRUE(notice->text().contains(why)) << notice->text().toStdString();
    delete notice;
  };
  std::filesystem::remove(help);
  main_->action("MContents")->trigger();
  told("It is missing.");
  EXPECT_TRUE(ReadText(opened).empty());

  std::ofstream(help) << "<html><body><h1 id='contents'>Help</h1></body></html>";
  std::ofstream(exit_code) << "3";
  main_->action("MContents")->trigger();
  told("No program on this computer is set to open it (xdg-open ended with status 3).");
  EXPECT_EQ(ReadText(opened), url + "#contents\n");

  std::ofstream(exit_code) << "0";
  std::filesystem::remove(opened);
  main_->action("MContents")->trigger();
  main_->commands().options();
  auto* options = main_->findChild<TFOptions*>();
  ASSERT_NE(options, nullptr);
  options->ui().PCOptions->setCurrentWidget(options->ui().TSNetwork);
  options->ui().BHelp->click();
  options->ui().BDiagnostics->click();
  // Three openers run side by side: their lines come in any order.
  const auto lines = [&] {
    std::ifstream in(opened);
    std::set<std::string> all;
    for (std::string line; std::getline(in, line);) all.insert(line);
    return all;
  };
  const std::set<std::string> all{url + "#contents", url + "#options-network", url + "#diagnostics"};
  EXPECT_TRUE(QTest::qWaitFor([&] { return lines() == all; }, 10000)) << ReadText(opened);
  CloseDialogs(*main_);  // before the runtime they hold

  // A companion program that is not there is said, not passed over.
  main_->action("MControlPanel")->trigger();
  const auto said = [&] {
    for (QMessageBox* box : main_->findChildren<QMessageBox*>("DNotice"))
      if (box->isVisible() && box->text().startsWith("TavrelCP could not be started")) return box;
    return static_cast<QMessageBox*>(nullptr);
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return said() != nullptr; }, 5000));
  said()->close();
}

// The status display options take effect on OK in every user row, in the directory and in My
// Shortcuts, without waiting for each user's next status; a dialog left unchanged re-captions
// nothing.
TEST_F(WiredMainWindow, StatusDisplayOptionsReCaptionEveryRowOnOk) {
  ShortcutTable table(runtime_->tables());
  ASSERT_TRUE(table.CreateTDShortcut(dir_.File("MyShortcuts")));
  // Gone before the table and the runtime it uses.
  const auto shortcuts = std::make_unique<TFShortcuts>(
      ShortcutsParts{runtime_->status(), runtime_->session_window(), table, [this] { return dir_.File("MyShortcuts"); },
                     runtime_->windows(), runtime_->log(), [] { return CreateUniqueID(); }, [] { return false; }, {}});
  main_->AddPane(kPaneNumberShortcuts, shortcuts.get());
  // The own status that OK announces again goes out without asking about the network.
  runtime_->state().start.SuppressMessages = true;
  main_->show();
  Status("U1", "Rolf", kStatusAvailable, "Available", 45000.5, {"W=Accounts", "W=Sales"});  // 12:00:00
  QTreeWidgetItem* shortcut = shortcuts->AddUserS("", "", "U1", "Rolfie");
  ASSERT_NE(shortcut, nullptr);
  const QString time = LocaleTimeText(45000.5);
  const QString date = LocaleDateText(45000.5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Row(directory_->tree(), "Rolf") != nullptr; }, 5000));
  const auto captions = [&] {
    QStringList out;
    for (QTreeWidgetItemIterator it(directory_->tree()); *it; ++it) {
      if ((*it)->childCount() == 0) out << (*it)->text(0);
    }
    return out << shortcut->text(0);
  };
  const QString shown = "(lRolf/PC) [Available " + time + "] 555-0100";
  // The rows follow the core a few times a second; the limit only bounds a failure.
  const auto shows = [&](const QString& tail) {
    const QStringList want{"Rolf " + tail, "Rolf " + tail, "Rolfie " + tail};
    return QTest::qWaitFor([&] { return captions() == want; }, 10000);
  };
  ASSERT_TRUE(shows(shown)) << captions().join(" | ").toStdString();

  const auto confirm = [this](const std::function<void(Ui::FOptions&)>& change) {
    auto* options = new TFOptions(*runtime_, runtime_->windows(), {}, main_.get());  // frees itself
    QPointer<QWidget> open = options;
    options->show();
    change(options->ui());
    (options->narrow() ? options->ui().BOK2 : options->ui().BOK)->click();
    return QTest::qWaitFor([&] { return open.isNull(); }, 5000);
  };
  // All four boxes turned over: no details, no phone, no time, the date.
  ASSERT_TRUE(confirm([](Ui::FOptions& ui) {
    for (QCheckBox* box : {ui.CStatusDetails, ui.CStatusContact, ui.CStatusTime, ui.CStatusDate}) box->click();
  }));
  const QString now = "[Available " + date + "]";
  EXPECT_TRUE(shows(now)) << captions().join(" | ").toStdString();

  // Unchanged options leave the captions the core keeps as they are, even where the user's
  // record moved on (the re-captioning is done by the time the dialog closes).
  TUser* rolf = runtime_->status().SearchUser("U1");
  rolf->StatusText = "Gone fishing";
  ASSERT_TRUE(confirm([](Ui::FOptions& ui) {
    ui.CStatusTime->click();  // and back
    ui.CStatusTime->click();
  }));
  for (const auto& [path, node] : rolf->GroupNodes)
    EXPECT_EQ(runtime_->session_window().NodeCaption(node), "Rolf " + now.toStdString()) << path;
}

// The user's locale and zone for one test; the previous ones come back after it.
class LocaleAndZone {
 public:
  LocaleAndZone(const QLocale& locale, const char* zone) {
    if (const char* old = std::getenv("TZ")) old_zone_ = old;
    QLocale::setDefault(locale);
    Set(zone);
  }
  ~LocaleAndZone() {
    QLocale::setDefault(old_locale_);
    Set(old_zone_ ? old_zone_->c_str() : nullptr);
  }

 private:
  static void Set(const char* zone) {
    if (zone != nullptr) setenv("TZ", zone, 1);
    else unsetenv("TZ");
    tzset();
  }
  QLocale old_locale_;
  std::optional<std::string> old_zone_;
};

// A status stamp, a list's dates and a viewer's sent time read alike, in the user's locale, at
// the wall-clock time the value names also where the zone is not UTC.
TEST_F(WiredMainWindow, DatesReadAlikeInTheUsersLocaleInTheDirectoryListsAndViewer) {
  runtime_->settings().mutable_options().StatusDate = true;
  const double when = 46006.0 + (14 * 3600 + 6 * 60 + 7) / 86400.0;  // 15 December 2025, 14:06:07
  struct Case {
    QLocale locale;
    QString date;
    QString time;
  };
  const Case cases[] = {{QLocale(QLocale::German, QLocale::Germany), "15.12.25", "14:06:07"},
                        {QLocale(QLocale::English, QLocale::UnitedStates), "12/15/25", "2:06:07 PM"},
                        {QLocale(QLocale::Chinese, QLocale::China), "2025/12/15", "14:06:07"}};  // zone in front
  int n = 0;
  for (const Case& c : cases) {
    const LocaleAndZone set(c.locale, "CET-1CEST,M3.5.0,M10.5.0/3");
    const QString name = QStringLiteral("Rolf%1").arg(++n);
    const std::string shown = (c.date + " " + c.time).toStdString();
    Status("U" + std::to_string(n), name.toStdString(), kStatusAvailable, "Available", when, {"W=Accounts"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return Row(directory_->tree(), name) != nullptr; }, 5000));
    EXPECT_EQ(Row(directory_->tree(), name)->text(0).toStdString(),
              (name + " (l" + name + "/PC) [Available " + c.time + " " + c.date + "] 555-0100").toStdString());

    MessageRecord m;
    m.mid = "MID-" + std::to_string(n);
    m.sender_identity = "Anna";
    m.sender_uid = "UID-ANNA";
    m.subject = "Budget " + std::to_string(n);
    m.sent_time = when;
    TItem* item = runtime_->history().AddMessageItem("", WriteMessage(m), kFolderInbox, nullptr, true, when);
    ASSERT_NE(item, nullptr);
    QTreeWidget* inbox = panes_->pane(kFolderInbox)->list();
    const QList<QTreeWidgetItem*> rows = inbox->findItems(QString::fromStdString(m.subject), Qt::MatchExactly, 1);
    ASSERT_EQ(rows.size(), 1);
    const QTreeWidgetItem* row = rows.front();
    EXPECT_EQ(row->text(2).toStdString(), shown);
    EXPECT_EQ(row->text(3).toStdString(), shown);

    QPointer<TFMessageIn> viewer = OpenFindResult(*runtime_, *qt_, item->ID);
    ASSERT_FALSE(viewer.isNull());
    auto* sent = viewer->findChild<QLabel*>(QStringLiteral("LSent"));
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->text().toStdString(), shown);
    delete viewer.data();
  }
}

// A message window that goes while one of its questions or prompts waits (the expiry closes a
// viewer; the program's unload frees a composer) takes the box along: the box is the window's
// own and modal to it alone, and no answer comes for the gone window.
TEST_F(WiredMainWindow, AWindowThatGoesWhileItsBoxWaitsTakesTheBoxAlong) {
  // Deleting an item of Sent Items asks first.
  ASSERT_TRUE(runtime_->store().WriteBool(runtime_->settings().SettingsKey("FOptions"), "RHistoryDeleteAsk.Checked", true));
  runtime_->settings().RefreshOptions();
  const auto viewer = [&]() -> QMainWindow* {
    MessageRecord m;
    m.mid = CreateUniqueID();
    m.sender_identity = "Anna";
    m.sender_uid = "UID-ANNA";
    m.subject = "Sent once";
    TItem* item = runtime_->history().AddMessageItem("", WriteMessage(m), kFolderSent, nullptr, true, 46006.0);
    if (item == nullptr) return nullptr;
    runtime_->history().ShowMessageItem(item->Node, false);
    for (const auto& [id, open] : qt_->open_viewers()) {
      if (open->message().mid == m.mid) return open;
    }
    return nullptr;
  };
  const auto composer = [&]() -> QMainWindow* { return qt_->CreateComposer({{"Bob", {"UID-BOB"}}}); };
  struct Case {
    const char* box;
    std::function<QMainWindow*()> make;
    std::function<void(QMainWindow&)> open;
  };
  const auto bar = [](const char* button) {
    return [button](QMainWindow& window) { test_support::ClickBarButton(window, button); };
  };
  const Case cases[] = {
      {"delete question", viewer, bar("BDelete")},
      {"instant button prompt", composer, bar("BAddButton")},
      {"properties", composer, bar("BProperties")},
      {"recipient picker", composer,
       [](QMainWindow& window) { window.findChild<QPushButton*>(QStringLiteral("BTo"))->click(); }},
  };
  const int before = runtime_->history().unread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    QMainWindow* window = c.make();
    ASSERT_NE(window, nullptr);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    const QPointer<QMainWindow> alive(window);
    // The expiry closes a viewer, which frees itself; the unload frees a composer.
    const bool is_viewer = qobject_cast<TFMessageIn*>(window) != nullptr;
    const auto go = [&] { is_viewer ? static_cast<void>(alive->close()) : alive->deleteLater(); };
    test_support::WindowGoesUnderItsDialog(
        window, [&] { c.open(*window); }, go, [](const std::function<bool()>& done) { return QTest::qWaitFor(done, 10000); });
    delete alive.data();
  }
  // The question that went unanswered deleted nothing.
  EXPECT_EQ(runtime_->history().unread_count(), before);
  EXPECT_EQ(panes_->pane(kFolderSent)->list()->topLevelItemCount(), 1);

  // The dialogs over the main window, each closed by the program while its own prompt waits.
  WireDialogs(*runtime_, *main_, *qt_, {});
  main_->show();
  for (const auto& [name, command] : {std::pair<const char*, std::function<void()>>{"status list", main_->commands().edit_status},
                                      {"locations", main_->commands().locations}}) {
    SCOPED_TRACE(name);
    command();
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    const QPointer<QDialog> alive(dialog);
    test_support::WindowGoesUnderItsDialog(
        dialog, [&] { dialog->findChild<QPushButton*>(QStringLiteral("BAdd"))->click(); }, [&] { alive->close(); },
        [](const std::function<bool()>& done) { return QTest::qWaitFor(done, 10000); });
  }
}

}  // namespace
}  // namespace tavrel::client::windows
