/*
 * Two pass-through adapters, one for the window services and one for the main-window shell, each
 * holding a reference to an inner object and sending every virtual call to it with the same
 * arguments. A program's own window layer derives from one of them and overrides only what it
 * shows itself. Everything else, such as the values the core reads back and the composers that
 * send messages, is answered by the wrapped object. Results are returned unchanged and callbacks
 * are moved on, so every answer comes straight from the inner layer.
 */
#pragma once
// Window layers that pass every call on to another one: a program's windows derive from
// these and take over what they show, leaving the rest (the state the core reads back, the
// composers that send) to the layer below.
#include <utility>

#include "client/core/main_window_shell.h"
#include "client/core/window_services.h"

namespace tavrel::client {

// Keeps no state apart from the inner reference, so an adapter left unchanged behaves exactly like
// the object it wraps.
class ForwardingWindows : public WindowServices {
 public:
  // Keeps a reference to inner, which must outlive the adapter.
  explicit ForwardingWindows(WindowServices& inner) : inner_(inner) {}
  // Gives a derived class the wrapped object directly, since inner_ is private. An override can do
  // its own work and then call through inner() to keep the default behaviour.
  WindowServices& inner() { return inner_; }

  // The done callback is moved into the inner call, so this layer keeps no copy. The answer
  // reaches the caller only when the inner layer calls it.
  void TFLogon(QObject* owner, std::string_view account, bool refused, std::function<void(LogonAnswer)> done) override {
    inner_.TFLogon(owner, account, refused, std::move(done));
  }
  void TFPasswordExecute(std::function<void(std::string)> accepted) override { inner_.TFPasswordExecute(std::move(accepted)); }
  // Both arguments of done reach the caller exactly as the inner layer supplies them.
  void TFConfirmExecute(QObject* owner, std::string_view prompt, bool show_again, bool show_box, std::function<void(ConfirmAnswer, bool)> done) override { inner_.TFConfirmExecute(owner, prompt, show_again, show_box, std::move(done)); }
  void TFProceedExecute(std::string_view history_item, std::string_view text) override { inner_.TFProceedExecute(history_item, text); }
  // item is taken by value and moved on, so a caller's temporary string reaches the inner layer
  // without an extra copy.
  void TFEditExecute(QObject* owner, std::string_view caption, std::string_view title, std::string_view message, std::string item, std::function<void(std::string)> accepted) override { inner_.TFEditExecute(owner, caption, title, message, std::move(item), std::move(accepted)); }
  void TFMsgExecute(std::string_view text) override { inner_.TFMsgExecute(text); }
  void TFMsgOpen(std::string_view text, std::function<void()> closed) override {
    inner_.TFMsgOpen(text, std::move(closed));
  }
  void ShowNotice(std::string_view text) override { inner_.ShowNotice(text); }
  void TFComboExecute(QObject* owner, std::string_view caption, std::string_view title, std::string_view message, const std::vector<std::string>& items, std::function<void(int)> accepted) override { inner_.TFComboExecute(owner, caption, title, message, items, std::move(accepted)); }
  void TFLocExecute(bool with_connect, std::function<void(std::optional<std::string>)> done) override { inner_.TFLocExecute(with_connect, std::move(done)); }
  // Unlike TFLocExecute, which answers through a callback, this call returns the inner layer's
  // answer directly, and nullopt passes through as nullopt.
  std::optional<std::string> TFLocExecuteAtStart(bool with_connect) override { return inner_.TFLocExecuteAtStart(with_connect); }
  // Window ids are made by the inner layer and returned as they are, so the viewer and composer
  // calls below receive ids that the inner layer itself issued.
  WindowId cCreateMessageIn() override { return inner_.cCreateMessageIn(); }
  void cStreamToMessage(WindowId viewer, const TaggedRecord& message) override { inner_.cStreamToMessage(viewer, message); }
  void cActivateFlash(WindowId viewer, bool on) override { inner_.cActivateFlash(viewer, on); }
  void cCascade(WindowId viewer) override { inner_.cCascade(viewer); }
  // Queries on a viewer return the inner layer's values; this layer holds no copy of a viewer's
  // history item or navigation state.
  std::string LFrom(WindowId viewer) override { return inner_.LFrom(viewer); }
  void SetHistoryItem(WindowId viewer, std::string_view item) override { inner_.SetHistoryItem(viewer, item); }
  std::string HistoryItem(WindowId viewer) override { return inner_.HistoryItem(viewer); }
  void SetNavigating(WindowId viewer, bool on) override { inner_.SetNavigating(viewer, on); }
  bool Navigating(WindowId viewer) override { return inner_.Navigating(viewer); }
  WindowId cCreateMessageOut(const RecipientList& recipients) override { return inner_.cCreateMessageOut(recipients); }
  void CAPIToMessage(WindowId composer, const std::string& path) override { inner_.CAPIToMessage(composer, path); }
  void BSendClick(WindowId composer) override { inner_.BSendClick(composer); }
  void cMessageSimple(const RecipientList& recipients, std::string_view subject, std::string_view text, bool reply_allowed, bool mark_read, bool hide) override { inner_.cMessageSimple(recipients, subject, text, reply_allowed, mark_read, hide); }
  void cSendAutoReply(const TaggedRecord& message) override { inner_.cSendAutoReply(message); }
  void ExecuteMacro(std::string_view macro_id) override { inner_.ExecuteMacro(macro_id); }
  void CreateTDMacros(const std::string& path) override { inner_.CreateTDMacros(path); }
  void RefreshTDMacros() override { inner_.RefreshTDMacros(); }
  void cInitFInbox() override { inner_.cInitFInbox(); }
  void ShowInbox() override { inner_.ShowInbox(); }
  void ShowDirectory() override { inner_.ShowDirectory(); }
  void ShowShortcuts() override { inner_.ShowShortcuts(); }
  void ShowMainMenu() override { inner_.ShowMainMenu(); }
  // A group or item that is not found comes back as nullopt, just as the inner layer gives it.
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
  // The same FormControls object is passed on by reference, so whatever the inner layer sets in it
  // is what the caller sees afterwards.
  void OpenOptions(FormControls& form) override { inner_.OpenOptions(form); }
  void SaveOptions(FormControls& form) override { inner_.SaveOptions(form); }
  void OpenProtocolOptions(FormControls& form) override { inner_.OpenProtocolOptions(form); }
  void SaveProtocolOptions(FormControls& form) override { inner_.SaveProtocolOptions(form); }
  void OpenStatus(FormControls& form) override { inner_.OpenStatus(form); }
  void SaveStatus(FormControls& form) override { inner_.SaveStatus(form); }
  void CloseForm(FormControls& form) override { inner_.CloseForm(form); }
  void FormShow() override { inner_.FormShow(); }
  // The inner layer's answer on whether the form may close is returned unchanged.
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
  // The image list is passed on by const reference and is not stored here; interval_ms goes on
  // without any check.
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
  // Private, unlike ForwardingCollaboration's protected below_; derived windows reach it through
  // inner().
  WindowServices& inner_;
};

// Applies the same pattern to the main-window shell: every call goes to inner_ with its arguments,
// and results are returned as they are.
class ForwardingShell : public MainWindowShell {
 public:
  // inner must outlive this adapter, which holds only a reference to it.
  explicit ForwardingShell(MainWindowShell& inner) : inner_(inner) {}
  MainWindowShell& inner() { return inner_; }

  void SplashCreate() override { inner_.SplashCreate(); }
  // Queries such as SplashVisible, IsShellTray and ScreenColourBits answer with the inner shell's
  // values.
  bool SplashVisible() override { return inner_.SplashVisible(); }
  void SplashSetStep(std::string_view text) override { inner_.SplashSetStep(text); }
  void SplashSetVersion(std::string_view text) override { inner_.SplashSetVersion(text); }
  void SplashShow() override { inner_.SplashShow(); }
  void SplashClose() override { inner_.SplashClose(); }
  void SetTrayHint(std::string_view text) override { inner_.SetTrayHint(text); }
  bool IsShellTray() override { return inner_.IsShellTray(); }
  void SetMainCaption(std::string_view caption) override { inner_.SetMainCaption(caption); }
  void CloseMainWindow() override { inner_.CloseMainWindow(); }
  void ShowMainWindow() override { inner_.ShowMainWindow(); }
  void ShowMainWindowMinimized() override { inner_.ShowMainWindowMinimized(); }
  void HideMainWindow() override { inner_.HideMainWindow(); }
  void HideMenuItem(MenuItem item) override { inner_.HideMenuItem(item); }
  void HideVoiceItems() override { inner_.HideVoiceItems(); }
  void DisableShortcutsButton() override { inner_.DisableShortcutsButton(); }
  void HideDirectoryButton() override { inner_.HideDirectoryButton(); }
  void SetGetMessagesButton(GetMessagesButton state) override { inner_.SetGetMessagesButton(state); }
  void ClearConnectionGlyph() override { inner_.ClearConnectionGlyph(); }
  void ShowPeerToPeerPanel() override { inner_.ShowPeerToPeerPanel(); }
  // The font list is the inner shell's result, returned by value.
  std::vector<std::string> ScreenFonts() override { return inner_.ScreenFonts(); }
  void SetInterfaceFont(std::string_view name, int size) override { inner_.SetInterfaceFont(name, size); }
  int ScreenColourBits() override { return inner_.ScreenColourBits(); }
  void RemoveMainBarGlyphs() override { inner_.RemoveMainBarGlyphs(); }
  void SetToolWindowStyle() override { inner_.SetToolWindowStyle(); }
  void KeepStatusMenus() override { inner_.KeepStatusMenus(); }
  void KeepAutoReplyMenu() override { inner_.KeepAutoReplyMenu(); }
  void KeepMacroBar() override { inner_.KeepMacroBar(); }
  void SecurityMsgShow(std::string_view caption, std::string_view text) override { inner_.SecurityMsgShow(caption, text); }
  void SecurityMsgClose() override { inner_.SecurityMsgClose(); }
  // The block name goes on unchanged; which objects are freed is left to the inner shell.
  void FreeWindowObjects(std::string_view block) override { inner_.FreeWindowObjects(block); }

 private:
  // Private, so a derived shell reaches the wrapped object through inner().
  MainWindowShell& inner_;
};

}  // namespace tavrel::client
