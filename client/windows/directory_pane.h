#pragma once
// The directory pane: the logged-on users under their groups, as the core's status reception
// knows them; double-click or Enter runs the default feature on the selection, the pop-up menu
// any feature or "&Add to My Shortcuts".
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <map>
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
  // Brings the tree in line with the users: nodes of users that came are added (at their
  // sorted place when `sorted`, else at the end), those of users that left are removed with
  // groups left empty, and captions and images that changed are set in place, so that what is
  // expanded, selected and scrolled stays. Answers whether anything changed.
  bool Refresh(bool sorted);
  // Drops every node ("Clearing (please wait...)").
  void cRefreshUsers();
  // While the server link is down nobody's last status can be trusted: every user shows the
  // unknown/offline picture until the link is back. Takes effect at the next Refresh.
  void SetStatusesUnknown(bool unknown) { statuses_unknown_ = unknown; }
  bool statuses_unknown() const { return statuses_unknown_; }
  // The policy hides "&Add to My Shortcuts" for good.
  void HideAddToShortcuts();
  ObjectList Selection() const;
  bool Multiple() const { return cIsMultiple(*tree_); }
  void set_log(LogWriter* log) { log_ = log; }

  std::function<void(int feature)> on_feature;   // ExecuteFeature
  std::function<int()> default_feature;           // the option's feature number
  std::function<void(const ObjectList&)> on_add_shortcuts;
  std::function<void(const QString&)> on_status_text;
  // The caption the core gave a user's node (name, details, status text and stamps); empty:
  // the user's name.
  std::function<std::string(NodeId node)> node_caption;
  // The options' directory font as stored; given to the tree whenever the pane is shown.
  std::function<std::string()> directory_font;
  void ApplyFont(std::string_view text);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void RunDefault();
  // Drops the nodes of a subtree from the maps before it is deleted.
  void Forget(QTreeWidgetItem* node);
  void RemoveUserNode(QTreeWidgetItem* node);

  const ClientPolicy& policy_;
  const UserMap& users_;
  LogWriter* log_ = nullptr;
  QLabel* header_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* add_shortcuts_ = nullptr;
  GroupMap groups_;
  std::map<std::string, QTreeWidgetItem*> rows_;  // by upper-case group path, "\x01" and UID
  bool add_hidden_ = false;
  bool statuses_unknown_ = false;
};

}  // namespace tavrel::client::windows
