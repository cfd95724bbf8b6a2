#pragma once
// The tree side of directory objects: group nodes of a directory tree (created on demand by
// their dotted paths, kept in a group map), user nodes under them, the object texts of
// selected nodes, and the flat object trees whose top-level nodes each own a member list.
#include <QTreeWidget>
#include <map>
#include <string>
#include <string_view>

#include "client/core/object_list.h"
#include "protocol/log_writer.h"

namespace tavrel::client::windows {

// Node data of both kinds of tree.
inline constexpr int kMarkerRole = Qt::UserRole + 1;   // 1 group node, 0 user node (directory trees)
inline constexpr int kGroupKeyRole = Qt::UserRole + 2; // a group node's key: upper-case kind "=" sub-path
inline constexpr int kUserRole = Qt::UserRole + 3;     // a user node's UID (the record stays the core's)
inline constexpr int kMembersRole = Qt::UserRole + 4;  // a flat node's member list (QStringList)
inline constexpr int kImageRole = Qt::UserRole + 5;    // the image number shown
inline constexpr int kIdentityRole = Qt::UserRole + 6; // a user node's name when its caption says more
inline constexpr int kGroupMarker = 1;
inline constexpr int kUserMarker = 0;

struct CaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
using GroupMap = std::map<std::string, QTreeWidgetItem*, CaseLess>;

// What the tree operations read of the core.
struct DirectoryContext {
  const ClientPolicy& policy;
  const UserMap& users;
  bool sorted = true;        // the option "Always sort the directory"
  LogWriter* log = nullptr;  // errors are logged here
};

// The object text of a node; empty when it has no data.
std::string CreateObject(const QTreeWidgetItem* node);
// The selected nodes as an object list, excluded objects left out; a group stands for every
// user below it, each once.
ObjectList CreateObjectListSelected(const QTreeWidget& tree, const DirectoryContext& context);
bool cIsMultiple(const QTreeWidget& tree);

QTreeWidgetItem* SearchGroup(const GroupMap& map, std::string_view key);
void AddGroup(GroupMap& map, std::string_view key, QTreeWidgetItem* node);
void DeleteGroup(GroupMap& map, std::string_view key);
// The deepest node of the group, made on demand; none when the policy allows no node for it.
QTreeWidgetItem* CreateGroupNode(GroupMap& map, QTreeWidget& tree, std::string_view object,
                                 const DirectoryContext& context);
// Fills the tree with the group nodes and user nodes of the known users.
void cCreateGroupTree(QTreeWidget& tree, GroupMap& map, const DirectoryContext& context);

// Flat object trees.
void TreeAddObjects(QTreeWidget& tree, const ObjectList* list, const UserMap& users);
ObjectList CreateObjectListTree(const QTreeWidget& tree);
ObjectList cCreateObjectListTreeMessage(const QTreeWidget& tree, const UserMap& users);
void TreeDeleteSelected(QTreeWidget& tree);
void TreeDeleteAll(QTreeWidget& tree);

}  // namespace tavrel::client::windows
