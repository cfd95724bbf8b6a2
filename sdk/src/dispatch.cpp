// The component's tables and the routing of every incoming packet: statuses, messages with
// their receipts, stored-message fetches, commands, and chat rooms with their members.
#include <algorithm>

#include "protocol/date_time.h"
#include "protocol/unique_id.h"
#include "sdk/src/guarded.h"
#include "sdk/src/ksdk_impl.h"

namespace tavrel::sdk {
namespace {

namespace tag {
// Tag numbers mean different things in different records: 101 is StatusCode in a Status, MID in a
// Message and the line text in a chat record, so each handler reads only its own group.
inline constexpr std::int32_t kChannelID = 9, kUID = 10, kIdentity = 17;
// Message (100)
inline constexpr std::int32_t kFileName = 3, kFileData = 4, kMID = 101, kRecipient = 102, kBody = 104,
                              kRecipientUID = 108, kBodyCompressed = 115;
// MessageDelivered (405)
inline constexpr std::int32_t kDeliveryState = 122, kDeliveryTime = 123;
// Status (4)
inline constexpr std::int32_t kStatusText = 100, kStatusCode = 101, kStatusIdentity = 103, kLogonUser = 104,
                              kComputerName = 105, kUserPhone = 106, kStatusTime = 110, kStatusUID = 113,
                              kGroup = 115, kEMail = 121, kIPAddress = 122, kClientVersion = 123, kStatusID = 124;
// chat
inline constexpr std::int32_t kRoomEnd = 15, kLineText = 101, kCID = 105, kTitle = 106, kOwner = 107,
                              kOwnerIdentity = 108, kChatIdentity = 108, kChatUID = 109, kListening = 110,
                              kModerator = 111, kParticipant = 112, kLogged = 115, kUserCount = 116, kPublic = 117,
                              kHasPassword = 119;
}  // namespace tag

// Writes the prop's tag, then its value in the form its Type names, so host-defined status items
// travel as ordinary (tag, value) pairs after the fixed ones.
void AppendProp(TaggedRecord& record, const TKProp& prop) {
  record.AppendInteger(prop.Tag);
  switch (prop.Type) {
    case TKPropType::kString: record.AppendString(prop.String); break;
    case TKPropType::kInteger: record.AppendInteger(prop.Integer); break;
    case TKPropType::kBoolean: record.AppendBoolean(prop.Boolean); break;
    case TKPropType::kDateTime: record.AppendDateTime(prop.DateTime); break;
    case TKPropType::kStream: record.AppendStream(prop.Stream); break;
  }
}

}  // namespace

// Turns one received packet into a record under the inbound cipher and routes it by message
// number; any number without a handler here is filed as a command.
void TKSDK::Impl::cDispatch(const Bytes& packet) {
  Guarded("cDispatch", [&] {
    OpenedPacket opened = OpenPacket(packet, in_cipher);
    // A damaged or short packet goes without a word; one that cannot be deciphered is never
    // read as if it were plain.
    if (opened.status == OpenedPacket::Status::kUndecipherable) {
      // Only the marker is logged, so a cipher mismatch can be traced; the packet's contents are
      // not written out.
      cWriteLog("Security: A packet under cipher marker " + std::to_string(opened.marker) +
                " could not be deciphered and was dropped.");
      return;
    }
    if (opened.status != OpenedPacket::Status::kOk) return;
    TaggedRecord record(std::move(opened.record));
    // Disconnect and password-change records are routed without their contents; their handlers
    // need only the message number.
    switch (record.MessageNumber()) {
      case msg::kStatus: cInStatus(record); break;
      case msg::kMessage: cInMessage(record); break;
      case msg::kUserConnect: cInConnect(record); break;
      case msg::kMsg: cInMsg(record); break;
      case msg::kUserDisconnect: cInDisconnect(); break;
      case msg::kUserLogon: cInLogon(record); break;
      case msg::kApproved: cInApproved(record); break;
      case msg::kSecurity: cInSecurity(record); break;
      case msg::kUserQuery: cInQuery(record); break;
      case msg::kPasswordChange: cInChangePassword(); break;
      case msg::kUserRegister: cInRegister(record); break;
      case msg::kMessageItems: cInMessageItems(record); break;
      case msg::kUserDelete: cInDelete(record); break;
      case msg::kChatTitle: cInChatTitle(record); break;
      case msg::kChatKeys: cInChatKeys(record); break;
      case msg::kChatUserSet: cInChatUserSet(record); break;
      case msg::kChatWindowShow: cInChatWindowShow(record); break;
      case msg::kChatUsersAnnounce: cInChatUsersAnnounce(record); break;
      case msg::kChatUserModerator: cInChatUserModerator(record); break;
      case msg::kChatUserParticipants: cInChatUserParticipants(record); break;
      case msg::kChatRoomSet: cInChatRoomSet(record); break;
      default: cInCommand(record); break;
    }
  });
}

// ---- statuses ----

void TKSDK::Impl::cInStatus(const TaggedRecord& record) {
  // uid lives outside the guarded body so that OnStatus can be fired after it, with no lock of
  // this file held.
  std::string uid;
  Guarded("cInStatus", [&] {
    TKUser read;
    std::vector<std::string> groups;
    // Unknown tags are skipped; a repeated tag keeps its last value, except Group, whose items all
    // collect.
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      switch (t) {
        case tag::kStatusText: read.StatusText.assign(value); break;
        case tag::kStatusCode: read.StatusCode = AsInteger(value); break;
        case tag::kStatusIdentity: read.Identity.assign(value); break;
        case tag::kLogonUser: read.LogonUser.assign(value); break;
        case tag::kComputerName: read.ComputerName.assign(value); break;
        case tag::kUserPhone: read.Phone.assign(value); break;
        case tag::kStatusTime: read.StatusTime = AsDateTime(value); break;
        case tag::kStatusUID: uid.assign(value); break;
        case tag::kGroup: groups.emplace_back(value); break;
        case tag::kEMail: read.EMail.assign(value); break;
        case tag::kIPAddress: read.IPAddress.assign(value); break;
        case tag::kClientVersion: read.ClientVersion.assign(value); break;
        default: break;
      }
      return true;
    });
    // A status without a UID changes no table.
    if (uid.empty()) return;
    {
      // The component's own list and the process-wide table have separate locks, and the first is
      // released before the second is taken, so no thread holds both.
      std::lock_guard guard(users_lock);
      users.insert(uid);
    }
    UserMemoryTable& memory = UserMemory();
    std::lock_guard guard(memory.lock);
    // A user seen for the first time gets an entry; a known one keeps its entry and has every
    // field replaced from this record.
    auto it = memory.users.find(uid);
    if (it == memory.users.end()) {
      TKUser fresh;
      fresh.UID = uid;
      fresh.StatusTime = NowAsDateTime();
      it = memory.users.emplace(uid, std::move(fresh)).first;
    }
    TKUser& user = it->second;
    // Record keeps the whole status as received, message number first, so a host can read tags
    // this handler skips.
    user.Record = record.bytes();
    user.StatusCode = read.StatusCode;
    user.StatusText = std::move(read.StatusText);
    user.Identity = std::move(read.Identity);
    user.LogonUser = std::move(read.LogonUser);
    user.ComputerName = std::move(read.ComputerName);
    user.Phone = std::move(read.Phone);
    user.EMail = std::move(read.EMail);
    user.IPAddress = std::move(read.IPAddress);
    user.ClientVersion = std::move(read.ClientVersion);
    user.StatusTime = read.StatusTime;
    user.Groups.clear();
    // The set sorts the groups and drops duplicates: Group items "b", "a", "b" leave {"a", "b"}.
    user.Groups.insert(groups.begin(), groups.end());
  });
  Fire(self.OnStatus, "cOnClientStatus", uid);
}

void TKSDK::Impl::cInDelete(const TaggedRecord& record) {
  // Removes the user only from this component's list; the shared status table keeps the last
  // status, and OnStatus fires for the UID.
  std::string uid;
  Guarded("cInDelete", [&] {
    uid.assign(record.cGetString(tag::kUID));
    std::lock_guard guard(users_lock);
    users.erase(uid);
  });
  Fire(self.OnStatus, "cOnClientStatus", uid);
}

bool TKSDK::Impl::SetStatus() {
  bool sent = false;
  Guarded("SetStatus", [&] {
    // Props() gives one snapshot, so the UID, identity and own status in the record all come from
    // the same moment.
    const Properties p = Props();
    const TKOwnStatus& own = p.Own;
    const double now = NowAsDateTime();
    TaggedRecord record = TaggedRecord::WithMessage(msg::kStatus);
    // Pairs go out fixed items first, then the host's props, then one Group pair per GID, each in
    // stored order; every send carries a fresh StatusID.
    record.AddString(tag::kStatusUID, p.UID)
        .AddInteger(tag::kStatusCode, own.StatusCode)
        .AddString(tag::kStatusText, own.StatusText)
        .AddString(tag::kStatusIdentity, p.Identity)
        .AddString(tag::kLogonUser, own.LogonUser)
        .AddString(tag::kComputerName, own.ComputerName)
        .AddString(tag::kUserPhone, own.Phone)
        .AddString(tag::kEMail, own.EMail)
        .AddString(tag::kIPAddress, own.IPAddress)
        .AddString(tag::kClientVersion, own.ClientVersion)
        .AddDateTime(tag::kStatusTime, now)
        .AddString(tag::kStatusID, CreateUniqueID());
    for (const TKProp& prop : own.Props) AppendProp(record, prop);
    for (const std::string& group : own.GIDs) record.AddString(tag::kGroup, group);
    sent = cOutStream(record, cipher_code);
    // The shared entry for the own UID is updated to what was just sent, whether or not sending
    // succeeded; with no entry for the UID nothing is added. Record and Groups keep what the last
    // received status held.
    UserMemoryTable& memory = UserMemory();
    std::lock_guard guard(memory.lock);
    const auto it = memory.users.find(p.UID);
    if (it == memory.users.end()) return;
    TKUser& user = it->second;
    user.StatusCode = own.StatusCode;
    user.StatusText = own.StatusText;
    user.Identity = p.Identity;
    user.LogonUser = own.LogonUser;
    user.ComputerName = own.ComputerName;
    user.Phone = own.Phone;
    user.EMail = own.EMail;
    user.IPAddress = own.IPAddress;
    user.ClientVersion = own.ClientVersion;
    user.StatusTime = now;
  });
  return sent;
}

void TKSDK::Impl::ClearStatusAll() {
  // Empties this component's list only; the shared status table is untouched.
  std::lock_guard guard(users_lock);
  while (!users.empty()) users.erase(std::prev(users.end()));
}

// ---- messages ----

std::optional<std::int32_t> TKSDK::Impl::HandedState(const std::string& mid) const {
  // nullopt both for a message never handed to OnMessage and for one pushed out of the remembered
  // set.
  std::lock_guard guard(handed_lock);
  const auto it = handed.find(mid);
  if (it == handed.end()) return std::nullopt;
  return it->second;
}

void TKSDK::Impl::NoteHanded(const std::string& mid, std::int32_t state) {
  std::lock_guard guard(handed_lock);
  // insert_or_assign reports false for a MID already remembered: its state is updated, but it
  // keeps its place in the order.
  if (!handed.insert_or_assign(mid, state).second) return;
  handed_order.push_back(mid);
  // Only the newest kRememberedMessages IDs are kept; one more new ID evicts the oldest, so a copy
  // of that message offered later is reported again.
  if (handed_order.size() > kRememberedMessages) {
    handed.erase(handed_order.front());
    handed_order.pop_front();
  }
}

// A message is handed to OnMessage once while its ID is remembered; a copy offered again is
// answered with the remembered delivery state and not reported.
void TKSDK::Impl::cInMessage(const TaggedRecord& record) {
  std::string mid;
  bool filed = false;
  std::optional<std::int32_t> handed_before;
  Guarded("cInMessage", [&] {
    mid.assign(record.cGetString(tag::kMID));
    // A message without a MID is neither filed nor answered.
    if (mid.empty()) return;
    handed_before = HandedState(mid);
    if (handed_before) return;
    std::lock_guard guard(messages_lock);
    // An entry already filed under this MID keeps its LocalID and is refilled from the new record.
    auto it = messages.find(mid);
    if (it == messages.end()) {
      TKMessage fresh;
      fresh.MID = mid;
      fresh.LocalID = CreateUniqueID();
      it = messages.emplace(mid, std::move(fresh)).first;
    }
    TKMessage& message = it->second;
    message.Record = record.bytes();
    std::string file_name;
    std::optional<std::string> recipient;
    // Pairs are read in order: a FileData belongs to the latest FileName, a RecipientUID to the
    // latest Recipient, and one before any Recipient is dropped. Recipient "Sales", RecipientUID
    // u1, RecipientUID u2 gives Recipients["Sales"] = {u1, u2}. A later Body or BodyCompressed
    // replaces an earlier one.
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      switch (t) {
        case tag::kFileName: file_name.assign(value); break;
        case tag::kFileData: message.Attachments[file_name] = std::string(value); break;
        case tag::kRecipient: recipient = std::string(value); break;
        case tag::kRecipientUID:
          if (recipient) message.Recipients[*recipient].insert(std::string(value));
          break;
        case tag::kBody:
          message.Body = std::string(value);
          message.BodyCompressed = false;
          break;
        case tag::kBodyCompressed:
          message.Body = std::string(value);
          message.BodyCompressed = true;
          break;
        default: break;
      }
      return true;
    });
    filed = true;
  });
  // The receipt for a known copy goes out after the guarded body, without messages_lock held.
  if (handed_before) {
    cOutMessageDelivered(mid, *handed_before);
    return;
  }
  if (!filed) return;
  // The handler may change delivered; the value it leaves is remembered before the receipt goes
  // out, so a later copy gets the same answer.
  std::int32_t delivered = 2;
  // messages_lock is released before the event, so the handler can look the message up.
  Fire(self.OnMessage, "cOnMessage", mid, delivered);
  NoteHanded(mid, delivered);
  cOutMessageDelivered(mid, delivered);
  // With MessageAutoClear the entry goes as soon as the handler returns, so the message can be
  // read only inside OnMessage.
  if (Props().MessageAutoClear) {
    std::lock_guard guard(messages_lock);
    messages.erase(mid);
  }
}

void TKSDK::Impl::cOutMessageDelivered(const std::string& mid, std::int32_t state) {
  Guarded("cOutMessageDelivered", [&] {
    const Properties p = Props();
    TaggedRecord record = TaggedRecord::WithMessage(msg::kMessageDelivered);
    // The receipt names the MID, this component's UID and identity, the delivery state and the
    // current time.
    record.AddString(tag::kMID, mid)
        .AddString(tag::kUID, p.UID)
        .AddString(tag::kIdentity, p.Identity)
        .AddInteger(tag::kDeliveryState, state)
        .AddDateTime(tag::kDeliveryTime, NowAsDateTime());
    cOutStream(record, cipher_code);
  });
}

// Answers a list of stored messages by asking for all of them in one MessageGet, MIDs in the order
// listed; a list without MIDs still sends an empty request.
void TKSDK::Impl::cInMessageItems(const TaggedRecord& record) {
  Guarded("cInMessageItems", [&] {
    TaggedRecord get = TaggedRecord::WithMessage(msg::kMessageGet);
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      if (t == tag::kMID) get.AddString(tag::kMID, value);
      return true;
    });
    cOutStream(get, cipher_code);
  });
}

void TKSDK::Impl::ClearMessageAll() {
  std::lock_guard guard(messages_lock);
  while (!messages.empty()) messages.erase(std::prev(messages.end()));
}

void TKSDK::Impl::ClearChannelAll() {
  std::lock_guard guard(channels_lock);
  while (!channels.empty()) channels.erase(std::prev(channels.end()));
}

// ---- commands ----

void TKSDK::Impl::cInCommand(const TaggedRecord& record) {
  // Every unhandled record is filed under a fresh GUID, so two equal records become two commands.
  std::string rid;
  Guarded("cInCommand", [&] {
    rid = CreateUniqueID();
    TKCommand command;
    command.MessageNumber = record.MessageNumber();
    command.RID = rid;
    command.Record = record.bytes();
    std::lock_guard guard(commands_lock);
    commands[rid] = std::move(command);
  });
  // rid stays empty only when the guarded body ended before the ID was made; then nothing is
  // reported.
  if (rid.empty()) return;
  Fire(self.OnCommand, "cOnCommand", rid);
  // With CommandAutoClear the command can be read only during OnCommand.
  if (Props().CommandAutoClear) {
    std::lock_guard guard(commands_lock);
    commands.erase(rid);
  }
}

void TKSDK::Impl::ClearCommandAll() {
  std::lock_guard guard(commands_lock);
  while (!commands.empty()) commands.erase(std::prev(commands.end()));
}

// ---- chat rooms ----

void TKSDK::Impl::cInChatRoomSet(const TaggedRecord& record) {
  // One record can describe several rooms, each closed by a RoomEnd pair; a record without RoomEnd
  // describes one room, stored after its last pair.
  Guarded("cInChatRoomSet", [&] {
    TKChat read;
    bool ended = false;
    // Copies the room fields into the table, leaving the member list of a known room untouched,
    // then fires OnChatRoom after chats_lock is released.
    const auto store = [&] {
      {
        std::lock_guard guard(chats_lock);
        TKChat& room = chats[read.HID];
        room.HID = read.HID;
        room.Title = read.Title;
        room.Owner = read.Owner;
        room.OwnerIdentity = read.OwnerIdentity;
        room.UserCount = read.UserCount;
        room.Public = read.Public;
        room.HasPassword = read.HasPassword;
      }
      Fire(self.OnChatRoom, "cOnChatRoom", read.HID);
    };
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      switch (t) {
        case tag::kCID: read.HID.assign(value); break;
        case tag::kTitle: read.Title.assign(value); break;
        case tag::kOwner: read.Owner.assign(value); break;
        case tag::kOwnerIdentity: read.OwnerIdentity.assign(value); break;
        case tag::kUserCount: read.UserCount = AsInteger(value); break;
        case tag::kPublic: read.Public = AsBoolean(value); break;
        case tag::kHasPassword: read.HasPassword = AsBoolean(value); break;
        // CID a, Title x, RoomEnd, CID b, Title y, RoomEnd stores rooms a and b and fires
        // OnChatRoom twice; ended keeps the final store after the loop from running a third time.
        case tag::kRoomEnd:
          ended = true;
          store();
          break;
        default: break;
      }
      return true;
    });
    if (!ended) store();
  });
}

void TKSDK::Impl::cInChatTitle(const TaggedRecord& record) {
  std::string hid;
  Guarded("cInChatTitle", [&] {
    // An unknown room is left alone, yet OnChatRoom still fires with its id.
    hid.assign(record.cGetString(tag::kCID));
    const std::string title(record.cGetString(tag::kTitle));
    std::lock_guard guard(chats_lock);
    if (const auto it = chats.find(hid); it != chats.end()) it->second.Title = title;
  });
  Fire(self.OnChatRoom, "cOnChatRoom", hid);
}

void TKSDK::Impl::cInChatUserSet(const TaggedRecord& record) {
  std::string hid;
  std::string uid;
  Guarded("cInChatUserSet", [&] {
    // A member is added or updated only in a stored room; OnChatUser fires either way.
    hid.assign(record.cGetString(tag::kCID));
    uid.assign(record.cGetString(tag::kChatUID));
    const std::string identity(record.cGetString(tag::kChatIdentity));
    const bool moderator = record.cGetBoolean(tag::kModerator);
    const bool participant = record.cGetBoolean(tag::kParticipant);
    std::lock_guard guard(chats_lock);
    const auto room = chats.find(hid);
    if (room == chats.end()) return;
    TKChatUser& member = room->second.Users[uid];
    member.UID = uid;
    member.Identity = identity;
    member.Moderator = moderator;
    member.Participant = participant;
  });
  Fire(self.OnChatUser, "cOnChatUser", hid, uid);
}

void TKSDK::Impl::cInChatUserModerator(const TaggedRecord& record) {
  std::string hid;
  std::string uid;
  Guarded("cInChatUserModerator", [&] {
    hid.assign(record.cGetString(tag::kCID));
    uid.assign(record.cGetString(tag::kChatUID));
    const bool moderator = record.cGetBoolean(tag::kModerator);
    std::lock_guard guard(chats_lock);
    const auto room = chats.find(hid);
    if (room == chats.end()) return;
    // Only a member already listed in a stored room changes; an unknown room or member changes
    // nothing.
    if (const auto member = room->second.Users.find(uid); member != room->second.Users.end())
      member->second.Moderator = moderator;
  });
  Fire(self.OnChatUser, "cOnChatUser", hid, uid);
}

void TKSDK::Impl::cInChatUserParticipants(const TaggedRecord& record) {
  std::string hid;
  std::string uid;
  Guarded("cInChatUserParticipants", [&] {
    hid.assign(record.cGetString(tag::kCID));
    uid.assign(record.cGetString(tag::kChatUID));
    const bool participant = record.cGetBoolean(tag::kParticipant);
    std::lock_guard guard(chats_lock);
    const auto room = chats.find(hid);
    if (room == chats.end()) return;
    // As with moderators, only a listed member of a stored room changes.
    if (const auto member = room->second.Users.find(uid); member != room->second.Users.end())
      member->second.Participant = participant;
  });
  Fire(self.OnChatUser, "cOnChatUser", hid, uid);
}

void TKSDK::Impl::cInChatKeys(const TaggedRecord& record) {
  std::string hid, uid, identity, text;
  double logged = 0;
  bool read = false;
  Guarded("cInChatKeys", [&] {
    text.assign(record.cGetString(tag::kLineText));
    hid.assign(record.cGetString(tag::kCID));
    identity.assign(record.cGetString(tag::kChatIdentity));
    uid.assign(record.cGetString(tag::kChatUID));
    // A line without a Logged time is stamped with the time it arrived.
    logged = record.Has(tag::kLogged) ? record.cGetDateTime(tag::kLogged) : NowAsDateTime();
    read = true;
  });
  // OnChatText fires only when every field was read.
  if (read) Fire(self.OnChatText, "cOnChatText", hid, uid, identity, text, logged);
}

void TKSDK::Impl::cInChatWindowShow(const TaggedRecord& record) {
  // No table changes; the host gets the room id to show, empty when the record has none.
  const std::string hid(record.cGetString(tag::kCID));
  Fire(self.OnChatShow, "cOnChatShow", hid);
}

void TKSDK::Impl::cInChatUsersAnnounce(const TaggedRecord& record) {
  // A ChatUsersAnnounce is answered with the own membership of the room it names, and only for a
  // stored room.
  Guarded("cInChatUsersAnnounce", [&] { cOutChatUserSet(record.cGetString(tag::kCID)); });
}

bool TKSDK::Impl::cOutChatUserSet(std::string_view hid) {
  bool sent = false;
  Guarded("cOutChatUserSet", [&] {
    const Properties p = Props();
    TaggedRecord record = TaggedRecord::WithMessage(msg::kChatUserSet);
    {
      // The record is built under chats_lock and sent after the lock is released.
      std::lock_guard guard(chats_lock);
      const auto room = chats.find(hid);
      if (room == chats.end()) return;
      bool moderator = false;
      bool participant = false;
      // The own flags come from the room's member list; a UID not listed claims neither flag.
      if (const auto own = room->second.Users.find(p.UID); own != room->second.Users.end()) {
        moderator = own->second.Moderator;
        participant = own->second.Participant;
      }
      const CaseLess less;
      // CaseLess orders without regard to case, so neither being less means equal: UID "{ab-…}"
      // and Owner "{AB-…}" count as the owner. An empty UID never does.
      const bool owner = !p.UID.empty() && !less(p.UID, room->second.Owner) && !less(room->second.Owner, p.UID);
      // The owner always claims both moderator and participant; the room id goes out as both
      // ChannelID and CID.
      record.AddString(tag::kChannelID, hid)
          .AddString(tag::kCID, hid)
          .AddString(tag::kChatUID, p.UID)
          .AddString(tag::kChatIdentity, p.Identity)
          .AddBoolean(tag::kListening, true)
          .AddBoolean(tag::kModerator, owner || moderator)
          .AddBoolean(tag::kParticipant, owner || participant);
    }
    sent = cOutStream(record, cipher_code);
  });
  return sent;
}

void TKSDK::Impl::ClearChatAll() {
  // Drops every room together with its member list.
  std::lock_guard guard(chats_lock);
  while (!chats.empty()) chats.erase(std::prev(chats.end()));
}

}  // namespace tavrel::sdk
