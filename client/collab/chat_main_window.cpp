#include "client/collab/chat_main_window.h"

#include <QTreeWidget>

#include "client/core/guard.h"

namespace tavrel::client::windows {

void ShowRooms(TavrelMainWindow& main, TFRooms& pane) {
  main.ShowPane(kPaneNumberRooms);
  pane.list()->setFocus();
  main.ShowMainMenu();
}

TFRooms* AddChatRooms(ClientRuntime& runtime, TavrelMainWindow& main, ChatRooms& rooms, QtChatWindows& windows,
                      TFDirectory& directory) {
  auto* pane = new TFRooms(rooms);
  main.AddPane(kPaneNumberRooms, pane);  // the window owns it
  rooms.set_pane(pane);
  // A missing side-bar item (removed by policy) leaves nothing to caption.
  pane->on_caption = [&main](const QString& caption) { main.SetSideBarItemCaption(QStringLiteral("Chat Rooms"), caption); };
  rooms.set_do_not_disturb([&runtime] { return runtime.presence().DoNotDisturb(); });

  windows.AddDropSource(directory.tree(), [&directory] { return directory.Selection(); });

  MainCommands& c = main.commands();
  auto send_feature = c.send_feature;
  c.send_feature = [&rooms, send_feature](int feature, const ObjectList& selection) {
    if (feature == kFeatureChat) {
      rooms.cOutChatCreate(selection, "General Discussion");
      return;
    }
    if (send_feature) send_feature(feature, selection);
  };
  auto show_pane = c.show_pane;
  c.show_pane = [&main, pane, show_pane](int number) {
    if (number == kPaneNumberRooms) ShowRooms(main, *pane);
    else if (show_pane) show_pane(number);
  };
  auto tray_double_click = c.tray_double_click;
  c.tray_double_click = [&runtime, &rooms, pane, tray_double_click] {
    ClientRunState& run = runtime.state().run;
    const TrayState tray = run.Tray;
    const std::string room = run.TrayRoomID;
    const TChat* chat = rooms.SearchChat(room);
    // A room that is gone (or whose window is) leaves the double click to the main window.
    const bool live = chat != nullptr && (tray == TrayState::kChatInvitation || chat->Window);
    if ((tray != TrayState::kChatInvitation && tray != TrayState::kChatWindow) || !live) {
      if (tray_double_click) tray_double_click();
      return;
    }
    run.Tray = TrayState::kNone;
    run.TrayRoomID.clear();
    // A pending invitation joins the room; a minimised room window comes back.
    if (tray == TrayState::kChatInvitation) pane->JoinChatRoom(room);
    else chat->Window->ShowNow();
  };
  return pane;
}

}  // namespace tavrel::client::windows
