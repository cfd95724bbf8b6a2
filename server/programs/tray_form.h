#pragma once
// The standalone server's main form: a tool window that is never shown, titled "TavrelS", with
// the tray icon (hint "Tavrel Server", menu "&Exit") and the 1-second timer on the program's
// one thread. Closing it shuts the server down and ends the program.
#include <QMainWindow>

#include <functional>
#include <memory>
#include <string_view>

#include "server/life/life_cycle.h"

class QAction;
class QCloseEvent;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace tavrel::server {

inline constexpr char kMainFormCaption[] = "TavrelS";
inline constexpr char kTrayHint[] = "Tavrel Server";
inline constexpr char kProgramTitle[] = "Tavrel Server";

class TFMain final : public QMainWindow, public ProgramShell {
 public:
  TFMain();
  ~TFMain() override;

  // The server whose DeInitialize the form's closing runs.
  void AttachLife(ServerLife* life) { life_ = life; }

  RunMode run_mode() const override { return RunMode::kStandalone; }
  void ShowAlreadyRunning() override;
  void CloseMainForm() override;
  void cInitScreenFonts() override;
  void cInitTray() override;
  void CreateTimer(std::function<void()> tick) override;
  void EnableTimer(bool on) override;
  void FreeTimer() override;
  // The tray's hint names the ports the server does not serve yet; from any thread.
  void Status(std::string_view text) override;

  QSystemTrayIcon* tray() const { return tray_; }
  QMenu* tray_menu() const { return menu_; }
  QAction* exit_action() const { return exit_; }
  QTimer* timer() const { return timer_.get(); }
  bool closed() const { return closed_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void PMExitClick();

  ServerLife* life_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* exit_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<QTimer> timer_;
  bool closed_ = false;
};

}  // namespace tavrel::server
