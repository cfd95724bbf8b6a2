#include "client/windows/directory_pane.h"

#include <QDragMoveEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QVBoxLayout>
#include <set>

#include "client/core/status_reception.h"
#include "client/windows/image_list.h"

namespace tavrel::client::windows {
namespace {

// The directory never takes a drop.
class DirectoryTree final : public QTreeWidget {
 public:
  using QTreeWidget::QTreeWidget;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override { event->ignore(); }
  void dragMoveEvent(QDragMoveEvent* event) override { event->ignore(); }
  void dropEvent(QDropEvent* event) override { event->ignore(); }
};

// Group keys of expanded nodes and object texts of selected ones, to keep across a rebuild.
void Gather(QTreeWidgetItem* node, std::set<QString>& expanded, std::set<std::string>& selected) {
  if (node->isExpanded()) expanded.insert(node->data(0, kGroupKeyRole).toString());
  if (node->isSelected()) selected.insert(CreateObject(node));
  for (int i = 0; i < node->childCount(); ++i) Gather(node->child(i), expanded, selected);
}

void Restore(QTreeWidgetItem* node, const std::set<QString>& expanded, const std::set<std::string>& selected) {
  if (node->childCount() > 0 && expanded.contains(node->data(0, kGroupKeyRole).toString())) node->setExpanded(true);
  if (selected.contains(CreateObject(node))) node->setSelected(true);
  for (int i = 0; i < node->childCount(); ++i) Restore(node->child(i), expanded, selected);
}

}  // namespace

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
    a->setToolTip(QString::fromLatin1(e.caption).trimmed());
    const int feature = e.feature;
    connect(a, &QAction::triggered, this, [this, feature] { if (on_feature) on_feature(feature); });
  }
  connect(tree_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { menu_->popup(tree_->viewport()->mapToGlobal(at)); });
}

std::string TFDirectory::Signature(bool sorted) const {
  std::string s = sorted ? "S" : "U";
  for (const auto& [uid, user] : users_) {
    s += uid;
    s += '\x01';
    s += user->Identity;
    s += '\x01';
    s += std::to_string(user->StatusCode);
    for (const auto& [group, node] : user->GroupNodes) {
      s += '\x02';
      s += group;
    }
    s += '\x03';
  }
  return s;
}

bool TFDirectory::Refresh(bool sorted) {
  std::string now = Signature(sorted);
  if (now == signature_) return false;
  signature_ = std::move(now);
  std::set<QString> expanded;
  std::set<std::string> selected;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) Gather(tree_->topLevelItem(i), expanded, selected);
  const DirectoryContext context{policy_, users_, sorted, log_};
  cCreateGroupTree(*tree_, groups_, context);
  for (int i = 0; i < tree_->topLevelItemCount(); ++i) Restore(tree_->topLevelItem(i), expanded, selected);
  return true;
}

void TFDirectory::cRefreshUsers() {
  if (on_status_text) on_status_text(QStringLiteral("Clearing (please wait...)"));
  tree_->setUpdatesEnabled(false);
  if (tree_->topLevelItemCount() > 0) delete tree_->takeTopLevelItem(0);
  tree_->setUpdatesEnabled(true);
  signature_.clear();
  if (on_status_text) on_status_text(QString());
}

void TFDirectory::HideAddToShortcuts() {
  add_hidden_ = true;
  add_shortcuts_->setVisible(false);
}

ObjectList TFDirectory::Selection() const {
  const DirectoryContext context{policy_, users_, true, log_};
  return CreateObjectListSelected(*tree_, context);
}

void TFDirectory::RunDefault() {
  if (on_feature && default_feature) on_feature(default_feature());
}

bool TFDirectory::eventFilter(QObject* watched, QEvent* event) {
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
      tree_->keyboardSearch(QString());
      RunDefault();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tavrel::client::windows
