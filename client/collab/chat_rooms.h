#pragma once
// The client side of chat rooms: the room list with its members, every chat sender and
// handler, invitations, joining, leaving and closing a room for everybody, and the lines
// written into a room's window. Windows come in through ChatWindow; no widgets here.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "client/core/forwarding_collaboration.h"
#include "client/core/window_services.h"

namespace tavrel::client {

class ClientRuntime;

// Member row images of the room window.
inline constexpr int kChatImagePresent = 13;
inline constexpr int kChatImageListening = 12;
inline constexpr int kChatImageModerator = 14;
inline constexpr int kChatImageParticipant = 15;

// Tray images cycled while a room window flashes (0 is the normal icon).
inline const std::vector<int>& ChatTrayImages() {
  static const std::vector<int> images = {3, 4};
  return images;
}

// Text styles of the room window's views.
inline constexpr int kStyleUserText = 0;
inline constexpr int kStyleSentText = 1;
inline constexpr int kStyleReceiveText = 2;
inline constexpr int kStyleSystemText = 3;

struct CaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct TChatUser {
  bool Node = false;  // the member has a row in the window's member list
  std::string Identity;
  std::string UID;
  bool Listening = false;
  bool Moderator = false;
  bool Participant = false;
  std::string Typing;  // the live-typing line
};

class ChatWindow;

// A line of a room as it was shown or held back: speaker, the speaker's name, text, time.
struct TChatLine {
  std::string UID;
  std::string Identity;
  std::string Text;
  double Time = 0;
};

struct TChat {
  std::string CID;
  std::string Title;
  std::string Owner;
  std::string OwnerIdentity;
  std::int32_t UserCount = 0;
  std::unique_ptr<ChatWindow> Window;
  bool WindowCreated = false;
  bool Listening = false;
  bool Public = false;
  bool HasPassword = false;
  bool RoomNode = false;  // listed in the rooms pane
  std::set<std::string, CaseLess> Moderators;
  std::set<std::string, CaseLess> Participants;
  std::map<std::string, TChatUser, CaseLess> Users;
  bool Closed = false;
  // This client's own, in server mode: once the link came back the room waits for the server
  // to take the local user back (`Rejoining`); the members it listed before and has not heard
  // from since (`Recalled`) are listed again, without a line, once they answer the roll call of
  // number `RollCall`, and have left when they do not. `Ended`: the server closed the room
  // meanwhile, and its window stays to be read.
  bool Rejoining = false;
  bool Ended = false;
  std::set<std::string, CaseLess> Recalled;
  int RollCall = 0;
  // The server would not take the local user back: the window stays to be read (`Ended` too),
  // and the room stays listed to be joined again.
  bool Refused = false;
  // The last lines the window showed, to tell on a return which lines of the room's history
  // were said while the local user was away.
  std::deque<TChatLine> Seen;
  // Back in the room and waiting for that history (request number `CatchUp`): lines heard
  // meanwhile wait in `Held`, to be shown once, after it.
  bool CatchingUp = false;
  int CatchUp = 0;
  std::vector<TChatLine> Held;
};

// A piece of a chat line: plain text or a link, in a text style.
struct ChatRun {
  std::string text;
  int style = kStyleUserText;
  bool link = false;
};

// What the model asks of a room window.
class ChatWindow {
 public:
  virtual ~ChatWindow() = default;
  virtual void AppendSystem(std::string_view line) = 0;           // style 3, then "\r\n"
  virtual void AppendChat(const std::vector<ChatRun>& runs) = 0;  // one line, then "\r\n"
  virtual void AddUserRow(const TChatUser& member) = 0;           // image 13, typing child row
  virtual void SetUserImage(std::string_view uid, int image) = 0;
  virtual void SetUserCaption(std::string_view uid, std::string_view caption) = 0;
  virtual void SetUserTyping(std::string_view uid, std::string_view line) = 0;
  virtual void RemoveUserRow(std::string_view uid) = 0;
  virtual void ShowModerator(bool shown) = 0;
  virtual void StartFlash(bool on) = 0;
  virtual bool Minimized() const = 0;
  // Shown at once, or shown minimised without activation.
  virtual void ShowNow() = 0;
  virtual void ShowInactive() = 0;
  // The proceed prompt with the window as its target, without waiting: its answer comes back
  // through ChatRooms::ProceedAnswered.
  virtual void ShowProceed(std::string_view text) = 0;
  // Closes the window; its close path calls ChatRooms::WindowClosed.
  virtual void CloseWindow() = 0;
  // The caption follows the room's title and public flag.
  virtual void ShowCaption() {}
  // Why the room takes no line now, on the window's status line; empty once it takes them again.
  virtual void ShowRoomNotice(std::string_view) {}
  // The room was closed while its window stayed open: the window takes no more lines.
  virtual void EndRoom() {}
};

class ChatWindowFactory {
 public:
  virtual ~ChatWindowFactory() = default;
  virtual std::unique_ptr<ChatWindow> CreateChatWindow(std::string_view cid) = 0;
  // The owner's topmost confirmation of closing the room for everybody; `ask_again` is the box.
  // It returns at once; `answered` gets Yes and the box's state once the user answered.
  virtual void ConfirmCloseAll(std::string_view text, std::function<void(bool yes, bool ask_again)> answered) = 0;
};

// The rooms pane's rows (listed, refreshed, removed).
class ChatRoomsPane {
 public:
  virtual ~ChatRoomsPane() = default;
  virtual void AddChatRoom(const TChat&) {}
  virtual void ShowChatRoom(const TChat&) {}
  virtual void DeleteChatRoom(std::string_view) {}
};

// Splits a line at "HTTP:", "HTTPS:" and "WWW." (any case): each link runs to the next blank.
std::vector<ChatRun> cAddTextHyperlinks(std::string_view text, int style);
// The text the live-typing sender puts in 903: (clear, line text); `last` is the edit's previous text.
std::pair<bool, std::string> LiveTypingStep(std::string_view text, std::string_view last);
// The pieces a pasted text sends: cut at every CR LF, empty pieces and the last included.
std::vector<std::string> PastedLines(std::string_view text);

class ChatRooms final : public ForwardingCollaboration {
 public:
  // `below` takes every call that is not chat.
  ChatRooms(ClientRuntime& runtime, CollaborationServices& below);
  ~ChatRooms() override;

  void set_window_factory(ChatWindowFactory* factory) { factory_ = factory; }
  void set_pane(ChatRoomsPane* pane) { pane_ = pane; }
  void set_do_not_disturb(std::function<bool()> on) { do_not_disturb_ = std::move(on); }

  // Local model.
  TChat* SearchChat(std::string_view cid);
  TChat* AddChat(std::string_view cid, std::string_view title, std::int32_t count, std::string_view owner,
                 std::string_view owner_identity, bool is_public, bool has_password);
  void DeleteChat(std::string_view cid);
  bool AddChatModerator(std::string_view cid, std::string_view uid);
  bool SearchChatModerator(std::string_view cid, std::string_view uid);
  bool AddChatParticipants(std::string_view cid, std::string_view uid);
  bool SearchChatParticipants(std::string_view cid, std::string_view uid);
  TChatUser* AddChatUser(std::string_view cid, std::string_view uid);
  TChatUser* SearchChatUser(std::string_view cid, std::string_view uid);
  void DeleteChatUser(std::string_view cid, std::string_view uid);
  void DeleteChatUserNodes(std::string_view cid);
  void cChatShowUser(std::string_view cid, std::string_view uid);
  void cChatUserListening(std::string_view cid, std::string_view uid, bool flag);
  void cChatUserState(std::string_view cid, std::string_view uid, bool moderator, bool participant);
  void cChatUserParticipants(std::string_view cid, std::string_view uid, bool flag);
  void cChatJoinRoom(std::string_view cid);
  void cChatBodyTextAdd(std::string_view cid, std::string_view uid, std::string_view identity,
                        std::string_view text, double time);
  const std::map<std::string, TChat, CaseLess>& rooms() const { return rooms_; }

  // Senders.
  std::string cOutChatCreate(const RecipientList& objects, std::string_view title);
  void cOutChatTitle(std::string_view cid, std::string_view title);
  // False when the line was not sent (the window says why): it was not said.
  bool cOutChatKeys(std::string_view cid, std::string_view text);
  void cOutChatKey(std::string_view cid, bool clear, std::string_view text);
  void cOutChatUserAdd(std::string_view cid);
  void cOutChatWindowShow(std::string_view cid, bool at_once);
  void cOutChatUsersAnnounce(std::string_view cid);
  void cOutChatUserListening(std::string_view cid, bool listening);
  void cOutChatUserWindowShow(std::string_view cid, std::string_view uid, bool at_once);
  void cOutChatUserModerator(std::string_view cid, std::string_view uid);
  void cOutChatUserParticipants(std::string_view cid, std::string_view uid);
  void cOutChatUserExpel(std::string_view cid, std::string_view uid);
  void cOutChatLeave(std::string_view cid, bool close_all);
  void cOutChatRoomSet(std::string_view cid, std::string_view title, std::string_view owner,
                       std::string_view owner_identity, std::int32_t count, bool is_public, bool has_password);
  void cOutChatUserLeave(std::string_view cid);
  void cOutChatHistoryGet(std::string_view cid);
  void cOutChatCountSet(std::string_view cid);
  void cOutChatPasswordSet(std::string_view cid, std::string_view password);
  void cOutChatJoinPasswordRequest(std::string_view cid, std::string_view password);
  void cOutChatJoinUserRequest(std::string_view cid);
  // Users dropped on a room: added to its channel, then announced and invited.
  void ChatUserDrop(std::string_view cid, const RecipientList& objects);
  // A room window's close path: forgets the rows, sends 916 and leaves the channel.
  void WindowClosed(std::string_view cid);
  // A room window was shown: listening, and 907.
  void WindowShown(std::string_view cid);
  // The invitation's proceed prompt was answered: 0 Yes shows the window, 1 No closes it and so
  // leaves the room, anything else only closes the prompt.
  void ProceedAnswered(std::string_view cid, int answer);
  // Joining a listed room from the rooms pane (server mode asks the server first).
  void JoinChatRoom(std::string_view cid, std::string_view password = {});

  ClientRuntime& runtime() { return rt_; }
  std::string own_uid() const;
  std::string own_identity() const;
  bool server_mode() const;

  // CollaborationServices: chat rooms; everything else goes below.
  // After every approval: besides the room list, the rooms with a window are joined again.
  void cOutChatRoomGet() override;
  void ServerLinkDown() override;
  void cInChatTitle(const TaggedRecord& record) override;
  void cInChatKeys(const TaggedRecord& record) override;
  void cInChatKey(const TaggedRecord& record) override;
  void cInChatUserSet(const TaggedRecord& record) override;
  void cInChatWindowShow(const TaggedRecord& record) override;
  void cInChatUsersAnnounce(const TaggedRecord& record) override;
  void cInChatUserListening(const TaggedRecord& record) override;
  void cInChatUserWindowShow(const TaggedRecord& record) override;
  void cInChatUserModerator(const TaggedRecord& record) override;
  void cInChatUserParticipants(const TaggedRecord& record) override;
  void cInChatUserExpel(const TaggedRecord& record) override;
  void cInChatLeave(const TaggedRecord& record) override;
  void cInChatRoomSet(const TaggedRecord& record) override;
  void cInChatUserLeave(const TaggedRecord& record) override;
  void cInChatHistorySet(const TaggedRecord& record) override;
  void cInChatCountSet(const TaggedRecord& record) override;
  void cInChatRoomDelete(const TaggedRecord& record) override;
  void cInChatPasswordSet(const TaggedRecord& record) override;
  void cInChatJoinPasswordApproved(const TaggedRecord& record) override;
  void cInChatJoinUserApproved(const TaggedRecord& record) override;
  bool cInChatRefused(const TaggedRecord& record) override;

  void cInUserDelete(const TaggedRecord& record) override;

 private:
  TaggedRecord RoomRecord(std::int32_t number, std::string_view cid) const;
  // False when it did not reach the server (server mode without an approved link): then it is
  // not heard here either.
  bool Send(const TaggedRecord& record);
  void Loopback(const TaggedRecord& record);
  void System(TChat& room, std::string_view line);
  void cChatWindowShow(TChat& room, bool at_once);
  void OpenWindow(std::string_view cid, bool at_once);
  void OwnLeave(const std::string& cid);
  // Asks the server to take the local user back into each room with a window.
  void Rejoin();
  // After the roll call `call`: the members who did not answer have left.
  void DropUnanswered(const std::string& cid, int call);
  // The server no longer has the room: the window says so and takes no more lines.
  void EndRoom(TChat& room);
  // Members and channel forgotten: the local user is no longer in the room.
  void ForgetMembers(TChat& room);
  // Back in the room: the lines of its history said since the last one shown, then those held
  // back meanwhile, each once; or, when the history does not reach back that far, a word that
  // lines were missed.
  void CatchUpWith(TChat& room, const std::vector<TChatLine>& history);
  // The history asked for by request `call` never came: what was held back is shown.
  void GiveUpCatchUp(const std::string& cid, int call);
  // Why no line can go to the room now; empty when one can.
  std::string WhyNoLines(const TChat* room);
  // The rest of the own leave, once any question about closing for all is answered.
  void FinishOwnLeave(const std::string& cid);
  void Bury(std::unique_ptr<ChatWindow> window);
  void RemovePaneRow(TChat& room);
  void RefreshPaneRow(TChat& room);
  bool Option(std::string_view control);
  void PlaySound(std::string_view option, bool continuous);
  bool DoNotDisturb() const { return do_not_disturb_ && do_not_disturb_(); }

  ClientRuntime& rt_;
  ChatWindowFactory* factory_ = nullptr;
  ChatRoomsPane* pane_ = nullptr;
  std::function<bool()> do_not_disturb_;
  std::map<std::string, TChat, CaseLess> rooms_;
  // The rooms whose history was asked for on their return, oldest first: an empty answer names
  // no room and belongs to the oldest.
  std::deque<std::string> catching_up_;
  // Windows closed from inside their own handlers die after the handler returns.
  std::vector<std::unique_ptr<ChatWindow>> closed_windows_;
  QObject context_;
};

}  // namespace tavrel::client
