#pragma once
// The Message (100) record: its tags, the wire form (number, channel, message id, content,
// attachments) and the content form of a stored message macro (content tags alone). The
// client's windows, the SDK and the console read and write it through these two routines.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"

namespace tavrel {

inline constexpr std::int32_t kMessageNumber = 100;
// Bodies up to this size travel raw (104), larger ones compressed (115).
inline constexpr std::size_t kBodyRawLimit = 250000;
// The most a compressed body may inflate to; a larger one is treated as unreadable.
inline constexpr std::size_t kBodyInflateLimit = 32u * 1024 * 1024;

namespace message_tag {
inline constexpr std::int32_t FileName = 3, FileData = 4, Receipt = 5, ChannelID = 9;
inline constexpr std::int32_t ReplyAllowed = 100, MID = 101, Recipient = 102, SenderIdentity = 103, Body = 104,
                              Subject = 105, SentTime = 106, ButtonCaption = 107, RecipientUID = 108,
                              SenderUID = 109, ArrivesRead = 110, Silent = 111, SoundFile = 112, SoundLoop = 113,
                              SoundData = 114, BodyCompressed = 115, LaunchLink = 116, LinkCode = 118,
                              PriorityHide = 119, PriorityShow = 124, PriorityDefault = 125, UsePosition = 126,
                              PositionUpperLeft = 127, PositionUpperRight = 128, PositionLowerLeft = 129,
                              PositionLowerRight = 130, CascadeWindow = 131, WindowWidth = 133, WindowHeight = 134,
                              ExpireNever = 135, ExpireRelative = 136, ExpireMinutes = 137, ExpireAbsolute = 138,
                              ExpireTime = 139, ExpireDelete = 140, SenderEMail = 141, SizeMode = 142,
                              SoundLocal = 143, SoundUntilClosed = 144, SuspendSaver = 145, FloatOnTop = 146,
                              RemoveSystemMenu = 147, RemoveDelete = 148, ButtonInstantReply = 149,
                              ButtonDeliveryResponse = 150, ButtonState = 151, ButtonLaunch = 152,
                              ButtonLaunchLink = 153;
}  // namespace message_tag

// DeliveryState values; any other number is a state of the sender's own.
enum DeliveryState : std::int32_t {
  kUndelivered = 1, kDelivered = 2, kPerformed = 3, kDenied = 4, kExpired = 5, kAcknowledged = 6, kAgree = 7,
  kDisagree = 8,
};

struct MessageRecipient {
  std::string object;                // a directory object of the To list
  std::optional<std::string> uid;    // 108: only for a user object with a member
  bool operator==(const MessageRecipient&) const = default;
};

struct MessageButton {
  std::string caption;
  bool instant_reply = true;
  bool delivery_response = false;
  std::int32_t state = kUndelivered;
  bool launch = false;
  std::string launch_link;
  bool operator==(const MessageButton&) const = default;
};

struct MessageSound {
  std::string file;                 // 112, the path on the sender's machine
  bool loop = false;                // 113
  bool local = false;               // 143: the recipient plays its own file, no 114
  bool until_closed = false;        // 144
  std::optional<Bytes> data;        // 114, zlib-compressed; absent when local or unreadable
  bool operator==(const MessageSound&) const = default;
};

struct MessageAttachment {
  std::string file_name;  // 3, the full path on the sender's machine
  Bytes data;             // 4, zlib-compressed
  bool operator==(const MessageAttachment&) const = default;
};

struct MessageRecord {
  std::string channel_id;  // 9, wire form only
  std::string mid;         // 101, wire form only
  std::vector<MessageRecipient> recipients;
  std::string sender_identity, sender_uid, sender_email, subject;
  double sent_time = 0.0;
  bool reply_allowed = true, arrives_read = false, silent = false, receipt = false;
  Bytes body;  // the body document, uncompressed
  std::vector<MessageButton> buttons;
  bool remove_system_menu = false, remove_delete = false;
  std::optional<MessageSound> sound;
  std::string launch_link, link_code;  // 118 stays in its string-cipher form
  bool priority_default = true, priority_hide = false, priority_show = false;
  bool use_position = false, position_upper_left = true, position_upper_right = false,
       position_lower_left = false, position_lower_right = false;
  bool cascade_window = false, float_on_top = false;
  std::int32_t size_mode = 0, window_width = 400, window_height = 400;
  bool expire_never = true, expire_relative = false;
  std::int32_t expire_minutes = 10;
  bool expire_absolute = false;
  double expire_time = 0.0;
  bool expire_delete = false, suspend_saver = false;
  std::vector<MessageAttachment> attachments;  // wire form only
  // Read side only: a compressed body that would not inflate (the body is then empty).
  bool body_unreadable = false;

  bool operator==(const MessageRecord&) const = default;
};

enum class MessageForm { kWire, kContent };

// The record in its wire form: 100, 9, 101, the content tags, then the attachments.
TaggedRecord WriteMessage(const MessageRecord& message);
// The content tags alone (a message macro): no number, channel, id or attachments.
Bytes WriteMessageContent(const MessageRecord& message);

// Reads either form; tags in any order, unknown ones and group members before their opener
// skipped. Nothing when an item's length runs past the end (a forged or cut record).
std::optional<MessageRecord> ReadMessage(ByteView bytes, MessageForm form);
// The same, keeping what was read before an item that runs past the end; `cut` tells.
MessageRecord ReadMessageUpToFault(ByteView bytes, MessageForm form, bool& cut);
inline std::optional<MessageRecord> ReadMessage(const TaggedRecord& record) {
  return ReadMessage(record.bytes(), MessageForm::kWire);
}

}  // namespace tavrel
