#pragma once
// The Chats page apart from its widgets: the server's chat rooms as a list model, their
// history lines, and the two commands (delete, new moderator).
#include <QAbstractTableModel>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/core/console_directory.h"
#include "console/core/console_log.h"
#include "protocol/record_codec.h"

namespace tavrel::console {

struct TChat {
  std::string CID;
  std::string Owner;
  std::string Title;
  std::int32_t UserCount = 0;
  bool Public = false;
  bool HasPassword = false;
};

// Pictures of the room list.
inline constexpr int kImageChatPassword = 95, kImageChatPublic = 93, kImageChatPrivate = 94;

namespace chat_tag {
inline constexpr std::int32_t kText = 103, kCID = 105, kTitle = 106, kOwner = 107, kIdentity = 108, kUID = 109,
                              kLogged = 115, kUserCount = 116, kPublic = 117, kHasPassword = 119;
}

struct ChatLine {
  std::string cid, uid, name, text;
  double logged = 0;
};

class ChatListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { kColRoom, kColModerator, kColParticipants, kColType, kColPassword, kColumns };
  static constexpr int kCidRole = Qt::UserRole + 30;
  static constexpr int kImageRole = Qt::UserRole + 2;

  ChatListModel(const ConsoleDirectory& directory, QObject* parent = nullptr)
      : QAbstractTableModel(parent), directory_(directory) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  TChat& AddChat(const std::string& cid);
  TChat* SearchChat(const std::string& cid) const;
  void DeleteChat(const std::string& cid);
  void cClearChats();
  // cShowChats: one row per room, in list order.
  void cShowChats();
  // The rows shown say again what their rooms now hold (a count that changed), kept in place
  // with their selection.
  void RefreshRows();
  // Whether every room of the list has a row.
  bool AllShown() const { return rows_.size() == chats_.size(); }
  const std::vector<std::unique_ptr<TChat>>& chats() const { return chats_; }

 private:
  const ConsoleDirectory& directory_;
  std::vector<std::unique_ptr<TChat>> chats_;  // ChatList, by CID without regard to case
  std::vector<const TChat*> rows_;
};

class ConsoleChats : public QObject {
  Q_OBJECT

 public:
  using Sender = std::function<void(const TaggedRecord&)>;
  ConsoleChats(const ConsoleDirectory& directory, ConsoleLog& log, Sender sender, QObject* parent = nullptr);

  ChatListModel& model() { return model_; }
  bool enabled() const { return enabled_; }

  void cOutChatsGet();
  void sInChatsSet(TaggedRecord& record);
  void cInChatContentSet(TaggedRecord& record);
  // The history of the first selected room.
  void cShowChatContent(const std::vector<std::string>& selected);
  // Selection in selection order; each is handled from the last to the first.
  void DeleteChats(const std::vector<std::string>& selected);
  void AssignModerator(const std::vector<std::string>& selected, const std::string& uid);
  void Reset();

 signals:
  void contentCleared();
  void contentLine(const tavrel::console::ChatLine& line);
  void pageEnabled();
  void listChanged();

 private:
  ConsoleLog& log_;
  Sender sender_;
  ChatListModel model_;
  bool enabled_ = false;
};

}  // namespace tavrel::console
