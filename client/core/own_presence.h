#pragma once
// The user's own presence: status code, text and time, the ways they change (the user's choice,
// do-not-disturb, the idle detector, start-up and shutdown), the Status record sent to the
// server or the peers, the request for everybody's status, the delayed re-announcement that
// answers a newcomer in peer mode, and the auto-reply indicator.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <QTimer>

#include "client/core/client_state.h"
#include "client/core/directory_probes.h"
#include "client/core/idle_source.h"
#include "client/core/lan_manager.h"
#include "client/core/link_state.h"
#include "client/core/session_window.h"
#include "client/core/settings_access.h"
#include "protocol/log_writer.h"
#include "protocol/record_codec.h"

namespace tavrel::client {

inline constexpr std::int32_t kStatusAvailable = 1;
inline constexpr std::int32_t kStatusOffline = 2;
inline constexpr std::int32_t kStatusPrivacy = 3;
inline constexpr std::int32_t kStatusAway = 4;
// The code a status entry of the menus stands for: "Available", "Away" and "Privacy" are those
// statuses; any other text (also "Occupied") keeps the code in force, 0.
std::int32_t StatusEntryCode(std::string_view text);
// Advertise delays are kept within these seconds, sent or received.
inline constexpr std::int32_t kMaxAdvertiseSeconds = 300;

struct PresenceParts {
  ClientState& state;
  LinkState& link;
  RecordSender& sender;
  SettingsAccess& settings;
  SessionWindow& window;
  LanManager& lan;
  const DirectoryMemberships& memberships;
  IdleSource& idle;
  LogWriter& log;
  std::function<double()> now;  // the date-time now
};

class OwnPresence {
 public:
  explicit OwnPresence(PresenceParts parts);

  const std::string& OwnStatusText() const { return text_; }
  std::int32_t OwnStatusCode() const { return code_; }
  // The status the others see now: the own one, but "Offline" in server mode until the server
  // approved the logon on the link that is up.
  std::string ShownStatusText() const;
  std::int32_t ShownStatusCode() const;
  // The server approved the logon (true), or the link it was approved on went (false).
  void SetLoggedOn(bool on);
  bool logged_on() const { return logged_on_; }
  double StatusTime() const { return parts_.state.run.StatusTime; }
  bool DoNotDisturb() const { return disturb_; }

  void ChangeStatus(std::string_view text, std::int32_t code, bool stamp, bool announce);
  void ChangeDisturb(bool on);
  // Do Not Disturb shown down only while the status in force is Privacy (a status chosen from a
  // menu may end it); nothing is announced.
  void FollowDisturb();
  void ChangeAutoReply(std::string_view text);

  // The identity the own Status record carries: the chosen one, else the computer's name.
  std::string StatusIdentity();
  // The own Status record as cOutStatus sends it (clears the advertise request it carries).
  TaggedRecord BuildOwnStatus();
  void cOutStatus();
  void cOutRequestStatus();

  void cIdleHook(bool on);
  bool idle_hook_active() const { return hook_active_; }
  bool auto_away() const { return auto_away_; }
  std::int32_t idle_ticks() const { return idle_ticks_; }

  // Start-up in peer mode: the next Status carries Advertise.
  void SetAdvertisePending() { advertise_pending_ = true; }
  bool advertise_pending() const { return advertise_pending_; }
  // A newcomer's Advertise n: the own status goes out once, n seconds later.
  void StartAdvertise(std::int32_t seconds);
  bool advertise_running() const { return advertise_.isActive(); }
  std::int32_t advertise_countdown() const { return countdown_; }

  // The timers' ticks.
  void TIdleTimer();
  void TReplyTimer();
  void TAdvertiseTimer();
  bool idle_timer_active() const { return idle_.isActive(); }
  // Leaves the idle ticks to the caller alone (tests drive TIdleTimer themselves).
  void StopIdleTimer() { idle_.stop(); }
  bool reply_timer_active() const { return reply_.isActive(); }

 private:
  std::vector<std::string> Memberships();

  PresenceParts parts_;
  std::string text_ = "Available";
  std::int32_t code_ = kStatusAvailable;
  bool disturb_ = false;
  bool logged_on_ = false;
  bool hook_active_ = false;
  bool auto_away_ = false;
  std::int32_t idle_ticks_ = 0;
  bool advertise_pending_ = false;
  std::int32_t countdown_ = 0;
  bool reply_highlighted_ = false;
  QTimer idle_;
  QTimer reply_;
  QTimer advertise_;
};

}  // namespace tavrel::client
