#pragma once
// TavrelWiz: asks how this computer reaches the server and where the server is, tests the
// address by asking the server for its user count through the client protocol component, saves
// the server as the "Default" location of MyLocations in the program folder and can start the
// client.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QElapsedTimer>
#include <QStringList>

#include "client/core/client_policy.h"
#include "client/core/headless_windows.h"
#include "client/core/locations.h"
#include "client/core/loopback_control.h"
#include "client/core/personal_tables.h"
#include "platform/settings_store.h"
#include "tavrel/sdk/ksdk.h"
#include "wizard/common/cv_common.h"
#include "wizard/frame/wizard_frame.h"

namespace Ui {
class TSWelcome;
class TSConnect;
class TSServer;
class TSTestServer;
class TSNoServer;
class TSFinish;
}  // namespace Ui

class QCheckBox;
class QTimer;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace tavrel::wizard {

enum PageId : int { kTSWelcome, kTSConnect, kTSServer, kTSTestServer, kTSNoServer, kTSFinish, kTSSpace };

inline constexpr char kServerDownloadAddress[] = "https://www.corvane.com/downloads/";
inline constexpr int kTestSeconds = 10;
inline constexpr char kRestartClientText[] = "Tavrel must be restarted to use the new server.";
// Next on the address page with no address.
inline constexpr char kNoAddressText[] = "Enter the TCP/IP address of your Tavrel server, then press Next.";

class ConnectionWizard : public WizardFrame {
  Q_OBJECT
 public:
  // `program_folder`: the wizard's folder (with its trailing "/"); MyLocations goes to the user's
  // data folder for it, where the client reads it.
  explicit ConnectionWizard(std::string program_folder, QWidget* parent = nullptr);
  ~ConnectionWizard() override;

  // InitVariables, the screen font, the command line, the locations.
  void Initialize(const QStringList& arguments);
  void InitCommandLine(const QStringList& arguments);
  void InitCommand(const QString& name, const QString& value);
  void InitLocations();
  // The server test: starts it; its end shows the finish page when the server answered, else
  // the not-found text. Next is off meanwhile.
  void BTestServerNextClick();
  bool testing() const { return test_timer_ != nullptr; }
  void ShowFinish();
  // Saves the location and starts the program; false when the wizard closes later: once a box is
  // read, or once the client of this user that runs already has closed and the program started.
  bool BFinishFinishClick();
  // True while Finish waits for the running client to close.
  bool waiting_for_client() const { return close_timer_ != nullptr; }
  void MyKSDKClientQuery(std::int32_t count);
  // Finish: saves the location, starts the program, closes.
  void accept() override;

  // What the wizard holds.
  const std::string& program() const { return program_; }
  // The file the finish starts for "/PROGRAM": a relative name is taken in the program folder.
  std::string ProgramToStart() const;
  const std::string& location_id() const { return location_id_; }
  std::string table_path() const { return data_folder_ + "MyLocations"; }
  TfrmMessage* message_box() const { return box_.get(); }
  sdk::TKSDK& MyKSDK() { return *sdk_; }
  QLineEdit* EServer() const;
  QRadioButton* RConnectNetwork() const;
  QRadioButton* RConnectWAN() const;
  QRadioButton* RConnectModem() const;
  QRadioButton* RServerYes() const;
  QRadioButton* RServerNo() const;
  QCheckBox* CFinishRun() const;
  QLabel* LFinishNextStep() const;
  QLabel* LFinishNextStep2() const;
  QPushButton* BNoServerDownload() const;
  QLabel* LServerDownload() const;

  // How files and addresses are opened; the desktop's way unless a test says otherwise.
  std::function<int(std::string_view file, std::string_view parameters, std::string_view folder)> shell =
      [](std::string_view file, std::string_view parameters, std::string_view folder) {
        return cvShellExecute(file, parameters, folder);
      };

 protected:
  int nextId() const override;
  bool validateCurrentPage() override;

 private:
  void ShowBox(const QString& caption, const QString& text);
  // Shows `text` in a box that closes the wizard when it is closed.
  void ShowClosingBox(const QString& text);
  // Starts the program; false when it did not start and a box says so.
  bool StartProgram();
  // Asks the running client to close, as a start with "/UNLOAD" does, and starts the program once
  // it has; says that Tavrel must be restarted when it cannot be asked or does not close in time.
  void RestartRunningClient();
  void EndServerTest();
  // A new component, set up for the server test.
  void MakeSdk();

  std::string program_folder_;
  // Where the client reads its locations: the program folder in a build tree, else the user's.
  std::string data_folder_;
  std::string program_;
  std::string location_id_;
  std::atomic<bool> answered_{false};
  std::atomic<std::int32_t> count_{0};
  std::unique_ptr<TfrmMessage> box_;
  QWizardPage* test_page_ = nullptr;
  QTimer* test_timer_ = nullptr;
  QElapsedTimer test_started_;
  bool test_passed_ = false;
  QTimer* close_timer_ = nullptr;
  QElapsedTimer close_started_;
  client::ClientState unload_state_;
  std::unique_ptr<client::LoopbackControl> unloading_;

  std::unique_ptr<LogWriter> table_log_;
  client::PersonalTables tables_;
  platform::SettingsStore store_;
  client::ClientPolicy policy_;
  client::HeadlessWindows windows_;
  client::Locations locations_;

  std::unique_ptr<Ui::TSWelcome> welcome_;
  std::unique_ptr<Ui::TSConnect> connect_;
  std::unique_ptr<Ui::TSServer> server_;
  std::unique_ptr<Ui::TSTestServer> test_;
  std::unique_ptr<Ui::TSNoServer> no_server_;
  std::unique_ptr<Ui::TSFinish> finish_;
  std::unique_ptr<sdk::TKSDK> sdk_;
};

}  // namespace tavrel::wizard
