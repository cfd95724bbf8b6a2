/*
 * Ties the main window to the client runtime. WireMainWindow fills a MainCommands table with
 * callbacks that read the policy, the settings and the presence, sets the close box, and hooks the
 * directory pane's features, status text and font. Directory redraws are throttled by a shared
 * stale flag: core observers and user reloads set it, and a 250 ms timer refreshes only when it is
 * set or the sort option changed. Link and session observers keep the status bar, the lock and
 * status buttons and the tray up to date. TrayDoubleClick, OpenFindResult, CloseBox and ShowPaneOf
 * are the larger handlers the commands call.
 */
#include "client/windows/runtime_main_window.h"

#include <QAction>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <optional>
#include <set>

#include "client/core/guard.h"

#include "client/core/status_reception.h"
#include "client/windows/history_find.h"
#include "client/windows/message_composer.h"
#include "client/windows/message_viewer.h"

namespace tavrel::client::windows {
namespace {

// How often the directory looks for statuses that changed it.
constexpr int kDirectoryRefreshMs = 250;

}  // namespace

// Opens the first unread inbox row, in pane order, when the tray shows nothing or a message. When
// no message opens, the main window comes up unless the policy forbids activation. The tray state
// and room are cleared in every case.
void TrayDoubleClick(ClientRuntime& runtime, TavrelMainWindow& main) {
  bool opened = false;
  Guarded(runtime.log(), "cTrayDoubleClick", [&] {
    const TrayState tray = runtime.state().run.Tray;
    MessageHistory& history = runtime.history();
    if ((tray == TrayState::kNone || tray == TrayState::kMessage) && history.unread_count() > 0) {
      const ClientPolicy& policy = runtime.state().policy;
      // Policy decides first: cascading forces several windows and single forces one. Otherwise
      // the user's RMessageSingle option decides, and it is on when unset.
      const bool single = policy.MessageCascadeWindows  ? false
                          : policy.MessageSingleWindow ? true
                                                       : runtime.settings().GetOptB("RMessageSingle", kChecked);
      HistoryPanes& panes = runtime.core_panes();
      const std::vector<WindowId> viewers = panes.OpenViewers();
      std::vector<std::string> shown;
      // Viewers that are already closing do not count as showing their item.
      for (WindowId viewer : viewers) {
        if (!runtime.session_window().MessageWindowClosing(viewer))
          shown.push_back(runtime.core_windows().HistoryItem(viewer));
      }
      // In single-window mode an open viewer blocks any new one. The return leaves only the
      // guarded block, so the main window still comes up and the tray is still reset.
      if (single && !shown.empty()) return;
      for (RowId row : panes.Rows(kFolderInbox)) {
        const TItem* item = history.ItemOfRow(row);
        if (item == nullptr || item->Read != 0) continue;
        // With several windows, an unread item already on screen is passed over for the next one.
        if (!single && std::find(shown.begin(), shown.end(), item->ID) != shown.end()) continue;
        history.ShowMessageItem(row, false);
        history.ShowMessageRead(row, true);
        history.ShowMessageUnreadCount();
        opened = true;
        break;
      }
      // If unread messages remain after one opens, the tray animation starts when CMessageFlash is
      // on; it is on when unset.
      if (!single && history.unread_count() > 0 && runtime.settings().GetOptB("CMessageFlash", kChecked))
        runtime.session_window().StartMessageAnimation();
    }
  });
  if (!opened && !runtime.state().policy.ActivationDisabled) {
    main.showNormal();
    main.raise();
    main.activateWindow();
  }
  runtime.state().run.Tray = TrayState::kNone;
  runtime.state().run.TrayRoomID.clear();
}

// The new viewer is found by comparing the viewer ids open before and after the pane opens the
// item. If more than one appeared, the last one in iteration order is kept.
TFMessageIn* OpenFindResult(ClientRuntime& runtime, QtWindows& windows, const std::string& id) {
  TFMessageIn* shown = nullptr;
  Guarded(runtime.log(), "TFFind.TItemDblClick", [&] {
    std::set<WindowId> before;
    for (const auto& [viewer, window] : windows.open_viewers()) before.insert(viewer);
    // An item still in its pane opens as the pane opens it, so that reading it counts.
    if (TItem* item = runtime.history().FindItem(id)) runtime.history().ShowMessageItem(item->Node, false);
    for (const auto& [viewer, window] : windows.open_viewers()) {
      if (!before.contains(viewer)) shown = window;
    }
    if (shown == nullptr) {
      // The row is gone: an empty viewer.
      const WindowId viewer = windows.cCreateMessageIn();
      windows.cStreamToMessage(viewer, TaggedRecord());
      shown = windows.viewer(viewer);
      if (shown != nullptr) shown->show();
    }
    // No viewer could be made, so nullptr goes back to the caller.
    if (shown == nullptr) return;
    // A search result is no place in a folder: no Delete, Previous, Next or unread count.
    for (const char* name : {"BDelete", "BPrev", "BNext"}) {
      if (QAction* button = shown->findChild<QAction*>(QString::fromLatin1(name))) button->setVisible(false);
    }
    if (QWidget* unread = shown->findChild<QWidget*>(QStringLiteral("VUnread"))) unread->hide();
  });
  return shown;
}

// Asks only while RCloseAsk is on and exit is allowed. Answering Yes with "show again" cleared
// stores RCloseMinimize true and the other two false, so later closes go straight to the minimize
// branch. Any answer other than Yes or No does nothing.
void CloseBox(ClientRuntime& runtime, TavrelMainWindow& main, QtWindows& windows) {
  SettingsAccess& settings = runtime.settings();
  const bool exit_allowed = !runtime.state().policy.ExitDisabled;
  if (settings.GetOptB("RCloseAsk", kChecked) && exit_allowed) {
    windows.TFConfirmExecute(&main, "Minimize Tavrel, instead of exit?", true, true,
                             [&runtime, &main](ConfirmAnswer answer, bool show_again) {
                               const auto remember = [&](std::string_view chosen) {
                                 if (show_again) return;
                                 Guarded(runtime.log(), "WMSysCommand", [&] {
                                   const std::string key = runtime.settings().SettingsKey("FOptions");
                                   for (std::string_view control : {"RCloseAsk", "RCloseExit", "RCloseMinimize"})
                                     runtime.store().WriteBool(key, std::string(control) + ".Checked", control == chosen);
                                 });
                               };
                               if (answer == ConfirmAnswer::kYes) {
                                 remember("RCloseMinimize");
                                 main.showMinimized();
                               } else if (answer == ConfirmAnswer::kNo) {
                                 remember("RCloseExit");
                                 runtime.core_shell().CloseMainWindow();
                               }
                             });
    return;
  }
  // When exit is forbidden, the close box only ever minimizes.
  if (settings.GetOptB("RCloseMinimize", kChecked) || !exit_allowed) {
    main.showMinimized();
    return;
  }
  runtime.core_shell().CloseMainWindow();
}

void ShowPaneOf(ClientRuntime& runtime, TavrelMainWindow& main, TFDirectory& directory, QtHistoryPanes& panes,
                int number) {
  // The directory pane opens only when policy allows it, and it hides Add to Shortcuts when
  // shortcuts are off.
  if (number == kPaneNumberDirectory) {
    if (runtime.state().policy.DirectoryDisabled) return;
    main.ShowPane(number);
    main.ClearSideBarSelection();
    if (!runtime.state().policy.ShortcutsEnabled) directory.HideAddToShortcuts();
    main.ShowMainMenu();
    return;
  }
  const int folder = number == kPaneNumberInbox  ? kFolderInbox
                     : number == kPaneNumberSent ? kFolderSent
                     : number == kPaneNumberDeleted ? kFolderDeleted
                                                    : 0;
  if (folder == 0) return;  // My Shortcuts and the chat rooms come with their own windows
  TFHistoryPane* pane = panes.pane(folder);
  if (pane == nullptr) return;
  QTreeWidget* list = pane->list();
  // The first row is made current, selected and scrolled to, so a non-empty folder opens with one
  // row ready; the list gets focus either way.
  if (list->topLevelItemCount() > 0) {
    list->clearSelection();
    list->setCurrentItem(list->topLevelItem(0));
    list->topLevelItem(0)->setSelected(true);
    list->scrollToItem(list->topLevelItem(0));
  }
  main.ShowPane(number);
  list->setFocus();
  main.ShowMainMenu();
}

void WireMainWindow(ClientRuntime& runtime, TavrelMainWindow& main, QtWindows& windows, TFDirectory& directory,
                    QtHistoryPanes& panes) {
  MainCommands c;
  // Only the directory pane supplies a selection; other panes give an empty list.
  c.selection = [&directory](int pane) {
    return pane == kPaneNumberDirectory ? directory.Selection() : ObjectList{};
  };
  c.multiple = [&directory](int pane) { return pane == kPaneNumberDirectory && directory.Multiple(); };
  c.send_allowed = [&runtime](int feature) { return runtime.state().policy.cFeatureSendAllowed(feature); };
  c.can_send = [&runtime] { return runtime.links().server().bCanOutStream(); };
  c.confirm_multiple = [&runtime] { return runtime.state().policy.ConfirmMultipleRecipients; };
  // The action runs only on Yes; any other answer drops it.
  c.confirm = [&windows, &main](const QString& question, std::function<void()> yes) {
    windows.TFConfirmExecute(&main, question.toStdString(), true, false,
                             [yes = std::move(yes)](ConfirmAnswer answer, bool) {
                               if (answer == ConfirmAnswer::kYes) yes();
                             });
  };
  c.send_feature = [&windows](int feature, const ObjectList& selection) {
    // Only a plain message opens a composer here, which is shown and raised if it was created.
    if (feature != kFeatureMessage) return;  // the collaboration windows bring the others
    if (TFMessageOut* composer = windows.CreateComposer(selection)) {
      composer->show();
      composer->raise();
    }
  };
  c.show_pane = [&runtime, &main, &directory, &panes](int number) { ShowPaneOf(runtime, main, directory, panes, number); };
  c.always_hide_directory = [&runtime] { return runtime.settings().options().DirectoryHideFeature; };
  c.show_delete_button = [&runtime] { return runtime.settings().options().DeleteButton; };
  // The hide button shows only when the option asks for it and the policy is not already removing
  // offline users.
  c.show_hide_button = [&runtime] {
    return runtime.settings().options().DirectoryHideOffline && !runtime.state().policy.RemoveOfflineUsers;
  };
  // A missing key counts as enabled.
  c.history_enabled = [&runtime] {
    // "Enable History" is on until the options say otherwise.
    return runtime.store()
        .ReadBool(runtime.settings().SettingsKey("FOptions"), std::string("CHistoryEnable.").append(kChecked))
        .value_or(true);
  };
  c.delete_items = [&runtime](int folder) { runtime.history().DeleteCommand(folder); };
  c.rename_items = [&runtime](int folder) { runtime.history().RenameMessageItem(folder); };
  c.find = [&runtime, &main, &windows] {
    const int pane = main.CurrentPane();
    // The search covers the current folder; folder 0 when the current pane is not a folder.
    const int folder = pane == kPaneNumberInbox  ? kFolderInbox
                       : pane == kPaneNumberSent ? kFolderSent
                       : pane == kPaneNumberDeleted ? kFolderDeleted
                                                    : 0;
    auto* find = new TFFind(runtime.tables(), runtime.history().path(), folder, runtime.log());  // frees itself
    find->KeepPlacement(runtime.store());
    find->on_open = [&runtime, &windows](const std::string& id) { OpenFindResult(runtime, windows, id); };
    find->show();
  };
  c.change_status = [&runtime](const QString& text) {
    if (runtime.state().policy.StatusChangeHidden) return;
    // An entry named after a status is that status for everybody's pictures, and for the idle
    // detector, which leaves Privacy alone.
    const std::string chosen = text.toStdString();
    // The entry's text decides its status code through StatusEntryCode.
    runtime.presence().ChangeStatus(chosen, StatusEntryCode(chosen), true, true);
    runtime.presence().FollowDisturb();
  };
  c.tray_double_click = [&runtime, &main] { TrayDoubleClick(runtime, main); };
  c.change_auto_reply = [&runtime](const QString& text) { runtime.presence().ChangeAutoReply(text.toStdString()); };
  c.change_disturb = [&runtime](bool on) {
    if (!runtime.state().policy.DoNotDisturbHidden) runtime.presence().ChangeDisturb(on);
  };
  c.current_status = [&runtime] { return QString::fromStdString(runtime.presence().OwnStatusText()); };
  c.shown_status = [&runtime] { return QString::fromStdString(runtime.presence().ShownStatusText()); };
  c.current_status_code = [&runtime] { return runtime.presence().ShownStatusCode(); };
  // What the automatic reply sends is what the menus show.
  c.current_auto_reply = [&runtime] {
    return QString::fromStdString(runtime.session_window().checked_auto_reply().value_or("None"));
  };
  c.auto_reply_caption = [&runtime] { return QString::fromStdString(runtime.session_window().auto_reply_caption()); };
  c.auto_reply_highlighted = [&runtime] { return runtime.session_window().auto_reply_highlighted(); };
  // Painting is paused while every offline user is shown or hidden in each group it belongs to.
  // The loop walks a copy of Memberships, not the live vector. The directory is then rebuilt in
  // the current sort order.
  c.hide_offline = [&runtime, &directory](bool down) {
    runtime.status().SetHideOfflineDown(down);
    const bool hide = runtime.status().HideOffline();
    directory.tree()->setUpdatesEnabled(false);
    std::vector<TUser*> offline;
    for (const auto& [uid, user] : runtime.status().users()) {
      if (user->StatusCode == kStatusOffline) offline.push_back(user.get());
    }
    for (TUser* user : offline) {
      const std::vector<std::string> groups = user->Memberships;
      for (const std::string& group : groups) runtime.status().cShowUserGroup(*user, group, user->Identity, hide);
    }
    directory.Refresh(runtime.settings().options().DirectorySorted);
    directory.tree()->setUpdatesEnabled(true);
  };
  c.program_folder = [&runtime] { return runtime.state().run.ProgramFolder; };
  c.get_messages = [&runtime, &main] {
    // Without a link the server link says so itself; with one, the status bar tells that the
    // request went out (the messages then arrive as they always do).
    main.SetStatusText(QStringLiteral("Asking the server for your messages ..."));
    // Only the status text and the request happen here; the reply comes in through the usual
    // message path.
    runtime.session().cOutMessageCheck();
  };
  c.version = [&runtime] { return runtime.state().run.ProgramVersion; };
  main.set_commands(std::move(c));
  main.set_close_box([&runtime, &main, &windows] { CloseBox(runtime, main, windows); });

  directory.on_feature = [&main](int feature) { main.ExecuteFeature(feature); };
  directory.default_feature = [&runtime] { return StringToFeature(runtime.settings().options().DefaultAction); };
  directory.on_status_text = [&main](const QString& text) { main.SetStatusText(text); };
  directory.node_caption = [&runtime](NodeId node) { return runtime.session_window().NodeCaption(node); };
  directory.directory_font = [&runtime] { return runtime.settings().options().DirectoryFont; };
  // The directory catches up with the user nodes a few times a second, and only after they changed.
  auto stale = std::make_shared<bool>(true);
  runtime.session_window().set_tree_observer([stale] { *stale = true; });
  windows.set_init_users([&directory, stale] {
    directory.cRefreshUsers();
    *stale = true;  // what the core still holds comes back
  });
  // The timer is parented to the directory, so it stops and is freed with that pane.
  auto* refresh = new QTimer(&directory);
  QObject::connect(refresh, &QTimer::timeout, &directory,
                   [&runtime, &directory, stale, sorted = std::optional<bool>()]() mutable {
    const bool now_sorted = runtime.settings().options().DirectorySorted;
    if (!*stale && sorted == now_sorted) return;
    *stale = false;
    sorted = now_sorted;
    directory.Refresh(now_sorted);
  });
  refresh->start(kDirectoryRefreshMs);
  // The status bar follows the link and the session as the core reports them.
  runtime.main_window().set_observer([&runtime, &main, &directory, stale] {
    const HeadlessLinkWindow& link = runtime.main_window();
    // The TCP status is shown only when connected or when there is a caption to show.
    if (link.tcp_connected() || !link.tcp_caption().empty())
      main.ShowTCPStatus(link.tcp_connected(), QString::fromStdString(link.tcp_caption()));
    // Statuses count as unknown in server mode while the link is down with a caption. A change
    // marks the directory stale so the next tick redraws it.
    const bool unknown = runtime.state().run.ServerMode && !link.tcp_connected() && !link.tcp_caption().empty();
    if (unknown != directory.statuses_unknown()) {
      directory.SetStatusesUnknown(unknown);
      *stale = true;
    }
    main.SetProgress(link.progress());
  });
  // Own presence changes from anywhere (Do Not Disturb, automatic away, the options' OK) reach
  // the status button, its menus and the tray.
  runtime.session_window().set_observer([&runtime, &main] {
    const HeadlessSessionWindow& session = runtime.session_window();
    main.ShowSecured(session.secured());
    main.ShowLoggedOn(session.logged_on());
    main.ShowAutoReply();
    main.ShowStatus(QString::fromStdString(session.status_caption()));
    main.SetDisturbDown(session.disturb_down());
  });
  // The start-up view is the directory with fresh status and auto-reply menus.
  main.ShowPane(kPaneNumberDirectory);
  main.RefreshPStatus();
  main.RefreshPAutoReply();
  main.ShowMainMenu();
}

}  // namespace tavrel::client::windows
