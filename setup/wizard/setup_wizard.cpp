#include "setup/wizard/setup_wizard.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <filesystem>
#include <utility>

#include "platform/program_launcher.h"
#include "platform/settings_store.h"
#include "platform/sqlite/sqlite_database.h"
#include "platform/user_data_folder.h"
#include "platform/window_title.h"
#include "protocol/log_writer.h"
#include "server/base/server_settings.h"
#include "server/life/instance_lock.h"
#include "server/life/life_cycle.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"
#include "setup/common/service_control.h"
#include "ui_setup_wizard.h"
#include "wizard/common/cv_common.h"
#include "wizard/frame/wizard_frame.h"

namespace tavrel::setup {

using wizard::cvLogException;
using wizard::cvProgramFolder;

TfrmMain::TfrmMain(Services services, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::TfrmMain>()), s_(std::move(services)) {
  if (!s_.window_exists) s_.window_exists = &platform::WindowWithTitleExists;
  ui_->setupUi(this);
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(size());
  setWindowIcon(QIcon(QStringLiteral(":/setup/tavrel-setup.svg")));

  // FormCreate
  setWindowTitle(QString::fromLatin1(kWizardCaption));
  wizard::SearchReplaceWizardForm(ui_->PMain, QStringLiteral("Tavrel"), QStringLiteral("Tavrel"));
  ShowWelcome();
  // The service choice needs a service manager on this machine.
  const bool service_possible = s_.services.Available();
  ui_->RSelectService->setVisible(service_possible);
  ui_->LSelectService->setVisible(service_possible);
  ui_->LSelectService2->setVisible(service_possible);
  ui_->ISelectNote->setVisible(!service_possible);
  ui_->LSelectNote->setVisible(!service_possible);
  ui_->LSelectNote2->setVisible(!service_possible);
  (service_possible ? ui_->RSelectService : ui_->RSelectApplication)->setChecked(true);

  connect(ui_->BWelcomeNext, &QPushButton::clicked, this, &TfrmMain::ShowSelect);
  connect(ui_->BSelectBack, &QPushButton::clicked, this, &TfrmMain::ShowWelcome);
  connect(ui_->BSelectNext, &QPushButton::clicked, this, &TfrmMain::ShowViewer);
  connect(ui_->BViewerBack, &QPushButton::clicked, this, &TfrmMain::ShowSelect);
  connect(ui_->BViewerNext, &QPushButton::clicked, this, &TfrmMain::BViewerNextClick);
  connect(ui_->BFinishBack, &QPushButton::clicked, this, &TfrmMain::ShowViewer);
  connect(ui_->BFinishFinish, &QPushButton::clicked, this, &TfrmMain::BFinishFinishClick);
  for (QPushButton* cancel : {ui_->BWelcomeCancel, ui_->BSelectCancel, ui_->BViewerCancel, ui_->BFinishCancel})
    connect(cancel, &QPushButton::clicked, this, &TfrmMain::BCancelClick);
  wait_timer_.setSingleShot(true);
  connect(&wait_timer_, &QTimer::timeout, this, [this] {
    try {
      OnWaitStep();
    } catch (const std::exception& e) {
      SetStarting(false);
      cvLogException(e.what(), "BViewerNextClick");
    }
  });
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::Initialize() { wizard::InitScreenFonts(this); }

void TfrmMain::ShowWelcome() {
  ui_->PMain->setCurrentWidget(ui_->TSWelcome);
  ui_->BWelcomeNext->setFocus();
}
void TfrmMain::ShowSelect() {
  ui_->PMain->setCurrentWidget(ui_->TSSelect);
  ui_->BSelectNext->setFocus();
}
void TfrmMain::ShowViewer() {
  ui_->PMain->setCurrentWidget(ui_->TSViewer);
  ui_->BViewerNext->setFocus();
}

void TfrmMain::ShowFinish() {
  try {
    ui_->PMain->setCurrentWidget(ui_->TSFinish);
    ui_->MFinish->clear();
    for (const std::string& address : wizard::cvGetDefaultRoutes())
      ui_->MFinish->appendPlainText(QString::fromStdString(address));
    ui_->BFinishFinish->setFocus();
    wizard::cvSetForegroundWindow(this);
  } catch (const std::exception& e) {
    cvLogException(e.what(), "ShowFinish");
  }
}

void TfrmMain::WaitFor(std::chrono::milliseconds limit, std::function<bool()> done, std::function<void(bool)> then) {
  wait_deadline_ = std::chrono::steady_clock::now() + limit;
  wait_done_ = std::move(done);
  wait_then_ = std::move(then);
  wait_timer_.start(0);
}

void TfrmMain::OnWaitStep() {
  const bool held = wait_done_();
  if (!held && std::chrono::steady_clock::now() < wait_deadline_) {
    wait_timer_.start(waits_.step);
    return;
  }
  wait_done_ = nullptr;
  // Taken out first: the step may begin the next wait.
  std::function<void(bool)> then = std::exchange(wait_then_, nullptr);
  then(held);
}

void TfrmMain::SetStarting(bool on) {
  starting_ = on;
  ui_->BViewerNext->setEnabled(!on);
  ui_->BViewerBack->setEnabled(!on);
}

namespace {

// Something accepts connections on this port of the loopback.
bool LoopbackPortAnswers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

}  // namespace

std::string TfrmMain::ProgramFile(const std::string& name) {
  QFile beside(QString::fromStdString(cvProgramFolder() + name));
  if (beside.open(QIODevice::ReadOnly)) return beside.readAll().toStdString();
  QFile built_in(QStringLiteral(":/setup/") + QString::fromStdString(name));
  return built_in.open(QIODevice::ReadOnly) ? built_in.readAll().toStdString() : std::string();
}

std::vector<int> TfrmMain::ServerPorts(const std::string& data_folder) {
  std::vector<int> ports{server::kDefaultClientPort, server::kDefaultConsolePort, server::kDefaultPipePort,
                         server::kDefaultViewerPort};
  const std::filesystem::path file = std::filesystem::path(data_folder) / std::string(store::kSettingLayout.table);
  std::error_code missing;
  if (!std::filesystem::is_regular_file(file, missing)) return ports;
  // Read only: the tables are the server's, and it may be started from them at any moment.
  sqlite::Error error;
  auto db = sqlite::Database::Open(file, sqlite::Database::Access::kReadOnly, &error);
  const bool read = db && store::ReadRows(*db, store::kSettingLayout, [&ports](const store::RowView& row) {
    constexpr std::string_view kColumns[] = {"PortSCOND", "PortSREMD", "PortSPIPED", "PortSUDP"};
    for (std::size_t i = 0; i < ports.size(); ++i) {
      // Read as the server reads it: leading blanks and a plus sign pass, and a setting that
      // is no port leaves the default.
      const std::string text = row.Text(kColumns[i]);
      std::string_view number(text);
      number.remove_prefix(std::min(number.size(), number.find_first_not_of(" \t")));
      if (number.starts_with('+')) number.remove_prefix(1);
      int port = 0;
      const auto [end, fault] = std::from_chars(number.data(), number.data() + number.size(), port);
      if (!number.empty() && fault == std::errc() && end == number.data() + number.size() && port >= 0 &&
          port <= 65535)
        ports[i] = port;
    }
    return false;
  }, error);
  if (!read) cvLogException(error.message, "ServerPorts");
  return ports;
}

void TfrmMain::ReserveServerPorts(const std::string& unit_text) {
  std::string data_folder = UnitDataFolder(unit_text);
  if (data_folder.empty()) data_folder = cvProgramFolder();
  QFile in_force(QStringLiteral("/proc/sys/net/ipv4/ip_local_reserved_ports"));
  const std::string kept = in_force.open(QIODevice::ReadOnly) ? in_force.readAll().toStdString() : std::string();
  const std::string text = ReservedPortsText(ProgramFile(kReservedPortsTemplate), ServerPorts(data_folder), kept);
  if (text.empty()) return;  // every port is chosen by the system: nothing to keep free
  const std::string file = kReservedPortsFile;
  if (!s_.services.WriteKernelSettings(file, text)) {
    cvLogException("The reserved ports file " + file + " could not be written", "BViewerNextClick");
  } else if (!s_.services.ApplyKernelSettings(file)) {
    cvLogException("The reserved ports file " + file + " could not be applied", "BViewerNextClick");
  }
}

void TfrmMain::StartServerService() {
  const std::string unit_text = ServerUnitText(ProgramFile(kServerUnit), cvProgramFolder() + "TavrelS");
  // Before the start: the server binds its ports at once.
  ReserveServerPorts(unit_text);
  if (unit_text.empty() || !s_.services.Install(kServerUnit, unit_text)) {
    cvLogException("The service " + std::string(kServerServiceName) + " could not be installed",
                   "BViewerNextClick");
  } else if (!s_.services.Start(kServerUnit)) {
    cvLogException("The service " + std::string(kServerServiceName) + " could not be started",
                   "BViewerNextClick");
  }
  WaitFor(waits_.service, [this] { return s_.services.IsRunning(kServerUnit); }, [this](bool started) {
    ServerStarted(started, QStringLiteral("Unable to start the Tavrel server service."));
  });
}

void TfrmMain::StartServerApplication() {
  const QString failure = QStringLiteral("Unable to start the Tavrel server application.");
  if (!platform::IsTrustedFolder(cvProgramFolder())) {
    ServerStarted(false, failure);
    return;
  }
  // Its tables and log go to the user's data folder where the program folder is not theirs.
  const std::string data = platform::UserDataFolder(cvProgramFolder(), "TavrelS");
  wizard::cvShellExecute(s_.launcher, cvProgramFolder() + "TavrelSA", "\"/DATA=" + data + "\"", cvProgramFolder());
  WaitFor(waits_.application, [this] { return s_.window_exists(QString::fromLatin1(kServerAppTitle)); },
          [this, failure](bool started) { ServerStarted(started, failure); });
}

void TfrmMain::StartCompanion(const std::string& name, const std::string& folder) {
  // Only from a program folder nobody else may write: the wizard often runs as root.
  if (!platform::IsTrustedFolder(cvProgramFolder())) {
    cvLogException("The program folder " + cvProgramFolder() + " may be written by others", "StartCompanion");
    return;
  }
  wizard::cvShellExecute(s_.launcher, cvProgramFolder() + name, "", folder.empty() ? cvProgramFolder() : folder);
}

void TfrmMain::BViewerNextClick() {
  if (starting_) return;
  try {
    SetStarting(true);
    box_ = std::make_unique<TfrmMessage>(this);
    box_->setWindowTitle(QStringLiteral("Starting ..."));
    if (ui_->RViewerYes->isChecked()) {
      box_->ShowText(QStringLiteral("Starting Tavrel server viewer, please wait ..."));
      const QString viewer = QString::fromLatin1(kViewerTitle);
      if (!s_.window_exists(viewer)) StartCompanion("TavrelSV");
      // A viewer that does not show up is not reported; the server matters more.
      WaitFor(waits_.viewer, [this, viewer] { return s_.window_exists(viewer); }, [this](bool) { StartServer(); });
      return;
    }
    StartServer();
  } catch (const std::exception& e) {
    SetStarting(false);
    cvLogException(e.what(), "BViewerNextClick");
  }
}

void TfrmMain::StartServer() {
  if (ServerRunning()) {
    // Said here once: a second server would only report the first and end.
    SetStarting(false);
    ShowFinish();
    box_->ShowText(QStringLiteral("Tavrel Server is already running."));
    box_->raise();
    return;
  }
  box_->ShowText(QStringLiteral("Starting Tavrel server, please wait ..."));
  if (ui_->RSelectService->isChecked()) {
    StartServerService();
  } else {
    StartServerApplication();
  }
}

void TfrmMain::ServerStarted(bool started, const QString& failure) {
  SetStarting(false);
  if (!started) {
    box_->ShowText(failure);
    return;
  }
  box_->close();
  box_.reset();
  ShowFinish();
}

bool TfrmMain::ServerRunning() {
  // A running server, as the service or as a program, holds the machine-wide lock and the one
  // in its data folder: the service's, or the program folder a program start takes.
  std::vector<std::string> folders{cvProgramFolder()};
  const std::string unit_folder =
      UnitDataFolder(ServerUnitText(ProgramFile(kServerUnit), cvProgramFolder() + "TavrelS"));
  if (!unit_folder.empty()) folders.push_back(unit_folder);
  switch (server::ServerInstanceRunning(folders)) {
    case server::InstanceState::kRunning: return true;
    case server::InstanceState::kNotRunning: return false;
    case server::InstanceState::kUnknown: break;
  }
  // A lock this user may not look at: a server's client port that answers tells instead.
  for (const std::string& folder : folders) {
    if (const int port = ServerPorts(folder).front(); port > 0 && LoopbackPortAnswers(port)) return true;
  }
  return false;
}

bool TfrmMain::ShowOverview() {
  try {
    if (s_.user_settings.HasValue(kWizardSettingsKey, kOverviewValue)) return false;
    if (!s_.user_settings.WriteInteger(kWizardSettingsKey, kOverviewValue, 1))
      cvLogException("The settings cannot be written", "ShowOverview");
  } catch (const std::exception& e) {
    cvLogException(e.what(), "ShowOverview");
  }
  return true;
}

void TfrmMain::BFinishFinishClick() {
  if (ShowOverview()) {
    const std::string overview = cvProgramFolder() + "Overview";
    // The show's pictures are built in; its folder only matters when it was installed.
    const std::string folder = QDir(QString::fromStdString(overview)).exists() ? overview : std::string();
    StartCompanion("TavrelSP", folder);
  }
  close();
}

void TfrmMain::BCancelClick() {
  if (wizard::ConfirmExit(this)) close();
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // A start in progress ends here: its next step never comes.
  wait_timer_.stop();
  wait_done_ = nullptr;
  wait_then_ = nullptr;
  if (starting_) SetStarting(false);
  if (box_) box_->close();
  event->accept();
}

void TfrmMain::keyPressEvent(QKeyEvent* event) {
  // The pages are no dialog: Enter presses the button that has the focus, as in a dialog.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (auto* button = qobject_cast<QPushButton*>(focusWidget()); button != nullptr && button->isEnabled() &&
                                                                  button->isVisible()) {
      button->click();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

}  // namespace tavrel::setup
