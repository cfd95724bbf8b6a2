/*
 * Keeps the server's chat rooms: a map from room id to TChat, guarded by the chats lock, mirrored
 * into the chat table and announced to clients and pipes through the channels. Each incoming
 * handler reads its record with ReadRecord or WalkPairs, finds the sender with SenderOf, and lets
 * a client through only when NamesSender, MayChangeRoom(s), PlaceIn or InEveryRoom agree; sessions
 * that are not clients pass those checks. The change is made under the chats lock, while logging,
 * identity lookups, table writes and echoes follow once the lock is released. Outgoing records go
 * either to one session through Send or to a channel's users through EchoChat, which also feeds
 * the audit.
 */
#include "server/chat/chat_rooms.h"

#include <algorithm>
#include <exception>

#include "protocol/date_time.h"
#include "protocol/log_writer.h"
#include "server/base/server_log.h"
#include "server/base/session_table.h"
#include "server/road/channels.h"
#include "server/road/logon.h"
#include "server/store/data_tables.h"
#include "server/store/settings_table.h"
#include "server/store/table_discipline.h"
#include "server/store/table_layouts.h"
#include "server/store/table_rows.h"
#include "server/transport/server_context.h"
#include "server/transport/transport.h"

namespace tavrel::server {
namespace {

namespace msg = chat_msg;
namespace tag = chat_tag;

// Each echo and audit below is preceded by a Seek to this offset, so each starts from the same
// place whatever an earlier pass left.
constexpr std::size_t kNumberItem = 8;
// Msg (201) and its text.
constexpr std::int32_t kMsg = 201;
// The tag under which DenyJoin puts its refusal text in a Msg record.
constexpr std::int32_t kMsgTextTag = 16;

// The names of the chat records in the security lines.
std::string_view RecordName(std::int32_t number) {
  // Gives cInChatRelay, NamesSender and MayChangeRooms the name written into security lines.
  switch (number) {
    case msg::kChatTitle: return "ChatTitle";
    case msg::kChatKeys: return "ChatKeys";
    case msg::kChatKey: return "ChatKey";
    case msg::kChatUserSet: return "ChatUserSet";
    case msg::kChatUserListening: return "ChatUserListening";
    case msg::kChatUserWindowShow: return "ChatUserWindowShow";
    case msg::kChatUserModerator: return "ChatUserModerator";
    case msg::kChatUserParticipants: return "ChatUserParticipants";
    case msg::kChatUserExpel: return "ChatUserExpel";
    case msg::kChatRoomSet: return "ChatRoomSet";
    case msg::kChatUserLeave: return "ChatUserLeave";
    case msg::kChatHistoryGet: return "ChatHistoryGet";
    case msg::kChatPasswordSet: return "ChatPasswordSet";
    case msg::kChatJoinPasswordRequest: return "ChatJoinPasswordRequest";
    case msg::kChatJoinUserRequest: return "ChatJoinUserRequest";
    // Numbers without a case, the roll call among them, read as "Chat". cInChatRelay writes the
    // roll call's own name itself.
    default: return "Chat";
  }
}

// Compares with SameText, as the sender checks do. An empty list matches nothing.
bool Contains(const std::vector<std::string>& uids, std::string_view uid) {
  return std::any_of(uids.begin(), uids.end(), [&](const std::string& u) { return SameText(u, uid); });
}

}  // namespace

// The pairs of a chat record that the handlers read. Every room id and every member UID is
// kept, so a check covers whichever of them a reader takes; the handlers use the last.
struct ChatFields {
  std::vector<std::string> cids;
  std::vector<std::string> uids;
  // Overwritten by each kTitle pair, so the last one wins. Room ids and UIDs are collected
  // instead.
  std::string title;
  // Filled from the tag that ReadRecord is given. Only cInChatKeys passes a real text tag; the
  // other handlers pass 0.
  std::string text;
  std::string password;
  // Read through AsBoolean. Only the ChatUserModerator relay looks at it.
  bool moderator = false;

  // Empty when the record carried no room id. TellRefused and the join handlers test for that
  // empty value before answering a client.
  std::string cid() const { return cids.empty() ? std::string{} : cids.back(); }
  std::string uid() const { return uids.empty() ? std::string{} : uids.back(); }
};

// `now` may be empty, in which case Now falls back to the system clock.
ChatRooms::ChatRooms(ServerContext& ctx, Directory& directory, Channels& channels, store::SettingsTable& settings,
                     store::ServerTables& tables, std::function<double()> now)
    : ctx_(ctx),
      directory_(directory),
      channels_(channels),
      settings_(settings),
      tables_(tables),
      now_(std::move(now)) {}

// The injected clock when one was given, else NowAsDateTime. Chat lines and table rows are stamped
// with this value.
double ChatRooms::Now() const { return now_ ? now_() : NowAsDateTime(); }

// Read from a fresh settings snapshot on every send, so a changed setting applies to the next
// record.
std::int32_t ChatRooms::Encrypt() const { return settings_.Snapshot()->RunningEncrypt; }

void ChatRooms::Log(std::string_view text) { ctx_.log().cWriteLog(text); }

// Walks every pair of the record. Because the else-if chain tests text_tag last, a text tag equal
// to a known tag is read as that tag instead. On a truncated record it logs kReadPastEndText under
// `routine` and returns false with the fields partly filled; every caller then drops the record.
bool ChatRooms::ReadRecord(const TaggedRecord& record, std::int32_t text_tag, ChatFields& fields,
                           std::string_view routine) {
  const bool whole = WalkPairs(record.bytes(), [&](std::int32_t t, ByteView value, ByteView) {
    if (t == tag::kCID) fields.cids.emplace_back(value);
    else if (t == tag::kUID) fields.uids.emplace_back(value);
    else if (t == tag::kTitle) fields.title = std::string(value);
    else if (t == tag::kRoomPassword) fields.password = std::string(value);
    else if (t == tag::kModerator) fields.moderator = AsBoolean(value);
    else if (t == text_tag) fields.text = std::string(value);
  });
  if (!whole) LogException(kReadPastEndText, routine);
  return whole;
}

// Copies the title under the lock. nullopt means no such room, which is distinct from a room whose
// title is empty.
std::optional<std::string> ChatRooms::TitleOf(const std::string& cid) {
  auto lock = LockChats();
  const TChat* room = cSearchChat(cid);
  if (room == nullptr) return std::nullopt;
  return room->Title;
}

void ChatRooms::LogException(std::string_view message, std::string_view routine) {
  ctx_.log().cWriteLog(ExceptionText(message, routine));
}

// A missing or unknown session id, or a session that is not a client, gives client == false with
// no UID. Every check below lets such senders through, so pipes are never refused here.
ChatRooms::Sender ChatRooms::SenderOf(const std::string& session_id) {
  Sender sender;
  if (session_id.empty()) return sender;
  auto lock = ctx_.sessions().Lock();
  if (const TSession* session = ctx_.sessions().cSearchSession(session_id);
      session != nullptr && session->Kind == kSessionClient) {
    sender.client = true;
    sender.uid = session->UID;
  }
  return sender;
}

// nullopt for a UID the directory does not know. Callers then skip the log line, the table write
// or the history line that needs the identity.
std::optional<std::string> ChatRooms::KnownIdentity(const std::string& uid) {
  auto lock = directory_.LockUsers();
  const TUser* user = directory_.cSearchUser(uid);
  if (user == nullptr) return std::nullopt;
  return user->Identity;
}

// A client may only name itself. A client session with an empty UID fails for any UID. For
// example, a client logged on as U1 whose record names U2 gets a security line, and the record is
// dropped.
bool ChatRooms::NamesSender(const Sender& sender, const std::string& uid, std::string_view what) {
  if (!sender.client || (!sender.uid.empty() && SameText(uid, sender.uid))) return true;
  Log("Security: " + std::string(what) + " from " + directory_.cGetUserIdentity(sender.uid) + " (" + PrivateText(sender.uid) +
      ") names the user " + PrivateText(uid) + " and was dropped.");
  return false;
}

// A client passes only as the room's owner or one of its Moderators. An unknown room is refused,
// and its id stands in for the title in the log line. The line is built after the chats lock is
// released.
bool ChatRooms::MayChangeRoom(const Sender& sender, const std::string& cid, std::string_view what) {
  if (!sender.client) return true;
  std::string title = cid;
  {
    auto lock = LockChats();
    if (const TChat* room = cSearchChat(cid)) {
      if (!sender.uid.empty() && (SameText(room->Owner, sender.uid) || room->Moderators.contains(sender.uid))) {
        return true;
      }
      title = room->Title;
    }
  }
  Log("Security: " + std::string(what) + " from " + directory_.cGetUserIdentity(sender.uid) + " (" + PrivateText(sender.uid) +
      ") is not the owner or a moderator of the chat room " + title + " and was dropped.");
  return false;
}

// Stops at the first UID that fails, so a record gives at most one security line. An empty list
// passes.
bool ChatRooms::NamesSender(const Sender& sender, std::span<const std::string> uids, std::string_view what) {
  for (const std::string& uid : uids) {
    if (!NamesSender(sender, uid, what)) return false;
  }
  return true;
}

bool ChatRooms::MayChangeRooms(const Sender& sender, std::span<const std::string> cids, std::string_view what) {
  // A client record that names no room is checked as the empty id, so leaving out the room id does
  // not skip the check.
  if (sender.client && cids.empty()) return MayChangeRoom(sender, "", what);
  for (const std::string& cid : cids) {
    if (!MayChangeRoom(sender, cid, what)) return false;
  }
  return true;
}

// Logs the refusal and sends the generic access-denied text to the one session. Nothing is echoed.
void ChatRooms::Deny(const std::string& uid, const std::string& title, const std::string& session_id) {
  Log(directory_.cGetUserIdentity(uid) + " was denied access to the chat room " + title);
  ctx_.handlers().logon->cOutUserMsg(kAccessDeniedText, session_id);
}

// Unlike Deny, it answers with a Msg record that carries the room id, so the client can tie the
// refusal to the join it is waiting on.
void ChatRooms::DenyJoin(const std::string& uid, const std::string& cid, const std::string& title,
                         const std::string& session_id) {
  Log(directory_.cGetUserIdentity(uid) + " was denied access to the chat room " + title);
  TaggedRecord out = TaggedRecord::WithMessage(kMsg);
  out.AddString(kMsgTextTag, "You were denied access to the chat room " + title + ".").AddString(tag::kCID, cid);
  Send(out, session_id);
}

// The console link may be absent, in which case nothing is sent.
void ChatRooms::RoomsChanged() {
  if (ConsoleLink* console = ctx_.handlers().console) console->cOutConsoleChatsAll();
}

// Without a room every field stays at its default: no title, not guarded, not public, not inside.
// `returning` also lets users in Admitted count as inside.
ChatRooms::Place ChatRooms::PlaceIn(const std::string& cid, const std::string& uid, bool returning) {
  Place place;
  {
    auto lock = LockChats();
    const TChat* room = cSearchChat(cid);
    if (room == nullptr) return place;
    place.title = room->Title;
    place.guarded = !room->Password.empty();
    place.is_public = room->Public;
    place.inside = !uid.empty() && (SameText(room->Owner, uid) || room->Users.contains(uid) ||
                                    (returning && room->Admitted.contains(uid)));
  }
  // The channel's lock is never taken under the chats lock.
  if ((place.guarded || !place.is_public) && !place.inside && !uid.empty()) {
    // Only rooms with a password or private rooms look further. A user on the room's channel
    // counts as inside even when the room's own lists lack it, such as someone joined to a private
    // room's channel but not yet announced in it.
    place.inside = Contains(channels_.cGetUsersByChannelByType(cid, 0), uid);
  }
  return place;
}

// Only rooms with a password can refuse. Unknown rooms and open private rooms pass. The refusal
// names the sending client, not the UID the record gave.
bool ChatRooms::InEveryRoom(const Sender& sender, std::span<const std::string> cids, const std::string& uid,
                            const std::string& session_id) {
  if (!sender.client) return true;
  for (const std::string& cid : cids) {
    const Place place = PlaceIn(cid, uid, true);
    if (place.guarded && !place.inside) {
      // Dereferencing title is safe here: guarded is only set for a room that was found.
      Deny(sender.uid, *place.title, session_id);
      return false;
    }
  }
  return true;
}

bool ChatRooms::Send(const TaggedRecord& record, const std::string& session_id) {
  return ctx_.transport().cOutStreamSession(record.bytes(), session_id, false, Encrypt(), record.MessageNumber());
}

// ---- the room list ----

TChat* ChatRooms::cSearchChat(std::string_view cid) {
  // The caller must hold the chats lock. The pointer is valid only while that lock is held and the
  // room is not deleted.
  const auto it = chats_.find(cid);
  return it == chats_.end() ? nullptr : &it->second;
}

// Returns the existing room unchanged when there is one. Otherwise it creates a room that has only
// its CID set. The caller holds the lock.
TChat& ChatRooms::cAddChat(std::string_view cid) {
  auto it = chats_.find(cid);
  if (it == chats_.end()) {
    TChat room;
    room.CID = std::string(cid);
    it = chats_.emplace(std::string(cid), std::move(room)).first;
  }
  return it->second;
}

// An unknown id is ignored. The caller holds the lock.
void ChatRooms::cDeleteChat(std::string_view cid) {
  const auto it = chats_.find(cid);
  if (it != chats_.end()) chats_.erase(it);
}

// A copy of the ids, so callers can loop without holding the lock. A room may be gone by the time
// its id is used, and every callee looks it up again.
std::vector<std::string> ChatRooms::cGetChatsAll() {
  std::vector<std::string> ids;
  auto lock = LockChats();
  ids.reserve(chats_.size());
  for (const auto& entry : chats_) ids.push_back(entry.first);
  return ids;
}

// The user also enters Admitted, so it may come back after a dropped link. True only when the user
// was not in Users yet, which is how cInChatUserAdd tells a join from a roll-call answer. False
// for an unknown room.
bool ChatRooms::cAddChatUser(const std::string& cid, const std::string& uid) {
  auto lock = LockChats();
  TChat* room = cSearchChat(cid);
  if (room == nullptr) return false;
  room->Admitted.insert(uid);
  return room->Users.insert(uid).second;
}

// Admitted is left alone: leaving Users does not by itself take away the right to come back.
void ChatRooms::cDeleteChatUser(const std::string& cid, const std::string& uid) {
  auto lock = LockChats();
  if (TChat* room = cSearchChat(cid)) {
    if (const auto it = room->Users.find(uid); it != room->Users.end()) room->Users.erase(it);
  }
}

bool ChatRooms::cIsChatUser(const std::string& cid, const std::string& uid) {
  auto lock = LockChats();
  const TChat* room = cSearchChat(cid);
  return room != nullptr && room->Users.contains(uid);
}

// True while a room with a password still has admitted users. cLeaveUserChats keeps such an empty
// private room open.
bool ChatRooms::AwaitsMembers(const std::string& cid) {
  auto lock = LockChats();
  const TChat* room = cSearchChat(cid);
  return room != nullptr && !room->Password.empty() && !room->Admitted.empty();
}

std::int32_t ChatRooms::cChatUsersCount(const std::string& cid) {
  auto lock = LockChats();
  const TChat* room = cSearchChat(cid);
  return room == nullptr ? 0 : static_cast<std::int32_t>(room->Users.size());
}

// A copy taken under the lock, so the caller may read it after the lock is released.
std::optional<TChat> ChatRooms::cGetChat(const std::string& cid) {
  auto lock = LockChats();
  if (const TChat* room = cSearchChat(cid)) return *room;
  return std::nullopt;
}

// Appends, then trims the oldest lines down to ChatMemoryBuffer. With a buffer of 3 and three
// stored lines, the fourth push gives 4 lines and one pop leaves 3. A buffer of 0 or less keeps no
// lines at all: the new line is pushed and popped at once.
void ChatRooms::cAddChatKeys(const std::string& cid, const std::string& uid, const std::string& identity, double time,
                             const std::string& text) {
  try {
    // The settings snapshot is read before the chats lock is taken.
    const std::int32_t buffer = settings_.Snapshot()->ChatMemoryBuffer;
    const std::size_t keep = buffer > 0 ? static_cast<std::size_t>(buffer) : 0;
    auto lock = LockChats();
    TChat* room = cSearchChat(cid);
    if (room == nullptr) return;
    room->History.push_back({uid, identity, text, time});
    while (room->History.size() > keep) room->History.pop_front();
  } catch (const std::exception& e) {
    LogException(e.what(), "cAddChatKeys");
  }
}

// ---- the table ----

void ChatRooms::WriteRow(const std::string& cid, std::span<const store::Field> fields, bool append,
                         std::string_view routine) {
  try {
    store::TableUse use = tables_.Use(store::TableId::kChat);
    if (!use) return;
    sqlite::Error error;
    std::optional<std::int64_t> rowid;
    // Looks the row up by room id. It updates the row when found, inserts it only when `append` is
    // set, and otherwise does nothing. An unavailable table returns silently; failures are logged
    // under `routine`.
    bool ok = store::FindRow(*use, store::kChatLayout, cid, rowid, error);
    if (ok && rowid) {
      ok = store::UpdateRow(*use, store::kChatLayout, *rowid, fields, error);
    } else if (ok && append) {
      std::vector<store::Field> row(fields.begin(), fields.end());
      // Inserted rows always start with Archive false; updates leave Archive as it is.
      row.push_back({"Archive", false});
      ok = store::InsertRow(*use, store::kChatLayout, row, error).has_value();
    }
    if (!ok) LogException(error.message, routine);
  } catch (const std::exception& e) {
    LogException(e.what(), routine);
  }
}

void ChatRooms::WriteUsers(const std::string& cid) {
  std::vector<std::string> users;
  std::vector<std::string> admitted;
  {
    auto lock = LockChats();
    const TChat* room = cSearchChat(cid);
    if (room == nullptr) return;
    // The sets are copied under the lock so that the encoding and the table write happen after it
    // is released.
    users.assign(room->Users.begin(), room->Users.end());
    admitted.assign(room->Admitted.begin(), room->Admitted.end());
  }
  const store::Field fields[] = {{"Users", store::EncodeTextList(users)},
                                 {"Admitted", store::EncodeTextList(admitted)}};
  // Update only: a room without a row stays without one.
  WriteRow(cid, fields, false, "cSaveTDChatUsers");
}

void ChatRooms::DeleteRow(const std::string& cid) {
  try {
    store::TableUse use = tables_.Use(store::TableId::kChat);
    if (!use) return;
    sqlite::Error error;
    std::optional<std::int64_t> rowid;
    if (!store::FindRow(*use, store::kChatLayout, cid, rowid, error) ||
        (rowid && !store::DeleteRow(*use, store::kChatLayout, *rowid, error))) {
      LogException(error.message, "cDeleteTDChat");
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cDeleteTDChat");
  }
}

void ChatRooms::cRefreshTDChatRow(const store::ChatRow& row) {
  try {
    auto lock = LockChats();
    // Users, Moderators and Approved are not taken from the row. A room this call creates starts
    // with nobody in it, and its stored members return only through Admitted.
    TChat& room = cAddChat(row.CID);
    room.CID = row.CID;
    room.Owner = row.Owner;
    room.Title = row.Title;
    room.Public = row.Public;
    room.Password = row.Password;
    // Whoever was let in, or (in an older row) was in the room when the server stopped, may come
    // back to it.
    room.Admitted.clear();
    room.Admitted.insert(row.Admitted.begin(), row.Admitted.end());
    room.Admitted.insert(row.Users.begin(), row.Users.end());
    // Every stored line, whatever the buffer says now: the bound applies with the next line.
    room.History.clear();
    for (const store::ChatLine& line : row.History) room.History.push_back({line.UID, line.Identity, line.Text, line.Logged});
  } catch (const std::exception& e) {
    LogException(e.what(), "cRefreshTDChatRead");
  }
}

void ChatRooms::cSaveTDChatHistory(const std::string& cid) {
  try {
    std::vector<store::ChatLine> lines;
    {
      auto lock = LockChats();
      const TChat* room = cSearchChat(cid);
      if (room == nullptr) return;
      lines.reserve(room->History.size());
      // The lines are copied under the lock; encoding and writing happen afterwards.
      for (const TChatContent& line : room->History) lines.push_back({line.UID, line.Identity, line.Text, line.Logged});
    }
    const store::Field field{"History", store::EncodeChatHistory(lines)};
    // Update only, so history is saved just for rooms that already have a row.
    WriteRow(cid, {&field, 1}, false, "cSaveTDChatHistory");
  } catch (const std::exception& e) {
    LogException(e.what(), "cSaveTDChatHistory");
  }
}

void ChatRooms::cSaveTDChatHistoryAll() {
  try {
    // A failure in one room is logged by cSaveTDChatHistory and does not stop the rest.
    for (const std::string& cid : cGetChatsAll()) cSaveTDChatHistory(cid);
  } catch (const std::exception& e) {
    LogException(e.what(), "cSaveTDChatHistoryAll");
  }
}

void ChatRooms::DeInitializeChat() {
  auto lock = LockChats();
  // Clears memory only; the table rows stay for the next load.
  chats_.clear();
}

// ---- echo ----

void ChatRooms::EchoChat(TaggedRecord& record, const std::string& channel_id, const std::string& origin,
                         bool leave_out) {
  // The recipients are the UIDs on the channel. The empty id is the one public rooms use.
  std::vector<std::string> recipients = channels_.cGetUsersByChannel(channel_id);
  if (leave_out) {
    // The delivering session is the current session of its user; pipes are never echoed back
    // to anyway.
    const Sender sender = SenderOf(origin);
    if (sender.client) {
      bool delivering = false;
      {
        auto lock = directory_.LockUsers();
        const TUser* user = directory_.cSearchUser(sender.uid);
        // The sender is left out only when the origin is the current session of a local user. A
        // user with a session elsewhere still gets the copy through this one.
        delivering = user != nullptr && user->Type == kUserTypeLocal && CompareIdText(user->SessionID, origin) == 0;
      }
      if (delivering) {
        std::erase_if(recipients, [&](const std::string& uid) { return SameText(uid, sender.uid); });
      }
    }
  }
  const std::int32_t number = record.MessageNumber();
  AuditLink& audit = *ctx_.handlers().audit;
  bool hidden = false;
  // Only password records are scanned. An empty password does not set `hidden`, so removing a
  // password goes out unmasked.
  if (number == msg::kChatPasswordSet) {
    record.ForEachPair([&](std::int32_t t, ByteView value) {
      // Once set, `hidden` stays true. Returning true lets the walk go on through every pair.
      hidden = hidden || (t == tag::kRoomPassword && !value.empty());
      return true;
    });
  }
  if (!hidden) {
    record.Seek(kNumberItem);
    audit.cOutStreamEchoAudit(record, number);
    record.Seek(kNumberItem);
    channels_.cOutStreamEchoChannelPerform(record, recipients, origin, false, true, true);
    return;
  }
  // Only the servers behind the pipes check the password themselves; clients learn only that
  // there is one.
  TaggedRecord masked = record;
  masked.cSetString(tag::kRoomPassword, kHiddenRoomPassword);
  masked.Seek(kNumberItem);
  audit.cOutStreamEchoAudit(masked, number);
  channels_.cOutStreamEchoChannelPerform(record, recipients, origin, false, false, true);
  channels_.cOutStreamEchoChannelPerform(masked, recipients, origin, false, true, false);
  // Leaves the caller's record at the same offset as the unmasked path does.
  record.Seek(kNumberItem);
}

// Returns true on every path, including errors, so the caller's answer never depends on the echo.
// A public room with room_wide goes to everyone; otherwise the first pair names the channel.
bool ChatRooms::cOutStreamEchoChat(TaggedRecord& record, const std::string& session_id, bool room_wide) {
  try {
    if (room_wide && cIsChatRoomPublic(record)) {
      EchoChat(record, "", session_id, true);
      return true;
    }
    bool complete = true;
    const auto channel_id = FirstPairValue(record.bytes(), complete);
    if (!complete) {
      LogException(kReadPastEndText, "cOutStreamEcho");
      return true;
    }
    // A record without pairs names no channel; an empty id from a client names nobody.
    if (!channel_id || (channel_id->empty() && SenderOf(session_id).client)) return true;
    EchoChat(record, *channel_id, session_id, true);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutStreamEcho");
  }
  return true;
}

// Only rooms with a password restrict their channel, and only for clients. Admission there takes
// the owner or a current member of Users; Admitted and Approved do not count.
bool ChatRooms::cMayJoinChannel(const std::string& channel_id, const std::string& session_id) {
  const Sender sender = SenderOf(session_id);
  if (!sender.client) return true;
  auto lock = LockChats();
  const TChat* room = cSearchChat(channel_id);
  if (room == nullptr || room->Password.empty()) return true;
  return !sender.uid.empty() && (SameText(room->Owner, sender.uid) || room->Users.contains(sender.uid));
}

// Reads the record's kCID. An absent id, an unknown room or an exception all give false.
bool ChatRooms::cIsChatRoomPublic(const TaggedRecord& record) {
  try {
    if (!record.Has(tag::kCID)) return false;
    const std::string cid(record.cGetString(tag::kCID));
    auto lock = LockChats();
    const TChat* room = cSearchChat(cid);
    return room != nullptr && room->Public;
  } catch (const std::exception& e) {
    LogException(e.what(), "cIsChatRoomPublic");
    return false;
  }
}

// ---- handlers ----

void ChatRooms::cInChatRoomGet(TaggedRecord&, const std::string& session_id) {
  // The request's own record is ignored; only public rooms are sent back.
  cOutChatRoomSet(session_id, true);
}

void ChatRooms::cInChatHistoryGet(TaggedRecord& record, const std::string& session_id) {
  try {
    ChatFields f;
    if (!ReadRecord(record, 0, f, "cInChatHistoryGet")) return;
    const std::string cid = f.cid();
    const Sender sender = SenderOf(session_id);
    if (sender.client) {
      // The lines of a room with a password, or of a private room, are for those who are in it
      // (or were let in and are coming back).
      const Place place = PlaceIn(cid, sender.uid, true);
      // An unknown room passes here and then gets nothing, because cOutChatHistorySet sends
      // nothing for it. An open public room passes for everyone. A private room without a password
      // still needs the user to be in it or on its channel.
      if (place.title && (place.guarded || !place.is_public) && !place.inside) {
        Log("Security: ChatHistoryGet from " + directory_.cGetUserIdentity(sender.uid) + " (" + PrivateText(sender.uid) +
            ") is not in the chat room " + place.title.value_or("") + " and was dropped.");
        return;
      }
    }
    cOutChatHistorySet(cid, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInChatHistoryGet");
  }
}

bool ChatRooms::cInChatTitleSet(TaggedRecord& record, const std::string& session_id) {
  const auto refused = [](const std::optional<std::string>& title) {
    // The refusal text handed to TellRefused. A nullopt title means the room was closed before the
    // refusal was told.
    return title ? "The chat room " + *title + " was not renamed: only its owner or a moderator may rename it."
                 : std::string("The chat room was not renamed: the chat room is closed.");
  };
  return SetRoomField(record, session_id, {"ChatTitle", "cInChatTitleSet", "Title", &ChatFields::title, refused},
                      [](TChat& room, const std::string& title) {
                        // The log line carries both names, such as "Lobby has changed to Hall". It
                        // is built before the title is overwritten.
                        std::string line = room.Title + " has changed to " + title;
                        room.Title = title;
                        return line;
                      });
}

// The steps run in this order: read, check the named UIDs, check the right to change the room,
// change it under the lock, then log and write the column without the lock. An unknown room counts
// as done (true) without a change. False means the record was refused or could not be read.
bool ChatRooms::SetRoomField(TaggedRecord& record, const std::string& session_id, const RoomFieldSet& set,
                             const std::function<std::string(TChat&, const std::string&)>& change) {
  try {
    ChatFields f;
    if (!ReadRecord(record, 0, f, set.routine)) return false;
    const Sender sender = SenderOf(session_id);
    if (!NamesSender(sender, f.uids, set.what)) return false;
    if (!MayChangeRooms(sender, f.cids, set.what)) {
      // Only clients are told why. Other senders cannot reach this branch, because MayChangeRooms
      // passes them.
      if (sender.client) TellRefused(set, f.cid(), session_id);
      return false;
    }
    const std::string cid = f.cid();
    // A member pointer picks the ChatFields field named by `set`, such as the title or the
    // password.
    const std::string& value = f.*set.value;
    std::string line;
    {
      auto lock = LockChats();
      TChat* room = cSearchChat(cid);
      // A room closed between the checks and this point counts as done.
      if (room == nullptr) return true;
      line = change(*room, value);
    }
    Log(line);
    const store::Field field{set.column, value};
    // Update only, under the column the set names. A room without a row keeps its change in memory
    // only.
    WriteRow(cid, {&field, 1}, false, set.routine);
    return true;
  } catch (const std::exception& e) {
    LogException(e.what(), set.routine);
    return false;
  }
}

void ChatRooms::TellRefused(const RoomFieldSet& set, const std::string& cid, const std::string& session_id) {
  // Without a room id or a refusal text there is nothing to tell.
  if (cid.empty() || !set.refused) return;
  // The title is looked up again, because the room may have closed since the check.
  const std::optional<std::string> title = TitleOf(cid);
  ctx_.handlers().logon->cOutUserMsg(set.refused(title), session_id);
  // The client showed its change as made: it hears how the room stands, or that it is gone.
  if (title) cOutChatRoomState(cid, session_id);
  else cOutChatClosed(cid, session_id);
}

bool ChatRooms::cInChatKeys(TaggedRecord& record, const std::string& session_id) {
  try {
    ChatFields f;
    // The only handler that reads a text tag, kLineText.
    if (!ReadRecord(record, tag::kLineText, f, "cInChatKeys")) return false;
    const Sender sender = SenderOf(session_id);
    if (!NamesSender(sender, f.uids, "ChatKeys")) return false;
    const std::string uid = f.uid();
    if (!InEveryRoom(sender, f.cids, uid, session_id)) return false;
    // The line is stamped with the server's Now and goes into the last named room's history only.
    // An unknown UID adds no line, yet the record still counts as taken.
    if (const auto identity = KnownIdentity(uid)) cAddChatKeys(f.cid(), uid, *identity, Now(), f.text);
    return true;
  } catch (const std::exception& e) {
    LogException(e.what(), "cInChatKeys");
    return false;
  }
}

bool ChatRooms::cInChatUserAdd(TaggedRecord& record, const std::string& session_id) {
  try {
    ChatFields f;
    if (!ReadRecord(record, 0, f, "cInChatUserAdd")) return false;
    const Sender sender = SenderOf(session_id);
    if (!NamesSender(sender, f.uids, "ChatUserSet")) return false;
    const std::string cid = f.cid();
    const std::string uid = f.uid();
    // Taken from outside, the announcement would make a member, whom the room's channel then
    // takes without the password.
    if (!InEveryRoom(sender, f.cids, uid, session_id)) return false;
    const std::optional<std::string> title = TitleOf(cid);
    // An unknown room returns true without recording a member.
    if (!title) return true;
    // Members already in the room answer every roll call with this record: only a join counts.
    if (!cAddChatUser(cid, uid)) return true;
    // The joiner is not left out: left out of its own count it keeps whichever count the joins
    // before it brought. The pipe the join came from is: its server counted the join itself.
    cOutChatRoomCountSet(cid, session_id, true);
    // An unknown UID gets no log line and no table write, but the count and console update still
    // go out.
    if (const auto identity = KnownIdentity(uid)) {
      Log(*identity + " joined the chat room " + *title);
      WriteUsers(cid);
    }
    RoomsChanged();
    return true;
  } catch (const std::exception& e) {
    LogException(e.what(), "cInChatUserAdd");
    return false;
  }
}

bool ChatRooms::cInChatUserLeave(TaggedRecord& record, const std::string& session_id) {
  try {
    ChatFields f;
    if (!ReadRecord(record, 0, f, "cInChatUserLeave")) return false;
    const Sender sender = SenderOf(session_id);
    if (!NamesSender(sender, f.uids, "ChatUserLeave")) return false;
    {
      // Who leaves of their own accord comes back as anyone else does.
      auto lock = LockChats();
      // Clearing Admitted first means the leave cannot be undone by returning later without
      // passing the password again.
      if (TChat* room = cSearchChat(f.cid())) room->Admitted.erase(f.uid());
    }
    // Runs even for unknown rooms; cChatUserLeave then returns at once.
    cChatUserLeave(f.cid(), f.uid(), session_id);
    return true;
  } catch (const std::exception& e) {
    LogException(e.what(), "cInChatUserLeave");
    return false;
  }
}

void ChatRooms::cChatUserLeave(const std::string& cid, const std::string& uid, const std::string& session_id) {
  try {
    // An unknown room does nothing. The sender gets the new count only when the leaver's identity
    // is known.
    const std::optional<std::string> title = TitleOf(cid);
    if (!title) return;
    cDeleteChatUser(cid, uid);
    if (const auto identity = KnownIdentity(uid)) {
      Log(*identity + " left the chat room " + *title);
      WriteUsers(cid);
      // The leaver is told too: it keeps listing a public room, and no later count may reach it
      // before the next change.
      cOutChatRoomCountSet(cid, session_id, true);
    }
    RoomsChanged();
  } catch (const std::exception& e) {
    LogException(e.what(), "cChatUserLeave");
  }
}

void ChatRooms::cInChatLeave(TaggedRecord& record) {
  try {
    ChatFields f;
    if (!ReadRecord(record, 0, f, "cInChatLeave")) return;
    // Reads only the room id and closes that room through cChatLeave.
    cChatLeave(f.cid());
  } catch (const std::exception& e) {
    LogException(e.what(), "cInChatLeave");
  }
}

void ChatRooms::cChatLeave(const std::string& cid) {
  try {
    const std::optional<std::string> title = TitleOf(cid);
    if (!title) return;
    Log(*title + " chat room is closed.");
    // The row goes first. The chats lock is taken only after the table work, and the room leaves
    // memory last.
    DeleteRow(cid);
    auto lock = LockChats();
    cDeleteChat(cid);
  } catch (const std::exception& e) {
    LogException(e.what(), "cChatLeave");
  }
}

void ChatRooms::cInChatRoomSet(TaggedRecord& record, const std::string& session_id) {
  try {
    const Sender sender = SenderOf(session_id);
    // The walk reads a copy: the record itself is echoed once per room on the way.
    const Bytes bytes = record.bytes();
    // One RoomFields carries over from room to room. Only the owner copies are cleared after each
    // kRoomEnd, so a later room that leaves a field out keeps the previous room's value.
    RoomFields room;
    bool ended = false;
    const bool complete = WalkPairs(bytes, [&](std::int32_t t, ByteView value, ByteView) {
      switch (t) {
        case tag::kCID: room.cid = std::string(value); break;
        case tag::kTitle: room.title = std::string(value); break;
        case tag::kOwner:
          room.owner = std::string(value);
          // Every kOwner copy is kept, so cUpdateChatRoom can check each copy against the sender.
          room.owners.push_back(room.owner);
          break;
        case tag::kPublic: room.is_public = AsBoolean(value); break;
        case tag::kRoomEnd:
          ended = true;
          // Each kRoomEnd applies the room read so far, in the middle of the walk.
          cUpdateChatRoom(room, record, session_id, sender);
          room.owners.clear();
          break;
        default: break;
      }
    });
    if (!complete) {
      LogException(kReadPastEndText, "cInChatRoomSet");
      return;
    }
    // A record without any kRoomEnd is applied once, after the walk, with the last value of each
    // field.
    if (!ended) cUpdateChatRoom(room, record, session_id, sender);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInChatRoomSet");
  }
}

void ChatRooms::cUpdateChatRoom(const RoomFields& room, TaggedRecord& record, const std::string& session_id,
                                const Sender& sender) {
  try {
    // A room without an id is ignored.
    if (room.cid.empty()) return;
    if (sender.client) {
      bool exists = false;
      bool changes = false;
      {
        auto lock = LockChats();
        if (const TChat* known = cSearchChat(room.cid)) {
          exists = true;
          // A change is any difference in title or public flag, or an owner copy that differs from
          // the stored owner. An unchanged re-announcement counts as no change.
          changes = known->Title != room.title || known->Public != room.is_public ||
                    std::any_of(room.owners.begin(), room.owners.end(),
                                [&](const std::string& owner) { return !SameText(known->Owner, owner); }) ||
                    !SameText(known->Owner, room.owner);
        }
      }
      // A new room belongs to whoever makes it; an existing one changes only by its owner or
      // a moderator (re-announcing it unchanged, as adding people does, is open to anyone).
      // Every copy of the owner counts: receivers may read another copy than this server.
      const std::vector<std::string> owners = room.owners.empty() ? std::vector<std::string>{room.owner} : room.owners;
      if (!exists && !NamesSender(sender, owners, "ChatRoomSet")) return;
      if (exists && changes && !MayChangeRoom(sender, room.cid, "ChatRoomSet")) return;
    }

    bool existed = false;
    bool was_public = false;
    {
      auto lock = LockChats();
      TChat* found = cSearchChat(room.cid);
      if (found != nullptr) {
        existed = true;
        was_public = found->Public;
      }
      // Creates the room when it is missing, so existing users, moderators and history stay as
      // they are on an update.
      TChat& chat = found != nullptr ? *found : cAddChat(room.cid);
      chat.CID = room.cid;
      chat.Title = room.title;
      chat.Owner = room.owner;
      chat.Public = room.is_public;
    }

    const std::vector<store::Field> fields{
        {"CID", room.cid},
        {"Title", room.title},
        {"Owner", room.owner},
        {"Public", room.is_public},
        {"Logged", Now()},
        {"Identity", directory_.cGetUserIdentity(room.owner)},
    };
    // Append is set, so a new room also gets its table row.
    WriteRow(room.cid, fields, true, "cUpdateChatRoom");

    const auto to_channel = [&] {
      bool complete = true;
      const auto channel_id = FirstPairValue(record.bytes(), complete);
      // The same channel rules as cOutStreamEchoChat: a truncated record, one without pairs, or an
      // empty id from a client is not echoed.
      if (!complete || !channel_id || (channel_id->empty() && sender.client)) return;
      EchoChat(record, *channel_id, session_id, true);
    };
    const auto to_everyone = [&] { EchoChat(record, "", session_id, true); };
    // New public rooms and public rooms in any state go to everyone. New or still-private rooms go
    // only to their channel. A room going private is still told to everyone once, since that is
    // where it was listed.
    if (!existed) {
      if (room.is_public) {
        to_everyone();
        Log(room.title + " public chat room added.");
      } else {
        to_channel();
        Log(room.title + " private chat room added.");
      }
    } else if (was_public && !room.is_public) {
      to_everyone();
      Log(room.title + " public chat room going private.");
    } else if (!was_public && room.is_public) {
      // cJoinEcho is called on the room's channel before the record goes to everyone.
      channels_.cJoinEcho(room.cid);
      to_everyone();
      Log(room.title + " private chat room going public.");
    } else if (room.is_public) {
      to_everyone();
    } else {
      to_channel();
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cUpdateChatRoom");
  }
}

bool ChatRooms::cInChatRoomPasswordSet(TaggedRecord& record, const std::string& session_id) {
  const auto refused = [](const std::optional<std::string>& title) {
    return title ? "The password of the chat room " + *title +
                       " was not changed: only its owner or a moderator may change it."
                 : std::string("The password of the chat room was not changed: the chat room is closed.");
  };
  return SetRoomField(record, session_id,
                      {"ChatPasswordSet", "cInChatRoomPasswordSet", "Password", &ChatFields::password, refused},
                      [](TChat& room, const std::string& password) {
                        // Admitted is kept, so those already let in still come back without the
                        // new password.
                        room.Password = password;
                        // Approvals under the old password no longer count.
                        room.Approved.clear();
                        // The log line never carries the password itself.
                        return room.Title + " has been assigned a password.";
                      });
}

void ChatRooms::cInChatJoinPasswordRequest(TaggedRecord& record, const std::string& session_id) {
  try {
    ChatFields f;
    if (!ReadRecord(record, 0, f, "cInChatJoinPasswordRequest")) return;
    const Sender sender = SenderOf(session_id);
    if (!NamesSender(sender, f.uids, "ChatJoinPasswordRequest")) return;
    const std::string cid = f.cid();
    const std::string uid = f.uid();
    std::optional<std::string> title;
    bool match = false;
    {
      auto lock = LockChats();
      if (TChat* room = cSearchChat(cid)) {
        title = room->Title;
        // Exactly as stored, letter case included.
        match = room->Password == f.password;
        // A match is stored as an approval for this UID, which the next join request uses up.
        if (match) room->Approved.insert(uid);
      }
    }
    if (!title) {
      // A client would wait for an answer to its join for ever.
      if (sender.client && !cid.empty()) cOutChatClosed(cid, session_id);
      return;
    }
    if (!match) {
      // A wrong password gets the generic denial and leaves Approved unchanged.
      Deny(uid, *title, session_id);
      return;
    }
    cOutChatJoinPasswordApproved(cid, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInChatJoinPasswordRequest");
  }
}

void ChatRooms::cInChatJoinUserRequest(TaggedRecord& record, const std::string& session_id) {
  try {
    ChatFields f;
    if (!ReadRecord(record, 0, f, "cInChatJoinUserRequest")) return;
    const Sender sender = SenderOf(session_id);
    if (!NamesSender(sender, f.uids, "ChatJoinUserRequest")) return;
    const std::string cid = f.cid();
    const std::string uid = f.uid();
    std::optional<std::string> title;
    bool allowed = false;
    {
      auto lock = LockChats();
      if (TChat* room = cSearchChat(cid)) {
        title = room->Title;
        // A room with a password takes its owner, anyone it let in before (coming back after a
        // link drop or a restart), or a user whose password was just approved (the approval is
        // used up here).
        allowed = !sender.client || room->Password.empty() || SameText(room->Owner, uid) ||
                  room->Admitted.contains(uid) || room->Approved.erase(uid) > 0;
      }
    }
    if (!title) {
      if (sender.client && !cid.empty()) cOutChatClosed(cid, session_id);
      return;
    }
    if (!allowed) {
      DenyJoin(uid, cid, *title, session_id);
      return;
    }
    // The user joins the room's channel before the approval is sent, so the client is on the
    // channel by the time it hears of the approval.
    channels_.cJoinUserToChannel(uid, cid);
    cOutChatJoinUserApproved(cid, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cInChatJoinUserRequest");
  }
}

// Checks and side effects for records that are passed on. False drops the record; true lets the
// caller go on with it.
bool ChatRooms::cInChatRelay(TaggedRecord& record, std::int32_t number, const std::string& session_id) {
  try {
    ChatFields f;
    if (!ReadRecord(record, 0, f, "cInChatRelay")) return false;
    const Sender sender = SenderOf(session_id);
    const std::string_view name = RecordName(number);
    switch (number) {
      case msg::kChatKey:
      case msg::kChatUserListening:
      case msg::kChatUserWindowShow:
        // These only have to name their sender.
        if (!NamesSender(sender, f.uids, name)) return false;
        return true;
      case msg::kChatUsersAnnounce: {
        // A roll call makes every member answer (and so be counted and named): only those in
        // a room with a password may call it.
        if (!sender.client) return true;
        // The channel it goes to counts as much as the room it names.
        std::vector<std::string> rooms = f.cids;
        bool complete = true;
        if (const auto channel_id = FirstPairValue(record.bytes(), complete); complete && channel_id) {
          rooms.emplace_back(*channel_id);
        }
        for (const std::string& cid : rooms) {
          // Admitted does not count here (returning is false): a user who is only allowed back,
          // but not present, cannot call the roll.
          const Place place = PlaceIn(cid, sender.uid, false);
          if (place.guarded && !place.inside) {
            Log("Security: ChatUsersAnnounce from " + directory_.cGetUserIdentity(sender.uid) + " (" +
                PrivateText(sender.uid) + ") is not in the chat room " + place.title.value_or("") + " and was dropped.");
            return false;
          }
        }
        return true;
      }
      case msg::kChatUserModerator:
      case msg::kChatUserParticipants:
      case msg::kChatUserExpel: {
        // These name the member they act on, and only a moderator may act.
        if (!MayChangeRooms(sender, f.cids, name)) return false;
        if (number == msg::kChatUserModerator && !f.uids.empty()) {
          auto lock = LockChats();
          if (TChat* room = cSearchChat(f.cid())) {
            // Sets or clears the flag for the last named member of the last named room. An unknown
            // room is skipped.
            if (f.moderator) room->Moderators.insert(f.uid());
            else if (const auto it = room->Moderators.find(f.uid()); it != room->Moderators.end()) room->Moderators.erase(it);
          }
        }
        if (number == msg::kChatUserExpel && !f.uids.empty()) {
          // Who was expelled needs the password again.
          {
            auto lock = LockChats();
            // Only Admitted changes here; Users is left as it is.
            if (TChat* room = cSearchChat(f.cid())) room->Admitted.erase(f.uid());
          }
          // Writes the changed Admitted set to the room's row.
          WriteUsers(f.cid());
        }
        return true;
      }
      default: return true;
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cInChatRelay");
    return false;
  }
}

void ChatRooms::cLeaveUserChats(const std::string& uid, const std::string& session_id) {
  try {
    for (const std::string& cid : cGetChatsAll()) {
      bool is_public = false;
      {
        auto lock = LockChats();
        TChat* room = cSearchChat(cid);
        if (room == nullptr) continue;
        is_public = room->Public;
        // Approvals end with the link, whether or not the user was in the room.
        if (const auto it = room->Approved.find(uid); it != room->Approved.end()) room->Approved.erase(it);
      }
      if (cIsChatUser(cid, uid)) {
        // The member stays admitted: a link that went is no leave.
        cChatUserLeave(cid, uid, session_id);
        cOutChatUserLeave(cid, uid, session_id);
      }
      // Also a private room the user was not in: nobody is left to close it otherwise. A room
      // with a password waits for those it let in, whose links went, to come back.
      if (!is_public && cChatUsersCount(cid) == 0 && !AwaitsMembers(cid)) cChatLeave(cid);
    }
  } catch (const std::exception& e) {
    LogException(e.what(), "cLeaveUserChats");
  }
}

// ---- senders ----

void ChatRooms::cOutChatRoomSet(const std::string& session_id, bool public_rooms) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(msg::kChatRoomSet);
    // The first pair is the channel id that a receiver's FirstPairValue reads. Empty, it names no
    // single channel.
    out.AddString(tag::kChannelID, "");
    std::size_t rooms = 0;
    {
      auto lock = LockChats();
      for (const auto& [cid, room] : chats_) {
        if (room.Public != public_rooms) continue;
        out.AddString(tag::kCID, room.CID)
            .AddString(tag::kTitle, room.Title)
            .AddString(tag::kOwner, room.Owner)
            .AddInteger(tag::kUserCount, static_cast<std::int32_t>(room.Users.size()))
            .AddBoolean(tag::kPublic, room.Public)
            .AddBoolean(tag::kHasPassword, !room.Password.empty())
            .AddInteger(tag::kRoomEnd, 0);
        ++rooms;
      }
    }
    // Nothing is sent when no room has the asked public flag.
    if (rooms == 0) return;
    const int kind = ctx_.sessions().cGetSessionType(session_id);
    // The "Pipe:" log lines are written only for pipe sessions, before and after the send.
    const bool pipe = kind == kSessionIncomingPipe || kind == kSessionOutgoingPipe;
    const std::string name = pipe ? ctx_.sessions().cGetSessionName(session_id) : std::string{};
    if (pipe) Log(name + " Pipe: Sending chat rooms.");
    Send(out, session_id);
    if (pipe) Log(name + " Pipe: Sending chat rooms complete.");
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutChatRoomSet");
  }
}

void ChatRooms::cOutChatHistorySet(const std::string& cid, const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(msg::kChatHistorySet);
    {
      auto lock = LockChats();
      const TChat* room = cSearchChat(cid);
      if (room == nullptr) return;
      for (const TChatContent& line : room->History) {
        // The room id is repeated with every line. An empty history still sends the record, with
        // no pairs.
        out.AddString(tag::kCID, room->CID)
            .AddString(tag::kUID, line.UID)
            .AddString(tag::kIdentity, line.Identity)
            .AddString(tag::kText, line.Text)
            .AddDateTime(tag::kLogged, line.Logged);
      }
    }
    Send(out, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutChatHistorySet");
  }
}

void ChatRooms::cOutChatRoomCountSet(const std::string& cid, const std::string& session_id, bool to_sender) {
  try {
    std::int32_t count = 0;
    bool is_public = false;
    {
      auto lock = LockChats();
      const TChat* room = cSearchChat(cid);
      if (room == nullptr) return;
      count = static_cast<std::int32_t>(room->Users.size());
      is_public = room->Public;
    }
    TaggedRecord out = TaggedRecord::WithMessage(msg::kChatCountSet);
    out.AddString(tag::kChannelID, cid).AddString(tag::kCID, cid).AddInteger(tag::kUserCount, count);
    out.Seek(kNumberItem);
    // A public room's count goes to everyone, with the sender left out unless to_sender is set. A
    // private room's count goes to its channel, with nobody left out.
    if (is_public) EchoChat(out, "", session_id, !to_sender);
    else EchoChat(out, cid, session_id, false);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutChatRoomCountSet");
  }
}

void ChatRooms::cOutChatUserLeave(const std::string& cid, const std::string& uid, const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(msg::kChatUserLeave);
    out.AddString(tag::kChannelID, cid).AddString(tag::kCID, cid).AddString(tag::kUID, uid);
    out.Seek(kNumberItem);
    // Goes to the room's channel with nobody left out, so the sending session gets it too.
    EchoChat(out, cid, session_id, false);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutChatUserLeave");
  }
}

void ChatRooms::cOutChatLeave(const std::string& cid, bool close_all, const std::string& session_id) {
  try {
    bool is_public = false;
    {
      auto lock = LockChats();
      const TChat* room = cSearchChat(cid);
      // An unknown room counts as private, so the leave goes to a channel of that id.
      is_public = room != nullptr && room->Public;
    }
    TaggedRecord out = TaggedRecord::WithMessage(msg::kChatLeave);
    out.AddString(tag::kChannelID, cid).AddString(tag::kCID, cid).AddBoolean(tag::kCloseAll, close_all);
    out.Seek(kNumberItem);
    // A public room's leave goes to everyone but the sender's current session.
    if (is_public) EchoChat(out, "", session_id, true);
    else EchoChat(out, cid, session_id, false);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutChatLeave");
  }
}

void ChatRooms::cOutChatJoinPasswordApproved(const std::string& cid, const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(msg::kChatJoinPasswordApproved);
    out.AddString(tag::kCID, cid);
    Send(out, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutChatJoinPasswordApproved");
  }
}

void ChatRooms::cOutChatClosed(const std::string& cid, const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(msg::kChatLeave);
    // The same record as cOutChatLeave with CloseAll set, but sent only to the one session that is
    // waiting.
    out.AddString(tag::kChannelID, cid).AddString(tag::kCID, cid).AddBoolean(tag::kCloseAll, true);
    Send(out, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutChatClosed");
  }
}

void ChatRooms::cOutChatRoomState(const std::string& cid, const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(msg::kChatRoomSet);
    out.AddString(tag::kChannelID, "");
    std::string owner;
    {
      auto lock = LockChats();
      const TChat* room = cSearchChat(cid);
      if (room == nullptr) return;
      owner = room->Owner;
      // The same layout as one room of cOutChatRoomSet, plus the owner's identity, which is looked
      // up after the lock is released.
      out.AddString(tag::kCID, room->CID).AddString(tag::kTitle, room->Title).AddString(tag::kOwner, room->Owner);
      out.AddInteger(tag::kUserCount, static_cast<std::int32_t>(room->Users.size()))
          .AddBoolean(tag::kPublic, room->Public)
          .AddBoolean(tag::kHasPassword, !room->Password.empty());
    }
    out.AddString(tag::kIdentity, directory_.cGetUserIdentity(owner)).AddInteger(tag::kRoomEnd, 0);
    Send(out, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutChatRoomState");
  }
}

void ChatRooms::cOutChatJoinUserApproved(const std::string& cid, const std::string& session_id) {
  try {
    TaggedRecord out = TaggedRecord::WithMessage(msg::kChatJoinUserApproved);
    out.AddString(tag::kCID, cid);
    Send(out, session_id);
  } catch (const std::exception& e) {
    LogException(e.what(), "cOutChatJoinUserApproved");
  }
}

// ---- composition ----

void InstallChatRooms(ServerLife& life) {
  // The chat rooms need the concrete Channels. Without them this logs one line and installs
  // nothing.
  auto* channels = dynamic_cast<Channels*>(life.ctx().handlers().channels);
  if (channels == nullptr) {
    life.ctx().log().cWriteLog(ExceptionText("The channels are not installed", "InstallChatRooms"));
    return;
  }
  auto chats = std::make_shared<ChatRooms>(life.ctx(), life.directory(), *channels, life.settings(), life.tables());
  auto tasks = std::make_shared<ChatTasks>(*chats, life.tasks());
  // The handler pointer stays valid because `life` keeps both shared objects from here on.
  life.ctx().handlers().chats = chats.get();
  life.SetTasks(*tasks);
  life.Own(chats);
  life.Own(tasks);
}

}  // namespace tavrel::server
