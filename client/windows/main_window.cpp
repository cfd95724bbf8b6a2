#include "client/windows/main_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QStatusBar>
#include <QVBoxLayout>

#include "client/windows/form_placement.h"
#include "client/windows/image_list.h"
#include "client/windows/small_dialogs.h"

namespace tavrel::client::windows {

TavrelMainWindow::TavrelMainWindow(platform::SettingsStore& store, ClientState& state)
    : store_(store), state_(state) {
  setObjectName(QStringLiteral("FMain"));
  setWindowTitle(QStringLiteral("Tavrel"));
  setWindowIcon(ProgramIcon());
  auto* centre = new QLabel(this);  // the panes' place
  centre->setObjectName(QStringLiteral("PPanes"));
  centre->setAlignment(Qt::AlignCenter);
  centre->setMinimumSize(320, 240);
  setCentralWidget(centre);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("SBMain"));
  statusBar()->addWidget(status_, 1);
  resize(420, 520);
  RestoreFormPlacement(store_, "FMain", *this, Placement{true, nullptr});

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<QSystemTrayIcon>(ProgramIcon());
    tray_->setToolTip(QStringLiteral("Tavrel"));
    connect(tray_.get(), &QSystemTrayIcon::activated, this, &TavrelMainWindow::TrayActivated);
  }
  connect(&tray_timer_, &QTimer::timeout, this, [this] {
    if (!tray_) return;
    tray_blank_ = !tray_blank_;
    tray_->setIcon(tray_blank_ ? ImageListIcon(54) : ProgramIcon());
  });
}

TavrelMainWindow::~TavrelMainWindow() {
  if (splash_) delete splash_.data();
  if (security_) delete security_.data();
}

void TavrelMainWindow::AllowClose() {
  may_close_ = true;
  SaveFormPlacement(store_, "FMain", *this, Placement{true, nullptr});
  close();
}

void TavrelMainWindow::closeEvent(QCloseEvent* event) {
  if (may_close_ || !close_request_) {
    event->accept();
    return;
  }
  // The core decides (it may ask, minimise to the tray or run the close path).
  event->ignore();
  close_request_();
}

void TavrelMainWindow::SetStatusText(const QString& text) { status_->setText(text); }
QString TavrelMainWindow::StatusText() const { return status_->text(); }

void TavrelMainWindow::TrayShow(bool visible) {
  if (!tray_) return;
  TrayStopAnimation();
  tray_->setVisible(visible && tray_enabled_);
}

void TavrelMainWindow::TrayEnable(bool enabled) {
  tray_enabled_ = enabled;
  if (tray_ && !enabled) tray_->hide();
}

void TavrelMainWindow::TraySetHint(const QString& hint) {
  if (tray_) tray_->setToolTip(hint);
}

void TavrelMainWindow::TrayAnimate(int interval_ms) {
  if (!tray_) return;
  tray_timer_.start(interval_ms > 0 ? interval_ms : 1000);
}

void TavrelMainWindow::TrayStopAnimation() {
  tray_timer_.stop();
  tray_blank_ = false;
  if (tray_) tray_->setIcon(ProgramIcon());
}

void TavrelMainWindow::TrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::DoubleClick && reason != QSystemTrayIcon::Trigger) return;
  // The double click answers what the tray stood for, then forgets it.
  state_.run.Tray = TrayState::kNone;
  state_.run.TrayRoomID.clear();
  TrayStopAnimation();
  showNormal();
  raise();
  activateWindow();
}

void TavrelMainWindow::SplashCreate() {
  if (splash_) return;
  splash_ = new TFSplash();  // deleted by SplashClose or with the window
  splash_->setAttribute(Qt::WA_DeleteOnClose);
}

void TavrelMainWindow::SplashClose() {
  if (splash_) splash_->close();
}

void TavrelMainWindow::SecurityMsgShow(const QString& caption, const QString& text) {
  if (!security_) {
    security_ = new TFSecurityMsg();
    security_->setAttribute(Qt::WA_DeleteOnClose);
  }
  security_->SetText(caption, text);
  security_->show();
  security_->raise();
}

void TavrelMainWindow::SecurityMsgClose() {
  if (security_) security_->close();
}

}  // namespace tavrel::client::windows
