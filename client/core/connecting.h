#pragma once
// Connecting to the current location: directly over TCP, or after dialling; the keep-alive
// period; the automatic reconnect of direct links, which after a logon the server turned away
// waits longer each time; and closing the link on the client's own account.
#include <cstdint>
#include <string>
#include <string_view>

#include <QTimer>

#include "client/core/client_state.h"
#include "client/core/dial_up.h"
#include "client/core/link_state.h"
#include "client/core/locations.h"
#include "client/core/settings_access.h"
#include "client/core/window_services.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

class ServerLink;

class Connecting {
 public:
  Connecting(ClientState& state, LinkState& link, SettingsAccess& settings, WindowServices& windows,
             Locations& locations, ServerLink& server, DialUp& dial, LogWriter& log);

  // Makes the id the current location and connects to it by its type.
  void cConnect(const std::string& id);
  void cConnectTCP(const std::string& id);
  void cConnectDialUp(const std::string& id, bool by_phonebook);
  // Closes the server link and forgets the current location, so nothing reconnects.
  void cDisconnect();

  // The host part of "host[:port]", and the port part (0 when there is none or it is not a
  // number).
  static std::string cLocationHost(std::string_view address);
  static std::int32_t cLocationPort(std::string_view address);
  // The port a location's address connects to: its own when in 1-65535, else the default.
  std::uint16_t ServerPort(std::string_view address) const;

  // The reconnect rule, as the link's connect and disconnect events apply it.
  void StartReconnect();
  void StopReconnect();
  // The server refused the logon on the link that goes down now, for the reason `why` (its own
  // words where it gave some). Until a logon is approved, no connect comes sooner than a wait
  // that doubles with each refusal (the start's RefusalWaitMs, at most a minute), and the link's
  // going down says why and since when.
  void LogonRefused(std::string why);
  // A logon was approved: the next refusal waits the shortest time again.
  void LogonApproved();
  // The wait before a connect after a refusal; 0 while none is refused.
  int refusal_wait() const { return refusal_wait_; }
  // The line dialled by the client is hung up.
  void HangUp();

  void TReconnectTimer();
  void TKeepAliveTimer();

  bool reconnect_active() const { return reconnect_.isActive(); }
  int reconnect_interval() const { return reconnect_.interval(); }
  bool keep_alive_active() const { return keep_alive_.isActive(); }
  int keep_alive_interval() const { return keep_alive_.interval(); }

 private:
  // Dials once; a failure asks whether to try again, and a Yes dials anew.
  void cDialUp(const std::string& id, bool by_phonebook);
  int ReconnectInterval();
  void StatusMsg(std::string_view text);
  // The status line and log line of a refusal; `again` when a connect follows by itself.
  void TellRefusal(bool again);

  ClientState& state_;
  LinkState& link_;
  SettingsAccess& settings_;
  WindowServices& windows_;
  Locations& locations_;
  ServerLink& server_;
  DialUp& dial_;
  LogWriter& log_;
  QTimer keep_alive_;
  QTimer reconnect_;
  int drawn_interval_ = 0;  // the run's reconnect period when start-up drew none
  int refusal_wait_ = 0;
  double refused_since_ = 0;  // the first refusal since the last approval
  std::string refused_why_;
  bool refusal_untold_ = false;  // the link the server refused has not gone down yet
};

}  // namespace tavrel::client
