#pragma once
// The loopback control socket (UDP on 127.0.0.1, port 35007) and the single-instance lock. A
// second start hands a request to the running client over the socket: `UnloadExisting`
// (1400) closes it, `MacroLink` (1401) runs one of its message macros. Only these two, and
// only from 127.0.0.1, are obeyed there.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/core/client_state.h"
#include "platform/single_instance.h"
#include "protocol/envelope.h"
#include "protocol/line_framing.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"

class QUdpSocket;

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
inline constexpr int kDatagramTries = 5;

class LoopbackControl {
 public:
  struct Handlers {
    std::function<void()> unload;                           // close the main window
    std::function<void(const TaggedRecord&)> macro_link;    // cInMacroLink
    std::function<bool()> closing;                          // datagrams are ignored meanwhile
    std::function<void(std::string_view)> message_box;      // the program's message box
  };

  // `port`: the control port, the same for sending and receiving.
  LoopbackControl(ClientState& state, LogWriter& log, std::uint16_t port);
  ~LoopbackControl();
  LoopbackControl(const LoopbackControl&) = delete;
  LoopbackControl& operator=(const LoopbackControl&) = delete;

  void set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }

  // Opens the socket on the control port, else (a running client holds it) on any free port.
  void cInitUDPC();
  // Both mark this start as one that only forwards its request.
  void cInitMacroLinks();
  void cInitUnloadExisting();
  // Takes the single-instance lock; true when another instance holds it.
  bool AlreadyRunning();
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
  // Sends a forwarded request to the client of this user on the control port; where there is
  // none, or the port is another user's, notes why in the run state, the log and on stderr.
  void SendToOwnClient(const TaggedRecord& record);
  void OnReadyRead();
  void Dispatch(const Bytes& packet);

  ClientState& state_;
  LogWriter& log_;
  std::uint16_t port_;
  Handlers handlers_;
  std::unique_ptr<QUdpSocket> socket_;
  platform::NamedLock lock_;
  PacketJoiner joiner_;
  CipherContext ciphers_;
};

}  // namespace tavrel::client
