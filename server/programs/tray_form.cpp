#include "server/programs/tray_form.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrel::server {
namespace {

// The one picture of the tray's image list, also the window's where no tray shows it; drawn at
// each size, so that a larger screen's tray or title bar does not scale up a small one.
QIcon TrayPicture() {
  QIcon icon;
  for (const int side : {16, 24, 32, 48, 64, 128}) {
    QPixmap picture(side, side);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // The picture is laid out on a 32-unit square; scaling by side/32 (0.5 at 16, 4 at 128) makes
    // it fill each pixmap.
    painter.scale(side / 32.0, side / 32.0);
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
    icon.addPixmap(picture);
  }
  return icon;
}

}  // namespace

TFMain::TFMain(std::function<bool()> tray_available)
    : tray_available_(tray_available ? std::move(tray_available) : [] { return QSystemTrayIcon::isSystemTrayAvailable(); }) {
  setObjectName(QStringLiteral("FMain"));
  setWindowFlags(Qt::Tool);
  setWindowTitle(QString::fromLatin1(kMainFormCaption));
  setWindowIcon(TrayPicture());
  setAccessibleName(QString::fromLatin1(kProgramTitle));
  // What the window shows where no tray holds the icon.
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("PPage"));
  page->setMinimumWidth(380);
  auto* layout = new QVBoxLayout(page);
  auto* running = new QLabel(QStringLiteral("This desktop has no system tray for the server's icon. The server runs "
                                            "while this window is open: Exit or closing the window stops it."),
                             page);
  running->setObjectName(QStringLiteral("LRunning"));
  running->setWordWrap(true);
  running->setAccessibleName(running->text());
  hint_ = new QLabel(QString::fromLatin1(kTrayHint), page);
  hint_->setObjectName(QStringLiteral("LHint"));
  hint_->setAccessibleName(QStringLiteral("Server status"));
  exit_button_ = new QPushButton(QStringLiteral("&Exit"), page);
  exit_button_->setObjectName(QStringLiteral("BExit"));
  exit_button_->setAccessibleName(QStringLiteral("Exit"));
  connect(exit_button_, &QPushButton::clicked, this, [this] { PMExitClick(); });
  layout->addWidget(running);
  layout->addWidget(hint_);
  layout->addWidget(exit_button_, 0, Qt::AlignRight);
  setCentralWidget(page);
  tray_watch_ = new QTimer(this);
  tray_watch_->setInterval(1000);
  connect(tray_watch_, &QTimer::timeout, this, [this] { ShowWhereSeen(); });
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
  ShowWhereSeen();
}

void TFMain::ShowWhereSeen() {
  // Once closed, the form is not shown again and the icon is not brought back, even if a tick of
  // the tray watch still arrives.
  if (closed_) return;
  if (tray_available_()) {
    tray_watch_->stop();
    hide();
    tray_->setVisible(true);
    return;
  }
  if (!isVisible()) {
    // A window of its own in the task bar and the window list, not a tool window.
    setWindowFlags(Qt::Window);
    show();
  }
  // The watch calls ShowWhereSeen every second; the first call that finds a tray stops it, hides
  // the window and shows the icon.
  if (!tray_watch_->isActive()) tray_watch_->start();
}

void TFMain::CreateTimer(std::function<void()> tick) {
  // The timer is held by timer_ and has no parent, so FreeTimer deletes it at once, apart from the
  // form's own lifetime.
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
  // Status with the started line alone leaves rest empty and the hint bare; any text after it
  // makes the hint "Tavrel Server: " followed by that text.
  if (rest.starts_with(kStartedText)) rest.remove_prefix(std::string_view(kStartedText).size());
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  QString hint = QString::fromLatin1(kTrayHint);
  if (!rest.empty()) hint += QStringLiteral(": ") + QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size()));
  // Posted to the form's thread because Status may come from another one; the hint is captured by
  // value, so the caller's text need not outlive the call.
  QMetaObject::invokeMethod(
      this,
      [this, hint] {
        tray_->setToolTip(hint);
        hint_->setText(hint);
      },
      Qt::QueuedConnection);
}

void TFMain::PMExitClick() { close(); }

void TFMain::closeEvent(QCloseEvent* event) {
  // closed_ makes the shutdown run once when a second close arrives; that close is then only
  // accepted.
  if (!closed_) {
    closed_ = true;
    tray_watch_->stop();
    tray_->hide();
    if (life_ != nullptr) life_->DeInitialize();
    QCoreApplication::quit();
  }
  event->accept();
}

}  // namespace tavrel::server
