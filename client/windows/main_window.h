#pragma once
// The client's one permanent window: main menu, tool bar, the side bar of features, the
// right-hand panel with the current pane, the status line, the tray icon with its menu, the
// splash and the security notice. Closing it asks the core, which runs the close path.
#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <memory>
#include <vector>

#include "client/core/client_state.h"
#include "client/core/object_list.h"
#include "client/windows/small_dialogs.h"
#include "platform/settings_store.h"

class QLabel;
class QProgressBar;
class QMenu;
class QAction;
class QToolBox;
class QListWidget;
class QListWidgetItem;
class QStackedWidget;
class QToolButton;

namespace tavrel::client::windows {

// Feature numbers of the side bar and the Actions menu.
enum Feature : int {
  kFeatureNone = 0, kFeatureMessage = 1, kFeatureChat = 2, kFeatureChatRooms = 3, kFeatureRemoteAdmin = 4,
  kFeatureRemoteControl = 5, kFeatureAppShare = 6, kFeatureVoice = 7, kFeatureInbox = 8, kFeatureSent = 9,
  kFeatureDeleted = 10
};
// Exact, case-sensitive text; anything else 0.
int StringToFeature(std::string_view text);

// Pane numbers as the main window records the current pane.
enum PaneNumber : int {
  kPaneNumberDirectory = 1, kPaneNumberShortcuts = 2, kPaneNumberInbox = 3, kPaneNumberSent = 4,
  kPaneNumberDeleted = 5, kPaneNumberRooms = 6
};

// What the window's commands ask of the client; wired once by the composition root. An empty
// function leaves its command without effect.
struct MainCommands {
  // The current pane's selection, and whether several objects are selected.
  std::function<ObjectList(int pane)> selection;
  std::function<bool(int pane)> multiple;
  // Policy and link tests of the sending features.
  std::function<bool(int feature)> send_allowed;
  std::function<bool()> can_send;
  std::function<bool()> confirm_multiple;
  // Asks the question over the main window; `yes` runs after Yes.
  std::function<void(const QString& question, std::function<void()> yes)> confirm;
  // What each sending feature does with its selection.
  std::function<void(int feature, const ObjectList& selection)> send_feature;
  std::function<void(int pane)> show_pane;  // by pane number
  std::function<bool()> always_hide_directory;
  std::function<bool()> history_enabled;
  std::function<bool()> show_delete_button;
  std::function<bool()> show_hide_button;
  std::function<void(int folder)> delete_items;
  std::function<void(int folder)> rename_items;
  std::function<void()> find;
  std::function<void()> options;
  std::function<void()> locations;
  std::function<void()> edit_status;
  std::function<void()> edit_auto_reply;
  std::function<void()> change_password;
  std::function<void()> new_macro;
  // Cut, Copy, Paste, Delete and Rename while My Shortcuts is the current pane.
  std::function<void(const QString& command)> shortcuts_edit;
  std::function<void(const QString&)> change_status;
  std::function<void(const QString&)> change_auto_reply;
  std::function<void(bool on)> change_disturb;
  std::function<void(bool hide)> hide_offline;
  std::function<QString()> current_status;
  // The status the others see ("Offline" until the logon is approved), with its code (1
  // Available, 2 Offline, 3 Privacy, 4 Away): the status button's caption and picture.
  std::function<QString()> shown_status;
  std::function<std::int32_t()> current_status_code;
  // The auto-reply text in force ("None" for none) and the caption the core gave BAutoReply.
  std::function<QString()> current_auto_reply;
  std::function<QString()> auto_reply_caption;
  // Whether BAutoReply shows its highlighted picture now (it flashes while a text is in force).
  std::function<bool()> auto_reply_highlighted;
  std::function<std::vector<std::string>()> status_list;
  std::function<std::vector<std::string>()> auto_reply_list;
  std::function<void()> tray_double_click;
  // "Get Messages": asks the server for the messages it keeps.
  std::function<void()> get_messages;
  std::function<std::string()> program_folder;
  std::function<std::string()> version;
};

class TavrelMainWindow final : public QMainWindow {
  Q_OBJECT
 public:
  TavrelMainWindow(platform::SettingsStore& store, ClientState& state);
  ~TavrelMainWindow() override;

  // What a click on the close box asks of the core.
  void set_close_request(std::function<void()> request) { close_request_ = std::move(request); }
  // The close box's own choice (ask, minimize or exit) before the core closes; empty: close.
  void set_close_box(std::function<void()> choice) { close_box_ = std::move(choice); }
  // The core's close path has run: the window may close for good.
  void AllowClose();

  void set_commands(MainCommands commands) { commands_ = std::move(commands); }
  MainCommands& commands() { return commands_; }

  // Panes: docks the pane into the right-hand panel, hides the others and records its number.
  void AddPane(int number, QWidget* pane);
  void ShowPane(int number);
  int CurrentPane() const { return current_pane_; }
  QWidget* pane(int number) const;
  void ShowMainMenu();
  void ExecuteFeature(int feature);
  // Side bar: group or first item whose caption equals the text ignoring case.
  QWidget* SearchSBGroup(const QString& caption) const;
  QListWidgetItem* SearchSBItem(const QString& caption) const;
  void ClearSideBarSelection();
  void RemoveSideBarGroup(const QString& caption);
  void RemoveSideBarItem(const QString& caption);
  void SetSideBarItemCaption(const QString& item, const QString& caption);
  void RefreshPStatus();
  // The status button's caption ("Status:  Away") with the picture of the status in force, and the
  // check of the own status in its menu and the tray's.
  void ShowStatus(const QString& caption);
  void RefreshPAutoReply();
  // The auto-reply menus check the text in force, BAutoReply shows its caption.
  void ShowAutoReply();
  QMenu* auto_reply_menu() const { return auto_reply_menu_; }
  QMenu* status_menu() const { return status_menu_; }
  void SetDisturbDown(bool down);
  // The administrator's restrictions: Do Not Disturb, the status and the auto reply, each on
  // the tool bar and in the tray menu.
  void ShowPresenceItems(bool disturb, bool status, bool auto_reply);
  // The items (actions by name) that would start a companion program that is not installed:
  // hidden and disabled, in the window and in the panes docked now or later.
  void HideCompanionItems(const QStringList& names);
  void ShowAbout();
  // A notice over the main window (the help or a program missing), without waiting.
  void Notice(const QString& text);
  QMenu* tray_menu() const { return tray_menu_; }
  QAction* action(const QString& object_name) const;

  void SetStatusText(const QString& text);
  QString StatusText() const;
  // The status bar's connection panel (PStatusTCP): its glyph and caption; the same state twice
  // changes nothing. The lamp lights as online only once the logon is approved.
  void ShowTCPStatus(bool connected, const QString& caption);
  void ShowLoggedOn(bool on);
  void ClearConnectionGlyph();
  void ShowPeerToPeerPanel();
  // The security glyph (PStatusRSA): the secure-link image, or none.
  void ShowSecured(bool secured);
  QLabel* tcp_caption() const { return tcp_; }
  QLabel* tcp_glyph() const { return tcp_glyph_; }
  QLabel* security_glyph() const { return rsa_; }
  // The LED bar (PStatusBar); 0 empties it.
  void SetProgress(int percent);
  void SetGetMessagesButton(bool visible);

  // Tray.
  void TrayShow(bool visible);
  void TrayEnable(bool enabled);
  bool TrayIconShown() const;
  // Minimises into the tray where its icon shows, else onto the task bar (the window manager
  // brings it back from there).
  void MinimizeToTray();
  void TraySetHint(const QString& hint);
  void TrayAnimate(int interval_ms);
  // Cycles the tray icon through the pictures, one per interval.
  void TrayAnimate(int interval_ms, std::vector<QIcon> icons);
  void TrayStopAnimation();
  bool TrayVisible() const { return tray_ && tray_->isVisible(); }
  bool TrayAnimating() const { return tray_timer_.isActive(); }
  // Ctrl+V: Paste while the focused control can paste, else a voice conference.
  void PasteOrVoice();
  // A tray balloon for the seconds given; the last one is kept for whoever asks.
  void ShowBalloon(const QString& title, const QString& text, int seconds);
  const QString& last_balloon() const { return last_balloon_; }

  // Splash and security notice.
  void SplashCreate();
  TFSplash* splash() const { return splash_; }
  void SplashClose();
  void SecurityMsgShow(const QString& caption, const QString& text);
  void SecurityMsgClose();
  TFSecurityMsg* security_notice() const { return security_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void TrayActivated(QSystemTrayIcon::ActivationReason reason);
  void BuildMenus();
  void BuildToolBar();
  void BuildSideBar();
  void BuildTrayMenu();
  // The tool bar's widths with every button shown, captions beside and under the pictures.
  void MeasureToolBar();
  // The most of each caption that the window's width lets the tool bar show.
  void FitToolBar();
  void EditCommand(const QString& name);
  void StartCompanion(const QString& file, const QStringList& arguments);
  // Rebuilds both menus as one exclusive choice; a click runs `click`, then `after`.
  void RefreshMenu(QMenu* a, QMenu* b, const QStringList& fixed, const std::vector<std::string>& extra,
                   const QString& checked, const std::function<void(const QString&)>& click,
                   const std::function<void()>& after, const std::function<QIcon(const QString&)>& picture = {});

  MainCommands commands_;
  QToolBox* side_bar_ = nullptr;
  QStackedWidget* panes_ = nullptr;
  std::map<int, QWidget*> pane_widgets_;
  int current_pane_ = 0;
  QMenu* status_menu_ = nullptr;       // BStatus's drop-down
  QMenu* tray_status_menu_ = nullptr;
  QAction* tray_disturb_separator_ = nullptr;
  QAction* tray_options_separator_ = nullptr;
  QMenu* auto_reply_menu_ = nullptr;   // PAutoReply
  QMenu* tray_auto_reply_menu_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  QAction* tray_disturb_ = nullptr;
  QAction* disturb_button_ = nullptr;

  platform::SettingsStore& store_;
  ClientState& state_;
  QLabel* status_ = nullptr;
  QLabel* tcp_glyph_ = nullptr;
  QLabel* tcp_ = nullptr;  // the caption
  QLabel* rsa_ = nullptr;
  QProgressBar* led_ = nullptr;
  std::optional<std::pair<bool, QString>> tcp_shown_;
  bool logged_on_ = false;
  QString lamp_shown_;  // the lamp's name for the state it shows
  std::unique_ptr<QSystemTrayIcon> tray_;
  QTimer tray_timer_;
  bool tray_blank_ = false;
  std::vector<QIcon> tray_icons_;
  std::size_t tray_step_ = 0;
  bool tray_enabled_ = true;
  QPointer<TFSplash> splash_;
  QPointer<TFSecurityMsg> security_;
  std::function<void()> close_request_;
  std::function<void()> close_box_;
  bool may_close_ = false;
  bool placed_ = false;
  int tool_bar_beside_ = 0;
  int tool_bar_under_ = 0;
  int tool_bar_fit_ = -1;  // 0 beside, 1 under, 2 pictures only; -1 before the first fit
  QString last_balloon_;
  QStringList hidden_items_;
};

}  // namespace tavrel::client::windows
