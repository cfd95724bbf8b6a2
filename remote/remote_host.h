#pragma once
// The host's side of every viewer connection: the connection table, admission, the handling of
// each viewer message, input replay, and capture driven by the hook layer and the ring.
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSocketNotifier>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/line_framing.h"
#include "remote/desktop.h"
#include "remote/host_capture.h"
#include "remote/input_replay.h"
#include "remote/link_frames.h"

namespace tavrel::remote {

// Before admission a link may send one record of this size, the identification.
inline constexpr std::size_t kMaxUnadmittedBytes = 4096;
// Links that have not identified yet, from one address and in all.
inline constexpr int kMaxUnadmittedPerAddress = 4;
inline constexpr int kMaxUnadmittedLinks = 32;
// What Qt may read ahead of the host on one link.
inline constexpr qint64 kLinkReadBuffer = 64 * 1024;
// Screen updates to a viewer are skipped while this much waits to be written to it, and the
// whole screen goes again once it has caught up; a viewer this far behind is closed.
inline constexpr qint64 kViewerWriteBound = 1024 * 1024;
inline constexpr qint64 kMaxViewerBacklog = 16 * 1024 * 1024;

struct HostOptions {
  quint16 port = 30010;
  QHostAddress address = QHostAddress::Any;  // "/LOCALHOST"
  std::string computer_name;                 // ViewerConnect's HostMachine
  bool mouse_locked = false;                 // "/NOMOUSE"
  bool keyboard_locked = false;              // "/NOKEYBOARD"
  int timer_ms = 0;                          // "/TIMER": 0 none
  bool cursor = false;                       // "/CURSOR"
  bool keep_wallpaper = false;               // "/WALLPAPER"
  // A copy started to view another host: the port held already (by the host of another session
  // on this machine) leaves it a viewer, which is no fault to log.
  bool viewing = false;
  // The program's log (TavrelRem.log); lines as the program writes them.
  std::function<void(std::string_view)> log;
  // sOutStreamUDP: a viewer's input record (as received, without its envelope) for the
  // logon-desktop service; none: nothing is forwarded.
  std::function<void(const Bytes& record)> service;
  // sIsWinLogonDesktop: whether the logon desktop is the input desktop (never, by default).
  std::function<bool()> logon_desktop;
  // A link that has not identified within this time is closed.
  int admission_timeout_ms = 10000;
  // A viewer token not presented within this time after it was handed over admits nobody: the
  // request it was made for is over.
  int token_lifetime_ms = 120000;
  // A refused token is answered (its link closed) no sooner than this after the previous
  // refusal of the same address.
  int refusal_delay_ms = 1000;
  // After an address's first refusal, further refusals and links closed before identifying
  // are counted and logged once per period.
  int refusal_log_ms = 60000;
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
  bool refused = false;  // waits for its delayed close; nothing more is read from it
  bool missed = false;   // screen updates were skipped while it was behind
  std::string address;
  std::chrono::steady_clock::time_point since;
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
  // A token handed over by the request that started or reused this host; a viewer is admitted
  // only by presenting one as its ViewerPassword. An unused token admits within its lifetime;
  // a used one admits again, one link at a time, until no admitted viewer is left.
  void AddViewerToken(const std::string& token);
  // HostControlLock / HostControlUnlock.
  void SetInputLocked(bool locked);
  bool capturing() const { return capturing_; }
  int IdentifiedCount() const;
  // Ends the listener and every connection (at shutdown).
  void Shutdown();
  HostCapture& capture() { return capture_; }
  // Bytes waiting to be written to all connections.
  qint64 WriteBacklog() const;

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
  void Refuse(int connection);
  void CloseUnadmitted(int connection);
  int UnadmittedCount() const;
  void FlushSecurityLog();
  void OnBytesWritten(int connection);
  bool Behind(int connection);
  void sDispatch(int connection, Bytes record);
  bool bOutStream(int connection) const;
  void Send(int connection, const Bytes& lines);
  void sOutStream(int connection, const TaggedRecord& record);
  // Updates and what follows them are skipped for a viewer that is behind; other records go.
  void SendAll(const Bytes& lines, bool skip_when_behind = true);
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
  void sInClipboardCopy(int connection, int tries = 0);
  void sInClipboardPaste(const LinkFields& f);
  void PasteText(const Bytes& text, int tries);
  static constexpr int kClipboardTries = 160;
  static constexpr int kClipboardRetryMs = 20;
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
  ScreenFramer framer_;
  InputReplay input_;
  QTcpServer server_;
  std::deque<TViewer> viewers_;  // index = connection number; 0 unused
  struct Token {
    std::string text;
    std::chrono::steady_clock::time_point expires;
    bool used = false;
    int link = 0;  // the connection admitted with it now; 0 none
  };
  std::vector<Token> tokens_;
  // Per peer address: links not identified yet, the time of the next refusal and what waits
  // to be logged.
  struct AddressState {
    int unadmitted = 0;
    std::chrono::steady_clock::time_point next_refusal{};
    bool logged = false;  // its first refusal was logged at once
    int refused = 0;
    int dropped = 0;
  };
  void NoteDropped(AddressState& a);
  // The address itself, or one shared entry once too many addresses are kept.
  std::string AddressKey(const std::string& address) const;
  std::map<std::string, AddressState> addresses_;
  QTimer security_log_;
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
