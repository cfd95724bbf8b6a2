// Remote administration without a network: the command-line split, the task names of a window
// list with the wildcard filter, the power action of a reboot, and the dialog's task list, Run
// history and saved settings on the offscreen platform.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QScreen>

#include <QComboBox>
#include <QTreeWidget>
#include <QTest>
#include <QApplication>
#include <QPointer>
#include <filesystem>

#include "client/collab/remote_admin.h"
#include "client/collab/remote_admin_dialog.h"
#include "client/core/form_storage.h"
#include "client/core/text_helpers.h"
#include "tests/support/accessible_names.h"
#include "ui_FAdmin.h"

namespace tavrel::client {
namespace {

TEST(RemoteAdminCommandLine, SplitsIntoFileAndArguments) {
  struct Case {
    std::string line, file, parameters;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {R"("/opt/My Tools/run me" -x)", "/opt/My Tools/run me", "-x", {"-x"}},
      {"notes.txt", "notes.txt", "", {}},
      {R"(prog "a b" c)", "prog", R"("a b" c)", {"a b", "c"}},
      {R"(prog  two  "")", "prog", R"( two  "")", {"two", ""}},
      {"", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ExtractFilename(c.line), c.file);
    EXPECT_EQ(ExtractParameters(c.line), c.parameters);
    EXPECT_EQ(SplitArguments(ExtractParameters(c.line)), c.arguments);
  }
  // What the confirmation shows is what will run.
  EXPECT_EQ(ShowCommand("/opt/My Tools/run me", {"-x", "a b", ""}), R"("/opt/My Tools/run me" -x "a b" "")");
}

TEST(RemoteAdminCommandLine, ExpandsVariablesOfTheReceiver) {
  ::setenv("TAVREL_ADMIN_TEST_DIR", "/tmp/admin dir", 1);
  const std::string line = "ls %TAVREL_ADMIN_TEST_DIR%";
  EXPECT_EQ(SplitArguments(WithEnv(ExtractParameters(line))), (std::vector<std::string>{"/tmp/admin", "dir"}));
  EXPECT_EQ(SplitArguments(WithEnv("\"" + ExtractParameters(line) + "\"")), (std::vector<std::string>{"/tmp/admin dir"}));
}

TEST(RemoteAdminCommandLine, LinksAreWebAddressesOnly) {
  struct Case {
    const char* line;
    const char* web;
  };
  const Case cases[] = {
      {"https://example.com/a b", "https://example.com/a%20b"},
      {"WWW.example.com", "http://www.example.com"},
      {"HTTP://example.com", "http://example.com"},
      {"/usr/bin/tool http://example.com", ""},
      {"file:///etc/passwd?x=http:", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WebLink(c.line), c.web) << c.line;
}

TEST(RemoteAdminTasks, WildcardFilterAndOrder) {
  struct Case {
    const char* pattern;
    const char* text;
    bool found;
  };
  const Case cases[] = {
      {"*", "anything", true},   {"", "anything", true},       {"fox", "Firefox Web", true},
      {"FIRE?OX", "firefox", true}, {"v#.#", "Editor v2.5", true}, {"v#.#", "Editor vX.5", false},
      {"a*c", "xxabbbcx", true}, {"abc", "ab", false},          {"?", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WildcardFind(c.pattern, c.text), c.found) << c.pattern << " in " << c.text;

  const std::vector<DesktopWindow> windows = {
      {1, "zeta", 0}, {2, "", 0}, {3, "Alpha; beta ;;Gamma", 0}, {4, "alpha", 0}, {5, std::string(300, 'x') + ";tail", 0}};
  EXPECT_EQ(TaskNames(windows, "*"),
            (std::vector<std::string>{"Alpha", "alpha", "beta", "Gamma", std::string(255, 'x'), "zeta"}));
  EXPECT_EQ(TaskNames(windows, ""), TaskNames(windows, "*"));
  EXPECT_EQ(TaskNames(windows, "a"), (std::vector<std::string>{"Alpha", "alpha", "beta", "Gamma", "zeta"}));
  EXPECT_TRUE(TaskNames(windows, "nothing").empty());
}

TEST(RemoteAdminReboot, PowerActionOfTheFlags) {
  struct Case {
    RebootChoice choice;
    PowerAction action;
  };
  const Case cases[] = {
      {{false, false, false, false}, PowerAction::kLogOff},  {{false, false, false, true}, PowerAction::kPowerOff},
      {{false, true, false, false}, PowerAction::kPowerOff}, {{true, false, true, true}, PowerAction::kReboot},
  };
  for (const Case& c : cases) EXPECT_EQ(RebootAction(c.choice), c.action);
}

namespace w = windows;

class AdminDialog : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_); }
  void TearDown() override { std::filesystem::remove_all(root_); }
  w::TFAdmin* Make() {
    w::AdminWiring wiring;
    wiring.store = &store_;
    return w::CreateAdmin(std::move(wiring));
  }
  static std::vector<std::vector<QString>> Rows(const w::TFAdmin& dialog) {
    std::vector<std::vector<QString>> rows;
    QTreeWidget* list = dialog.ui()->TProcess;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      QTreeWidgetItem* row = list->topLevelItem(i);
      rows.push_back({row->text(0), row->text(1), row->text(2)});
    }
    return rows;
  }
  std::string root_ = std::filesystem::temp_directory_path() / ("tavrel-admin-" + std::to_string(::getpid()));
  platform::SettingsStore store_{root_};
};

TEST_F(AdminDialog, TaskAnswersCountEachResponderOnceAndSortAsText) {
  w::TFAdmin* dialog = Make();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle(), "Remote Administration");
  EXPECT_EQ(dialog->size(), QSize(380, 445));
  EXPECT_EQ(dialog->ui()->PAdmin->currentWidget(), dialog->ui()->TTasks);
  // Its buttons carry pictures, and it opens inside the screen's free area.
  for (QAbstractButton* button : {static_cast<QAbstractButton*>(dialog->ui()->BReceipt),
                                  static_cast<QAbstractButton*>(dialog->ui()->BSearch),
                                  static_cast<QAbstractButton*>(dialog->ui()->BSend)})
    EXPECT_FALSE(button->icon().isNull()) << button->objectName().toStdString();
  EXPECT_TRUE(dialog->screen()->availableGeometry().contains(dialog->geometry())) << dialog->geometry().y();
  for (QWidget* page : {dialog->ui()->TTasks, dialog->ui()->TRun, dialog->ui()->TReboot}) {
    dialog->ui()->PAdmin->setCurrentWidget(page);
    EXPECT_EQ(test_support::UnnamedControls(*dialog), std::vector<std::string>{}) << page->objectName().toStdString();
  }
  dialog->ui()->PAdmin->setCurrentWidget(dialog->ui()->TTasks);
  dialog->AddTaskAnswer("Joanna", "UID-J", {"Editor", "Shell"});
  dialog->AddTaskAnswer("Joanna", "UID-J", {"Editor"});   // the same responder again
  dialog->AddTaskAnswer("Ann", "UID-A", {"Editor"});      // a name inside another's name
  EXPECT_EQ(Rows(*dialog), (std::vector<std::vector<QString>>{{"Editor", "2", "Joanna; Ann"}, {"Shell", "1", "Joanna"}}));
  const RecipientList none = dialog->SelectedTaskObjects();
  EXPECT_TRUE(none.empty());
  dialog->ui()->TProcess->topLevelItem(0)->setSelected(true);
  const RecipientList chosen = dialog->SelectedTaskObjects();
  ASSERT_EQ(chosen.size(), 1U);
  EXPECT_EQ(chosen[0].display, "Joanna; Ann");
  EXPECT_EQ(chosen[0].objects, (std::vector<std::string>{"UID-J", "UID-A"}));

  // Counts are text: 10 sorts between 1 and 2.
  for (int i = 0; i < 10; ++i) dialog->AddTaskAnswer("U" + std::to_string(i), "UID-" + std::to_string(i), {"Many"});
  dialog->ui()->TProcess->sortByColumn(1, Qt::AscendingOrder);
  std::vector<QString> counts;
  for (const auto& row : Rows(*dialog)) counts.push_back(row[1]);
  EXPECT_EQ(counts, (std::vector<QString>{"1", "10", "2"}));

  // Enter in the filter searches again (emptying the list) and sends no command.
  QPointer<w::TFAdmin> open(dialog);
  dialog->show();
  dialog->ui()->ESearch->setFocus();
  QTest::keyClick(dialog->ui()->ESearch, Qt::Key_Return);
  QApplication::processEvents();
  ASSERT_FALSE(open.isNull()) << "the dialog sent and closed";
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->ui()->TProcess->topLevelItemCount(), 0);
  dialog->close();
}

TEST_F(AdminDialog, RunHistoryKeepsFifteenAndSettingsComeBack) {
  {
    w::TFAdmin* dialog = Make();
    ASSERT_NE(dialog, nullptr);
    QComboBox* run = dialog->ui()->CRun;
    // The same line twice stays twice; sixteen sends drop the first one.
    w::AddRecentCommand(*run, "twice");
    w::AddRecentCommand(*run, "twice");
    EXPECT_EQ(run->count(), 2);
    run->clear();
    for (int i = 1; i <= 16; ++i) w::AddRecentCommand(*run, QString("cmd %1").arg(i == 2 ? 1 : i));
    dialog->ui()->RRestart->setChecked(true);
    dialog->ui()->CForce->setChecked(true);
    dialog->close();
  }
  w::TFAdmin* again = Make();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->ui()->RRestart->isChecked());
  EXPECT_FALSE(again->ui()->RShutdown->isChecked());
  EXPECT_TRUE(again->ui()->CForce->isChecked());
  EXPECT_FALSE(again->ui()->CPowerOff->isChecked());
  ASSERT_EQ(again->ui()->CRun->count(), 15);
  EXPECT_EQ(again->ui()->CRun->itemText(0), "cmd 16");
  EXPECT_EQ(again->ui()->CRun->itemText(14), "cmd 1");
  EXPECT_EQ(again->ui()->CRun->itemText(13), "cmd 3");
  again->close();
}

}  // namespace
}  // namespace tavrel::client
