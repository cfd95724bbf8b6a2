/*
 * Runs the connection wizard, whose pages come from designer forms and whose Default location
 * fills the address and speed. Next on the address page tests the server asynchronously:
 * BTestServerNextClick connects a TKSDK with its client query on and starts a 100 ms timer,
 * MyKSDKClientQuery marks the answer, and EndServerTest stops the timer and presses Next again
 * through test_passed_. Finish saves the location and starts the /PROGRAM program, first asking an
 * already running client to close and polling until it has.
 */
#include "wizard/connection/connection_wizard.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QIcon>
#include <QStandardPaths>
#include <QTimer>

#include <utility>

#include "platform/user_data_folder.h"
#include "protocol/log_writer.h"
#include "ui_tsconnect_page.h"
#include "ui_tsfinish_page.h"
#include "ui_tsnoserver_page.h"
#include "ui_tsserver_page.h"
#include "ui_tstestserver_page.h"
#include "ui_tswelcome_page.h"
#include "wizard/common/cv_common.h"

// Q_INIT_RESOURCE may not be used inside a namespace, so the registration sits in this global
// function the constructor calls.
static void InitWizardResources() { Q_INIT_RESOURCE(connection_wizard); }

namespace tavrel::wizard {
namespace {

constexpr char kProductName[] = "Tavrel";
constexpr std::int32_t kTypeTCP = 100;

// A page made from its form; a page that may not be left forward says so.
class FormPage : public QWizardPage {
 public:
  // A page built incomplete keeps Next disabled until SetComplete(true); the no-server page is
  // made so and never completed.
  explicit FormPage(bool complete = true) : complete_(complete) {}
  bool isComplete() const override { return complete_; }
  // Next waits while the page works (the server test).
  void SetComplete(bool complete) {
    if (complete == complete_) return;
    complete_ = complete;
    emit completeChanged();
  }

 private:
  bool complete_;
};

template <class Form>
FormPage* MakePage(Form& form, bool complete = true) {
  auto* page = new FormPage(complete);
  form.setupUi(page);
  return page;
}

std::string Text(const QString& text) { return text.toStdString(); }

}  // namespace

// Members are built in declaration order: data_folder_ needs program_folder_, tables_ and
// locations_ need table_log_, and windows_ needs store_ and policy_, each declared before its
// user. The log path and prefix match what cvInitialize makes for the module TavrelWiz.
ConnectionWizard::ConnectionWizard(std::string program_folder, QWidget* parent)
    : WizardFrame(parent),
      program_folder_(std::move(program_folder)),
      data_folder_(platform::UserDataFolder(program_folder_, "Tavrel")),
      table_log_(std::make_unique<LogWriter>(data_folder_ + "TavrelWiz.log",
                                             "TavrelWiz (" + cvGetVersion() + "): ")),
      tables_(*table_log_),
      store_(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString()),
      windows_(store_, policy_),
      locations_(tables_, windows_, *table_log_),
      welcome_(std::make_unique<Ui::TSWelcome>()),
      connect_(std::make_unique<Ui::TSConnect>()),
      server_(std::make_unique<Ui::TSServer>()),
      test_(std::make_unique<Ui::TSTestServer>()),
      no_server_(std::make_unique<Ui::TSNoServer>()),
      finish_(std::make_unique<Ui::TSFinish>()) {
  InitWizardResources();
  // FormCreate.
  SetHeader("Tavrel Wizard", "Welcome to the Tavrel installation wizard");
  AddPage(kTSWelcome, MakePage(*welcome_));
  AddPage(kTSConnect, MakePage(*connect_));
  AddPage(kTSServer, MakePage(*server_));
  test_page_ = MakePage(*test_);
  AddPage(kTSTestServer, test_page_);
  AddPage(kTSNoServer, MakePage(*no_server_, false));
  AddPage(kTSFinish, MakePage(*finish_));
  auto* spare = new QWizardPage;
  spare->setObjectName("TSSpace");
  AddPage(kTSSpace, spare);
  const QPixmap picture = QIcon(":/wizard/picture.svg").pixmap(QSize(64, 64), devicePixelRatioF());
  for (QLabel* label : {welcome_->IWelcomePicture, connect_->IConnectPicture, server_->IServerPicture,
                        test_->ITestServerPicture, no_server_->INoServerPicture, finish_->IFinishPicture})
    label->setPixmap(picture);
  // Each page says its step under the title; the first one welcomes.
  page(kTSConnect)->setSubTitle("How this computer reaches the Tavrel server");
  page(kTSServer)->setSubTitle("Whether the Tavrel server is installed");
  page(kTSTestServer)->setSubTitle("Where the Tavrel server is");
  page(kTSNoServer)->setSubTitle("The Tavrel server is needed first");
  page(kTSFinish)->setSubTitle("The connection is set up");
  setWindowTitle("Setup - Tavrel Wizard");
  setWindowIcon(QIcon(":/wizard/TavrelWiz.svg"));
  SearchReplaceWizardForm(kProductName, kProductName);
  setStartId(kTSWelcome);

  MakeSdk();

  // Goes through the shell member, so a test can replace it and see the address without opening a
  // browser.
  const auto download = [this] { shell(kServerDownloadAddress, "", ""); };
  connect(server_->LServerDownload, &QLabel::linkActivated, this, download);
  connect(no_server_->BNoServerDownload, &QPushButton::clicked, this, download);
  connect(this, &QWizard::currentIdChanged, this, [this](int id) {
    if (id == kTSTestServer) test_->EServer->setFocus();
  });
}

ConnectionWizard::~ConnectionWizard() = default;

// The old component is dropped with its connection; the fresh one starts on the default port with
// the query off, and its client-query callback reports to MyKSDKClientQuery.
void ConnectionWizard::MakeSdk() {
  // MyKSDK as the form sets it.
  sdk_ = std::make_unique<sdk::TKSDK>();
  sdk::TKSDK& sdk = *sdk_;
  sdk.SetPort(sdk::kDefaultPort);
  sdk.SetRegister(false);
  sdk.SetQuery(false);
  sdk.SetLogon(false);
  sdk.SetMessageAutoClear(true);
  sdk.SetMessageCompressThreshold(250000);
  sdk.SetCommandAutoClear(true);
  sdk.OnClientQuery = [this](sdk::TKSDK&, std::int32_t count) { MyKSDKClientQuery(count); };
}

QLineEdit* ConnectionWizard::EServer() const { return test_->EServer; }
QRadioButton* ConnectionWizard::RConnectNetwork() const { return connect_->RConnectNetwork; }
QRadioButton* ConnectionWizard::RConnectWAN() const { return connect_->RConnectWAN; }
QRadioButton* ConnectionWizard::RConnectModem() const { return connect_->RConnectModem; }
QRadioButton* ConnectionWizard::RServerYes() const { return server_->RServerYes; }
QRadioButton* ConnectionWizard::RServerNo() const { return server_->RServerNo; }
QCheckBox* ConnectionWizard::CFinishRun() const { return finish_->CFinishRun; }
QLabel* ConnectionWizard::LFinishNextStep() const { return finish_->LFinishNextStep; }
QLabel* ConnectionWizard::LFinishNextStep2() const { return finish_->LFinishNextStep2; }
QPushButton* ConnectionWizard::BNoServerDownload() const { return no_server_->BNoServerDownload; }
QLabel* ConnectionWizard::LServerDownload() const { return server_->LServerDownload; }

void ConnectionWizard::Initialize(const QStringList& arguments) {
  // InitVariables: the location list is the Locations object, empty until loaded.
  InitScreenFonts();
  InitCommandLine(arguments);
  InitLocations();
}

// A first call with an empty name sets the run box even without arguments. Names are upper-cased
// and values kept as typed: "/program=Tavrel.exe" gives name "/PROGRAM" and value "Tavrel.exe"; an
// argument without "=" gets an empty value.
void ConnectionWizard::InitCommandLine(const QStringList& arguments) {
  try {
    InitCommand(QString(), QString());
    for (const QString& argument : arguments) {
      const qsizetype eq = argument.indexOf('=');
      if (eq < 0) InitCommand(argument.toUpper(), QString());
      else InitCommand(argument.left(eq).toUpper(), argument.mid(eq + 1));
    }
  } catch (const std::exception& e) {
    cvLogException(e.what(), "TfrmMain.InitCommandLine");
  }
}

// Every call re-derives the run box from program_, so the last /PROGRAM wins, and "/PROGRAM=" with
// nothing after it empties the name and unchecks the box.
void ConnectionWizard::InitCommand(const QString& name, const QString& value) {
  if (name == "/PROGRAM") program_ = Text(value);
  // Without a program there is nothing to run: the box would promise what Finish does not do.
  const bool runs = !program_.empty();
  finish_->CFinishRun->setEnabled(runs);
  finish_->CFinishRun->setChecked(runs);
}

// The table is created or upgraded, read, and its path kept for later saves. The first Default
// location supplies ID, address and speed, where other speeds leave the form's choice; without one
// a new ID is added and the address cleared, so Finish has an entry to fill.
void ConnectionWizard::InitLocations() {
  try {
    const std::string path = table_path();
    if (!locations_.CreateTDLocation(path)) cvWriteLog(ExceptionText("The table " + path + " could not be created or upgraded", "TfrmMain.CreateTDLocation"));
    locations_.RefreshTDLocations(path);
    locations_.set_table_path(path);
    for (const client::TLoc& loc : locations_.List()) {
      if (loc.Identity != "Default") continue;
      location_id_ = loc.ID;
      test_->EServer->setText(QString::fromStdString(loc.IP));
      switch (loc.Speed) {
        case 0: connect_->RConnectNetwork->setChecked(true); break;
        case 1: connect_->RConnectWAN->setChecked(true); break;
        case 2: connect_->RConnectModem->setChecked(true); break;
        default: break;
      }
      return;
    }
    location_id_ = cvCreateUniqueID();
    locations_.AddLocation(location_id_);
    test_->EServer->clear();
  } catch (const std::exception& e) {
    cvLogException(e.what(), "TfrmMain.InitLocations");
  }
}

void ConnectionWizard::MyKSDKClientQuery(std::int32_t count) {
  // count_ is stored before answered_, so the timer that sees the answer also sees its count.
  count_ = count;
  answered_ = true;
}

void ConnectionWizard::ShowBox(const QString& caption, const QString& text) {
  if (box_) box_->close();
  box_ = std::make_unique<TfrmMessage>(this);
  box_->setWindowTitle(caption);
  box_->ShowText(text);
}

void ConnectionWizard::BTestServerNextClick() {
  // A second Next while the timer runs is ignored, so tests never overlap.
  if (testing()) return;
  try {
    const QString address = test_->EServer->text().trimmed();
    // Without a host there is no server to test, and no location to keep.
    if (cvGetHost(Text(address)).find_first_not_of(" \t") == std::string::npos) {
      ShowBox("Tavrel Wizard", kNoAddressText);
      test_->EServer->setFocus();
      return;
    }
    ShowBox("Testing connection ...", "Testing your connection to the Tavrel server, please wait ...");
    sdk::TKSDK& sdk = *sdk_;
    sdk.SetIP(cvGetHost(Text(address)));
    // Without a port the default holds, whatever the test before used.
    const int port = cvGetPort(Text(address));
    sdk.SetPort(port != 0 ? port : sdk::kDefaultPort);
    // Each test waits for its own answer.
    answered_ = false;
    count_ = 0;
    sdk.SetQuery(true);
    // A refused connection ends the test at once; with answered_ still false, EndServerTest shows
    // the not-found text.
    if (!sdk.Connect()) {
      // The query stays armed for no later connection.
      sdk.SetQuery(false);
      EndServerTest();
      return;
    }
    box_->ShowText("Connected to Tavrel server, please wait ...");
    // The wait goes on from the timer's events; Next stays off until it ends.
    static_cast<FormPage*>(test_page_)->SetComplete(false);
    test_started_.start();
    // Polled every 100 ms until the answer or kTestSeconds, 10 seconds from test_started_, ends
    // the test; testing() is true while the timer exists.
    test_timer_ = new QTimer(this);
    connect(test_timer_, &QTimer::timeout, this, [this] {
      if (answered_ || test_started_.elapsed() >= kTestSeconds * 1000) EndServerTest();
    });
    test_timer_->start(100);
  } catch (const std::exception& e) {
    cvLogException(e.what(), "TfrmMain.BTestServerNextClick");
    EndServerTest();
  }
}

// Runs once per test; deleteLater is used because this may run inside the timer's own timeout
// slot.
void ConnectionWizard::EndServerTest() {
  try {
    if (test_timer_ != nullptr) {
      test_timer_->stop();
      test_timer_->deleteLater();
      test_timer_ = nullptr;
    }
    static_cast<FormPage*>(test_page_)->SetComplete(true);
    // A host that took the connection but never answered would keep the link open, and every
    // later test would find it busy: the link goes with the component, a fresh one waits.
    if (sdk_->Connected()) MakeSdk();
    if (!box_) return;
    if (answered_) {
      box_->close();
      box_.reset();
      ShowFinish();
      // Back was pressed meanwhile: the answer waits for the next Next.
      if (currentId() == kTSTestServer) {
        test_passed_ = true;
        // next() calls validateCurrentPage again, which consumes test_passed_ and moves on to the
        // finish page.
        next();
      }
      return;
    }
    box_->ShowText("The Tavrel server was not found at the specified address (" + test_->EServer->text() + ").");
  } catch (const std::exception& e) {
    cvLogException(e.what(), "TfrmMain.BTestServerNextClick");
  }
}

void ConnectionWizard::ShowFinish() {
  // The next-step labels show for a count of 0 or 1; a count of 3 hides them.
  const bool hint = count_ <= 1;
  finish_->LFinishNextStep->setVisible(hint);
  finish_->LFinishNextStep2->setVisible(hint);
  cvSetForegroundWindow(this);
}

// The location is saved only when its entry exists and the address is not blank, with the speed
// encoded as InitLocations reads it: WAN 1, modem 2, else 0. True lets the wizard close now; false
// leaves closing to a box or the client restart.
bool ConnectionWizard::BFinishFinishClick() {
  try {
    if (client::TLoc* loc = locations_.SearchLocation(location_id_);
        loc != nullptr && !test_->EServer->text().trimmed().isEmpty()) {
      loc->Identity = "Default";
      loc->Type = kTypeTCP;
      loc->IP = Text(test_->EServer->text());
      loc->Speed = connect_->RConnectWAN->isChecked() ? 1 : connect_->RConnectModem->isChecked() ? 2 : 0;
      locations_.set_table_path(table_path());
      locations_.SaveLocation(location_id_);
    }
    if (finish_->CFinishRun->isChecked()) {
      // A client already running would refuse the new one and stay where it was: it closes first.
      if (!ProgramToStart().empty() && client::LoopbackControl::ClientRunning()) {
        RestartRunningClient();
        return false;
      }
      return StartProgram();
    }
  } catch (const std::exception& e) {
    cvLogException(e.what(), "TfrmMain.BFinishFinishClick");
  }
  return true;
}

// shell follows cvShellExecute's codes, where above 32 means started. A failure is logged and
// shown in a box that closes the wizard, such as "Unable to start Tavrel (error 2)." for a missing
// file.
bool ConnectionWizard::StartProgram() {
  const std::string program = ProgramToStart();
  const int result = shell(program, "", program_folder_);
  // An empty name is the shell's to ignore; any other program that does not start is said.
  if (program.empty() || result > 32) return true;
  const std::string text = "Unable to start " + program + " (error " + std::to_string(result) + ").";
  table_log_->cWriteLog(text);
  ShowClosingBox(QString::fromStdString(text));
  return false;
}

// Modality takes effect when a window is shown again, hence hide, modality, show. finished calls
// QWizard::accept directly, skipping this class's accept so Finish's work does not run twice.
void ConnectionWizard::ShowClosingBox(const QString& text) {
  // The wizard closes once the box is read; no wait inside the click.
  ShowBox("Tavrel Wizard", text);
  box_->hide();
  box_->setWindowModality(Qt::ApplicationModal);
  box_->show();
  connect(box_.get(), &QDialog::finished, this, [this] { QWizard::accept(); });
}

// The request goes through a LoopbackControl kept in unloading_ for the wait; a non-empty failure
// text means it could not be sent, and give_up logs why and shows the closing box.
void ConnectionWizard::RestartRunningClient() {
  unloading_ = std::make_unique<client::LoopbackControl>(unload_state_, *table_log_, client::ControlPortFromEnvironment());
  unloading_->set_pumping(false);
  unloading_->cInitUDPC();
  const std::string failure = unloading_->ForwardToOwnClient(TaggedRecord::WithMessage(client::kUnloadExisting));
  const auto give_up = [this](const std::string& why) {
    unloading_.reset();
    table_log_->cWriteLog(std::string(kRestartClientText) + " " + why);
    ShowClosingBox(kRestartClientText);
  };
  if (!failure.empty()) {
    give_up(failure);
    return;
  }
  for (const QWizard::WizardButton b : {QWizard::BackButton, QWizard::FinishButton, QWizard::CancelButton})
    if (QAbstractButton* shown = button(b)) shown->setEnabled(false);
  close_started_.start();
  close_timer_ = new QTimer(this);
  // Keeps waiting while a client still runs and kUnloadWaitSeconds have not passed. The timer and
  // control are dropped before the outcome, so waiting_for_client() is already false; a failed
  // start leaves its closing box to end the wizard.
  connect(close_timer_, &QTimer::timeout, this, [this, give_up] {
    const bool closed = !client::LoopbackControl::ClientRunning();
    if (!closed && close_started_.elapsed() < client::kUnloadWaitSeconds * 1000) return;
    close_timer_->deleteLater();
    close_timer_ = nullptr;
    unloading_.reset();
    if (!closed) {
      give_up(std::string(client::kDidNotCloseText));
    } else if (StartProgram()) {
      QWizard::accept();
    }
  });
  close_timer_->start(100);
}

// A name that exists, relative to the program folder or absolute, is returned as given; a missing
// one ending in .exe in any letter case is tried without the suffix, and otherwise returned
// unchanged for the shell to report.
std::string ConnectionWizard::ProgramToStart() const {
  if (program_.empty()) return program_;
  const QFileInfo named(QDir(QString::fromStdString(program_folder_)), QString::fromStdString(program_));
  if (named.exists()) return program_;
  // Our programs carry no ".exe": the client's "/PROGRAM=Tavrel.exe" names "Tavrel" beside us.
  if (named.suffix().compare(QStringLiteral("exe"), Qt::CaseInsensitive) == 0) {
    const QFileInfo bare(named.absolutePath() + QLatin1Char('/') + named.completeBaseName());
    if (bare.isFile() && bare.isExecutable()) return bare.absoluteFilePath().toStdString();
  }
  return program_;
}

int ConnectionWizard::nextId() const {
  switch (currentId()) {
    case kTSWelcome: return kTSConnect;
    case kTSConnect: return kTSServer;
    case kTSServer: return server_->RServerYes->isChecked() ? kTSTestServer : kTSNoServer;
    case kTSTestServer: return kTSFinish;
    case kTSNoServer: return kTSFinish;  // never complete: Next stays off
    default: return -1;
  }
}

// On the test page the first Next starts the test and returns false; EndServerTest sets
// test_passed_ and presses Next again, and std::exchange clears the flag so a later Next tests
// anew.
bool ConnectionWizard::validateCurrentPage() {
  if (currentId() != kTSTestServer) return QWizard::validateCurrentPage();
  // The test's end presses Next again once the server answered.
  if (std::exchange(test_passed_, false)) return true;
  BTestServerNextClick();
  return false;
}

// Finish is ignored while a running client is being closed; a false result leaves closing to a box
// or the restart timer.
void ConnectionWizard::accept() {
  if (waiting_for_client() || !BFinishFinishClick()) return;
  QWizard::accept();
}

}  // namespace tavrel::wizard
