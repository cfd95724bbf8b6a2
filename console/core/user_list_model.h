#pragma once
// The user lists (the Users page list, tag 1, and the Groups page list, tag 3): one row per
// user, found by its UID; the cells are read from the directory when they are drawn.
#include <QAbstractTableModel>
#include <QSortFilterProxyModel>

#include <string>
#include <vector>

#include "console/core/console_directory.h"

namespace tavrel::console {

enum UserColumn { kColIdentity, kColProfile, kColLastLogon, kColIP, kColEMail, kColVersion, kColAccount, kColCount };

// LastLogon as the lists show it: short date and long time, the time left out at midnight.
QString DateTimeText(double when);

class UserListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  UserListModel(int tag, const ConsoleDirectory& directory, QObject* parent = nullptr);
  int tag() const { return tag_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction | Qt::MoveAction; }

  // cCreateUserTree: the users that pass the two flags, in list order.
  void Fill(bool include_local, bool include_remote);
  void Clear();
  void AddRow(const std::string& uid);
  void RemoveRow(const std::string& uid);
  // Redraws the row of the user.
  void RowChanged(const std::string& uid);
  const std::string& UidAt(int row) const { return rows_[static_cast<std::size_t>(row)]; }
  int RowOf(const std::string& uid) const;
  const ConsoleDirectory& directory() const { return directory_; }
  // The whole list as text: the captions, then one line per row, cells separated by tabs.
  QString CopyText(const QSortFilterProxyModel* order) const;

 private:
  int tag_;
  const ConsoleDirectory& directory_;
  std::vector<std::string> rows_;
};

// Sorting of the user lists: by logon time in the date column, else by ASCII upper-cased text.
class UserSortProxy : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

}  // namespace tavrel::console
