#pragma once
// The remote control program around the host and the viewer: start-up, switches, the
// single-instance rule, the client check, the tray icon, the notify strip, the control messages
// from the client, the logon-desktop service, the log and shutdown.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>
#include <memory>
#include <optional>
#include <string>

#include "platform/single_instance.h"
#include "protocol/log_writer.h"
#include "remote/program/rem_switches.h"

class QSystemTrayIcon;
class QMenu;
class QLabel;
class QWidget;

namespace tavrel::platform {
class WindowTitleBeacon;
}

namespace tavrel::remote {

class RemoteHost;
class X11Desktop;
class ClipboardAccess;
class ViewerWindow;
class LogonDesktopProbe;

inline constexpr int kHostControlUnlock = 100;
inline constexpr int kHostControlLock = 101;
inline constexpr int kHostControlClose = 102;
inline constexpr char kHostWindowTitle[] = "TavrelRemHost";

class RemProgram final : public QObject {
  Q_OBJECT
 public:
  RemProgram(std::string program_folder, std::vector<std::string> args);
  ~RemProgram() override;

  // Initialize: false when the program is to end at once.
  bool Initialize();
  // The control message from the client (HostControlMessage's wParam).
  void HostControlMessage(int command);
  void cShow(bool connect);
  const RemSwitches& switches() const { return switches_; }
  void cWriteLog(std::string_view text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void sInitService();
  void sInitTrayIcon();
  bool bClientRunning();
  bool sInitProtocol();
  void sOutStreamUDP(const Bytes& record);
  void ShowNotify(const QString& name);
  void CloseNotify();
  void OnControlLine(const QByteArray& line);
  void Close();
  void Deinitialize();

  std::string folder_;
  std::vector<std::string> args_;
  LogWriter log_;
  RemSwitches switches_;
  std::string computer_name_;
  platform::NamedLock instance_;
  bool viewer_only_ = false;
  bool closing_ = false;
  std::unique_ptr<X11Desktop> desktop_;
  std::unique_ptr<ClipboardAccess> clipboard_;
  std::unique_ptr<LogonDesktopProbe> logon_desktop_;
  std::unique_ptr<RemoteHost> host_;
  QUdpSocket sUDP_;
  quint16 service_port_ = 30010;
  std::unique_ptr<platform::WindowTitleBeacon> beacon_;
  std::unique_ptr<QMenu> PMTray_;
  QSystemTrayIcon* Tray1_ = nullptr;
  QTimer TTray_;
  QPointer<ViewerWindow> viewer_;
  QPointer<QWidget> notify_;
  bool input_locked_ = false;
};

}  // namespace tavrel::remote
