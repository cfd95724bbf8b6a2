#pragma once
// The host's side of every viewer connection: the connection table, admission, the handling of
// each viewer message, input replay, and capture driven by the hook layer and the ring.
#include <QHostAddress>
#include <QObject>
#include <QTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <string>
#include <deque>
#include <vector>

#include "protocol/line_framing.h"
#include "remote/desktop.h"
#include "remote/host_capture.h"
#include "remote/input_replay.h"
#include "remote/link_frames.h"

namespace tavrel::remote {

struct HostOptions {
  quint16 port = 30010;
  QHostAddress address = QHostAddress::Any;  // "/LOCALHOST"
  std::string computer_name;                 // ViewerConnect's HostMachine
  bool mouse_locked = false;                 // "/NOMOUSE"
  bool keyboard_locked = false;              // "/NOKEYBOARD"
  int timer_ms = 0;                          // "/TIMER": 0 none
  bool cursor = false;                       // "/CURSOR"
  bool keep_wallpaper = false;               // "/WALLPAPER"
  // The program's log (TavrelRem.log); lines as the program writes them.
  std::function<void(std::string_view)> log;
  // sOutStreamUDP: a viewer's input record (as received, without its envelope) for the
  // logon-desktop service; none: nothing is forwarded.
  std::function<void(const Bytes& record)> service;
  // sIsWinLogonDesktop: whether the logon desktop is the input desktop (never, by default).
  std::function<bool()> logon_desktop;
};

// TViewer: one entry of the connection table.
struct TViewer {
  bool connected = false;
  bool identified = false;
  std::string ViewerName;
  QTcpSocket* socket = nullptr;
  std::unique_ptr<LineReader> lines;
  std::unique_ptr<FrameReader> frames;
  bool reading = false;  // a handler that lets events run must not re-enter the line reader
};

class RemoteHost : public QObject {
  Q_OBJECT
 public:
  // `hook` may be the same object as `screen` and `input`; `background` and `clipboard` may
  // be null.
  RemoteHost(HostOptions options, ScreenSource& screen, HookSource& hook, InputSink& input,
             DesktopBackground* background, ClipboardAccess* clipboard, QObject* parent = nullptr);
  ~RemoteHost() override;

  // sInitProtocol: starts listening; false when the listener could not start.
  bool sInitProtocol();
  quint16 port() const;
  // A one-time token handed over by the request that started or reused this host; a viewer
  // is admitted only by presenting one as its ViewerPassword, and each admits once.
  void AddViewerToken(const std::string& token);
  // HostControlLock / HostControlUnlock.
  void SetInputLocked(bool locked);
  bool capturing() const { return capturing_; }
  int IdentifiedCount() const;
  // Ends the listener and every connection (at shutdown).
  void Shutdown();
  HostCapture& capture() { return capture_; }

  // ViewerMessage and ViewerClose (the host itself sends neither).
  void sOutViewerMessage(const std::string& text, int connection);
  void sOutViewerClose(int connection);

  // The closing flag: capture stops acting on it.
  void SetClosing() { closing_ = true; }

 signals:
  // The last identified viewer left (the program ends with "/CLOSE", the notify strip closes).
  void lastViewerLeft();
  // A viewer asked for the screen (the notify strip shows "Remote: " + its name).
  void viewerWatching(const QString& name);
  // A viewer was refused admission.
  void viewerRefused(int connection);

 private:
  void sTCPConnected();
  void sTCPDataIn(int connection);
  void sTCPDisconnected(int connection);
  bool sZeroUsers() const;
  void sDispatch(int connection, Bytes record);
  bool bOutStream(int connection) const;
  void Send(int connection, const Bytes& lines);
  void sOutStream(int connection, const TaggedRecord& record);
  void SendAll(const Bytes& lines);
  void sOutStreamImageAll(ByteView update);
  void sOutViewerFlushAll();
  void sOutViewerRepaintAll();
  void sOutViewerParametersAll();
  void sOutViewerCursorStyleAll(const std::string& handle);
  void sOutViewerCursorPosAll(std::int32_t x, std::int32_t y, const std::string& handle);
  void sOutViewerFocusRectAll(const Rect& r, bool exit);
  void sInViewerIdentify(int connection, const LinkFields& f);
  void sInViewerParameters(int connection);
  void sPrepareServerHost(int connection);
  void sInEncoder(bool on);
  void sInRefresh();
  void sInClipboardCopy(int connection);
  void sInClipboardPaste(const LinkFields& f);
  void sOutStreamService(const Bytes& record, bool logon_only, bool refresh);
  void DrainRing();
  void OnHookRect(const Rect& r);
  void OnDisplayChange();
  void OnCursorStyle(const std::string& handle);
  void OnMouseMove(std::int32_t x, std::int32_t y);
  void OnMoveSize(const Rect& r, bool exit);
  void sDisableBackground();
  void sEnableBackground();
  void Log(std::string_view message, std::string_view routine);

  HostOptions options_;
  ScreenSource& screen_;
  HookSource& hook_;
  DesktopBackground* background_;
  ClipboardAccess* clipboard_;
  HostCapture capture_;
  InputReplay input_;
  QTcpServer server_;
  std::deque<TViewer> viewers_;  // index = connection number; 0 unused
  std::vector<std::string> tokens_;
  QTimer encoder_;   // drains the ring (TThEncode's loop)
  QTimer refresh_;   // TRefresh
  QTimer pointer_;   // mouse position for "/CURSOR"
  QTimer winlogon_;  // TWinLogon
  std::unique_ptr<QSocketNotifier> notifier_;
  bool capturing_ = false;
  bool hook_requested_ = false;
  bool hook_active_ = false;
  bool closing_ = false;
  bool first_request_ = true;
  bool background_removed_ = false;
  std::string saved_wallpaper_;
  std::string last_cursor_reported_;
  std::string last_cursor_sent_;
  std::int32_t last_x_ = 0, last_y_ = 0;
};

// Compares two secrets in time that does not depend on where they differ.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace tavrel::remote
