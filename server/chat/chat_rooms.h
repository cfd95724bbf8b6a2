#pragma once
// The chat rooms of the server's users: each room's title, owner, public flag, password, members
// and a bounded history of its lines, kept in TDChat across restarts. Answers the room list and
// a room's history, checks room passwords and admits members, and routes the chat records to the
// room's channel or, for public rooms, to every user. Room changes are accepted from a client
// only when they come from the room's owner or a moderator, and a record that names a member
// must name the user of the session that sent it.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/record_codec.h"
#include "server/base/handlers.h"
#include "server/life/directory.h"
#include "server/life/life_cycle.h"

namespace tavrel::store {
class ServerTables;
class SettingsTable;
struct ChatRow;
struct Field;
}  // namespace tavrel::store

namespace tavrel::server {

class Channels;
class ServerContext;

// The chat records of the client link.
namespace chat_msg {
inline constexpr std::int32_t kChatTitle = 901, kChatKeys = 902, kChatKey = 903, kChatUserSet = 904,
                              kChatWindowShow = 905, kChatUsersAnnounce = 906, kChatUserListening = 907,
                              kChatUserWindowShow = 908, kChatUserModerator = 909, kChatUserParticipants = 910,
                              kChatUserExpel = 911, kChatLeave = 912, kChatRoomGet = 913, kChatRoomSet = 914,
                              kChatUserLeave = 916, kChatHistoryGet = 917, kChatHistorySet = 918,
                              kChatCountSet = 919, kChatRoomDelete = 920, kChatPasswordSet = 921,
                              kChatJoinPasswordRequest = 922, kChatJoinPasswordApproved = 923,
                              kChatJoinUserRequest = 925, kChatJoinUserApproved = 926;
}
namespace chat_tag {
inline constexpr std::int32_t kChannelID = 9, kRoomEnd = 15, kLineText = 101, kText = 103, kCID = 105,
                              kTitle = 106, kOwner = 107, kIdentity = 108, kUID = 109, kModerator = 111,
                              kLogged = 115, kUserCount = 116, kPublic = 117, kRoomPassword = 118,
                              kHasPassword = 119, kCloseAll = 121;
}

// What clients other than the room's own server see in place of a room password.
inline constexpr char kHiddenRoomPassword[] = "********";

struct TChatContent {
  std::string UID;       // speaker
  std::string Identity;  // the speaker's identity when the line arrived
  std::string Text;
  double Logged = 0;  // the server's time when the line arrived
};

struct TChat {
  std::string CID;
  std::string Owner;
  std::string Title;
  std::string Password;  // as received; empty = none
  bool Public = false;
  TextSet Users;
  std::deque<TChatContent> History;  // arrival order
  // Kept in memory only: members made moderators by the owner or a moderator, and the users
  // whose password join was approved and who have not joined with it yet.
  TextSet Moderators;
  TextSet Approved;
  // Everyone let in who has not left of their own accord (nor been expelled): whose link went,
  // also across a restart, takes their place again without the password. Kept in the row.
  TextSet Admitted;
};

// The pairs of a chat record that the handlers read (chat_rooms.cpp).
struct ChatFields;

class ChatRooms final : public ChatHandlers {
 public:
  // `now` gives the date-time (days since 30 December 1899); the clock when empty.
  ChatRooms(ServerContext& ctx, Directory& directory, Channels& channels, store::SettingsTable& settings,
            store::ServerTables& tables, std::function<double()> now = {});
  ChatRooms(const ChatRooms&) = delete;
  ChatRooms& operator=(const ChatRooms&) = delete;

  // The room list. The caller holds the chats lock for these three; a room is valid while it
  // is held.
  [[nodiscard]] std::unique_lock<std::mutex> LockChats() { return std::unique_lock(chats_lock_); }
  TChat* cSearchChat(std::string_view cid);
  // Finds the room, or inserts one with empty texts, Public false and no members or lines.
  TChat& cAddChat(std::string_view cid);
  void cDeleteChat(std::string_view cid);

  // These take the chats lock themselves.
  std::vector<std::string> cGetChatsAll();
  // True when the member was not in the room yet.
  bool cAddChatUser(const std::string& cid, const std::string& uid);
  void cDeleteChatUser(const std::string& cid, const std::string& uid);
  bool cIsChatUser(const std::string& cid, const std::string& uid);
  std::int32_t cChatUsersCount(const std::string& cid);
  // A room with a password that still has members to take back (let in, away now).
  bool AwaitsMembers(const std::string& cid);
  // A copy of the room; none for an unknown room.
  std::optional<TChat> cGetChat(const std::string& cid);
  // Appends a line to the room's history, keeping at most ChatMemoryBuffer lines.
  void cAddChatKeys(const std::string& cid, const std::string& uid, const std::string& identity, double time,
                    const std::string& text);

  // Start-up: a room for a TDChat row, with every line of its history and no members; those it
  // admitted (and, from older rows, its members) may come back.
  void cRefreshTDChatRow(const store::ChatRow& row);
  // Writes the room's history into its row (nothing when it has none).
  void cSaveTDChatHistory(const std::string& cid);
  void cSaveTDChatHistoryAll();
  // Shutdown: every room.
  void DeInitializeChat();

  // Handlers of the client and pipe links.
  void cInChatRoomGet(TaggedRecord& record, const std::string& session_id) override;
  void cInChatHistoryGet(TaggedRecord& record, const std::string& session_id) override;
  bool cInChatTitleSet(TaggedRecord& record, const std::string& session_id) override;
  bool cInChatKeys(TaggedRecord& record, const std::string& session_id) override;
  bool cInChatUserAdd(TaggedRecord& record, const std::string& session_id) override;
  void cInChatLeave(TaggedRecord& record) override;
  void cInChatRoomSet(TaggedRecord& record, const std::string& session_id) override;
  bool cInChatUserLeave(TaggedRecord& record, const std::string& session_id) override;
  bool cInChatRoomPasswordSet(TaggedRecord& record, const std::string& session_id) override;
  void cInChatJoinPasswordRequest(TaggedRecord& record, const std::string& session_id) override;
  void cInChatJoinUserRequest(TaggedRecord& record, const std::string& session_id) override;
  bool cInChatRelay(TaggedRecord& record, std::int32_t number, const std::string& session_id) override;
  bool cOutStreamEchoChat(TaggedRecord& record, const std::string& session_id, bool room_wide) override;
  bool cIsChatRoomPublic(const TaggedRecord& record) override;
  bool cMayJoinChannel(const std::string& channel_id, const std::string& session_id) override;
  void cLeaveUserChats(const std::string& uid, const std::string& session_id) override;

  // Senders.
  // ChatRoomSet (914) listing every room whose Public flag equals `public_rooms`.
  void cOutChatRoomSet(const std::string& session_id, bool public_rooms);
  void cOutChatHistorySet(const std::string& cid, const std::string& session_id);
  // To the room's members, never back over the pipe `session_id` is; the local member who
  // delivered it is left out unless `to_sender` says otherwise.
  void cOutChatRoomCountSet(const std::string& cid, const std::string& session_id, bool to_sender = false);
  void cOutChatLeave(const std::string& cid, bool close_all, const std::string& session_id);
  // `ChatUserLeave` (916) for a member whose session ended without one: its room's members
  // still list it until they hear that it left.
  void cOutChatUserLeave(const std::string& cid, const std::string& uid, const std::string& session_id);
  void cOutChatJoinPasswordApproved(const std::string& cid, const std::string& session_id);
  // To one client: the room is closed (ChatLeave for everybody), for a request naming a room
  // that is no longer here.
  void cOutChatClosed(const std::string& cid, const std::string& session_id);
  // To one client: the room as it stands (a ChatRoomSet of that room alone).
  void cOutChatRoomState(const std::string& cid, const std::string& session_id);
  void cOutChatJoinUserApproved(const std::string& cid, const std::string& session_id);

  // A member leaves; a room closes (its row goes too).
  void cChatUserLeave(const std::string& cid, const std::string& uid, const std::string& session_id);
  void cChatLeave(const std::string& cid);

 private:
  // The fields of one room of a ChatRoomSet.
  struct RoomFields {
    std::string cid;
    std::string title;
    std::string owner;
    std::vector<std::string> owners;  // every copy given for this room, for the sender check
    bool is_public = false;
  };
  // Who sent a record: for a client session its user, otherwise nobody to check.
  struct Sender {
    bool client = false;
    std::string uid;
  };

  double Now() const;
  std::int32_t Encrypt() const;
  void Log(std::string_view text);
  void LogException(std::string_view message, std::string_view routine);
  Sender SenderOf(const std::string& session_id);
  std::optional<std::string> KnownIdentity(const std::string& uid);
  // False (with a security line) when a client's record names another user than its own.
  bool NamesSender(const Sender& sender, const std::string& uid, std::string_view what);
  // False (with a security line) when a client is neither the room's owner nor a moderator.
  bool MayChangeRoom(const Sender& sender, const std::string& cid, std::string_view what);
  // The same over every id a record carries; a client's record naming no room is refused.
  bool NamesSender(const Sender& sender, std::span<const std::string> uids, std::string_view what);
  bool MayChangeRooms(const Sender& sender, std::span<const std::string> cids, std::string_view what);
  void Deny(const std::string& uid, const std::string& title, const std::string& session_id);
  // A refused join: the same line, and the client is told which room refused it (Msg 201 with
  // the room's id, which the client puts in that room's window).
  void DenyJoin(const std::string& uid, const std::string& cid, const std::string& title,
                const std::string& session_id);
  // Every open console hears the rooms again (a member came or went).
  void RoomsChanged();
  // A room as it stands for one user: its title (none when there is no such room), whether it
  // has a password or is private, and whether the user is in it then: the owner, a member, on the
  // room's channel, or, when `returning` counts, admitted and coming back.
  struct Place {
    std::optional<std::string> title;
    bool guarded = false;
    bool is_public = false;
    bool inside = false;
  };
  Place PlaceIn(const std::string& cid, const std::string& uid, bool returning);
  // For a client's member announcement or line: false (denied) unless its user is in each room
  // with a password that the record names.
  bool InEveryRoom(const Sender& sender, std::span<const std::string> cids, const std::string& uid,
                   const std::string& session_id);
  // The fields of a record; false (logged under `routine`) when an item runs past its end.
  bool ReadRecord(const TaggedRecord& record, std::int32_t text_tag, ChatFields& fields, std::string_view routine);
  // The room's title; none when there is no such room.
  std::optional<std::string> TitleOf(const std::string& cid);
  // One stored field of a room set by a sender who names itself and may change the room:
  // `change` sets it under the lock and gives the line to log; a room that is gone takes nothing.
  struct RoomFieldSet {
    std::string_view what;     // the record's name in security lines
    std::string_view routine;  // the handler's name in exception lines
    std::string_view column;
    std::string ChatFields::*value;
    // What the client whose change was refused is told, by the room's title (none when the
    // room is closed).
    std::function<std::string(const std::optional<std::string>& title)> refused;
  };
  bool SetRoomField(TaggedRecord& record, const std::string& session_id, const RoomFieldSet& set,
                    const std::function<std::string(TChat&, const std::string&)>& change);
  // A client's refused change: the client is told why, and what its room really is.
  void TellRefused(const RoomFieldSet& set, const std::string& cid, const std::string& session_id);
  void cUpdateChatRoom(const RoomFields& room, TaggedRecord& record, const std::string& session_id,
                       const Sender& sender);
  // To the channel, or to every user for an empty id; the origin's own session gets nothing
  // when `leave_out`.
  void EchoChat(TaggedRecord& record, const std::string& channel_id, const std::string& origin, bool leave_out);
  bool Send(const TaggedRecord& record, const std::string& session_id);
  // Writes the fields into the room's row; appends a row when there is none and `append`.
  void WriteRow(const std::string& cid, std::span<const store::Field> fields, bool append, std::string_view routine);
  void WriteUsers(const std::string& cid);
  void DeleteRow(const std::string& cid);

  ServerContext& ctx_;
  Directory& directory_;
  Channels& channels_;
  store::SettingsTable& settings_;
  store::ServerTables& tables_;
  std::function<double()> now_;

  std::mutex chats_lock_;
  std::map<std::string, TChat, NoCaseLess> chats_;
};

// The start-up, shutdown and loading work of the chat rooms, in front of the tasks already
// installed (which get every other call).
class ChatTasks final : public ChainedTasks {
 public:
  ChatTasks(ChatRooms& chats, ServerTasks& next) : ChainedTasks(next), chats_(chats) {}
  void cAddChat(const store::ChatRow& row) override { chats_.cRefreshTDChatRow(row); }
  void cSaveTDChatHistoryAll() override { chats_.cSaveTDChatHistoryAll(); }
  void DeInitializeChat() override { chats_.DeInitializeChat(); }

 private:
  ChatRooms& chats_;
};

// Makes the chat rooms of a starting server and installs them as the chat area; the channels
// must be installed first.
void InstallChatRooms(ServerLife& life);

}  // namespace tavrel::server
