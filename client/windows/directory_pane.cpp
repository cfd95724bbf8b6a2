/*
 * Keeps a tree of users under their group paths in step with the shared user map, and offers a
 * pop-up menu plus mouse and key actions that work on the selected nodes. Refresh walks every
 * user's group nodes and finds or creates one tree node per path and user through rows_. It then
 * deletes the nodes whose keys it did not meet. Forget and RemoveUserNode keep rows_ and groups_
 * free of deleted nodes. In a sorted group the group children come first, then the users in the
 * order of the upper-case name kept on each node. Actions leave through the pane's callback
 * members, and each one is skipped while its callback is empty.
 */
#include "client/windows/directory_pane.h"

#include <QDragMoveEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>
#include <set>

#include "client/core/own_presence.h"
#include "client/core/status_reception.h"
#include "client/core/text_helpers.h"
#include "client/windows/form_binding.h"
#include "client/windows/image_list.h"
#include "platform/qt_text.h"

namespace tavrel::client::windows {
namespace {

// The directory never takes a drop.
class DirectoryTree final : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;

 protected:
  // Ignoring the enter event refuses any drag coming in, and the move and drop handlers refuse it
  // again. So this drag-only tree starts drags but takes none.
  void dragEnterEvent(QDragEnterEvent* event) override { event->ignore(); }
  void dragMoveEvent(QDragMoveEvent* event) override { event->ignore(); }
  void dropEvent(QDropEvent* event) override { event->ignore(); }
};

constexpr int kRowKeyRole = Qt::UserRole + 7;   // a user node's key in the pane's row map
constexpr int kSortKeyRole = Qt::UserRole + 8;  // a user node's name as it sorts


// The name a user node was made for, kept under kIdentityRole; a node without that data gives its
// shown text instead.
QString NameOf(const QTreeWidgetItem* node) {
  const QVariant name = node->data(0, kIdentityRole);
  return name.isValid() ? name.toString() : node->text(0);
}

// The order of user nodes: the upper-case name, byte by byte.
QByteArray SortKey(const QString& name) { return QByteArray::fromStdString(UpperCase(name.toStdString())); }

// Where a user node goes among the children of its group: before the first user whose name is
// greater, groups staying in front; at the end when unsorted. The users of a sorted group are
// in order, so the place is found by halving.
int UserPlace(const QTreeWidgetItem* group, const QByteArray& key, bool sorted) {
  const int count = group->childCount();
  if (!sorted) return count;
  // Skips the non-user children in front, so the halving runs over user nodes only.
  int low = 0;
  while (low < count && group->child(low)->data(0, kMarkerRole).toInt() != kUserMarker) ++low;
  // For children [group, ANN, BOB, DAN] and key CAT, the first loop stops at 1 and the halving
  // ends at 3, before DAN. An equal key such as BOB lands after the BOB already there, because
  // only a strictly greater key moves high.
  int high = count;
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (group->child(middle)->data(0, kSortKeyRole).toByteArray() > key) high = middle;
    else low = middle + 1;
  }
  return low;
}

}  // namespace

// Builds a header label over the tree, then the pop-up menu. Event filters go on both the tree and
// its viewport, because key presses reach the tree while mouse double-clicks reach the viewport;
// eventFilter tells the two apart.
TFDirectory::TFDirectory(const ClientPolicy& policy, const UserMap& users, QWidget* parent)
    : QWidget(parent), policy_(policy), users_(users) {
  setObjectName(QStringLiteral("FDirectory"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  header_ = new QLabel(QStringLiteral("  Directory"), this);
  header_->setObjectName(QStringLiteral("PTop"));
  header_->setStyleSheet(QStringLiteral("QLabel { background: grey; color: white; font-weight: bold; padding: 3px; }"));
  layout->addWidget(header_);
  tree_ = new DirectoryTree(this);
  tree_->setObjectName(QStringLiteral("TDirectory"));
  tree_->setAccessibleName(QStringLiteral("Directory"));
  tree_->setHeaderHidden(true);
  tree_->setColumnCount(1);
  tree_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
  tree_->setDragEnabled(true);
  tree_->setDragDropMode(QAbstractItemView::DragOnly);
  tree_->setUniformRowHeights(true);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  tree_->installEventFilter(this);
  tree_->viewport()->installEventFilter(this);
  layout->addWidget(tree_);

  // A node whose object the policy excludes cannot be selected.
  connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this](const QItemSelection& added) {
    // Deselecting here raises selectionChanged again, but with nothing added, so the handler does
    // no further work on that round.
    for (const QModelIndex& index : added.indexes()) {
      const QTreeWidgetItem* node = tree_->itemFromIndex(index);
      if (node != nullptr && ObjectExcluded(policy_, CreateObject(node)))
        tree_->selectionModel()->select(index, QItemSelectionModel::Deselect);
    }
  });
  // Expansion waits while the core moves a user node to its sorted place; nothing else here
  // moves nodes, so every expansion the user asks for is allowed.

  menu_ = new QMenu(this);
  menu_->setObjectName(QStringLiteral("PDirectory"));
  add_shortcuts_ = menu_->addAction(ImageListIcon(44), QStringLiteral("&Add to My Shortcuts"));
  add_shortcuts_->setObjectName(QStringLiteral("PDirectoryAddShort"));
  connect(add_shortcuts_, &QAction::triggered, this, [this] {
    if (on_add_shortcuts) on_add_shortcuts(Selection());
  });
  menu_->addSeparator();
  struct Entry {
    const char* name;
    const char* caption;
    int image;
    QKeySequence keys;
    int feature;
  };
  // Each entry gives the action's object name, its caption with mnemonic, an image list index, a
  // shortcut and the feature number handed to on_feature.
  const Entry entries[] = {
      {"PDirectoryMessage", "&Message      ", 84, QKeySequence(Qt::CTRL | Qt::Key_M), 1},
      {"PDirectoryChat", "C&hat", 38, QKeySequence(Qt::CTRL | Qt::Key_H), 2},
      {"PDirectoryAdmin", "Remote &Admin", 39, QKeySequence(Qt::CTRL | Qt::Key_A), 4},
      {"PDirectoryRemote", "Remo&te Control", 40, QKeySequence(Qt::CTRL | Qt::Key_T), 5},
      {"PDirectoryAppShare", "App&Share", 41, QKeySequence(Qt::CTRL | Qt::Key_S), 6},
      {"PDirectoryVoice", "Voice Conference", 93, QKeySequence(Qt::CTRL | Qt::Key_V), 7},
  };
  for (const Entry& e : entries) {
    QAction* a = menu_->addAction(ImageListIcon(e.image), QString::fromLatin1(e.caption));
    a->setObjectName(QString::fromLatin1(e.name));
    a->setShortcut(e.keys);
    // The caption's trailing spaces are trimmed off for the tool tip only; the menu shows the
    // caption as written.
    a->setToolTip(QString::fromLatin1(e.caption).trimmed());
    // Copied out of the entry so the lambda captures a plain number by value rather than a
    // reference into an array that ends with the constructor.
    const int feature = e.feature;
    connect(a, &QAction::triggered, this, [this, feature] { if (on_feature) on_feature(feature); });
  }
  // The request's point comes in viewport coordinates, so it is mapped from the viewport to the
  // screen.
  connect(tree_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { menu_->popup(tree_->viewport()->mapToGlobal(at)); });
}

// Returns true when any node was added, moved, renamed, recaptioned, given a new image or removed;
// a tree already in line gives false.
bool TFDirectory::Refresh(bool sorted) {
  bool changed = false;
  const DirectoryContext context{policy_, users_, sorted, log_};
  std::set<std::string> present;
  // A user listed under several group paths gets one node per path, each with its own key.
  for (const auto& [uid, user] : users_) {
    if (user == nullptr) continue;
    const QString name = Q(user->Identity);
    for (const auto& [path, core_node] : user->GroupNodes) {
      // The key joins the upper-case path, a byte of value 1 and the UID: under "Sales" with UID
      // u7 it is "SALES", that byte, then "u7". The key does not depend on the name, so a renamed
      // user keeps its node.
      std::string key = UpperCase(path) + '\x01' + uid;
      QString caption = node_caption ? Q(node_caption(core_node)) : QString();
      // A status that cannot be trusted is not shown in words either.
      if (caption.isEmpty() || statuses_unknown_) caption = name;
      // While statuses are unknown every user gets the offline image and, from the line above,
      // just the name as caption.
      const int image = statuses_unknown_ ? UserStatusImage(kStatusOffline) : UserStatusImage(user->StatusCode);
      QTreeWidgetItem* node = nullptr;
      if (const auto it = rows_.find(key); it != rows_.end()) {
        node = it->second;
        // Only a new name moves the node, since its sort key changes with it; caption and image
        // changes are set in place further down.
        if (NameOf(node) != name) {
          node->setData(0, kIdentityRole, name);
          node->setData(0, kSortKeyRole, SortKey(name));
          if (sorted) {
            // Moving takes the node out; it keeps its selection and the group its expansion.
            QTreeWidgetItem* group = node->parent();
            const bool selected = node->isSelected();
            const bool current = tree_->currentItem() == node;
            // The node is taken out before its place is found, so UserPlace compares the new key
            // only against the siblings.
            group->takeChild(group->indexOfChild(node));
            group->insertChild(UserPlace(group, SortKey(name), true), node);
            node->setSelected(selected);
            // NoUpdate makes the node current again without undoing the selection restored just
            // before.
            if (current) tree_->setCurrentItem(node, 0, QItemSelectionModel::NoUpdate);
          }
          changed = true;
        }
      } else {
        // Read before CreateGroupNode so that a group made by this call can be told apart from one
        // that was already there.
        const bool known_group = SearchGroup(groups_, path) != nullptr;
        QTreeWidgetItem* group = CreateGroupNode(groups_, *tree_, path, context);
        // With no group for this path the user gets no node for it, and its key stays out of
        // present.
        if (group == nullptr) continue;
        node = new QTreeWidgetItem();
        node->setData(0, kMarkerRole, kUserMarker);
        node->setData(0, kUserRole, Q(user->UID));
        node->setData(0, kIdentityRole, name);
        node->setData(0, kRowKeyRole, Q(key));
        const QByteArray sort_key = SortKey(name);
        node->setData(0, kSortKeyRole, sort_key);
        group->insertChild(UserPlace(group, sort_key, sorted), node);  // owned by its group
        // A group opens one level when it first appears; later the user's choice stays.
        if (!known_group && group->parent() == nullptr) group->setExpanded(true);
        rows_.emplace(key, node);
        changed = true;
      }
      if (node->text(0) != caption) {
        node->setText(0, caption);
        changed = true;
      }
      // A new node has no image data yet, and an invalid value reads as 0. The validity test makes
      // sure image 0 still gets set on it.
      if (node->data(0, kImageRole).toInt() != image || !node->data(0, kImageRole).isValid()) {
        node->setData(0, kImageRole, image);
        node->setIcon(0, ImageListIcon(image));
        changed = true;
      }
      // Marks this path and user as still present; the key is not used after the move.
      present.insert(std::move(key));
    }
  }
  // Nodes to drop are gathered first and removed after the loop, because RemoveUserNode erases
  // from rows_, which this loop is walking.
  std::vector<QTreeWidgetItem*> gone;
  for (const auto& [key, node] : rows_) {
    if (!present.contains(key)) gone.push_back(node);
  }
  for (QTreeWidgetItem* node : gone) RemoveUserNode(node);
  return changed || !gone.empty();
}

// Forget runs before the delete because it reads the node's data. Deleting a tree item also takes
// it out of its parent, so each ancestor's child count is read afterwards. Every ancestor left
// empty is forgotten and deleted in turn, up to the top level.
void TFDirectory::RemoveUserNode(QTreeWidgetItem* node) {
  QTreeWidgetItem* parent = node->parent();
  Forget(node);
  delete node;
  // Groups left without nodes go with it.
  while (parent != nullptr && parent->childCount() == 0) {
    QTreeWidgetItem* above = parent->parent();
    Forget(parent);
    delete parent;
    parent = above;
  }
}

// Walks the children first, then drops the node's row key. The group entry is dropped only while
// groups_ still maps that key to this very node, so another node under the same key stays.
void TFDirectory::Forget(QTreeWidgetItem* node) {
  for (int i = 0; i < node->childCount(); ++i) Forget(node->child(i));
  if (const QVariant key = node->data(0, kRowKeyRole); key.isValid()) rows_.erase(key.toString().toStdString());
  if (const QVariant key = node->data(0, kGroupKeyRole); key.isValid()) {
    if (SearchGroup(groups_, key.toString().toStdString()) == node) DeleteGroup(groups_, key.toString().toStdString());
  }
}

// Painting is off while the first top-level node and everything under it are forgotten and
// deleted; the status text shows the clearing meanwhile.
void TFDirectory::cRefreshUsers() {
  if (on_status_text) on_status_text(QStringLiteral("Clearing (please wait...)"));
  tree_->setUpdatesEnabled(false);
  if (tree_->topLevelItemCount() > 0) {
    Forget(tree_->topLevelItem(0));
    delete tree_->takeTopLevelItem(0);
  }
  tree_->setUpdatesEnabled(true);
  if (on_status_text) on_status_text(QString());
}

// Text that is not a font leaves the tree's font as it is.
void TFDirectory::ApplyFont(std::string_view text) {
  if (const std::optional<FontChoice> choice = ParseFontText(text)) tree_->setFont(choice->font);
}

// Reads the stored font on every show, so a font changed while the pane was hidden applies when it
// appears.
void TFDirectory::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (directory_font) ApplyFont(directory_font());
}

void TFDirectory::HideAddToShortcuts() {
  add_hidden_ = true;
  add_shortcuts_->setVisible(false);
}

// The context always says sorted here, whatever the last Refresh used.
ObjectList TFDirectory::Selection() const {
  const DirectoryContext context{policy_, users_, true, log_};
  return CreateObjectListSelected(*tree_, context);
}

// Does nothing unless both on_feature and default_feature are set.
void TFDirectory::RunDefault() {
  if (on_feature && default_feature) on_feature(default_feature());
}

bool TFDirectory::eventFilter(QObject* watched, QEvent* event) {
  // Every double-click on the viewport is swallowed, so one on empty space or on an unselected
  // node does nothing at all.
  if (watched == tree_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    QTreeWidgetItem* node = tree_->itemAt(mouse->position().toPoint());
    // Only a node that is already selected runs the feature; the click stops here so that
    // the tree does not fold the group.
    if (node != nullptr && node->isSelected()) RunDefault();
    return true;
  }
  if (watched == tree_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      // An empty search restarts the tree's type-ahead text, so letters typed afterwards begin a
      // fresh search.
      tree_->keyboardSearch(QString());
      RunDefault();
      // Return and Enter are consumed here; every other key goes on to the tree.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tavrel::client::windows
