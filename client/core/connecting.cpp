/*
 * Opens the client's link to a server location chosen by its id. A TCP location opens ServerLink
 * directly; phonebook and dial-number locations dial first and open TCP once the line is up. Two
 * Qt timers drive repeats: keep_alive_ sends a stream ack on each tick, and reconnect_ calls
 * cConnect again for state_.run.CurrentLocationID. An empty id there means no reconnect. Logon
 * refusals back off: LogonRefused doubles a wait up to a cap, StartReconnect reports the refusal
 * once and uses the wait, and LogonApproved or cDisconnect resets it.
 */
#include "client/core/connecting.h"

#include <algorithm>
#include <random>
#include <utility>

#include "client/core/date_text.h"
#include "client/core/guard.h"
#include "client/core/server_address.h"
#include "client/core/server_link.h"
#include "client/core/text_helpers.h"
#include "protocol/date_time.h"

namespace tavrel::client {
namespace {

bool ContainsText(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

Connecting::Connecting(ClientState& state, LinkState& link, SettingsAccess& settings, WindowServices& windows,
                       Locations& locations, ServerLink& server, DialUp& dial, LogWriter& log)
    : state_(state),
      link_(link),
      settings_(settings),
      windows_(windows),
      locations_(locations),
      server_(server),
      dial_(dial),
      log_(log) {
  // The timers are members, so these connections go with this object.
  QObject::connect(&keep_alive_, &QTimer::timeout, &keep_alive_, [this] { TKeepAliveTimer(); });
  QObject::connect(&reconnect_, &QTimer::timeout, &reconnect_, [this] { TReconnectTimer(); });
}

void Connecting::StatusMsg(std::string_view text) {
  Guarded(log_, "cStatusMsg", [&] { windows_.SetStatusText(text); });
}

std::string Connecting::cLocationHost(std::string_view address) { return SplitLocationAddress(address).host; }

std::int32_t Connecting::cLocationPort(std::string_view address) { return SplitLocationAddress(address).port; }

std::uint16_t Connecting::ServerPort(std::string_view address) const {
  // "host:8080" gives 8080; a port outside 1 to 65535, including none, gives the policy's default
  // port.
  const std::int32_t port = cLocationPort(address);
  if (port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
  return static_cast<std::uint16_t>(DefaultServerPort(state_.policy));
}

void Connecting::cConnect(const std::string& id) {
  Guarded(log_, "cConnect", [&] {
    // The id is stored even when it is empty or unknown, so the reconnect timer and StartReconnect
    // see it. Keep-alive stops before every attempt and is restarted only by cConnectTCP.
    state_.run.CurrentLocationID = id;
    keep_alive_.stop();
    if (id.empty()) return;
    const std::optional<TLoc> loc = locations_.Location(id);
    if (!loc) return;
    switch (loc->Type) {
      case kLocationTCP: cConnectTCP(id); break;
      case kLocationPhonebook: cConnectDialUp(id, true); break;
      case kLocationDialNumber: cConnectDialUp(id, false); break;
      default: break;  // peer to peer: nothing to connect
    }
  });
}

void Connecting::cConnectTCP(const std::string& id) {
  try {
    const std::optional<TLoc> loc = locations_.Location(id);
    if (!loc) return;
    server_.Close();
    TCPLinkSettings settings;
    settings.local_host = settings_.protocol().InterfaceAddress;
    settings.remote_host = cLocationHost(loc->IP);
    settings.remote_port = ServerPort(loc->IP);
    settings.buffer_size = state_.start.TCPBufferSize;
    settings.keep_alive = loc->KeepAlive;
    const std::int32_t period = loc->KeepAlive ? state_.start.KeepAliveActive : state_.start.KeepAliveNormal;
    // Keep-alive starts before the open, in whole seconds: a period of 5 gives 5000 ms, and 0 or
    // less gives 1000 ms.
    keep_alive_.start(std::max(period, 1) * 1000);
    const std::int32_t base = state_.start.TCPBasePort;
    // A base outside 1 to 65535 leaves the local port to the system. Only this branch reports a
    // failed open and starts a reconnect.
    if (base <= 0 || base > 65535) {
      settings.local_port = 0;
      const std::string failure = server_.Open(settings);
      if (failure.empty()) return;
      // No connect event follows a link that did not open: the retry starts here.
      StatusMsg("Unable to establish a connection. [" + failure + "]");
      if (!state_.start.SendAndQuit) StartReconnect();
      return;
    }
    // From the base port upwards while the ports are taken; any other failure ends it.
    for (std::int32_t port = base; port <= 65535; ++port) {
      settings.local_port = static_cast<std::uint16_t>(port);
      const std::string failure = server_.Open(settings);
      if (failure.empty() || !ContainsText(failure, "10048")) break;
    }
  } catch (const std::exception& e) {
    StatusMsg("Unable to establish a connection. [" + std::string(e.what()) + "]");
  }
}

void Connecting::cConnectDialUp(const std::string& id, bool by_phonebook) {
  try {
    if (link_.dial_up_active) {
      try {
        dial_.HangUp();
      } catch (const std::exception&) {
        // A line that will not hang up is dialled over.
      }
      // The flag is cleared even when hanging up threw.
      link_.dial_up_active = false;
    }
    cDialUp(id, by_phonebook);
  } catch (const std::exception& e) {
    StatusMsg("Unable to establish a connection. [" + std::string(e.what()) + "]");
  }
}

void Connecting::cDialUp(const std::string& id, bool by_phonebook) {
  try {
    const std::optional<TLoc> loc = locations_.Location(id);
    if (!loc) return;
    DialRequest request;
    // The phonebook entry is always passed; user, password, domain, number and callback go only
    // with dialling by number.
    request.by_phonebook = by_phonebook;
    request.phonebook_entry = loc->PhonebookEntry;
    if (!by_phonebook) {
      request.user = loc->Username;
      request.password = loc->Password;
      request.domain = loc->Domain;
      request.phone = loc->Phone;
      request.callback = loc->Callback;
    }
    std::string failure;
    const bool up = dial_.Dial(request, failure);
    // Dialling lets the client's events run: the client may have begun to close meanwhile,
    // and then neither asks nor connects, and a line that came up goes down again.
    if (link_.closing) {
      if (up) dial_.HangUp();
      return;
    }
    if (up) {
      link_.dial_up_active = true;
      StatusMsg("");
      cConnectTCP(id);
      return;
    }
    // Only the text after the first colon is kept. "Error: The buffer is invalid" becomes "The
    // buffer is invalid", which the upper-case test then replaces.
    const std::size_t colon = failure.find(':');
    std::string text = colon == std::string::npos ? failure : Trim(failure.substr(colon + 1));
    if (ContainsText(UpperCase(text), "BUFFER IS INVALID")) text = "Invalid or no phone number provided.";
    // The answer comes later through the callback, so closing is tested again there: the box may
    // be answered after the close has begun. The id is copied into the lambda.
    windows_.TFConfirmExecute(nullptr, "Tavrel was unable to connect.  " + text + "  Do you want to try to connect again?",
                              true, false, [this, id, by_phonebook](ConfirmAnswer answer, bool) {
                                StatusMsg("");
                                if (answer == ConfirmAnswer::kYes && !link_.closing) cDialUp(id, by_phonebook);
                              });
  } catch (const std::exception& e) {
    StatusMsg("Unable to establish a connection. [" + std::string(e.what()) + "]");
  }
}

void Connecting::cDisconnect() {
  Guarded(log_, "cDisconnect", [&] {
    // Outside server mode there is no server link to drop.
    if (!state_.run.ServerMode) return;
    // Cleared first, so the disconnect event starts no reconnect; one already waiting (the
    // server may have closed the link first) is stopped.
    state_.run.CurrentLocationID.clear();
    reconnect_.stop();
    // Clearing the refusal state here means a later connect starts without any back-off.
    LogonApproved();
    if (server_.Connected()) server_.Close();
  });
}

// An interval fixed by "/TCP_RECONNECT" wins. Otherwise one is drawn once per object and reused:
// spread 30 gives 1000 to 30000 ms, and spread 0 gives 1000.
int Connecting::ReconnectInterval() {
  if (state_.start.ReconnectIntervalMs > 0) return state_.start.ReconnectIntervalMs;
  if (drawn_interval_ == 0) {
    std::random_device seed;
    std::uniform_int_distribution<int> pick(0, std::max(state_.start.ReconnectSpread, 1) - 1);
    drawn_interval_ = pick(seed) * 1000 + 1000;
  }
  return drawn_interval_;
}

void Connecting::StartReconnect() {
  Guarded(log_, "StartReconnect", [&] {
    const std::string& id = state_.run.CurrentLocationID;
    // A send-and-quit run dials again itself, between its tries.
    bool again = !id.empty() && state_.start.ReconnectSpread != 0 && !state_.start.SendAndQuit;
    if (again) {
      const std::optional<TLoc> loc = locations_.Location(id);
      again = loc && loc->Type == kLocationTCP;
    }
    // The flag is cleared as it is read, so each refusal is told only once.
    const bool refused_now = std::exchange(refusal_untold_, false);
    if (refused_now) TellRefusal(again);
    if (!again) return;
    if (refusal_wait_ > 0) {
      // A refused client never comes back sooner than its wait, whatever its usual period.
      if (refused_now || !reconnect_.isActive() || reconnect_.interval() < refusal_wait_) reconnect_.start(refusal_wait_);
      return;
    }
    // A timer already running is left alone, so repeated disconnect events do not push the next
    // try back.
    if (!reconnect_.isActive()) reconnect_.start(ReconnectInterval());
  });
}

void Connecting::LogonRefused(std::string why) {
  Guarded(log_, "LogonRefused", [&] {
    // With a first wait of 2000 ms the waits run 2000, 4000, 8000 and so on. They never exceed
    // kLongestRefusalWaitMs unless the first wait is already larger. The refusal time is noted
    // only on the first refusal.
    const int first = std::max(state_.start.RefusalWaitMs, 1);
    if (refusal_wait_ == 0) {
      refused_since_ = NowAsDateTime();
      refusal_wait_ = first;
    } else {
      refusal_wait_ = std::min(refusal_wait_ * 2, std::max(kLongestRefusalWaitMs, first));
    }
    refused_why_ = std::move(why);
    refusal_untold_ = true;
  });
}

void Connecting::LogonApproved() {
  refusal_wait_ = 0;
  refused_since_ = 0;
  refused_why_.clear();
  refusal_untold_ = false;
}

void Connecting::TellRefusal(bool again) {
  // Short enough for the status line of a small screen.
  std::string status = "Logon refused since " + LocaleTimeText(refused_since_).toStdString() + ": " + refused_why_ + ".";
  std::string line = "Logon refused: " + refused_why_ + ".";
  if (again) {
    constexpr double kMsPerDay = 24.0 * 60 * 60 * 1000;
    // NowAsDateTime counts in days, so the wait is turned into a fraction of a day. The seconds in
    // the log line round up: 2500 ms becomes 3.
    status += " Next try " + LocaleTimeText(NowAsDateTime() + refusal_wait_ / kMsPerDay).toStdString() + ".";
    line += " Next try in " + std::to_string((refusal_wait_ + 999) / 1000) + " seconds.";
  }
  StatusMsg(status);
  log_.cWriteLog(line);
}

void Connecting::StopReconnect() { reconnect_.stop(); }

void Connecting::HangUp() {
  Guarded(log_, "HangUp", [&] {
    if (!link_.dial_up_active) return;
    // The flag is cleared before hanging up, so a hang-up that throws still leaves it cleared.
    link_.dial_up_active = false;
    dial_.HangUp();
  });
}

void Connecting::TReconnectTimer() {
  // Reconnects to the stored location, which cDisconnect clears; an empty id makes cConnect do
  // nothing.
  Guarded(log_, "TFMain.TReconnectTimer", [&] { cConnect(state_.run.CurrentLocationID); });
}

void Connecting::TKeepAliveTimer() {
  // Each tick sends one stream acknowledgement over the server link.
  Guarded(log_, "TFMain.TKeepAliveTimer", [&] { server_.cOutStreamAck(); });
}

}  // namespace tavrel::client
