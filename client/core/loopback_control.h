#pragma once
// The loopback control socket (UDP on 127.0.0.1, port 35007) and the single-instance lock. A
// second start hands a request to the running client: `UnloadExisting` (1400) closes it,
// `MacroLink` (1401) runs one of its message macros. Only these two are obeyed, and only from
// the user's own programs on this machine, as the kernel names them: the running client is the
// one that holds the lock of the user's own runtime folder, and takes the records on a channel
// beside the lock, whose callers the kernel names. Another folder's client (which may hold the
// control port) never hears them; the control socket's datagrams, whose sender no one vouches
// for, are read and dropped. A start that ends because a client runs brings its window forward.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_state.h"
#include "platform/single_instance.h"
#include "platform/user_channel.h"
#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"

class QSocketNotifier;
class QUdpSocket;

namespace tavrel::platform {
class WindowTitleBeacon;
}

namespace tavrel::client {

inline constexpr std::int32_t kUnloadExisting = 1400;
inline constexpr std::int32_t kMacroLink = 1401;
inline constexpr std::int32_t kTagMacroId = 100;
inline constexpr std::string_view kInstanceMutex = "Local\\TavrelOneInstance";
inline constexpr std::string_view kInstanceMutexFallback = "TavrelOneInstance";
inline constexpr std::string_view kAlreadyRunningText = "Tavrel is already running.";
// Why a start that only forwards a request (/UNLOAD, /MACRO=) reached no client of its user.
inline constexpr std::string_view kNotRunningText = "Tavrel is not running.";
inline constexpr std::string_view kOtherUsersClientText =
    "The Tavrel running on this computer belongs to another user: this user's Tavrel cannot be reached.";
inline constexpr std::string_view kDidNotCloseText = "The running Tavrel did not close.";
// The title the running client's main window is found by.
inline constexpr char kMainWindowTitle[] = "Tavrel";
inline constexpr int kDatagramTries = 5;
// How long an unloading start waits for the running client to close.
inline constexpr int kUnloadWaitSeconds = 15;
// The control port, unless the environment moves it (separate runs on one machine, tests).
std::uint16_t ControlPortFromEnvironment();

class LoopbackControl {
 public:
  struct Handlers {
    std::function<void()> unload;                           // close the main window
    std::function<void(const TaggedRecord&)> macro_link;    // cInMacroLink
    std::function<bool()> closing;                          // datagrams are ignored meanwhile
    std::function<void(std::string_view)> message_box;      // the program's message box
    std::function<void()> bring_forward;                    // a later start of the folder ended
  };

  // `port`: the control port, the same for sending and receiving.
  LoopbackControl(ClientState& state, LogWriter& log, std::uint16_t port);
  ~LoopbackControl();
  LoopbackControl(const LoopbackControl&) = delete;
  LoopbackControl& operator=(const LoopbackControl&) = delete;

  void set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }
  // Whether a send lets the event loop run between datagrams, as the client's sends do; a
  // program that asks from inside an event handler turns it off.
  void set_pumping(bool pumping) { pumping_ = pumping; }

  // Opens the socket on the control port, else (a running client holds it) on any free port.
  void cInitUDPC();
  // Both mark this start as one that only forwards its request. The unload waits until the
  // client has closed; a client that does not close is a failure.
  void cInitMacroLinks();
  void cInitUnloadExisting();
  // The client that holds its folder's lock listens on the folder's own channel, where the
  // folder's forwarding starts find it, and keeps its window findable for them. A channel that
  // cannot be made is logged.
  void cInitOwnChannel();
  bool own_channel() const { return channel_.listening(); }
  // Sends a forwarded request to the client that holds this start's lock, on its folder's
  // channel. Empty when it went, else why it could not.
  std::string ForwardToOwnClient(const TaggedRecord& record);
  // The channel of the client that holds the lock of the current lock folder (tests).
  static std::string FolderChannelName(std::uint16_t port);
  // Takes the single-instance lock; true when another instance holds it. Where the user has no
  // folder of its own for it, says why (log and standard error) and gives false.
  bool AlreadyRunning();
  // True when a client of this user holds the single-instance lock; the lock is not kept.
  static bool ClientRunning();
  void cInitAlreadyRunning();
  // The close path: the lock is released, the socket closed.
  void ReleaseMutex();
  void Close();

  // Sends the record to the control port of `address` as datagrams (cipher code 106); false
  // when a datagram failed every try.
  bool cOutStreamUDPC(const TaggedRecord& record, std::string_view address);

  bool active() const;
  std::uint16_t local_port() const;
  bool mutex_held() const { return lock_.held(); }

 private:
  // ForwardToOwnClient; where it reached nobody, notes why in the run state and on stderr.
  bool SendToOwnClient(const TaggedRecord& record);
  void Fail(const std::string& why);
  static platform::NamedLock::Result TakeLock(platform::NamedLock& lock);
  std::vector<Bytes> Datagrams(const TaggedRecord& record);
  // The channel of the client holding the lock file `lock_path`.
  static std::string ChannelName(std::uint16_t port, const std::string& lock_path);
  void OnReadyRead();
  void OnChannelConnection();
  void OnChannelReadable(int fd);
  void Take(ByteView datagram);
  void Dispatch(const Bytes& packet);

  // A connection of this user's on the own channel.
  struct ChannelConnection {
    platform::ChannelSocket socket;
    std::unique_ptr<QSocketNotifier> notifier;
  };

  ClientState& state_;
  LogWriter& log_;
  std::uint16_t port_;
  Handlers handlers_;
  bool pumping_ = true;
  std::unique_ptr<QUdpSocket> socket_;
  platform::UserChannelListener channel_;
  std::unique_ptr<QSocketNotifier> channel_notifier_;
  std::vector<ChannelConnection> connections_;
  std::unique_ptr<platform::WindowTitleBeacon> beacon_;
  platform::NamedLock lock_;
  PacketJoiner joiner_;
  CipherContext ciphers_;
};

}  // namespace tavrel::client
