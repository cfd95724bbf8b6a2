#pragma once
// The headless composer's Send: the road of one message as the composer walks it (a fresh
// channel joined with the recipients, the Message record with a fresh id, a large body
// compressed, the server's size limit, the Sent history, LeaveAll), and the windows of a
// headless client whose composers really send. The windowed composer does the same itself.
//
// In server mode a message is kept until the server is known to have it: the server handles a
// link's records in order, so the answer to a UserQuery sent after the message proves it (and
// for a send-and-quit run, the UserDisconnect the server answers its message with). A link that
// dies first gets the message again, with the same id, once the next session is approved; the
// receivers file a repeated id once.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "client/core/client_channels.h"
#include "client/core/client_state.h"
#include "client/core/collaboration_services.h"
#include "client/core/headless_windows.h"
#include "client/core/link_state.h"
#include "client/core/message_history.h"
#include "client/core/system_helpers.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

// Bodies above this many bytes travel compressed.
inline constexpr std::size_t kCompressBodyAbove = 250000;

// The body document of plain text lines.
std::string BodyDocument(std::string_view text);

struct OutgoingParts {
  ClientState& state;
  LinkState& link;
  RecordSender& sender;
  ClientChannels& channels;
  MessageHistory& history;
  SystemHelpers& helpers;
  LogWriter& log;
  std::function<double()> now;                              // the date-time now
  std::function<std::optional<std::int64_t>()> size_limit;  // the server's body limit, nothing for none
  std::function<bool()> link_up;                            // the record reached the link in full
  // Server mode: the session on the link now up is approved; and which link that is.
  std::function<bool()> session_ready;
  std::function<std::uint64_t()> link_id;
};

inline constexpr std::int32_t kMsgUserQuery = 214;
// Messages kept for a server that has not confirmed them; beyond these the oldest is given up.
inline constexpr std::size_t kMaxPendingMessages = 1000;
inline constexpr std::size_t kMaxPendingBytes = 64u * 1024 * 1024;

class OutgoingMessages {
 public:
  explicit OutgoingMessages(OutgoingParts parts) : parts_(std::move(parts)) {}
  // Sends the composed message; true when it went out, or (server mode) is kept to go out as
  // soon as the session is approved.
  bool Send(const HeadlessComposer& composer);
  // The same road for a Message record another composer built (with `channel` in tag 9 and its
  // id in tag 101): Join, the record, LeaveAll, the Sent history, and kept until confirmed.
  bool SendRecord(const std::string& channel, const RecipientList& recipients, TaggedRecord message);
  int sent() const { return sent_; }
  int refused() const { return refused_; }
  // Messages the server is known to have (peer mode: sent); messages still kept for it.
  int delivered() const { return delivered_; }
  std::size_t pending() const;

  // The session on a new link is approved: everything kept goes out again.
  void OnApproved();
  // The answer to a UserQuery: what was sent before that query has reached the server.
  void cInUserQuery(const TaggedRecord& record);
  // UserDisconnect, before the session handles it: in a send-and-quit run the server answers
  // the message with it.
  void OnUserDisconnect(const TaggedRecord& record);

 private:
  struct Pending {
    std::string mid;
    std::string channel;
    RecipientList recipients;
    TaggedRecord message;
    std::uint64_t link = 0;   // the link it last went out on, 0 for none yet
    std::uint64_t query = 0;  // the UserQuery after it on that link
    bool confirmed = false;   // taken out once no send is under way
  };
  // Join, the kept message and LeaveAll on the link now up.
  void Transmit(std::size_t at);
  // A UserQuery after what went out on this link; its number on the link.
  std::uint64_t Query();
  // Counting starts again on a new link.
  void FollowLink();
  void Confirm(const std::function<bool(const Pending&)>& proven);
  // Drops what is confirmed and what is beyond the bounds, unless a send is under way.
  void Sweep();

  OutgoingParts parts_;
  int sent_ = 0;
  int refused_ = 0;
  int delivered_ = 0;
  std::deque<Pending> pending_;
  int sending_ = 0;  // sends under way (writing lets events run)
  std::uint64_t query_link_ = 0;
  std::uint64_t queries_sent_ = 0;
  std::uint64_t queries_answered_ = 0;
};

class SendingWindows final : public WindowServices {
 public:
  using Sender = std::function<void(const HeadlessComposer&)>;
  SendingWindows(HeadlessWindows& inner, Sender send) : inner_(inner), send_(std::move(send)) {}

  void BSendClick(WindowId composer) override;
  void cMessageSimple(const RecipientList& recipients, std::string_view subject, std::string_view text,
                      bool reply_allowed, bool mark_read, bool hide) override;
  void cSendAutoReply(const TaggedRecord& message) override;

  LogonAnswer TFLogon(std::string_view account) override { return inner_.TFLogon(account); }
  std::optional<std::string> TFPasswordExecute() override { return inner_.TFPasswordExecute(); }
  ConfirmAnswer TFConfirmExecute(std::string_view prompt, bool& show_again, bool show_box) override { return inner_.TFConfirmExecute(prompt, show_again, show_box); }
  void TFProceedExecute(std::string_view history_item, std::string_view text) override { inner_.TFProceedExecute(history_item, text); }
  bool TFEditExecute(std::string_view caption, std::string_view title, std::string_view message, std::string& item) override { return inner_.TFEditExecute(caption, title, message, item); }
  void TFMsgExecute(std::string_view text) override { inner_.TFMsgExecute(text); }
  bool TFComboExecute(std::string_view caption, std::string_view title, std::string_view message, const std::vector<std::string>& items, int& index) override { return inner_.TFComboExecute(caption, title, message, items, index); }
  std::optional<std::string> TFLocExecute(bool with_connect) override { return inner_.TFLocExecute(with_connect); }
  WindowId cCreateMessageIn() override { return inner_.cCreateMessageIn(); }
  void cStreamToMessage(WindowId viewer, const TaggedRecord& message) override { inner_.cStreamToMessage(viewer, message); }
  void cActivateFlash(WindowId viewer, bool on) override { inner_.cActivateFlash(viewer, on); }
  void cCascade(WindowId viewer) override { inner_.cCascade(viewer); }
  std::string LFrom(WindowId viewer) override { return inner_.LFrom(viewer); }
  void SetHistoryItem(WindowId viewer, std::string_view item) override { inner_.SetHistoryItem(viewer, item); }
  std::string HistoryItem(WindowId viewer) override { return inner_.HistoryItem(viewer); }
  void SetNavigating(WindowId viewer, bool on) override { inner_.SetNavigating(viewer, on); }
  bool Navigating(WindowId viewer) override { return inner_.Navigating(viewer); }
  WindowId cCreateMessageOut(const RecipientList& recipients) override { return inner_.cCreateMessageOut(recipients); }
  void CAPIToMessage(WindowId composer, const std::string& path) override { inner_.CAPIToMessage(composer, path); }
  void ExecuteMacro(std::string_view macro_id) override { inner_.ExecuteMacro(macro_id); }
  void CreateTDMacros(const std::string& path) override { inner_.CreateTDMacros(path); }
  void RefreshTDMacros() override { inner_.RefreshTDMacros(); }
  void cInitFInbox() override { inner_.cInitFInbox(); }
  void ShowInbox() override { inner_.ShowInbox(); }
  void ShowDirectory() override { inner_.ShowDirectory(); }
  void ShowShortcuts() override { inner_.ShowShortcuts(); }
  void ShowMainMenu() override { inner_.ShowMainMenu(); }
  std::optional<SideBarId> SearchSBGroup(std::string_view caption) override { return inner_.SearchSBGroup(caption); }
  void FreeSBGroup(SideBarId group) override { inner_.FreeSBGroup(group); }
  std::optional<SideBarId> SearchSBItem(std::string_view caption) override { return inner_.SearchSBItem(caption); }
  void FreeSBItem(SideBarId item) override { inner_.FreeSBItem(item); }
  void RefreshPAutoReply() override { inner_.RefreshPAutoReply(); }
  void RefreshPStatus() override { inner_.RefreshPStatus(); }
  void RefreshTDShortcuts() override { inner_.RefreshTDShortcuts(); }
  void cInitUsers() override { inner_.cInitUsers(); }
  std::optional<NodeId> SearchGroup(std::string_view path) override { return inner_.SearchGroup(path); }
  void DeleteGroup(std::string_view path) override { inner_.DeleteGroup(path); }
  std::optional<NodeId> CreateGroupNode(std::string_view path) override { return inner_.CreateGroupNode(path); }
  Pane CurrentPane() override { return inner_.CurrentPane(); }
  void FocusPaneTree() override { inner_.FocusPaneTree(); }
  void OpenOptions(FormControls& form) override { inner_.OpenOptions(form); }
  void SaveOptions(FormControls& form) override { inner_.SaveOptions(form); }
  void OpenProtocolOptions(FormControls& form) override { inner_.OpenProtocolOptions(form); }
  void SaveProtocolOptions(FormControls& form) override { inner_.SaveProtocolOptions(form); }
  void OpenStatus(FormControls& form) override { inner_.OpenStatus(form); }
  void SaveStatus(FormControls& form) override { inner_.SaveStatus(form); }
  void CloseForm(FormControls& form) override { inner_.CloseForm(form); }
  void FormShow() override { inner_.FormShow(); }
  bool FormCloseQuery() override { return inner_.FormCloseQuery(); }
  void FormClose() override { inner_.FormClose(); }
  void FormDestroy() override { inner_.FormDestroy(); }
  bool MainWindowMinimized() override { return inner_.MainWindowMinimized(); }
  void RestoreMainWindow() override { inner_.RestoreMainWindow(); }
  void MinimizeAndHideMainWindow() override { inner_.MinimizeAndHideMainWindow(); }
  void TrayShow(bool visible) override { inner_.TrayShow(visible); }
  void TrayEnable(bool enabled) override { inner_.TrayEnable(enabled); }
  bool TrayAnimating() override { return inner_.TrayAnimating(); }
  void TrayStopAnimation() override { inner_.TrayStopAnimation(); }
  void TraySetImage(int index) override { inner_.TraySetImage(index); }
  void TrayAnimate(const std::vector<int>& images, int interval_ms) override { inner_.TrayAnimate(images, interval_ms); }
  void SetGlobalHotKey(HotKeySlot slot, std::string_view key_text, bool enabled) override { inner_.SetGlobalHotKey(slot, key_text, enabled); }
  bool KeyDown(ModifierKey key) override { return inner_.KeyDown(key); }
  void SetStatusText(std::string_view text) override { inner_.SetStatusText(text); }
  void SetPanelColour(WindowId panel, LedColour colour) override { inner_.SetPanelColour(panel, colour); }
  void AssignGlyph(WindowId bitmap, int index) override { inner_.AssignGlyph(bitmap, index); }
  bool IsForegroundWindow(WindowId window) override { return inner_.IsForegroundWindow(window); }
  bool SetForegroundWindow(WindowId window) override { return inner_.SetForegroundWindow(window); }
  void SetWindowTopmost(WindowId window, bool on) override { inner_.SetWindowTopmost(window, on); }
  void AppendRichText(WindowId view, std::string_view text, int style, bool editable) override { inner_.AppendRichText(view, text, style, editable); }
  bool PlaySoundFile(const std::string& path, bool loop) override { return inner_.PlaySoundFile(path, loop); }
  void StopSound() override { inner_.StopSound(); }
  void Beep() override { inner_.Beep(); }
  bool ScreenSaverActive() override { return inner_.ScreenSaverActive(); }
  void CloseScreenSaver() override { inner_.CloseScreenSaver(); }

 private:
  // Every composer the headless windows have marked sent and that has not gone out yet.
  void SendComposed();

  HeadlessWindows& inner_;
  Sender send_;
  std::set<WindowId> done_;
};


// The collaboration of a headless client: the headless handlers, with the chat-room request that
// the session sends after approval really going out.
class SendingCollaboration final : public CollaborationServices {
 public:
  SendingCollaboration(CollaborationServices& inner, std::function<void()> room_get)
      : inner_(inner), room_get_(std::move(room_get)) {}

  // ChatRoomGet (913), no tags, to everyone with the session cipher.
  void cOutChatRoomGet() override {
    inner_.cOutChatRoomGet();
    if (room_get_) room_get_();
  }
  void InRun(const TaggedRecord& record) override { inner_.InRun(record); }
  void InReboot(const TaggedRecord& record) override { inner_.InReboot(record); }
  void InTaskQuery(const TaggedRecord& record) override { inner_.InTaskQuery(record); }
  void InTaskQueryResponse(const TaggedRecord& record) override { inner_.InTaskQueryResponse(record); }
  void InTask(const TaggedRecord& record) override { inner_.InTask(record); }
  void cInRemote(const TaggedRecord& record) override { inner_.cInRemote(record); }
  void cInRemoteConnect(const TaggedRecord& record) override { inner_.cInRemoteConnect(record); }
  void cInRemoteApproved(const TaggedRecord& record) override { inner_.cInRemoteApproved(record); }
  void cInRemotePasswordResponse(const TaggedRecord& record) override { inner_.cInRemotePasswordResponse(record); }
  void cInRemotePasswordRequest(const TaggedRecord& record) override { inner_.cInRemotePasswordRequest(record); }
  void cInRemoteSettings(const TaggedRecord& record) override { inner_.cInRemoteSettings(record); }
  void cInUserDelete(const TaggedRecord& record) override { inner_.cInUserDelete(record); }
  void cInitFRooms() override { inner_.cInitFRooms(); }
  void cInChatTitle(const TaggedRecord& record) override { inner_.cInChatTitle(record); }
  void cInChatKeys(const TaggedRecord& record) override { inner_.cInChatKeys(record); }
  void cInChatKey(const TaggedRecord& record) override { inner_.cInChatKey(record); }
  void cInChatUserSet(const TaggedRecord& record) override { inner_.cInChatUserSet(record); }
  void cInChatWindowShow(const TaggedRecord& record) override { inner_.cInChatWindowShow(record); }
  void cInChatUsersAnnounce(const TaggedRecord& record) override { inner_.cInChatUsersAnnounce(record); }
  void cInChatUserListening(const TaggedRecord& record) override { inner_.cInChatUserListening(record); }
  void cInChatUserWindowShow(const TaggedRecord& record) override { inner_.cInChatUserWindowShow(record); }
  void cInChatUserModerator(const TaggedRecord& record) override { inner_.cInChatUserModerator(record); }
  void cInChatUserParticipants(const TaggedRecord& record) override { inner_.cInChatUserParticipants(record); }
  void cInChatUserExpel(const TaggedRecord& record) override { inner_.cInChatUserExpel(record); }
  void cInChatLeave(const TaggedRecord& record) override { inner_.cInChatLeave(record); }
  void cInChatRoomSet(const TaggedRecord& record) override { inner_.cInChatRoomSet(record); }
  void cInChatUserLeave(const TaggedRecord& record) override { inner_.cInChatUserLeave(record); }
  void cInChatHistorySet(const TaggedRecord& record) override { inner_.cInChatHistorySet(record); }
  void cInChatCountSet(const TaggedRecord& record) override { inner_.cInChatCountSet(record); }
  void cInChatRoomDelete(const TaggedRecord& record) override { inner_.cInChatRoomDelete(record); }
  void cInChatPasswordSet(const TaggedRecord& record) override { inner_.cInChatPasswordSet(record); }
  void cInChatJoinPasswordApproved(const TaggedRecord& record) override { inner_.cInChatJoinPasswordApproved(record); }
  void cInChatAnnounceState(const TaggedRecord& record) override { inner_.cInChatAnnounceState(record); }
  void cInChatJoinUserApproved(const TaggedRecord& record) override { inner_.cInChatJoinUserApproved(record); }
  void cInAppShareUserSet(const TaggedRecord& record) override { inner_.cInAppShareUserSet(record); }
  void cInAppShareWindowShow(const TaggedRecord& record) override { inner_.cInAppShareWindowShow(record); }
  void cInAppShareUsersAnnounce(const TaggedRecord& record) override { inner_.cInAppShareUsersAnnounce(record); }
  void cInAppShareUserControls(const TaggedRecord& record) override { inner_.cInAppShareUserControls(record); }
  void cInAppShareUserExpel(const TaggedRecord& record) override { inner_.cInAppShareUserExpel(record); }
  void cInAppShareLeave(const TaggedRecord& record) override { inner_.cInAppShareLeave(record); }
  void cInAppShareUserLeave(const TaggedRecord& record) override { inner_.cInAppShareUserLeave(record); }
  void cInAppShareMakeHost(const TaggedRecord& record) override { inner_.cInAppShareMakeHost(record); }
  void cInAppShareConnectHost(const TaggedRecord& record) override { inner_.cInAppShareConnectHost(record); }
  void cInVoiceConnectHost(const TaggedRecord& record) override { inner_.cInVoiceConnectHost(record); }

 private:
  CollaborationServices& inner_;
  std::function<void()> room_get_;
};

}  // namespace tavrel::client
