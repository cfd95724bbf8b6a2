/*
 * HeadlessWindows implements WindowServices and HeadlessCollaboration implements
 * CollaborationServices. HeadlessWindows keeps several things: per-kind answer queues in a
 * PromptScript, a CallRecord of text lines, desktop facts that the caller sets through the set_
 * methods, and the panes, tray, side bar, viewers, composers and hot keys, which it exposes
 * through const accessors. A test fills script() and the desktop setters, drives the core through
 * the WindowServices interface, then reads calls() and the state accessors. HeadlessCollaboration
 * keeps no state but its own CallRecord, adding one line per callback.
 */
#pragma once
// The windows and the collaboration without a screen: every call is recorded as a line of
// text, prompts are answered from a script (Cancel when the script has no answer; each answer
// goes to the answer log, the program's log in a run without windows), and the
// little state the core reads back (panes, side bar, tray, viewers, composers) is kept.
// Tests and headless runs of the core use it.
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/core/call_record.h"
#include "client/core/client_policy.h"
#include "client/core/collaboration_services.h"
#include "client/core/window_services.h"
#include "platform/settings_store.h"

namespace tavrel::client {

// Answers for the prompts, taken in order per kind.
struct PromptScript {
  // Each prompt kind has its own queue, so a logon answer never takes a password answer; the
  // private Next helper yields an optional, which is empty when the queue is used up.
  std::deque<LogonAnswer> logon;
  std::deque<std::optional<std::string>> password;
  std::deque<std::pair<ConfirmAnswer, bool>> confirm;  // answer, show-again box afterwards
  std::deque<std::optional<std::string>> edit;          // nullopt: Cancel
  std::deque<std::optional<std::string>> location;
  // Each value is what TFComboExecute would pass to its accepted callback for the items it is
  // shown.
  std::deque<std::optional<int>> combo;                  // nullopt: Cancel
};

// A composed message as the composer holds it.
struct HeadlessComposer {
  // Kept in composers_ under the composer's WindowId and read back through composers(); the flags
  // start as a composer that allows replies and has not been sent.
  RecipientList recipients;
  std::string subject;
  std::string body;
  bool reply_allowed = true;
  bool receipt = false;
  bool mark_read = false;
  bool hide = false;
  bool sent = false;
};

// Kept in viewers_ under the viewer's WindowId; the fields line up with the per-viewer calls of
// WindowServices, which all take that id.
struct HeadlessViewer {
  Bytes record;
  std::string from;
  std::string history_item;
  bool navigating = false;
  bool flashing = false;
  int left = 0;
  int top = 0;
};

class HeadlessWindows final : public WindowServices {
 public:
  // Only references to the store and the policy are kept (store_, policy_), so both must outlive
  // this object.
  HeadlessWindows(platform::SettingsStore& store, const ClientPolicy& policy);

  // A mutable reference, so a test can queue more answers between calls into the core.
  PromptScript& script() { return script_; }
  // A reference rather than a copy; copy it to keep a snapshot across later calls.
  const std::vector<std::string>& calls() const { return calls_.lines(); }
  void set_recording(bool on) { calls_.set_on(on); }
  void ClearCalls() { calls_.Clear(); }
  bool Called(std::string_view call) const;
  // Where the answers given in the user's stead are told; nowhere when empty.
  void set_answer_log(std::function<void(std::string_view)> log) { answer_log_ = std::move(log); }

  // What the desktop would report.
  void set_host_addresses(std::vector<std::string> addresses) { host_addresses_ = std::move(addresses); }
  // Every key other than kShift sets ctrl_, and KeyDown reads the same two flags in the same way,
  // so any third ModifierKey value shares the Ctrl state.
  void set_key_down(ModifierKey key, bool down) { (key == ModifierKey::kShift ? shift_ : ctrl_) = down; }
  void set_auto_reply(std::string text) { auto_reply_ = std::move(text); }
  void set_screen_saver_active(bool on) { screen_saver_ = on; }
  void set_sound_works(bool works) { sound_works_ = works; }
  void set_directory_sorted(bool sorted) { directory_sorted_ = sorted; }
  // The kinds of group path (D, N, A, M) the directory policy has switched on.
  void set_enabled_directory_kinds(std::set<char> kinds) { enabled_kinds_ = std::move(kinds); }

  // Returns the same pane_ as CurrentPane; it starts at kPaneNone.
  Pane current_pane() const { return pane_; }
  bool main_window_visible() const { return main_visible_; }
  bool main_window_minimized() const { return main_minimized_; }
  bool tray_visible() const { return tray_visible_; }
  bool tray_enabled() const { return tray_enabled_; }
  bool tray_animating() const { return tray_animating_; }
  int tray_image() const { return tray_image_; }
  const std::string& status_text() const { return status_text_; }
  // Built and returned by value, unlike the map accessors below, which return references to live
  // state.
  std::vector<std::string> SideBarGroups() const;
  std::vector<std::string> SideBarItems() const;
  // Keys are upper-cased paths, so a caller looking up a path here must upper-case it first.
  const std::map<std::string, NodeId>& group_nodes() const { return group_nodes_; }
  const std::map<WindowId, HeadlessComposer>& composers() const { return composers_; }
  const std::map<WindowId, HeadlessViewer>& viewers() const { return viewers_; }
  const std::map<HotKeySlot, std::string>& hot_keys() const { return hot_keys_; }

  // WindowServices.
  void TFLogon(QObject* owner, std::string_view account, bool refused, std::function<void(LogonAnswer)> done) override;
  void TFPasswordExecute(std::function<void(std::string)> accepted) override;
  void TFConfirmExecute(QObject* owner, std::string_view prompt, bool show_again, bool show_box,
                        std::function<void(ConfirmAnswer, bool)> done) override;
  void TFProceedExecute(std::string_view history_item, std::string_view text) override;
  void TFEditExecute(QObject* owner, std::string_view caption, std::string_view title, std::string_view message,
                     std::string item, std::function<void(std::string)> accepted) override;
  void TFMsgExecute(std::string_view text) override;
  void TFMsgOpen(std::string_view text, std::function<void()> closed) override;
  void ShowNotice(std::string_view text) override;
  void TFComboExecute(QObject* owner, std::string_view caption, std::string_view title, std::string_view message,
                      const std::vector<std::string>& items, std::function<void(int)> accepted) override;
  void TFLocExecute(bool with_connect, std::function<void(std::optional<std::string>)> done) override;
  // Gives its answer as a return value, whereas TFLocExecute hands it to a callback.
  std::optional<std::string> TFLocExecuteAtStart(bool with_connect) override;
  WindowId cCreateMessageIn() override;
  void cStreamToMessage(WindowId viewer, const TaggedRecord& message) override;
  void cActivateFlash(WindowId viewer, bool on) override;
  void cCascade(WindowId viewer) override;
  std::string LFrom(WindowId viewer) override;
  void SetHistoryItem(WindowId viewer, std::string_view item) override;
  std::string HistoryItem(WindowId viewer) override;
  void SetNavigating(WindowId viewer, bool on) override;
  bool Navigating(WindowId viewer) override;
  WindowId cCreateMessageOut(const RecipientList& recipients) override;
  void CAPIToMessage(WindowId composer, const std::string& path) override;
  void BSendClick(WindowId composer) override;
  void cMessageSimple(const RecipientList& recipients, std::string_view subject, std::string_view text,
                      bool reply_allowed, bool mark_read, bool hide) override;
  void cSendAutoReply(const TaggedRecord& message) override;
  void ExecuteMacro(std::string_view macro_id) override;
  void CreateTDMacros(const std::string& path) override;
  void RefreshTDMacros() override;
  void cInitFInbox() override;
  void ShowInbox() override;
  void ShowDirectory() override;
  void ShowShortcuts() override;
  void ShowMainMenu() override;
  std::optional<SideBarId> SearchSBGroup(std::string_view caption) override;
  void FreeSBGroup(SideBarId group) override;
  std::optional<SideBarId> SearchSBItem(std::string_view caption) override;
  void FreeSBItem(SideBarId item) override;
  void RefreshPAutoReply() override;
  void RefreshPStatus() override;
  void RefreshTDShortcuts() override;
  void cInitUsers() override;
  std::optional<NodeId> SearchGroup(std::string_view path) override;
  void DeleteGroup(std::string_view path) override;
  std::optional<NodeId> CreateGroupNode(std::string_view path) override;
  Pane CurrentPane() override { return pane_; }
  void FocusPaneTree() override;
  void OpenOptions(FormControls& form) override;
  void SaveOptions(FormControls& form) override;
  void OpenProtocolOptions(FormControls& form) override;
  void SaveProtocolOptions(FormControls& form) override;
  void OpenStatus(FormControls& form) override;
  void SaveStatus(FormControls& form) override;
  void CloseForm(FormControls& form) override;
  void FormShow() override;
  bool FormCloseQuery() override;
  void FormClose() override;
  void FormDestroy() override;
  // Same flag as main_window_minimized(), so the core and a test see one state.
  bool MainWindowMinimized() override { return main_minimized_; }
  void RestoreMainWindow() override;
  void MinimizeAndHideMainWindow() override;
  void TrayShow(bool visible) override;
  void TrayEnable(bool enabled) override;
  bool TrayAnimating() override { return tray_animating_; }
  void TrayStopAnimation() override;
  void TraySetImage(int index) override;
  void TrayAnimate(const std::vector<int>& images, int interval_ms) override;
  void SetGlobalHotKey(HotKeySlot slot, std::string_view key_text, bool enabled) override;
  // Reads the flags set through set_key_down; both are up until a test sets them.
  bool KeyDown(ModifierKey key) override { return key == ModifierKey::kShift ? shift_ : ctrl_; }
  void SetStatusText(std::string_view text) override;
  void SetPanelColour(WindowId panel, LedColour colour) override;
  void AssignGlyph(WindowId bitmap, int index) override;
  // Window id 0 never counts as foreground, not even while foreground_ still holds its starting 0,
  // so nothing is foreground at the start.
  bool IsForegroundWindow(WindowId window) override { return window != 0 && window == foreground_; }
  bool SetForegroundWindow(WindowId window) override;
  void SetWindowTopmost(WindowId window, bool on) override;
  void AppendRichText(WindowId view, std::string_view text, int style, bool editable) override;
  bool PlaySoundFile(const std::string& path, bool loop) override;
  void StopSound() override;
  void Beep() override;
  // Returns only what set_screen_saver_active last set; it starts false.
  bool ScreenSaverActive() override { return screen_saver_; }
  void CloseScreenSaver() override;

 private:
  // Side-bar groups sit in a vector in the order they were added; each group holds its items as id
  // and caption pairs.
  struct SideBarGroup {
    SideBarId id;
    std::string caption;
    std::vector<std::pair<SideBarId, std::string>> items;
  };

  // Every recorded line goes through calls_, so set_recording and ClearCalls govern all of them.
  void Record(std::string line) { calls_.Add(std::move(line)); }
  void Answered(std::string_view prompt, std::string_view answer) const;
  // Static, so one helper serves every queue type of PromptScript.
  template <typename T>
  static std::optional<T> Next(std::deque<T>& queue);

  platform::SettingsStore& store_;
  const ClientPolicy& policy_;
  PromptScript script_;
  CallRecord calls_;
  std::function<void(std::string_view)> answer_log_;
  std::vector<std::string> host_addresses_;
  // A run starts with the auto-reply text "None" until set_auto_reply changes it.
  std::string auto_reply_ = "None";
  bool shift_ = false;
  bool ctrl_ = false;
  bool screen_saver_ = false;
  bool sound_works_ = true;
  bool directory_sorted_ = true;
  // Empty by default, so no group-path kind counts as switched on until
  // set_enabled_directory_kinds is called.
  std::set<char> enabled_kinds_;

  Pane pane_ = kPaneNone;
  bool main_visible_ = false;
  bool main_minimized_ = false;
  bool tray_visible_ = false;
  // The tray starts enabled but hidden.
  bool tray_enabled_ = true;
  bool tray_animating_ = false;
  int tray_image_ = 0;
  std::string status_text_;
  WindowId foreground_ = 0;
  // Starts at 1; 0 is what IsForegroundWindow treats as no window.
  std::uint32_t next_id_ = 1;
  std::vector<SideBarGroup> side_bar_;
  std::map<std::string, NodeId> group_nodes_;  // upper-cased path -> node
  std::map<WindowId, HeadlessViewer> viewers_;
  std::map<WindowId, HeadlessComposer> composers_;
  std::map<HotKeySlot, std::string> hot_keys_;
};

// Needs no constructor arguments; its record starts empty.
class HeadlessCollaboration final : public CollaborationServices {
 public:
  // Each call is recorded as its name and the record's message number, e.g. "InRun 102".
  const std::vector<std::string>& calls() const { return calls_.lines(); }
  void set_recording(bool on) { calls_.set_on(on); }

  void InRun(const TaggedRecord& record) override { Record("InRun", record); }
  void InReboot(const TaggedRecord& record) override { Record("InReboot", record); }
  void InTaskQuery(const TaggedRecord& record) override { Record("InTaskQuery", record); }
  void InTaskQueryResponse(const TaggedRecord& record) override { Record("InTaskQueryResponse", record); }
  void InTask(const TaggedRecord& record) override { Record("InTask", record); }
  void cInRemote(const TaggedRecord& record) override { Record("cInRemote", record); }
  void cInRemoteConnect(const TaggedRecord& record) override { Record("cInRemoteConnect", record); }
  void cInRemoteApproved(const TaggedRecord& record) override { Record("cInRemoteApproved", record); }
  void cInRemotePasswordResponse(const TaggedRecord& record) override { Record("cInRemotePasswordResponse", record); }
  void cInRemotePasswordRequest(const TaggedRecord& record) override { Record("cInRemotePasswordRequest", record); }
  void cInRemoteSettings(const TaggedRecord& record) override { Record("cInRemoteSettings", record); }
  void cInUserDelete(const TaggedRecord& record) override { Record("cInUserDelete", record); }
  // Calls that carry no record are recorded by bare name, with no number.
  void cOutChatRoomGet() override { calls_.Add("cOutChatRoomGet"); }
  void cInitFRooms() override { calls_.Add("cInitFRooms"); }
  void cInChatTitle(const TaggedRecord& record) override { Record("cInChatTitle", record); }
  void cInChatKeys(const TaggedRecord& record) override { Record("cInChatKeys", record); }
  void cInChatKey(const TaggedRecord& record) override { Record("cInChatKey", record); }
  void cInChatUserSet(const TaggedRecord& record) override { Record("cInChatUserSet", record); }
  void cInChatWindowShow(const TaggedRecord& record) override { Record("cInChatWindowShow", record); }
  void cInChatUsersAnnounce(const TaggedRecord& record) override { Record("cInChatUsersAnnounce", record); }
  void cInChatUserListening(const TaggedRecord& record) override { Record("cInChatUserListening", record); }
  void cInChatUserWindowShow(const TaggedRecord& record) override { Record("cInChatUserWindowShow", record); }
  void cInChatUserModerator(const TaggedRecord& record) override { Record("cInChatUserModerator", record); }
  void cInChatUserParticipants(const TaggedRecord& record) override { Record("cInChatUserParticipants", record); }
  void cInChatUserExpel(const TaggedRecord& record) override { Record("cInChatUserExpel", record); }
  void cInChatLeave(const TaggedRecord& record) override { Record("cInChatLeave", record); }
  void cInChatRoomSet(const TaggedRecord& record) override { Record("cInChatRoomSet", record); }
  void cInChatUserLeave(const TaggedRecord& record) override { Record("cInChatUserLeave", record); }
  void cInChatHistorySet(const TaggedRecord& record) override { Record("cInChatHistorySet", record); }
  void cInChatCountSet(const TaggedRecord& record) override { Record("cInChatCountSet", record); }
  void cInChatRoomDelete(const TaggedRecord& record) override { Record("cInChatRoomDelete", record); }
  void cInChatPasswordSet(const TaggedRecord& record) override { Record("cInChatPasswordSet", record); }
  void cInChatJoinPasswordApproved(const TaggedRecord& record) override { Record("cInChatJoinPasswordApproved", record); }
  void cInChatAnnounceState(const TaggedRecord& record) override { Record("cInChatAnnounceState", record); }
  void cInChatJoinUserApproved(const TaggedRecord& record) override { Record("cInChatJoinUserApproved", record); }
  void cInAppShareUserSet(const TaggedRecord& record) override { Record("cInAppShareUserSet", record); }
  void cInAppShareWindowShow(const TaggedRecord& record) override { Record("cInAppShareWindowShow", record); }
  void cInAppShareUsersAnnounce(const TaggedRecord& record) override { Record("cInAppShareUsersAnnounce", record); }
  void cInAppShareUserControls(const TaggedRecord& record) override { Record("cInAppShareUserControls", record); }
  void cInAppShareUserExpel(const TaggedRecord& record) override { Record("cInAppShareUserExpel", record); }
  void cInAppShareLeave(const TaggedRecord& record) override { Record("cInAppShareLeave", record); }
  void cInAppShareUserLeave(const TaggedRecord& record) override { Record("cInAppShareUserLeave", record); }
  void cInAppShareMakeHost(const TaggedRecord& record) override { Record("cInAppShareMakeHost", record); }
  void cInAppShareConnectHost(const TaggedRecord& record) override { Record("cInAppShareConnectHost", record); }
  void cInVoiceConnectHost(const TaggedRecord& record) override { Record("cInVoiceConnectHost", record); }

 private:
  // Joins the name and the record's message number with one space; for example, "cInChatKey" with
  // message number 17 gives "cInChatKey 17".
  void Record(const char* name, const TaggedRecord& record) {
    calls_.Add(std::string(name) + " " + std::to_string(record.MessageNumber()));
  }
  CallRecord calls_;
};

}  // namespace tavrel::client
