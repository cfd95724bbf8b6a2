/*
 * Serializes a MessageRecord as tagged items and parses such bytes back. WriteContent emits the
 * fields shared by the wire message and the bare content form; WriteMessage adds the message
 * number, channel, MID and attachments around it. ReadMessageUpToFault walks length-prefixed
 * tag/value item pairs and fills the tags it knows. Recipient UIDs and button settings attach to
 * the most recent recipient or button, so the write order is what links them. ReadMessage rejects
 * any input that ends inside an item.
 */
#include "protocol/message_record.h"

#include "protocol/compression.h"

namespace tavrel {
namespace {

namespace t = message_tag;

// The order is part of the form: each RecipientUID follows its Recipient, and each button's
// settings follow its ButtonCaption, because the reader attaches them to the last one seen.
void WriteContent(TaggedRecord& out, const MessageRecord& m) {
  for (const MessageRecipient& r : m.recipients) {
    out.AddString(t::Recipient, r.object);
    if (r.uid) out.AddString(t::RecipientUID, *r.uid);
  }
  out.AddString(t::SenderIdentity, m.sender_identity);
  out.AddString(t::SenderUID, m.sender_uid);
  out.AddString(t::SenderEMail, m.sender_email);
  out.AddString(t::Subject, m.subject);
  out.AddDateTime(t::SentTime, m.sent_time);
  out.AddBoolean(t::ReplyAllowed, m.reply_allowed);
  out.AddBoolean(t::ArrivesRead, m.arrives_read);
  out.AddBoolean(t::Silent, m.silent);
  out.AddBoolean(t::Receipt, m.receipt);
  // Bodies up to kBodyRawLimit travel as they are; longer ones travel only compressed, under a
  // different tag.
  if (m.body.size() <= kBodyRawLimit) {
    out.AddStream(t::Body, m.body);
  } else {
    out.AddStream(t::BodyCompressed, CompressStream(m.body));
  }
  for (const MessageButton& b : m.buttons) {
    out.AddString(t::ButtonCaption, b.caption);
    out.AddBoolean(t::ButtonInstantReply, b.instant_reply);
    out.AddBoolean(t::ButtonDeliveryResponse, b.delivery_response);
    out.AddInteger(t::ButtonState, b.state);
    out.AddBoolean(t::ButtonLaunch, b.launch);
    out.AddString(t::ButtonLaunchLink, b.launch_link);
  }
  out.AddBoolean(t::RemoveSystemMenu, m.remove_system_menu);
  out.AddBoolean(t::RemoveDelete, m.remove_delete);
  if (m.sound) {
    out.AddString(t::SoundFile, m.sound->file);
    out.AddBoolean(t::SoundLoop, m.sound->loop);
    out.AddBoolean(t::SoundLocal, m.sound->local);
    out.AddBoolean(t::SoundUntilClosed, m.sound->until_closed);
    // A local sound is named but not carried; its data goes only when the sound is not local and
    // data is present.
    if (!m.sound->local && m.sound->data) out.AddStream(t::SoundData, *m.sound->data);
  }
  // The link code goes only with a non-empty link, so a reader sees neither item when there is no
  // link.
  if (!m.launch_link.empty()) {
    out.AddString(t::LaunchLink, m.launch_link);
    out.AddString(t::LinkCode, m.link_code);
  }
  out.AddBoolean(t::PriorityDefault, m.priority_default);
  out.AddBoolean(t::PriorityHide, m.priority_hide);
  out.AddBoolean(t::PriorityShow, m.priority_show);
  out.AddBoolean(t::UsePosition, m.use_position);
  out.AddBoolean(t::PositionUpperLeft, m.position_upper_left);
  out.AddBoolean(t::PositionUpperRight, m.position_upper_right);
  out.AddBoolean(t::PositionLowerLeft, m.position_lower_left);
  out.AddBoolean(t::PositionLowerRight, m.position_lower_right);
  out.AddBoolean(t::CascadeWindow, m.cascade_window);
  out.AddBoolean(t::FloatOnTop, m.float_on_top);
  out.AddInteger(t::SizeMode, m.size_mode);
  out.AddInteger(t::WindowWidth, m.window_width);
  out.AddInteger(t::WindowHeight, m.window_height);
  out.AddBoolean(t::ExpireNever, m.expire_never);
  out.AddBoolean(t::ExpireRelative, m.expire_relative);
  out.AddInteger(t::ExpireMinutes, m.expire_minutes);
  out.AddBoolean(t::ExpireAbsolute, m.expire_absolute);
  out.AddDateTime(t::ExpireTime, m.expire_time);
  out.AddBoolean(t::ExpireDelete, m.expire_delete);
  out.AddBoolean(t::SuspendSaver, m.suspend_saver);
}

// One item at `pos`: its bytes, or nothing when its length runs past the end.
std::optional<ByteView> NextItem(ByteView bytes, std::size_t& pos) {
  // pos never passes the end, because every advance is checked first, so this subtraction cannot
  // wrap. Fewer than 4 bytes left means the length field itself is cut.
  if (bytes.size() - pos < 4) return std::nullopt;
  const std::int32_t length = GetInt32(bytes.data() + pos);
  pos += 4;
  // A negative length, or one longer than what remains, gives nothing. For example, a length of 12
  // with 10 bytes left after the length field fails.
  if (length < 0 || static_cast<std::size_t>(length) > bytes.size() - pos) return std::nullopt;
  const ByteView value = bytes.substr(pos, static_cast<std::size_t>(length));
  pos += static_cast<std::size_t>(length);
  return value;
}

std::string Text(ByteView v) { return std::string(v); }

}  // namespace

TaggedRecord WriteMessage(const MessageRecord& message) {
  TaggedRecord out = TaggedRecord::WithMessage(kMessageNumber);
  out.AddString(t::ChannelID, message.channel_id);
  out.AddString(t::MID, message.mid);
  WriteContent(out, message);
  for (const MessageAttachment& a : message.attachments) {
    out.AddString(t::FileName, a.file_name);
    out.AddStream(t::FileData, a.data);
  }
  return out;
}

// The content form: no message number, channel, MID or attachments, only what WriteContent writes.
Bytes WriteMessageContent(const MessageRecord& message) {
  TaggedRecord out;
  WriteContent(out, message);
  return out.TakeBytes();
}

std::optional<MessageRecord> ReadMessage(ByteView bytes, MessageForm form) {
  bool cut = false;
  MessageRecord m = ReadMessageUpToFault(bytes, form, cut);
  // Any cut discards everything read, unlike ReadMessageUpToFault, which keeps the fields before
  // the cut.
  if (cut) return std::nullopt;
  return m;
}

MessageRecord ReadMessageUpToFault(ByteView bytes, MessageForm form, bool& cut) {
  MessageRecord m;
  std::size_t pos = 0;
  cut = false;
  // The wire form starts with the message number item, which is skipped unread; without it the
  // whole input counts as cut.
  if (form == MessageForm::kWire) {
    if (!NextItem(bytes, pos)) {  // the message number
      cut = true;
      return m;
    }
  }
  // Sound items gather here and become m.sound only if a SoundFile item appeared; loop, local or
  // data items without one are dropped.
  MessageSound sound;
  bool has_sound = false;
  bool has_raw_body = false;
  // Held as a view and inflated only after the loop, since a raw Body anywhere in the record wins
  // over it.
  std::optional<ByteView> compressed_body;
  while (pos < bytes.size()) {
    const auto tag_item = NextItem(bytes, pos);
    // A tag needs a whole value after it; a lone tag or a cut length stops the walk with cut set
    // and keeps what came before.
    const auto value = tag_item ? NextItem(bytes, pos) : std::nullopt;
    if (!value) {
      cut = true;
      break;
    }
    const std::int32_t tag = AsInteger(*tag_item);
    const ByteView v = *value;
    switch (tag) {
      case t::ChannelID: m.channel_id = Text(v); break;
      case t::MID: m.mid = Text(v); break;
      // Each Recipient starts a new entry; a RecipientUID before any Recipient is ignored.
      case t::Recipient: m.recipients.push_back({Text(v), std::nullopt}); break;
      case t::RecipientUID:
        if (!m.recipients.empty()) m.recipients.back().uid = Text(v);
        break;
      case t::SenderIdentity: m.sender_identity = Text(v); break;
      case t::SenderUID: m.sender_uid = Text(v); break;
      case t::SenderEMail: m.sender_email = Text(v); break;
      case t::Subject: m.subject = Text(v); break;
      case t::SentTime: m.sent_time = AsDateTime(v); break;
      case t::ReplyAllowed: m.reply_allowed = AsBoolean(v); break;
      case t::ArrivesRead: m.arrives_read = AsBoolean(v); break;
      case t::Silent: m.silent = AsBoolean(v); break;
      case t::Receipt: m.receipt = AsBoolean(v); break;
      case t::Body: m.body = Text(v); has_raw_body = true; break;
      case t::BodyCompressed: compressed_body = v; break;
      // Each caption opens a new button; the other button items set the last one and are ignored
      // before any caption.
      case t::ButtonCaption: m.buttons.emplace_back().caption = Text(v); break;
      case t::ButtonInstantReply: if (!m.buttons.empty()) m.buttons.back().instant_reply = AsBoolean(v); break;
      case t::ButtonDeliveryResponse:
        if (!m.buttons.empty()) m.buttons.back().delivery_response = AsBoolean(v);
        break;
      case t::ButtonState: if (!m.buttons.empty()) m.buttons.back().state = AsInteger(v); break;
      case t::ButtonLaunch: if (!m.buttons.empty()) m.buttons.back().launch = AsBoolean(v); break;
      case t::ButtonLaunchLink: if (!m.buttons.empty()) m.buttons.back().launch_link = Text(v); break;
      case t::RemoveSystemMenu: m.remove_system_menu = AsBoolean(v); break;
      case t::RemoveDelete: m.remove_delete = AsBoolean(v); break;
      case t::SoundFile: sound.file = Text(v); has_sound = true; break;
      case t::SoundLoop: sound.loop = AsBoolean(v); break;
      case t::SoundLocal: sound.local = AsBoolean(v); break;
      case t::SoundUntilClosed: sound.until_closed = AsBoolean(v); break;
      case t::SoundData: sound.data = Bytes(v); break;
      case t::LaunchLink: m.launch_link = Text(v); break;
      case t::LinkCode: m.link_code = Text(v); break;
      case t::PriorityDefault: m.priority_default = AsBoolean(v); break;
      case t::PriorityHide: m.priority_hide = AsBoolean(v); break;
      case t::PriorityShow: m.priority_show = AsBoolean(v); break;
      case t::UsePosition: m.use_position = AsBoolean(v); break;
      case t::PositionUpperLeft: m.position_upper_left = AsBoolean(v); break;
      case t::PositionUpperRight: m.position_upper_right = AsBoolean(v); break;
      case t::PositionLowerLeft: m.position_lower_left = AsBoolean(v); break;
      case t::PositionLowerRight: m.position_lower_right = AsBoolean(v); break;
      case t::CascadeWindow: m.cascade_window = AsBoolean(v); break;
      case t::FloatOnTop: m.float_on_top = AsBoolean(v); break;
      case t::SizeMode: m.size_mode = AsInteger(v); break;
      case t::WindowWidth: m.window_width = AsInteger(v); break;
      case t::WindowHeight: m.window_height = AsInteger(v); break;
      case t::ExpireNever: m.expire_never = AsBoolean(v); break;
      case t::ExpireRelative: m.expire_relative = AsBoolean(v); break;
      case t::ExpireMinutes: m.expire_minutes = AsInteger(v); break;
      case t::ExpireAbsolute: m.expire_absolute = AsBoolean(v); break;
      case t::ExpireTime: m.expire_time = AsDateTime(v); break;
      case t::ExpireDelete: m.expire_delete = AsBoolean(v); break;
      case t::SuspendSaver: m.suspend_saver = AsBoolean(v); break;
      case t::FileName:
        // Attachments are read only in the wire form, matching WriteMessage, which writes them,
        // while WriteMessageContent does not.
        if (form == MessageForm::kWire) m.attachments.push_back({Text(v), {}});
        break;
      case t::FileData:
        if (form == MessageForm::kWire && !m.attachments.empty()) m.attachments.back().data = Bytes(v);
        break;
      default: break;  // a tag no reader here knows
    }
  }
  if (has_sound) m.sound = std::move(sound);
  // Inflation is capped at kBodyInflateLimit. A body that fails to inflate leaves m.body as it was
  // and sets body_unreadable instead.
  if (!has_raw_body && compressed_body) {
    if (auto inflated = DecompressStream(*compressed_body, kBodyInflateLimit)) {
      m.body = std::move(*inflated);
    } else {
      m.body_unreadable = true;
    }
  }
  return m;
}

}  // namespace tavrel
