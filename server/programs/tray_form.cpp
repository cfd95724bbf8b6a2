#include "server/programs/tray_form.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

namespace tavrel::server {
namespace {

// The one picture of the tray's image list.
QIcon TrayPicture() {
  QPixmap picture(32, 32);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x1f, 0x5f, 0xa8));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(QRectF(1, 1, 30, 30), 6, 6);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(22);
  painter.setFont(font);
  painter.drawText(QRectF(0, 0, 32, 32), Qt::AlignCenter, QStringLiteral("T"));
  painter.end();
  return QIcon(picture);
}

}  // namespace

TFMain::TFMain() {
  setObjectName(QStringLiteral("FMain"));
  setWindowFlags(Qt::Tool);
  setWindowTitle(QString::fromLatin1(kMainFormCaption));
  menu_ = new QMenu(this);
  menu_->setObjectName(QStringLiteral("PMTray"));
  exit_ = menu_->addAction(QStringLiteral("&Exit"));
  exit_->setObjectName(QStringLiteral("PMExit"));
  connect(exit_, &QAction::triggered, this, [this] { PMExitClick(); });
  tray_ = new QSystemTrayIcon(this);
  tray_->setObjectName(QStringLiteral("Tray1"));
  tray_->setContextMenu(menu_);
  // FormCreate: the picture and hint are given now; the icon shows once the server has started.
  if (run_mode() == RunMode::kStandalone) {
    tray_->setIcon(TrayPicture());
    tray_->setToolTip(QString::fromLatin1(kTrayHint));
  }
}

TFMain::~TFMain() = default;

void TFMain::ShowAlreadyRunning() {
  QMessageBox::information(nullptr, QString::fromLatin1(kProgramTitle), QString::fromLatin1(kAlreadyRunningText));
}

void TFMain::CloseMainForm() { close(); }

void TFMain::cInitScreenFonts() {
  QStringList families = QFontDatabase::families();
  families.sort(Qt::CaseInsensitive);
  const bool tahoma = families.indexOf(QStringLiteral("Tahoma")) > 0;
  setFont(QFont(tahoma ? QStringLiteral("Tahoma") : QStringLiteral("MS Sans Serif"), 8));
}

void TFMain::cInitTray() {
  tray_->setIcon(TrayPicture());
  tray_->setVisible(true);
}

void TFMain::CreateTimer(std::function<void()> tick) {
  timer_ = std::make_unique<QTimer>();
  timer_->setInterval(1000);
  QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [tick = std::move(tick)] { tick(); });
}

void TFMain::EnableTimer(bool on) {
  if (!timer_) return;
  if (on) timer_->start();
  else timer_->stop();
}

void TFMain::FreeTimer() { timer_.reset(); }

void TFMain::Status(std::string_view text) {
  // The started line alone says all is served; anything after it is what is not.
  std::string_view rest = text;
  if (rest.starts_with(kStartedText)) rest.remove_prefix(std::string_view(kStartedText).size());
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  QString hint = QString::fromLatin1(kTrayHint);
  if (!rest.empty()) hint += QStringLiteral(": ") + QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size()));
  QMetaObject::invokeMethod(this, [this, hint] { tray_->setToolTip(hint); }, Qt::QueuedConnection);
}

void TFMain::PMExitClick() { close(); }

void TFMain::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    closed_ = true;
    tray_->hide();
    if (life_ != nullptr) life_->DeInitialize();
    QCoreApplication::quit();
  }
  event->accept();
}

}  // namespace tavrel::server
