// The application-sharing session window between two clients and the built server, on the
// offscreen platform: both windows list both members, only the owner's buttons work, Controls
// off and on change the member's image in both windows and reach the member's host program,
// Make AppShare Host starts the host and the owner's viewer, and Expel closes the member's
// window. TAVREL_SHOTS names a folder for a picture of the owner's window.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTest>
#include <QTreeWidget>
#include <QScreen>
#include <QGuiApplication>

#include "remote_sessions_fixture.h"
#include "client/windows/main_window.h"
#include "tests/support/picture_overlap.h"
#include "tests/support/accessible_names.h"
#include "ui_FAppShare.h"

namespace tavrel::e2e {
namespace {

namespace w = client::windows;

class AppShareWindowE2E : public RemoteSessionsFixture {
 protected:
  AppShareWindowE2E() : RemoteSessionsFixture(true) {}
  static QStringList Rows(w::TFAppShare* window) {
    QStringList rows;
    for (int i = 0; window && i < window->ui().TUser->topLevelItemCount(); ++i)
      rows << window->ui().TUser->topLevelItem(i)->text(0);
    rows.sort();
    return rows;
  }
  static void Select(w::TFAppShare* window, const std::string& uid) {
    window->ui().TUser->clearSelection();
    window->UserRow(uid)->setSelected(true);
  }
};

TEST_F(AppShareWindowE2E, OwnerButtonsSteerTheMembersOfTheSession) {
  StartAll();
  // The administrator's block lets Bob send no messages.
  bob.client->rt().state().policy.SendState[client::kFeatureMessage] = 0;
  const std::string id = anna.sharing().cOutAppShareCreate({{"Bob", {"UID-BOB"}}});
  w::TFAppShare* a = nullptr;
  w::TFAppShare* b = nullptr;
  ASSERT_TRUE(Until([&] {
    a = anna.qt_windows->Window(id);
    b = bob.qt_windows->Window(id);
    return a && b && a->isVisible() && b->isVisible() && Rows(a).size() == 2 && Rows(b).size() == 2;
  })) << anna.client->Log() << bob.client->Log();
  EXPECT_EQ(a->windowTitle(), "AppShare");
  EXPECT_EQ(a->findChild<QLabel*>("LHeading")->text(), "Drag participants from the directory to join the session.");
  for (QAction* owner_button : {a->ui().BAppShare, a->ui().BControlOff, a->ui().BControlOn, a->ui().BExpel})
    EXPECT_TRUE(owner_button->isEnabled()) << owner_button->objectName().toStdString();
  for (QAction* owner_button : {b->ui().BAppShare, b->ui().BControlOff, b->ui().BControlOn, b->ui().BExpel})
    EXPECT_FALSE(owner_button->isEnabled()) << owner_button->objectName().toStdString();
  EXPECT_TRUE(a->ui().BPrivateMsg->isEnabled());
  EXPECT_FALSE(b->ui().BPrivateMsg->isVisible());
  EXPECT_FALSE(b->ui().BPrivateMsg->isEnabled()) << "hidden by policy, and not to be triggered either";
  EXPECT_TRUE(b->ui().BPrivateChat->isEnabled());
  EXPECT_EQ(test_support::UnnamedControls(*a), std::vector<std::string>{});

  // A narrow window shows every tool with its picture alone instead of hiding some behind the
  // bar's overflow button; a wide one shows the captions too.
  const QSize opened = a->size();
  for (const int width : {560, 1000}) {
    a->resize(width, a->height());
    QApplication::processEvents();
    EXPECT_EQ(a->ui().ToolBar1->toolButtonStyle(), width < 1000 ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
    for (QAction* tool : a->ui().ToolBar1->actions()) {
      if (!tool->isSeparator()) {
        EXPECT_TRUE(a->ui().ToolBar1->widgetForAction(tool)->isVisible()) << width << tool->objectName().toStdString();
      }
    }
  }
  a->resize(opened);
  // The bar's own pictures are told apart (giving controls is not a private chat).
  std::vector<std::pair<std::string, QIcon>> pictures;
  for (QAction* tool : {a->ui().BAppShare, a->ui().BControlOff, a->ui().BControlOn, a->ui().BPrivateMsg, a->ui().BPrivateChat})
    pictures.emplace_back(tool->objectName().toStdString(), tool->icon());
  EXPECT_EQ(test_support::LookAlikes(pictures), std::vector<std::string>{});

  // A member pressing an owner's button through its shortcut sends nothing.
  Select(b, "UID-ANNA");
  b->ui().BControlOff->setEnabled(true);
  b->ui().BControlOff->trigger();

  Select(a, "UID-BOB");
  a->ui().BAppShare->trigger();
  ASSERT_TRUE(Until([&] { return anna.Started("TavrelRem", 1) && bob.Started("TavrelRem", 1); }));
  const auto viewer = anna.Starts("TavrelRem")[0];
  EXPECT_EQ(viewer.Switches(),
            (Args{"/CLOSE", "/APPSHARE", "/NOLUMIVAR", "/CONNECT=" + bob.address(), "/CAPTION=AppShare: Bob"}));

  Select(a, "UID-BOB");
  a->ui().BControlOff->trigger();
  EXPECT_TRUE(Until([&] { return bob.HasLine("TavrelRem", "CONTROL 101"); }));
  EXPECT_TRUE(Until([&] { return a->UserRow("UID-BOB")->toolTip(0) == "Controls off"; }));
  EXPECT_TRUE(Until([&] { return b->UserRow("UID-BOB")->toolTip(0) == "Controls off"; }));
  EXPECT_TRUE(anna.sharing().SearchAppShareUser(id, "UID-ANNA")->Control);  // Bob's own press sent nothing

  if (const char* folder = std::getenv("TAVREL_SHOTS")) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(a, 5000));
    EXPECT_TRUE(a->grab().save(QString::fromLocal8Bit(folder) + "/app_share.png"));
    // On a real display the whole screen too, as its window manager frames the window.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      a->raise();
      QTest::qWait(500);
      EXPECT_TRUE(a->screen()->grabWindow(0).save(QString::fromLocal8Bit(folder) + "/app_share_screen.png"));
    }
  }

  a->ui().BControlOn->trigger();
  EXPECT_TRUE(Until([&] { return bob.HasLine("TavrelRem", "CONTROL 100"); }));

  a->ui().BExpel->trigger();
  EXPECT_TRUE(Until([&] { return !bob.sharing().SearchAppShare(id); }));
  EXPECT_TRUE(Until([&] { return Rows(a) == QStringList{"Anna"}; })) << Rows(a).join(",").toStdString();
  EXPECT_TRUE(Until([&] { return bob.HasLine("TavrelRem", "CONTROL 102"); }));
}

// An invited member is asked through the proceed prompt, and the client goes on meanwhile;
// Yes opens the session window. A modal box would hold everything: after a bound it is closed
// and the test fails.
TEST_F(AppShareWindowE2E, AnInvitationAsksWithoutWaitingAndYesJoins) {
  StartAll();
  bob.SetOption("CConfirmAppShare", true);
  QTimer::singleShot(20000, qApp, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      ADD_FAILURE() << "a modal box waits for the answer";
      modal->close();
    }
  });
  const std::string id = anna.sharing().cOutAppShareCreate({{"Bob", {"UID-BOB"}}});
  const auto prompt = [&]() -> w::TFProceed* {
    w::TFAppShare* b = bob.qt_windows->Window(id);
    return b ? b->proceed_prompt() : nullptr;
  };
  ASSERT_TRUE(Until([&] { return prompt() && prompt()->isVisible(); })) << bob.client->Log();
  EXPECT_EQ(prompt()->findChild<QLabel*>("LMsg")->text(),
            "You have been invited to enter an application sharing session, Proceed?");
  EXPECT_FALSE(bob.qt_windows->Window(id)->isVisible());
  // Every tool carries a picture.
  for (QAction* action : bob.qt_windows->Window(id)->ui().ToolBar1->actions()) {
    if (!action->isSeparator()) {
      EXPECT_FALSE(action->icon().isNull()) << action->objectName().toStdString();
    }
  }
  EXPECT_TRUE(Until([&] { return anna.qt_windows->Window(id) && anna.qt_windows->Window(id)->isVisible(); }));
  QTest::mouseClick(prompt()->findChild<QPushButton*>("BYes"), Qt::LeftButton);
  ASSERT_TRUE(Until([&] {
    return bob.qt_windows->Window(id)->isVisible() && Rows(anna.qt_windows->Window(id)).size() == 2;
  })) << bob.client->Log();
  EXPECT_TRUE(Until([&] { return prompt() == nullptr; }));
}

// The feature list starts a session and a conference for the selection; the session window's
// private message and chat go to its selected members.
TEST_F(AppShareWindowE2E, FeatureListStartsSessionsAndConferences) {
  StartAll();
  w::TavrelMainWindow main(anna.client->rt().store(), anna.client->rt().state());
  std::vector<std::string> messaged, chatted, others;
  main.commands().send_feature = [&](int feature, const client::ObjectList&) { others.push_back(std::to_string(feature)); };
  main.commands().selection = [](int) { return client::ObjectList{{"Bob", {"UID-BOB"}}}; };
  w::WireRemoteSessions(
      main, *anna.sessions, *anna.qt_windows,
      [&](const client::RecipientList& to) { messaged.push_back(to.at(0).objects.at(0)); },
      [&](const client::RecipientList& to) { chatted.push_back(to.at(0).objects.at(0)); });
  const client::ObjectList bob_only{{"Bob", {"UID-BOB"}}};

  main.commands().send_feature(w::kFeatureMessage, bob_only);
  EXPECT_EQ(others, std::vector<std::string>{"1"});
  main.commands().send_feature(w::kFeatureVoice, bob_only);
  EXPECT_TRUE(Until([&] { return bob.Started("TavrelVC", 1) && anna.Started("TavrelVC", 1); }));

  main.commands().send_feature(w::kFeatureAppShare, bob_only);
  ASSERT_TRUE(Until([&] { return anna.sharing().sessions().size() == 1 && bob.sharing().sessions().size() == 1; }));
  const std::string id = anna.sharing().sessions().begin()->first;
  w::TFAppShare* a = nullptr;
  ASSERT_TRUE(Until([&] { return (a = anna.qt_windows->Window(id)) && Rows(a).size() == 2; }));
  // People come only from the directory's or My Shortcuts' trees, and only to the owner.
  QTreeWidget directory_tree;
  int taken = 0;
  const auto from_tree = [&](const QObject* source) -> std::optional<client::RecipientList> {
    if (source != &directory_tree) return std::nullopt;
    ++taken;
    return client::RecipientList{{"Bob", {"UID-BOB"}}};
  };
  anna.qt_windows->hooks.dropped = from_tree;
  bob.qt_windows->hooks.dropped = from_tree;
  QTreeWidget history_list;
  EXPECT_FALSE(a->AcceptsDrop(&history_list));
  EXPECT_FALSE(a->AcceptsDrop(a->ui().TUser)) << "its own rows";
  EXPECT_FALSE(a->DropFrom(&history_list));
  EXPECT_EQ(taken, 0);
  EXPECT_TRUE(a->AcceptsDrop(&directory_tree));
  EXPECT_TRUE(a->DropFrom(&directory_tree));
  EXPECT_EQ(taken, 3);  // asked twice by the drop itself
  w::TFAppShare* b = nullptr;
  ASSERT_TRUE(Until([&] { return (b = bob.qt_windows->Window(id)) && b->isVisible(); }));
  EXPECT_FALSE(b->AcceptsDrop(&directory_tree)) << "a member who does not own the session";
  Select(a, "UID-BOB");
  a->ui().BPrivateMsg->trigger();
  a->ui().BPrivateChat->trigger();
  EXPECT_EQ(messaged, std::vector<std::string>{"UID-BOB"});
  EXPECT_EQ(chatted, std::vector<std::string>{"UID-BOB"});

  main.commands().send_feature(w::kFeatureRemoteControl, bob_only);
  EXPECT_TRUE(Until([&] { return anna.Started("TavrelRem", 1) && bob.Started("TavrelRem", 1); }));
}

// The remote-control password prompt hides what is typed and gives it back after OK.
TEST(RemotePasswordPrompt, HidesTheTypingAndReturnsTheText) {
  tavrel::testing::TempDir dir;
  platform::SettingsStore store(dir.path());
  QLineEdit::EchoMode echo = QLineEdit::Normal;
  QString shown;
  QTimer::singleShot(0, [&] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr);
    auto* edit = dialog->findChild<QLineEdit*>("EItem");
    ASSERT_NE(edit, nullptr);
    echo = edit->echoMode();
    QTest::keyClicks(edit, "s3cret");
    shown = dialog->findChild<QLabel*>("LMsg")->text();
    if (const char* folder = std::getenv("TAVREL_SHOTS")) {
      EXPECT_TRUE(dialog->grab().save(QString::fromLocal8Bit(folder) + "/remote_password.png"));
    }
    QTest::keyClick(edit, Qt::Key_Return);
  });
  std::optional<std::string> item;
  w::PasswordPrompt(store, "Remote Control", "Password", "A password must be provided to remote control Bob",
                    [&](std::optional<std::string> typed) { item = std::move(typed); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return item.has_value(); }, 10000));
  EXPECT_EQ(item, "s3cret");
  EXPECT_EQ(echo, QLineEdit::Password);
  EXPECT_EQ(shown, "A password must be provided to remote control Bob");
}

}  // namespace
}  // namespace tavrel::e2e
