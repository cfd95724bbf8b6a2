/*
 * Keeps the user's own status text and code, the do-not-disturb flag, the blinking auto-reply
 * indicator, idle detection for auto-away and a countdown before an advertised status goes out.
 * The three QTimers feed their handlers: idle detection ticks once a second, the blink twice a
 * second and the countdown once a second. The status changes all go through ChangeStatus, which
 * updates the main window and, when asked, announces through cOutStatus. That builds the record
 * from the current text and code, the run state, the settings and the directory memberships. In
 * server mode the window shows "Offline" until SetLoggedOn(true), though the kept code and text
 * stay as they are.
 */
#include "client/core/own_presence.h"

#include <algorithm>

#include "client/core/guard.h"
#include "client/core/text_helpers.h"
#include "protocol/status_record.h"

namespace tavrel::client {

// The idle tick of 1000 ms lets TIdleTimer count its ticks as seconds. Using each timer as its
// connection's context ends that connection when the timer is destroyed.
OwnPresence::OwnPresence(PresenceParts parts) : parts_(std::move(parts)) {
  idle_.setInterval(1000);
  reply_.setInterval(500);
  advertise_.setInterval(1000);
  QObject::connect(&idle_, &QTimer::timeout, &idle_, [this] { TIdleTimer(); });
  QObject::connect(&reply_, &QTimer::timeout, &reply_, [this] { TReplyTimer(); });
  QObject::connect(&advertise_, &QTimer::timeout, &advertise_, [this] { TAdvertiseTimer(); });
}

// Any other text gives 0, which ChangeStatus takes to mean that the current code stays.
std::int32_t StatusEntryCode(std::string_view text) {
  if (text == "Available") return kStatusAvailable;
  if (text == "Away") return kStatusAway;
  if (text == "Privacy") return kStatusPrivacy;
  return 0;
}

void OwnPresence::ChangeStatus(std::string_view text, std::int32_t code, bool stamp, bool announce) {
  Guarded(parts_.log, "ChangeStatus", [&] {
    text_ = std::string(text);
    // A custom text passed with code 0 changes only the text, so the status keeps its Available,
    // Away or Privacy code.
    if (code != 0) code_ = code;
    parts_.window.SetStatusCaption("Status:  " + ShownStatusText());
    // The stamp is set before cOutStatus, because the record reads StatusTime from the run state.
    if (stamp) parts_.state.run.StatusTime = parts_.now();
    // Failures in the menu checks are swallowed, so that the announcement and the new check still
    // happen.
    try {
      parts_.window.ClearStatusChecks();
    } catch (...) {
    }
    if (announce) cOutStatus();
    try {
      parts_.window.CheckStatusEntry(text_);
    } catch (...) {
    }
  });
}

namespace {

// Only a server-mode client that is not logged on shows as offline. Peer mode never does.
bool ShownOffline(const ClientState& state, bool logged_on) { return state.run.ServerMode && !logged_on; }

}  // namespace

std::string OwnPresence::ShownStatusText() const {
  return ShownOffline(parts_.state, logged_on_) ? std::string("Offline") : text_;
}

std::int32_t OwnPresence::ShownStatusCode() const {
  return ShownOffline(parts_.state, logged_on_) ? kStatusOffline : code_;
}

// Only the display changes. Nothing is announced.
void OwnPresence::SetLoggedOn(bool on) {
  Guarded(parts_.log, "SetLoggedOn", [&] {
    logged_on_ = on;
    parts_.window.ShowLoggedOn(on);
    parts_.window.SetStatusCaption("Status:  " + ShownStatusText());
  });
}

// Switching disturb on or off always stamps and announces the matching status.
void OwnPresence::ChangeDisturb(bool on) {
  Guarded(parts_.log, "ChangeDisturb", [&] {
    disturb_ = on;
    parts_.window.SetDisturbDown(on);
    if (on) {
      ChangeStatus("Privacy", kStatusPrivacy, true, true);
    } else {
      ChangeStatus("Available", kStatusAvailable, true, true);
    }
  });
}

// Sets the flag from the current code without announcing, so the window agrees with a status that
// was set elsewhere.
void OwnPresence::FollowDisturb() {
  Guarded(parts_.log, "FollowDisturb", [&] {
    disturb_ = code_ == kStatusPrivacy;
    parts_.window.SetDisturbDown(disturb_);
  });
}

// "None" stops the blink and clears the highlight, and any other text starts it. The caption shows
// only when the CMessageAutoReply option is on, which it is by default, yet the menu entry is
// checked either way.
void OwnPresence::ChangeAutoReply(std::string_view text) {
  Guarded(parts_.log, "ChangeAutoReply", [&] {
    const bool none = text == "None";
    if (!none) {
      reply_.start();
    } else {
      reply_.stop();
      reply_highlighted_ = false;
      parts_.window.SetAutoReplyHighlighted(false);
    }
    const bool shown = !none && parts_.settings.GetOptB("CMessageAutoReply", kChecked);
    parts_.window.SetAutoReplyCaption(shown ? "  " + std::string(text) : std::string());
    parts_.window.ClearAutoReplyChecks();
    parts_.window.CheckAutoReplyEntry(text);
  });
}

void OwnPresence::TReplyTimer() {
  Guarded(parts_.log, "TFMain.TReplyTimer", [&] {
    reply_highlighted_ = !reply_highlighted_;
    parts_.window.SetAutoReplyHighlighted(reply_highlighted_);
  });
}

std::vector<std::string> OwnPresence::Memberships() {
  const ClientPolicy& policy = parts_.state.policy;
  const DirectoryMemberships& m = parts_.memberships;
  std::vector<std::string> groups;
  // Each source of groups is built under its own Guarded routine, named "cOutStatus " followed by
  // the source. The groups are added in a fixed order: users, workgroups, domains, NDS, ADSI,
  // GroupWise.
  const auto block = [&](const char* name, auto&& build) {
    std::string routine = "cOutStatus ";
    routine += name;
    Guarded(parts_.log, routine, build);
  };
  block("Users", [&] {
    if (!policy.NoDefaultWorkgroupEntry) groups.emplace_back("W=Users");
  });
  block("Workgroups", [&] {
    for (const std::string& workgroup : parts_.state.lists.Workgroups) groups.push_back("W=" + workgroup);
  });
  block("Domains", [&] {
    if (!m.DomainDetected) return;
    const std::string& top = policy.DomainTopName;
    // A domain group "Sales" under top name "CORP" gives "D=Sales.CORP". With no top name it gives
    // "D=Sales".
    for (const std::string& group : m.DomainGroups) groups.push_back("D=" + group + (top.empty() ? "" : "." + top));
  });
  block("NDS", [&] {
    if (!m.NDSDetected || !m.NDSEntries) return;
    for (const std::string& entry : *m.NDSEntries) groups.push_back("N=" + entry);
  });
  block("ADSI", [&] {
    if (!m.ADSIDetected) return;
    const std::string top = WithoutPeriods(policy.ADSITopName);
    if (policy.ADSIIncludeUser && !top.empty()) groups.push_back("A=" + top);
    for (const std::string& group : m.ADSIGroups) {
      // The flat ADSI form keeps only the text before the first dot, so "Sales.East" becomes
      // "A=Sales" plus any top suffix.
      const std::string text = policy.ADSIFlat ? group.substr(0, group.find('.')) : group;
      groups.push_back("A=" + text + (top.empty() ? "" : "." + top));
    }
  });
  block("GroupWise", [&] {
    if (!m.GWDetected) return;
    const std::string top = WithoutPeriods(policy.GWTopName);
    if (!top.empty()) groups.push_back("M=" + top);
    if (!m.GWGroups) return;
    for (const std::string& name : *m.GWGroups)
      groups.push_back("M=" + WithoutPeriods(name) + (top.empty() ? "" : "." + top));
  });
  return groups;
}

std::string OwnPresence::StatusIdentity() {
  const ClientRunState& run = parts_.state.run;
  return !run.OwnIdentity.empty() ? run.OwnIdentity : parts_.lan.LMGetDefaultComputerName();
}

TaggedRecord OwnPresence::BuildOwnStatus() {
  const ClientRunState& run = parts_.state.run;
  StatusRecord status;
  status.uid = run.OwnUID;
  status.status_code = code_;
  status.status_text = text_;
  const std::string computer = parts_.lan.LMGetDefaultComputerName();
  status.identity = StatusIdentity();
  status.logon_user = parts_.lan.LMGetDefaultUser();
  status.computer_name = computer;
  status.user_phone = parts_.settings.options().Phone;
  status.email = parts_.settings.options().EMail;
  status.ip_address = parts_.link.local_address;
  status.client_version = run.ProgramVersion;
  status.status_time = run.StatusTime;
  // Only peer mode advertises. Clearing the flag here means only the next record carries the
  // value, clamped to 0 through kMaxAdvertiseSeconds.
  if (!run.ServerMode && advertise_pending_) {
    advertise_pending_ = false;
    status.advertise = std::clamp(parts_.state.start.AdvertiseValue, 0, kMaxAdvertiseSeconds);
  }
  status.groups = Memberships();
  return BuildStatus(status);
}

void OwnPresence::cOutStatus() {
  Guarded(parts_.log, "cOutStatus", [&] {
    const TaggedRecord record = BuildOwnStatus();
    parts_.sender.cOutStream(record, {}, parts_.link.session_cipher_code);
  });
}

void OwnPresence::cOutRequestStatus() {
  Guarded(parts_.log, "cOutRequestStatus",
          [&] { parts_.sender.cOutStream(BuildRequestStatus(), {}, parts_.link.session_cipher_code); });
}

// Turning the hook off stops the timer at once, but `hook_active_` is cleared only when UnSetHook
// succeeds. Turning it on needs the policy to allow auto-away, and it restarts the idle count.
void OwnPresence::cIdleHook(bool on) {
  Guarded(parts_.log, "cIdleHook", [&] {
    if (!on && hook_active_) {
      idle_.stop();
      if (parts_.idle.UnSetHook()) hook_active_ = false;
    } else if (on && !hook_active_ && !parts_.state.policy.AutoAwayDisabled) {
      try {
        if (parts_.idle.SetHook()) {
          hook_active_ = true;
          idle_ticks_ = 0;
          idle_.start();
        }
      } catch (...) {
        // A hook that cannot be had leaves the detector off.
      }
    }
  });
}

void OwnPresence::TIdleTimer() {
  Guarded(parts_.log, "TFMain.TIdleTimer", [&] {
    if (!hook_active_) return;
    // Activity ends auto-away, and the status is restored with a new stamp. "Away" becomes
    // "Available", while a custom text is kept but its code becomes Available.
    if (parts_.idle.TakeActivity()) {
      idle_ticks_ = 0;
      if (auto_away_) {
        auto_away_ = false;
        std::string text = text_ == "Away" ? "Available" : text_;
        ChangeStatus(text, kStatusAvailable, true, true);
      }
    }
    // No counting happens during auto-away, so the away status is announced only once.
    if (auto_away_) return;
    ++idle_ticks_;
    const std::int32_t minutes = std::max(parts_.settings.options().AwayMinutes, 0);
    // With AwayMinutes 5, the 301st quiet tick (more than 300 seconds) sets Away without a new
    // stamp. A value of 0 or below goes away after the first tick, and Privacy is never replaced.
    if (idle_ticks_ > minutes * 60 && code_ != kStatusPrivacy) {
      auto_away_ = true;
      std::string text = text_ == "Available" ? "Away" : text_;
      ChangeStatus(text, kStatusAway, false, true);
    }
  });
}

void OwnPresence::StartAdvertise(std::int32_t seconds) {
  Guarded(parts_.log, "StartAdvertise", [&] {
    // A countdown already running is left alone, and the new value is ignored.
    if (advertise_.isActive()) return;
    countdown_ = std::clamp(seconds, 0, kMaxAdvertiseSeconds);
    advertise_.start();
  });
}

void OwnPresence::TAdvertiseTimer() {
  Guarded(parts_.log, "TFMain.TAdvertiseTimer", [&] {
    // With 3 seconds, the ticks leave 2, 1 and then 0, so the status goes out on the third tick.
    // With 0, it goes out on the first tick.
    --countdown_;
    if (countdown_ >= 1) return;
    advertise_.stop();
    cOutStatus();
  });
}

}  // namespace tavrel::client
