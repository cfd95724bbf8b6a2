#pragma once
// The server setup wizard: asks how the server runs and whether the viewer runs, starts them,
// waits for the server and lists this computer's addresses; offers the overview show once per
// user on Finish.
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/life/port_probe.h"
#include "setup/common/companion_titles.h"

namespace Ui {
class TfrmMain;
}
namespace tavrel::platform {
class ProgramLauncher;
class SettingsStore;
}

namespace tavrel::wizard {
class TfrmMessage;
}

namespace tavrel::setup {

class ServiceControl;
using wizard::TfrmMessage;

// One look at a port of this machine for a server's greeting, read without blocking: kWaiting
// until it is known.
class PortLook {
 public:
  virtual ~PortLook() = default;
  virtual server::PortAnswer Poll() = 0;
};

inline constexpr char kWizardTitle[] = "Tavrel Server Wizard";
inline constexpr char kWizardCaption[] = "Setup - Tavrel Server Wizard";
inline constexpr char kWizardSettingsKey[] = "SOFTWARE\\Corvane\\TavrelSWiz\\Settings";
inline constexpr char kOverviewValue[] = "Overview";
// The service's name as the companions know it, and the unit that carries it.
inline constexpr char kServerServiceName[] = "QServer";
inline constexpr char kServerUnit[] = "tavrel-server.service";
// The kernel settings file that keeps the server's ports out of the range outgoing connections
// take theirs from, and its template beside the programs. It bears the name of the packaged file
// so as to replace it: the reserved ports are one list, and of two files setting it the one whose
// name sorts last would win.
inline constexpr char kReservedPortsFile[] = "tavrel-server.conf";
inline constexpr char kReservedPortsTemplate[] = "tavrel-server.sysctl.conf";

class TfrmMain final : public QWidget {
  Q_OBJECT
 public:
  // The log, the program folder and the rest of cvCommon are the program's (wizard::cvInitialize).
  struct Services {
    ServiceControl& services;
    platform::ProgramLauncher& launcher;
    platform::SettingsStore& user_settings;
    // Whether a window of that title exists (our title beacons unless given).
    std::function<bool(const QString&)> window_exists;
    // A look at a port for a server's greeting (at 127.0.0.1 unless given).
    std::function<std::unique_ptr<PortLook>(int port)> look_at_port;
  };
  struct Waits {
    std::chrono::milliseconds viewer{5000};
    std::chrono::milliseconds service{15000};
    std::chrono::milliseconds application{5000};
    std::chrono::milliseconds step{100};
    // For a server to greet on its client port: one running before the start, the started one.
    std::chrono::milliseconds serving{3000};
  };

  explicit TfrmMain(Services services, QWidget* parent = nullptr);
  ~TfrmMain() override;
  void Initialize();
  void SetWaits(Waits waits) { waits_ = waits; }

  void ShowWelcome();
  void ShowSelect();
  void ShowViewer();
  void ShowFinish();
  bool ShowOverview();
  void BViewerNextClick();
  void BFinishFinishClick();
  void BCancelClick();

  Ui::TfrmMain* ui() const { return ui_.get(); }
  TfrmMessage* message_box() const { return box_.get(); }
  // The start that Next began still waits for the viewer or the server.
  bool starting() const { return starting_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Looks at `done` every step for up to `limit`, then calls `then` with whether it held. The
  // wait belongs to the window: closing it ends the wait and `then` is never called.
  void WaitFor(std::chrono::milliseconds limit, std::function<bool()> done, std::function<void(bool)> then);
  void OnWaitStep();
  // The steps of Next on the viewer page, each going on from the wait before it.
  void StartServer();
  void StartServerService();
  void StartServerApplication();
  void ServerStarted(bool started, const QString& failure);
  // Waits for the started server to greet on its client port, then shows the finish page.
  void WaitServing();
  // The finish page for a server that does not serve its client port, or (empty) for one that does.
  void SetFinishNote(const QString& note);
  // What holds the client port when the server does not answer on it.
  QString UnservedNote(bool answered) const;
  // Next and Back of the viewer page are off while a start waits.
  void SetStarting(bool on);
  // The server is said to run already, on the finish page.
  void ServerAlreadyRunning();
  // The data folders a server of this program folder runs on: the program folder, where a start
  // of the program puts its tables, and the service's.
  static std::vector<std::string> ServerFolders();
  // Whether a server holds the locks of those folders or the machine-wide one.
  static bool ServerLocked();
  // Starts a companion program of the program folder; `folder` empty: the program folder.
  void StartCompanion(const std::string& name, const std::string& folder = {});
  // A file the wizard installs: the one beside the programs, else the one built in.
  static std::string ProgramFile(const std::string& name);
  // Writes and applies the reserved ports of the server the unit runs; failures are logged.
  void ReserveServerPorts(const std::string& unit_text);
  // The four ports of the server whose tables lie in `data_folder`, the defaults where none is set.
  static std::vector<int> ServerPorts(const std::string& data_folder);

  std::unique_ptr<Ui::TfrmMain> ui_;
  Services s_;
  Waits waits_;
  std::unique_ptr<TfrmMessage> box_;
  QTimer wait_timer_;
  std::chrono::steady_clock::time_point wait_deadline_;
  std::function<bool()> wait_done_;
  std::function<void(bool)> wait_then_;
  bool starting_ = false;
  // The client port of the server being started (0: the system chooses it, nothing to look at).
  int client_port_ = 0;
  std::unique_ptr<PortLook> probe_;
  // The looks at the client ports of the servers this wizard could start, before it starts one.
  std::vector<std::unique_ptr<PortLook>> probes_;
  server::PortAnswer answer_ = server::PortAnswer::kNobody;
  // The finish page's texts for a server that serves.
  struct FinishTexts {
    QString title, line, note, next, sub;
    QRect note_place;
  } served_;
};

}  // namespace tavrel::setup
