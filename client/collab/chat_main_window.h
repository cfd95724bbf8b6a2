#pragma once
// Chat rooms in the main window: the rooms pane docked as pane 6 with its side-bar caption,
// the features Chat (a new room with the selection) and Chat Rooms (the pane), the tray's
// pending chat invitation or chat window, and users dragged from the directory onto a room.
#include "client/collab/chat_rooms.h"
#include "client/collab/chat_window.h"
#include "client/collab/rooms_pane.h"
#include "client/core/headless_runtime.h"
#include "client/windows/directory_pane.h"
#include "client/windows/main_window.h"

namespace tavrel::client::windows {

// Call after the main window's own commands are wired; returns the pane (the main window owns it).
TFRooms* AddChatRooms(ClientRuntime& runtime, TavrelMainWindow& main, ChatRooms& rooms, QtChatWindows& windows,
                      TFDirectory& directory);

// Docks and shows the rooms pane and focuses its list.
void ShowRooms(TavrelMainWindow& main, TFRooms& pane);

}  // namespace tavrel::client::windows
