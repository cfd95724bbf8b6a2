// The server set-up wizard on the offscreen platform: its pages, the start of the viewer and
// of the server in both ways, the settings it keeps, and the frame's dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QSet>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <fstream>
#include <iterator>

#include "platform/settings_store.h"
#include "platform/single_instance.h"
#include "platform/window_title.h"
#include "server/life/instance_lock.h"
#include "server/life/life_cycle.h"
#include "setup/viewer/viewer_window.h"
#include "setup/wizard/setup_wizard.h"
#include "setup_test_support.h"
#include "tests/server_life/life_test_support.h"
#include "tests/support/loopback.h"
#include "ui_confirm_dialog.h"
#include "ui_message_box.h"
#include "ui_setup_wizard.h"
#include "wizard/common/cv_common.h"
#include "wizard/frame/wizard_frame.h"

namespace tavrel::setup {
namespace store = tavrel::store;
namespace life_test = tavrel::server::life_test;
namespace {

using namespace std::chrono_literals;
using test::FakeServices;
using test::RecordingLauncher;
using test::WaitEvents;
using wizard::TfrmConfirm;

class WizardTest : public test::FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    if (HasFatalFailure()) return;
    settings_ = std::make_unique<platform::SettingsStore>(platform::SettingsStore::UserRoot());
    wizard::cvInitialize(program_folder_, "TavrelSWiz");
    ASSERT_EQ(settings_->root(), (folder_.path() + "/config").toStdString());
  }
  std::unique_ptr<TfrmMain> Make(std::function<bool(const QString&)> window_exists = {}) {
    auto form = std::make_unique<TfrmMain>(
        TfrmMain::Services{services_, launcher_, *settings_, std::move(window_exists), look_at_port_});
    form->Initialize();
    form->SetWaits({2000ms, 2000ms, 2000ms, 20ms, 300ms});
    return form;
  }
  // Next on the viewer page, and the start it begins run to its end.
  static void ViewerNext(TfrmMain& form) {
    form.ui()->BViewerNext->click();
    ASSERT_TRUE(WaitEvents([&] { return !form.starting(); }));
  }
  std::string program_folder_ = std::string(TAVREL_PROGRAM_FOLDER) + "/";
  // Nothing answers on a port, whatever this machine runs; a test about a server that runs looks
  // for real (empty).
  std::function<std::unique_ptr<PortLook>(int)> look_at_port_ = test::LookAtNobody;
  FakeServices services_;
  RecordingLauncher launcher_;
  // Made once the test's own settings folder is in place.
  std::unique_ptr<platform::SettingsStore> settings_;
};

TEST_F(WizardTest, PagesFollowTheirOrder) {
  auto form = Make();
  auto& ui = *form->ui();
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Setup - Tavrel Server Wizard"));
  EXPECT_EQ(form->size(), QSize(505, 417));
  EXPECT_EQ(ui.PMain->currentWidget(), ui.TSWelcome);
  ui.BWelcomeNext->click();
  EXPECT_EQ(ui.PMain->currentWidget(), ui.TSSelect);
  ui.BSelectBack->click();
  EXPECT_EQ(ui.PMain->currentWidget(), ui.TSWelcome);
  ui.BWelcomeNext->click();
  ui.BSelectNext->click();
  EXPECT_EQ(ui.PMain->currentWidget(), ui.TSViewer);
  EXPECT_TRUE(ui.RViewerYes->isChecked());
  ui.BViewerBack->click();
  EXPECT_EQ(ui.PMain->currentWidget(), ui.TSSelect);
  // With a service manager, the service is offered and chosen, and the note is hidden.
  EXPECT_TRUE(ui.RSelectService->isChecked());
  EXPECT_FALSE(ui.RSelectService->isHidden());
  EXPECT_TRUE(ui.LSelectNote2->isHidden());
  EXPECT_EQ(ui.BFinishFinish->text(), QStringLiteral("Finish"));
}

// Enter presses the Next that has the focus, as Space does; each page says its own step under
// the title.
TEST_F(WizardTest, EnterPressesTheFocusedNextAndEachPageSaysItsStep) {
  auto form = Make();
  auto& ui = *form->ui();
  form->show();
  const auto press = [](QWidget* target, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &up);
  };
  ASSERT_EQ(ui.PMain->currentWidget(), ui.TSWelcome);
  ASSERT_EQ(form->focusWidget(), ui.BWelcomeNext);
  press(ui.BWelcomeNext, Qt::Key_Return);
  EXPECT_EQ(ui.PMain->currentWidget(), ui.TSSelect);
  ASSERT_EQ(form->focusWidget(), ui.BSelectNext);
  press(ui.BSelectNext, Qt::Key_Enter);
  EXPECT_EQ(ui.PMain->currentWidget(), ui.TSViewer);
  const QStringList subtitles{ui.LHeaderSubWelcome->text(), ui.LHeaderSubSelect->text(), ui.LHeaderSubViewer->text(),
                              ui.LHeaderSubFinish->text()};
  EXPECT_EQ(subtitles.first(), QStringLiteral("Welcome to the Tavrel server installation wizard"));
  EXPECT_EQ(QSet<QString>(subtitles.begin(), subtitles.end()).size(), 4) << subtitles.join("|").toStdString();
}

// Next returns at once while the start waits (for the viewer, or for the server) with Next and
// Back off; closing the window ends the wait, and once the window is gone nothing of the start
// runs any more.
TEST_F(WizardTest, ClosingTheWindowEndsAWaitingStart) {
  for (const bool viewer : {true, false}) {
    SCOPED_TRACE(viewer ? "viewer" : "server");
    services_ = FakeServices();
    services_.runs_after_start = false;
    int viewer_looks = 0;
    auto form = Make([&](const QString&) { return ++viewer_looks, false; });
    form->SetWaits({20s, 20s, 20s, 20ms});
    form->show();
    form->ShowViewer();
    auto& ui = *form->ui();
    (viewer ? ui.RViewerYes : ui.RViewerNo)->setChecked(true);
    QElapsedTimer took;
    took.start();
    ui.BViewerNext->click();
    EXPECT_LT(took.elapsed(), 5000);
    EXPECT_TRUE(form->starting());
    EXPECT_FALSE(ui.BViewerNext->isEnabled());
    EXPECT_FALSE(ui.BViewerBack->isEnabled());
    EXPECT_TRUE(ui.BViewerCancel->isEnabled());
    // A second Next meanwhile starts nothing more.
    ui.BViewerNext->click();
    ASSERT_TRUE(WaitEvents([&] { return (viewer ? viewer_looks : services_.state_queries) >= 3; }));
    EXPECT_EQ(services_.installed.size(), viewer ? 0u : 1u);

    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(form->starting());
    EXPECT_TRUE(form->message_box() == nullptr || !form->message_box()->isVisible());
    const int looks = viewer_looks, queries = services_.state_queries;
    form.reset();
    // Many of the wait's steps later, no look was made.
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    ASSERT_TRUE(WaitEvents([&] { return ticks >= 10; }));
    EXPECT_EQ(viewer_looks, looks);
    EXPECT_EQ(services_.state_queries, queries);
    EXPECT_EQ(services_.installed.size(), viewer ? 0u : 1u);
  }
}

TEST_F(WizardTest, WithoutServiceManagerOnlyTheApplicationIsOffered) {
  services_.available = false;
  auto form = Make();
  auto& ui = *form->ui();
  EXPECT_TRUE(ui.RSelectService->isHidden());
  EXPECT_TRUE(ui.LSelectService->isHidden());
  EXPECT_TRUE(ui.RSelectApplication->isChecked());
  EXPECT_FALSE(ui.LSelectNote2->isHidden());
  EXPECT_EQ(ui.LSelectNote2->text(),
            QStringLiteral("The wizard has detected that Tavrel cannot operate as a service on this server."));
}

// Every control of every page has a name a screen reader can say. The pages are shown in turn,
// since a reader reaches only the shown page's controls; without a service manager the select
// page shows its note in place of the service choice.
TEST_F(WizardTest, EveryControlOfEveryPageIsNamed) {
  struct Page {
    const char* name;
    void (TfrmMain::*show)();
  };
  const Page pages[] = {{"TSWelcome", &TfrmMain::ShowWelcome},
                        {"TSSelect", &TfrmMain::ShowSelect},
                        {"TSViewer", &TfrmMain::ShowViewer},
                        {"TSFinish", &TfrmMain::ShowFinish}};
  for (const bool service : {true, false}) {
    services_.available = service;
    auto form = Make();
    form->show();
    for (const Page& page : pages) {
      (form.get()->*page.show)();
      ASSERT_EQ(form->ui()->PMain->currentWidget()->objectName(), QString::fromLatin1(page.name));
      test::ExpectNamed(*form, std::string(page.name) + (service ? "" : " without services"));
    }
  }
}

TEST_F(WizardTest, ServiceModeInstallsAndStartsTheUnit) {
  auto form = Make([](const QString&) { return false; });
  auto& ui = *form->ui();
  form->ShowViewer();
  ui.RViewerNo->setChecked(true);
  ViewerNext(*form);
  EXPECT_EQ(launcher_.CountOf("TavrelSV"), 0);  // "No": no viewer
  ASSERT_EQ(services_.installed.size(), 1u);
  EXPECT_EQ(services_.installed[0].first, "tavrel-server.service");
  const std::string& unit = services_.installed[0].second;
  EXPECT_NE(unit.find("ExecStart=\"" + program_folder_ + "TavrelS\" /DATA="), std::string::npos) << unit;
  EXPECT_NE(unit.find("[Install]"), std::string::npos);
  EXPECT_EQ(services_.started, std::vector<std::string>{"tavrel-server.service"});
  EXPECT_EQ(ui.PMain->currentWidget(), ui.TSFinish);
  EXPECT_TRUE(ui.BViewerNext->isEnabled());
  // The addresses of this computer for the clients, one per line.
  for (const std::string& address : wizard::cvGetDefaultRoutes())
    EXPECT_TRUE(ui.MFinish->toPlainText().contains(QString::fromStdString(address)));
}

// The service install keeps the server's ports out of the ephemeral range: the settings file
// follows the ports the server's table sets (defaults where it sets none), is applied before the
// start, and a file that cannot be written or applied is logged without holding the server back.
TEST_F(WizardTest, ServiceInstallReservesTheServersPorts) {
  namespace lt = server::life_test;
  struct Case {
    const char* name;
    std::function<void(store::ServerSettings&)> settings;  // none: no settings table
    const char* beside;                                     // the template beside the programs
    bool written;
    bool applied;
    std::string ports;
    std::string logged;
  };
  const std::string bad_write = "Exception: [The reserved ports file tavrel-server.conf could not be written] "
                                "BViewerNextClick";
  const std::string bad_apply = "Exception: [The reserved ports file tavrel-server.conf could not be applied] "
                                "BViewerNextClick";
  const Case cases[] = {
      {"new server", {}, nullptr, true, true, "35000-35003", {}},
      {"ports set", [](store::ServerSettings& s) {
         s.PortSCOND = "36000";
         s.PortSREMD = " +36001";
         s.PortSPIPED = "x";
         s.PortSUDP = "36005";
       }, "# this site\nnet.ipv4.ip_local_reserved_ports = 1\n", true, true, "35002,36000-36001,36005", {}},
      {"apply fails", {}, nullptr, true, false, "35000-35003", bad_apply},
      {"write fails", {}, nullptr, false, true, "35000-35003", bad_write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir programs;
    ASSERT_TRUE(programs.isValid());
    const std::string folder = programs.path().toStdString() + "/";
    wizard::cvInitialize(folder, "TavrelSWiz");
    lt::TempFolder data("tavrel-swiz");
    if (c.settings) lt::WriteSettings(data.path(), c.settings);
    std::ofstream(folder + "tavrel-server.service")
        << "[Service]\nExecStart=/opt/tavrel/server/TavrelS \"/DATA=" << data.path() << "\"\n";
    if (c.beside) std::ofstream(folder + "tavrel-server.sysctl.conf") << c.beside;
    services_ = FakeServices();
    services_.settings_written = c.written;
    services_.settings_applied = c.applied;

    auto form = Make([](const QString&) { return false; });
    form->ShowViewer();
    form->ui()->RViewerNo->setChecked(true);
    ViewerNext(*form);

    ASSERT_EQ(services_.kernel_settings.size(), 1u);
    EXPECT_EQ(services_.kernel_settings[0].first, "tavrel-server.conf");
    const std::string& text = services_.kernel_settings[0].second;
    // After what the kernel keeps already.
    std::string in_force;
    std::getline(std::ifstream("/proc/sys/net/ipv4/ip_local_reserved_ports"), in_force);
    const std::string ports = in_force.empty() ? c.ports : in_force + "," + c.ports;
    EXPECT_NE(text.find("\nnet.ipv4.ip_local_reserved_ports = " + ports + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ip_local_reserved_ports", text.find("ip_local_reserved_ports") + 1), std::string::npos);
    // The template beside the programs wins over the one built in.
    EXPECT_EQ(text.starts_with("# this site\n"), c.beside != nullptr) << text;
    EXPECT_EQ(text.find("# Tavrel Server:") == 0, c.beside == nullptr) << text;
    EXPECT_EQ(services_.applied, c.written ? std::vector<std::string>{"tavrel-server.conf"} : std::vector<std::string>{});
    if (c.written) {
      EXPECT_TRUE(services_.applied_before_start);
    }
    EXPECT_EQ(services_.started, std::vector<std::string>{"tavrel-server.service"});
    EXPECT_EQ(form->ui()->PMain->currentWidget(), form->ui()->TSFinish);
    std::ifstream log_file(folder + "TavrelSWiz.log");
    const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("reserved ports"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
}

TEST_F(WizardTest, ServiceThatDoesNotRunLeavesTheBoxOpen) {
  services_.runs_after_start = false;
  auto form = Make([](const QString&) { return false; });
  form->SetWaits({200ms, 300ms, 200ms, 20ms});
  auto& ui = *form->ui();
  form->ShowViewer();
  ViewerNext(*form);
  // The viewer was asked for, did not show, and the wizard went on.
  EXPECT_EQ(launcher_.CountOf("/TavrelSV"), 1);
  EXPECT_GE(services_.state_queries, 2);
  ASSERT_NE(form->message_box(), nullptr);
  EXPECT_EQ(form->message_box()->text(), QStringLiteral("Unable to start the Tavrel server service."));
  EXPECT_TRUE(form->message_box()->isVisible());
  EXPECT_EQ(form->message_box()->windowTitle(), QStringLiteral("Starting ..."));
  EXPECT_EQ(ui.PMain->currentWidget(), ui.TSViewer);
  EXPECT_TRUE(ui.BViewerNext->isEnabled());
  form->message_box()->ui()->BClose->click();
  EXPECT_FALSE(form->message_box()->isVisible());
}

// A server that already runs is said once, by the wizard, whether it runs as the service (on
// the unit's data folder, with its runtime folder) or as a program (on the program folder): no
// second server is started behind it, and the finish page lists the addresses. The wizard looks
// at the server's own locks, none of which it shares a folder with here.
TEST_F(WizardTest, RunningServerIsSaidOnceAndNotStartedAgain) {
  using life_test::ChildProcess;
  const life_test::TempFolder programs{"tavrel-wiz-programs"};
  const life_test::TempFolder service_data{"tavrel-wiz-service"};
  const life_test::TempFolder runtime{"tavrel-wiz-run"};
  {
    std::ofstream unit(programs / "tavrel-server.service");
    unit << "[Service]\nExecStart=/opt/tavrel/server/TavrelS /DATA=" << service_data.path() << "\n";
  }
  wizard::cvInitialize(programs.path() + "/", "TavrelSWiz");
  struct Form {
    const char* name;
    std::string data;
    std::map<std::string, std::string> environment;
  };
  const Form forms[] = {
      {"service", service_data.path(), {{"RUNTIME_DIRECTORY", runtime / "tavrel-server"}}},
      // A machine-wide lock of its own, apart from the one this test's wizard would look at.
      {"program", programs.path(), {{platform::kLockDirVariable, runtime.path()}}},
  };
  for (const Form& running : forms) {
    SCOPED_TRACE(running.name);
    life_test::WriteSettings(running.data, life_test::UseEphemeralPorts);
    ChildProcess::Options options;
    options.program = TAVREL_SERVER_PROGRAM;
    options.arguments = {"/DATA=" + running.data};
    options.environment = {{platform::kLockDirVariable, ""}};
    for (const auto& [name, value] : running.environment) options.environment[name] = value;
    options.environment["NOTIFY_SOCKET"] = "";
    options.stderr_path = running.data + "/stderr";
    ChildProcess server(options);
    ASSERT_TRUE(life_test::WaitUntil([&] {
      return life_test::Count(life_test::LogTexts(running.data + "/TavrelS.log"), server::kStartedText) == 1 ||
             !server.running();
    }));
    ASSERT_TRUE(server.running()) << life_test::ReadFile(running.data + "/stderr");
    for (const bool service : {false, true}) {
      auto form = Make([](const QString&) { return false; });
      form->SetWaits({20ms, 20ms, 20ms, 20ms});
      form->ui()->RSelectService->setChecked(service);
      form->ui()->RSelectApplication->setChecked(!service);
      form->ShowViewer();
      ViewerNext(*form);
      EXPECT_EQ(launcher_.CountOf("/TavrelSA"), 0);
      EXPECT_TRUE(services_.installed.empty());
      ASSERT_NE(form->message_box(), nullptr);
      EXPECT_EQ(form->message_box()->text(), QStringLiteral("Tavrel Server is already running."));
      EXPECT_EQ(form->message_box()->windowTitle(), QStringLiteral("Tavrel Server Wizard"));
      EXPECT_EQ(form->ui()->PMain->currentWidget(), form->ui()->TSFinish);
      EXPECT_FALSE(form->ui()->MFinish->toPlainText().isEmpty());
    }
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.Wait(), 0);
  }
  // With no server left, the program is started (the launcher only records it).
  {
    std::ofstream(programs / "TavrelSA") << "#!/bin/sh\n";
  }
  std::filesystem::permissions(programs / "TavrelSA", std::filesystem::perms::owner_all);
  auto form = Make([](const QString&) { return false; });
  form->ui()->RSelectApplication->setChecked(true);
  form->SetWaits({2000ms, 2000ms, 20ms, 20ms});
  form->ShowViewer();
  ViewerNext(*form);
  EXPECT_EQ(launcher_.CountOf("/TavrelSA"), 1);
}

// A server whose locks this wizard cannot see (another data folder, another account's lock
// folder) that greets on the client port the wizard's server would take runs already: said once,
// with nothing installed or started behind it, as the service and as the program.
TEST_F(WizardTest, AServerGreetingOnTheClientPortIsSaidOnceWhereverItRunsFrom) {
  namespace lt = server::life_test;
  QTemporaryDir programs;
  ASSERT_TRUE(programs.isValid());
  const std::string folder = programs.path().toStdString() + "/";
  wizard::cvInitialize(folder, "TavrelSWiz");
  std::ofstream(folder + "tavrel-server.service") << "[Service]\nExecStart=/opt/tavrel/server/TavrelS /DATA=" << folder
                                                  << "\n";
  std::ofstream(folder + "TavrelSA") << "#!/bin/sh\n";
  std::filesystem::permissions(folder + "TavrelSA", std::filesystem::perms::owner_all);
  const test_support::ReservedPort reserved;
  const int port = reserved.port();
  ASSERT_GT(port, 0);
  const auto on_that_port = [port](store::ServerSettings& s) {
    lt::UseEphemeralPorts(s);
    s.PortSCOND = std::to_string(port);
  };
  lt::WriteSettings(folder, on_that_port);
  const lt::TempFolder other{"tavrel-wiz-other"};
  const lt::TempFolder other_locks{"tavrel-wiz-other-locks"};
  lt::WriteSettings(other.path(), on_that_port);
  lt::ChildProcess server(lt::ServerProcess(TAVREL_SERVER_PROGRAM, other, other_locks));
  ASSERT_TRUE(lt::WaitUntil([&] {
    const auto log = lt::LogTexts(other / "TavrelS.log");
    return lt::Count(log, server::kStartedText) == 1 || !server.running() ||
           lt::Count(log, "Tavrel Server enabled connection socket handler on port " + std::to_string(port) + ".") == 1;
  }));
  ASSERT_TRUE(server.running()) << lt::ReadFile(other / "stderr");
  ASSERT_EQ(server::ServerInstanceRunning({folder}), server::InstanceState::kNotRunning) << "its locks are out of sight";
  look_at_port_ = nullptr;
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "program");
    auto form = Make([](const QString&) { return false; });
    form->SetWaits({2000ms, 2000ms, 2000ms, 20ms, 10000ms});
    form->ui()->RSelectService->setChecked(service);
    form->ui()->RSelectApplication->setChecked(!service);
    form->ui()->RViewerNo->setChecked(true);
    form->ShowViewer();
    ViewerNext(*form);
    EXPECT_EQ(launcher_.CountOf("/TavrelSA"), 0);
    EXPECT_TRUE(services_.installed.empty());
    EXPECT_TRUE(services_.started.empty());
    ASSERT_NE(form->message_box(), nullptr);
    EXPECT_EQ(form->message_box()->text().toStdString(), "Tavrel Server is already running.");
    EXPECT_EQ(form->message_box()->windowTitle().toStdString(), "Tavrel Server Wizard");
    EXPECT_EQ(form->ui()->PMain->currentWidget(), form->ui()->TSFinish);
  }
  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(WizardTest, RunningViewerIsNotStartedAgain) {
  auto form = Make([](const QString& title) { return title == QStringLiteral("Tavrel Server Viewer"); });
  form->ui()->RSelectApplication->setChecked(true);
  form->SetWaits({2000ms, 2000ms, 200ms, 20ms});
  form->ShowViewer();
  ViewerNext(*form);
  EXPECT_EQ(launcher_.CountOf("/TavrelSV"), 0);
  EXPECT_EQ(launcher_.CountOf("/TavrelSA"), 1);
  EXPECT_EQ(form->message_box()->text(), QStringLiteral("Unable to start the Tavrel server application."));
}

TEST_F(WizardTest, ApplicationModeStartsTheViewerAndTheStandaloneServer) {
  namespace lt = server::life_test;
  lt::TempFolder data("tavrel-swiz");
  lt::WriteSettings(data.path(), [](store::ServerSettings& s) { lt::UseEphemeralPorts(s); });
  launcher_.really = true;
  // The real programs, kept off the shared ports and folders of this machine.
  launcher_.extra["TavrelSV"] = {"/PORT=0"};
  launcher_.extra["TavrelSA"] = {"/DATA=" + data.path()};
  qputenv("QT_QPA_PLATFORM", "offscreen");

  auto form = Make();
  form->SetWaits({30000ms, 30000ms, 30000ms, 100ms});
  auto& ui = *form->ui();
  ui.RSelectApplication->setChecked(true);
  form->ShowViewer();
  ViewerNext(*form);
  EXPECT_EQ(ui.PMain->currentWidget(), ui.TSFinish) << (form->message_box() ? form->message_box()->text().toStdString() : "");
  ASSERT_EQ(launcher_.calls.size(), 2u);
  EXPECT_EQ(launcher_.calls[0].program, program_folder_ + "TavrelSV");
  EXPECT_TRUE(launcher_.calls[0].arguments.empty());
  EXPECT_EQ(launcher_.calls[0].folder, program_folder_);
  EXPECT_EQ(launcher_.calls[1].program, program_folder_ + "TavrelSA");
  EXPECT_TRUE(platform::WindowWithTitleExists(QStringLiteral("Tavrel Server Viewer")));
  EXPECT_TRUE(platform::WindowWithTitleExists(QStringLiteral("TavrelS")));
  EXPECT_TRUE(services_.installed.empty());
  launcher_.StopAll();
  EXPECT_TRUE(WaitEvents([] {
    return !platform::WindowWithTitleExists(QStringLiteral("TavrelS")) &&
           !platform::WindowWithTitleExists(QStringLiteral("Tavrel Server Viewer"));
  }));
}

// The finish page congratulates only a server that greets on its client port: while a program
// of this test listens there, it says so and names that program instead, and lists no
// addresses; a start on a free port is congratulated.
TEST_F(WizardTest, TheFinishPageCongratulatesOnlyAServerThatServesItsClientPort) {
  namespace lt = server::life_test;
  QTemporaryDir programs;
  ASSERT_TRUE(programs.isValid());
  const std::string folder = programs.path().toStdString() + "/";
  wizard::cvInitialize(folder, "TavrelSWiz");
  // The real program, on the tables of this program folder (which this user may write).
  std::ofstream(folder + "TavrelSA") << "#!/bin/sh\nexec '" << program_folder_ << "TavrelSA' \"$@\"\n";
  std::filesystem::permissions(folder + "TavrelSA", std::filesystem::perms::owner_all);
  test_support::HeldPort holder;
  const int port = holder.port();
  ASSERT_GT(port, 0);
  lt::WriteSettings(folder, [&](store::ServerSettings& s) {
    lt::UseEphemeralPorts(s);
    s.PortSCOND = std::to_string(port);
  });
  // The service's tables are these too: no look goes to a port this test does not hold.
  std::ofstream(folder + "tavrel-server.service") << "[Service]\nExecStart=/opt/tavrel/server/TavrelS /DATA=" << folder
                                                  << "\n";
  launcher_.really = true;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  look_at_port_ = nullptr;

  auto form = Make();
  form->SetWaits({30000ms, 30000ms, 30000ms, 50ms, 2000ms});
  auto& ui = *form->ui();
  ui.RSelectApplication->setChecked(true);
  ui.RViewerNo->setChecked(true);
  form->ShowViewer();
  ViewerNext(*form);
  ASSERT_EQ(ui.PMain->currentWidget(), ui.TSFinish)
      << (form->message_box() ? form->message_box()->text().toStdString() : "");
  EXPECT_EQ(ui.LFinish->text().toStdString(), "Not serving yet");
  EXPECT_EQ(ui.LFinish2->text().toStdString(), "Your Tavrel server runs but does not serve its clients.");
  const QString note = ui.LFinishNote->text();
  EXPECT_TRUE(note.startsWith(QStringLiteral("The client port %1 is held by another program: ").arg(port))) << note.toStdString();
  EXPECT_TRUE(note.contains(QStringLiteral("(process %1)").arg(::getpid()))) << note.toStdString();
  EXPECT_TRUE(ui.MFinish->isHidden());

  // The server takes the port once it is free; a new start on it is congratulated.
  holder.Release();
  EXPECT_TRUE(WaitEvents([&] {
    return lt::Count(lt::LogTexts(folder + "TavrelS.log"),
                     "Tavrel Server enabled connection socket handler on port " + std::to_string(port) + ".") == 1;
  }, 30s));
  launcher_.StopAll();
  // Its locks go last: until then the wizard would take it for a server still running.
  ASSERT_TRUE(WaitEvents(
      [&] { return server::ServerInstanceRunning({folder}) == server::InstanceState::kNotRunning; }, 30s));
  ui.BFinishBack->click();
  ViewerNext(*form);
  EXPECT_EQ(launcher_.CountOf("/TavrelSA"), 2);
  ASSERT_EQ(ui.PMain->currentWidget(), ui.TSFinish);
  EXPECT_EQ(ui.LFinish->text().toStdString(), "Congratulations!");
  EXPECT_EQ(ui.LFinish2->text().toStdString(), "Your Tavrel server is up and running.");
  EXPECT_FALSE(ui.MFinish->isHidden());
  launcher_.StopAll();
  EXPECT_TRUE(WaitEvents([] { return !platform::WindowWithTitleExists(QStringLiteral("TavrelS")); }, 30s));
}

TEST_F(WizardTest, OverviewIsOfferedOncePerUser) {
  {
    auto form = Make();
    form->ShowFinish();
    form->show();
    form->ui()->BFinishFinish->click();
    EXPECT_FALSE(form->isVisible());
  }
  ASSERT_EQ(launcher_.CountOf("/TavrelSP"), 1);
  const auto& call = launcher_.calls.back();
  // The show's folder beside the wizard when installed; its pictures are built in otherwise.
  EXPECT_TRUE(call.folder == program_folder_ || call.folder == program_folder_ + "Overview") << call.folder;
  // What was written reads back from the user's settings file.
  platform::SettingsStore reread(platform::SettingsStore::UserRoot());
  EXPECT_EQ(reread.ReadInteger("Software\\Corvane\\TavrelSWiz\\Settings", "Overview"), 1);
  EXPECT_TRUE(QFile::exists(folder_.path() + "/config/Corvane/TavrelSWiz.ini"));
  {
    auto form = Make();
    EXPECT_FALSE(form->ShowOverview());
    form->ShowFinish();
    form->ui()->BFinishFinish->click();
  }
  EXPECT_EQ(launcher_.CountOf("/TavrelSP"), 1);
}

// Answers the next modal dialog of the given kind by `act` once it shows.
template <class Dialog>
void WhenShown(const std::function<void(Dialog*)>& act) {
  QTimer::singleShot(0, [act] {
    WaitEvents([] { return qobject_cast<Dialog*>(QApplication::activeModalWidget()) != nullptr; }, 10s);
    if (auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget())) act(dialog);
  });
}

TEST_F(WizardTest, CancelAsksFirst) {
  auto form = Make();
  form->show();
  WhenShown<TfrmConfirm>([](TfrmConfirm* d) {
    EXPECT_EQ(d->windowTitle(), QStringLiteral("Cancel"));
    EXPECT_EQ(d->ui()->LBody->text(), QStringLiteral("Are you sure you want to exit?"));
    d->close();  // the close box: answer 3, the wizard stays
  });
  // The question does not wait: the wizard acts once it is answered and gone.
  const auto answered = [] {
    return WaitEvents([] { return QApplication::activeModalWidget() == nullptr; }, 10s);
  };
  form->ui()->BWelcomeCancel->click();
  ASSERT_TRUE(answered());
  EXPECT_TRUE(form->isVisible());
  WhenShown<TfrmConfirm>([](TfrmConfirm* d) { d->ui()->BNo->click(); });
  form->ui()->BWelcomeCancel->click();
  ASSERT_TRUE(answered());
  EXPECT_TRUE(form->isVisible());
  WhenShown<TfrmConfirm>([](TfrmConfirm* d) { d->ui()->BYes->click(); });
  form->ui()->BWelcomeCancel->click();
  ASSERT_TRUE(answered());
  EXPECT_FALSE(form->isVisible());
}

TEST_F(WizardTest, WindowTitlesAreFoundWhileTheirBeaconLives) {
  const QString title = QStringLiteral("Tavrel Server Viewer");
  EXPECT_FALSE(platform::WindowWithTitleExists(title));
  // A socket file left by a program that died answers nobody and is taken over.
  const QString path = platform::WindowTitleSocketPath(title);
  EXPECT_TRUE(path.startsWith(folder_.path() + "/"));
  QFile stale(path);
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  {
    platform::WindowTitleBeacon beacon(title);
    EXPECT_TRUE(beacon.listening());
    EXPECT_TRUE(platform::WindowWithTitleExists(title));
    EXPECT_FALSE(platform::WindowWithTitleExists(QStringLiteral("TavrelS")));
    platform::WindowTitleBeacon second(title);
    EXPECT_FALSE(second.listening());
    EXPECT_TRUE(platform::WindowWithTitleExists(title));
  }
  EXPECT_FALSE(platform::WindowWithTitleExists(title));
}

}  // namespace
}  // namespace tavrel::setup
