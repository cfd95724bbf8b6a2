// The console's pipes page, system accounts dialog, settings dialog and chats page as windows,
// against real servers: the settings dialog's conversions, defaults and restart notice; the
// accounts dialog; and screenshots of each (when TAVREL_SCREENSHOT_DIR names a folder).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeView>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "console/ui/main_window.h"
#include "console/ui/pipe_windows.h"
#include "protocol/string_cipher.h"
#include "tests/console/console_test_support.h"
#include "tests/console/window_names.h"
#include "tests/server_chat/chat_server.h"
#include "tests/server_pipes/pipe_process.h"
#include "ui_graph_window.h"
#include "ui_main_window.h"

namespace tavrel::console::test {
namespace {

namespace pt = server::pipe_test;
namespace ct = server::chat_test;

class AdminConfig : public ::testing::Environment {
 public:
  // Runs once before any test, so whatever the console stores under the XDG config folder goes
  // into this temporary folder; the folder lives as long as the environment object, which gtest
  // keeps until the run ends.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1); }

 private:
  life::TempFolder folder_{"tavrel-console-admin-config"};
};
// Registering at static initialisation time puts the environment in place before main starts the
// tests; gtest takes ownership of the new object.
const auto* const kAdminConfig = ::testing::AddGlobalTestEnvironment(new AdminConfig);

// Answers modal windows by their object names, each name once.
class Modals : public QObject {
 public:
  using Answer = std::function<void(QWidget*)>;
  // Every 20 ms the timer looks at the active modal widget and calls the answer stored under its
  // object name. A modal dialog's exec runs its own event loop, so the timer still fires while the
  // test's call is blocked inside it.
  explicit Modals(std::map<QString, Answer> answers) : answers_(std::move(answers)) {
    timer_.setInterval(20);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr || !modal->isVisible()) return;
      auto it = answers_.find(modal->objectName());
      // A name already in seen_ is skipped, so a dialog that stays open after its answer, or one
      // that opens again, is answered only once; unknown names are left alone.
      if (it == answers_.end() || std::find(seen_.begin(), seen_.end(), modal->objectName()) != seen_.end()) return;
      // The name is recorded before the answer runs, so seen() gives the order in which dialogs
      // appeared even when an answer opens the next one.
      seen_.push_back(modal->objectName());
      it->second(modal);
    });
    timer_.start();
  }
  // Tests compare this against the expected dialog sequence, so a dialog that appears unexpectedly
  // and has an answer shows up in the list.
  const std::vector<QString>& seen() const { return seen_; }

 private:
  QTimer timer_;
  std::map<QString, Answer> answers_;
  std::vector<QString> seen_;
};

// Records a test failure naming the missing object but still returns null, so Press and Enter
// below simply do nothing on a missing child.
template <typename T>
T* Child(QWidget* parent, const char* name) {
  T* child = parent->findChild<T*>(name);
  EXPECT_NE(child, nullptr) << name;
  return child;
}
void Press(QWidget* dialog, const char* name) {
  if (auto* b = Child<QAbstractButton>(dialog, name)) b->click();
}
void Enter(QWidget* dialog, const char* name, const QString& text) {
  if (auto* e = Child<QLineEdit>(dialog, name)) e->setText(text);
}
// A variable that is set but empty counts as unset, so screenshots are taken only when it names a
// folder.
bool Shooting() {
  const char* dir = std::getenv("TAVREL_SCREENSHOT_DIR");
  return dir != nullptr && *dir != '\0';
}
// Events are processed first so pending layout and paint reach the widget before it is grabbed;
// the picture is saved as name.png in that folder, which is created on demand.
void Snap(QWidget& widget, const QString& name) {
  if (!Shooting()) return;
  const std::string dir = std::getenv("TAVREL_SCREENSHOT_DIR");
  std::filesystem::create_directories(dir);
  QApplication::processEvents();
  EXPECT_TRUE(widget.grab().save(QString::fromStdString(dir) + "/" + name + ".png"));
}

class AdminWindow : public ::testing::Test {
 protected:
  void Open(int console_port) {
    window_ = std::make_unique<ui::MainWindow>(folder_.path(), LinkSettings{});
    window_->resize(1000, 640);
    window_->show();
    Modals server({{"TFServer", [&](QWidget* d) {
                      Enter(d, "EServer", "Main office");
                      Enter(d, "EIP", QString("127.0.0.1:%1").arg(console_port));
                      Press(d, "BOK");
                    }}});
    window_->BServersAddClick();
    EXPECT_TRUE(NoDialogLeft());
  }
  // Approval alone is not enough: the wait also needs the connect button to read Disconnect and
  // the pipes, chats and profiles pages to be enabled, which happens only after the start-up lists
  // arrive, within 30 seconds.
  bool Connect() {
    window_->BServersConnectClick();
    return Until([&] {
      return window_->link().approved() && form().BServersConnect->text() == "Disconnect" &&
             window_->pipes().enabled() && window_->chats().enabled() && window_->pages().profiles_enabled();
    }, 30s);
  }
  Ui::TFMain& form() { return window_->form(); }

  life::TempFolder folder_{"tavrel-console-admin-window"};
  std::unique_ptr<ui::MainWindow> window_;
};

// A stored purge interval of 10.5 days must be shown as "10 days" and "12 hours", since the half
// day is 12 hours. A UsersUID that matches no user must leave the user list unselected yet be sent
// back as it was.
TEST_F(AdminWindow, SettingsDialogTakesDefaultsConvertsAndAsksForARestart) {
  ServerRun server;
  server.Start([](store::ServerSettings& s) {
    s.MessagePurgeInterval = 10.5;
    s.UsersUID = "{NOBODY}";
    s.SMTPAccount = "mailer";
    s.SMTPPassword = cEncryptString("smtp-pw");
  });
  Open(server.console_port());
  ASSERT_TRUE(Connect());
  SettingsCopy& copy = window_->settings().copy();
  // The copy's remote port setting equals the port the console dialled; the second half of the
  // test changes it to force the restart notice.
  ASSERT_EQ(copy.Text(setting_tag::kPortSREMD), std::to_string(server.console_port()));
  std::vector<TaggedRecord> sent;
  // Only records sent from here on are collected, so sent.size() counts the dialog's own sends and
  // nothing from the connection start-up.
  window_->link().SetSentObserver([&](const TaggedRecord& r, std::int32_t) { sent.push_back(r); });

  // OK without changes: sent, no notice; the purge lists show 10 days and 12 hours.
  QString days, time;
  bool custom_visible = true;
  {
  // The answer writes non-numbers into two numeric boxes, then opens the SMTP account box from a
  // zero-delay timer. The press therefore happens after this slot returns, and the poll is free to
  // answer the nested TFLogon dialog.
  Modals plain({{"TFSettings", [&](QWidget* d) {
                   days = Child<QComboBox>(d, "RMessagePurgeDays")->currentText();
                   time = Child<QComboBox>(d, "RMessagePurgeMinutes")->currentText();
                   auto* tabs = Child<QTabWidget>(d, "PSettings");
                   custom_visible = tabs->isTabVisible(tabs->indexOf(d->findChild<QWidget*>("TSCustom")));
                   EXPECT_EQ(Child<QComboBox>(d, "CUserItems")->currentIndex(), -1) << "UsersUID names no user";
                   Enter(d, "EMessageSizeBytes", "lots");
                   Enter(d, "EChatMemoryBuffer", "many");
                   QTimer::singleShot(0, d, [d] { Press(d, "BSMTPAccount"); });
                 }},
                {"TFLogon", [&](QWidget* d) {
                   // The SMTP account: its name shown, its password not; an empty box keeps it.
                   EXPECT_EQ(Child<QLineEdit>(d, "EAccount")->text(), "mailer");
                   // An empty password box is expected here; checks further down show the
                   // encrypted SMTP password is still sent because the box was left empty.
                   EXPECT_EQ(Child<QLineEdit>(d, "EPassword")->text(), "");
                   Enter(d, "EAccount", "postmaster");
                   Press(d, "BOK");
                   // The account box is the settings dialog's own: OK there once it is answered.
                   Press(d->parentWidget(), "BOK");
                 }}});
  // Called with false, the TSCustom tab stays hidden; the call with true below shows it, which
  // custom_visible records in each case.
  window_->BSettingsClick(false);
  ASSERT_TRUE(NoDialogLeft());
  EXPECT_EQ(days, "10 days");
  EXPECT_EQ(time, "12 hours");
  EXPECT_FALSE(custom_visible);
  // Only the settings and logon dialogs appeared; no TFConfirm appeared, because nothing that
  // needs a restart was changed.
  EXPECT_EQ(plain.seen(), (std::vector<QString>{"TFSettings", "TFLogon"})) << "no restart notice";
  }
  // Exactly one record is sent for the OK, and it is a setting set.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].MessageNumber(), msg::kSettingSet);
  EXPECT_EQ(sent[0].cGetInteger(126), 0);
  EXPECT_EQ(sent[0].cGetInteger(102), 50);
  // The combo box had no selection, yet the tag still carries the stored identifier instead of an
  // empty value.
  EXPECT_EQ(sent[0].cGetString(109), "{NOBODY}") << "sent back unchanged";
  EXPECT_DOUBLE_EQ(sent[0].cGetDateTime(123), 10.5);
  // The account name typed into the logon box is sent, while the password stays the stored cipher
  // text.
  EXPECT_EQ(sent[0].cGetString(148), "postmaster");
  EXPECT_EQ(sent[0].cGetString(149), cEncryptString("smtp-pw"));

  // 1 day and 1 hour, and another console port: the notice follows the send.
  QString notice;
  // Raising the console port by one is a change that the notice checked below must follow.
  const std::string port = std::to_string(server.console_port() + 1);
  // The days and time lists are set by index; the expected interval further down is read from the
  // record sent after OK.
  Modals changed({{"TFSettings", [&](QWidget* d) {
                     auto* tabs = Child<QTabWidget>(d, "PSettings");
                     custom_visible = tabs->isTabVisible(tabs->indexOf(d->findChild<QWidget*>("TSCustom")));
                     Child<QComboBox>(d, "RMessagePurgeDays")->setCurrentIndex(1);
                     Child<QComboBox>(d, "RMessagePurgeMinutes")->setCurrentIndex(3);
                     Enter(d, "EPortSREMD", QString::fromStdString(port));
                     Press(d, "BOK");
                   }},
                  {"TFConfirm", [&](QWidget* d) {
                     notice = Child<QLabel>(d, "LMsg")->text();
                     // The notice must come after the second record was already sent, which is why
                     // the count is checked inside its answer.
                     EXPECT_EQ(sent.size(), 2u) << "sent before the notice";
                     Press(d, "BNo");  // the notice's "&OK"
                   }}});
  // Called with true, the TSCustom tab is visible, as custom_visible records.
  window_->BSettingsClick(true);
  ASSERT_TRUE(NoDialogLeft());
  EXPECT_TRUE(custom_visible);
  EXPECT_EQ(notice, "You must restart the Tavrel server for your changes to take affect.");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_DOUBLE_EQ(sent[1].cGetDateTime(123), 1.04166);
  // The new port is sent as text in the port tag.
  EXPECT_EQ(sent[1].cGetString(113), port);
}

// The server starts with one account whose password is stored encrypted; the dialog must open its
// properties with an empty password box and keep the stored value when applied unchanged.
TEST_F(AdminWindow, AccountsDialogEditsWithoutShowingThePassword) {
  ServerRun server;
  server.Start({}, {{"admin", cEncryptString("admin-pw"), true, false}});
  Open(server.console_port());
  ASSERT_TRUE(Connect());
  ASSERT_EQ(window_->accounts().entries().size(), 1u);
  QString shown_password = "?";
  // Edit is pressed from a zero-delay timer so this slot returns first and the poll can answer the
  // properties dialog that Edit opens.
  Modals dialogs({{"TFAccounts", [&](QWidget* d) { QTimer::singleShot(0, d, [d] { Press(d, "BEdit"); }); }},
                  {"TFAccountProp", [&](QWidget* d) {
                     // The box's text is captured before Apply; the initial "?" tells a dialog
                     // that never appeared apart from one that showed an empty box.
                     shown_password = Child<QLineEdit>(d, "EPassword")->text();
                     Press(d, "BApply");
                     // The properties box is the list's own: the list closes once it is answered.
                     Press(d->parentWidget(), "BApply");
                   }}});
  window_->BAccountsClick();
  ASSERT_TRUE(NoDialogLeft());
  // After Apply the entry keeps exactly the cipher text the server was started with, so an empty
  // box does not overwrite the password.
  EXPECT_EQ(shown_password, "") << "the stored password is never shown";
  EXPECT_EQ(window_->accounts().entries()[0].record->Password, cEncryptString("admin-pw"));
}

// M between P and Q: the console at M lists both incoming links in blue, their Edit and Enable
// closed even when a pipe entry is selected after them, and graphs one of them.
TEST_F(AdminWindow, IncomingLinksOfThreeServersAreListedButNotEditable) {
  // M holds two entries, Sources and a disabled Spare, while P and Q each dial M. The waits on
  // both outgoing logs come before the console opens, so M's first list already holds both
  // incoming links.
  pt::PipeServer p("P"), m("M"), q("Q");
  for (pt::PipeServer* s : {&p, &m, &q}) s->Configure({});
  m.AddPipes({pt::Pipe("Sources", "127.0.0.1", ""), pt::Pipe("Spare", "", "192.0.2.1", false)});
  p.AddPipes({pt::Pipe("PtoM", "", m.pipe_address())});
  q.AddPipes({pt::Pipe("QtoM", "", m.pipe_address())});
  m.Start();
  p.Start();
  q.Start();
  ASSERT_TRUE(p.WaitLog("PtoM Pipe: Outgoing pipe is connected."));
  ASSERT_TRUE(q.WaitLog("QtoM Pipe: Outgoing pipe is connected."));
  Open(m.console_port());
  ASSERT_TRUE(Connect());
  window_->ExecutePage("Pipes", true);
  QAbstractItemModel* view = form().TPipes->model();
  // Incoming link rows are told apart by a blue foreground in column 0; every other row is left
  // out.
  auto incoming_rows = [&] {
    std::vector<int> rows;
    for (int r = 0; r < view->rowCount(); ++r) {
      if (view->index(r, 0).data(Qt::ForegroundRole).value<QColor>() == QColor(Qt::blue)) rows.push_back(r);
    }
    return rows;
  };
  // Returns the first row whose column 0 text is the name, or -1, so the Until below waits until
  // all three rows have been listed.
  auto row_of = [&](const QString& name) {
    for (int r = 0; r < view->rowCount(); ++r) {
      if (view->index(r, 0).data().toString() == name) return r;
    }
    return -1;
  };
  ASSERT_TRUE(Until([&] { return row_of("PtoM") >= 0 && row_of("QtoM") >= 0 && row_of("Spare") >= 0; }));
  const std::vector<int> blue = incoming_rows();
  EXPECT_TRUE(std::find(blue.begin(), blue.end(), row_of("PtoM")) != blue.end());
  EXPECT_TRUE(std::find(blue.begin(), blue.end(), row_of("QtoM")) != blue.end());
  EXPECT_TRUE(std::find(blue.begin(), blue.end(), row_of("Spare")) == blue.end());
  const int entry = row_of("Spare"), link = row_of("PtoM");
  EXPECT_EQ(view->index(link, PipeListModel::kColType).data().toString(), "Incoming");
  EXPECT_EQ(view->index(link, PipeListModel::kColIP).data().toString(), "127.0.0.1");
  QItemSelectionModel* selection = form().TPipes->selectionModel();
  // A link row is selected first and an entry row added after it. Edit and Enable must stay off
  // for the whole selection, while Graph and Delete stay on.
  selection->select(view->index(link, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  selection->select(view->index(entry, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  window_->cShowPipeButtons();
  EXPECT_FALSE(form().BPipesEdit->isEnabled());
  EXPECT_FALSE(form().BPipesEnable->isEnabled());
  EXPECT_TRUE(form().BPipesGraph->isEnabled());
  EXPECT_TRUE(form().BPipesDelete->isEnabled());
  // With only the Spare entry selected, Edit and Enable come back; Spare was made disabled, so the
  // button offers Enable and is unchecked.
  selection->select(view->index(entry, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  window_->cShowPipeButtons();
  EXPECT_TRUE(form().BPipesEdit->isEnabled());
  EXPECT_TRUE(form().BPipesEnable->isEnabled());
  EXPECT_EQ(form().BPipesEnable->text(), "Enable");
  EXPECT_FALSE(form().BPipesEnable->isChecked());

  // The graph of the link takes the samples of its own key.
  const std::string pid = view->index(link, 0).data(PipeListModel::kPidRole).toString().toStdString();
  // The graph gets the link's pid taken from the row's pid role and is parented to the main
  // window; the wait needs at least one sample with a nonzero total.
  auto* graph = new ui::GraphWindow(window_.get(), window_->pipes(), pid);
  graph->show();
  ASSERT_TRUE(Until([&] { return graph->samples().last_total() > 0; }));
  EXPECT_TRUE(Until([&] { return graph->form().NTotal->value() > 0.0; })) << "the scope's step shows the total";
  graph->close();
}

// Every control a screen reader reaches, and every field and list that takes a value, has a name
// it can say in the administration windows: the pipe dialog and graph, every tab of the settings
// dialog, and the system accounts with an account's properties.
TEST_F(AdminWindow, EveryControlHasANameAScreenReaderCanSay) {
  ServerRun server;
  server.Start({}, {{"admin", cEncryptString("admin-pw"), true, false}});
  Open(server.console_port());
  ASSERT_TRUE(Connect());
  std::vector<std::string> unnamed;
  // Returns an answer that checks a dialog under a place label; place is copied into the lambda
  // because the QString passed in is a temporary.
  const auto look = [&](const QString& place) {
    return [&unnamed, place](QWidget* d) { AddUnnamed(*d, place.toStdString(), unnamed); };
  };

  window_->ExecutePage("Pipes", true);
  // The new pipe gives the list a row to select, so Edit opens the pipe dialog for it.
  const std::string pid = window_->pipes().BPipesAddClick();
  ASSERT_TRUE(Until([&] { return form().TPipes->model()->rowCount() == 1; }));
  form().TPipes->selectionModel()->select(form().TPipes->model()->index(0, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  window_->cShowPipeButtons();
  AddUnnamed(*window_, "Pipes page", unnamed);
  {
    Modals pipe({{"TFPipe", [&](QWidget* d) {
                   look("TFPipe")(d);
                   Press(d, "BCancel");
                 }}});
    window_->EditPipe();
    ASSERT_TRUE(NoDialogLeft());
    EXPECT_EQ(pipe.seen(), std::vector<QString>{"TFPipe"});
  }
  auto* graph = new ui::GraphWindow(window_.get(), window_->pipes(), pid);  // frees itself when closed
  graph->show();
  look("TFGraph")(graph);
  graph->close();
  {
    Modals settings({{"TFSettings", [&](QWidget* d) {
                        auto* tabs = Child<QTabWidget>(d, "PSettings");
                        // Each tab is made current before looking, so the controls checked are
                        // those of the tab on show.
                        for (int i = 0; i < tabs->count(); ++i) {
                          tabs->setCurrentIndex(i);
                          look("TFSettings " + tabs->tabText(i))(d);
                        }
                        Press(d, "BCancel");
                      }}});
    window_->BSettingsClick(true);
    ASSERT_TRUE(NoDialogLeft());
    EXPECT_EQ(settings.seen(), std::vector<QString>{"TFSettings"});
  }
  {
    Modals accounts({{"TFAccounts", [&](QWidget* d) {
                        look("TFAccounts")(d);
                        QTimer::singleShot(0, d, [d] { Press(d, "BAdd"); });
                      }},
                     {"TFAccountProp", [&](QWidget* d) {
                        look("TFAccountProp")(d);
                        Press(d, "BCancel");
                        // After the properties box is cancelled, Apply on its parent list closes
                        // the list, so BAccountsClick returns.
                        Press(d->parentWidget(), "BApply");
                      }}});
    window_->BAccountsClick();
    ASSERT_TRUE(NoDialogLeft());
    EXPECT_EQ(accounts.seen(), (std::vector<QString>{"TFAccounts", "TFAccountProp"}));
  }
  // Every control recorded as unnamed is listed in the failure message.
  EXPECT_TRUE(unnamed.empty()) << "no name for a screen reader:" << Lines(unnamed);
}

// Two servers joined by a pipe made in the console, traffic on it, a graph window, rooms with
// history; pictures of the pages and dialogs.
TEST_F(AdminWindow, AdminScreenshots) {
  // Without a screenshot folder the test is skipped as a whole, not run without pictures.
  if (!Shooting()) GTEST_SKIP() << "no TAVREL_SCREENSHOT_DIR";
  pt::PipeServer a("A"), b("B");
  a.Configure({});
  b.Configure({});
  b.AddPipes({pt::Pipe("FromA", "127.0.0.1", "")});
  b.Start();
  a.Start();
  Open(a.console_port());
  ASSERT_TRUE(Connect());
  window_->ExecutePage("Pipes", true);
  const std::string pid = window_->pipes().BPipesAddClick();
  window_->pipes().EditPipe(pid, "San Diego -> New York", b.pipe_address(), "", "");
  window_->pipes().EnablePipe(pid, true);
  ASSERT_TRUE(Until([&] {
    const TPipe* p = window_->pipes().model().SearchPipe(pid);
    return p != nullptr && p->image == 88;
  }));
  // A second, disabled pipe is added so the picture shows a plain entry next to the live link.
  const std::string spare = window_->pipes().BPipesAddClick();
  window_->pipes().EditPipe(spare, "Backup link", "192.0.2.1", "relay", "");
  form().TPipes->selectionModel()->select(form().TPipes->model()->index(0, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  form().TPipes->setCurrentIndex(form().TPipes->model()->index(0, 0));
  window_->cShowPipeButtons();

  const std::string ux = CreateUniqueID(), uy = CreateUniqueID();
  auto x = a.Online(ux, "Xavier");
  auto y = b.Online(uy, "Yvonne");
  ASSERT_TRUE(x && y);
  auto* graph = new ui::GraphWindow(window_.get(), window_->pipes(), pid);
  graph->setWindowTitle("San Diego -> New York (" + QString::fromStdString(b.pipe_address()) + ")");
  graph->show();
  // About 40 messages of 2 KB a second, rising for a while.
  QElapsedTimer pace, run;
  pace.start();
  run.start();
  std::size_t size = 1000;
  ASSERT_TRUE(Until([&] {
    if (pace.elapsed() >= 25) {
      pace.restart();
      size = 1000 + static_cast<std::size_t>(run.elapsed() / 4);
      pt::Compose(*x, uy, pt::Message(CreateUniqueID(), CreateUniqueID(), ux, "Xavier", std::string(size, 'x'), false));
    }
    // Pictures are taken only after 7 seconds of sending and once the graph's peak has passed
    // 10000.
    return run.elapsed() > 7000 && graph->samples().peak() > 10000;
  }, 60s));
  Snap(*window_, "main-pipes");
  Snap(*graph, "pipe-graph");
  graph->close();

  Modals accounts({{"TFAccounts", [&](QWidget* d) {
                      Snap(*d, "accounts-dialog");
                      QTimer::singleShot(0, d, [d] { Press(d, "BAdd"); });
                    }},
                   {"TFAccountProp", [&](QWidget* d) {
                      Enter(d, "EAccount", "relay");
                      Enter(d, "EPassword", "relay-pw");
                      Child<QCheckBox>(d, "CPipe")->setChecked(true);
                      Snap(*d, "account-properties");
                      Press(d, "BApply");
                      // The properties box's parent is the accounts list, shot again after Apply
                      // and then closed with its own Apply.
                      QWidget* list = d->parentWidget();
                      Snap(*list, "accounts-dialog-after");
                      Press(list, "BApply");
                    }}});
  window_->BAccountsClick();
  ASSERT_TRUE(NoDialogLeft());
  Modals settings({{"TFSettings", [&](QWidget* d) {
                      auto* tabs = Child<QTabWidget>(d, "PSettings");
                      for (int i = 0; i < tabs->count(); ++i) {
                        tabs->setCurrentIndex(i);
                        // Each tab gets its own file, numbered from one and padded to two digits:
                        // tab index 0 becomes "settings-01" and index 9 becomes "settings-10".
                        Snap(*d, QString("settings-%1").arg(i + 1, 2, 10, QChar('0')));
                      }
                      Press(d, "BCancel");
                    }}});
  window_->BSettingsClick(true);
  ASSERT_TRUE(NoDialogLeft());
  Modals pipe({{"TFPipe", [&](QWidget* d) {
                  Snap(*d, "pipe-dialog");
                  Press(d, "BCancel");
                }}});
  window_->EditPipe();
  ASSERT_TRUE(NoDialogLeft());

  // Rooms made by clients, one with history.
  const std::string lobby = CreateUniqueID();
  ASSERT_TRUE(x->Send(ct::Join(lobby, {ux})));
  ASSERT_TRUE(x->Send(ct::RoomSet(lobby, "Lobby", ux, true)));
  ASSERT_TRUE(x->Send(ct::UserSet(lobby, ux, "Xavier")));
  ASSERT_TRUE(x->Send(ct::Keys(lobby, ux, "Xavier", "Good morning, the plan is on www.example.com")));
  ASSERT_TRUE(x->Send(ct::Keys(lobby, ux, "Xavier", "Second line")));
  // Xavier's link is read in order: once his history answer is back, both lines are kept. The
  // console's own link may otherwise ask for the room's lines before they are in.
  ASSERT_TRUE(x->Send(ct::HistoryGet(lobby)));
  const auto kept = x->ReadUntil(ct::msg::kChatHistorySet);
  ASSERT_TRUE(kept);
  ASSERT_EQ(ct::Lines(kept->record).size(), 2u);
  // The refresh asks for the room list again; the wait expects exactly the one room that Xavier
  // made.
  window_->ExecutePage("Chats", true);
  window_->MMRefreshClick();
  ASSERT_TRUE(Until([&] { return form().TChats->model()->rowCount() == 1; }));
  form().TChats->selectionModel()->select(form().TChats->model()->index(0, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // The selected room's lines are requested; the picture is taken only once the last line is
  // shown.
  window_->cShowChatContent();
  ASSERT_TRUE(Until([&] { return form().RChat->toPlainText().contains("Second line"); }));
  Snap(*window_, "main-chats");
  // The same button now disconnects, and the test ends only after the link has dropped.
  window_->BServersConnectClick();
  ASSERT_TRUE(Until([&] { return !window_->link().Connected(); }));
}

}  // namespace
}  // namespace tavrel::console::test
