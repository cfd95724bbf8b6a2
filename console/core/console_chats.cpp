/*
 * Keeps the server's chat rooms in a table model and turns the chat messages into model changes,
 * history lines and outgoing requests. ChatListModel owns the rooms in chats_, sorted by CID
 * without regard to case, while rows_ points at the rooms the view shows. Only cShowChats rebuilds
 * rows_ from every room, so the two can differ until it runs. ConsoleChats parses the rooms list
 * into the model and decides whether the view only refreshes in place or the page is enabled
 * again. It streams history lines as signals and sends delete, moderator and history requests
 * through sender_.
 */
#include "console/core/console_chats.h"

#include <algorithm>

#include "console/core/console_messages.h"
#include "console/core/text_compare.h"

namespace tavrel::console {
namespace {

auto ByCid() {
  // A comparator for lower_bound over chats_. It gives correct results only because AddChat, the
  // one inserter, puts each room at its lower_bound position.
  return [](const std::unique_ptr<TChat>& c, const std::string& key) { return CompareText(c->CID, key) < 0; };
}

}  // namespace

// A flat table: any valid parent has no children.
int ChatListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : static_cast<int>(rows_.size()); }
int ChatListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant ChatListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const char* const captions[] = {" Room:", " Moderator:", "Participants:", " Type:", " Password:"};
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumns) return {};
  return QString::fromLatin1(captions[section]);
}

QVariant ChatListModel::data(const QModelIndex& index, int role) const {
  // A row beyond rows_ gives an empty variant.
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const TChat& chat = *rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case kColRoom: return QString::fromStdString(chat.Title);
        case kColModerator: {
          // Owner holds a user id that is looked up in the directory; an id the directory lacks
          // shows "<Unknown>".
          const TUser* user = directory_.SearchUser(chat.Owner);
          return user != nullptr ? QString::fromStdString(user->Identity) : QStringLiteral("<Unknown>");
        }
        case kColParticipants: return chat.UserCount;
        case kColType: return chat.Public ? QStringLiteral("Public") : QStringLiteral("Private");
        default: return {};
      }
    case Qt::CheckStateRole:
      return index.column() == kColPassword ? QVariant(chat.HasPassword ? Qt::Checked : Qt::Unchecked) : QVariant();
    // The password flag as the number 1 or 0 instead of a check state.
    case Qt::UserRole: return index.column() == kColPassword ? QVariant(chat.HasPassword ? 1 : 0) : QVariant();
    case kCidRole: return QString::fromStdString(chat.CID);
    case kImageRole:
      if (index.column() != 0) return {};
      // Only the first column carries a picture. A room with a password gets the password picture
      // whatever its type; otherwise it gets the public or private picture.
      return chat.HasPassword ? kImageChatPassword : chat.Public ? kImageChatPublic : kImageChatPrivate;
    default: return {};
  }
}

TChat& ChatListModel::AddChat(const std::string& cid) {
  auto at = std::lower_bound(chats_.begin(), chats_.end(), cid, ByCid());
  // The same CID in any case returns the existing room, so repeated lists update rooms in place.
  if (at != chats_.end() && SameText((*at)->CID, cid)) return **at;
  auto chat = std::make_unique<TChat>();
  chat->CID = cid;
  return **chats_.insert(at, std::move(chat));
}

TChat* ChatListModel::SearchChat(const std::string& cid) const {
  auto at = std::lower_bound(chats_.begin(), chats_.end(), cid, ByCid());
  return at != chats_.end() && SameText((*at)->CID, cid) ? at->get() : nullptr;
}

void ChatListModel::DeleteChat(const std::string& cid) {
  TChat* chat = SearchChat(cid);
  if (chat == nullptr) return;
  // The row is removed first, inside begin/endRemoveRows, so the view drops its pointer before the
  // unique_ptr frees the room. A room without a row only leaves chats_.
  if (auto row = std::find(rows_.begin(), rows_.end(), chat); row != rows_.end()) {
    const int at = static_cast<int>(row - rows_.begin());
    beginRemoveRows({}, at, at);
    rows_.erase(row);
    endRemoveRows();
  }
  std::erase_if(chats_, [chat](const std::unique_ptr<TChat>& c) { return c.get() == chat; });
}

void ChatListModel::cClearChats() {
  beginResetModel();
  rows_.clear();
  chats_.clear();
  endResetModel();
}

void ChatListModel::RefreshRows() {
  if (rows_.empty()) return;
  // The empty check is needed because index(-1, …) would be invalid. Otherwise one signal covers
  // every cell and keeps the rows and the selection.
  emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, kColumns - 1));
}

void ChatListModel::cShowChats() {
  beginResetModel();
  rows_.clear();
  // Rows follow chats_, that is, CID order.
  for (const auto& chat : chats_) rows_.push_back(chat.get());
  endResetModel();
}

ConsoleChats::ConsoleChats(const ConsoleDirectory& directory, ConsoleLog& log, Sender sender, QObject* parent)
    : QObject(parent), log_(log), sender_(std::move(sender)), model_(directory) {}

void ConsoleChats::Reset() {
  model_.cClearChats();
  // Clearing the flag means the next list takes the enable path and emits listChanged again.
  enabled_ = false;
  emit contentCleared();
}

void ConsoleChats::cOutChatsGet() {
  Guarded(log_, "cOutChatsGet", [&] { sender_(TaggedRecord::WithMessage(msg::kChatsGet)); });
}

void ConsoleChats::sInChatsSet(TaggedRecord& record) {
  // The server also sends the list whenever a member comes or goes: when it names no room the
  // page does not show yet, the rows are brought up to date where they are, and the history
  // being read stays.
  const bool shown = enabled_ && model_.AllShown();
  // Both values are taken before parsing, so they describe the page as it was.
  const std::size_t rooms = model_.chats().size();
  Guarded(log_, "sInChatsSet", [&] {
    TChat* current = nullptr;
    record.Seek(0);
    record.ExtractInteger();
    while (!record.AtEnd()) {
      const std::int32_t tag = record.ExtractInteger();
      if (tag == chat_tag::kCID) {
        // Rooms merge into the list; a room absent from the message stays.
        current = &model_.AddChat(record.ExtractString());
      } else if (current != nullptr && tag == chat_tag::kTitle) {
        current->Title = record.ExtractString();
      } else if (current != nullptr && tag == chat_tag::kOwner) {
        current->Owner = record.ExtractString();
      } else if (current != nullptr && tag == chat_tag::kUserCount) {
        current->UserCount = record.ExtractInteger();
      } else if (current != nullptr && tag == chat_tag::kPublic) {
        current->Public = record.ExtractBoolean();
      } else if (current != nullptr && tag == chat_tag::kHasPassword) {
        current->HasPassword = record.ExtractBoolean();
      } else if (!record.SkipItem()) {
        record.Seek(record.size());
      }
    }
  });
  // With three rooms shown, a list that only changes a count keeps the size at 3, so the rows
  // refresh in place. A fourth room makes the size 4 and takes the path below.
  if (shown && model_.chats().size() == rooms) {
    model_.RefreshRows();
    return;
  }
  // Reached on the first list, on a new room, or when not every room had a row.
  enabled_ = true;
  emit pageEnabled();
  emit listChanged();
}

void ConsoleChats::cInChatContentSet(TaggedRecord& record) {
  Guarded(log_, "cInChatContentSet", [&] {
    // One line object serves the whole message, so a field missing from a later line keeps the
    // previous line's value.
    ChatLine line;
    record.Seek(0);
    record.ExtractInteger();
    while (!record.AtEnd()) {
      switch (record.ExtractInteger()) {
        case chat_tag::kText: line.text = record.ExtractString(); break;
        case chat_tag::kCID: line.cid = record.ExtractString(); break;
        case chat_tag::kIdentity: line.name = record.ExtractString(); break;
        case chat_tag::kUID: line.uid = record.ExtractString(); break;
        // The logged time closes a line: it is emitted with the fields read so far.
        case chat_tag::kLogged:
          line.logged = record.ExtractDateTime();
          emit contentLine(line);
          break;
        default:
          if (!record.SkipItem()) record.Seek(record.size());
      }
    }
  });
}

void ConsoleChats::cShowChatContent(const std::vector<std::string>& selected) {
  Guarded(log_, "cShowChatContent", [&] {
    // An empty selection leaves the history on show as it is.
    if (selected.empty()) return;
    // Cleared before the request so the lines that answer it fill an empty view.
    emit contentCleared();
    TaggedRecord record = TaggedRecord::WithMessage(msg::kChatContentGet);
    // Only the first selected room is requested.
    record.AddString(chat_tag::kCID, selected.front());
    sender_(record);
  });
}

void ConsoleChats::DeleteChats(const std::vector<std::string>& selected) {
  Guarded(log_, "BChatsDeleteClick", [&] {
    // Works from the last selected room to the first. Each room is removed locally right after its
    // delete request is sent.
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
      TaggedRecord record = TaggedRecord::WithMessage(msg::kChatDelete);
      record.AddString(chat_tag::kCID, *it);
      sender_(record);
      model_.DeleteChat(*it);
    }
    emit contentCleared();
    // Rebuilds the rows from the remaining rooms, which makes AllShown true again.
    model_.cShowChats();
  });
}

void ConsoleChats::AssignModerator(const std::vector<std::string>& selected, const std::string& uid) {
  Guarded(log_, "BChatsModeratorClick", [&] {
    // Nothing changes locally here; a room's Owner changes only when a later chats list carries
    // it.
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
      TaggedRecord record = TaggedRecord::WithMessage(msg::kChatModerator);
      record.AddString(chat_tag::kCID, *it).AddString(chat_tag::kUID, uid);
      sender_(record);
    }
  });
}

}  // namespace tavrel::console
