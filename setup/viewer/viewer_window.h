#pragma once
// The server viewer's main window: the black console of log entries under a tool bar with
// "&Clear", the tray icon with "&Exit", and the UDP listener on the program's one thread. Beside
// the datagrams (whose lines carry user ids hidden) it reads the server's channel of the port,
// which gives the whole lines to the users who may read the log; a line it has from there, it
// leaves out of the datagrams.
#include <QMainWindow>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>

#include "platform/single_instance.h"
#include "platform/user_channel.h"
#include "setup/common/companion_titles.h"
#include "setup/viewer/viewer_core.h"

class QSocketNotifier;
class QSystemTrayIcon;
class QTimer;
class QMenu;
class QAction;
class QUdpSocket;
class QTextCharFormat;

namespace Ui {
class TFMain;
}
namespace tavrel {
class LogWriter;
}
namespace tavrel::platform {
class WindowTitleBeacon;
}

namespace tavrel::setup {

inline constexpr char kViewerMutex[] = "TavrelSVOneInstance";
inline constexpr char kViewerAlreadyRunning[] = "TavrelSV is already running.";
inline constexpr char kViewerSettingsKey[] = "Software\\Corvane\\TavrelSV\\FMain";

class TFMain final : public QMainWindow {
  Q_OBJECT
 public:
  using MessageHook = std::function<void(const QString&)>;
  // `log_path`: "TavrelSV.log" in the program folder.
  explicit TFMain(std::string log_path);
  ~TFMain() override;

  // Start-up; false when the program must end (another viewer runs). `show_message` shows the
  // "already running" message (a message box unless given).
  bool Initialize(std::span<const std::string> arguments, MessageHook show_message = {});

  // cInServerMsg: one entry, stamped now.
  void cInServerMsg(const std::string& text);
  void cUDPDataIn(ByteView datagram);
  void BClearClick();
  void PMExitClick();

  int entry_count() const { return entries_; }
  // The texts of the entries, oldest first, each "[date time] text".
  QStringList EntryTexts() const;
  int listening_port() const;
  // Whether the server's channel is read (this user may read the log).
  bool channel_connected() const { return channel_.valid(); }
  // Whose sockets may send (TrustedSenders() unless a test says otherwise).
  void set_trusted_senders(std::vector<uid_t> users) { trusted_senders_ = std::move(users); }
  const ViewerCommands& commands() const { return commands_; }
  Ui::TFMain* ui() const { return ui_.get(); }
  QSystemTrayIcon* tray() const { return tray_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void cWriteLog(std::string_view text);
  void cInitScreenFonts();
  void FormatConsole();
  void cInitProtocol();
  void RestoreSettings();
  void SaveSettings();
  void ReadPendingDatagrams();
  // Connects to the server's channel of the port when none is read; a listener of a user the
  // viewer does not trust is left (said once).
  void ConnectChannel();
  void CloseChannel();
  // Every line waiting on the channel, shown; their packet ids remembered.
  void ReadChannel();
  // Whether a datagram belongs to a line the channel gave; the end of such a line forgets it.
  bool FromChannel(ByteView datagram);
  // Whether the socket at the loopback port belongs to a trusted user; says once per port when not.
  bool FromTrustedSender(quint16 port);

  std::unique_ptr<Ui::TFMain> ui_;
  std::unique_ptr<LogWriter> log_;
  platform::NamedLock one_instance_;
  ViewerCommands commands_;
  ViewerReassembly reassembly_;
  std::vector<uid_t> trusted_senders_ = TrustedSenders();
  std::set<quint16> refused_ports_;
  // Ports seen owned by a trusted user, with the moment their socket was first found gone: a
  // server that closes its socket before its last lines are read still has them shown.
  std::map<quint16, std::optional<std::chrono::steady_clock::time_point>> trusted_ports_;
  QUdpSocket* listener_ = nullptr;
  platform::ChannelSocket channel_;
  QSocketNotifier* channel_notifier_ = nullptr;
  QTimer* channel_timer_ = nullptr;
  std::set<uid_t> refused_channel_users_;
  // The packet ids of the channel's latest lines, oldest first, for leaving out their datagrams.
  std::deque<Bytes> channel_order_;
  std::unordered_set<Bytes> channel_ids_;
  Bytes channel_buffer_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  platform::WindowTitleBeacon* beacon_ = nullptr;
  int entries_ = 0;
  bool exiting_ = false;
};

}  // namespace tavrel::setup
