// cvCommon, the wizard frame and the connection wizard on the offscreen platform: the helpers'
// edge cases, the confirmation, the word replacement, the locations table, and the server test
// against the built TavrelS on a port other than the default, a scripted server and no server at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QPushButton>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include <optional>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "client/core/loopback_control.h"
#include "platform/single_instance.h"
#include "platform/sqlite/sqlite_database.h"
#include "platform/user_channel.h"
#include "protocol/unique_id.h"
#include "tests/e2e/client_folder.h"
#include "tests/sdk/sdk_fixture.h"
#include "tests/server_pipes/pipe_process.h"
#include "tests/support/accessible_names.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_wait.h"
#include "ui_confirm_dialog.h"
#include "wizard/common/cv_common.h"
#include "wizard/connection/connection_wizard.h"
#include "wizard/frame/wizard_frame.h"

namespace tavrel::wizard {
namespace {

using server::life_test::ChildProcess;
using server::life_test::TempFolder;
using server::pipe_test::PipeServer;
using namespace std::chrono_literals;

// ---- cvCommon ----

// The addresses for the clients are the interfaces' (as `ip` lists them), not only the
// loopback that the host name may resolve to; the loopback comes last.
TEST(CvCommon, DefaultRoutesAreTheInterfacesAddresses) {
  std::vector<std::string> global;
  if (FILE* ip = ::popen("ip -4 -o addr show up scope global 2>/dev/null", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, ip) != nullptr) {
      const std::string text(line);
      const auto inet = text.find(" inet ");
      if (inet == std::string::npos) continue;
      const auto from = inet + 6;
      global.push_back(text.substr(from, text.find('/', from) - from));
    }
    ::pclose(ip);
  }
  const std::vector<std::string> routes = cvGetDefaultRoutes();
  ASSERT_FALSE(routes.empty());
  for (const std::string& address : global) {
    EXPECT_NE(std::find(routes.begin(), routes.end(), address), routes.end()) << address;
  }
  if (!global.empty()) {
    EXPECT_FALSE(routes.front().starts_with("127.")) << routes.front();
  }
}

TEST(CvCommon, HostPortAndModuleName) {
  EXPECT_EQ(cvGetHost("server:35000"), "server");
  EXPECT_EQ(cvGetHost("server"), "server");
  EXPECT_EQ(cvGetPort("server:35000"), 35000);
  EXPECT_EQ(cvGetPort("server"), 0);
  EXPECT_EQ(cvGetPort("server:abc"), 0);
  EXPECT_EQ(cvGetModuleName("TavrelWiz.backup.exe"), "TavrelWiz.backup");
  EXPECT_EQ(cvGetModuleName("TavrelWiz"), "");
  EXPECT_EQ(cvCreateUniqueID().size(), 38u);
  EXPECT_EQ(cvGetWindowsVersion(), 2);
  EXPECT_FALSE(cvIsServiceRunning("tavrel-no-such-service-here"));
}

TEST(CvCommon, ShellExecuteStartsProgramsWithArgumentsAndRefusesTheMissing) {
  TempFolder folder("tavrel-cv");
  const std::string marker = folder / "ran";
  EXPECT_GT(cvShellExecute("/bin/touch", marker, folder.path()), 32);
  EXPECT_TRUE(server::life_test::WaitUntil([&] { return std::filesystem::exists(marker); }, 10s));
  EXPECT_EQ(cvShellExecute("no-such-program", "", folder.path()), 2);
  EXPECT_EQ(cvShellExecute("", "", ""), 2);
  EXPECT_EQ(cvShellExecute(std::string(1025, 'x'), "", ""), 0);
}

TEST(CvCommon, LogLinesCarryModuleVersionAndTime) {
  TempFolder folder("tavrel-cv");
  const std::string program = folder / "TavrelWiz.bin";
  cvInitialize(program.c_str());
  EXPECT_EQ(cvProgramFolder(), folder.path() + "/");
  EXPECT_EQ(cvModuleName(), "TavrelWiz");
  cvWriteLog("hello");
  const std::string log = server::life_test::ReadFile(folder / "TavrelWiz.log");
  EXPECT_TRUE(log.starts_with("TavrelWiz (" + cvGetVersion() + "): [")) << log;
  EXPECT_NE(log.find("] hello\r\n"), std::string::npos) << log;
}

// ---- the frame ----

TEST(WizardFrame, ReplacementReplacesEachOccurrenceOnce) {
  EXPECT_EQ(ReplaceEachOnce("Tavrel and Tavrel", "Tavrel", "Tavrel Pro"), "Tavrel Pro and Tavrel Pro");
  EXPECT_EQ(ReplaceEachOnce("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceEachOnce("same", "same", "same"), "same");
  ConnectionWizard wizard(QDir::tempPath().toStdString() + "/");
  wizard.SearchReplaceWizardForm("Tavrel", "Tavrel Pro");
  EXPECT_EQ(wizard.CFinishRun()->text(), "Run Tavrel Pro");
  EXPECT_EQ(wizard.RConnectNetwork()->text(), "Connecting over a network");
}

TEST(WizardFrame, ConfirmationAnswersAndGrows) {
  QWidget owner;
  struct Case {
    const char* button;
    int answer;
  } const cases[] = {{"BYes", kConfirmYes}, {"BNo", kConfirmNo}, {"BCancel", kConfirmCancel}, {nullptr, kConfirmCancel}};
  for (const Case& c : cases) {
    auto* confirm = new TfrmConfirm(&owner);
    QTimer::singleShot(0, confirm, [&] {
      if (c.button) confirm->findChild<QPushButton*>(c.button)->click();
      else confirm->close();
    });
    std::optional<int> given;
    confirm->Open("Cancel", "Are you sure you want to exit?", [&](int answer) { given = answer; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return given.has_value(); }, 10000)) << (c.button ? c.button : "close");
    EXPECT_EQ(given, c.answer) << (c.button ? c.button : "close");
  }
  TfrmConfirm one(&owner), many(&owner);
  one.Prepare("Cancel", "One line.");
  many.Prepare("Cancel", "One line.\nTwo lines.\nThree lines.\nFour lines.");
  EXPECT_GT(many.height(), one.height());
  EXPECT_EQ(one.windowTitle(), "Cancel");
}

// Cancel closes the wizard only on Yes.
TEST(WizardFrame, CancelAsksFirst) {
  ConnectionWizard wizard(QDir::tempPath().toStdString() + "/");
  wizard.show();
  wizard.confirm_runner = [](TfrmConfirm&) { return int{kConfirmCancel}; };
  wizard.reject();
  EXPECT_TRUE(wizard.isVisible());
  wizard.confirm_runner = [](TfrmConfirm&) { return int{kConfirmYes}; };
  wizard.reject();
  EXPECT_FALSE(wizard.isVisible());
}

// The server setup wizard leans on these: the buttons move down with the grown body.
TEST(WizardFrame, ConfirmationGrowsWithItsBody) {
  TfrmConfirm one(nullptr), three(nullptr);
  one.Prepare("c", "One line");
  three.Prepare("c", "First line\nSecond line\nThird line");
  EXPECT_GT(three.height(), one.height());
  EXPECT_EQ(three.height() - one.height(), three.ui()->LBody->height() - one.ui()->LBody->height());
  EXPECT_EQ(three.ui()->LBody->font().pointSize(), 10);
  const auto yes_top = [](TfrmConfirm& d) { return d.ui()->BYes->mapTo(&d, QPoint()).y(); };
  EXPECT_EQ(yes_top(three) - yes_top(one), three.height() - one.height());
  EXPECT_EQ(one.answer(), kConfirmCancel);
}

TEST(WizardFrame, CaptionWordsAreReplacedOnce) {
  QWidget pages;
  auto* label = new QLabel(QStringLiteral("Tavrel and Tavrel"), &pages);
  auto* panel = new QWidget(&pages);
  auto* inner = new QLabel(QStringLiteral("the Tavrel server"), panel);
  auto* radio = new QRadioButton(QStringLiteral("Tavrel"), &pages);
  auto* check = new QCheckBox(QStringLiteral("Run Tavrel"), &pages);
  auto* button = new QPushButton(QStringLiteral("Tavrel"), &pages);
  SearchReplaceWizardForm(&pages, QStringLiteral("Tavrel"), QStringLiteral("Tavrel Pro Tavrel"));
  EXPECT_EQ(label->text(), QStringLiteral("Tavrel Pro Tavrel and Tavrel Pro Tavrel"));
  EXPECT_EQ(inner->text(), QStringLiteral("the Tavrel Pro Tavrel server"));
  EXPECT_EQ(radio->text(), QStringLiteral("Tavrel Pro Tavrel"));
  EXPECT_EQ(check->text(), QStringLiteral("Run Tavrel Pro Tavrel"));
  EXPECT_EQ(button->text(), QStringLiteral("Tavrel"));  // push buttons are not captions it touches
  SearchReplaceWizardForm(&pages, QStringLiteral("Pro"), QStringLiteral("Pro"));
  EXPECT_EQ(radio->text(), QStringLiteral("Tavrel Pro Tavrel"));
}

// ---- the connection wizard ----

struct Row {
  std::string ID, Identity, IP;
  std::int64_t Type = 0, Speed = -1;
  bool Encrypt = false, Messages = false, Compress = false, KeepAlive = false;
};

std::vector<Row> Rows(const std::string& path) {
  std::vector<Row> rows;
  sqlite::Error error;
  auto db = sqlite::Database::Open(path, sqlite::Database::Access::kReadOnly, &error);
  if (!db) return rows;
  auto select = db->Prepare(
      "SELECT ID, Identity, IP, Type, Speed, Encrypt, Messages, Compress, KeepAlive FROM MyLocations ORDER BY rowid");
  while (select.Step() == sqlite::Statement::Result::kRow) {
    rows.push_back({select.Bytes(0), select.Bytes(1), select.Bytes(2), select.Int(3), select.Int(4),
                    select.Int(5) != 0, select.Int(6) != 0, select.Int(7) != 0, select.Int(8) != 0});
  }
  return rows;
}

// A wizard on a program folder of its own, walked to the address page.
class TavrelWiz : public ::testing::Test {
 protected:
  // Finish looks for a running client by its lock: only a client of the test's own is found.
  TavrelWiz() { ::setenv(platform::kLockDirVariable, locks_.path().c_str(), 1); }
  ~TavrelWiz() override { ::unsetenv(platform::kLockDirVariable); }

  // `folder`: the wizard's program folder, else the test's own.
  void Open(QStringList arguments = {"/program=Tavrel.exe"}, const std::string& folder = {}) {
    wizard_ = std::make_unique<ConnectionWizard>((folder.empty() ? folder_.path() : folder) + "/");
    wizard_->shell = [this](std::string_view file, std::string_view parameters, std::string_view folder) {
      started_.push_back(std::string(file) + "|" + std::string(parameters) + "|" + std::string(folder));
      return 42;
    };
    wizard_->Initialize(arguments);
    wizard_->show();
    wizard_->next();
    wizard_->next();
    wizard_->next();
    ASSERT_EQ(wizard_->currentId(), kTSTestServer);
  }
  // Next on the address page: the server test, waited for; how long it took.
  qint64 Test(const QString& address) {
    wizard_->EServer()->setText(address);
    QElapsedTimer timer;
    timer.start();
    wizard_->next();
    EXPECT_TRUE(test_support::WaitEvents([&] { return !wizard_->testing(); }, 60s));
    return timer.elapsed();
  }
  std::string table() const { return folder_ / "MyLocations"; }
  // A client program lies beside the wizard, which has tested `scripted` and shows Finish.
  void ReachFinishWithAClientBeside(sdk::test::ScriptedServer& scripted);

  TempFolder folder_{"tavrel-wiz"};
  TempFolder locks_{"tavrel-wiz-locks"};
  std::unique_ptr<ConnectionWizard> wizard_;
  std::vector<std::string> started_;
};

// The address with a port tests that port; Finish writes the Default row of what was chosen and
// starts the program; a later address without a port goes to 35000 again.
TEST_F(TavrelWiz, TestsTheServerAtItsPortAndWritesTheDefaultLocation) {
  // A port other than the default, held until the server listens on it.
  server::life_test::ReservedPort held;
  ASSERT_NE(held.port(), 0);
  const std::string port = std::to_string(held.port());
  const std::string with_port = "127.0.0.1:" + port;
  PipeServer server("S");
  server.Configure([&](tavrel::store::ServerSettings& s) { s.PortSCOND = port; });
  server.Start();

  Open({"/PROGRAM=Tavrel.exe", "/IGNORED=1", "/PLAIN"});
  EXPECT_EQ(wizard_->program(), "Tavrel.exe");
  wizard_->RConnectWAN()->setChecked(true);
  EXPECT_LT(Test(QString::fromStdString(with_port)), 10000);
  ASSERT_EQ(wizard_->currentId(), kTSFinish);
  EXPECT_EQ(wizard_->MyKSDK().Port(), held.port());
  EXPECT_EQ(wizard_->message_box(), nullptr);
  // A server without users keeps the hint.
  EXPECT_FALSE(wizard_->LFinishNextStep()->isHidden());
  wizard_->accept();
  const auto rows = Rows(table());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, wizard_->location_id());
  EXPECT_EQ(rows[0].Identity, "Default");
  EXPECT_EQ(rows[0].IP, with_port);
  EXPECT_EQ(rows[0].Type, 100);
  EXPECT_EQ(rows[0].Speed, 1);
  EXPECT_TRUE(rows[0].Messages);
  EXPECT_FALSE(rows[0].KeepAlive);
  EXPECT_EQ(started_, std::vector<std::string>{"Tavrel.exe||" + folder_.path() + "/"});
  server.Stop();

  // A new run finds the row; without ":port" the test goes to 35000, not to the port before.
  Open();
  EXPECT_EQ(wizard_->EServer()->text(), QString::fromStdString(with_port));
  EXPECT_TRUE(wizard_->RConnectWAN()->isChecked());
  Test(QString::fromStdString(with_port));
  EXPECT_EQ(wizard_->MyKSDK().Port(), held.port());
  Test("127.0.0.1");
  EXPECT_EQ(wizard_->MyKSDK().Port(), 35000);
}

// With no server the not-found text shows at once; nothing is written.
TEST_F(TavrelWiz, WithoutAServerShowsNotFound) {
  server::life_test::ClosedPort closed;
  Open();
  const QString address = "127.0.0.1:" + QString::number(closed.port());
  EXPECT_LT(Test(address), 10000);
  EXPECT_EQ(wizard_->currentId(), kTSTestServer);
  ASSERT_NE(wizard_->message_box(), nullptr);
  EXPECT_TRUE(wizard_->message_box()->isVisible());
  EXPECT_EQ(wizard_->message_box()->text(),
            "The Tavrel server was not found at the specified address (" + address + ").");
  wizard_.reset();
  EXPECT_TRUE(Rows(table()).empty());
}

// A scripted server takes the connection, greets and answers the user count query with `users`.
void AnswerCount(sdk::test::ScriptedServer& scripted, std::int32_t users) {
  ASSERT_TRUE(scripted.Accept());
  ASSERT_TRUE(scripted.Greet());
  const auto query = scripted.Read();
  ASSERT_TRUE(query && query->number == 214);
  TaggedRecord count = TaggedRecord::WithMessage(214);
  count.AddInteger(124, users);
  ASSERT_TRUE(scripted.Send(count));
}

void TavrelWiz::ReachFinishWithAClientBeside(sdk::test::ScriptedServer& scripted) {
  std::ofstream(folder_ / "Tavrel") << "#!/bin/sh\n";
  std::filesystem::permissions(folder_ / "Tavrel", std::filesystem::perms::owner_all);
  Open({"/PROGRAM=Tavrel.exe"});
  std::thread answer([&] { AnswerCount(scripted, 2); });
  Test(QString::fromStdString(scripted.address()));
  answer.join();
  ASSERT_EQ(wizard_->currentId(), kTSFinish);
}

// A scripted server answers with a count: 2 hides the hint; a retest against a server that no
// longer answers fails instead of passing on the earlier answer.
TEST_F(TavrelWiz, EachTestWaitsForItsOwnAnswer) {
  sdk::test::ScriptedServer scripted;
  Open();
  std::thread answer([&] { AnswerCount(scripted, 2); });
  Test(QString::fromStdString(scripted.address()));
  answer.join();
  ASSERT_EQ(wizard_->currentId(), kTSFinish);
  EXPECT_TRUE(wizard_->LFinishNextStep()->isHidden());
  EXPECT_TRUE(wizard_->LFinishNextStep2()->isHidden());

  wizard_->back();
  ASSERT_EQ(wizard_->currentId(), kTSTestServer);
  server::life_test::ClosedPort closed;
  Test("127.0.0.1:" + QString::number(closed.port()));
  EXPECT_EQ(wizard_->currentId(), kTSTestServer);
}

// A host that takes the connection and never greets fails the test when the wait ends; its link
// is dropped, so the next test reaches a server that answers.
TEST_F(TavrelWiz, ASilentHostIsLeftWhenTheWaitEnds) {
  sdk::test::ScriptedServer silent;
  Open();
  std::thread take([&] { EXPECT_TRUE(silent.Accept()); });
  // While the test waits, Next is off and a second Next starts no second test.
  QTimer::singleShot(500, wizard_.get(), [&] {
    EXPECT_TRUE(wizard_->testing());
    EXPECT_FALSE(wizard_->button(QWizard::NextButton)->isEnabled());
    wizard_->next();
  });
  const qint64 took = Test(QString::fromStdString(silent.address()));
  take.join();
  EXPECT_FALSE(silent.Accept(0ms)) << "a second test connected";
  EXPECT_TRUE(wizard_->button(QWizard::NextButton)->isEnabled());
  EXPECT_GE(took, kTestSeconds * 1000 - 200);
  EXPECT_EQ(wizard_->currentId(), kTSTestServer);
  ASSERT_NE(wizard_->message_box(), nullptr);
  EXPECT_EQ(wizard_->message_box()->text(),
            QString::fromStdString("The Tavrel server was not found at the specified address (" + silent.address() + ")."));
  EXPECT_FALSE(wizard_->MyKSDK().Connected());

  sdk::test::ScriptedServer scripted;
  std::thread answer([&] { AnswerCount(scripted, 3); });
  Test(QString::fromStdString(scripted.address()));
  answer.join();
  EXPECT_EQ(wizard_->currentId(), kTSFinish);
}

// The client's "/PROGRAM=Tavrel.exe" starts the "Tavrel" beside the wizard; a program that does not
// start is shown in a box and logged.
TEST_F(TavrelWiz, FinishStartsTheClientBesideItOrSaysWhyNot) {
  const std::string client = folder_ / "Tavrel";
  {
    std::ofstream(client) << "#!/bin/sh\n";
  }
  std::filesystem::permissions(client, std::filesystem::perms::owner_all);
  for (const bool present : {true, false}) {
    if (!present) std::filesystem::remove(client);
    sdk::test::ScriptedServer scripted;
    Open({"/PROGRAM=Tavrel.exe"});
    if (!present) wizard_->shell = [](std::string_view file, std::string_view parameters, std::string_view folder) {
      return cvShellExecute(file, parameters, folder);
    };
    std::thread answer([&] { AnswerCount(scripted, 2); });
    Test(QString::fromStdString(scripted.address()));
    answer.join();
    ASSERT_EQ(wizard_->currentId(), kTSFinish);
    wizard_->CFinishRun()->setChecked(true);
    QString shown;
    wizard_->accept();
    // The box of a failed start keeps the wizard open until it is closed.
    if (TfrmMessage* box = wizard_->message_box(); !present && box != nullptr && box->isVisible()) {
      EXPECT_TRUE(wizard_->isVisible());
      shown = box->text();
      box->close();
    }
    EXPECT_FALSE(wizard_->isVisible());
    EXPECT_EQ(wizard_->result(), QDialog::Accepted);
    if (present) {
      EXPECT_EQ(started_, std::vector<std::string>{client + "||" + folder_.path() + "/"});
      EXPECT_TRUE(shown.isEmpty()) << shown.toStdString();
    } else {
      EXPECT_EQ(shown, "Unable to start Tavrel.exe (error 2).");
      EXPECT_NE(server::life_test::ReadFile(folder_ / "TavrelWiz.log").find("Unable to start Tavrel.exe (error 2)."),
                std::string::npos);
    }
  }
}

// Sets environment variables for the life of the object; the ones it changed are removed after.
class Environment {
 public:
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      ::setenv(name.c_str(), value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~Environment() {
    for (const std::string& name : names_) ::unsetenv(name.c_str());
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  std::vector<std::string> names_;
};

// Ends every process started from a program file below `folder`.
void EndProgramsBelow(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe.string().starts_with(folder.string() + "/")) ::kill(std::stoi(name), SIGKILL);
  }
}

// A client of this user already runs, on an address where no server answers: Finish with "Run
// Tavrel" closes it as a start with "/UNLOAD" would, and starts the client again once it has
// gone; that client logs on to the server the wizard tested, without an "already running" box.
TEST_F(TavrelWiz, FinishMovesTheRunningClientToTheTestedServer) {
  PipeServer server("S");
  server.Configure([](tavrel::store::ServerSettings& s) { s.Trace = true; });  // the logon is logged
  server.Start();
  constexpr char kLogonLine[] = "TRACE: cInUserIdentify cOutUserLogon ";

  // The client's folder holds a copy of the client, so that what it leaves running is told from
  // any other program by its file; its Default location is a host that takes the link and never
  // answers.
  sdk::test::ScriptedServer wrong;
  const std::filesystem::path client = folder_ / "client";
  ASSERT_TRUE(test_support::MakeClientFolder(client, CreateUniqueID(), wrong.address(), TAVREL_CLIENT_PROGRAM,
                                             "Tavrel", {}, "Default"));
  std::filesystem::remove(client / "program/Tavrel");
  std::filesystem::copy_file(TAVREL_CLIENT_PROGRAM, client / "program/Tavrel");
  const int control_port = test_support::FreeUdpPort();
  auto run = test_support::ClientRun(client, {}, control_port);
  run.environment.erase("DISPLAY");  // the offscreen platform, as the test's own
  // The wizard, and the client it starts, see what the running client sees.
  const Environment environment(run.environment);
  ChildProcess running(run);
  // It holds the lock and has reached its location.
  ASSERT_TRUE(wrong.Accept(60s)) << server::life_test::ReadFile(client / "stderr");

  const int logons_before = server.CountStarting(kLogonLine);
  Open({"/PROGRAM=Tavrel.exe"}, client / "program");
  wizard_->shell = [](std::string_view file, std::string_view parameters, std::string_view folder) {
    return cvShellExecute(file, parameters, folder);
  };
  Test(QString::fromStdString("127.0.0.1:" + std::to_string(server.client_port())));
  ASSERT_EQ(wizard_->currentId(), kTSFinish);
  ASSERT_TRUE(wizard_->CFinishRun()->isChecked());
  wizard_->accept();
  EXPECT_TRUE(test_support::WaitEvents([&] { return !wizard_->isVisible(); }, 60s));
  EXPECT_EQ(wizard_->result(), QDialog::Accepted);
  EXPECT_TRUE(wizard_->message_box() == nullptr || !wizard_->message_box()->isVisible())
      << wizard_->message_box()->text().toStdString();
  // The old client closed as any client does; the new one logs on to the tested server.
  EXPECT_EQ(running.Wait(30s), 0) << server::life_test::ReadFile(client / "stderr");
  const bool logged_on = server::life_test::WaitUntil([&] { return server.CountStarting(kLogonLine) > logons_before; }, 60s);
  EXPECT_TRUE(logged_on) << server::life_test::ReadFile(client / "stderr")
                         << server::life_test::ReadFile(client / "program/TavrelWiz.log");

  // The new client closes as it came: asked over its control socket.
  client::ClientState state;
  LogWriter log(folder_ / "unload.log", "");
  client::LoopbackControl control(state, log, static_cast<std::uint16_t>(control_port));
  control.cInitUDPC();
  control.cInitUnloadExisting();
  EXPECT_EQ(state.run.ControlFailure, "");
  EndProgramsBelow(client);
}

// A client of this user holds the lock but cannot be asked to close (nothing listens on the control
// port): Finish starts no second client and says Tavrel must be restarted; the wizard closes with the box.
TEST_F(TavrelWiz, FinishSaysToRestartARunningClientItCannotReach) {
  const Environment environment({{"TAVREL_CONTROL_PORT", std::to_string(test_support::FreeUdpPort())}});
  platform::NamedLock held;
  ASSERT_EQ(held.Acquire(client::kInstanceMutex), platform::NamedLock::Result::kAcquired);
  sdk::test::ScriptedServer scripted;
  ASSERT_NO_FATAL_FAILURE(ReachFinishWithAClientBeside(scripted));
  wizard_->accept();
  ASSERT_NE(wizard_->message_box(), nullptr);
  EXPECT_TRUE(wizard_->message_box()->isVisible());
  EXPECT_EQ(wizard_->message_box()->text(), kRestartClientText);
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(wizard_->isVisible());
  wizard_->message_box()->close();
  EXPECT_FALSE(wizard_->isVisible());
  EXPECT_NE(server::life_test::ReadFile(folder_ / "TavrelWiz.log").find(kRestartClientText), std::string::npos);
}

// A client of this user holds the lock and takes the request to close, but never closes: after the
// client's wait the wizard gives up, starts nothing and says Tavrel must be restarted, with why in
// its log.
TEST_F(TavrelWiz, FinishGivesUpOnARunningClientThatDoesNotClose) {
  const int control_port = test_support::FreeUdpPort();
  const Environment environment({{"TAVREL_CONTROL_PORT", std::to_string(control_port)}});
  platform::NamedLock held;
  ASSERT_EQ(held.Acquire(client::kInstanceMutex), platform::NamedLock::Result::kAcquired);
  // The kernel queues the request on the listening socket; nobody ever reads it.
  platform::UserChannelListener deaf;
  ASSERT_TRUE(deaf.Listen(client::LoopbackControl::FolderChannelName(static_cast<std::uint16_t>(control_port))));
  sdk::test::ScriptedServer scripted;
  ASSERT_NO_FATAL_FAILURE(ReachFinishWithAClientBeside(scripted));
  QElapsedTimer waited;
  waited.start();
  wizard_->accept();
  EXPECT_TRUE(wizard_->message_box() == nullptr || !wizard_->message_box()->isVisible()) << "it waits first";
  ASSERT_TRUE(test_support::WaitEvents(
      [&] { return wizard_->message_box() != nullptr && wizard_->message_box()->isVisible(); },
      std::chrono::seconds(client::kUnloadWaitSeconds + 45)));
  EXPECT_GE(waited.elapsed(), client::kUnloadWaitSeconds * 1000);
  EXPECT_EQ(wizard_->message_box()->text(), kRestartClientText);
  EXPECT_TRUE(started_.empty());
  wizard_->message_box()->close();
  EXPECT_FALSE(wizard_->isVisible());
  EXPECT_NE(server::life_test::ReadFile(folder_ / "TavrelWiz.log")
                .find(std::string(kRestartClientText) + " " + std::string(client::kDidNotCloseText)),
            std::string::npos);
}

// Without "/PROGRAM" there is nothing to run: the box is off and Finish starts nothing. Each page
// says its own step under the title.
TEST_F(TavrelWiz, WithoutAProgramRunIsOffAndEachPageSaysItsStep) {
  sdk::test::ScriptedServer scripted;
  Open({});
  std::thread answer([&] { AnswerCount(scripted, 2); });
  Test(QString::fromStdString(scripted.address()));
  answer.join();
  ASSERT_EQ(wizard_->currentId(), kTSFinish);
  EXPECT_FALSE(wizard_->CFinishRun()->isChecked());
  EXPECT_FALSE(wizard_->CFinishRun()->isEnabled());
  wizard_->accept();
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(wizard_->message_box(), nullptr);

  std::set<QString> subtitles;
  for (const int id : wizard_->pageIds()) {
    if (id == kTSSpace) continue;
    subtitles.insert(wizard_->page(id)->subTitle());
  }
  EXPECT_EQ(subtitles.size(), 6u);
  EXPECT_EQ(wizard_->page(kTSWelcome)->subTitle(), "Welcome to the Tavrel installation wizard");
}

// "No" leads to the page without a way forward; the download controls open the address.
TEST_F(TavrelWiz, NoServerPageLeadsNowhereButToTheDownload) {
  wizard_ = std::make_unique<ConnectionWizard>(folder_.path() + "/");
  wizard_->shell = [this](std::string_view file, std::string_view, std::string_view) {
    started_.emplace_back(file);
    return 42;
  };
  wizard_->Initialize({});
  wizard_->show();
  wizard_->next();
  wizard_->next();
  wizard_->RServerNo()->setChecked(true);
  wizard_->next();
  ASSERT_EQ(wizard_->currentId(), kTSNoServer);
  EXPECT_FALSE(wizard_->button(QWizard::NextButton)->isEnabled());
  wizard_->BNoServerDownload()->click();
  emit wizard_->LServerDownload()->linkActivated("#download");
  EXPECT_EQ(started_, (std::vector<std::string>{kServerDownloadAddress, kServerDownloadAddress}));
  wizard_->back();
  EXPECT_EQ(wizard_->currentId(), kTSServer);
}

// Every control of every page, of the Cancel question and of the message box has a name a screen
// reader can say. The pages are shown in turn, since a reader reaches only the shown page's
// controls; the question and the box are the ones the wizard opens.
TEST_F(TavrelWiz, EveryControlOfThePagesAndBoxesIsNamed) {
  using test_support::ExpectNamed;
  wizard_ = std::make_unique<ConnectionWizard>(folder_.path() + "/");
  wizard_->shell = [](std::string_view, std::string_view, std::string_view) { return 42; };
  wizard_->Initialize({"/PROGRAM=Tavrel.exe"});
  wizard_->show();
  sdk::test::ScriptedServer scripted;
  const struct {
    int page;
    const char* name;
    std::function<void()> reach;  // from the page before
  } pages[] = {
      {kTSWelcome, "TSWelcome", [] {}},
      {kTSConnect, "TSConnect", [this] { wizard_->next(); }},
      {kTSServer, "TSServer", [this] { wizard_->next(); }},
      {kTSNoServer, "TSNoServer", [this] {
         wizard_->RServerNo()->setChecked(true);
         wizard_->next();
       }},
      {kTSTestServer, "TSTestServer", [this] {
         wizard_->back();
         wizard_->RServerYes()->setChecked(true);
         wizard_->next();
       }},
      {kTSFinish, "TSFinish", [&] {
         std::thread answer([&] { AnswerCount(scripted, 1); });
         Test(QString::fromStdString(scripted.address()));
         answer.join();
       }},
  };
  for (const auto& page : pages) {
    page.reach();
    ASSERT_EQ(wizard_->currentId(), page.page) << page.name;
    ExpectNamed(*wizard_, page.name);
  }

  bool asked = false;
  wizard_->confirm_runner = [&](TfrmConfirm& confirm) {
    confirm.show();
    ExpectNamed(confirm, "the Cancel question");
    asked = true;
    return int{kConfirmCancel};
  };
  wizard_->reject();
  EXPECT_TRUE(asked);

  wizard_->back();
  server::life_test::ClosedPort closed;
  Test("127.0.0.1:" + QString::number(closed.port()));
  ASSERT_NE(wizard_->message_box(), nullptr);
  ASSERT_TRUE(wizard_->message_box()->isVisible());
  ExpectNamed(*wizard_->message_box(), "the message box");
}

// An existing Default row is edited in place: its Encrypt and Compress stay.
TEST_F(TavrelWiz, FinishEditsTheExistingDefaultRow) {
  {
    LogWriter log(folder_ / "setup.log", "");
    client::PersonalTables tables(log);
    platform::SettingsStore store(folder_ / "config");
    client::ClientPolicy policy;
    client::HeadlessWindows windows(store, policy);
    client::Locations locations(tables, windows, log);
    ASSERT_TRUE(locations.CreateTDLocation(table()));
    for (const char* name : {"Office", "Default"}) {
      client::TLoc* loc = locations.AddLocation(std::string("{0000000") + (name[0] == 'O' ? "0" : "1") +
                                                "-0000-0000-0000-000000000000}");
      loc->Identity = name;
      loc->IP = "old.example:1";
      loc->Speed = 2;
      locations.set_table_path(table());
      locations.SaveLocation(loc->ID);
    }
    sqlite::Error error;
    auto db = sqlite::Database::Open(table(), sqlite::Database::Access::kReadWrite, &error);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Execute("UPDATE MyLocations SET Encrypt = 1, Compress = 1"));
  }
  Open();
  EXPECT_EQ(wizard_->location_id(), "{00000001-0000-0000-0000-000000000000}");
  EXPECT_EQ(wizard_->EServer()->text(), "old.example:1");
  EXPECT_TRUE(wizard_->RConnectModem()->isChecked());
  wizard_->EServer()->setText("new.example");
  wizard_->RConnectNetwork()->setChecked(true);
  wizard_->BFinishFinishClick();
  const auto rows = Rows(table());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].IP, "new.example");
  EXPECT_EQ(rows[1].Speed, 0);
  EXPECT_TRUE(rows[1].Encrypt);
  EXPECT_TRUE(rows[1].Compress);
  EXPECT_EQ(rows[0].IP, "old.example:1");
}

}  // namespace
}  // namespace tavrel::wizard

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
