/*
 * Builds and reads the Qt trees that show directory objects. cCreateGroupTree empties a tree and
 * rebuilds it from the known users, sorted by upper-cased identity, asking CreateGroupNode for
 * each group path. CreateGroupNode reuses or creates one group node per path level and records
 * each in the group map, which lasts only for the build. CreateObject and CreateObjectListSelected
 * turn selected nodes back into object texts with the UIDs beneath them, reading the role data the
 * build stored. The flat-tree functions keep one top-level node per recipient, with its UIDs in
 * kMembersRole, and read them back as object lists.
 */
#include "client/windows/object_tree.h"

#include <algorithm>

#include <set>

#include "client/core/guard.h"
#include "client/core/text_helpers.h"
#include "client/windows/image_list.h"
#include "platform/qt_text.h"

namespace tavrel::client::windows {
namespace {

// Flat nodes sort by caption without regard to case.
class FlatItem final : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  // Qt uses this when the tree sorts itself, so flat nodes order by caption alone, e.g. "bob"
  // before "Carol", whatever data they carry.
  bool operator<(const QTreeWidgetItem& other) const override {
    return text(0).compare(other.text(0), Qt::CaseInsensitive) < 0;
  }
};

void SetImage(QTreeWidgetItem& node, int image) {
  // The number is kept in kImageRole beside the icon so the image can be read back as a number
  // rather than from the icon.
  node.setData(0, kImageRole, image);
  node.setIcon(0, ImageListIcon(image));
}

bool Marker(const QTreeWidgetItem* node, int marker) {
  // The isValid test matters because kUserMarker is 0: toInt on a node with no marker also gives
  // 0, so without it every unmarked node would pass as a user node.
  return node->data(0, kMarkerRole).isValid() && node->data(0, kMarkerRole).toInt() == marker;
}

bool HasData(const QTreeWidgetItem* node) {
  // A node counts as carrying data when it holds a group key or a UID; the readers below pass over
  // nodes with neither.
  return node->data(0, kGroupKeyRole).isValid() || node->data(0, kUserRole).isValid();
}

// Depth first over every descendant: user nodes give their UID to InsertMember, any other node
// with data is walked in turn, and a child without data is skipped together with its subtree.
void RecurseGroup(const QTreeWidgetItem* group, std::vector<std::string>& members) {
  for (int i = 0; i < group->childCount(); ++i) {
    const QTreeWidgetItem* child = group->child(i);
    if (!HasData(child)) continue;
    if (Marker(child, kUserMarker)) {
      InsertMember(members, S(child->data(0, kUserRole).toString()));
    } else {
      RecurseGroup(child, members);
    }
  }
}

void Log(const DirectoryContext& context, std::string_view routine, const std::exception& e) {
  // Nothing is written when the context has no log; the routine name goes with the exception text.
  if (context.log != nullptr) context.log->cWriteLog(ExceptionText(e.what(), routine));
}

}  // namespace

// Both sides are upper-cased before comparing, so "Sales" and "SALES" are the same GroupMap key;
// is_transparent lets find take a string_view without building a std::string.
bool CaseLess::operator()(std::string_view a, std::string_view b) const { return UpperCase(a) < UpperCase(b); }

std::string CreateObject(const QTreeWidgetItem* node) {
  // A null node, or one with neither a group key nor a UID, has no object text.
  if (node == nullptr || !HasData(node)) return {};
  if (Marker(node, kGroupMarker)) return S(node->data(0, kGroupKeyRole).toString());
  // A user node is named relative to its parent group: the parent must carry a group key, else the
  // result is empty.
  const QTreeWidgetItem* parent = node->parent();
  if (parent == nullptr || !parent->data(0, kGroupKeyRole).isValid()) return {};
  // kIdentityRole wins over the caption when it is set, because the caption may show more than the
  // name.
  const QVariant name = node->data(0, kIdentityRole);
  return S(name.isValid() ? name.toString() : node->text(0)) + "." +
         ObjectContext(S(parent->data(0, kGroupKeyRole).toString()));
}

ObjectList CreateObjectListSelected(const QTreeWidget& tree, const DirectoryContext& context) {
  ObjectList list;
  try {
    // Selection order decides the list's order, and each selected node gives at most one entry.
    for (const QTreeWidgetItem* node : tree.selectedItems()) {
      const std::string object = CreateObject(node);
      if (ObjectExcluded(context.policy, object)) continue;
      // The entry is appended before its members are known, so a node without data still leaves an
      // entry with an empty object text and no members, unless the policy excludes that text.
      Recipient& entry = list.emplace_back(Recipient{object, {}});
      if (!HasData(node)) continue;
      if (Marker(node, kUserMarker)) {
        InsertMember(entry.objects, S(node->data(0, kUserRole).toString()));
      } else {
        try {
          // A failure inside one group is logged and the entry is kept with whatever members were
          // gathered; the loop goes on with the next node.
          RecurseGroup(node, entry.objects);
        } catch (const std::exception& e) {
          Log(context, "RecurseGroup", e);
        }
      }
    }
  } catch (const std::exception& e) {
    // A failure elsewhere ends the walk, and the entries made so far are returned.
    Log(context, "CreateObjectListSelected", e);
  }
  return list;
}

bool cIsMultiple(const QTreeWidget& tree) {
  // Example: one user node selected gives false; any group node, or a second node of any other
  // kind, gives true at once.
  int users = 0;
  for (const QTreeWidgetItem* node : tree.selectedItems()) {
    if (Marker(node, kGroupMarker)) return true;
    if (++users >= 2) return true;
  }
  return false;
}

QTreeWidgetItem* SearchGroup(const GroupMap& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// emplace leaves an existing entry in place, so the first node registered for a key (compared
// without case) is kept.
void AddGroup(GroupMap& map, std::string_view key, QTreeWidgetItem* node) { map.emplace(std::string(key), node); }

void DeleteGroup(GroupMap& map, std::string_view key) {
  if (const auto it = map.find(key); it != map.end()) map.erase(it);
}

QTreeWidgetItem* CreateGroupNode(GroupMap& map, QTreeWidget& tree, std::string_view object,
                                 const DirectoryContext& context) {
  try {
    // A node already registered for the whole object text is returned without checking the policy
    // again.
    if (QTreeWidgetItem* found = SearchGroup(map, object)) return found;
    if (!GroupNodesAllowed(context.policy, object)) return nullptr;
    const std::string kind = ObjectType(object);
    const std::string path = ObjectContext(object);
    const std::vector<std::string> pieces = ObjectPathToStrings(path);
    const std::vector<std::string> subs = ObjectPathToSubPaths(path);
    QTreeWidgetItem* current = nullptr;
    // One pass per path level from the top: each level's key is the kind, "=" and that level's
    // sub-path, so a level shared by several objects is created once and reused.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::string key = kind + "=" + subs[i];
      if (QTreeWidgetItem* known = SearchGroup(map, key)) {
        current = known;
        continue;
      }
      // Held in a unique_ptr until the tree takes it, so an exception before insertion does not
      // leak it.
      auto node = std::make_unique<QTreeWidgetItem>();
      node->setText(0, Q(pieces[i]));
      node->setData(0, kMarkerRole, kGroupMarker);
      node->setData(0, kGroupKeyRole, Q(key));
      SetImage(*node, i == 0 && kind == "N" ? 19 : ObjectToImage(object));
      const std::string upper = UpperCase(pieces[i]);
      // The raw pointer stays valid after release, since the tree or the parent then owns the
      // node, and it is what the map records.
      QTreeWidgetItem* raw = node.get();
      if (current == nullptr) {
        int at = tree.topLevelItemCount();
        if (context.sorted) {
          for (int k = 0; k < tree.topLevelItemCount(); ++k) {
            const QTreeWidgetItem* top = tree.topLevelItem(k);
            // At top level, when sorted: the node goes before the first group node whose
            // upper-cased caption is greater; non-group nodes are passed over, and with no greater
            // group the node goes at the end.
            if (Marker(top, kGroupMarker) && UpperCase(S(top->text(0))) > upper) {
              at = k;
              break;
            }
          }
        }
        tree.insertTopLevelItem(at, node.release());
      } else {
        int at = current->childCount();
        if (context.sorted) {
          for (int k = 0; k < current->childCount(); ++k) {
            const QTreeWidgetItem* child = current->child(k);
            // Below a group, when sorted: the node goes before the first user node or the first
            // child with a greater upper-cased caption, so sub-groups stay ahead of the users and
            // in order among themselves.
            if (Marker(child, kUserMarker) || UpperCase(S(child->text(0))) > upper) {
              at = k;
              break;
            }
          }
        }
        current->insertChild(at, node.release());
      }
      AddGroup(map, key, raw);
      current = raw;
    }
    // The deepest level's node; null when the path has no pieces.
    return current;
  } catch (const std::exception& e) {
    Log(context, "CreateGroupNode", e);
    return nullptr;
  }
}

void cCreateGroupTree(QTreeWidget& tree, GroupMap& map, const DirectoryContext& context) {
  // Painting is off during the rebuild and turned back on at the end, also after a failure.
  tree.setUpdatesEnabled(false);
  try {
    tree.clear();
    map.clear();
    // Users in the order of their upper-case names (stable, so equal names keep the map's
    // order); one sort keeps a directory of thousands quick.
    std::vector<std::pair<std::string, const TUser*>> work;
    work.reserve(context.users.size());
    for (const auto& [uid, user] : context.users) {
      if (user != nullptr) work.emplace_back(UpperCase(user->Identity), user.get());
    }
    std::stable_sort(work.begin(), work.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Because users come in sorted order and user nodes are appended, the users under each group
    // end up sorted, while CreateGroupNode keeps the groups ahead of them.
    for (const auto& [key, user] : work) {
      std::vector<std::string> groups;
      for (const auto& [group, node] : user->GroupNodes) groups.push_back(group);
      // The user's groups are taken in reverse of their map order; each one that gets a node
      // receives its own user node, so a user in three groups appears three times.
      for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
        QTreeWidgetItem* group = CreateGroupNode(map, tree, *g, context);
        // A group for which the policy allows no node simply gets no user node.
        if (group == nullptr) continue;
        auto* node = new QTreeWidgetItem(group);  // owned by its group node
        node->setText(0, Q(user->Identity));
        node->setData(0, kMarkerRole, kUserMarker);
        node->setData(0, kUserRole, Q(user->UID));
        SetImage(*node, UserStatusImage(user->StatusCode));
        // A top-level group opens one level (a node without children cannot).
        if (group->parent() == nullptr && !group->isExpanded()) group->setExpanded(true);
      }
    }
  } catch (const std::exception& e) {
    Log(context, "cCreateGroupTree", e);
  }
  // The map is emptied again once the tree is built, whether or not the build failed, so it holds
  // no pointers into the tree afterwards.
  map.clear();
  tree.setUpdatesEnabled(true);
}

void TreeAddObjects(QTreeWidget& tree, const ObjectList* list, const UserMap& users) {
  if (list == nullptr) return;
  // UIDs already listed by any existing top-level node; new entries leave those out. Entries added
  // by this same call are not checked against each other.
  std::set<std::string, std::less<>> gathered;
  for (int i = 0; i < tree.topLevelItemCount(); ++i) {
    for (const QString& uid : tree.topLevelItem(i)->data(0, kMembersRole).toStringList()) gathered.insert(S(uid));
  }
  for (const Recipient& entry : *list) {
    int image = ObjectToImage(entry.display);
    // A user entry shows the status image of its first member when that UID is in users with a
    // record, else image 0.
    if (ObjectType(entry.display) == "U") {
      image = 0;
      if (!entry.objects.empty()) {
        if (const auto it = users.find(entry.objects.front()); it != users.end() && it->second) {
          image = UserStatusImage(it->second->StatusCode);
        }
      }
    }
    QStringList members;
    for (const std::string& uid : entry.objects) {
      if (!gathered.count(uid)) members.push_back(Q(uid));
    }
    // FlatItem makes a sorting tree order these nodes by caption without regard to case.
    auto* node = new FlatItem();
    node->setText(0, Q(entry.display));
    node->setData(0, kMembersRole, members);
    SetImage(*node, image);
    tree.addTopLevelItem(node);  // the tree owns it
  }
}

ObjectList CreateObjectListTree(const QTreeWidget& tree) {
  ObjectList list;
  for (int i = 0; i < tree.topLevelItemCount(); ++i) {
    const QTreeWidgetItem* node = tree.topLevelItem(i);
    Recipient entry{S(node->text(0)), {}};
    // A node without a member list reads as an empty one.
    for (const QString& uid : node->data(0, kMembersRole).toStringList()) entry.objects.push_back(S(uid));
    list.push_back(std::move(entry));
  }
  return list;
}

ObjectList cCreateObjectListTreeMessage(const QTreeWidget& tree, const UserMap& users) {
  ObjectList list;
  for (int i = 0; i < tree.topLevelItemCount(); ++i) {
    const QTreeWidgetItem* node = tree.topLevelItem(i);
    const std::string caption = S(node->text(0));
    // Non-user captions are expanded afresh from the current users through cGetUIDsFromGroup; the
    // stored list is not read.
    if (ObjectType(caption) != "U") {
      list.push_back(Recipient{caption, cGetUIDsFromGroup(caption, users)});
    } else if (node->data(0, kMembersRole).isValid()) {
      Recipient entry{caption, {}};
      for (const QString& uid : node->data(0, kMembersRole).toStringList()) entry.objects.push_back(S(uid));
      list.push_back(std::move(entry));
    }
  }
  return list;
}

void TreeDeleteSelected(QTreeWidget& tree) {
  QList<QTreeWidgetItem*> selected = tree.selectedItems();
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) delete *it;  // the node owns its list
}

void TreeDeleteAll(QTreeWidget& tree) {
  tree.setUpdatesEnabled(false);
  // Taking from the last index down keeps the remaining indexes valid; deleting an item also
  // deletes its children.
  for (int i = tree.topLevelItemCount(); i-- > 0;) delete tree.takeTopLevelItem(i);
  tree.setUpdatesEnabled(true);
}

}  // namespace tavrel::client::windows
