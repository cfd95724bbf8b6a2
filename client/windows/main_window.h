#pragma once
// The desktop pieces of the main window that this program already has: the window itself with
// its status line, the tray icon, the splash and the security notice. Its panes come later;
// closing it asks the core, which runs the close path.
#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "client/core/client_state.h"
#include "client/windows/small_dialogs.h"
#include "platform/settings_store.h"

class QLabel;

namespace tavrel::client::windows {

class TavrelMainWindow final : public QMainWindow {
  Q_OBJECT
 public:
  TavrelMainWindow(platform::SettingsStore& store, ClientState& state);
  ~TavrelMainWindow() override;

  // What a click on the close box asks of the core.
  void set_close_request(std::function<void()> request) { close_request_ = std::move(request); }
  // The core's close path has run: the window may close for good.
  void AllowClose();

  void SetStatusText(const QString& text);
  QString StatusText() const;

  // Tray.
  void TrayShow(bool visible);
  void TrayEnable(bool enabled);
  void TraySetHint(const QString& hint);
  void TrayAnimate(int interval_ms);
  void TrayStopAnimation();
  bool TrayVisible() const { return tray_ && tray_->isVisible(); }

  // Splash and security notice.
  void SplashCreate();
  TFSplash* splash() const { return splash_; }
  void SplashClose();
  void SecurityMsgShow(const QString& caption, const QString& text);
  void SecurityMsgClose();
  TFSecurityMsg* security_notice() const { return security_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void TrayActivated(QSystemTrayIcon::ActivationReason reason);

  platform::SettingsStore& store_;
  ClientState& state_;
  QLabel* status_ = nullptr;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QTimer tray_timer_;
  bool tray_blank_ = false;
  bool tray_enabled_ = true;
  QPointer<TFSplash> splash_;
  QPointer<TFSecurityMsg> security_;
  std::function<void()> close_request_;
  bool may_close_ = false;
  bool placed_ = false;
};

}  // namespace tavrel::client::windows
