// The real main window on the offscreen platform: its controls against the tag table, the page
// tree, the list editors, dependent controls, the one-time notice, and opening, saving,
// importing and exporting through its buttons and menu with the dialogs answered by the test.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <map>

#include "client/core/settings_block_area.h"
#include "client/core/settings_tags.h"
#include "controlpanel/core/settings_stream.h"
#include "controlpanel/window/dialogs.h"
#include "controlpanel/window/main_window.h"
#include "controlpanel/window/page_layout.h"
#include "panel_fixture.h"
#include "platform/settings_store.h"
#include "protocol/string_cipher.h"
#include "tests/support/accessible_names.h"
#include "ui_main_window.h"

namespace tavrel::controlpanel {
namespace {

using client::TagKind;
using testing::ClientImage;
using testing::ReadAll;
using testing::WriteAll;

// The fixture builds one shown main window per test, with every dialog replaced by a scripted
// answer. XDG_CONFIG_HOME is pointed at the test's folder before the window is built, so what the
// window stores per user stays inside that folder.
class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() {
    ::setenv("XDG_CONFIG_HOME", dir_.File("config").c_str(), 1);
    window_ = std::make_unique<MainWindow>(log_);
    MainWindow::Answers answers;
    // File choices come from the files_ queue in order, and each dialog title is recorded. An
    // empty queue answers nullopt, as a cancelled dialog would.
    answers.file = [this](std::string_view title) -> std::optional<std::string> {
      titles_.emplace_back(title);
      if (files_.empty()) return std::nullopt;
      auto f = files_.front();
      files_.erase(files_.begin());
      return f;
    };
    // Each prompt is recorded as "caption|text", and the answer comes from the typed_ queue. An
    // empty queue or a nullopt entry cancels the prompt.
    answers.prompt = [this](std::string_view caption, std::string_view text) -> std::optional<std::string> {
      prompts_.emplace_back(std::string(caption) + "|" + std::string(text));
      if (typed_.empty()) return std::nullopt;
      auto t = typed_.front();
      typed_.erase(typed_.begin());
      return t;
    };
    // Every confirm question is recorded and answered with 1; in the file handling test that
    // answer stops a retry.
    answers.confirm = [this](std::string_view text) {
      confirms_.emplace_back(text);
      return 1;
    };
    answers.message = [this](std::string_view text) { messages_.emplace_back(text); };
    window_->SetAnswers(std::move(answers));
    window_->show();
  }
  std::string Client(const std::string& name, const Bytes& block = {}) {
    return testing::WriteClient(dir_.File(name), block);
  }
  // A missing child is flagged as a test failure but still returns nullptr, so callers that go on
  // to use it must assert first.
  template <typename W>
  W* Find(const char* name) {
    auto* w = window_->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Click(const char* name) { QTest::mouseClick(Find<QPushButton>(name), Qt::LeftButton); }

  tavrel::testing::TempDir dir_;
  LogWriter log_{dir_.File("TavrelCp.log"), "Tavrel (3.5.0.1): "};
  std::unique_ptr<MainWindow> window_;
  std::vector<std::optional<std::string>> files_, typed_;
  std::vector<std::string> titles_, prompts_, confirms_, messages_;
};

// For every row of the tag table, the named control exists, its widget type matches the kind, and
// a radio button starts checked exactly when the row says so. Codes are password fields.
TEST_F(MainWindowTest, EveryTagHasItsControlOnItsPage) {
  for (const auto& row : client::SettingsTags()) {
    QWidget* w = window_->findChild<QWidget*>(QString::fromUtf8(row.control.data(), row.control.size()));
    ASSERT_NE(w, nullptr) << row.control;
    switch (row.kind) {
      case TagKind::kCheck: EXPECT_NE(qobject_cast<QCheckBox*>(w), nullptr) << row.control; break;
      case TagKind::kRadio:
        ASSERT_NE(qobject_cast<QRadioButton*>(w), nullptr) << row.control;
        EXPECT_EQ(qobject_cast<QRadioButton*>(w)->isChecked(), row.on) << row.control;
        break;
      case TagKind::kText: EXPECT_NE(qobject_cast<QLineEdit*>(w), nullptr) << row.control; break;
      case TagKind::kCode:
        ASSERT_NE(qobject_cast<QLineEdit*>(w), nullptr) << row.control;
        EXPECT_EQ(qobject_cast<QLineEdit*>(w)->echoMode(), QLineEdit::Password);
        break;
      case TagKind::kList: EXPECT_NE(qobject_cast<QComboBox*>(w), nullptr) << row.control; break;
    }
    // The control's page is found by walking up its parents to the first widget that carries a
    // "node" property, which must equal the row's page.
    QWidget* page = w;
    while (page != nullptr && !page->property("node").isValid()) page = page->parentWidget();
    ASSERT_NE(page, nullptr) << row.control;
    EXPECT_EQ(page->property("node").toString().toStdString(), row.page) << row.control;
  }
  // These two fields start with these values before any file is opened.
  EXPECT_EQ(Find<QLineEdit>("EMultiAddr")->text(), "230.45.45.1");
  EXPECT_EQ(Find<QLineEdit>("EMultiTTL")->text(), "7");
}

// With no file open, the file actions stay disabled. The tree holds one node per page layout in 11
// top-level branches, the first with 7 children.
TEST_F(MainWindowTest, StartsOnTheGeneralPageWithFileActionsOffAndTheTreeShowsEachPage) {
  auto& ui = window_->ui();
  EXPECT_EQ(window_->windowTitle(), "Tavrel Control Panel");
  EXPECT_FALSE(ui.BSave->isEnabled());
  EXPECT_FALSE(ui.MMSave->isEnabled() || ui.MMImport->isEnabled() || ui.MMExport->isEnabled());
  EXPECT_EQ(ui.PPage->currentIndex(), 0);
  EXPECT_EQ(ui.TPage->topLevelItemCount(), 11);
  std::vector<std::string> nodes;
  for (QTreeWidgetItemIterator it(ui.TPage); *it; ++it) nodes.push_back((*it)->text(0).toStdString());
  ASSERT_EQ(nodes.size(), PageLayouts().size());
  EXPECT_EQ(nodes[8], "Features - Send");
  EXPECT_EQ(ui.TPage->topLevelItem(0)->childCount(), 7);
  QTreeWidgetItem* security = ui.TPage->topLevelItem(10);
  // Selecting the last top-level node shows stack index 26, and pressing Up moves to index 25; the
  // stack follows the tree's current item.
  ui.TPage->setCurrentItem(security);
  EXPECT_EQ(ui.PPage->currentIndex(), 26);
  ui.TPage->setFocus();
  QTest::keyClick(ui.TPage, Qt::Key_Up);
  EXPECT_EQ(ui.PPage->currentIndex(), 25);
}

TEST_F(MainWindowTest, ListEditorsAddDeleteAndEditOnlyTheSelectedEntry) {
  auto* list = Find<QComboBox>("CWorkgroups");
  // An empty string typed at the prompt still adds an entry; only nullopt cancels.
  typed_ = {std::string()};
  Click("BWorkgroupsAdd");
  ASSERT_EQ(list->count(), 1);  // an empty entry
  EXPECT_EQ(list->itemText(0), "");
  EXPECT_EQ(prompts_.back(), "Add Workgroup|");
  typed_ = {"SALES", std::nullopt};
  Click("BWorkgroupsAdd");
  Click("BWorkgroupsAdd");  // cancelled
  ASSERT_EQ(list->count(), 2);
  list->setCurrentIndex(1);
  typed_ = {"ADMIN"};
  // Editing asks with the selected entry's text and replaces only that entry. The selection then
  // returns to index 0.
  Click("BWorkgroupsEdit");
  EXPECT_EQ(prompts_.back(), "Edit Workgroup|SALES");
  EXPECT_EQ(window_->Items("CWorkgroups"), (std::vector<std::string>{"", "ADMIN"}));
  EXPECT_EQ(list->currentIndex(), 0);

  // With nothing selected, edit and delete do nothing and do not prompt.
  list->setCurrentIndex(-1);
  const auto asked = prompts_.size();
  Click("BWorkgroupsEdit");
  Click("BWorkgroupsDelete");
  EXPECT_EQ(prompts_.size(), asked);
  EXPECT_EQ(list->count(), 2);
  list->setCurrentIndex(1);
  Click("BWorkgroupsDelete");
  EXPECT_EQ(window_->Items("CWorkgroups"), std::vector<std::string>{""});
}

// Turning a switch off disables the controls that depend on it but keeps their values.
TEST_F(MainWindowTest, SwitchesEnableTheirControlsWithoutChangingTheirValues) {
  window_->SetText("EDomainNames", "CORP;LAB");
  window_->SetChecked("RIdentityDomain", true);
  Find<QCheckBox>("CDomainEnable")->setChecked(true);
  EXPECT_TRUE(Find<QLineEdit>("EDomainNames")->isEnabled());
  Find<QCheckBox>("CDomainEnable")->setChecked(false);
  for (const char* name : {"CDomainInclude", "EDomainNames", "EDomainDefaultServer", "EDomainTop", "CDirectoryDomain",
                           "RIdentityDomain"})
    EXPECT_FALSE(window_->Control(name)->isEnabled()) << name;
  EXPECT_TRUE(window_->Control("RIdentityADSI")->isEnabled() == Find<QCheckBox>("CADSIEnable")->isChecked());
  // Their values still go into the block.
  bool names = false, identity = false;
  // Even while disabled, the domain names and the identity choice are still written into the
  // block, found there by their tags.
  const Bytes block = sCreateStream(*window_, false);
  for (const auto& item : client::ReadSettingsItems(block).items) {
    names |= item.tag == 806 && item.value == "CORP;LAB";
    identity |= item.tag == 1606;
  }
  EXPECT_TRUE(names && identity);

  // The Advanced Protocol sub-pages follow their buttons.
  window_->ShowPage(25);
  auto* pip = Find<QStackedWidget>("PIP");
  // The two radio buttons choose which page of the PIP stack is shown: 1 for multicasting, 0 for
  // the default.
  QTest::mouseClick(Find<QRadioButton>("RAdvancedMulticasting"), Qt::LeftButton);
  EXPECT_EQ(pip->currentIndex(), 1);
  QTest::mouseClick(Find<QRadioButton>("RAdvancedDefault"), Qt::LeftButton);
  EXPECT_EQ(pip->currentIndex(), 0);
}

// Giving focus to a page control twice with no file open yields the notice only once.
TEST_F(MainWindowTest, TheOpenFirstNoticeComesOnlyOnce) {
  window_->activateWindow();
  window_->ShowPage(1);
  Find<QCheckBox>("CExit")->setFocus();
  QApplication::processEvents();
  window_->ui().TPage->setFocus();
  Find<QCheckBox>("CExit")->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(messages_, std::vector<std::string>{
                           "You must first open the Tavrel client application within the Tavrel control panel before "
                           "making changes."});
}

// With no argument, the open button asks for a file and then enables saving, import and export,
// and shows the path in the title.
TEST_F(MainWindowTest, OpenEditSaveExportAndImportThroughTheWindow) {
  const std::string client = Client("Tavrel");
  files_ = {client};
  Click("BOpen");
  EXPECT_EQ(titles_.back(), "Open Tavrel Application File");
  auto& ui = window_->ui();
  ASSERT_TRUE(ui.BSave->isEnabled());
  EXPECT_TRUE(ui.MMImport->isEnabled() && ui.MMExport->isEnabled());
  EXPECT_EQ(window_->windowTitle().toStdString(), "Tavrel Control Panel (" + client + ")");
  window_->ShowPage(1);
  Find<QCheckBox>("CExit")->setFocus();
  QApplication::processEvents();
  EXPECT_TRUE(messages_.empty());  // no notice once a file is open
  auto* recent = window_->findChild<QAction*>("MMLast1");
  ASSERT_NE(recent, nullptr);

  Find<QCheckBox>("CRestrictTray")->setChecked(true);
  Find<QLineEdit>("ESecurityGlobal")->setText("Gate");
  window_->AddItem("CStatus", "At the desk");
  // The status bar is empty before the save, so the message checked below can only come from this
  // save.
  EXPECT_TRUE(window_->statusBar()->currentMessage().isEmpty());
  Click("BSave");
  EXPECT_TRUE(confirms_.empty());
  EXPECT_EQ(cDecryptString(GetGlobalCode(sReadStreamExe(client))), "Gate");
  // The save is seen: the status bar names the file written.
  EXPECT_TRUE(window_->statusBar()->currentMessage().startsWith(QString::fromStdString("Saved " + client + " at ")))
      << window_->statusBar()->currentMessage().toStdString();

  // The name "policy" gets ".tcs" added on export.
  files_ = {dir_.File("policy")};
  ui.MMExport->trigger();
  EXPECT_EQ(titles_.back(), "Export Tavrel Settings File");
  ASSERT_FALSE(ReadAll(dir_.File("policy.tcs")).empty());

  // Reopen through the recent list: the code is asked for, and a wrong one asks again.
  typed_ = {"gate", "Gate"};
  // Reopening the protected file from the recent menu asks for its code. The wrong letter case
  // asks a second time, and the right code loads the settings just saved.
  recent->trigger();
  EXPECT_EQ(prompts_.size(), 2u);
  EXPECT_EQ(prompts_.front(), "Security Code|");
  EXPECT_TRUE(Find<QCheckBox>("CRestrictTray")->isChecked());
  EXPECT_EQ(window_->Items("CStatus"), std::vector<std::string>{"At the desk"});
  EXPECT_EQ(Find<QComboBox>("CStatus")->currentIndex(), 0);

  Find<QCheckBox>("CRestrictTray")->setChecked(false);
  files_ = {dir_.File("policy.tcs")};
  // The import restores the checkbox and leaves the security code as it was, since exports carry
  // no codes.
  ui.MMImport->trigger();
  EXPECT_TRUE(Find<QCheckBox>("CRestrictTray")->isChecked());
  EXPECT_EQ(Find<QLineEdit>("ESecurityGlobal")->text(), "Gate");

  // A refused file leaves nothing armed on the file before it.
  const std::string other = dir_.File("notes.txt");
  WriteAll(other, "plain text");
  files_ = {other};
  // After a refused open, the form is cleared and both the save button and the save menu write
  // nothing to the file opened before.
  ui.MMOpen->trigger();
  EXPECT_EQ(messages_.back(), "The selected file is not an Tavrel application.");
  EXPECT_FALSE(ui.BSave->isEnabled());
  EXPECT_FALSE(Find<QCheckBox>("CRestrictTray")->isChecked());
  const std::string before = ReadAll(client);
  window_->statusBar()->clearMessage();
  Click("BSave");
  ui.MMSave->trigger();
  EXPECT_EQ(ReadAll(client), before);
  EXPECT_TRUE(window_->statusBar()->currentMessage().isEmpty());
}

// The real open dialog names its filter as the administrator reads it.
TEST_F(MainWindowTest, TheOpenDialogsFilterReadsTavrelApplication) {
  // Empty answers make the window show its real file dialog. The zero-delay timer fires inside
  // that dialog's own event loop, reads the filters and then rejects the dialog.
  window_->SetAnswers({});
  QStringList filters;
  QString shown;
  QTimer::singleShot(0, window_.get(), [&] {
    auto* dialog = window_->findChild<QFileDialog*>("FileDialog");
    ASSERT_NE(dialog, nullptr);
    filters = dialog->nameFilters();
    auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
    if (types != nullptr) shown = types->currentText();
    dialog->reject();
  });
  Click("BOpen");
  EXPECT_EQ(shown, "Tavrel Application");
  ASSERT_FALSE(filters.isEmpty());
  EXPECT_EQ(filters.front(), "Tavrel Application (Tavrel TavrelHeadless *.exe)");
}

// Every control is moved away from its default before exporting. Check boxes are turned on, and
// texts and lists get values built from the tag number.
TEST_F(MainWindowTest, ExportThenImportRoundTripsEveryControlButTheSecurityCodes) {
  window_->files().sOpenProgram(Client("Tavrel"));
  // Everything away from the design: every box on, the last button of every group, texts, lists.
  std::map<std::string, std::string_view> last_of_group;
  for (const auto& row : client::SettingsTags()) {
    const std::string tag = std::to_string(row.tag);
    switch (row.kind) {
      case TagKind::kCheck: window_->SetChecked(row.control, true); break;
      // Keying by page and group and overwriting each time leaves the last radio button listed in
      // each group, which is then checked.
      case TagKind::kRadio: last_of_group[std::string(row.page) + "/" + std::string(row.group)] = row.control; break;
      case TagKind::kText:
      case TagKind::kCode: window_->SetText(row.control, "t" + tag); break;
      case TagKind::kList:
        window_->AddItem(row.control, "a" + tag);
        window_->AddItem(row.control, "b" + tag);
        break;
    }
  }
  for (const auto& [group, control] : last_of_group) window_->SetChecked(control, true);
  files_ = {dir_.File("all.tcs")};
  window_->ui().MMExport->trigger();

  // A second window with no program open gets its import enabled by hand. Its own security code
  // must survive the import, while every other control must match the first window.
  MainWindow other(log_);
  MainWindow::Answers answers;
  answers.file = [&](std::string_view) -> std::optional<std::string> { return dir_.File("all.tcs"); };
  other.SetAnswers(answers);
  other.SetText("ESecurityGlobal", "own");
  other.ui().MMImport->setEnabled(true);
  other.ui().MMImport->trigger();
  for (const auto& row : client::SettingsTags()) {
    if (client::IsSecurityTag(row.tag)) continue;
    switch (row.kind) {
      case TagKind::kCheck:
      case TagKind::kRadio: EXPECT_EQ(other.Checked(row.control), window_->Checked(row.control)) << row.control; break;
      case TagKind::kText:
      case TagKind::kCode: EXPECT_EQ(other.Text(row.control), window_->Text(row.control)) << row.control; break;
      case TagKind::kList: EXPECT_EQ(other.Items(row.control), window_->Items(row.control)) << row.control; break;
    }
  }
  EXPECT_EQ(other.Text("ESecurityGlobal"), "own");
  EXPECT_EQ(other.Text("ESecurityLink"), "");
  EXPECT_FALSE(other.Checked("CSecurityGlobalRequire"));
}

// Every control of the window's pages and of its prompt, question and message has a name a
// screen reader can say. Each page is shown in turn, since only shown controls are reachable;
// each dialog is read while it waits for its answer, opened by the window as it opens it.
TEST_F(MainWindowTest, EveryControlOfThePagesAndDialogsHasAName) {
  using test_support::Controls;
  using test_support::UnnamedControls;
  using Unnamed = std::vector<std::string>;
  // Each page is shown in turn, since only controls on a shown page count as reachable.
  for (int page = 0; page < window_->PageCount(); ++page) {
    window_->ShowPage(page);
    EXPECT_EQ(UnnamedControls(*window_), Unnamed{}) << window_->ui().TPage->currentItem()->text(0).toStdString();
  }
  // The Advanced Protocol page's other sub-page.
  window_->ShowPage(25);
  QTest::mouseClick(Find<QRadioButton>("RAdvancedMulticasting"), Qt::LeftButton);
  EXPECT_EQ(UnnamedControls(*window_), Unnamed{}) << "Multicasting";
  EXPECT_EQ(UnnamedControls(*window_, Controls::kInputs), Unnamed{});
  // A field with a label beside it is named by the label, the others in the page's words.
  const std::pair<const char*, const char*> spoken[] = {
      {"ESecurityGlobal", "Code:"}, {"EMultiTTL", "Traverse:"}, {"CWorkgroups", "Workgroups"}, {"CIP", "IP subnets"},
      {"RSendMessageDisabled", "Message: Disabled"}, {"RReceiveMessageDefault", "Message: Default"}};
  // The names a screen reader would speak come from the accessibility interface, as a reader would
  // query them.
  for (const auto& [control, name] : spoken)
    EXPECT_EQ(QAccessible::queryAccessibleInterface(window_->Control(control))->text(QAccessible::Name).toStdString(), name)
        << control;

  // The notice the window gives when the page area first takes the focus is answered here:
  // else it could come up in place of the first dialog below, whenever the window turns active.
  window_->activateWindow();
  // The window must be active before focus is moved. Then the test waits for the notice, so it
  // cannot later turn up in place of one of the dialogs below.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  Find<QRadioButton>("RAdvancedMulticasting")->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !messages_.empty(); }));
  // Empty answers make the window open its real dialogs from here on.
  window_->SetAnswers({});
  const struct {
    const char* dialog;
    std::function<void()> open;
    const char* field = "";  // the prompt's field, named by the prompt's title
    bool box = false;        // a box: titled after the program, as big as its content
  } dialogs[] = {
      {"TFEdit", [&] { QTest::mouseClick(Find<QPushButton>("BWorkgroupsAdd"), Qt::LeftButton); }, "Workgroup"},
      {"TFEdit", [&] { window_->AskGlobalCode(); }, "Code"},
      {"TFConfirm", [&] { window_->Confirm("Save the changes?"); }, "", true},
      {"TFMsg", [&] { window_->Message("The selected file is not an Tavrel application."); }, "", true},
  };
  for (const auto& row : dialogs) {
    std::string seen, field, title;
    bool fixed = false;
    // "not read" is kept if the timer never finds the dialog, so a dialog that never shows fails
    // the test and does not pass as empty.
    Unnamed reachable{"not read"}, inputs{"not read"};
    QTimer read;
    // The timer fires every 10 ms inside the dialog's modal loop. Once a visible modal QDialog is
    // active, it records the dialog's name, title, size, field and unnamed controls, then rejects
    // it so that `open` returns.
    QObject::connect(&read, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || !dialog->isVisible()) return;
      seen = dialog->objectName().toStdString();
      title = dialog->windowTitle().toStdString();
      // Equal minimum and maximum sizes mean a fixed size, which gets no resize handle.
      fixed = dialog->minimumSize() == dialog->maximumSize();
      if (auto* edit = dialog->findChild<QLineEdit*>("EItem")) field = edit->accessibleName().toStdString();
      reachable = UnnamedControls(*dialog);
      inputs = UnnamedControls(*dialog, Controls::kInputs);
      dialog->reject();
    });
    read.start(10);
    row.open();
    EXPECT_EQ(seen, row.dialog);
    EXPECT_EQ(field, row.field) << row.dialog;
    EXPECT_EQ(reachable, Unnamed{}) << row.dialog;
    EXPECT_EQ(inputs, Unnamed{}) << row.dialog;
    if (row.box) {
      EXPECT_EQ(title, "Tavrel Control Panel") << row.dialog;
      EXPECT_TRUE(fixed) << row.dialog << ": the window manager would give it a resize handle";
    }
  }
}

// Closing the window stores its position and the recent list, and a new window built after it
// reads both back, newest file first.
TEST_F(MainWindowTest, PositionAndRecentFilesComeBackAtTheNextStart) {
  const std::string a = Client("a");
  const std::string b = Client("b");
  window_->files().sOpenProgram(a);
  window_->files().sOpenProgram(b);
  window_->move(8, 0);
  const QPoint at = window_->pos();
  window_->close();
  MainWindow again(log_);
  EXPECT_EQ(again.files().recent(), (std::vector<std::string>{b, a}));
  auto* first = again.findChild<QAction*>("MMLast1");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->text().endsWith(QString::fromStdString(b)));
  EXPECT_EQ(again.pos(), at);
}

// A place saved on a larger screen: on this 800x600 one the window and the edit box come back
// whole, with the window's Open, Save and Exit in sight (not below a part that scrolls).
TEST_F(MainWindowTest, WindowsSavedOnALargerScreenComeBackWhollyOnThisOne) {
  // The assertion holds the test to a screen no taller than 600 pixels.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_LE(area.height(), 600);
  // Both the main window and the edit box are given positions far off this screen before the new
  // window is built.
  window_->move(1500, 1100);
  window_->close();
  platform::SettingsStore::ForScope(platform::SettingsScope::kUser)
      .WriteInteger("Software\\Corvane\\Tavrel\\FEdit", "Left", 1500);
  platform::SettingsStore::ForScope(platform::SettingsScope::kUser)
      .WriteInteger("Software\\Corvane\\Tavrel\\FEdit", "Top", 1100);
  MainWindow again(log_);
  again.show();
  TFEdit edit(&again);
  // Each window's whole rectangle must lie inside the screen's available area.
  for (QWidget* w : std::initializer_list<QWidget*>{&again, &edit}) {
    EXPECT_TRUE(area.contains(QRect(w->pos(), w->size()))) << w->objectName().toStdString() << " at " << w->x() << ","
                                                          << w->y() << " " << w->width() << "x" << w->height();
  }
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
  for (const char* name : {"BOpen", "BSave", "BExit"}) {
    auto* button = again.findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    // A visible region whose bounding box equals the whole rectangle means no part of the button
    // is clipped.
    EXPECT_EQ(button->visibleRegion().boundingRect(), button->rect()) << name;
    EXPECT_TRUE(again.rect().contains(QRect(button->mapTo(&again, QPoint()), button->size()))) << name;
  }
}

// On this 800x600 screen every caption, label and paragraph of every page shows whole: its text
// inside the part of the page in sight, a paragraph as tall as its lines.
TEST_F(MainWindowTest, EveryTextOfEveryPageShowsWholeOnThisScreen) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  std::vector<std::string> cut;
  const auto look = [&](const QString& page) {
    auto* area = qobject_cast<QScrollArea*>(window_->ui().PPage->currentWidget());
    ASSERT_NE(area, nullptr);
    // Only the viewport's width is in sight; anything past it would have to be scrolled to.
    const int in_sight = area->viewport()->width();
    for (QWidget* w : area->widget()->findChildren<QWidget*>()) {
      QString text;
      // A widget's wanted width is its size hint, unless it is a wrapped paragraph.
      int wants = w->sizeHint().width();
      if (auto* label = qobject_cast<QLabel*>(w)) {
        text = label->text();
        // A paragraph's lines, wrapped at its width, in its height and in sight.
        if (label->wordWrap()) {
          const QMargins m = label->contentsMargins();
          // The text is wrapped at the label's inner width inside a very tall box, so the height
          // never limits it and only its widest line is measured.
          const QRect lines = label->fontMetrics().boundingRect(QRect(0, 0, label->width() - m.left() - m.right(), 1 << 20),
                                                                Qt::TextWordWrap, label->text());
          // A label shorter than its height-for-width hides lines. It then wants 1<<20 pixels, so
          // it is always reported as cut.
          wants = label->height() >= label->heightForWidth(label->width()) ? lines.width() + m.left() + m.right() : 1 << 20;
        }
      } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        text = button->text();
      }
      if (text.isEmpty() || !w->isVisibleTo(area)) continue;
      const int x = w->mapTo(area->viewport(), QPoint(0, 0)).x();
      // The part in sight is the widget's width, capped at the viewport's right edge. For example,
      // with a viewport 600 wide, a label at x 500 and 150 wide shows 100 pixels.
      const int shows = std::min(w->width(), in_sight - x);
      if (shows < wants)
        cut.push_back(page.toStdString() + ": \"" + text.toStdString() + "\" shows " + std::to_string(shows) + " of " +
                      std::to_string(wants) + " pixels");
    }
  };
  // Only the pending layouts are run, no other event: the page is measured as it is laid out.
  const auto lay_out = [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest); };
  for (int page = 0; page < window_->PageCount(); ++page) {
    window_->ShowPage(page);
    // Running only the queued layout requests sizes the page without letting other events run
    // first.
    lay_out();
    look(window_->ui().TPage->currentItem()->text(0));
  }
  // The other sub-page of the Advanced Protocol page is measured as well.
  window_->ShowPage(25);
  QTest::mouseClick(Find<QRadioButton>("RAdvancedMulticasting"), Qt::LeftButton);
  lay_out();
  look(QStringLiteral("Multicasting"));
  EXPECT_EQ(cut, std::vector<std::string>{});
}

// The boxes' pictures have as many pixels as the screen shows (twice the scale under
// controlpanel_pictures_at_twice_the_scale).
TEST_F(MainWindowTest, TheBoxesPicturesAreSharpAtTheScreensScale) {
  // The picture of each box must have at least as many pixels per point as the box's screen uses,
  // so it is not scaled up.
  TFConfirm confirm(window_.get());
  TFMsg message(window_.get());
  for (QDialog* box : std::initializer_list<QDialog*>{&confirm, &message}) {
    const auto* picture = box->findChild<QLabel*>("IPicture");
    ASSERT_NE(picture, nullptr);
    EXPECT_GE(picture->pixmap().devicePixelRatio(), box->devicePixelRatioF()) << box->objectName().toStdString();
  }
}

}  // namespace
}  // namespace tavrel::controlpanel

// Writes a single 800x600 screen at 96 dpi and picks the offscreen platform with that file. The
// variable must be set before the QApplication is created, because the platform is chosen when it
// is constructed.
int main(int argc, char** argv) {
  // The smallest screen the windows are made for.
  const tavrel::testing::TempDir screens;
  const std::string config = screens.File("screens.json");
  tavrel::controlpanel::testing::WriteAll(config, R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 800, "height": 600,
                                        "logicalDpiX": 96, "logicalDpiY": 96}]})");
  ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
