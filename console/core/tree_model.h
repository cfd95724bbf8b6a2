#pragma once
// The console's tree lists as Qt models: nodes with a caption, a NodeKind (0 user, 1 group,
// 2 profile object), an image position, the user's UID and the node's own text (the group path
// of a TGroup or the object of a TProfileObj). Drags carry the source list's tag and the ids of
// the dragged nodes; a drop is handed to the page that owns the target list.
#include <QAbstractItemModel>
#include <QMimeData>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/core/text_compare.h"

namespace tavrel::console {

enum NodeKind { kNodeUser = 0, kNodeGroup = 1, kNodeObject = 2 };

// The source tags of the drag and drop between the lists.
enum SourceTag { kTagUsersPage = 1, kTagGroupsTree = 2, kTagGroupsUsers = 3, kTagProfileUsersGroups = 4 };

enum ItemRole {
  kKindRole = Qt::UserRole + 1,
  kImageRole,
  kUidRole,
  kTextRole,
  kRemoteRole,
};

struct TreeNode {
  std::string caption;
  int kind = kNodeGroup;
  int image = 1;
  std::string uid;   // user nodes
  std::string text;  // group nodes: the group path; object nodes: the profile object
  bool remote = false;
  TreeNode* parent = nullptr;
  std::vector<std::unique_ptr<TreeNode>> children;
  int Row() const;
};

// One dragged node as the drop target reads it.
struct DraggedNode {
  int kind = kNodeUser;
  std::string uid;
  std::string text;         // the node's group path or object
  std::string parent_text;  // the group path of the node's parent, for a user under a group
  std::string caption;
  int image = 0;
};
inline constexpr char kDragMimeType[] = "application/x-tavrel-console-nodes";
QMimeData* EncodeDrag(int tag, const std::vector<DraggedNode>& nodes);
bool DecodeDrag(const QMimeData* data, int& tag, std::vector<DraggedNode>& nodes);

class TreeModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  using DropHandler = std::function<bool(int tag, const std::vector<DraggedNode>& nodes, TreeNode* target)>;
  using AcceptHandler = std::function<bool(int tag, const std::vector<DraggedNode>& nodes, TreeNode* target)>;
  using RenameHandler = std::function<void(TreeNode* node, const std::string& caption)>;

  TreeModel(int tag, QObject* parent = nullptr);
  ~TreeModel() override;
  int tag() const { return tag_; }

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDropActions() const override { return Qt::CopyAction | Qt::MoveAction; }
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction | Qt::MoveAction; }
  bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                       const QModelIndex& parent) const override;
  bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                    const QModelIndex& parent) override;

  void SetDropHandlers(AcceptHandler accept, DropHandler drop) {
    accept_ = std::move(accept);
    drop_ = std::move(drop);
  }
  void SetRenameHandler(RenameHandler rename) { rename_ = std::move(rename); }
  void SetEditable(bool editable) { editable_ = editable; }

  TreeNode* root() { return &root_; }
  TreeNode* NodeOf(const QModelIndex& index) const;
  QModelIndex IndexOf(const TreeNode* node) const;
  // Inserts at `position` among the parent's children (-1: at the end).
  TreeNode* Insert(TreeNode* parent, int position, std::unique_ptr<TreeNode> node);
  void Remove(TreeNode* node);
  // Moves a node to be the target's last child; refused onto itself or a descendant.
  bool Move(TreeNode* node, TreeNode* target);
  void Changed(TreeNode* node);
  void Clear();
  // Many changes drawn once.
  void BeginRebuild() {
    beginResetModel();
    rebuilding_ = true;
  }
  void EndRebuild() {
    rebuilding_ = false;
    endResetModel();
  }
  // Every node, depth first.
  void ForEach(const std::function<void(TreeNode*)>& visit);
  // The dragged form of a node.
  static DraggedNode Dragged(const TreeNode* node);

 private:
  int tag_;
  TreeNode root_;
  bool editable_ = false;
  bool rebuilding_ = false;
  AcceptHandler accept_;
  DropHandler drop_;
  RenameHandler rename_;
};

// Group path to node of one tree, without regard to case.
using GroupIndex = std::map<std::string, TreeNode*, TextLess>;

class ConsoleDirectory;
struct TUser;
// The deepest node of a path, creating what is missing.
TreeNode* CreateGroupNode(GroupIndex& index, TreeModel& tree, const std::string& path);
// A groups tree with user nodes: each user under every group it belongs to.
void cCreateGroupTree(TreeModel& tree, const ConsoleDirectory& directory, bool groups_only, bool include_remote,
                      bool include_local);
std::unique_ptr<TreeNode> MakeUserNode(const TUser& user);
// "G=" and the captions from the node up to its root joined by ".".
std::string cNodeToGroup(const TreeNode* node);

}  // namespace tavrel::console
