/*
 * Runs the program around RemoteHost and ViewerWindow. Initialize reads the switches, may install
 * and start the lumivar service, sets up the tray, and checks for the client. It then either
 * becomes the host through sInitProtocol or, as a second copy, only a viewer. Both kinds of copy
 * take control lines through the window-title beacon. The host's service records leave through a
 * local UDP socket, and Close and Deinitialize end the program.
 */
#include "remote/program/rem_program.h"

#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QThread>
#include <QEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/user_data_folder.h"
#include "platform/window_title.h"
#include "platform/window_place.h"
#include "protocol/envelope.h"
#include "remote/lumivar/lumivar_service.h"
#include "remote/program/logon_desktop.h"
#include "remote/program/qt_clipboard.h"
#include "remote/program/viewer_window.h"
#include "remote/remote_host.h"
#include "remote/x11_desktop.h"
#include "ui_confirm_dialog.h"

namespace tavrel::remote {
namespace {

constexpr int kServiceTries = 5;
constexpr char kLumivarPortVariable[] = "TAVREL_LUMIVAR_PORT";


// TFConfirm: a Yes/No/Cancel question with the future-confirmation box; 0 Yes, 1 No, 2 Cancel,
// 3 closed otherwise.
int cConfirm(const QString& text, bool& future) {
  QDialog box;
  Ui::TFConfirm form;
  form.setupUi(&box);
  box.setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
  form.IPicture->setPixmap(QIcon(":/tavrelrem/tavrelrem.svg").pixmap(48, 48));
  form.LMsg->setText(text);
  form.CFutureConfirmation->setChecked(future);
  // Stays 3 when the dialog closes without a button, as through Escape or its close button.
  int answer = 3;
  const std::pair<QPushButton*, int> buttons[] = {{form.BYes, 0}, {form.BNo, 1}, {form.BCancel, 2}};
  for (const auto& [button, value] : buttons) {
    QObject::connect(button, &QPushButton::clicked, &box, [&box, &answer, value = value] {
      answer = value;
      box.accept();
    });
  }
  platform::SettleBox(box, QStringLiteral("Tavrel"));
  form.BNo->setFocus();
  box.exec();
  // `future` is both the box's starting state and the user's last choice.
  future = form.CFutureConfirmation->isChecked();
  return answer;
}

}  // namespace

// The log file lives in the user data folder, and every line starts with the version prefix.
RemProgram::RemProgram(std::string program_folder, std::vector<std::string> args)
    : folder_(std::move(program_folder)),
      args_(std::move(args)),
      log_(platform::UserDataFolder(folder_, "Tavrel") + "TavrelRem.log", "Tavrel (" TAVREL_VERSION_TEXT "): ") {}

RemProgram::~RemProgram() { Deinitialize(); }

void RemProgram::cWriteLog(std::string_view text) { log_.cWriteLog(text); }

bool RemProgram::Initialize() {
  TavrelRemInitResources();
  SetProtocolLogSink([this](std::string_view t) { cWriteLog(t); });
  computer_name_ = QSysInfo::machineHostName().toStdString();
  SwitchReader reader([this](std::string_view t) { cWriteLog(t); });
  switches_ = reader.sInitCommands(args_);
  // Overrides the default service port 30010; the value is cut to 16 bits, so 70000 becomes 4464.
  if (const QByteArray p = qgetenv(kLumivarPortVariable); !p.isEmpty()) service_port_ = static_cast<quint16>(p.toUInt());

  // Made before the tray icon, which takes it as its context menu; its one action, named by switch
  // main2, closes the program.
  PMTray_ = std::make_unique<QMenu>();
  QAction* exit = PMTray_->addAction(QString::fromStdString(switches_.main2));
  exit->setObjectName("PMExit");
  connect(exit, &QAction::triggered, this, &RemProgram::Close);
  sInitService();
  TTray_.setInterval(1000);
  connect(&TTray_, &QTimer::timeout, this, &RemProgram::sInitTrayIcon);
  sInitTrayIcon();

  // Without the client, the program offers its download page and ends whatever the answer, since
  // false makes main return 0.
  if (!switches_.standalone && !bClientRunning()) {
    bool future = true;
    const int answer = cConfirm(
        "The Tavrel client agent needs to be installed and running to use the remote control system.\r\n\r\n"
        "Proceed to the Corvane Software website to download the Tavrel client?",
        future);
    if (answer == 0) QDesktopServices::openUrl(QUrl("https://www.corvane.com/"));
    return false;
  }
  // A lock already held by another copy makes this copy a viewer only, with no tray icon or retry
  // timer; setting close makes closing the viewer end the program.
  if (instance_.Acquire("TavrelRemOneInstance") == platform::NamedLock::Result::kAlreadyHeld) {
    // A second copy: a viewer only.
    viewer_only_ = true;
    TTray_.stop();
    delete Tray1_;
    Tray1_ = nullptr;
    switches_.close = true;
    cShow(false);
  } else {
    sInitProtocol();
  }
  // The title the client finds the host by; while the first copy lives it keeps the name.
  beacon_ = std::make_unique<platform::WindowTitleBeacon>(QString::fromLatin1(kHostWindowTitle));
  connect(beacon_.get(), &platform::WindowTitleBeacon::messageReceived, this, &RemProgram::OnControlLine);
  connect(beacon_.get(), &platform::WindowTitleBeacon::showRequested, this, [this] { cShow(false); });
  // "/CONNECT" opens the viewer window; without an address there is nothing to connect to yet,
  // and the window waits with its address box for one.
  if (!switches_.noclient && switches_.connect_given) cShow(!switches_.connect.empty());
  return true;
}

bool RemProgram::bClientRunning() {
  platform::NamedLock probe;
  return probe.Acquire("Local\\TavrelOneInstance") == platform::NamedLock::Result::kAlreadyHeld;
}

bool RemProgram::sInitProtocol() {
  // Without an X display host_ stays null, which the control paths check before use.
  desktop_ = X11Desktop::Open({});
  if (!desktop_) {
    cWriteLog(ExceptionText("cannot open the X display (Wayland sessions are not captured)", "Initialize sTCP"));
    return false;
  }
  clipboard_ = std::make_unique<QtClipboard>();
  logon_desktop_ = std::make_unique<LogonDesktopProbe>();
  HostOptions o;
  o.port = static_cast<quint16>(switches_.baseport);
  if (!switches_.localhost.empty()) o.address = QHostAddress(QString::fromStdString(switches_.localhost));
  o.computer_name = computer_name_;
  o.mouse_locked = switches_.nomouse;
  o.keyboard_locked = switches_.nokeyboard;
  o.timer_ms = switches_.timer_ms;
  o.cursor = switches_.cursor;
  o.keep_wallpaper = switches_.wallpaper;
  o.viewing = !switches_.noclient && switches_.connect_given;
  o.log = [this](std::string_view t) { cWriteLog(t); };
  o.service = [this](const Bytes& record) { sOutStreamUDP(record); };
  o.logon_desktop = [this] { return logon_desktop_->Active(); };
  // desktop_, clipboard_ and logon_desktop_ are declared before host_, so they are destroyed after
  // it even without Deinitialize.
  host_ = std::make_unique<RemoteHost>(o, *desktop_, *desktop_, *desktop_, desktop_.get(), clipboard_.get());
  for (const std::string& t : switches_.tokens) host_->AddViewerToken(t);
  // When the last viewer leaves, the notify strip closes, and with /close the program closes too.
  connect(host_.get(), &RemoteHost::lastViewerLeft, this, [this] {
    CloseNotify();
    if (switches_.close) Close();
  });
  connect(host_.get(), &RemoteHost::viewerWatching, this, [this](const QString& name) {
    if (switches_.notify) ShowNotify(name);
  });
  const bool listening = host_->sInitProtocol();
  // Port 0 lets the system choose the sending port. A failed bind is only logged, and
  // sOutStreamUDP then drops every record.
  if (!sUDP_.bind(QHostAddress::LocalHost, 0))
    cWriteLog(ExceptionText(sUDP_.errorString().toStdString(), "Initialize sUDP"));
  return listening;
}

// Datagrams go in order to service_port_ on the local host. Five failed tries cost five 2 ms
// pauses, so one stuck datagram holds the caller about 10 ms.
void RemProgram::sOutStreamUDP(const Bytes& record) {
  if (sUDP_.state() != QAbstractSocket::BoundState) return;
  const std::vector<Bytes> datagrams = LumivarDatagrams(record);
  for (const Bytes& d : datagrams) {
    // A piece that cannot go after five tries gives up the rest of the record and its "EOL".
    bool sent = false;
    for (int attempt = 0; attempt < kServiceTries && !sent; ++attempt) {
      sent = sUDP_.writeDatagram(d.data(), static_cast<qint64>(d.size()), QHostAddress::LocalHost, service_port_) >= 0;
      // A full send queue drains by itself: a short pause, not the event loop, which could
      // end the program under this loop.
      if (!sent) QThread::msleep(2);
    }
    if (!sent) {
      cWriteLog(ExceptionText(sUDP_.errorString().toStdString(), "sOutStreamUDP"));
      return;
    }
  }
}

// Runs on the calling thread, so start-up waits: each systemctl query may take 5 seconds and the
// start up to 30.
void RemProgram::sInitService() {
  if (switches_.nolumivar || ::geteuid() != 0) return;  // only the system's administrator manages services
  // Run as root: only from a program folder nobody else may write.
  const std::string helpers = platform::TrustedFolder(folder_);
  const QString lumivar = QString::fromStdString(helpers) + "lumivar";
  // An empty TrustedFolder result, or a lumivar that is missing or not executable, ends it here.
  if (helpers.empty() || !QFileInfo(lumivar).isExecutable()) return;
  auto systemctl = [](const QStringList& args, int ms) {
    QProcess p;
    p.start("systemctl", args);
    // A call that runs past its time is killed and counts as failed, as does any non-zero exit.
    if (!p.waitForFinished(ms)) {
      p.kill();
      p.waitForFinished(1000);
      return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  };
  // A unit that systemctl cannot show is installed by lumivar in the background, then looked for
  // up to five more times, a second apart.
  if (!systemctl({"cat", "lumivar.service"}, 5000)) {
    QProcess::startDetached(lumivar, {"/install", "/silent"});
    for (int i = 0; i < 5 && !systemctl({"cat", "lumivar.service"}, 5000); ++i) QThread::sleep(1);
  }
  // Started only when not already active; a failed start is logged and the program goes on.
  if (!systemctl({"is-active", "--quiet", "lumivar.service"}, 5000) &&
      !systemctl({"start", "lumivar.service"}, 30000))
    cWriteLog(ExceptionText("the service did not start", "ServiceStart"));
}

// While no tray exists, TTray_ calls this again each second. Once a tray exists the timer stops
// and the icon is made once, unless /silent is given.
void RemProgram::sInitTrayIcon() {
  if (viewer_only_) return;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    if (!TTray_.isActive()) TTray_.start();
    return;
  }
  TTray_.stop();
  if (switches_.silent || Tray1_) return;
  Tray1_ = new QSystemTrayIcon(QIcon(":/tavrelrem/tavrelrem.svg"), this);
  Tray1_->setObjectName("Tray1");
  Tray1_->setToolTip("Tavrel Remote Control");
  Tray1_->setContextMenu(PMTray_.get());
  Tray1_->show();
}

// The viewer is made on first use. viewer_ is a QPointer that turns null if the window is deleted,
// so a later call makes a new one.
void RemProgram::cShow(bool connect_now) {
  if (!viewer_) {
    viewer_ = new ViewerWindow({&switches_, computer_name_, [this](std::string_view t) { cWriteLog(t); }});
    if (input_locked_) viewer_->SetInputLocked(true);
    connect(viewer_, &ViewerWindow::closed, this, [this] {
      // Close is posted to the event loop rather than run inside the viewer's own closed signal.
      if (switches_.close) QTimer::singleShot(0, this, &RemProgram::Close);
    });
  }
  if (viewer_->isHidden()) {
    viewer_->show();
    viewer_->raise();
    viewer_->activateWindow();
  }
  if (connect_now) viewer_->BConnectClick();
}

void RemProgram::OnControlLine(const QByteArray& line) {
  // "CONTROL <wParam>" stands for HostControlMessage; "TOKEN <text>" hands over a one-time
  // viewer token to a host that is already running (the beacon admits only this user).
  if (line.startsWith("CONTROL ")) {
    bool ok = false;
    // "CONTROL 101" gives mid(8) = "101", which locks input; text that is not a number is ignored.
    const int command = line.mid(8).trimmed().toInt(&ok);
    if (ok) HostControlMessage(command);
  } else if (line.startsWith("TOKEN ")) {
    if (host_) host_->AddViewerToken(line.mid(6).trimmed().toStdString());
  }
}

void RemProgram::HostControlMessage(int command) {
  switch (command) {
    case kHostControlUnlock:
    case kHostControlLock:
      // input_locked_ keeps the state, and cShow applies it to a viewer made later.
      input_locked_ = command == kHostControlLock;
      if (host_) host_->SetInputLocked(input_locked_);
      if (viewer_) viewer_->SetInputLocked(input_locked_);
      return;
    case kHostControlClose:
      // Closing the viewer ends the program only through its closed signal, that is, with /close.
      // With no viewer, the program closes at once.
      if (viewer_) viewer_->close();
      else Close();
      return;
    default:
      return;
  }
}

void RemProgram::ShowNotify(const QString& name) {
  if (!notify_) {
    auto* strip = new QLabel;
    strip->setObjectName("TFNotify");
    strip->setAttribute(Qt::WA_DeleteOnClose);
    strip->setAttribute(Qt::WA_ShowWithoutActivating);
    strip->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    strip->setAlignment(Qt::AlignCenter);
    strip->setStyleSheet("QLabel { background: blue; color: white; border: 1px solid black; }");
    strip->installEventFilter(this);
    notify_ = strip;
  }
  auto* strip = static_cast<QLabel*>(notify_.data());
  strip->hide();
  strip->setText("Remote: " + name);
  // The width is at least 180 pixels, else the text width plus 12: a 200-pixel text gives 212,
  // placed 18 pixels high at the primary screen's top right.
  const int width = std::max(180, strip->fontMetrics().horizontalAdvance(strip->text()) + 12);
  const QRect screen = QApplication::primaryScreen()->geometry();
  strip->setGeometry(screen.right() - width, screen.top(), width, 18);
  strip->show();
}

bool RemProgram::eventFilter(QObject* watched, QEvent* event) {
  // The strip steps behind the other windows when the mouse comes over it.
  if (notify_ && watched == notify_.data() && event->type() == QEvent::Enter) {
    // Changing a window flag hides the window, so it is shown again before it is lowered.
    notify_->setWindowFlag(Qt::WindowStaysOnTopHint, false);
    notify_->show();
    notify_->lower();
  }
  return QObject::eventFilter(watched, event);
}

void RemProgram::CloseNotify() {
  if (notify_) notify_->close();
}

void RemProgram::Close() {
  // Later calls, such as one from the viewer's closed signal, do nothing.
  if (closing_) return;
  closing_ = true;
  if (host_) host_->SetClosing();
  if (viewer_) {
    // Disconnecting first keeps the viewer's closed signal from posting another Close.
    viewer_->disconnect(this);
    viewer_->close();
  }
  CloseNotify();
  QApplication::quit();
}

// Runs from the destructor. The host is shut down and freed before the beacon and the
// single-instance lock go.
void RemProgram::Deinitialize() {
  if (host_) {
    host_->SetClosing();
    host_->Shutdown();
  }
  host_.reset();
  beacon_.reset();
  instance_.Release();
  delete Tray1_;
  Tray1_ = nullptr;
}

}  // namespace tavrel::remote
