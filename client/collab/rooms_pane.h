#pragma once
// The chat rooms pane: every room the client knows, with its owner and member count, the row
// image following the room's public and password flags. The room model keeps the rows through
// ChatRoomsPane; a double click joins the first selected room, asking for the password first
// when the server guards the room with one.
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/collab/chat_rooms.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace Ui {
class FRooms;
}

namespace tavrel::client::windows {

// Row images of the rooms pane.
inline constexpr int kRoomImagePrivate = 81;
inline constexpr int kRoomImagePublic = 82;
inline constexpr int kRoomImagePassword = 83;

class TFRooms final : public QWidget, public ChatRoomsPane {
  Q_OBJECT

 public:
  explicit TFRooms(ChatRooms& rooms, QWidget* parent = nullptr);
  ~TFRooms() override;

  // ChatRoomsPane.
  void AddChatRoom(const TChat& room) override;
  void ShowChatRoom(const TChat& room) override;
  void DeleteChatRoom(std::string_view cid) override;

  // Joins a listed room; in server mode a room with a password asks for it first.
  void JoinChatRoom(std::string_view cid);
  // The first selected room (a double click or Enter on the list).
  void JoinSelected();
  QTreeWidget* list() const;
  QTreeWidgetItem* RoomRow(std::string_view cid) const;
  // "Chat Rooms (n)", or "Chat Rooms" when no room is listed.
  QString SideBarCaption() const;

  // The side-bar item's caption follows the number of rows.
  std::function<void(const QString& caption)> on_caption;
  // Answers the password prompt in place of the dialog (tests); nullopt is Cancel.
  std::function<std::optional<QString>()> password;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Refresh(QTreeWidgetItem& row, const TChat& room);
  void Caption();
  void SaveColumns();

  ChatRooms& rooms_;
  std::unique_ptr<Ui::FRooms> ui_;
};

}  // namespace tavrel::client::windows
