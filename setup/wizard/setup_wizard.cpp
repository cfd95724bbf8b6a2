/*
 * Drives the server setup wizard's pages, and on Next of the viewer page runs a chain of steps
 * without blocking: it optionally starts the viewer, checks whether a server already runs (first
 * by its locks, then by a greeting on each candidate client port), starts the server as a service
 * or as an application, and waits for it to greet before filling the finish page. Every step waits
 * through WaitFor, which checks a condition on the single-shot wait_timer_ and hands the result to
 * the next step. Only one wait exists at a time, held in wait_deadline_, wait_done_ and
 * wait_then_. starting_ blocks a second Next, and closing the window drops the pending wait.
 */
#include "setup/wizard/setup_wizard.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "platform/program_launcher.h"
#include "platform/settings_store.h"
#include "platform/user_data_folder.h"
#include "platform/window_title.h"
#include "protocol/log_writer.h"
#include "server/life/configured_ports.h"
#include "server/life/instance_lock.h"
#include "server/life/life_cycle.h"
#include "setup/common/service_control.h"
#include "ui_setup_wizard.h"
#include "wizard/common/cv_common.h"
#include "wizard/frame/wizard_frame.h"

namespace tavrel::setup {

using wizard::cvLogException;
using wizard::cvProgramFolder;

namespace {

// The default PortLook: it wraps a GreetingProbe on the given port and passes each Poll through to
// it.
class GreetingLook final : public PortLook {
 public:
  explicit GreetingLook(int port) : probe_(port) {}
  server::PortAnswer Poll() override { return probe_.Poll(); }

 private:
  server::GreetingProbe probe_;
};

}  // namespace

TfrmMain::TfrmMain(Services services, QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::TfrmMain>()), s_(std::move(services)) {
  // Missing hooks fall back to the window-title lookup and to a greeting probe, so main can pass
  // empty functions while other callers supply their own.
  if (!s_.window_exists) s_.window_exists = &platform::WindowWithTitleExists;
  if (!s_.look_at_port) s_.look_at_port = [](int port) { return std::make_unique<GreetingLook>(port); };
  ui_->setupUi(this);
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // Pins the window to the size the form layout gave it in setupUi.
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
  // Keeps the finish page's designer texts and the note's geometry, so SetFinishNote can restore
  // them after showing the not-serving variant.
  served_ = {ui_->LFinish->text(), ui_->LFinish2->text(), ui_->LFinishNote->text(), ui_->LFinishNext2->text(),
             ui_->LHeaderSubFinish->text(), ui_->LFinishNote->geometry()};
  // Each timeout runs one wait step. An exception from a step or its continuation ends the start,
  // turning the buttons back on, and is logged instead of leaving the wizard stuck.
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

// MFinish is cleared before the addresses from cvGetDefaultRoutes are appended one per line, so
// returning to the page does not repeat them; failures are only logged.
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

// An empty note restores the serving texts kept in served_; any other note switches to the
// not-serving texts and shows the note itself.
void TfrmMain::SetFinishNote(const QString& note) {
  const bool serving = note.isEmpty();
  ui_->LFinish->setText(serving ? served_.title : QStringLiteral("Not serving yet"));
  ui_->LFinish2->setText(serving ? served_.line
                                 : QStringLiteral("Your Tavrel server runs but does not serve its clients."));
  ui_->LHeaderSubFinish->setText(serving ? served_.sub
                                          : QStringLiteral("The Tavrel server does not serve its clients"));
  ui_->LFinishNote->setText(serving ? served_.note : note);
  // The addresses would lead the clients to whatever holds the port: the note takes their place.
  ui_->LFinishNote->setGeometry(serving ? served_.note_place
                                        : served_.note_place.united(ui_->MFinish->geometry()));
  ui_->MFinish->setVisible(serving);
  ui_->LFinishNext2->setText(serving ? served_.next
                                     : QStringLiteral("Stop that program, or set the server to another client port "
                                                      "with the server console."));
}

// For client port 5001, no answer and no holder found gives "Nothing answers on the client port
// 5001."; otherwise the port is put down to another program, named after a colon when HolderText
// yields a description. With answered true, the held wording is used even when no holder is found.
QString TfrmMain::UnservedNote(bool answered) const {
  const QString port = QString::number(client_port_);
  const std::optional<server::PortHolder> holder = server::FindPortHolder(client_port_);
  if (!answered && !holder) return QStringLiteral("Nothing answers on the client port %1.").arg(port);
  const std::string who = holder ? server::HolderText(*holder) : std::string();
  return QStringLiteral("The client port %1 is held by another program%2. The server takes the port as soon as it "
                        "is free.")
      .arg(port, who.empty() ? QString() : QStringLiteral(": ") + QString::fromStdString(who));
}

// Starting at 0 ms makes the first check run on a later event-loop pass, not inside the caller; a
// new call replaces any wait still pending.
void TfrmMain::WaitFor(std::chrono::milliseconds limit, std::function<bool()> done, std::function<void(bool)> then) {
  wait_deadline_ = std::chrono::steady_clock::now() + limit;
  wait_done_ = std::move(done);
  wait_then_ = std::move(then);
  wait_timer_.start(0);
}

// While the condition is false and the deadline has not passed, the timer is rearmed for another
// waits_.step. With a 3000 ms limit and a 100 ms step, the condition is checked about 30 times
// before then(false) is called.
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

// The flag and the two buttons change together; BViewerNextClick reads the flag to drop clicks
// during a start.
void TfrmMain::SetStarting(bool on) {
  starting_ = on;
  ui_->BViewerNext->setEnabled(!on);
  ui_->BViewerBack->setEnabled(!on);
}

// Reads the whole file, preferring a copy in the program folder over the resource under :/setup/;
// when neither opens, the result is an empty string.
std::string TfrmMain::ProgramFile(const std::string& name) {
  QFile beside(QString::fromStdString(cvProgramFolder() + name));
  if (beside.open(QIODevice::ReadOnly)) return beside.readAll().toStdString();
  QFile built_in(QStringLiteral(":/setup/") + QString::fromStdString(name));
  return built_in.open(QIODevice::ReadOnly) ? built_in.readAll().toStdString() : std::string();
}

// Errors from reading the configuration are logged and the ports are returned as they are; callers
// take front() as the client port.
std::vector<int> TfrmMain::ServerPorts(const std::string& data_folder) {
  std::string error;
  std::vector<int> ports = server::ConfiguredPorts(data_folder, &error);
  if (!error.empty()) cvLogException(error, "ServerPorts");
  return ports;
}

// The data folder comes from the unit text, else the program folder. The reserved list now in
// force is read from /proc and merged by ReservedPortsText with the template and the server's
// ports. The apply step is only tried after a successful write.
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

// Install and start failures are only logged: the wait on IsRunning still follows and reports the
// failure through ServerStarted after waits_.service (15 s by default).
void TfrmMain::StartServerService() {
  const std::string unit_text = ServerUnitText(ProgramFile(kServerUnit), cvProgramFolder() + "TavrelS");
  const std::string unit_folder = UnitDataFolder(unit_text);
  client_port_ = ServerPorts(unit_folder.empty() ? cvProgramFolder() : unit_folder).front();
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

// A program folder rejected by IsTrustedFolder fails the start at once. Otherwise the application
// is launched with /DATA set to the server data folder and counts as started when a window with
// the server application's title appears within waits_.application.
void TfrmMain::StartServerApplication() {
  const QString failure = QStringLiteral("Unable to start the Tavrel server application.");
  if (!platform::IsTrustedFolder(cvProgramFolder())) {
    ServerStarted(false, failure);
    return;
  }
  // Its tables and log go to the user's data folder where the program folder is not theirs.
  const std::string data = server::ServerDataFolder({}, cvProgramFolder());
  client_port_ = ServerPorts(data).front();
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

// Entry point of the start chain; starting_ drops a repeated click while a chain runs. The viewer
// is launched only if its window is not there yet.
void TfrmMain::BViewerNextClick() {
  if (starting_) return;
  try {
    SetStarting(true);
    // Each start gets a new message box; any previous one is destroyed here.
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

// Two checks come before any start: the instance locks, then a greeting on each distinct client
// port of the candidate folders.
void TfrmMain::StartServer() {
  if (ServerLocked()) {
    ServerAlreadyRunning();
    return;
  }
  box_->ShowText(QStringLiteral("Starting Tavrel server, please wait ..."));
  // A server greets every link on its client port at once, whichever folder or account it runs
  // from, where its locks are out of this wizard's sight: one that greets runs already.
  probes_.clear();
  std::vector<int> looked_at;
  for (const std::string& folder : ServerFolders()) {
    // A port of 0 or less is chosen by the system and cannot be probed, and a port shared by
    // several folders is probed once. For example, folders giving 5001, 5001 and 0 yield a single
    // probe on 5001.
    const int port = ServerPorts(folder).front();
    if (port <= 0 || std::find(looked_at.begin(), looked_at.end(), port) != looked_at.end()) continue;
    looked_at.push_back(port);
    probes_.push_back(s_.look_at_port(port));
  }
  const auto greeted = [this] {
    return std::any_of(probes_.begin(), probes_.end(),
                       [](const auto& probe) { return probe->Poll() == server::PortAnswer::kServer; });
  };
  // The wait ends early once any probe reports a server, or once no probe still reports kWaiting,
  // meaning every probe has a final answer.
  WaitFor(
      waits_.serving,
      [this, greeted] {
        return greeted() || std::none_of(probes_.begin(), probes_.end(), [](const auto& probe) {
                 return probe->Poll() == server::PortAnswer::kWaiting;
               });
      },
      [this, greeted](bool) {
        const bool running = greeted();
        probes_.clear();
        if (running) {
          ServerAlreadyRunning();
          return;
        }
        if (ui_->RSelectService->isChecked()) {
          StartServerService();
        } else {
          StartServerApplication();
        }
      });
}

void TfrmMain::ServerAlreadyRunning() {
  // Said here once: a second server would only report the first and end.
  SetStarting(false);
  // An empty note keeps the finish page's serving texts.
  SetFinishNote({});
  ShowFinish();
  // Nothing is starting: the box speaks for the wizard.
  box_->setWindowTitle(QStringLiteral("Tavrel Server Wizard"));
  box_->ShowText(QStringLiteral("Tavrel Server is already running."));
  box_->raise();
}

// On failure, the box stays open with the failure text and the buttons come back; on success, the
// serving wait follows.
void TfrmMain::ServerStarted(bool started, const QString& failure) {
  if (!started) {
    SetStarting(false);
    box_->ShowText(failure);
    return;
  }
  WaitServing();
}

void TfrmMain::WaitServing() {
  // A started server may still not serve: another program can hold its client port.
  answer_ = client_port_ > 0 ? server::PortAnswer::kNobody : server::PortAnswer::kServer;
  WaitFor(
      waits_.serving,
      [this] {
        if (answer_ == server::PortAnswer::kServer) return true;
        // The probe is made only when needed and kept while it reports kWaiting, so one look can
        // finish across several steps.
        if (!probe_) probe_ = s_.look_at_port(client_port_);
        answer_ = probe_->Poll();
        // Nobody there yet: look again at the next step.
        if (answer_ == server::PortAnswer::kNobody) probe_.reset();
        // kOther (something else answered) ends the wait as surely as a server does; kWaiting and
        // kNobody keep it going.
        return answer_ == server::PortAnswer::kServer || answer_ == server::PortAnswer::kOther;
      },
      [this](bool) {
        probe_.reset();
        SetStarting(false);
        SetFinishNote(answer_ == server::PortAnswer::kServer ? QString()
                                                              : UnservedNote(answer_ != server::PortAnswer::kNobody));
        // Only this path closes and releases the box; the failure and already-running paths leave
        // it open with their message.
        box_->close();
        box_.reset();
        ShowFinish();
      });
}

// The program folder, the default server data folder and, when the unit text names one, the unit's
// data folder; duplicate folders are kept, and StartServer skips a repeated port.
std::vector<std::string> TfrmMain::ServerFolders() {
  std::vector<std::string> folders{cvProgramFolder(), server::ServerDataFolder({}, cvProgramFolder())};
  const std::string unit_folder =
      UnitDataFolder(ServerUnitText(ProgramFile(kServerUnit), cvProgramFolder() + "TavrelS"));
  if (!unit_folder.empty()) folders.push_back(unit_folder);
  return folders;
}

bool TfrmMain::ServerLocked() {
  // A running server, as the service or as a program, holds the machine-wide lock and the one
  // in its data folder.
  return server::ServerInstanceRunning(ServerFolders()) == server::InstanceState::kRunning;
}

// The first call for a user finds no value, writes 1 and answers true; later calls find the value
// and answer false. A failed write or any exception is logged and still answers true, so the show
// may be offered again.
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

// The window closes only through ConfirmExit's callback.
void TfrmMain::BCancelClick() {
  wizard::ConfirmExit(this, [this] { close(); });
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // A start in progress ends here: its next step never comes.
  wait_timer_.stop();
  wait_done_ = nullptr;
  wait_then_ = nullptr;
  probe_.reset();
  probes_.clear();
  if (starting_) SetStarting(false);
  // The box is only closed here; it is released with the window's members.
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
