/*
 * Holds each tree as TreeNodes that own their children through unique_ptr and point back to their
 * parent. Model indexes carry the node pointer, and root_ stays invisible. A drag packs the
 * dragged nodes with the list's tag and the source model's address. A drop is decoded and handed
 * to the accept and drop handlers of the owning page, which places the nodes itself through
 * Insert, Move or Remove. BeginRebuild and EndRebuild wrap a model reset that silences the row
 * signals. cCreateGroupTree uses that reset to build group nodes through CreateGroupNode and a
 * GroupIndex, then hangs user nodes under them.
 */
#include "console/core/tree_model.h"

#include <QDataStream>
#include <QIODevice>

#include <algorithm>

#include "console/core/console_directory.h"

namespace tavrel::console {

int TreeNode::Row() const {
  // Position among the parent's children by linear search; the root and a detached node give 0.
  if (parent == nullptr) return 0;
  const auto& siblings = parent->children;
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i].get() == this) return static_cast<int>(i);
  }
  return 0;
}

QMimeData* EncodeDrag(int tag, const std::vector<DraggedNode>& nodes) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  // The stream layout (tag, count, then six fields per node) must match the read order in
  // DecodeDrag.
  out << qint32(tag) << quint32(nodes.size());
  for (const auto& n : nodes) {
    out << qint32(n.kind) << QByteArray::fromStdString(n.uid) << QByteArray::fromStdString(n.text)
        << QByteArray::fromStdString(n.parent_text) << QByteArray::fromStdString(n.caption) << qint32(n.image);
  }
  auto* data = new QMimeData;
  data->setData(kDragMimeType, bytes);
  return data;
}

bool DecodeDrag(const QMimeData* data, int& tag, std::vector<DraggedNode>& nodes) {
  if (data == nullptr || !data->hasFormat(kDragMimeType)) return false;
  QByteArray bytes = data->data(kDragMimeType);
  QDataStream in(&bytes, QIODevice::ReadOnly);
  qint32 t = 0;
  quint32 count = 0;
  in >> t >> count;
  // The count is bounded before the loop so that a damaged header cannot drive a long read; tag
  // and nodes stay untouched when the header fails.
  if (in.status() != QDataStream::Ok || count > 1'000'000) return false;
  tag = t;
  nodes.clear();
  for (quint32 i = 0; i < count; ++i) {
    qint32 kind = 0, image = 0;
    QByteArray uid, text, parent_text, caption;
    in >> kind >> uid >> text >> parent_text >> caption >> image;
    // A node cut short ends the decode with false and leaves the nodes read so far in the vector.
    if (in.status() != QDataStream::Ok) return false;
    nodes.push_back({kind, uid.toStdString(), text.toStdString(), parent_text.toStdString(), caption.toStdString(), image});
  }
  return true;
}

TreeModel::TreeModel(int tag, QObject* parent) : QAbstractItemModel(parent), tag_(tag) {}
TreeModel::~TreeModel() = default;

TreeNode* TreeModel::NodeOf(const QModelIndex& index) const {
  return index.isValid() ? static_cast<TreeNode*>(index.internalPointer()) : nullptr;
}

QModelIndex TreeModel::IndexOf(const TreeNode* node) const {
  // The invisible root maps to the invalid index, which Qt uses as the parent of top-level rows.
  if (node == nullptr || node == &root_) return {};
  return createIndex(node->Row(), 0, const_cast<TreeNode*>(node));
}

QModelIndex TreeModel::index(int row, int column, const QModelIndex& parent) const {
  const TreeNode* p = parent.isValid() ? NodeOf(parent) : &root_;
  // There is a single column: any other column, or a row outside the parent's children, yields an
  // invalid index.
  if (column != 0 || row < 0 || row >= static_cast<int>(p->children.size())) return {};
  return createIndex(row, 0, p->children[static_cast<std::size_t>(row)].get());
}

QModelIndex TreeModel::parent(const QModelIndex& child) const {
  const TreeNode* node = NodeOf(child);
  // Top-level nodes report the invalid parent, since root_ has no index.
  if (node == nullptr || node->parent == nullptr || node->parent == &root_) return {};
  return IndexOf(node->parent);
}

int TreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() && parent.column() != 0) return 0;
  const TreeNode* p = parent.isValid() ? NodeOf(parent) : &root_;
  return static_cast<int>(p->children.size());
}

int TreeModel::columnCount(const QModelIndex&) const { return 1; }

QVariant TreeModel::data(const QModelIndex& index, int role) const {
  const TreeNode* node = NodeOf(index);
  if (node == nullptr) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: return QString::fromStdString(node->caption);
    case kKindRole: return node->kind;
    case kImageRole: return node->image;
    case kUidRole: return QString::fromStdString(node->uid);
    case kTextRole: return QString::fromStdString(node->text);
    case kRemoteRole: return node->remote;
    default: return {};
  }
}

bool TreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  TreeNode* node = NodeOf(index);
  // Only group nodes are renamed, whether or not SetEditable allowed editing in the view.
  if (node == nullptr || role != Qt::EditRole || node->kind != kNodeGroup) return false;
  node->caption = value.toString().toStdString();
  emit dataChanged(index, index);
  // The handler runs after the caption is stored and the view is told, so it sees the new name on
  // the node.
  if (rename_) rename_(node, node->caption);
  return true;
}

Qt::ItemFlags TreeModel::flags(const QModelIndex& index) const {
  const TreeNode* node = NodeOf(index);
  // The empty area of the view accepts drops, which then reach the handlers with a null target.
  if (node == nullptr) return Qt::ItemIsDropEnabled;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
  if (editable_ && node->kind == kNodeGroup) f |= Qt::ItemIsEditable;
  return f;
}

QStringList TreeModel::mimeTypes() const { return {QString::fromLatin1(kDragMimeType)}; }

DraggedNode TreeModel::Dragged(const TreeNode* node) {
  DraggedNode d;
  d.kind = node->kind;
  d.uid = node->uid;
  d.text = node->text;
  d.caption = node->caption;
  d.image = node->image;
  if (node->parent != nullptr) d.parent_text = node->parent->text;
  return d;
}

QMimeData* TreeModel::mimeData(const QModelIndexList& indexes) const {
  std::vector<DraggedNode> nodes;
  for (const auto& index : indexes) {
    if (const TreeNode* node = NodeOf(index)) nodes.push_back(Dragged(node));
  }
  QMimeData* data = EncodeDrag(tag_, nodes);
  // The model's address goes with the drag so that canDropMimeData can tell its own drags from
  // those of another list with the same tag.
  data->setProperty("source", QVariant::fromValue(reinterpret_cast<quintptr>(this)));
  return data;
}

bool TreeModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int, const QModelIndex& parent) const {
  int tag = 0;
  std::vector<DraggedNode> nodes;
  // Without an accept handler nothing can be dropped; with one, the page decides last.
  if (!accept_ || !DecodeDrag(data, tag, nodes)) return false;
  // Two lists share a tag (the groups tree and the profile tree): of those, only its own drags.
  if (tag == tag_ && data->property("source").value<quintptr>() != reinterpret_cast<quintptr>(this)) return false;
  return accept_(tag, nodes, NodeOf(parent));
}

bool TreeModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                             const QModelIndex& parent) {
  if (!canDropMimeData(data, action, row, column, parent) || !drop_) return false;
  int tag = 0;
  std::vector<DraggedNode> nodes;
  // The data was already decoded in canDropMimeData and is read again here for the handler.
  DecodeDrag(data, tag, nodes);
  drop_(tag, nodes, NodeOf(parent));
  // The page has placed the nodes itself: the view removes nothing.
  return false;
}

TreeNode* TreeModel::Insert(TreeNode* parent, int position, std::unique_ptr<TreeNode> node) {
  if (parent == nullptr) parent = &root_;
  auto& list = parent->children;
  // Negative or too-large positions append: with three children, -1 and 7 both give 3.
  const int at = position < 0 || position > static_cast<int>(list.size()) ? static_cast<int>(list.size()) : position;
  node->parent = parent;
  TreeNode* raw = node.get();
  // During BeginRebuild a model reset is already open, so no row signals are sent.
  if (!rebuilding_) beginInsertRows(IndexOf(parent), at, at);
  list.insert(list.begin() + at, std::move(node));
  if (!rebuilding_) endInsertRows();
  return raw;
}

void TreeModel::Remove(TreeNode* node) {
  if (node == nullptr || node == &root_ || node->parent == nullptr) return;
  TreeNode* parent = node->parent;
  const int row = node->Row();
  if (!rebuilding_) beginRemoveRows(IndexOf(parent), row, row);
  // Erasing the owning pointer destroys the node and all of its descendants.
  parent->children.erase(parent->children.begin() + row);
  if (!rebuilding_) endRemoveRows();
}

bool TreeModel::Move(TreeNode* node, TreeNode* target) {
  if (node == nullptr || target == nullptr || node == &root_) return false;
  // Walking up from the target refuses a move onto the node itself or any of its descendants.
  for (const TreeNode* t = target; t != nullptr; t = t->parent) {
    if (t == node) return false;
  }
  TreeNode* from = node->parent;
  const int row = node->Row();
  // The node's last row after the move: under the same parent one slot is its own, so a node
  // already last (row 3 of 4) stays put and the call returns true.
  const int to = static_cast<int>(target->children.size()) - (from == target ? 1 : 0);
  if (from == target && row == to) return true;
  // Qt reads the destination as the row the node lands before, which here is the end of the
  // target's current children.
  beginMoveRows(IndexOf(from), row, row, IndexOf(target), static_cast<int>(target->children.size()));
  std::unique_ptr<TreeNode> owned = std::move(from->children[static_cast<std::size_t>(row)]);
  from->children.erase(from->children.begin() + row);
  owned->parent = target;
  target->children.push_back(std::move(owned));
  endMoveRows();
  return true;
}

void TreeModel::Changed(TreeNode* node) {
  const QModelIndex index = IndexOf(node);
  if (index.isValid()) emit dataChanged(index, index);
}

void TreeModel::Clear() {
  beginResetModel();
  root_.children.clear();
  endResetModel();
}

void TreeModel::ForEach(const std::function<void(TreeNode*)>& visit) {
  // Pre-order: each node is visited before its children, and the root itself is not visited.
  std::function<void(TreeNode*)> walk = [&](TreeNode* node) {
    for (auto& child : node->children) {
      visit(child.get());
      walk(child.get());
    }
  };
  walk(&root_);
}

TreeNode* CreateGroupNode(GroupIndex& index, TreeModel& tree, const std::string& path) {
  // A path already indexed returns its node directly, with no insertion.
  if (auto it = index.find(path); it != index.end()) return it->second;
  const std::string kind = ObjectType(path);
  const std::string context = ObjectContext(path);
  const int image = ObjectToImage(path);
  const auto levels = ObjectPathToSubPaths(context);
  const auto names = ObjectPathToStrings(context);
  TreeNode* current = tree.root();
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Each level is indexed under the kind, "=" and the sub-path, so equal sub-paths of different
    // kinds stay apart.
    const std::string key = kind + "=" + levels[i];
    if (auto it = index.find(key); it != index.end()) {
      current = it->second;
      continue;
    }
    const std::string upper = UpperAscii(names[i]);
    int position = -1;
    const auto& siblings = current->children;
    // A new group goes before the first sibling group whose upper-cased caption is greater. Below
    // the top level it also goes before the first user node, so groups stay sorted and ahead of
    // users. When no such sibling exists, position stays -1 and the group is appended.
    for (std::size_t s = 0; s < siblings.size(); ++s) {
      const TreeNode& sibling = *siblings[s];
      if (i > 0 && sibling.kind == kNodeUser) {
        position = static_cast<int>(s);
        break;
      }
      if (sibling.kind == kNodeGroup && UpperAscii(sibling.caption) > upper) {
        position = static_cast<int>(s);
        break;
      }
    }
    auto node = std::make_unique<TreeNode>();
    node->caption = names[i];
    node->kind = kNodeGroup;
    // Only the first level of kind "N" gets image 19; every other level takes the path's image.
    node->image = i == 0 && kind == "N" ? 19 : image;
    node->text = key;
    current = tree.Insert(current, position, std::move(node));
    index[key] = current;
  }
  // With no levels this is the root.
  return current;
}

std::unique_ptr<TreeNode> MakeUserNode(const TUser& user) {
  auto node = std::make_unique<TreeNode>();
  node->caption = user.Identity;
  node->kind = kNodeUser;
  node->image = UserToImage(user);
  node->uid = user.UID;
  // Users that are not local are marked remote for kRemoteRole.
  node->remote = !user.local();
  return node;
}

void cCreateGroupTree(TreeModel& tree, const ConsoleDirectory& directory, bool groups_only, bool include_remote,
                      bool include_local) {
  tree.BeginRebuild();
  // Inside the reset the old nodes can be dropped without row signals.
  tree.root()->children.clear();
  GroupIndex index;
  std::vector<const TUser*> work;
  for (const auto& user : directory.users()) {
    // A user is kept by its own flag: local users when include_local is set, the others when
    // include_remote is set.
    if (user->local() ? include_local : include_remote) work.push_back(user.get());
  }
  // Ascending identity, the first in list order among equals: the order of the repeated scan.
  std::stable_sort(work.begin(), work.end(),
                   [](const TUser* a, const TUser* b) { return CompareText(a->Identity, b->Identity) < 0; });
  for (const TUser* user : work) {
    // Groups are taken last to first, and each one yields a user node, so a user with three groups
    // appears three times.
    for (auto it = user->Groups.rbegin(); it != user->Groups.rend(); ++it) {
      if (groups_only && !Trim(*it).starts_with("G=")) continue;
      TreeNode* group = CreateGroupNode(index, tree, *it);
      if (group == nullptr) continue;
      // The deepest group node takes this user's exact path text in place of the indexed key.
      group->text = *it;
      // User nodes are appended after whatever children the group already has.
      tree.Insert(group, -1, MakeUserNode(*user));
    }
  }
  tree.EndRebuild();
}

std::string cNodeToGroup(const TreeNode* node) {
  std::string path;
  // Captions are gathered from the node upward, and the root's caption is never added: a node "B"
  // under top-level "A" gives "G=B.A".
  for (const TreeNode* n = node; n != nullptr && n->parent != nullptr; n = n->parent) {
    if (!path.empty()) path += '.';
    path += n->caption;
  }
  return "G=" + path;
}

}  // namespace tavrel::console
