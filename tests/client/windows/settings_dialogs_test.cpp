// The settings dialogs on the offscreen platform over a real client runtime, its settings
// files and its SQLite location table: the options dialog (a copy that only OK commits, the
// policy's pages and locks, the notices), the advanced protocol dialog, the location dialogs and
// the personal status and auto-reply lists. Questions are answered from the runtime's script.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QLabel>
#include <QWindow>
#include <QComboBox>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QScreen>
#include <QTabBar>
#include <QUdpSocket>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "client/core/form_storage.h"
#include "client/core/headless_runtime.h"
#include "client/core/idle_source.h"
#include "client/windows/location_dialogs.h"
#include "client/windows/options_dialog.h"
#include "client/windows/personal_lists.h"
#include "client/windows/protocol_dialog.h"
#include "client/windows/qt_windows.h"
#include "client/windows/runtime_dialogs.h"
#include "client/windows/shortcuts_pane.h"
#include "client/core/shortcut_table.h"
#include "protocol/unique_id.h"
#include "private_runtime.h"
#include "tests/support/accessible_names.h"
#include <QFontDialog>
#include <QAction>
#include <QMenu>
#include "temp_dir.h"
#include "ui_FLoc.h"
#include "ui_FLocProp.h"
#include "ui_FLocRAS.h"
#include "ui_FOptions.h"
#include "ui_FProtocol.h"

namespace tavrel::client::windows {
namespace {

// The whole file is read in binary mode, so its bytes come back untranslated for substring checks.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A dialog that frees itself is gone once its close has run.
bool Closed(const QPointer<QWidget>& dialog) {
  // The QPointer turns null once the deferred delete has run; the wait is limited to 5 seconds.
  return QTest::qWaitFor([&] { return dialog.isNull(); }, 5000);
}

class SettingsDialogs : public ::testing::Test {
 protected:
  SettingsDialogs() {
    rt_ = std::make_unique<ClientRuntime>(PrivateRuntimeOptions(dir_));
    // The first run writes the defaults.
    rt_->settings().OptOpen();
    // OptOpen and OptClose bracket the save of the defaults. The dialogs and StoredOptions then
    // start from them, for example CSplash.Checked=1, which the first test asserts.
    rt_->windows().SaveOptions(*rt_->settings().options_form());
    rt_->settings().OptClose();
  }
  ~SettingsDialogs() override {
    // A dialog closed but not yet freed goes before the runtime it holds, not in the next test.
    std::vector<QPointer<QWidget>> left;
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (qobject_cast<TFOptions*>(window) != nullptr || qobject_cast<TFProtocol*>(window) != nullptr)
        left.emplace_back(window);
    }
    for (const QPointer<QWidget>& window : left) delete window.data();
    const std::string log = ReadAll(dir_.File("program") + "/Tavrel.log");
    // Any "Exception: [" line that the runtime logged during the test fails it.
    EXPECT_EQ(log.find("Exception: ["), std::string::npos) << log;
  }

  HeadlessWindows& prompts() { return rt_->windows(); }
  // Every stored option as text, the two hot keys included.
  std::string StoredOptions() {
    // A fresh form is restored from the store, so the text shows what was saved, not what a dialog
    // holds.
    FormControls form(OptionsFormDesign());
    RestoreForm(rt_->store(), form);
    std::string out;
    for (const std::string& name : form.design().saved) {
      // Each saved name has the form "Control.Property", and each is expected to split into those
      // two parts.
      const auto parts = SplitValueName(name);
      const std::string& control = parts->first;
      const std::string& property = parts->second;
      out += name + "=";
      if (property == kChecked) out += form.Checked(control) ? "1" : "0";
      if (property == kText) out += form.Text(control);
      if (property == kTag) out += std::to_string(form.Tag(control));
      if (property == kFont) out += form.Font(control);
      // List values are joined with a "|" after each item. For every other property the loop runs
      // over an empty list and adds nothing.
      for (const std::string& item : property == kItems ? form.Items(control) : std::vector<std::string>{}) out += item + "|";
      out += "\n";
    }
    // The hot keys are kept as values of their own, outside the form's saved names, so they are
    // added separately.
    const std::string key = FormKey("FOptions");
    return out + "HotKey=" + rt_->store().ReadText(key, "HotKey").value_or("") +
           "\nHotKeyDirectory=" + rt_->store().ReadText(key, "HotKeyDirectory").value_or("");
  }
  std::string OptionsFile() { return rt_->store().FilePath(rt_->settings().SettingsKey("FOptions")); }
  TFOptions* Options() {
    // Each call makes a new dialog with the fixture's hooks_, so tests set the hooks before
    // calling Options.
    auto* dialog = new TFOptions(*rt_, prompts(), hooks_);
    dialog->show();
    return dialog;
  }
  int Notices(std::string_view text) {
    const std::string call = "TFMsg.Execute \"" + std::string(text) + "\"";
    // Only calls with exactly this text are counted, so a notice with any other wording is
    // ignored.
    return static_cast<int>(std::count(prompts().calls().begin(), prompts().calls().end(), call));
  }

  tavrel::testing::TempDir dir_;
  std::unique_ptr<ClientRuntime> rt_;
  OptionsHooks hooks_;
};

// Every kind of control: check box, radio group, edit, list, chosen index, hot key, secret.
void EditEveryKind(TFOptions& d) {
  Ui::FOptions& ui = d.ui();
  ui.CSplash->setChecked(false);
  ui.RCloseExit->setChecked(true);
  ui.EEMail->setText(QStringLiteral("anna@example.org"));
  // Index 2 is the entry that the commit stores as "Remote Control".
  ui.CDefault->setCurrentIndex(2);
  ui.EHotKeyProgram->setKeySequence(QKeySequence(QStringLiteral("Ctrl+Shift+PgDown")));
  ui.ERemoteClient->setText(QStringLiteral("s3cret-pass"));
  ui.EStatusAway->setText(QStringLiteral("soon"));
  // "x5" is no number, so the commit stores 10.
  ui.EBalloonSeconds->setText(QStringLiteral("x5"));
  // The workgroup Add prompt takes one scripted answer, so callers push "SALES" before each use.
  QTest::mouseClick(ui.BWorkgroupAdd, Qt::LeftButton);
}

TEST_F(SettingsDialogs, OptionsCancelKeepsTheStoreAndOkCommitsEveryKindOfControl) {
  const std::string before = StoredOptions();
  // The default must have splash on; otherwise unchecking it would leave the store unchanged and
  // the Cancel check would prove nothing.
  ASSERT_NE(before.find("CSplash.Checked=1"), std::string::npos) << before;
  int applied = 0;
  hooks_.applied = [&] { ++applied; };

  prompts().script().edit.push_back(std::string("SALES"));
  QPointer<QWidget> cancelled = Options();
  // The QPointer holds a QWidget, so it is cast back to reach the options controls.
  EditEveryKind(*static_cast<TFOptions*>(cancelled.data()));
  QTest::mouseClick(static_cast<TFOptions*>(cancelled.data())->ui().BCancel, Qt::LeftButton);
  ASSERT_TRUE(Closed(cancelled));
  // After Cancel every stored option, hot keys included, is unchanged text for text.
  EXPECT_EQ(StoredOptions(), before);
  EXPECT_TRUE(rt_->settings().GetOptB("CSplash", kChecked));
  EXPECT_EQ(applied, 0);

  prompts().script().edit.push_back(std::string("SALES"));
  auto* dialog = Options();
  QPointer<QWidget> committed = dialog;
  // The dialog shows what is stored.
  EXPECT_TRUE(dialog->ui().CSplash->isChecked());
  EXPECT_TRUE(dialog->ui().RCloseAsk->isChecked());
  EditEveryKind(*dialog);
  QTest::mouseClick(dialog->ui().BOK, Qt::LeftButton);
  ASSERT_TRUE(Closed(committed));

  SettingsAccess& s = rt_->settings();
  EXPECT_FALSE(s.GetOptB("CSplash", kChecked));
  EXPECT_TRUE(s.GetOptB("RCloseExit", kChecked));
  // RCloseExit and RCloseAsk form one radio group, so checking the first clears the second in the
  // store.
  EXPECT_FALSE(s.GetOptB("RCloseAsk", kChecked));
  EXPECT_EQ(s.GetOptE("EEMail", kText), "anna@example.org");
  EXPECT_EQ(s.GetOptE("ERemoteClient", kText), "s3cret-pass");
  // Hot keys are stored as short-cut texts: Shift, Ctrl, Alt, then the key's own name.
  EXPECT_EQ(rt_->store().ReadText(s.SettingsKey("FOptions"), "HotKey"), "Shift+Ctrl+PgDn");
  EXPECT_EQ(rt_->store().ReadList(s.SettingsKey("FOptions"), "CWorkgroup.Items.Strings"),
            std::vector<std::string>{"SALES"});
  // The core's copies follow OK; texts that are no number count as 10.
  EXPECT_EQ(s.options().EMail, "anna@example.org");
  EXPECT_EQ(s.options().DefaultAction, "Remote Control");
  EXPECT_EQ(s.options().AwayMinutes, 10);
  EXPECT_EQ(s.options().BalloonSeconds, 10);
  EXPECT_EQ(rt_->state().lists.Workgroups, std::vector<std::string>{"SALES"});
  // The applied hook ran once, for OK only.
  EXPECT_EQ(applied, 1);
  // A stored password is neither in the clear nor readable by others.
  const std::string file = ReadAll(OptionsFile());
  EXPECT_EQ(file.find("s3cret-pass"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(OptionsFile().c_str(), &st), 0);
  // Masking with 0777 keeps the permission bits; 0600 is read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A key that cannot be a system-wide hot key is told to the user and OK leaves the dialog open;
// a stored short-cut text comes back into the control.
TEST_F(SettingsDialogs, AHotKeyThatCannotBeRegisteredIsToldAndNotStored) {
  ASSERT_TRUE(rt_->store().WriteText(rt_->settings().SettingsKey("FOptions"), "HotKeyDirectory", "Shift+Ctrl+F7"));
  // Both the hot key value and the control's saved text are written, so the control shows the key
  // as a stored commit would leave it.
  ASSERT_TRUE(rt_->store().WriteText(rt_->settings().SettingsKey("FOptions"), "EHotKeyDirectory.Text", "Shift+Ctrl+F7"));
  auto* dialog = Options();
  QPointer<QWidget> open = dialog;
  EXPECT_EQ(dialog->ui().EHotKeyDirectory->keySequence(), QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_F7));
  // The program hot key is set to one that cannot be registered, which the notice counted below
  // refers to.
  dialog->ui().EHotKeyProgram->setKeySequence(QKeySequence(Qt::CTRL | Qt::Key_Print));
  QTest::mouseClick(dialog->ui().BOK, Qt::LeftButton);
  EXPECT_FALSE(open.isNull());
  const std::string key = rt_->settings().SettingsKey("FOptions");
  // The program hot key must be absent or empty after the refused OK.
  EXPECT_FALSE(rt_->store().ReadText(key, "HotKey").has_value() && !rt_->store().ReadText(key, "HotKey")->empty());
  EXPECT_EQ(std::count_if(prompts().calls().begin(), prompts().calls().end(),
                          [](const std::string& call) { return call.find("cannot be a hot key") != std::string::npos; }),
            1);
  // With the refused key cleared, OK closes the dialog and the directory key that was already
  // stored stays.
  dialog->ui().EHotKeyProgram->clear();
  QTest::mouseClick(dialog->ui().BOK, Qt::LeftButton);
  ASSERT_TRUE(Closed(open));
  EXPECT_EQ(rt_->store().ReadText(key, "HotKeyDirectory"), "Shift+Ctrl+F7");
}

// On a screen larger than 640x480 the dialog opens with every page's tab in view, within the screen.
TEST_F(SettingsDialogs, OptionsShowEveryTabWithinTheScreen) {
  auto* dialog = Options();
  QPointer<QWidget> open = dialog;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  const QRect area = dialog->screen()->availableGeometry();
  // This test needs a screen taller than 480; the small screen is covered by its own test program.
  ASSERT_GT(area.height(), 480);
  EXPECT_TRUE(area.contains(dialog->frameGeometry())) << dialog->frameGeometry().width() << "x"
                                                      << dialog->frameGeometry().height();
  QTabBar* tabs = dialog->ui().PCOptions->tabBar();
  ASSERT_EQ(tabs->count(), 18);
  for (int i = 0; i < tabs->count(); ++i)
    EXPECT_TRUE(tabs->rect().contains(tabs->tabRect(i))) << tabs->tabText(i).toStdString();
  dialog->reject();
  ASSERT_TRUE(Closed(open));
}

// "Broadcast" and "Multicast" are usable only when the machine can do them.
TEST_F(SettingsDialogs, BroadcastAndMulticastFollowTheAdapters) {
  for (const auto& [broadcast, multicast] : {std::pair{false, true}, std::pair{true, false}}) {
    // The init-captures copy the two flags, because hooks_ keeps the lambda after this loop pass
    // ends.
    hooks_.adapter_caps = [b = broadcast, m = multicast] { return std::pair{b, m}; };
    auto* dialog = Options();
    QPointer<QWidget> open = dialog;
    EXPECT_EQ(dialog->ui().LBroadcast->isEnabled(), broadcast);
    EXPECT_EQ(dialog->ui().LMulticast->isEnabled(), multicast);
    dialog->reject();
    ASSERT_TRUE(Closed(open));
  }
}

TEST_F(SettingsDialogs, PolicyHidesPagesAndLocksWhatItDecides) {
  struct Case {
    std::vector<std::size_t> hidden;  // indices of the policy's page list
    bool disturb_button_hidden;
    std::vector<QString> invisible;
  };
  const std::vector<Case> cases = {
      {{}, false, {}},
      {{0, 15}, false, {"Network", "Locations"}},
      {{}, true, {"Do Not Disturb"}},
  };
  for (const Case& c : cases) {
    ClientPolicy& policy = rt_->state().policy;
    policy.OptionsPageHidden = {};
    for (std::size_t i : c.hidden) policy.OptionsPageHidden[i] = true;
    // c is captured by reference; it lives in cases for the whole loop, and each pass sets a new
    // hook before opening.
    hooks_.disturb_hidden = [&c] { return c.disturb_button_hidden; };
    auto* dialog = Options();
    QTabWidget* tabs = dialog->ui().PCOptions;
    // Hidden pages still count, so the count stays 18 and only isTabVisible differs.
    ASSERT_EQ(tabs->count(), 18);
    for (int i = 0; i < tabs->count(); ++i) {
      const bool expect_hidden = std::find(c.invisible.begin(), c.invisible.end(), tabs->tabText(i)) != c.invisible.end();
      EXPECT_EQ(tabs->isTabVisible(i), !expect_hidden) << tabs->tabText(i).toStdString();
    }
    ASSERT_NE(dialog->VisiblePage(), nullptr);
    // Even with page 0 hidden, the current page is one whose tab is visible.
    EXPECT_TRUE(tabs->isTabVisible(tabs->indexOf(tabs->currentWidget())));
    dialog->close();
  }

  // Every page hidden: no page is active.
  rt_->state().policy.OptionsPageHidden.fill(true);
  hooks_.disturb_hidden = {};
  auto* empty = Options();
  EXPECT_EQ(empty->VisiblePage(), nullptr);
  for (int i = 0; i < empty->ui().PCOptions->count(); ++i) EXPECT_FALSE(empty->ui().PCOptions->widget(i)->isVisible());
  empty->close();

  // Locks: what policy decides is shown as decided and cannot be changed.
  ClientPolicy& policy = rt_->state().policy;
  policy.OptionsPageHidden = {};
  // Receive state 2 shows chat off and state 1 shows voice on, both disabled. Messages have no
  // entry and stay free and checked.
  policy.ReceiveState[kFeatureChat] = 2;
  policy.ReceiveState[kFeatureVoice] = 1;
  // With both confirm flags false for running, that box is off and locked; reboot has no entry and
  // stays enabled and checked.
  policy.ConfirmUseOption[kConfirmRun] = false;
  policy.ConfirmRequired[kConfirmRun] = false;
  // Auto-away being disabled locks both the check box, shown checked, and its minutes edit.
  policy.AutoAwayDisabled = true;
  policy.InstallOptionDisabled = true;
  policy.WorkgroupsLocked = true;
  auto* locked = Options();
  Ui::FOptions& ui = locked->ui();
  const std::vector<std::tuple<QCheckBox*, bool, bool>> boxes = {
      // box, enabled, checked
      {ui.CAllowChat, false, false},   {ui.CAllowVoice, false, true}, {ui.CAllowMessage, true, true},
      {ui.CConfirmRun, false, false},  {ui.CConfirmReboot, true, true}, {ui.CStatusAway, false, true},
      {ui.CInstall, false, false}};
  for (const auto& [box, enabled, checked] : boxes) {
    EXPECT_EQ(box->isEnabled(), enabled) << box->objectName().toStdString();
    EXPECT_EQ(box->isChecked(), checked) << box->objectName().toStdString();
  }
  EXPECT_FALSE(ui.EStatusAway->isEnabled());
  EXPECT_FALSE(ui.BWorkgroupAdd->isEnabled());
  locked->close();
}

TEST_F(SettingsDialogs, HistoryToggleNoticeOnlyWhenTheStateChanged) {
  const std::string notice = "You need to restart your Tavrel for the history changes to be applied.";
  // Two clicks bring the box back to where it started, so no notice is expected; one click changes
  // it. Over both rounds the box flips three times, from its default on to off, which is checked
  // at the end.
  for (const int clicks : {2, 1}) {
    prompts().ClearCalls();
    auto* dialog = Options();
    QPointer<QWidget> guard = dialog;
    for (int i = 0; i < clicks; ++i) QTest::mouseClick(dialog->ui().CHistoryEnable, Qt::LeftButton);
    QTest::mouseClick(dialog->ui().BOK, Qt::LeftButton);
    ASSERT_TRUE(Closed(guard));
    EXPECT_EQ(Notices(notice), clicks == 1 ? 1 : 0) << clicks;
  }
  EXPECT_FALSE(rt_->settings().GetOptB("CHistoryEnable", kChecked));
}

TEST_F(SettingsDialogs, RunAtStartIsAnAutostartEntry) {
  const std::string config = dir_.File("xdg");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const std::string entry = config + "/autostart/Tavrel.desktop";
  auto* dialog = Options();
  EXPECT_FALSE(dialog->ui().CInstall->isChecked());
  // The click alone writes the entry; no OK is needed.
  QTest::mouseClick(dialog->ui().CInstall, Qt::LeftButton);
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_NE(ReadAll(entry).find("Exec="), std::string::npos);
  dialog->close();
  dialog = Options();
  EXPECT_TRUE(dialog->ui().CInstall->isChecked());
  // Unchecking removes the entry at once.
  QTest::mouseClick(dialog->ui().CInstall, Qt::LeftButton);
  EXPECT_FALSE(std::filesystem::exists(entry));
  dialog->close();
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(SettingsDialogs, ProtocolAdaptersListsAndCommit) {
  const std::string key = rt_->settings().SettingsKey("FProtocol");
  // A stored index beyond the adapters chooses the detected route.
  ASSERT_TRUE(rt_->store().WriteInteger(key, "CAddress.Tag", 3));
  auto* one = new TFProtocol(*rt_, prompts(), {"10.0.0.5"});
  one->show();
  EXPECT_EQ(one->ui().CAddress->count(), 2);
  EXPECT_EQ(one->ui().CAddress->currentIndex(), 0);
  one->close();

  auto* dialog = new TFProtocol(*rt_, prompts(), {"10.0.0.5", "10.0.0.6"});
  QPointer<QWidget> guard = dialog;
  dialog->show();
  Ui::FProtocol& ui = dialog->ui();
  QStringList entries;
  for (int i = 0; i < ui.CAddress->count(); ++i) entries << ui.CAddress->itemText(i);
  // Index 0 is the detected route and adapter i sits at index i + 1.
  EXPECT_EQ(entries, (QStringList{"Use detected route", "10.0.0.5  Route [0]", "10.0.0.6  Route [1]"}));
  EXPECT_EQ(ui.PCIP->currentWidget(), ui.TSBroadcast);
  ui.RMulticast->setChecked(true);
  EXPECT_EQ(ui.PCIP->currentWidget(), ui.TSMulticast);
  ui.RBroadcast->setChecked(true);
  EXPECT_FALSE(ui.EInterface->isEnabled());
  ui.CInterface->setChecked(true);
  EXPECT_TRUE(ui.EInterface->isEnabled());
  // Deleting the only subnet leaves the list empty; Add appends what was typed.
  QTest::mouseClick(ui.BIPDelete, Qt::LeftButton);
  EXPECT_EQ(ui.CIP->count(), 0);
  prompts().script().edit.push_back(std::string("10.11.255.255"));
  QTest::mouseClick(ui.BIPAdd, Qt::LeftButton);
  EXPECT_TRUE(prompts().Called("TFEdit.Execute \"Add IP Subnet\" \"Address\" \"Specify the broadcast subnet for remote network.  "
                               "This number is usually in the form of 255.255.255.255 for limited broadcasts or 10.11.255.255 for "
                               "directed broadcasts, where 10.11.255.255 represents your remote network.\""))
      << (prompts().calls().empty() ? "" : prompts().calls().back());
  // Index 2 is the second adapter, 10.0.0.6. It is stored as tag 2 and becomes the interface
  // address even though the edit is cleared next.
  ui.CAddress->setCurrentIndex(2);
  ui.EInterface->clear();
  QTest::mouseClick(ui.BOK, Qt::LeftButton);
  ASSERT_TRUE(Closed(guard));
  EXPECT_EQ(rt_->store().ReadList(key, "CIP.Items.Strings"), std::vector<std::string>{"10.11.255.255"});
  EXPECT_EQ(rt_->store().ReadInteger(key, "CAddress.Tag"), 2);
  EXPECT_EQ(rt_->state().lists.IPBroadcast, std::vector<std::string>{"10.11.255.255"});
  EXPECT_EQ(rt_->settings().protocol().InterfaceAddress, "10.0.0.6");
}

class LocationDialogs : public SettingsDialogs {
 protected:
  LocationDialogs() {
    // The table lives in the private program folder, and the runtime's locations use it from now
    // on.
    locations().CreateTDLocation(path_);
    locations().set_table_path(path_);
  }
  Locations& locations() { return rt_->links().locations(); }
  LocationContext Context() { return LocationContext{locations(), rt_->state().policy, prompts(), rt_->store(), rt_->log(), {}}; }
  // What a fresh reader of the table finds: name, address, type.
  std::vector<std::tuple<std::string, std::string, int>> TableRows() {
    // A separate reader with its own tables and windows reads the file, so the rows show what was
    // saved and not the runtime's memory. Sorting removes any dependence on table order.
    PersonalTables tables(rt_->log());
    HeadlessWindows windows(rt_->store(), rt_->state().policy);
    Locations reader(tables, windows, rt_->log());
    EXPECT_TRUE(reader.RefreshTDLocations(path_));
    std::vector<std::tuple<std::string, std::string, int>> rows;
    for (const TLoc& loc : reader.List()) rows.emplace_back(loc.Identity, loc.IP, loc.Type);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  static int RowOf(TFLoc& dialog, const char* name) {
    const auto found = dialog.ui().CLoc->findItems(QString::fromLatin1(name), Qt::MatchExactly);
    // -1 means no row has that name.
    return found.isEmpty() ? -1 : dialog.ui().CLoc->row(found.front());
  }
  // Runs the list modally; `act` runs inside it.
  bool Run(TFLoc& dialog, bool with_connect, const std::function<void()>& act) {
    // The zero timer fires once Execute's loop is running. act must end the dialog, or Execute
    // would never return.
    QTimer::singleShot(0, &dialog, act);
    return dialog.Execute(with_connect);
  }
  // The table path uses the base fixture's dir_, which already exists when this member is
  // initialised.
  std::string path_ = dir_.File("program") + "/MyLocations";
};

TEST_F(LocationDialogs, AddRenamePropertiesDeleteReachTheTable) {
  TFLoc dialog(Context());
  prompts().script().edit.push_back(std::string("Office"));
  prompts().script().edit.push_back(std::string("Home"));
  prompts().script().edit.push_back(std::string("Head Office"));
  // The edit answers are used in order: two Adds, then the rename. The yes answer is for the later
  // delete.
  prompts().script().confirm.push_back({ConfirmAnswer::kYes, true});
  std::string office_id;
  int rename_row = -1;
  const bool connected = Run(dialog, true, [&] {
    QTest::mouseClick(dialog.ui().BAdd, Qt::LeftButton);
    QTest::mouseClick(dialog.ui().BAdd, Qt::LeftButton);
    EXPECT_EQ(dialog.ui().CLoc->currentItem()->text(), "Home");
    // New locations are written at once with an empty address and type 100.
    EXPECT_EQ(TableRows(), (std::vector<std::tuple<std::string, std::string, int>>{{"Home", "", 100}, {"Office", "", 100}}));
    dialog.ui().CLoc->setCurrentRow(RowOf(dialog, "Office"));
    office_id = dialog.ui().CLoc->currentItem()->data(Qt::UserRole).toString().toStdString();
    QTest::mouseClick(dialog.ui().BRename, Qt::LeftButton);
    // Renaming keeps the location's id.
    EXPECT_EQ(dialog.ui().CLoc->item(RowOf(dialog, "Head Office"))->data(Qt::UserRole).toString().toStdString(), office_id);
    // After a rename the first entry is chosen.
    rename_row = dialog.ui().CLoc->currentRow();
    EXPECT_EQ(rename_row, 0);
    // Close ends Execute with false and no chosen id.
    QTest::mouseClick(dialog.ui().BClose, Qt::LeftButton);
  });
  EXPECT_FALSE(connected);
  EXPECT_FALSE(dialog.chosen_id().has_value());

  // Properties of the renamed location: peer to peer, then back to a direct connection.
  auto* properties = new TFLocProp(Context(), office_id);
  QPointer<QWidget> guard = properties;
  properties->show();
  Ui::FLocProp& p = properties->ui();
  EXPECT_TRUE(p.RDirect->isChecked());
  EXPECT_TRUE(p.EIP->isEnabled());
  EXPECT_FALSE(p.BSettings->isEnabled());
  // Peer to peer disables the address. Dial-up selects the modem and enables its settings, and
  // going back to direct selects LAN.
  p.RPeer->click();
  EXPECT_FALSE(p.EIP->isEnabled());
  p.RRAS->click();
  EXPECT_TRUE(p.RModem->isChecked());
  EXPECT_TRUE(p.BSettings->isEnabled());
  p.RDirect->click();
  EXPECT_TRUE(p.EIP->isEnabled());
  EXPECT_TRUE(p.RLAN->isChecked());
  p.EIP->setText(QStringLiteral("server.example:35000"));
  p.CKeepAlive->setChecked(true);
  QTest::mouseClick(p.BOK, Qt::LeftButton);
  ASSERT_TRUE(Closed(guard));

  TFLoc again(Context());
  const bool connect = Run(again, true, [&] {
    // The index left at the last close is chosen again.
    EXPECT_EQ(again.ui().CLoc->currentRow(), rename_row);
    again.ui().CLoc->setCurrentRow(RowOf(again, "Home"));
    QTest::mouseClick(again.ui().BDelete, Qt::LeftButton);
    // One row is left because the scripted yes confirmed the delete.
    EXPECT_EQ(again.ui().CLoc->count(), 1);
    QTest::mouseClick(again.ui().BConnect, Qt::LeftButton);
  });
  EXPECT_TRUE(connect);
  EXPECT_EQ(again.chosen_id(), office_id);
  EXPECT_TRUE(prompts().Called("TFConfirm.Execute \"Are you sure you want to delete this location?\" (no box)"))
      << (prompts().calls().empty() ? "" : prompts().calls().back());
  // Only the renamed location is left, with the address set on OK and type 100.
  EXPECT_EQ(TableRows(), (std::vector<std::tuple<std::string, std::string, int>>{{"Head Office", "server.example:35000", 100}}));
  ASSERT_EQ(locations().List().size(), 1u);
  EXPECT_TRUE(locations().List()[0].KeepAlive);
}

TEST_F(LocationDialogs, PolicyLockRememberedIndexAndEmptyConnect) {
  struct Case {
    bool locked;
    std::vector<std::string> visible;
  };
  // A locked list shows only Connect and Close; an unlocked one shows every button.
  for (const Case& c : std::vector<Case>{{true, {"BConnect", "BClose"}},
                                         {false, {"BProperties", "BAdd", "BDelete", "BRename", "BConnect", "BClose"}}}) {
    rt_->state().policy.LocationsLocked = c.locked;
    TFLoc dialog(Context());
    Run(dialog, true, [&] {
      std::vector<std::string> shown;
      for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
        if (b->isVisible()) shown.push_back(b->objectName().toStdString());
      }
      std::sort(shown.begin(), shown.end());
      std::vector<std::string> expected = c.visible;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(shown, expected);
      QTest::mouseClick(dialog.ui().BConnect, Qt::LeftButton);
    });
    // Connect on an empty list: true, and no location.
    EXPECT_FALSE(dialog.chosen_id().has_value());
  }
  rt_->state().policy.LocationsLocked = false;
  // A remembered index beyond the list chooses the first location.
  for (const char* name : {"A", "B"}) {
    // These two are added in memory only, which is enough for the list dialog to show them.
    TLoc* loc = locations().AddLocation(CreateUniqueID());
    loc->Identity = name;
  }
  // 7 is beyond the two entries, so the dialog falls back to row 0.
  ASSERT_TRUE(rt_->store().WriteInteger(FormKey("FLoc"), "Tag", 7));
  TFLoc dialog(Context());
  // Without connect the Connect button is hidden and Close makes Execute return false.
  EXPECT_FALSE(Run(dialog, false, [&] {
    EXPECT_FALSE(dialog.ui().BConnect->isVisible());
    EXPECT_EQ(dialog.ui().CLoc->currentRow(), 0);
    dialog.ui().CLoc->setCurrentRow(1);
    QTest::mouseClick(dialog.ui().BClose, Qt::LeftButton);
  }));
  // The row current at close, 1, is remembered.
  EXPECT_EQ(rt_->store().ReadInteger(FormKey("FLoc"), "Tag"), 1);
}

TEST_F(LocationDialogs, RasPasswordIsKeptInCipherFormInAPrivateTable) {
  const std::string id = CreateUniqueID();
  // The location is saved first, so the dial-up dialog edits a stored row.
  locations().AddLocation(id)->Identity = "Dial";
  locations().SaveLocation(id);
  auto* ras = new TFLocRAS(Context(), id);
  QPointer<QWidget> guard = ras;
  ras->show();
  ras->ui().EPhone->setText(QStringLiteral("5551234"));
  ras->ui().EPassword->setText(QStringLiteral("dial-secret"));
  EXPECT_EQ(ras->ui().EPassword->echoMode(), QLineEdit::Password);
  QTest::mouseClick(ras->ui().BOK, Qt::LeftButton);
  ASSERT_TRUE(Closed(guard));
  EXPECT_EQ(locations().Location(id)->Password, "dial-secret");
  EXPECT_EQ(ReadAll(path_).find("dial-secret"), std::string::npos);
  // The phone number is stored as plain text, while the password appears only in memory.
  EXPECT_NE(ReadAll(path_).find("5551234"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The location table is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LocationDialogs, EveryInputOfTheSettingsDialogsHasANameForScreenReaders) {
  const std::string id = CreateUniqueID();
  locations().AddLocation(id)->Identity = "Office";
  locations().SaveLocation(id);
  std::vector<std::unique_ptr<QWidget>> dialogs;
  dialogs.emplace_back(Options());
  dialogs.emplace_back(new TFProtocol(*rt_, prompts(), {"10.0.0.5"}));
  dialogs.emplace_back(new TFLoc(Context()));
  dialogs.emplace_back(new TFLocProp(Context(), id));
  dialogs.emplace_back(new TFLocRAS(Context(), id));
  dialogs.emplace_back(new TFLocDUN(Context(), id, {"Office line"}));
  dialogs.emplace_back(new TFPersonalList(PersonalList::kStatus, rt_->store(), prompts(), rt_->log(), [] {}));
  dialogs.emplace_back(new TFPersonalList(PersonalList::kAutoReply, rt_->store(), prompts(), rt_->log(), [] {}));
  for (auto& dialog : dialogs) {
    // Delete-on-close is switched off, so only the unique_ptr frees each dialog.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    EXPECT_EQ(test_support::UnnamedControls(*dialog, test_support::Controls::kInputs), std::vector<std::string>{})
        << dialog->objectName().toStdString();
  }
}

TEST_F(SettingsDialogs, PersonalListsStoreOnOkAndDropChangesOnCancel) {
  struct Case {
    PersonalList which;
    const char* key;
    const char* value;
    std::vector<std::string> defaults;
    const char* add_caption;
  };
  const std::vector<Case> cases = {
      {PersonalList::kStatus, "FStatus", "CStatus.Items.Strings", {"In a meeting", "Out to lunch", "On the phone"}, "Add Status"},
      {PersonalList::kAutoReply, "FAutoReply", "CAutoReply.Items.Strings", {"I am away from my desk."}, "Add Auto Reply"}};
  for (const Case& c : cases) {
    const std::string key = FormKey(c.key);
    int menus = 0;
    const auto open = [&] {
      // The callback counts menu rebuilds, which should happen only after OK.
      auto* dialog = new TFPersonalList(c.which, rt_->store(), prompts(), rt_->log(), [&] { ++menus; });
      dialog->show();
      return dialog;
    };
    // Made once: the defaults are written.
    auto* first = open();
    QPointer<QWidget> guard = first;
    // Opening the list the first time writes its defaults, and the first row is current.
    EXPECT_EQ(rt_->store().ReadList(key, c.value), c.defaults);
    EXPECT_EQ(first->list()->currentRow(), 0);
    // The answers are used in order: one for Add, then one for Edit.
    prompts().script().edit.push_back(std::string("Back at 3"));
    prompts().script().edit.push_back(std::string("Edited"));
    QTest::mouseClick(first->findChild<QPushButton*>("BAdd"), Qt::LeftButton);
    EXPECT_TRUE(prompts().calls().back().starts_with(std::string("TFEdit.Execute \"") + c.add_caption)) << prompts().calls().back();
    QTest::mouseClick(first->findChild<QPushButton*>("BEdit"), Qt::LeftButton);
    QTest::mouseClick(first->findChild<QPushButton*>("BDelete"), Qt::LeftButton);
    // Cancel drops the add, the edit and the delete; the store keeps the defaults and no menu is
    // rebuilt.
    QTest::mouseClick(first->findChild<QPushButton*>("BCancel"), Qt::LeftButton);
    ASSERT_TRUE(Closed(guard));
    EXPECT_EQ(rt_->store().ReadList(key, c.value), c.defaults);
    EXPECT_EQ(menus, 0);

    // Every item deleted, then OK: an empty list is stored and the menu rebuilt.
    auto* second = open();
    guard = second;
    while (second->list()->count() > 0) QTest::mouseClick(second->findChild<QPushButton*>("BDelete"), Qt::LeftButton);
    QTest::mouseClick(second->findChild<QPushButton*>("BOK"), Qt::LeftButton);
    ASSERT_TRUE(Closed(guard));
    // An empty list is stored as empty, not replaced by the defaults.
    EXPECT_EQ(ReadPersonalList(rt_->store(), c.which), std::vector<std::string>{});
    EXPECT_EQ(menus, 1);
  }
}


// WindowedRuntime supplies the runtime with the main window and Qt windows in front of it.
class DialogWiring : public ::testing::Test, protected WindowedRuntime {};

// The main window's commands reach the dialogs: one options dialog at a time, none when policy
// forbids it, and a status list edited through its command rebuilds the status menu.
TEST_F(DialogWiring, MainCommandsOpenTheDialogsAndTheMenusFollowTheLists) {
  WireDialogs(runtime, *main, *qt, {});

  main->commands().options();
  // A second command while a dialog is open brings no second dialog.
  main->commands().options();
  EXPECT_EQ(main->findChildren<TFOptions*>().size(), 1u);
  for (TFOptions* open : main->findChildren<TFOptions*>()) open->close();
  // The closed dialog is freed later, so the test waits until no TFOptions child is left.
  ASSERT_TRUE(QTest::qWaitFor([&] { return main->findChildren<TFOptions*>().empty(); }, 5000));

  QMenu* status_menu = nullptr;
  // Only the main window's direct child menus are searched, for the one titled "Status".
  for (QMenu* menu : main->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (menu->title() == "Status") status_menu = menu;
  }
  ASSERT_NE(status_menu, nullptr);
  const auto captions = [&] {
    QStringList out;
    for (QAction* a : status_menu->actions()) {
      if (!a->isSeparator()) out << a->text();
    }
    return out;
  };
  EXPECT_TRUE(captions().contains("Out to lunch"));
  // The list opens over the main window without waiting there; its add prompt is the real
  // one-line prompt, the list's own.
  main->commands().edit_status();
  // edit_status must return while the list is open; if it waited in the list, this line would run
  // only after the list closed.
  QWidget* list = QApplication::activeModalWidget();
  ASSERT_NE(list, nullptr);
  QTest::mouseClick(list->findChild<QPushButton*>("BAdd"), Qt::LeftButton);
  QWidget* prompt = QApplication::activeModalWidget();
  ASSERT_TRUE(prompt != nullptr && prompt != list);
  // The prompt is parented to the list, not to the main window.
  EXPECT_EQ(prompt->parentWidget(), list);
  prompt->findChild<QLineEdit*>("EItem")->setText("Back at 3");
  QTest::mouseClick(prompt->findChild<QPushButton*>("BOK"), Qt::LeftButton);
  QTest::mouseClick(list->findChild<QPushButton*>("BOK"), Qt::LeftButton);
  // The menu follows the stored list, and the wait allows for a rebuild that comes after the
  // list's OK returns.
  EXPECT_TRUE(QTest::qWaitFor([&] { return captions().contains("Back at 3"); }, 5000))
      << captions().join(",").toStdString();

  // A closing runtime takes the open options dialog with it, and its hold on the options form.
  main->commands().options();
  // The open dialog holds the options form once until it goes.
  EXPECT_EQ(runtime.settings().options_holders(), 1);
  CloseDialogs(*main);
  EXPECT_TRUE(main->findChildren<TFOptions*>().empty());
  EXPECT_EQ(runtime.settings().options_holders(), 0);

  // Policy: no options dialog, and its menu item and button are off.
  runtime.state().policy.OptionsDisabled = true;
  // The dialogs are wired again after the policy change, so the disabled state takes effect.
  WireDialogs(runtime, *main, *qt, {});
  main->commands().options();
  EXPECT_TRUE(main->findChildren<TFOptions*>().empty());
  EXPECT_FALSE(main->action("MOptions")->isEnabled());
}

// Options is an ordinary window: its notices (Help, Diagnostics, a refused hot key) open over it,
// stacked on it, and the button that asked returns at once instead of waiting inside the box.
TEST_F(DialogWiring, OptionsNoticesOpenOverOptionsWithoutWaiting) {
  WireDialogs(runtime, *main, *qt, {});
  main->show();
  main->commands().options();
  QPointer<TFOptions> options = main->findChild<TFOptions*>();
  ASSERT_NE(options, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowActive(options, 5000));
  // Options is not kept on top, so its notices can stack above it.
  EXPECT_FALSE(options->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  const auto notices = [] {
    std::vector<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "FMsg" && w->isVisible()) out.push_back(w);
    return out;
  };
  const struct {
    const char* button;
    const char* text;
  } cases[] = {{"BHelp", "Each page"}, {"BDiagnostics", "The indicators"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    // The window that asks is the one in use, as a window manager gives it back after a box.
    options->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(options, 5000));
    // As the program runs it: from its event loop. A box that waited would be closed by the
    // watchdog, and the click would return only then.
    bool waited = false;
    QEventLoop loop;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // If the click waited inside a box, the watchdog would close that box after 3 seconds and set
    // waited.
    QObject::connect(&watchdog, &QTimer::timeout, &loop, [&] {
      waited = true;
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    });
    // The click runs from inside a running event loop; the loop quits right after it, unless a box
    // held the click.
    QTimer::singleShot(0, &loop, [&] {
      watchdog.start(3000);
      options->findChild<QPushButton*>(c.button)->click();
      loop.quit();
    });
    loop.exec();
    EXPECT_FALSE(waited) << "the click waited inside the box";
    const auto shown = notices();
    // Exactly one visible notice is expected per button.
    ASSERT_EQ(shown.size(), 1u);
    QWidget* box = shown.front();
    // Why the help did not open, and a word in its place.
    const QString text = box->findChild<QLabel*>("LMsg")->text();
    EXPECT_TRUE(text.startsWith("The following could not be opened") && text.contains(c.text)) << text.toStdString();
    ASSERT_NE(box->windowHandle(), nullptr);
    // The box's transient parent is the options window, so the window manager keeps the box above
    // Options.
    EXPECT_EQ(box->windowHandle()->transientParent(), options->windowHandle()) << "the box belongs to Options";
    box->close();
    // The test waits until the notice is gone, so the next case again counts exactly one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return notices().empty(); }, 5000));
  }
  CloseDialogs(*main);  // before the runtime they hold
}

// A directory font chosen in the options reaches My Shortcuts on OK, as it reaches the directory.
TEST_F(DialogWiring, TheDirectoryFontReachesMyShortcutsOnOk) {
  ShortcutTable table(runtime.tables());
  ASSERT_TRUE(table.CreateTDShortcut(dir.File("MyShortcuts")));
  // The pane gets its own shortcut table in the test folder and is added to the main window, so
  // the font change can reach it.
  auto* pane = new TFShortcuts(ShortcutsParts{runtime.status(), runtime.session_window(), table,
                                              [this] { return dir.File("MyShortcuts"); }, runtime.windows(),
                                              runtime.log(), [] { return CreateUniqueID(); }, [] { return false; }, {}});
  main->AddPane(kPaneNumberShortcuts, pane);
  QFont directory_font;
  DialogHooks hooks;
  // The hook records the font handed on for the directory.
  hooks.directory_font = [&](const QFont& font) { directory_font = font; };
  WireDialogs(runtime, *main, *qt, std::move(hooks));

  main->commands().options();
  TFOptions* dialog = main->findChild<TFOptions*>();
  ASSERT_NE(dialog, nullptr);
  QPointer<QWidget> open = dialog;
  QTest::mouseClick(dialog->ui().BDirectoryFont, Qt::LeftButton);
  // The font dialog is modal and is found as the active modal widget.
  auto* fonts = qobject_cast<QFontDialog*>(QApplication::activeModalWidget());
  ASSERT_NE(fonts, nullptr);
  fonts->setCurrentFont(QFont(QStringLiteral("Serif"), 21));
  // Accepting only picks the font; it reaches the hook and the pane on the options OK.
  fonts->accept();
  QTest::mouseClick(dialog->ui().BOK, Qt::LeftButton);
  ASSERT_TRUE(Closed(open));
  EXPECT_EQ(directory_font.pointSize(), 21);
  EXPECT_EQ(pane->tree()->font().pointSize(), 21);
}

// The program closes Options (a new start told this one to unload) while one of its font or
// folder dialogs, or its workgroup prompt, waits: the dialog is Options' own and goes with it,
// unanswered, and nothing of Options is left holding the options form.
TEST_F(DialogWiring, OptionsClosedWhileItsDialogWaitsTakesTheDialogAlong) {
  WireDialogs(runtime, *main, *qt, {});
  main->show();
  for (const char* button : {"BDirectoryFont", "BMyFilesBrowse", "BWorkgroupAdd"}) {
    SCOPED_TRACE(button);
    main->commands().options();
    QPointer<TFOptions> options = main->findChild<TFOptions*>();
    ASSERT_NE(options, nullptr);
    auto* click = options->findChild<QPushButton*>(button);
    ASSERT_NE(click, nullptr);
    // click() returns while the dialog it opened is still waiting, so the next line can find that
    // dialog.
    click->click();
    const QPointer<QDialog> dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_FALSE(dialog.isNull());
    // The dialog is a child of Options, so freeing Options frees it too, unanswered.
    EXPECT_EQ(dialog->parentWidget(), options.data());
    CloseDialogs(*main);
    EXPECT_TRUE(QTest::qWaitFor([&] { return options.isNull() && dialog.isNull(); }, 5000));
  }
  // After all three rounds nothing holds the options form.
  EXPECT_EQ(runtime.settings().options_holders(), 0);
}

}  // namespace
}  // namespace tavrel::client::windows
