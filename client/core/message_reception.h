#pragma once
// What happens when a Message reaches the client: the receipt at once (delivered, or expired
// and nothing else), filing in the Inbox, whether and how to show it, placement, the launch
// link, the return receipt, the automatic reply, balloons, flashing and sound; the expiry of
// open message windows; and the small Inform notice.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <QTimer>

#include "client/core/client_state.h"
#include "client/core/history_panes.h"
#include "client/core/link_handlers.h"
#include "client/core/link_state.h"
#include "client/core/link_window.h"
#include "client/core/message_history.h"
#include "client/core/session_window.h"
#include "client/core/settings_access.h"
#include "client/core/system_helpers.h"
#include "client/core/window_services.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

class OwnPresence;

inline constexpr std::int32_t kMsgMessage = 100;
inline constexpr std::int32_t kMsgInform = 107;
inline constexpr std::int32_t kMsgMessageDelivered = 405;
inline constexpr std::int32_t kDeliveryDelivered = 2;
inline constexpr std::int32_t kDeliveryExpired = 5;
inline constexpr std::string_view kPromptText = "You have received a new message.  Display this message?";

// Tags of Message (100) that reception reads.
namespace message_tag {
inline constexpr std::int32_t kReceipt = 5, kMID = 101, kSenderIdentity = 103, kBody = 104, kSubject = 105,
                              kSentTime = 106, kSenderUID = 109, kMarkRead = 110, kHideMessage = 111,
                              kBodyCompressed = 115, kLaunchLink = 116, kLaunchLinkCode = 118, kPriorityHide = 119,
                              kPriorityShow = 124, kPositionFixed = 126, kPositionUpperLeft = 127,
                              kPositionUpperRight = 128, kPositionLowerLeft = 129, kPositionLowerRight = 130,
                              kPositionCascade = 131, kSizeWidth = 133, kSizeHeight = 134, kExpireRelative = 136,
                              kExpireMinutes = 137, kExpireAbsolute = 138, kExpireTime = 139, kExpireDelete = 140,
                              kSizeMode = 142, kFloatOnTop = 146, kRemoveSystemMenu = 147, kRemoveDelete = 148;
}

// Where and how large a message window opens.
struct MessagePlacement {
  bool fixed = false;
  bool upper_left = false;
  bool upper_right = false;
  bool lower_left = false;
  bool lower_right = false;
  bool cascade = false;
  std::int32_t size_mode = 0;  // 0 normal, 1 maximised, 2 fixed size
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct ReceptionParts {
  ClientState& state;
  LinkState& link;
  RecordSender& sender;
  SettingsAccess& settings;
  WindowServices& windows;
  SessionWindow& window;
  HistoryPanes& panes;
  MessageHistory& history;
  SystemHelpers& helpers;
  LinkWindow& main_window;
  OwnPresence& presence;
  LogWriter& log;
  std::function<double()> now;  // the date-time now
};

class MessageReception final : public ReceptionHandlers {
 public:
  explicit MessageReception(ReceptionParts parts);

  void cInMessage(const TaggedRecord& record) override;
  void cInInform(const TaggedRecord& record) override;

  void cOutMessageDelivered(std::string_view mid, std::int32_t state);
  void cOutInformMsg(std::string_view channel, std::string_view text);
  static bool cIsMessageExpire(const TaggedRecord& record);
  bool cIsMessageExpired(const TaggedRecord& record);
  static std::string cGetMessageText(const TaggedRecord& record);
  // `single_window`: the user's option to show messages in one window.
  WindowId cGetMessageIn(const MessagePlacement& placement, bool single_window);
  void cMessageInExpired();
  // The viewer shows another message now: what it showed no longer expires there.
  void StopExpiry(WindowId viewer);

  bool expiry_timer_active() const { return expiry_.isActive(); }
  // Whether the window was reused for its last message, and whether it is marked expiring.
  bool reused(WindowId viewer) const;
  bool expiring(WindowId viewer) const;

 private:
  // What a message window keeps of its message for the expiry run.
  struct OpenMessage {
    bool reused = false;
    bool expiring = false;
    double sent = 0.0;
    bool relative = false;
    std::int32_t minutes = 0;
    bool absolute = false;
    double expire_time = 0.0;
    bool expire_delete = false;
    std::string item;
  };
  // The user's options that decide how a message shows, read once for a batch: the settings
  // file is read afresh at every look, and nothing a batch does changes them.
  struct ShowOptions {
    bool single_window = false;
    bool show = false;
    bool show_inactive = false;
    bool prompt = false;
    bool flash = false;
    bool continuous = false;
    bool disturb_hide = false;
    bool disturb_no_balloons = false;
    bool disturb_no_sound = false;
    std::string sound;  // the chosen sound file; empty for the default
  };
  ShowOptions ReadShowOptions();
  static MessagePlacement ReadPlacement(const TaggedRecord& record);
  // The messages that have arrived, in batches: filed with one commit each, then confirmed,
  // then shown.
  void FileArrivals();
  void FileBatch(std::span<const TaggedRecord> batch);
  // What follows the filing and the receipt of one message: the read flag, showing it, the
  // launch link, the return receipt, the balloons and the sound.
  void Present(const TaggedRecord& record, const std::string& item_id, RowId row, const ShowOptions& options);
  void Load(WindowId viewer, const TaggedRecord& record, const std::string& item);
  // False when the message id was filed lately; notes it otherwise. The caller holds the lock.
  bool NoteFiled(const std::string& mid);
  // Takes back NoteFiled for a message that could not be filed.
  void ForgetFiled(const std::string& mid);
  // A received message could not be filed: the user is told once a run, and the log says it.
  void HistoryNotWritten();

  ReceptionParts parts_;
  std::recursive_mutex lock_;  // the message-reception lock
  std::map<WindowId, OpenMessage> open_;
  // The ids of the messages filed lately, oldest first: a stored copy that the server sends
  // again because its receipt was lost with a broken link is confirmed, not filed twice.
  static constexpr std::size_t kRememberedIds = 4096;
  std::deque<std::string> filed_order_;
  std::unordered_set<std::string> filed_ids_;
  QTimer expiry_;
  // Owns the watches of the launch links handed to the desktop: what they report after the
  // reception went is dropped.
  QObject launches_;
  // Messages arrived and not filed yet, filed once the event at hand (a read of the link) is
  // done; at most so many in one commit.
  static constexpr std::size_t kMostPerCommit = 1000;
  std::vector<TaggedRecord> arrivals_;
  QTimer filing_;
  bool history_told_ = false;
};

}  // namespace tavrel::client
