/*
 * Keeps the client's model of chat rooms (each room's members, moderators, participants, window
 * and the lines it has shown) and moves it in and out of tagged records numbered 901 to 925. Every
 * sender builds a record headed by the room's channel and CID and passes it to the link; in server
 * mode Send also feeds the record back through Loopback to the handler that takes the same record
 * from another client, so local state changes by one path. Handlers read a record's tags, update
 * the TChat in rooms_, then the room's window and its row in the rooms pane. After the server link
 * returns, Rejoin asks each open room to take the client back; the approval starts a history fetch
 * and a roll call, each ended by a timer that checks a counter, so a timer from an earlier return
 * does nothing. Closed windows are parked in closed_windows_ and freed on the next turn of the
 * event loop.
 */
#include "client/collab/chat_rooms.h"

#include <QTimer>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "client/core/date_text.h"
#include "client/core/guard.h"
#include "client/core/headless_runtime.h"
#include "protocol/unique_id.h"

namespace tavrel::client {
namespace {

namespace tag {
// Tags of the pairs that follow a record's message number. kRoomEnd closes one room in a 914 that
// lists several, and kLogged carries a line's time, which in a history record also closes that
// line.
constexpr std::int32_t kRoomEnd = 15;
constexpr std::int32_t kChannelID = 9;
constexpr std::int32_t kLineText = 101;
constexpr std::int32_t kText = 103;
constexpr std::int32_t kCID = 105;
constexpr std::int32_t kTitle = 106;
constexpr std::int32_t kOwner = 107;
constexpr std::int32_t kIdentity = 108;
constexpr std::int32_t kUID = 109;
constexpr std::int32_t kListening = 110;
constexpr std::int32_t kModerator = 111;
constexpr std::int32_t kParticipant = 112;
constexpr std::int32_t kClear = 113;
constexpr std::int32_t kShowAtOnce = 114;
constexpr std::int32_t kLogged = 115;
constexpr std::int32_t kUserCount = 116;
constexpr std::int32_t kPublic = 117;
constexpr std::int32_t kRoomPassword = 118;
constexpr std::int32_t kHasPassword = 119;
constexpr std::int32_t kCloseAll = 121;
}  // namespace tag

// The text of a text message (201).
constexpr std::int32_t kMsgText = 16;

// What a room window says while the room takes no lines, and why a line was not sent.
constexpr std::string_view kOfflineNotice = "Not connected to the server: lines cannot be sent.";
// Shown on each open room window from Rejoin until the server approves the return;
// cInChatJoinUserApproved clears it with an empty notice.
constexpr std::string_view kRejoiningNotice = "Rejoining the room ...";
constexpr std::string_view kClosedNotice = "This chat room has been closed.";
// Followed by the reason from WhyNoLines, as in "Your line was not sent: Tavrel is not connected
// to the server."
constexpr std::string_view kNotSent = "Your line was not sent: ";
// Members already back answer a roll call at once; one still away comes back as anyone joins.
constexpr int kRollCallMs = 5000;
// The server answers a history request at once; one that never comes holds no line back longer.
constexpr int kCatchUpMs = 15000;
// The lines kept to match a room's history against: more than the server keeps of it.
constexpr std::size_t kSeenLines = 500;
// Written by CatchUpWith above the lines fetched from the history that this client had not shown
// before.
constexpr std::string_view kAwayHeading = "Said while you were away:";
constexpr std::string_view kMissedNotice =
    "Some lines said while you were away are no longer kept by the server and were missed.";
// Written by GiveUpCatchUp when no history came within kCatchUpMs, just before the lines held
// meanwhile are shown.
constexpr std::string_view kNotFetchedNotice = "The lines said while you were away could not be fetched.";

// Identity and time are not compared, so a line heard live and the same line in the server's
// history match even if their times differ.
bool SameLine(const TChatLine& a, const TChatLine& b) {
  return a.Text == b.Text && !CaseLess{}(a.UID, b.UID) && !CaseLess{}(b.UID, a.UID);
}

// Each byte goes to toupper as an unsigned char, so bytes above 127 are never passed as negative
// values; only ASCII letters change.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The earliest "HTTP:", "HTTPS:" or "WWW." from `from`: taking the first kind that occurs
// anywhere would skip an earlier link of another kind.
std::size_t FindLink(const std::string& upper, std::size_t from) {
  std::size_t first = std::string::npos;
  for (const char* kind : {"HTTP:", "HTTPS:", "WWW."}) first = std::min(first, upper.find(kind, from));
  return first;
}

// Reads the record's pairs after its message number: the last value of each tag asked for.
struct Fields {
  // Filled by ReadAll: a tag that appears more than once keeps only its last value, since each
  // pair overwrites the entry.
  std::map<std::int32_t, Bytes> values;
  // An absent tag gives an empty value, so a handler cannot tell a missing CID or UID from an
  // empty one; the lookups that follow then simply find nothing.
  Bytes Get(std::int32_t t) const {
    const auto it = values.find(t);
    return it == values.end() ? Bytes() : it->second;
  }
  bool Has(std::int32_t t) const { return values.contains(t); }
  // False when the tag is absent, when its value is empty, or when its first byte is zero; any
  // other first byte reads as true.
  bool Boolean(std::int32_t t) const { return Has(t) && !Get(t).empty() && Get(t)[0] != 0; }
};

// Each value is copied into its own Bytes, so the Fields stay valid after the callback's view of
// the record is gone.
Fields ReadAll(const TaggedRecord& record) {
  Fields f;
  record.ForEachPair([&](std::int32_t t, ByteView value) {
    f.values[t] = Bytes(value);
    return true;
  });
  return f;
}

}  // namespace

// Two strings are the same to every map and set using this order when neither is less than the
// other. The file tests UIDs for equality with that pair of calls throughout, so "ab12" and "AB12"
// name the same member.
bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) < std::toupper(static_cast<unsigned char>(y));
  });
}

std::vector<ChatRun> cAddTextHyperlinks(std::string_view text, int style) {
  const std::string whole(text);
  const std::string upper = Upper(text);
  std::vector<ChatRun> runs;
  std::size_t hit = FindLink(upper, 0);
  // With no link at all the whole text is one plain run, which also covers empty text.
  if (hit == std::string::npos) {
    runs.push_back({whole, style, false});
    return runs;
  }
  if (hit > 0) runs.push_back({whole.substr(0, hit), style, false});
  while (hit != std::string::npos) {
    // Links end only at a space: a link followed by a comma or a newline takes that character in.
    std::size_t end = whole.find(' ', hit);
    if (end == std::string::npos) end = whole.size();
    runs.push_back({whole.substr(hit, end - hit), style, true});
    // The search for the next link starts at the space that ended this one, so a link is never
    // found inside the previous one.
    const std::size_t next = FindLink(upper, end);
    const std::size_t stop = next == std::string::npos ? whole.size() : next;
    if (stop > end) runs.push_back({whole.substr(end, stop - end), style, false});
    hit = next;
  }
  return runs;
}

// Gives what cOutChatKey sends for the typed text: the first value is the clear flag. It is false
// only when the text is the last text sent plus one more byte, and then only that byte is sent.
// With last "hel" and text "help" it gives {false, "p"}; with "he" after "hel" it gives {true,
// "he"}. A first single character also gives {true, "h"}, because text must be longer than one
// byte.
std::pair<bool, std::string> LiveTypingStep(std::string_view text, std::string_view last) {
  if (text.size() > 1 && !last.empty() && text.substr(0, text.size() - 1) == last)
    return {false, std::string(text.substr(text.size() - 1))};
  return {true, std::string(text)};
}

// Splits only on CR LF pairs: a lone LF stays in the line. Text without CR LF gives one line, an
// empty text gives one empty line, and a trailing CR LF gives an empty last line.
std::vector<std::string> PastedLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", from)) {
    lines.emplace_back(text.substr(from, at - from));
    from = at + 2;
  }
  lines.emplace_back(text.substr(from));
  return lines;
}

// below is the next layer: ServerLinkDown and cOutChatRoomGet do this layer's room work and then
// call on to it.
ChatRooms::ChatRooms(ClientRuntime& runtime, CollaborationServices& below) : ForwardingCollaboration(below), rt_(runtime) {}

ChatRooms::~ChatRooms() {
  // The windows go first: their close paths must find no model to call.
  for (auto& [cid, room] : rooms_) room.Window.reset();
}

// The local user's UID as the runtime holds it; every comparison with it uses CaseLess.
std::string ChatRooms::own_uid() const { return rt_.state().run.OwnUID; }
std::string ChatRooms::own_identity() const { return rt_.helpers().cGetIdentity(); }
bool ChatRooms::server_mode() const { return rt_.state().run.ServerMode; }

// The options read here are check boxes: each is on when its "Checked" value is set.
bool ChatRooms::Option(std::string_view control) { return rt_.settings().GetOptB(control, "Checked"); }

// The room's CID goes in twice, as the channel the record travels on and as the room it names.
// cInChatRoomSet reads an empty channel as the server's own list.
TaggedRecord ChatRooms::RoomRecord(std::int32_t number, std::string_view cid) const {
  TaggedRecord record = TaggedRecord::WithMessage(number);
  record.AddString(tag::kChannelID, cid).AddString(tag::kCID, cid);
  return record;
}

// Returns whether the record counts as said. In peer mode it is always true. In server mode it is
// false while the session is not approved, and then the record is not looped back either.
bool ChatRooms::Send(const TaggedRecord& record) {
  rt_.links().cOutStream(record, {}, rt_.links().link().session_cipher_code);
  if (!server_mode()) return true;
  // What never reached the server reached nobody: it is not heard here either.
  if (!rt_.session().approved()) return false;
  // The server leaves the delivering session out of every chat echo, so in server mode the
  // client hears its own records here, as the looped-back datagram does in peer mode. Its own
  // leave (916) runs from the window's close path instead.
  Loopback(record);
  return true;
}

// An empty result means lines may be sent. Peer mode never blocks a line. The order decides which
// reason is shown: a refused or ended room is named before the missing link, and that before a
// rejoin still under way.
std::string ChatRooms::WhyNoLines(const TChat* room) {
  if (!server_mode()) return {};
  if (room && room->Refused) return "you were denied access to the chat room " + room->Title + ".";
  if (room && room->Ended) return "this chat room has been closed.";
  if (!rt_.session().approved()) return "Tavrel is not connected to the server.";
  if (room && room->Rejoining) return "Tavrel is still rejoining the room.";
  return {};
}

// Runs when the room list is fetched again after the link returned. Catch-ups still waiting are
// given up first, and then each open room that has not ended asks to be taken back.
void ChatRooms::Rejoin() {
  if (!server_mode()) return;
  // Whatever was asked on the link that went is not answered any more.
  const std::deque<std::string> waiting = std::exchange(catching_up_, {});
  for (const std::string& cid : waiting) {
    if (TChat* room = SearchChat(cid); room && room->CatchingUp) GiveUpCatchUp(cid, room->CatchUp);
  }
  // The ids are gathered first, and each room is looked up again before use, so a room gone
  // meanwhile is skipped.
  std::vector<std::string> ids;
  for (const auto& [cid, room] : rooms_) {
    if (room.Window && !room.Ended) ids.push_back(cid);
  }
  const std::string me = own_uid();
  for (const std::string& cid : ids) {
    TChat* room = SearchChat(cid);
    if (!room || !room->Window) continue;
    // The roll call after the rejoin tells who is still here: until they answer, the others are
    // not listed (a line said now would not reach them), though what is known of them is kept.
    room->Recalled.clear();
    for (auto& [uid, member] : room->Users) {
      // The local user stays listed, and stays out of Recalled, since it answers its own roll
      // call.
      if (!CaseLess{}(uid, me) && !CaseLess{}(me, uid)) continue;
      room->Recalled.insert(uid);
      if (member.Node) room->Window->RemoveUserRow(uid);
      member.Node = false;
      member.Typing.clear();
    }
    // Bumping RollCall makes any DropUnanswered timer from an earlier return find a different
    // count and do nothing.
    ++room->RollCall;
    room->Rejoining = true;
    room->Window->ShowRoomNotice(kRejoiningNotice);
    cOutChatJoinUserRequest(cid);
  }
}

// Runs kRollCallMs after the approval of a return. Members still in Recalled have not announced
// themselves, since cChatShowUser removes each one that does, and are dropped with a "has left"
// line. It does nothing if a newer roll call has started or the room is rejoining again.
void ChatRooms::DropUnanswered(const std::string& cid, int call) {
  Guarded(rt_.log(), "cChatRollCall", [&] {
    TChat* room = SearchChat(cid);
    if (!room || room->RollCall != call || room->Rejoining) return;
    const std::vector<std::string> away(room->Recalled.begin(), room->Recalled.end());
    room->Recalled.clear();
    for (const std::string& uid : away) {
      if (const TChatUser* member = SearchChatUser(cid, uid)) System(*room, member->Identity + " has left.");
      DeleteChatUser(cid, uid);
    }
    RefreshPaneRow(*room);
  });
}

// The member ids are copied first because DeleteChatUser erases from room.Users. Each deletion
// also takes the member's row off the window, and the room's channel goes last.
void ChatRooms::ForgetMembers(TChat& room) {
  room.Rejoining = false;
  room.Recalled.clear();
  room.CatchingUp = false;
  room.Held.clear();
  std::vector<std::string> members;
  for (const auto& [uid, member] : room.Users) members.push_back(uid);
  for (const std::string& uid : members) DeleteChatUser(room.CID, uid);
  rt_.links().channels().DeleteChannel(room.CID);
}

// The window is kept, with what was said in it, and is told the room has ended; the room stays in
// rooms_ with Ended set until that window closes.
void ChatRooms::EndRoom(TChat& room) {
  room.Ended = true;
  room.Closed = true;
  RemovePaneRow(room);
  ForgetMembers(room);
  if (!room.Window) return;
  System(room, kClosedNotice);
  room.Window->ShowRoomNotice(kClosedNotice);
  room.Window->EndRoom();
}

// Only the notice changes here: members and pane rows stay as they are until Rejoin runs on the
// return.
void ChatRooms::ServerLinkDown() {
  Guarded(rt_.log(), "ServerLinkDown", [&] {
    for (auto& [cid, room] : rooms_) {
      if (room.Window && !room.Ended) room.Window->ShowRoomNotice(kOfflineNotice);
    }
  });
  below_.ServerLinkDown();
}

// Dispatches a sent record by its message number to the handler that would take it from another
// client, so the local model changes as every other member's does.
void ChatRooms::Loopback(const TaggedRecord& record) {
  TaggedRecord own(record.bytes());
  switch (own.MessageNumber()) {
    case 901: cInChatTitle(own); break;
    case 902: cInChatKeys(own); break;
    case 903: cInChatKey(own); break;
    case 904: cInChatUserSet(own); break;
    case 905: cInChatWindowShow(own); break;
    case 906: cInChatUsersAnnounce(own); break;
    case 907: cInChatUserListening(own); break;
    case 908: cInChatUserWindowShow(own); break;
    case 909: cInChatUserModerator(own); break;
    case 910: cInChatUserParticipants(own); break;
    case 911: cInChatUserExpel(own); break;
    case 912: cInChatLeave(own); break;
    case 914: cInChatRoomSet(own); break;
    case 921: cInChatPasswordSet(own); break;
    default: break;  // 913, 916, 917, 919, 922, 925: the server's, or handled where sent
  }
}

// A room without an open window drops the line.
void ChatRooms::System(TChat& room, std::string_view line) {
  if (room.Window) room.Window->AppendSystem(line);
}

// Destroying the window waits for a zero-delay timer on context_, so a window whose own close path
// called into this model is not freed while that path runs. Each timer clears every window buried
// so far.
void ChatRooms::Bury(std::unique_ptr<ChatWindow> window) {
  closed_windows_.push_back(std::move(window));
  QTimer::singleShot(0, &context_, [this] { closed_windows_.clear(); });
}

// RoomNode tracks whether the pane has a row for the room. It is cleared even when no pane is set.
void ChatRooms::RemovePaneRow(TChat& room) {
  if (room.RoomNode && pane_) pane_->DeleteChatRoom(room.CID);
  room.RoomNode = false;
}

void ChatRooms::RefreshPaneRow(TChat& room) {
  if (room.RoomNode && pane_) pane_->ShowChatRoom(room);
}

// Local model.

TChat* ChatRooms::SearchChat(std::string_view cid) {
  const auto it = rooms_.find(cid);
  return it == rooms_.end() ? nullptr : &it->second;
}

// A room already known keeps its member count: count is applied only when the room is created.
// Every other field is overwritten. So a 914 from another client with count 0 does not reset the
// count of a room this client already lists.
TChat* ChatRooms::AddChat(std::string_view cid, std::string_view title, std::int32_t count, std::string_view owner,
                          std::string_view owner_identity, bool is_public, bool has_password) {
  TChat* room = nullptr;
  Guarded(rt_.log(), "AddChat", [&] {
    auto it = rooms_.find(cid);
    if (it == rooms_.end()) {
      it = rooms_.emplace(std::string(cid), TChat{}).first;
      it->second.UserCount = count;
    }
    room = &it->second;
    room->CID = std::string(cid);
    room->Title = std::string(title);
    room->Owner = std::string(owner);
    room->OwnerIdentity = std::string(owner_identity);
    room->Public = is_public;
    room->HasPassword = has_password;
  });
  return room;
}

void ChatRooms::DeleteChat(std::string_view cid) {
  Guarded(rt_.log(), "DeleteChat", [&] {
    const auto it = rooms_.find(cid);
    if (it == rooms_.end()) return;
    if (it->second.Window) Bury(std::move(it->second.Window));
    rooms_.erase(it);
  });
}

// True only when the uid is newly added. An unknown room or a uid already in the set gives false.
// The participants set below works the same way.
bool ChatRooms::AddChatModerator(std::string_view cid, std::string_view uid) {
  TChat* room = SearchChat(cid);
  return room && room->Moderators.emplace(uid).second;
}
bool ChatRooms::SearchChatModerator(std::string_view cid, std::string_view uid) {
  TChat* room = SearchChat(cid);
  return room && room->Moderators.contains(uid);
}
bool ChatRooms::AddChatParticipants(std::string_view cid, std::string_view uid) {
  TChat* room = SearchChat(cid);
  return room && room->Participants.emplace(uid).second;
}
bool ChatRooms::SearchChatParticipants(std::string_view cid, std::string_view uid) {
  TChat* room = SearchChat(cid);
  return room && room->Participants.contains(uid);
}

// A uid already present returns the existing member unchanged; only a new member gets its UID set.
// Returns null for an unknown room.
TChatUser* ChatRooms::AddChatUser(std::string_view cid, std::string_view uid) {
  TChat* room = SearchChat(cid);
  if (!room) return nullptr;
  auto it = room->Users.find(uid);
  if (it == room->Users.end()) {
    it = room->Users.emplace(std::string(uid), TChatUser{}).first;
    it->second.UID = std::string(uid);
  }
  return &it->second;
}

TChatUser* ChatRooms::SearchChatUser(std::string_view cid, std::string_view uid) {
  TChat* room = SearchChat(cid);
  if (!room) return nullptr;
  const auto it = room->Users.find(uid);
  return it == room->Users.end() ? nullptr : &it->second;
}

// The window row is removed only when the member was listed and the window is open; the member
// leaves the model either way.
void ChatRooms::DeleteChatUser(std::string_view cid, std::string_view uid) {
  Guarded(rt_.log(), "DeleteChatUser", [&] {
    TChat* room = SearchChat(cid);
    if (!room) return;
    const auto it = room->Users.find(uid);
    if (it == room->Users.end()) return;
    if (it->second.Node && room->Window) room->Window->RemoveUserRow(uid);
    room->Users.erase(it);
  });
}

// Members stay in the model: only their rows and typing text go, as when the local window closes.
void ChatRooms::DeleteChatUserNodes(std::string_view cid) {
  TChat* room = SearchChat(cid);
  if (!room) return;
  for (auto& [uid, member] : room->Users) {
    if (member.Node && room->Window) room->Window->RemoveUserRow(uid);
    member.Node = false;
    member.Typing.clear();
  }
}

// Lists a member once. Node stays set, so later announcements do not add the row twice or repeat
// the "has joined" line.
void ChatRooms::cChatShowUser(std::string_view cid, std::string_view uid) {
  Guarded(rt_.log(), "cChatShowUser", [&] {
    TChat* room = SearchChat(cid);
    TChatUser* member = SearchChatUser(cid, uid);
    if (!room || !member || !room->Window || member->Node) return;
    member->Node = true;
    room->Window->AddUserRow(*member);
    // A member listed before the rejoin is back, not new.
    if (const auto recalled = room->Recalled.find(uid); recalled != room->Recalled.end()) {
      room->Recalled.erase(recalled);
      return;
    }
    System(*room, member->Identity + " has joined.");
  });
}

// The image and the notice need a listed member, but the flag is stored either way, so a later row
// shows the right image.
void ChatRooms::cChatUserListening(std::string_view cid, std::string_view uid, bool flag) {
  Guarded(rt_.log(), "cChatUserListening", [&] {
    TChat* room = SearchChat(cid);
    TChatUser* member = SearchChatUser(cid, uid);
    if (!room || !member || !room->Window) return;
    if (member->Node) {
      room->Window->SetUserImage(uid, flag ? kChatImageListening : kChatImagePresent);
      if (flag && !member->Listening) System(*room, member->Identity + " is listening.");
      if (!flag && member->Listening) System(*room, member->Identity + " is no longer listening.");
    }
    member->Listening = flag;
  });
}

// The image changes only for a member who is listed and listening; moderator ranks above
// participant. A notice is written only when a flag changes.
void ChatRooms::cChatUserState(std::string_view cid, std::string_view uid, bool moderator, bool participant) {
  Guarded(rt_.log(), "cChatUserState", [&] {
    TChat* room = SearchChat(cid);
    TChatUser* member = SearchChatUser(cid, uid);
    if (room && member && room->Window) {
      if (member->Node && member->Listening) {
        room->Window->SetUserImage(uid, moderator     ? kChatImageModerator
                                        : participant ? kChatImageParticipant
                                                      : kChatImageListening);
      }
      if (moderator && !member->Moderator) System(*room, member->Identity + " is now moderating.");
      if (!moderator && member->Moderator) System(*room, member->Identity + " is no longer moderating.");
      if (participant && !member->Participant) System(*room, member->Identity + " can now add participants.");
      if (!participant && member->Participant) System(*room, member->Identity + " can no longer add participants.");
      // Both comparisons are false only for equal UIDs (they cannot both be true), so this is true
      // only when the member is the local user.
      if (CaseLess{}(uid, own_uid()) == CaseLess{}(own_uid(), uid)) room->Window->ShowModerator(moderator);
      member->Moderator = moderator;
      member->Participant = participant;
    }
    // The sets are filled even when the room has no window, and nothing here removes from them:
    // losing moderator does not take the uid out of Moderators.
    if (moderator) AddChatModerator(cid, uid);
    if (participant) AddChatParticipants(cid, uid);
  });
}

void ChatRooms::cChatUserParticipants(std::string_view cid, std::string_view uid, bool flag) {
  Guarded(rt_.log(), "cChatUserParticipants", [&] {
    TChat* room = SearchChat(cid);
    TChatUser* member = SearchChatUser(cid, uid);
    if (room && member && room->Window) {
      if (member->Node && member->Listening)
        room->Window->SetUserImage(uid, flag ? kChatImageParticipant : kChatImageListening);
      if (flag && !member->Participant) System(*room, member->Identity + " can now add participants.");
      if (!flag && member->Participant) System(*room, member->Identity + " can no longer add participants.");
      member->Participant = flag;
    }
    if (flag) AddChatParticipants(cid, uid);
  });
}

// 908 names the local user with at once set, which makes its own window open and show. The 906
// then asks every member to announce itself with a 904.
void ChatRooms::cChatJoinRoom(std::string_view cid) {
  Guarded(rt_.log(), "cChatJoinRoom", [&] {
    cOutChatUserWindowShow(cid, own_uid(), true);
    cOutChatUsersAnnounce(cid);
  });
}

// Nothing is recorded for a room without a window. Seen keeps at most kSeenLines lines, oldest
// dropped first, and CatchUpWith matches the history against it.
void ChatRooms::cChatBodyTextAdd(std::string_view cid, std::string_view uid, std::string_view identity,
                                 std::string_view text, double time) {
  Guarded(rt_.log(), "cChatBodyTextAdd", [&] {
    TChat* room = SearchChat(cid);
    if (!room || !room->Window) return;
    room->Seen.push_back({std::string(uid), std::string(identity), std::string(text), time});
    while (room->Seen.size() > kSeenLines) room->Seen.pop_front();
    // Lines from the local user skip the sound and the flash and keep the sent style for both name
    // and text.
    const bool own = !CaseLess{}(uid, own_uid()) && !CaseLess{}(own_uid(), uid);
    int name_style = kStyleSentText;
    int text_style = kStyleSentText;
    if (!own) {
      if (!(DoNotDisturb() && Option("CDisturbNoChatSound"))) PlaySound("EChatMsgSound", Option("CChatMsgContinuous"));
      if (Option("CChatFlash")) room->Window->StartFlash(true);
      name_style = kStyleUserText;
      text_style = kStyleReceiveText;
    }
    // The prefix is "<Ann> ", or "<Ann> [date and time] " with time stamps on, in the sender's
    // name style; the text's runs follow.
    std::string prefix = "<" + std::string(identity) + "> ";
    if (Option("CChatTimeStamp")) {
      prefix = "<" + std::string(identity) + "> [" + LocaleDateTimeText(time).toStdString() + "] ";
    }
    std::vector<ChatRun> runs{{prefix, name_style, false}};
    for (ChatRun& run : cAddTextHyperlinks(text, text_style)) runs.push_back(std::move(run));
    room->Window->AppendChat(runs);
    if (Option("CChatEach")) room->Window->ShowNow();
  });
}

// Senders.

std::string ChatRooms::cOutChatCreate(const RecipientList& objects, std::string_view title) {
  std::string cid;
  Guarded(rt_.log(), "cOutChatCreate", [&] {
    cid = CreateUniqueID();
    rt_.links().channels().cOutJoinSelf(cid);
    rt_.links().channels().cOutJoin(cid, objects);
    cOutChatRoomSet(cid, title, own_uid(), own_identity(), 0, false, false);
    cOutChatWindowShow(cid, false);
    cOutChatUsersAnnounce(cid);
  });
  return cid;
}

void ChatRooms::cOutChatTitle(std::string_view cid, std::string_view title) {
  Guarded(rt_.log(), "cOutChatTitle", [&] {
    TaggedRecord r = RoomRecord(901, cid);
    r.AddString(tag::kUID, own_uid()).AddString(tag::kTitle, title);
    Send(r);
  });
}

// The reason is asked again after a failed Send, since in server mode Send fails while the session
// is unapproved, and WhyNoLines then names that. An unsent line is reported in the room's window
// and the call returns false.
bool ChatRooms::cOutChatKeys(std::string_view cid, std::string_view text) {
  bool said = false;
  Guarded(rt_.log(), "cOutChatKeys", [&] {
    std::string why = WhyNoLines(SearchChat(cid));
    if (why.empty()) {
      TaggedRecord r = RoomRecord(902, cid);
      r.AddString(tag::kUID, own_uid()).AddString(tag::kIdentity, own_identity()).AddString(tag::kLineText, text);
      said = Send(r);
      if (!said) why = WhyNoLines(SearchChat(cid));
    }
    if (!said) {
      if (TChat* room = SearchChat(cid)) System(*room, std::string(kNotSent) + why);
    }
  });
  return said;
}

// When policy disables type-ahead nothing is sent, so other members see no live typing from this
// client.
void ChatRooms::cOutChatKey(std::string_view cid, bool clear, std::string_view text) {
  Guarded(rt_.log(), "EChatChange", [&] {
    if (rt_.state().policy.ChatTypeAheadDisabled) return;
    TaggedRecord r = RoomRecord(903, cid);
    r.AddString(tag::kUID, own_uid()).AddBoolean(tag::kClear, clear).AddString(tag::kLineText, text);
    Send(r);
  });
}

// The local user announces itself with its own identity and flags. The owner always claims
// moderator, whether or not it is in the Moderators set.
void ChatRooms::cOutChatUserAdd(std::string_view cid) {
  Guarded(rt_.log(), "cOutChatUserAdd", [&] {
    TChat* room = SearchChat(cid);
    const std::string me = own_uid();
    TaggedRecord r = RoomRecord(904, cid);
    r.AddString(tag::kUID, me).AddString(tag::kIdentity, own_identity());
    r.AddBoolean(tag::kListening, room && room->Listening);
    const bool owner = room && !CaseLess{}(room->Owner, me) && !CaseLess{}(me, room->Owner);
    r.AddBoolean(tag::kModerator, SearchChatModerator(cid, me) || owner);
    r.AddBoolean(tag::kParticipant, SearchChatParticipants(cid, me));
    Send(r);
  });
}

// at_once set makes the receivers show the window straight away instead of following their
// invitation options.
void ChatRooms::cOutChatWindowShow(std::string_view cid, bool at_once) {
  TaggedRecord r = RoomRecord(905, cid);
  r.AddBoolean(tag::kShowAtOnce, at_once);
  Send(r);
}

void ChatRooms::cOutChatUsersAnnounce(std::string_view cid) { Send(RoomRecord(906, cid)); }

void ChatRooms::cOutChatUserListening(std::string_view cid, bool listening) {
  TaggedRecord r = RoomRecord(907, cid);
  r.AddString(tag::kUID, own_uid()).AddString(tag::kIdentity, own_identity()).AddBoolean(tag::kListening, listening);
  Send(r);
}

void ChatRooms::cOutChatUserWindowShow(std::string_view cid, std::string_view uid, bool at_once) {
  TaggedRecord r = RoomRecord(908, cid);
  r.AddString(tag::kUID, uid).AddBoolean(tag::kShowAtOnce, at_once);
  Send(r);
}

// Only granting is sent from here: the moderator flag in 909 is always true.
void ChatRooms::cOutChatUserModerator(std::string_view cid, std::string_view uid) {
  TaggedRecord r = RoomRecord(909, cid);
  r.AddString(tag::kUID, uid).AddBoolean(tag::kModerator, true);
  Send(r);
}

void ChatRooms::cOutChatUserParticipants(std::string_view cid, std::string_view uid) {
  TaggedRecord r = RoomRecord(910, cid);
  r.AddString(tag::kUID, uid).AddBoolean(tag::kParticipant, true);
  Send(r);
}

void ChatRooms::cOutChatUserExpel(std::string_view cid, std::string_view uid) {
  TaggedRecord r = RoomRecord(911, cid);
  r.AddString(tag::kUID, uid);
  Send(r);
}

// close_all asks every member to close the room; cInChatLeave stores it as Closed.
void ChatRooms::cOutChatLeave(std::string_view cid, bool close_all) {
  TaggedRecord r = RoomRecord(912, cid);
  r.AddBoolean(tag::kCloseAll, close_all);
  Send(r);
}

// count goes out as given; ChatUserDrop and cOutChatCreate pass 0, which AddChat ignores for a
// room already known.
void ChatRooms::cOutChatRoomSet(std::string_view cid, std::string_view title, std::string_view owner,
                                std::string_view owner_identity, std::int32_t count, bool is_public,
                                bool has_password) {
  Guarded(rt_.log(), "cOutChatRoomSet", [&] {
    TaggedRecord r = RoomRecord(914, cid);
    r.AddString(tag::kTitle, title).AddString(tag::kOwner, owner).AddString(tag::kIdentity, owner_identity);
    r.AddInteger(tag::kUserCount, count).AddBoolean(tag::kPublic, is_public);
    // The room's real password flag: a false one would let others believe the room is open.
    r.AddBoolean(tag::kHasPassword, has_password);
    Send(r);
  });
}

void ChatRooms::cOutChatUserLeave(std::string_view cid) {
  TaggedRecord r = RoomRecord(916, cid);
  r.AddString(tag::kUID, own_uid());
  Send(r);
}

// A history request names only the room, without a channel tag; the answer comes back in a record
// that cInChatHistorySet reads.
void ChatRooms::cOutChatHistoryGet(std::string_view cid) {
  TaggedRecord r = TaggedRecord::WithMessage(917);
  r.AddString(tag::kCID, cid);
  Send(r);
}

// The count is the number of members in the local model, and 0 when the room is unknown.
void ChatRooms::cOutChatCountSet(std::string_view cid) {
  TChat* room = SearchChat(cid);
  TaggedRecord r = RoomRecord(919, cid);
  r.AddInteger(tag::kUserCount, room ? static_cast<std::int32_t>(room->Users.size()) : 0);
  Send(r);
}

void ChatRooms::cOutChatPasswordSet(std::string_view cid, std::string_view password) {
  TaggedRecord r = RoomRecord(921, cid);
  r.AddString(tag::kRoomPassword, password);
  Send(r);
}

void ChatRooms::cOutChatJoinPasswordRequest(std::string_view cid, std::string_view password) {
  TaggedRecord r = RoomRecord(922, cid);
  r.AddString(tag::kUID, own_uid()).AddString(tag::kRoomPassword, password);
  Send(r);
}

void ChatRooms::cOutChatJoinUserRequest(std::string_view cid) {
  TaggedRecord r = RoomRecord(925, cid);
  r.AddString(tag::kUID, own_uid());
  Send(r);
}

// The 913 itself goes out through the core's sending layer in front of this one.
void ChatRooms::cOutChatRoomGet() {
  // Rooms are set to rejoin before the list request is passed on below.
  Guarded(rt_.log(), "cOutChatRoomGet", [&] { Rejoin(); });
  below_.cOutChatRoomGet();
}

// Only a moderator or a holder of the participants right may add users, and not to an ended room.
// The dropped users join the channel first, so the room set, window show and announce that follow
// reach them.
void ChatRooms::ChatUserDrop(std::string_view cid, const RecipientList& objects) {
  Guarded(rt_.log(), "ChatUserDrop", [&] {
    const std::string me = own_uid();
    if (!SearchChatModerator(cid, me) && !SearchChatParticipants(cid, me)) return;
    TChat* room = SearchChat(cid);
    if (!room || room->Ended) return;
    rt_.links().channels().cOutJoin(cid, objects);
    cOutChatRoomSet(cid, room->Title, room->Owner, room->OwnerIdentity, 0, room->Public, room->HasPassword);
    cOutChatWindowShow(cid, false);
    cOutChatUsersAnnounce(cid);
  });
}

// Joining is immediate in peer mode: the client joins the channel itself and shows its window. In
// server mode it asks the server, by password when the room has one, and the approval starts the
// join.
void ChatRooms::JoinChatRoom(std::string_view cid, std::string_view password) {
  Guarded(rt_.log(), "JoinChatRoom", [&] {
    TChat* room = SearchChat(cid);
    if (!room) return;
    // A window left from a refused return is only to be read: joining starts afresh.
    if (room->Window && room->Refused) {
      Bury(std::move(room->Window));
      room->Refused = room->Ended = room->Closed = room->WindowCreated = false;
      room->Seen.clear();
    }
    if (room->Window) {
      room->Window->ShowNow();
      return;
    }
    if (!server_mode()) {
      rt_.links().channels().cOutJoinSelf(cid);
      cChatJoinRoom(cid);
    } else if (room->HasPassword) {
      cOutChatJoinPasswordRequest(cid, password);
    } else {
      cOutChatJoinUserRequest(cid);
    }
  });
}

// Opening the window is what marks the local user as listening, both in the model and to the other
// members.
void ChatRooms::WindowShown(std::string_view cid) {
  Guarded(rt_.log(), "FormShow", [&] {
    TChat* room = SearchChat(cid);
    if (!room) return;
    room->Listening = true;
    if (room->Window) room->Window->ShowModerator(room->Moderators.contains(own_uid()));
    cOutChatUserListening(cid, true);
  });
}

// Three outcomes: a refused room that is still listed keeps its row, and only the window goes; an
// ended room is deleted outright; otherwise the client leaves the room.
void ChatRooms::WindowClosed(std::string_view cid) {
  Guarded(rt_.log(), "FormClose", [&] {
    TChat* room = SearchChat(cid);
    if (!room) return;
    if (room->Window) room->Window->StartFlash(false);
    room->WindowCreated = false;
    // The server closed it already, or would not take us back: there is nobody to tell. A
    // room that refused us stays listed, to be joined again.
    if (room->Refused && room->RoomNode) {
      if (room->Window) Bury(std::move(room->Window));
      room->Refused = room->Ended = room->Closed = false;
      room->Seen.clear();
      return;
    }
    if (room->Ended) {
      DeleteChat(cid);
      return;
    }
    DeleteChatUserNodes(cid);
    if (room->Window) Bury(std::move(room->Window));
    const std::string id(cid);
    // The leave record goes before the channel is left, while it can still reach the room.
    cOutChatUserLeave(id);
    // The server does not echo our own leave back: its branch runs here, once.
    if (server_mode()) OwnLeave(id);
    rt_.links().channels().cOutLeave(id, own_uid());
  });
}

// Handlers.

void ChatRooms::cInChatTitle(const TaggedRecord& record) {
  // The sender's name line is written only when the sender is a known member and the window is
  // open; the title and pane row change either way.
  Guarded(rt_.log(), "cInChatTitle", [&] {
    const Fields f = ReadAll(record);
    TChat* room = SearchChat(f.Get(tag::kCID));
    if (!room) return;
    room->Title = f.Get(tag::kTitle);
    if (TChatUser* member = SearchChatUser(room->CID, f.Get(tag::kUID)); member && room->Window)
      System(*room, member->Identity + " has changed the room to \"" + room->Title + "\".");
    RefreshPaneRow(*room);
  });
}

// The time comes from the logged tag when the record carries one, and otherwise is this client's
// clock.
void ChatRooms::cInChatKeys(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatKeys", [&] {
    const Fields f = ReadAll(record);
    const std::string cid = f.Get(tag::kCID);
    const std::string uid = f.Get(tag::kUID);
    const double time = f.Has(tag::kLogged) ? record.cGetDateTime(tag::kLogged) : rt_.now();
    TChat* room = SearchChat(cid);
    TChatUser* member = SearchChatUser(cid, uid);
    if (!room || !member) return;
    // A sent line ends that member's typing, so its typing text is cleared before the line shows.
    member->Typing.clear();
    if (member->Node && room->Window) room->Window->SetUserTyping(uid, "");
    // Back in the room, its history comes first: this line is shown after it, once.
    if (room->CatchingUp) {
      room->Held.push_back({uid, member->Identity, f.Get(tag::kLineText), time});
      return;
    }
    cChatBodyTextAdd(cid, uid, member->Identity, f.Get(tag::kLineText), time);
    const OptionsCache& options = rt_.settings().options();
    // The room is looked up again after the line is shown; the balloon, which points the tray at
    // this room, needs a minimised window still open.
    TChat* still = SearchChat(cid);
    if (!(DoNotDisturb() && Option("CDisturbNoChatBalloons")) && options.BalloonEnable &&
        options.BalloonChatContent && still && still->Window && still->Window->Minimized()) {
      rt_.main_window().ShowBalloon(f.Get(tag::kIdentity) + " says,", f.Get(tag::kLineText),
                                    BalloonIcon::kInformation, options.BalloonSeconds);
      rt_.state().run.Tray = TrayState::kChatWindow;
      rt_.state().run.TrayRoomID = cid;
    }
  });
}

// Typing is shown only for a listed member of a room whose window is open; anything else is
// dropped.
void ChatRooms::cInChatKey(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatKey", [&] {
    const Fields f = ReadAll(record);
    const std::string cid = f.Get(tag::kCID);
    const std::string uid = f.Get(tag::kUID);
    TChat* room = SearchChat(cid);
    TChatUser* member = SearchChatUser(cid, uid);
    if (!room || !member || !member->Node || !room->Window) return;
    if (f.Boolean(tag::kClear)) member->Typing.clear();
    const std::string text = f.Get(tag::kLineText);
    // One character appends; anything else (counted in characters) replaces.
    if (QString::fromStdString(text).size() == 1) member->Typing += text;
    else member->Typing = text;
    room->Window->SetUserTyping(uid, member->Typing);
  });
}

// Announcements for unknown or ended rooms are ignored. Otherwise the member is created or
// updated, and in peer mode the new count is sent to the room. The row is added before the
// listening and state images are set, so those find it.
void ChatRooms::cInChatUserSet(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatUserSet", [&] {
    const Fields f = ReadAll(record);
    const std::string cid = f.Get(tag::kCID);
    const std::string uid = f.Get(tag::kUID);
    if (const TChat* known = SearchChat(cid); !known || known->Ended) return;
    TChatUser* member = AddChatUser(cid, uid);
    if (!member) return;
    member->Identity = f.Get(tag::kIdentity);
    TChat* room = SearchChat(cid);
    if (member->Node && room->Window) room->Window->SetUserCaption(uid, member->Identity);
    if (!server_mode()) cOutChatCountSet(cid);
    cChatShowUser(cid, uid);
    cChatUserListening(cid, uid, f.Boolean(tag::kListening));
    cChatUserState(cid, uid, f.Boolean(tag::kModerator), f.Boolean(tag::kParticipant));
    RefreshPaneRow(*room);
  });
}

// Opens the room's window once; a room with a window already, or no factory, gets none. In server
// mode the history is asked for as the window opens.
void ChatRooms::OpenWindow(std::string_view cid, bool at_once) {
  TChat* room = SearchChat(cid);
  if (!room || room->Window || !factory_) return;
  room->Window = factory_->CreateChatWindow(cid);
  if (!room->Window) return;
  room->WindowCreated = true;
  if (server_mode()) cOutChatHistoryGet(cid);
  cChatWindowShow(*room, at_once);
}

// With at_once the window just shows. Otherwise do-not-disturb with hide set only flashes. Policy
// either leaves the choice to the options (prompt, show, or show inactive and flash) or decides
// itself: confirmation required gives a prompt, otherwise the window shows.
void ChatRooms::cChatWindowShow(TChat& room, bool at_once) {
  ChatWindow& window = *room.Window;
  if (at_once) {
    window.ShowNow();
    return;
  }
  const bool disturb = DoNotDisturb();
  bool flash = false;
  bool shown = false;
  if (disturb && Option("CDisturbHideChat")) {
    flash = true;
  } else {
    bool prompt = false;
    bool show = false;
    bool inactive = false;
    if (rt_.state().policy.ConfirmUseOption[kConfirmChat]) {
      prompt = Option("RChatPrompt");
      show = Option("RChatShow");
      inactive = Option("RChatShowInactive");
    } else {
      prompt = rt_.state().policy.ConfirmRequired[kConfirmChat];
      show = !prompt;
    }
    if (show) {
      window.ShowNow();
      shown = true;
    } else if (inactive) {
      window.ShowInactive();
      flash = true;
    } else if (prompt) {
      window.ShowProceed("You have been invited to enter a chat room, Proceed?");
    }
  }
  // The room is looked up again, since showing or prompting may have ended it; with its window
  // gone nothing more happens.
  TChat* room_now = SearchChat(room.CID);
  if (!room_now || !room_now->Window) return;
  if (!(disturb && Option("CDisturbNoChatSound"))) PlaySound("EChatSessSound", false);
  const OptionsCache& options = rt_.settings().options();
  // The invitation balloon comes only when the window was not shown, and points the tray's double
  // click at this room.
  if (!(disturb && Option("CDisturbNoChatBalloons")) && options.BalloonEnable && options.BalloonChatInvite && !shown) {
    rt_.main_window().ShowBalloon("Tavrel", "You have been invited to participate in a chat.",
                                  BalloonIcon::kInformation, options.BalloonSeconds);
    rt_.state().run.Tray = TrayState::kChatInvitation;
    rt_.state().run.TrayRoomID = room_now->CID;
  }
  if (flash && Option("CChatFlash")) {
    room_now->Window->StartFlash(true);
    rt_.state().run.Tray = TrayState::kChatInvitation;
    rt_.state().run.TrayRoomID = room_now->CID;
  }
}

// The sound option's Text value is the file to play; an empty value plays nothing.
void ChatRooms::PlaySound(std::string_view option, bool continuous) {
  const std::string file = rt_.settings().GetOptE(option, "Text");
  if (!file.empty()) rt_.helpers().PlayWAV(file, continuous);
}

// Only 0 and 1 act: 2, a cancelled or closed prompt, leaves the window as it is.
void ChatRooms::ProceedAnswered(std::string_view cid_in, int answer) {
  const std::string cid(cid_in);
  Guarded(rt_.log(), "TFProceed", [&] {
    TChat* room = SearchChat(cid);
    if (!room || !room->Window) return;
    if (answer == 0) {
      room->Window->ShowNow();
    } else if (answer == 1) {
      // No leaves the room as closing its window does: the roll call has listed us meanwhile,
      // and leaving the channel alone would keep us listed and counted by every member.
      room->Window->CloseWindow();
    }
  });
}

void ChatRooms::cInChatWindowShow(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatWindowShow", [&] {
    const Fields f = ReadAll(record);
    OpenWindow(f.Get(tag::kCID), f.Boolean(tag::kShowAtOnce));
  });
}

// Every member of a room that has not ended answers an announce request with its own 904, which is
// how the roll call after a return is answered.
void ChatRooms::cInChatUsersAnnounce(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatUsersAnnounce", [&] {
    const std::string cid = ReadAll(record).Get(tag::kCID);
    if (const TChat* room = SearchChat(cid); room && room->Ended) return;
    cOutChatUserAdd(cid);
  });
}

void ChatRooms::cInChatUserListening(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatUserListening", [&] {
    const Fields f = ReadAll(record);
    if (SearchChatUser(f.Get(tag::kCID), f.Get(tag::kUID)))
      cChatUserListening(f.Get(tag::kCID), f.Get(tag::kUID), f.Boolean(tag::kListening));
  });
}

// Only a 908 naming the local user opens its window; one naming another member is ignored.
void ChatRooms::cInChatUserWindowShow(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatUserWindowShow", [&] {
    const Fields f = ReadAll(record);
    const std::string uid = f.Get(tag::kUID);
    if (CaseLess{}(uid, own_uid()) || CaseLess{}(own_uid(), uid)) return;
    OpenWindow(f.Get(tag::kCID), f.Boolean(tag::kShowAtOnce));
  });
}

// Only the moderator flag changes; the member's participant flag is kept as it is.
void ChatRooms::cInChatUserModerator(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatUserModerator", [&] {
    const Fields f = ReadAll(record);
    const std::string cid = f.Get(tag::kCID);
    TChat* room = SearchChat(cid);
    TChatUser* member = SearchChatUser(cid, f.Get(tag::kUID));
    if (!room || !room->Window || !member) return;
    cChatUserState(cid, member->UID, f.Boolean(tag::kModerator), member->Participant);
  });
}

void ChatRooms::cInChatUserParticipants(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatUserParticipants", [&] {
    const Fields f = ReadAll(record);
    const std::string cid = f.Get(tag::kCID);
    TChat* room = SearchChat(cid);
    TChatUser* member = SearchChatUser(cid, f.Get(tag::kUID));
    if (!room || !room->Window || !member) return;
    const bool flag = f.Boolean(tag::kParticipant);
    cChatUserParticipants(cid, member->UID, flag);
    if (flag) System(*room, member->Identity + " has been granted the ability to add participants.");
  });
}

// Another member's expulsion is only written in the room. The local user's own closes the window
// with Closed set, and that close path does the leave.
void ChatRooms::cInChatUserExpel(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatUserExpel", [&] {
    const Fields f = ReadAll(record);
    const std::string cid = f.Get(tag::kCID);
    TChat* room = SearchChat(cid);
    TChatUser* member = SearchChatUser(cid, f.Get(tag::kUID));
    if (!room || !room->Window || !member) return;
    const std::string me = own_uid();
    if (CaseLess{}(member->UID, me) || CaseLess{}(me, member->UID)) {
      System(*room, member->Identity + " has been expelled from the room.");
      return;
    }
    room->Closed = true;
    room->Window->CloseWindow();
  });
}

// A room that closed while this client was coming back keeps its window, with what was said in it,
// as ended. Otherwise the pane row goes and the window closes, which runs the leave.
void ChatRooms::cInChatLeave(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatLeave", [&] {
    const Fields f = ReadAll(record);
    TChat* room = SearchChat(f.Get(tag::kCID));
    if (!room) return;
    // Coming back, the window stays with what was said and tells the room is gone.
    if (room->Rejoining && room->Window) {
      EndRoom(*room);
      return;
    }
    RemovePaneRow(*room);
    room->Closed = f.Boolean(tag::kCloseAll);
    if (room->Window) room->Window->CloseWindow();
  });
}

// One record may list several rooms, each closed by kRoomEnd; a record without one lists its
// single room at the end. The fields read are not reset between rooms.
void ChatRooms::cInChatRoomSet(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatRoomSet", [&] {
    std::string cid, title, owner, owner_identity;
    std::int32_t count = 0;
    bool is_public = false, has_password = false, any_end = false;
    // The server's own list (no channel) counts the members as they are; another client's record
    // carries whatever that client last heard. A client back after its link dropped hears no
    // count but the list's for the rooms it already knows.
    bool server_list = false;
    TaggedRecord r(record.bytes());
    // Steps over the message number, so the loop reads tag and value pairs.
    r.ExtractInteger();
    const auto list = [&] {
      if (cid.empty()) return;
      const bool known = SearchChat(cid) != nullptr;
      if (TChat* room = AddChat(cid, title, count, owner, owner_identity, is_public, has_password)) {
        // A known room's count is replaced only from the server's own list; a new room takes the
        // count from AddChat.
        if (known && server_list) room->UserCount = count;
        if (pane_) pane_->AddChatRoom(*room);
        // RoomNode records whether a pane took the row, so a room heard before any pane was set
        // has no row to remove later.
        room->RoomNode = pane_ != nullptr;
      }
    };
    while (!r.AtEnd()) {
      const std::int32_t t = r.ExtractInteger();
      switch (t) {
        case tag::kChannelID: {
          const bool no_channel = r.ExtractString().empty();  // read in every mode: it is stepped over
          server_list = no_channel && server_mode();
          break;
        }
        case tag::kCID: cid = r.ExtractString(); break;
        case tag::kTitle: title = r.ExtractString(); break;
        case tag::kOwner: owner = r.ExtractString(); break;
        case tag::kIdentity: owner_identity = r.ExtractString(); break;
        case tag::kUserCount: count = r.ExtractInteger(); break;
        case tag::kPublic: is_public = r.ExtractBoolean(); break;
        case tag::kHasPassword: has_password = r.ExtractBoolean(); break;
        case tag::kRoomEnd:
          r.ExtractInteger();
          any_end = true;
          list();
          break;
        default: r.SkipItem(); break;
      }
    }
    if (!any_end) list();
  });
}

// Another member leaving is written in the room, dropped from the model and, in peer mode, counted
// anew. The local user's leave runs OwnLeave, in peer mode only.
void ChatRooms::cInChatUserLeave(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatUserLeave", [&] {
    const Fields f = ReadAll(record);
    const std::string cid = f.Get(tag::kCID);
    const std::string uid = f.Get(tag::kUID);
    TChat* room = SearchChat(cid);
    if (!room) return;
    const std::string me = own_uid();
    if (CaseLess{}(uid, me) || CaseLess{}(me, uid)) {
      if (TChatUser* member = SearchChatUser(cid, uid)) {
        if (room->Window) System(*room, member->Identity + " has left.");
        DeleteChatUser(cid, uid);
        if (!server_mode()) cOutChatCountSet(cid);
        RefreshPaneRow(*room);
      }
      return;
    }
    // Our own leave: in server mode it runs from WindowClosed (the server sends none back).
    if (!server_mode()) OwnLeave(cid);
  });
}

// Runs when the local user has left the room. It tells the others it no longer listens, then
// decides whether the room closes for everyone, asks the owner if set to, and then finishes the
// leave.
void ChatRooms::OwnLeave(const std::string& cid) {
  Guarded(rt_.log(), "cInChatUserLeave", [&] {
    TChat* room = SearchChat(cid);
    if (!room) return;
    const std::string me = own_uid();
    cOutChatUserListening(cid, false);
    // Last means nobody else is left: members {me} or {} give true, members {me, other} give
    // false.
    const bool last = room->Users.size() <= 1 && (room->Users.empty() || room->Users.contains(me));
    const bool owner = !CaseLess{}(room->Owner, me) && !CaseLess{}(me, room->Owner);
    // A private room left empty closes for everyone without asking; the question is only for an
    // owner leaving a room that is still open.
    if (last && !room->Public) {
      cOutChatLeave(cid, true);
      room->Closed = true;
    } else if (owner && !room->Closed && Option("CConfirmChatLeaveAll")) {
      const std::string text = room->Public ? "Completely close this public chat room?"
                                            : "Completely close this private chat room for all participants?";
      if (factory_) {
        factory_->ConfirmCloseAll(text, [this, cid](bool yes, bool ask_again) {
          Guarded(rt_.log(), "cInChatUserLeave", [&] {
            // Unticking the box turns the question off from then on.
            if (!ask_again) rt_.settings().SetOption("CConfirmChatLeaveAll", false);
            // The question waits on the user while records arrive: the room may be gone by now.
            TChat* asked = SearchChat(cid);
            if (!asked) {
              rt_.links().channels().DeleteChannel(cid);
              return;
            }
            if (yes) {
              cOutChatLeave(cid, true);
              asked->Closed = true;
            }
            FinishOwnLeave(cid);
          });
        });
        return;
      }
    }
    FinishOwnLeave(cid);
  });
}

// In server mode a public room that is still open keeps its pane row and model after the leave, so
// it can be joined again; every other room is deleted.
void ChatRooms::FinishOwnLeave(const std::string& cid) {
  TChat* room = SearchChat(cid);
  if (!room) return;
  DeleteChatUser(cid, own_uid());
  if (!server_mode()) cOutChatCountSet(cid);
  rt_.links().channels().DeleteChannel(cid);
  // The server tells a private room's news to its members only: a row kept after leaving it
  // would go on showing whatever it held last.
  if (!server_mode() || room->Closed || !room->Public) {
    RemovePaneRow(*room);
    DeleteChat(cid);
  }
}

// Each line is closed by its kLogged tag and takes the CID, UID, identity and text read most
// recently, so a tag not repeated carries over from the line before.
void ChatRooms::cInChatHistorySet(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatHistorySet", [&] {
    TaggedRecord r(record.bytes());
    r.ExtractInteger();
    std::string cid, uid, identity, text;
    std::vector<std::pair<std::string, TChatLine>> lines;
    while (!r.AtEnd()) {
      const std::int32_t t = r.ExtractInteger();
      switch (t) {
        case tag::kCID: cid = r.ExtractString(); break;
        case tag::kUID: uid = r.ExtractString(); break;
        case tag::kIdentity: identity = r.ExtractString(); break;
        case tag::kText: text = r.ExtractString(); break;
        case tag::kLogged: lines.push_back({cid, {uid, identity, text, r.ExtractDateTime()}}); break;
        default: r.SkipItem(); break;
      }
    }
    // An empty history names no room: it answers the oldest return still waiting.
    const std::string room_id = lines.empty() ? (catching_up_.empty() ? std::string() : catching_up_.front())
                                              : lines.front().first;
    // A room that is catching up takes the lines through CatchUpWith; otherwise they are shown as
    // they come.
    if (TChat* room = SearchChat(room_id); room && room->CatchingUp) {
      if (const auto at = std::find_if(catching_up_.begin(), catching_up_.end(),
                                       [&](const std::string& id) { return !CaseLess{}(id, room_id) && !CaseLess{}(room_id, id); });
          at != catching_up_.end()) {
        catching_up_.erase(at);
      }
      std::vector<TChatLine> history;
      for (auto& [line_cid, line] : lines) history.push_back(std::move(line));
      CatchUpWith(*room, history);
      return;
    }
    for (const auto& [line_cid, line] : lines) cChatBodyTextAdd(line_cid, line.UID, line.Identity, line.Text, line.Time);
  });
}

// The end of the longest history run matching the last lines shown marks what is new. With seen
// [A,B,C] and history [B,C,D,E], k=1 matches C then B for run 2, so end is 1 and away is [D,E].
// With held [E], E is the tail of away, so the heading shows once, D and E are shown, and the held
// line is not repeated.
void ChatRooms::CatchUpWith(TChat& room, const std::vector<TChatLine>& history) {
  room.CatchingUp = false;
  const std::string cid = room.CID;
  std::vector<TChatLine> held = std::move(room.Held);
  room.Held.clear();
  // Where the lines already shown end in the history: the end of its longest run that matches
  // the last lines shown (the earliest such end, should two match alike).
  const std::deque<TChatLine>& seen = room.Seen;
  std::size_t best = 0;
  std::optional<std::size_t> end;
  for (std::size_t k = 0; k < history.size(); ++k) {
    std::size_t run = 0;
    while (run <= k && run < seen.size() && SameLine(history[k - run], seen[seen.size() - 1 - run])) ++run;
    if (run > best) {
      best = run;
      end = k;
    }
  }
  std::vector<TChatLine> away(history.begin() + static_cast<std::ptrdiff_t>(end ? *end + 1 : 0), history.end());
  // Missed holds only when both lists have lines and none of them match: the server no longer
  // keeps where this client left off.
  const bool missed = !end && !seen.empty() && !history.empty();
  // What was heard while the history was on its way was said before it was taken: it is the
  // history's tail, unless the server keeps no lines.
  const bool held_in_history =
      held.size() <= away.size() &&
      std::equal(held.begin(), held.end(), away.end() - static_cast<std::ptrdiff_t>(held.size()), SameLine);
  if (missed) System(room, kMissedNotice);
  if (!away.empty() && (held.size() < away.size() || !held_in_history)) System(room, kAwayHeading);
  for (const TChatLine& line : away) cChatBodyTextAdd(cid, line.UID, line.Identity, line.Text, line.Time);
  if (!held_in_history) {
    for (const TChatLine& line : held) cChatBodyTextAdd(cid, line.UID, line.Identity, line.Text, line.Time);
  }
}

// Runs kCatchUpMs after the history request. The CatchUp counter captured by the timer makes a
// timer from an earlier return do nothing, as does a history that has already arrived.
void ChatRooms::GiveUpCatchUp(const std::string& cid, int call) {
  Guarded(rt_.log(), "cChatCatchUp", [&] {
    TChat* room = SearchChat(cid);
    if (!room || !room->CatchingUp || room->CatchUp != call) return;
    room->CatchingUp = false;
    std::erase_if(catching_up_, [&](const std::string& id) { return !CaseLess{}(id, cid) && !CaseLess{}(cid, id); });
    const std::vector<TChatLine> held = std::move(room->Held);
    room->Held.clear();
    System(*room, kNotFetchedNotice);
    for (const TChatLine& line : held) cChatBodyTextAdd(cid, line.UID, line.Identity, line.Text, line.Time);
  });
}

// The count comes from the record's user-count tag; a room this client does not know is ignored.
void ChatRooms::cInChatCountSet(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatCountSet", [&] {
    const Fields f = ReadAll(record);
    TChat* room = SearchChat(f.Get(tag::kCID));
    if (!room) return;
    room->UserCount = record.cGetInteger(tag::kUserCount);
    RefreshPaneRow(*room);
  });
}

// A room is deleted only when this client is on its channel; otherwise the record is ignored.
void ChatRooms::cInChatRoomDelete(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatRoomDelete", [&] {
    const std::string cid = ReadAll(record).Get(tag::kCID);
    if (!rt_.links().channels().IsChannelUser(cid)) return;
    TChat* room = SearchChat(cid);
    if (!room) return;
    RemovePaneRow(*room);
    DeleteChat(cid);
  });
}

// Only the password flag is kept: any non-empty password marks the room as having one.
void ChatRooms::cInChatPasswordSet(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatPasswordSet", [&] {
    const Fields f = ReadAll(record);
    TChat* room = SearchChat(f.Get(tag::kCID));
    if (!room) return;
    room->HasPassword = !f.Get(tag::kRoomPassword).empty();
    RefreshPaneRow(*room);
  });
}

// Password approval leads straight to the ordinary join request, whose approval opens the room.
void ChatRooms::cInChatJoinPasswordApproved(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatJoinPasswordApproved",
          [&] { cOutChatJoinUserRequest(ReadAll(record).Get(tag::kCID)); });
}

// A first join goes through cChatJoinRoom. A return asks for the history and announces again; the
// CatchUp and RollCall values captured by the timers tie each timer to this return alone.
void ChatRooms::cInChatJoinUserApproved(const TaggedRecord& record) {
  Guarded(rt_.log(), "cInChatJoinUserApproved", [&] {
    const std::string cid = ReadAll(record).Get(tag::kCID);
    TChat* room = SearchChat(cid);
    if (!room) return;
    if (!room->Rejoining) {
      cChatJoinRoom(cid);
      return;
    }
    room->Rejoining = false;
    // A window closed meanwhile has left the room again: its leave went after the request.
    if (!room->Window) return;
    // Back in the room, whose window is open: what was said meanwhile, then the roll call, with
    // the local user's own answer.
    room->Window->ShowRoomNotice("");
    room->CatchingUp = true;
    room->Held.clear();
    ++room->CatchUp;
    catching_up_.push_back(cid);
    cOutChatHistoryGet(cid);
    QTimer::singleShot(kCatchUpMs, &context_, [this, cid, call = room->CatchUp] { GiveUpCatchUp(cid, call); });
    cOutChatUsersAnnounce(cid);
    QTimer::singleShot(kRollCallMs, &context_, [this, cid, call = room->RollCall] { DropUnanswered(cid, call); });
  });
}

// Returns true only when the refusal was taken as the end of a return under way. A refusal of a
// first join returns false, to be shown like any other message, and the message text replaces the
// default wording when present.
bool ChatRooms::cInChatRefused(const TaggedRecord& record) {
  bool taken = false;
  Guarded(rt_.log(), "cInChatRefused", [&] {
    const Fields f = ReadAll(record);
    TChat* room = SearchChat(f.Get(tag::kCID));
    // A first join has no window yet: its refusal is a message like any other.
    if (!room || !room->Window || !room->Rejoining) return;
    std::string text = f.Get(kMsgText);
    if (text.empty()) text = "You were denied access to the chat room " + room->Title + ".";
    room->Refused = true;
    room->Ended = true;
    ForgetMembers(*room);
    System(*room, text);
    room->Window->ShowRoomNotice(text);
    room->Window->EndRoom();
    taken = true;
  });
  return taken;
}

// A user deleted from the directory leaves every group it stands under, then the tree.
void ChatRooms::cInUserDelete(const TaggedRecord& record) {
  // The user's UID is read from tag 10 of the record.
  Guarded(rt_.log(), "cInUserDelete", [&] {
    const std::string uid = record.cGetString(10);
    StatusReception& status = rt_.status();
    TUser* user = status.SearchUser(uid);
    if (!user) return;
    // The memberships are copied because deleting a group changes the user's list; they are walked
    // from last to first, and each is checked before it is deleted.
    const std::vector<std::string> groups = user->Memberships;
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      if (status.SearchUserGroup(*user, *it)) status.DeleteUserGroup(*user, *it);
    }
    status.DeleteUser(uid);
  });
}

}  // namespace tavrel::client
