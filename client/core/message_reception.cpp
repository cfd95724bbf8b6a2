/*
 * Handles incoming message records from the link, from receipt to display, and closes message
 * windows whose messages expire. cInMessage either answers an expired record with an expired
 * receipt or queues it under lock_. The zero-interval single-shot filing_ timer then drains the
 * queue through FileArrivals into FileBatch, which files fresh records in the history, confirms
 * them to the server and hands each filed one to Present. Present decides the display and may open
 * a window through cGetMessageIn and Load, recording expiry data in open_. The one-second expiry_
 * timer drives cMessageInExpired over that shared open_ map, while filed_ids_/filed_order_
 * remember recent ids so that resent copies are confirmed rather than filed twice.
 */
#include "client/core/message_reception.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <set>
#include <utility>

#include "client/core/guard.h"
#include "client/core/own_presence.h"
#include "client/core/text_helpers.h"
#include "protocol/body_text.h"

namespace tavrel::client {
namespace {

namespace mt = message_tag;

// Seconds elapsed between two date-times, rounded to whole seconds.
double ElapsedSeconds(double now, double then) { return std::round((now - then) * 1440.0 * 60.0); }

}  // namespace

// The expiry timer is only configured here; Present starts it when an expiring message gets a
// window, and nothing here stops it. The filing timer has a zero interval, so it fires once
// control returns to the event loop, after every record read in the current event has been queued.
MessageReception::MessageReception(ReceptionParts parts) : parts_(std::move(parts)) {
  expiry_.setInterval(1000);
  QObject::connect(&expiry_, &QTimer::timeout, &expiry_, [this] { cMessageInExpired(); });
  filing_.setSingleShot(true);
  filing_.setInterval(0);
  QObject::connect(&filing_, &QTimer::timeout, &filing_, [this] { FileArrivals(); });
}

// Returns false for a viewer that has no open_ entry.
bool MessageReception::reused(WindowId viewer) const {
  const auto it = open_.find(viewer);
  return it != open_.end() && it->second.reused;
}

bool MessageReception::expiring(WindowId viewer) const {
  const auto it = open_.find(viewer);
  return it != open_.end() && it->second.expiring;
}

// Tells only whether the record carries either kind of expiry, not whether that time has passed.
bool MessageReception::cIsMessageExpire(const TaggedRecord& record) {
  return record.cGetBoolean(mt::kExpireRelative) || record.cGetBoolean(mt::kExpireAbsolute);
}

// The relative rule compares whole seconds since the sent time with the allowed minutes. For
// example, sent 0.01 days ago gives 864 seconds, and a limit of 10 minutes is 600 seconds, so the
// record is expired. When both flags are set, only the relative rule is checked.
bool MessageReception::cIsMessageExpired(const TaggedRecord& record) {
  bool expired = false;
  Guarded(parts_.log, "cIsMessageExpired", [&] {
    const double now = parts_.now();
    if (record.cGetBoolean(mt::kExpireRelative)) {
      const double elapsed = ElapsedSeconds(now, record.cGetDateTime(mt::kSentTime));
      expired = elapsed > static_cast<double>(record.cGetInteger(mt::kExpireMinutes)) * 60.0;
    } else if (record.cGetBoolean(mt::kExpireAbsolute)) {
      expired = now > record.cGetDateTime(mt::kExpireTime);
    }
  });
  return expired;
}

std::string MessageReception::cGetMessageText(const TaggedRecord& record) { return tavrel::cGetMessageText(record); }

// Builds the delivery receipt for one message id with the given state and the current time, and
// sends it under the session cipher code.
void MessageReception::cOutMessageDelivered(std::string_view mid, std::int32_t state) {
  Guarded(parts_.log, "cOutMessageDelivered", [&] {
    TaggedRecord receipt = TaggedRecord::WithMessage(kMsgMessageDelivered);
    receipt.AddString(101, mid);
    receipt.AddString(10, parts_.state.run.OwnUID);
    receipt.AddString(17, parts_.helpers.cGetIdentity());
    receipt.AddInteger(122, state);
    receipt.AddDateTime(123, parts_.now());
    parts_.sender.cOutStream(receipt, {}, parts_.link.session_cipher_code);
  });
}

void MessageReception::cOutInformMsg(std::string_view channel, std::string_view text) {
  Guarded(parts_.log, "cOutInformMsg", [&] {
    TaggedRecord inform = TaggedRecord::WithMessage(kMsgInform);
    inform.AddString(9, channel);
    inform.AddString(100, text);
    parts_.sender.cOutStream(inform, {}, parts_.link.session_cipher_code);
  });
}

// Each pair tagged 100 is passed to the status message; pairs with other tags are ignored.
void MessageReception::cInInform(const TaggedRecord& record) {
  Guarded(parts_.log, "cInInform", [&] {
    record.ForEachPair([&](std::int32_t tag, ByteView value) {
      if (tag == 100) parts_.helpers.cStatusMsg(value);
      return true;
    });
  });
}

// Reads all nine checkboxes in one settings call and maps the results back through pointers to
// members. Adding an option means adding a row to kChoices and raising the array size to match.
MessageReception::ShowOptions MessageReception::ReadShowOptions() {
  using Choice = std::pair<std::string_view, bool ShowOptions::*>;
  static constexpr std::array<Choice, 9> kChoices = {{
      {"RMessageSingle", &ShowOptions::single_window},
      {"RMessageShow", &ShowOptions::show},
      {"RMessageShowInactive", &ShowOptions::show_inactive},
      {"RMessagePrompt", &ShowOptions::prompt},
      {"CMessageFlash", &ShowOptions::flash},
      {"CMessageContinuous", &ShowOptions::continuous},
      {"CDisturbHideMessage", &ShowOptions::disturb_hide},
      {"CDisturbNoMessageBalloons", &ShowOptions::disturb_no_balloons},
      {"CDisturbNoMessageSound", &ShowOptions::disturb_no_sound},
  }};
  // The control names keep table order, so on[i] belongs to kChoices[i].
  std::array<std::string_view, kChoices.size()> controls;
  std::transform(kChoices.begin(), kChoices.end(), controls.begin(), [](const Choice& c) { return c.first; });
  const std::vector<bool> on = parts_.settings.GetOptsB(controls, kChecked);
  ShowOptions options;
  for (std::size_t i = 0; i < kChoices.size(); ++i) options.*kChoices[i].second = on[i];
  // An empty trimmed value means Present falls back to the default sound.
  options.sound = Trim(parts_.settings.GetOptE("EMessageSound", kText));
  return options;
}

// Corner flags are read only for a fixed position, and width and height only for size mode 2;
// otherwise they stay false and 0.
MessagePlacement MessageReception::ReadPlacement(const TaggedRecord& record) {
  MessagePlacement p;
  p.fixed = record.cGetBoolean(mt::kPositionFixed);
  if (p.fixed) {
    p.upper_left = record.cGetBoolean(mt::kPositionUpperLeft);
    p.upper_right = record.cGetBoolean(mt::kPositionUpperRight);
    p.lower_left = record.cGetBoolean(mt::kPositionLowerLeft);
    p.lower_right = record.cGetBoolean(mt::kPositionLowerRight);
  }
  p.cascade = record.cGetBoolean(mt::kPositionCascade);
  p.size_mode = record.cGetInteger(mt::kSizeMode);
  if (p.size_mode == 2) {
    p.width = record.cGetInteger(mt::kSizeWidth);
    p.height = record.cGetInteger(mt::kSizeHeight);
  }
  return p;
}

// The reuse rules apply in order and the later ones win. The user option comes first, policy
// single-window forces reuse on, and policy cascade or the message's own cascade force it off. For
// example, single_window true with MessageCascadeWindows set gives a new window.
WindowId MessageReception::cGetMessageIn(const MessagePlacement& placement, bool single_window) {
  WindowId viewer = 0;
  Guarded(parts_.log, "cGetMessageIn", [&] {
    const ClientPolicy& policy = parts_.state.policy;
    bool reuse = single_window;
    if (policy.MessageSingleWindow) reuse = true;
    if (policy.MessageCascadeWindows) reuse = false;
    if (placement.cascade) reuse = false;
    bool reused = false;
    if (reuse) {
      // Takes the first open viewer that is not closing; if none is found, a new window is created
      // below.
      for (WindowId open : parts_.panes.OpenViewers()) {
        if (parts_.window.MessageWindowClosing(open)) continue;
        viewer = open;
        reused = true;
        break;
      }
    }
    if (viewer == 0) viewer = parts_.windows.cCreateMessageIn();
    // Creation can fail and yield 0; callers treat 0 as no window.
    if (viewer == 0) return;
    // Only the reused flag is set here; Load fills in the rest of the entry.
    open_[viewer].reused = reused;
    parts_.window.StartMessageAnimation();
    SessionWindow& w = parts_.window;
    // Each message decides for itself: a reused window does not keep the last one's choice.
    w.RestoreSavedPosition(viewer, true);
    w.RestoreSavedSize(viewer, true);
    // If several corner flags are set, the last matching one wins. The position comes from the
    // screen and the window's current size: a 400x300 window on a 1920x1080 screen placed lower
    // right goes to 1520,780.
    if (placement.fixed) {
      w.RestoreSavedPosition(viewer, false);
      const ScreenSize screen = w.Screen();
      const ScreenSize size = w.WindowSize(viewer);
      int left = 0;
      int top = 0;
      if (placement.upper_left) left = 0, top = 0;
      if (placement.upper_right) left = screen.width - size.width, top = 0;
      if (placement.lower_left) left = 0, top = screen.height - size.height;
      if (placement.lower_right) left = screen.width - size.width, top = screen.height - size.height;
      w.MoveWindow(viewer, left, top);
    }
    if (placement.size_mode == 1) {
      w.RestoreSavedSize(viewer, false);
      w.MaximizeWindow(viewer);
    } else if (placement.size_mode == 2) {
      w.RestoreSavedSize(viewer, false);
      w.ResizeWindow(viewer, placement.width, placement.height);
    }
    // A window put at a fixed corner stays there.
    if (!reused && !placement.fixed) parts_.windows.cCascade(viewer);
    // Uses the intended reuse, not whether a window was actually found to reuse.
    parts_.windows.SetNavigating(viewer, reuse);
  });
  return viewer;
}

// Copies the expiry fields of the record into open_, so the expiry run can work without the
// record. The expiring flag is cleared here and set again by Present only when the message
// expires.
void MessageReception::Load(WindowId viewer, const TaggedRecord& record, const std::string& item) {
  parts_.windows.SetHistoryItem(viewer, item);
  parts_.windows.cStreamToMessage(viewer, record);
  OpenMessage& open = open_[viewer];
  open.item = item;
  open.expiring = false;
  open.sent = record.cGetDateTime(mt::kSentTime);
  open.relative = record.cGetBoolean(mt::kExpireRelative);
  open.minutes = record.cGetInteger(mt::kExpireMinutes);
  open.absolute = record.cGetBoolean(mt::kExpireAbsolute);
  open.expire_time = record.cGetDateTime(mt::kExpireTime);
  open.expire_delete = record.cGetBoolean(mt::kExpireDelete);
}

// An empty id is never remembered, so records without an id are never treated as repeats. Memory
// is bounded at kRememberedIds: the 4097th new id evicts the oldest from both the deque and the
// set.
bool MessageReception::NoteFiled(const std::string& mid) {
  if (mid.empty()) return true;
  if (!filed_ids_.insert(mid).second) return false;
  filed_order_.push_back(mid);
  if (filed_order_.size() > kRememberedIds) {
    filed_ids_.erase(filed_order_.front());
    filed_order_.pop_front();
  }
  return true;
}

// Searches from the back because the id being taken back was usually noted last. The set insert in
// NoteFiled keeps each id in the deque at most once, so erasing one match is enough.
void MessageReception::ForgetFiled(const std::string& mid) {
  if (mid.empty() || filed_ids_.erase(mid) == 0) return;
  if (const auto it = std::find(filed_order_.rbegin(), filed_order_.rend(), mid); it != filed_order_.rend())
    filed_order_.erase(std::next(it).base());
}

// An expired record gets only the expired receipt and is neither filed nor shown. The timer is
// started only if it is not already pending, so one shot drains everything queued in the meantime.
void MessageReception::cInMessage(const TaggedRecord& record) {
  try {
    if (cIsMessageExpired(record)) {
      cOutMessageDelivered(record.cGetString(mt::kMID), kDeliveryExpired);
      return;
    }
    // Filed with whatever else has arrived meanwhile, once the reading of the link is done: one
    // commit of the history, and its syncs, for all of them before their receipts go.
    std::lock_guard guard(lock_);
    arrivals_.push_back(record);
    if (!filing_.isActive()) filing_.start();
  } catch (const std::exception& e) {
    parts_.log.cWriteLog(ExceptionText(e.what(), "cInMessage"));
  }
}

// Drains the queue in slices of at most kMostPerCommit; for example, 2500 queued records are filed
// as 1000, 1000 and 500. The lock is recursive, so calls made while filing that take it again on
// this thread do not deadlock.
void MessageReception::FileArrivals() {
  std::lock_guard guard(lock_);
  while (!arrivals_.empty()) {
    const std::size_t count = std::min(arrivals_.size(), kMostPerCommit);
    // The front records are moved into the batch, and their moved-from husks are erased next.
    std::vector<TaggedRecord> batch(std::make_move_iterator(arrivals_.begin()),
                                    std::make_move_iterator(arrivals_.begin() + static_cast<std::ptrdiff_t>(count)));
    arrivals_.erase(arrivals_.begin(), arrivals_.begin() + static_cast<std::ptrdiff_t>(count));
    FileBatch(batch);
  }
}

// The order matters: sort the batch into repeats and fresh records, file all fresh ones with one
// call, take back the ones that failed, send receipts, and only then present anything.
void MessageReception::FileBatch(std::span<const TaggedRecord> batch) {
  MessageHistory& history = parts_.history;
  std::vector<std::string> mids;
  for (const TaggedRecord& record : batch) mids.emplace_back(record.cGetString(mt::kMID));
  // A copy offered again (a receipt lost with a link or a server) is confirmed, not filed or
  // shown twice: one filed lately, or by an earlier run, or arrived twice here.
  const std::vector<bool> filed_before =
      history.HistoryUnusable() ? std::vector<bool>(batch.size(), false) : history.FiledAmong(batch);
  std::vector<TaggedRecord> fresh;
  std::vector<std::size_t> fresh_of;  // batch index of each fresh record
  std::vector<std::size_t> repeats;   // batch indexes confirmed without filing
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // NoteFiled is evaluated first for every record, so even a copy already in the history is
    // remembered, and a second copy later in the same batch is caught as a repeat.
    if (!NoteFiled(mids[i]) || filed_before[i]) {
      repeats.push_back(i);
    } else {
      fresh.push_back(batch[i]);
      fresh_of.push_back(i);
    }
  }
  // Entries stay null if the history is unusable or filing is skipped or fails, so every fresh
  // record then counts as unfiled.
  std::vector<TItem*> items(fresh.size(), nullptr);
  Guarded(parts_.log, "cInMessageSort", [&] {
    // Kept only in memory it would be lost with this run, once confirmed.
    if (history.HistoryUnusable() || fresh.empty()) return;
    // The returned items are read by index alongside fresh; a null entry marks a record that was
    // not filed.
    items = history.AddMessageItems(fresh, kFolderInbox, parts_.now());
    parts_.panes.ResumeSorting();
  });
  // Confirmed only once filed: what could not be filed stays with the server, which offers it
  // again.
  std::set<std::string> unfiled;
  // An unfiled id is forgotten so a later copy is filed afresh, and it gets no receipt so the
  // server sends it again.
  for (std::size_t n = 0; n < fresh.size(); ++n) {
    if (items[n] != nullptr) continue;
    const std::string& mid = mids[fresh_of[n]];
    ForgetFiled(mid);
    unfiled.insert(mid);
    HistoryNotWritten();
    parts_.log.cWriteLog("The message " + mid + " could not be filed; the server keeps it.");
  }
  for (const std::size_t i : repeats) {
    // A second copy of one that could not be filed here is not confirmed either.
    if (!unfiled.contains(mids[i])) cOutMessageDelivered(mids[i], kDeliveryDelivered);
  }
  // All receipts go out before any presenting, so a failure while showing cannot hold back a
  // confirmation.
  for (std::size_t n = 0; n < fresh.size(); ++n) {
    if (items[n] != nullptr) cOutMessageDelivered(mids[fresh_of[n]], kDeliveryDelivered);
  }
  // Options are read at most once per batch, and only if some record is presented.
  std::optional<ShowOptions> options;
  for (std::size_t n = 0; n < fresh.size(); ++n) {
    if (items[n] == nullptr) continue;
    // Each record is presented in its own try, so one failure does not stop the rest of the batch.
    try {
      if (!options) options = ReadShowOptions();
      Present(fresh[n], items[n]->ID, items[n]->Node, *options);
    } catch (const std::exception& e) {
      parts_.log.cWriteLog(ExceptionText(e.what(), "cInMessage"));
    }
  }
}

void MessageReception::Present(const TaggedRecord& record, const std::string& item_id, RowId row,
                               const ShowOptions& options) {
  MessageHistory& history = parts_.history;
  const std::string sender_identity = record.cGetString(mt::kSenderIdentity);
  const std::string sender_uid = record.cGetString(mt::kSenderUID);
  const std::string subject = record.cGetString(mt::kSubject);
  Guarded(parts_.log, "cInMessageFlag", [&] {
    // Row 0 means there is no history row to flag.
    if (row == 0) return;
    const bool read = record.cGetBoolean(mt::kMarkRead);
    history.ShowMessageRead(row, read);
    if (!read) history.ShowMessageUnreadCount();
  });

  const MessagePlacement placement = ReadPlacement(record);
  const bool disturb = parts_.presence.DoNotDisturb();
  // The message's hide flag or Do Not Disturb with the hide option suppresses showing. Priority
  // hide then forces it off, and priority show is applied last and wins over all of these.
  bool show = !record.cGetBoolean(mt::kHideMessage) && !(disturb && options.disturb_hide);
  if (record.cGetBoolean(mt::kPriorityHide)) show = false;
  const bool priority_show = record.cGetBoolean(mt::kPriorityShow);
  if (priority_show) show = true;

  const std::string link = record.cGetString(mt::kLaunchLink);
  // The link is launched only when it is present and its code is accepted by the policy; anything
  // IsURL rates above 0 opens as a URL, everything else is executed.
  if (!link.empty() && cValidLinkCode(parts_.state.policy, record.cGetString(mt::kLaunchLinkCode))) {
    // What the desktop could not open is told, as for the links of a message's body.
    const auto failed = [this, link](const QString& why) {
      parts_.settings.cMessageDlg(platform::CannotOpenText(QString::fromStdString(link), why).toStdString());
    };
    if (IsURL(link) > 0) {
      parts_.helpers.ExecuteURL(link, &launches_, failed);
    } else {
      parts_.helpers.Execute(link, {}, {}, &launches_, failed);
    }
  }

  WindowId viewer = 0;
  // The display mode, not whether to show at all, decides the balloons below.
  bool active = false;
  if (show) {
    const ClientPolicy& policy = parts_.state.policy;
    bool inactive = false;
    bool prompt = false;
    // The user's options choose the mode only where the policy allows it; otherwise the policy's
    // confirmation requirement chooses between prompt and active display.
    if (policy.ConfirmUseOption[kConfirmMessage]) {
      active = options.show;
      inactive = options.show_inactive;
      prompt = options.prompt;
    } else {
      prompt = policy.ConfirmRequired[kConfirmMessage];
      active = !prompt;
    }
    // Any policy display flag overrides all three modes. For example, MessageHide alone sets
    // active, inactive and prompt to false, so nothing opens, yet balloons can still appear
    // because active is false.
    if (policy.MessageAlwaysShow || policy.MessageShowInactive || policy.MessagePrompt || policy.MessageHide) {
      active = policy.MessageAlwaysShow;
      inactive = policy.MessageShowInactive;
      prompt = policy.MessagePrompt;
    }
    if (priority_show) {
      active = true;
      inactive = prompt = false;
    }
    // Window flags change before the window first shows: a window manager may not take
    // them on a mapped window.
    const auto load_viewer = [&]() -> WindowId {
      const WindowId id = cGetMessageIn(placement, options.single_window);
      if (id == 0) return 0;
      Load(id, record, item_id);
      if (record.cGetBoolean(mt::kRemoveSystemMenu)) parts_.window.RemoveSystemMenu(id);
      return id;
    };
    // Active takes precedence over inactive, and both over prompt. A prompt opens no viewer, so
    // viewer stays 0 and the window-specific steps below are skipped.
    if (active) {
      Guarded(parts_.log, "cInMessageShow", [&] {
        viewer = load_viewer();
        if (viewer != 0) parts_.window.ShowMessageWindow(viewer);
      });
    } else if (inactive) {
      Guarded(parts_.log, "cInMessageShowInactive", [&] {
        viewer = load_viewer();
        if (viewer != 0) parts_.window.ShowMessageWindowInactive(viewer);
      });
    } else if (prompt) {
      Guarded(parts_.log, "cInMessagePrompt", [&] { parts_.windows.TFProceedExecute(item_id, kPromptText); });
    }
    // The expiry timer starts only when a window actually opened for an expiring message.
    if (viewer != 0 && cIsMessageExpire(record)) {
      open_[viewer].expiring = true;
      expiry_.start();
    }
  }

  // Flashing follows the user option even when the message was not shown; only the window flash
  // needs a viewer.
  if (options.flash) {
    // The tray's double click now opens messages.
    parts_.state.run.Tray = TrayState::kMessage;
    parts_.state.run.TrayRoomID.clear();
    parts_.window.StartMessageAnimation();
    if (viewer != 0) parts_.windows.cActivateFlash(viewer, true);
    parts_.window.SetLastNoticeMessage(true);
  }
  if (viewer != 0) {
    if (record.cGetBoolean(mt::kFloatOnTop)) parts_.helpers.ForceWindowToFloat(viewer, true);
    if (record.cGetBoolean(mt::kRemoveDelete)) parts_.window.HideDeleteButton(viewer);
  }

  // The automatic reply is attempted for every presented record, shown or not.
  parts_.windows.cSendAutoReply(record);

  // The return receipt is a simple message addressed back to the sender, naming the subject.
  if (record.cGetBoolean(mt::kReceipt)) {
    Guarded(parts_.log, "cInMessageReceipt", [&] {
      RecipientList sender;
      ObjectsAddObject(sender, sender_identity, sender_uid);
      const std::string text = "Message Received: (" + subject + ")";
      parts_.windows.cMessageSimple(sender, text, text, true, true, true);
    });
  }

  const OptionsCache& balloons = parts_.settings.options();
  // Balloons are skipped only when the message was shown actively; an inactive, prompted or hidden
  // message can still raise them.
  if (!(disturb && options.disturb_no_balloons) && balloons.BalloonEnable && !active) {
    if (balloons.BalloonMessageCount) {
      const int count = history.unread_count();
      // A count of exactly 1 names the sender; any other count gives only the number.
      const std::string text = count == 1 ? "You have an instant message from " + sender_identity + "."
                                          : "You have " + std::to_string(count) + " instant messages.";
      parts_.main_window.ShowBalloon("Tavrel", text, BalloonIcon::kInformation, balloons.BalloonSeconds);
      parts_.window.SetLastNoticeMessage(true);
    }
    const std::string body = cGetMessageText(record);
    if (balloons.BalloonMessageContent && !body.empty()) {
      // The subject line and a blank line are prepended only when there is a subject.
      const std::string text = (subject.empty() ? std::string() : "Subject: " + subject + "\r\n\r\n") + body;
      parts_.main_window.ShowBalloon(sender_identity + " says,", text, BalloonIcon::kInformation,
                                     balloons.BalloonSeconds);
      parts_.window.SetLastNoticeMessage(true);
    }
  }

  // A sound set for the message window takes precedence; otherwise the user's chosen file is
  // played, or the default when none is chosen, with continuous play taken from the options.
  if (!(disturb && options.disturb_no_sound)) {
    const std::optional<WindowSound> own = viewer != 0 ? parts_.window.MessageWindowSound(viewer) : std::nullopt;
    if (own) {
      parts_.helpers.PlayWAV(own->file, own->continuous);
    } else {
      const std::string file = !options.sound.empty() ? options.sound : DefaultSound(parts_.state.run, "POP.WAV");
      parts_.helpers.PlayWAV(file, options.continuous);
    }
  }
}

// Tells the user at most once per run, since history_told_ is never cleared here.
void MessageReception::HistoryNotWritten() {
  if (history_told_) return;
  history_told_ = true;
  const std::string text = "Tavrel cannot write your message history (" + parts_.history.path() +
                           "). Messages that arrive now stay with the server and are not shown; check that the "
                           "history is a file that is not damaged and that its disk has room, then start Tavrel "
                           "again to receive them.";
  parts_.log.cWriteLog(text);
  Guarded(parts_.log, "HistoryNotWritten", [&] { parts_.windows.ShowNotice(text); });
}

// Keeps the entry and clears only the flag, so the expiry run skips this viewer from then on.
void MessageReception::StopExpiry(WindowId viewer) {
  std::lock_guard guard(lock_);
  if (const auto it = open_.find(viewer); it != open_.end()) it->second.expiring = false;
}

// Runs every second over the viewers the panes report open, not over open_. Viewers with no entry,
// not marked expiring, or already closing are skipped. An expired message with expire_delete is
// marked read and moved to Deleted only if its item is still in the Inbox. The entry is then
// erased and the viewer closed.
void MessageReception::cMessageInExpired() {
  Guarded(parts_.log, "cMessageInExpired", [&] {
    std::lock_guard guard(lock_);
    const double now = parts_.now();
    for (WindowId viewer : parts_.panes.OpenViewers()) {
      const auto it = open_.find(viewer);
      if (it == open_.end() || !it->second.expiring || parts_.window.MessageWindowClosing(viewer)) continue;
      const OpenMessage& open = it->second;
      const bool expired = (open.relative && ElapsedSeconds(now, open.sent) > open.minutes * 60.0) ||
                           (open.absolute && now > open.expire_time);
      if (!expired) continue;
      MessageHistory& history = parts_.history;
      const TItem* item = history.FindItem(open.item);
      if (open.expire_delete && item != nullptr && item->Folder == kFolderInbox) {
        const RowId row = item->Node;
        history.ShowMessageRead(row, true);
        std::optional<sqlite::Database> table;
        // A separate table is opened only while the history table is in use; otherwise the move
        // gets a null table.
        if (history.HistoryTableInUse()) table = history.OpenTDHistory(history.path(), false);
        history.cMoveMessageToDeleted(row, table ? &*table : nullptr);
        if (table) table.reset();
      }
      open_.erase(it);
      parts_.panes.CloseViewer(viewer);
    }
  });
}

}  // namespace tavrel::client
