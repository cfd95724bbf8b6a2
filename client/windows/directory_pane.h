#pragma once
// The directory pane: the logged-on users under their groups, as the core's status reception
// knows them; double-click or Enter runs the default feature on the selection, the pop-up menu
// any feature or "&Add to My Shortcuts".
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <string>

#include "client/windows/object_tree.h"

class QLabel;
class QMenu;
class QAction;

namespace tavrel::client::windows {

class TFDirectory final : public QWidget {
  Q_OBJECT
 public:
  TFDirectory(const ClientPolicy& policy, const UserMap& users, QWidget* parent = nullptr);

  QTreeWidget* tree() const { return tree_; }
  QMenu* menu() const { return menu_; }
  // Rebuilds the tree from the users when they changed since the last call; keeps what was
  // expanded and selected. Answers whether it rebuilt.
  bool Refresh(bool sorted);
  // Drops every node ("Clearing (please wait...)").
  void cRefreshUsers();
  // The policy hides "&Add to My Shortcuts" for good.
  void HideAddToShortcuts();
  ObjectList Selection() const;
  bool Multiple() const { return cIsMultiple(*tree_); }
  void set_log(LogWriter* log) { log_ = log; }

  std::function<void(int feature)> on_feature;   // ExecuteFeature
  std::function<int()> default_feature;           // the option's feature number
  std::function<void(const ObjectList&)> on_add_shortcuts;
  std::function<void(const QString&)> on_status_text;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void RunDefault();
  std::string Signature(bool sorted) const;

  const ClientPolicy& policy_;
  const UserMap& users_;
  LogWriter* log_ = nullptr;
  QLabel* header_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* add_shortcuts_ = nullptr;
  GroupMap groups_;
  std::string signature_;
  bool add_hidden_ = false;
};

}  // namespace tavrel::client::windows
