/*
 * Shows users in a flat table that keeps only their UIDs. Each data call looks the UID up in the
 * ConsoleDirectory, so the columns show the directory's current values, and a row whose user is
 * gone shows no text. Rows come from Fill, which applies the local and remote filter, or one at a
 * time through AddRow, RemoveRow and RowChanged. Drags carry user nodes under this list's tag in
 * the tree models' drag format. UserSortProxy sorts the date column by its number and the other
 * columns by their text.
 */
#include "console/core/user_list_model.h"

#include <QDateTime>
#include <QLocale>

#include "console/core/text_compare.h"
#include "console/core/tree_model.h"
#include "protocol/date_time.h"

namespace tavrel::console {
namespace {

// Indexed by column number, so the order follows the columns served in data.
const char* const kHeaders[kColCount] = {" Identity:", " Profile:", " Last Date & Time:", " IP:",
                                         " EMail:",    " Version:", " Account:"};

}  // namespace

QString DateTimeText(double when) {
  // The stored number becomes a time point, then milliseconds since the epoch for QDateTime.
  const auto point = FromDateTime(when);
  const QDateTime dt = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count());
  const QLocale locale = QLocale::system();
  QString text = locale.toString(dt.date(), QLocale::ShortFormat);
  // A time of exactly midnight is left out, so the date shows alone.
  if (dt.time() != QTime(0, 0)) text += ' ' + locale.toString(dt.time(), QLocale::LongFormat);
  return text;
}

UserListModel::UserListModel(int tag, const ConsoleDirectory& directory, QObject* parent)
    : QAbstractTableModel(parent), tag_(tag), directory_(directory) {}

int UserListModel::rowCount(const QModelIndex& parent) const {
  // Flat: a valid parent has no rows.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
int UserListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColCount; }

QVariant UserListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const std::string& uid = rows_[static_cast<std::size_t>(index.row())];
  const TUser* user = directory_.SearchUser(uid);
  switch (role) {
    case kUidRole: return QString::fromStdString(uid);
    case kKindRole: return static_cast<int>(kNodeUser);
    // A user missing from the directory counts as not remote.
    case kRemoteRole: return user != nullptr && !user->local();
    case kImageRole:
      // The image is offered only in the first column.
      if (index.column() != 0 || user == nullptr) return {};
      return UserToImage(*user);
    case Qt::DisplayRole: {
      if (user == nullptr) return {};
      switch (index.column()) {
        case kColIdentity: return QString::fromStdString(user->Identity);
        case kColProfile: return QString::fromStdString(directory_.cRIDToIdentity(user->RID));
        case kColLastLogon: return DateTimeText(user->LastLogon);
        case kColIP: return QString::fromStdString(user->SIP);
        case kColEMail: return QString::fromStdString(user->EMail);
        case kColVersion: return QString::fromStdString(user->Version);
        case kColAccount: return QString::fromStdString(user->Account);
        default: return {};
      }
    }
    default: return {};
  }
}

QVariant UserListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColCount) return {};
  return QString::fromLatin1(kHeaders[section]);
}

Qt::ItemFlags UserListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

QStringList UserListModel::mimeTypes() const { return {QString::fromLatin1(kDragMimeType)}; }

QMimeData* UserListModel::mimeData(const QModelIndexList& indexes) const {
  std::vector<DraggedNode> nodes;
  std::vector<int> seen;
  for (const auto& index : indexes) {
    // A selection yields one index per cell, so each row is taken once.
    if (!index.isValid() || std::find(seen.begin(), seen.end(), index.row()) != seen.end()) continue;
    seen.push_back(index.row());
    const std::string& uid = rows_[static_cast<std::size_t>(index.row())];
    const TUser* user = directory_.SearchUser(uid);
    DraggedNode d;
    d.kind = kNodeUser;
    d.uid = uid;
    // A UID that is no longer in the directory is still dragged, with an empty caption and image
    // 0.
    if (user != nullptr) {
      d.caption = user->Identity;
      d.image = UserToImage(*user);
    }
    nodes.push_back(std::move(d));
  }
  return EncodeDrag(tag_, nodes);
}

void UserListModel::Fill(bool include_local, bool include_remote) {
  beginResetModel();
  rows_.clear();
  rows_.reserve(directory_.users().size());
  for (const auto& user : directory_.users()) {
    // The same local or remote filter as cCreateGroupTree.
    if (user->local() ? include_local : include_remote) rows_.push_back(user->UID);
  }
  endResetModel();
}

void UserListModel::Clear() {
  beginResetModel();
  rows_.clear();
  endResetModel();
}

void UserListModel::AddRow(const std::string& uid) {
  const int at = static_cast<int>(rows_.size());
  // Appended without checking for the UID; RowOf then finds the first case-insensitive match.
  beginInsertRows({}, at, at);
  rows_.push_back(uid);
  endInsertRows();
}

int UserListModel::RowOf(const std::string& uid) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (SameText(rows_[i], uid)) return static_cast<int>(i);
  }
  return -1;
}

void UserListModel::RemoveRow(const std::string& uid) {
  const int row = RowOf(uid);
  if (row < 0) return;
  beginRemoveRows({}, row, row);
  rows_.erase(rows_.begin() + row);
  endRemoveRows();
}

void UserListModel::RowChanged(const std::string& uid) {
  const int row = RowOf(uid);
  // The whole row, every column, is marked changed.
  if (row >= 0) emit dataChanged(index(row, 0), index(row, kColCount - 1));
}

QString UserListModel::CopyText(const QSortFilterProxyModel* order) const {
  QString text;
  for (int c = 0; c < kColCount; ++c) text += (c ? "\t" : "") + QString::fromLatin1(kHeaders[c]);
  text += "\n";
  const int rows = static_cast<int>(rows_.size());
  for (int r = 0; r < rows; ++r) {
    // With a proxy, row r is taken in its sorted order and mapped back, so the text follows the
    // view's sort.
    const int source = order != nullptr ? order->mapToSource(order->index(r, 0)).row() : r;
    for (int c = 0; c < kColCount; ++c) text += (c ? "\t" : "") + data(index(source, c)).toString();
    text += "\n";
  }
  return text;
}

bool UserSortProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  const auto* model = qobject_cast<const UserListModel*>(sourceModel());
  // Dates compare by their stored number rather than by the locale text, which need not sort in
  // time order.
  if (model != nullptr && left.column() == kColLastLogon) {
    const TUser* a = model->directory().SearchUser(model->UidAt(left.row()));
    const TUser* b = model->directory().SearchUser(model->UidAt(right.row()));
    // If either user is gone, neither sorts before the other.
    if (a == nullptr || b == nullptr) return false;
    return a->LastLogon < b->LastLogon;
  }
  // Every other column compares its display text case-insensitively.
  return CompareText(left.data().toString().toStdString(), right.data().toString().toStdString()) < 0;
}

}  // namespace tavrel::console
