#pragma once
// The core's window interface on real widgets: the small dialogs, the main window's status
// line and tray, the splash and the security notice. What later windows take over (composer,
// viewer, panes, settings forms) still passes to the layer below, which keeps the state the
// core reads back.
#include <QPointer>
#include <functional>
#include <map>
#include <string_view>

#include "client/core/message_window_hooks.h"
#include "client/windows/message_composer.h"
#include "client/windows/message_parts.h"
#include "client/windows/message_viewer.h"

#include "client/core/client_state.h"
#include "client/core/forwarding_windows.h"
#include "client/windows/main_window.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"

namespace tavrel::client::windows {

class QtWindows final : public ForwardingWindows {
 public:
  QtWindows(WindowServices& below, TavrelMainWindow& main, platform::SettingsStore& store, ClientState& state);

  // Yes of the proceed prompt for a received message: open that Inbox item.
  void set_open_history_item(std::function<void(std::string_view item)> open) { open_item_ = std::move(open); }
  // Closes the proceed prompts still open for a history item (it is being deleted).
  void CloseProceedPrompts(std::string_view history_item);
  // The message windows' view of the client; until it is set, messages stay with the layer
  // below. `parts.windows` becomes this.
  void set_message_parts(MessageParts parts);
  MessageParts* message_parts() { return parts_ ? &*parts_ : nullptr; }
  // What the core's session window and panes pass on to the viewers.
  const MessageWindowHooks& message_hooks() const { return hooks_; }
  TFMessageOut* composer(WindowId id) const;
  TFMessageIn* viewer(WindowId id) const;
  // The composer or viewer of an id; none for any other window.
  QWidget* message_window(WindowId id) const;
  // The viewers still open, by id.
  std::vector<std::pair<WindowId, TFMessageIn*>> open_viewers() const;
  // cCreateMessageOut, giving the window itself.
  TFMessageOut* CreateComposer(const ObjectList& recipients);

  WindowId cCreateMessageIn() override;
  void cStreamToMessage(WindowId viewer, const TaggedRecord& message) override;
  void cActivateFlash(WindowId viewer, bool on) override;
  void cCascade(WindowId viewer) override;
  std::string LFrom(WindowId viewer) override;
  WindowId cCreateMessageOut(const RecipientList& recipients) override;
  void CAPIToMessage(WindowId composer, const std::string& path) override;
  void BSendClick(WindowId composer) override;
  void cMessageSimple(const RecipientList& recipients, std::string_view subject, std::string_view text,
                      bool reply_allowed, bool mark_read, bool hide) override;

  void TFLogon(QObject* owner, std::string_view account, bool refused, std::function<void(LogonAnswer)> done) override;
  void TFPasswordExecute(std::function<void(std::string)> accepted) override;
  void TFConfirmExecute(QObject* owner, std::string_view prompt, bool show_again, bool show_box,
                        std::function<void(ConfirmAnswer, bool)> done) override;
  void TFProceedExecute(std::string_view history_item, std::string_view text) override;
  void TFEditExecute(QObject* owner, std::string_view caption, std::string_view title, std::string_view message,
                     std::string item, std::function<void(std::string)> accepted) override;
  void TFComboExecute(QObject* owner, std::string_view caption, std::string_view title, std::string_view message,
                      const std::vector<std::string>& items, std::function<void(int)> accepted) override;
  void TFMsgExecute(std::string_view text) override;
  void TFMsgOpen(std::string_view text, std::function<void()> closed) override;
  void ShowNotice(std::string_view text) override;
  // The one-line prompt with a picture of its own (none when null) and, when `secret`, its
  // typed characters shown as "*".
  void OpenEdit(QObject* owner, std::string_view caption, std::string_view title, std::string_view message,
                std::string item, const QIcon& icon, bool secret, std::function<void(std::string)> accepted);
  // The locations dialog; until it is set, the layer below answers. `run` shows it and
  // returns at once, giving the chosen id to `done`; `run_at_start` waits for it.
  using LocationsDialog = std::function<void(bool with_connect, std::function<void(std::optional<std::string>)> done)>;
  void set_locations_dialog(LocationsDialog run, std::function<std::optional<std::string>(bool)> run_at_start) {
    locations_dialog_ = std::move(run);
    locations_at_start_ = std::move(run_at_start);
  }
  void TFLocExecute(bool with_connect, std::function<void(std::optional<std::string>)> done) override {
    if (locations_dialog_) locations_dialog_(with_connect, std::move(done));
    else ForwardingWindows::TFLocExecute(with_connect, std::move(done));
  }
  std::optional<std::string> TFLocExecuteAtStart(bool with_connect) override {
    return locations_at_start_ ? locations_at_start_(with_connect) : ForwardingWindows::TFLocExecuteAtStart(with_connect);
  }

  void FormShow() override;
  void RestoreMainWindow() override;
  void MinimizeAndHideMainWindow() override;
  bool MainWindowMinimized() override;
  void SetStatusText(std::string_view text) override;
  void TrayShow(bool visible) override;
  void TrayEnable(bool enabled) override;
  void TrayStopAnimation() override;
  void TrayAnimate(const std::vector<int>& images, int interval_ms) override;
  void Beep() override;
  // The message windows' foreground and stay-on-top through the window manager, and the screen
  // saver, on X11; other windows, and other platforms, go to the layer below.
  bool IsForegroundWindow(WindowId window) override;
  bool SetForegroundWindow(WindowId window) override;
  void SetWindowTopmost(WindowId window, bool on) override;
  bool ScreenSaverActive() override;
  void CloseScreenSaver() override;

  // The main window's panes, side bar and menus.
  void set_init_users(std::function<void()> run) { init_users_ = std::move(run); }
  void ShowInbox() override;
  void ShowDirectory() override;
  void ShowMainMenu() override;
  Pane CurrentPane() override;
  std::optional<SideBarId> SearchSBGroup(std::string_view caption) override;
  void FreeSBGroup(SideBarId group) override;
  std::optional<SideBarId> SearchSBItem(std::string_view caption) override;
  void FreeSBItem(SideBarId item) override;
  void RefreshPAutoReply() override;
  void RefreshPStatus() override;
  void cInitUsers() override;

 private:
  std::function<void()> init_users_;
  LocationsDialog locations_dialog_;
  std::function<std::optional<std::string>(bool)> locations_at_start_;
  std::map<SideBarId, QString> side_bar_captions_;
  TavrelMainWindow& main_;
  platform::SettingsStore& store_;
  ClientState& state_;
  std::function<void(std::string_view)> open_item_;
  std::optional<MessageParts> parts_;
  MessageWindowHooks hooks_;
  std::map<WindowId, QPointer<TFMessageOut>> composers_;
  std::map<WindowId, QPointer<TFMessageIn>> viewers_;
  std::multimap<std::string, QPointer<QWidget>, std::less<>> proceeds_;  // by history item
};

class QtShell final : public ForwardingShell {
 public:
  QtShell(MainWindowShell& below, TavrelMainWindow& main) : ForwardingShell(below), main_(main) {}

  void SplashCreate() override;
  bool SplashVisible() override;
  void SplashSetStep(std::string_view text) override;
  void SplashSetVersion(std::string_view text) override;
  void SplashShow() override;
  void SplashClose() override;
  void SetTrayHint(std::string_view text) override;
  void SetMainCaption(std::string_view caption) override;
  void ShowMainWindow() override;
  void ShowMainWindowMinimized() override;
  void HideMainWindow() override;
  void HideMenuItem(MenuItem item) override;
  void HideVoiceItems() override;
  void SecurityMsgShow(std::string_view caption, std::string_view text) override;
  void SecurityMsgClose() override;
  void SetGetMessagesButton(GetMessagesButton state) override;
  void ClearConnectionGlyph() override;
  void ShowPeerToPeerPanel() override;

 private:
  TavrelMainWindow& main_;
};

}  // namespace tavrel::client::windows
