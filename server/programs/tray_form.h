#pragma once
// The standalone server's main form: a tool window titled "TavrelS", with the tray icon (hint
// "Tavrel Server", menu "&Exit") and the 1-second timer on the program's one thread. It is never
// shown where a tray holds the icon; on a desktop without one (a bare window manager) the form
// shows itself with the hint and an Exit button, so that the user sees the server and can stop
// it, until a tray appears. Closing it shuts the server down and ends the program.
#include <QMainWindow>

#include <functional>
#include <memory>
#include <string_view>

#include "server/life/life_cycle.h"

class QAction;
class QCloseEvent;
class QLabel;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;

namespace tavrel::server {

inline constexpr char kMainFormCaption[] = "TavrelS";
inline constexpr char kTrayHint[] = "Tavrel Server";
inline constexpr char kProgramTitle[] = "Tavrel Server";

class TFMain final : public QMainWindow, public ProgramShell {
 public:
  // `tray_available` says whether the desktop has a tray now (the platform's answer unless a
  // test gives another).
  explicit TFMain(std::function<bool()> tray_available = {});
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
  QLabel* hint_label() const { return hint_; }
  QPushButton* exit_button() const { return exit_button_; }
  bool closed() const { return closed_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void PMExitClick();
  // Once the server has started: the icon in the tray, or this window while there is none.
  void ShowWhereSeen();

  std::function<bool()> tray_available_;
  ServerLife* life_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* exit_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QLabel* hint_ = nullptr;
  QPushButton* exit_button_ = nullptr;
  // Looks for a tray every second while the window stands in for the icon.
  QTimer* tray_watch_ = nullptr;
  std::unique_ptr<QTimer> timer_;
  bool closed_ = false;
};

}  // namespace tavrel::server
