#pragma once
// The client's TCP link to its server: the socket and its connect, disconnect and line events,
// the sending of a record as lines (cOutStreamTCP), the keep-alive record and the link's
// status as the user sees it; and the dial-up component's status and error events.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "client/core/client_state.h"
#include "client/core/line_buffer.h"
#include "client/core/link_handlers.h"
#include "client/core/link_state.h"
#include "client/core/link_window.h"
#include "client/core/settings_access.h"
#include "client/core/window_services.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"

class QTcpSocket;

namespace tavrel::client {

class Connecting;
class Dispatcher;

inline constexpr std::int32_t kMsgSessionAck = 5;

// How connecting sets the link up before it opens.
struct TCPLinkSettings {
  std::string remote_host;
  std::uint16_t remote_port = 0;
  std::string local_host;  // empty: every interface
  std::uint16_t local_port = 0;
  std::int32_t buffer_size = 16384;  // line length, input and output buffers
  bool keep_alive = false;
};

// The most the link's socket keeps unread: while a handler waits (on a message box, say), the
// rest waits in the system, which holds the server back.
inline constexpr std::int64_t kServerLinkReadBuffer = 1 << 20;

class ServerLink {
 public:
  ServerLink(ClientState& state, LinkState& link, SettingsAccess& settings, WindowServices& windows,
             LinkWindow& main_window, SessionHandlers& session, Dispatcher& dispatcher, Connecting& connecting,
             RecordSender& sender, LogWriter& log);
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // The component: open the link (the outcome comes as the connect event); empty on success,
  // else the failure text (with its Windows Sockets number).
  std::string Open(const TCPLinkSettings& settings);
  bool Connected() const;
  // A connect is under way: its connected event has not come yet.
  bool ConnectPending() const { return connect_pending_; }
  // Changes with every link that comes up, so a session's state can be tied to its link.
  std::uint64_t generation() const { return generation_; }
  // Connected := false; a connected link reports its disconnect event.
  void Close();
  std::uint16_t LocalPort() const;
  // What came from the server and waits here: unread bytes and bytes not yet cut into lines.
  std::size_t held_bytes() const;

  // Envelope one record and send it to the server as lines.
  void cOutStreamTCP(const TaggedRecord& record, std::int32_t code);
  // SessionAck with cipher code 100, through cOutStream.
  void cOutStreamAck();
  // Server mode without a link: tells the user and answers false.
  bool bCanOutStream();

  // The component's events.
  void cTCPConnected(int status_code, std::string_view description);
  void cTCPDisconnected(int status_code, std::string_view description);
  void cTCPDataIn(ByteView line);

  // The dial-up component's events.
  void cRASStatus(std::string_view status, std::string_view operation);
  void cRASError(std::string_view error);

 private:
  void ReadLines();
  // One line into the socket's queue; false when the link failed or went away.
  bool SendLine(ByteView line);
  // The socket wrote `bytes` of the queue: the progress of the record being written.
  void Written(std::int64_t bytes);
  // Hides the hourglass and the progress; the byte counts go only with the link.
  void EndProgress();
  void StatusMsg(std::string_view text);

  ClientState& state_;
  LinkState& link_;
  SettingsAccess& settings_;
  WindowServices& windows_;
  LinkWindow& main_window_;
  SessionHandlers& session_;
  Dispatcher& dispatcher_;
  Connecting& connecting_;
  RecordSender& sender_;
  LogWriter& log_;
  std::unique_ptr<QTcpSocket> socket_;
  LineBuffer lines_{16384};  // received bytes not yet handed out as lines
  std::int32_t buffer_size_ = 16384;
  bool keep_alive_ = false;
  bool connect_pending_ = false;
  bool was_connected_ = false;
  std::uint64_t generation_ = 0;
  bool reading_ = false;
  bool negotiating_shown_ = false;  // the status line says "Connected, negotiating ..." still
  // Bytes handed to the socket and written by it since the link came up, and where each
  // record of many lines ends among them.
  struct LargeRecord {
    std::int64_t begin = 0;
    std::int64_t end = 0;
  };
  std::int64_t queued_ = 0;
  std::int64_t written_ = 0;
  std::deque<LargeRecord> large_;
  bool showing_progress_ = false;
};

}  // namespace tavrel::client
