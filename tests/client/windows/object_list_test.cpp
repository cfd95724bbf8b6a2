// Directory object texts and object lists, and the tree side: group nodes by dotted paths,
// the selection as objects, flat object trees.
#include <gtest/gtest.h>

#include <QApplication>

#include "client/core/object_list.h"
#include "client/windows/object_tree.h"

namespace tavrel::client {
namespace {

// Builds a heap-allocated TUser for the tests. Each path in "shown" becomes a GroupNodes key with
// value 0, and those keys are the paths the group tree files the user under. "memberships" is what
// group lookups match against.
std::unique_ptr<TUser> User(std::string uid, std::string name, std::vector<std::string> shown,
                            std::vector<std::string> memberships = {}, std::int32_t status = 1,
                            std::string email = {}) {
  auto user = std::make_unique<TUser>();
  user->UID = std::move(uid);
  user->Identity = std::move(name);
  for (auto& group : shown) user->GroupNodes.emplace(group, 0);
  user->Memberships = std::move(memberships);
  user->StatusCode = status;
  user->EMail = std::move(email);
  return user;
}

TEST(ObjectText, KindContextAndImage) {
  struct Case {
    std::string object, kind, context;
    int image;
  };
  // The kind is the text before the first "=", upper-cased but not trimmed. The context is
  // everything after that "=", trimmed. Text with no "=" gets kind "U" and keeps the whole text as
  // context. Kinds missing from the image table give -1.
  const std::vector<Case> cases = {
      {"W=Users", "W", "Users", 21},
      {"Users", "U", "Users", 0},
      {"w = Users", "W ", "Users", -1},  // the blank stays in the kind, which has no image
      {"g=Sales.Staff", "G", "Sales.Staff", 1},
      {"SMTP=dana@example.org", "SMTP", "dana@example.org", 54},
      {"smtp= ola@example.org ", "SMTP", "ola@example.org", 54},
      {"N=CN=Ops.O=Acme", "N", "CN=Ops.O=Acme", 97},  // a piece may hold "="
      {"D=Staff", "D", "Staff", 20},
      {"A=Eng.corp", "A", "Eng.corp", 107},
      {"M=Book", "M", "Book", 108},
      {"P=x", "P", "x", 22},
      {"X=y", "X", "y", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ObjectType(c.object), c.kind) << c.object;
    EXPECT_EQ(ObjectContext(c.object), c.context) << c.object;
    EXPECT_EQ(ObjectToImage(c.object), c.image) << c.object;
  }
  // The pieces come back in reverse order, so the last piece of the dotted path, the top level,
  // comes first.
  EXPECT_EQ(ObjectPathToStrings("x.y.z"), (std::vector<std::string>{"z", "y", "x"}));
  // Each entry is a suffix of the path that grows one piece at a time. These suffixes serve as the
  // keys of the tree levels, as in "K=z" and "K=y.z" below.
  EXPECT_EQ(ObjectPathToSubPaths("x.y.z"), (std::vector<std::string>{"z", "y.z", "x.y.z"}));
  EXPECT_EQ(ObjectPathToSubPaths("z"), (std::vector<std::string>{"z"}));
}

TEST(ObjectText, ListsToAndFromText) {
  // Pieces are split at ";" and trimmed. The trailing ";" therefore yields a third, empty entry
  // rather than being dropped.
  const ObjectList three = StringToObjects("a; b;");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].display, "a");
  EXPECT_EQ(three[1].display, "b");
  EXPECT_EQ(three[2].display, "");
  EXPECT_TRUE(StringToObjects("   ").empty());
  EXPECT_EQ(ObjectsToString({}), "");
  EXPECT_EQ(ObjectsToString({Recipient{"a", {}}}), "a");
  // Displays are joined with "; ", so " a ;G=x.y " comes back normalised as "a; G=x.y".
  EXPECT_EQ(ObjectsToString(StringToObjects(" a ;G=x.y ")), "a; G=x.y");
}

TEST(ObjectLists, AddMergeDeleteAndGroupMembers) {
  UserMap users;
  users.emplace("{U2}", User("{U2}", "Bo", {}, {"G=Sales.Staff"}));
  users.emplace("{U1}", User("{U1}", "Al", {}, {"G=East.Sales.Staff", "W=Home"}));
  users.emplace("{U3}", User("{U3}", "Cy", {}, {"g=sales.staff"}));  // case counts
  // "G=East.Sales.Staff" also counts, because it ends in ".Sales.Staff". Cy's lower-case
  // membership does not. UIDs come back in map order, so {U1} comes before {U2} although {U2} was
  // inserted first.
  EXPECT_EQ(cGetUIDsFromGroup("G=Sales.Staff", users), (std::vector<std::string>{"{U1}", "{U2}"}));
  EXPECT_TRUE(cGetUIDsFromGroup("Sales", users).empty());

  ObjectList list;
  // Entries are matched by UID, not by display, so the second add with a new caption changes
  // nothing.
  ObjectsAddObject(list, "Al", "{U1}");
  ObjectsAddObject(list, "Al again", "{U1}");  // already there: unchanged
  ASSERT_EQ(list.size(), 1u);
  // A group without members is expanded; UIDs the target holds are left out; empty ones drop.
  ObjectsAddObjects(list, {Recipient{"G=Sales.Staff", {}}, Recipient{"W=Home", {}}}, users);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].display, "G=Sales.Staff");
  // {U1} is left out because the list already holds it. "W=Home" has {U1} as its only member, so
  // it ends up empty and is not added.
  EXPECT_EQ(list[1].objects, (std::vector<std::string>{"{U2}"}));
  ObjectsDeleteObject(list, "{U2}");  // its only member: the entry leaves
  ASSERT_EQ(list.size(), 1u);
  ObjectsDeleteObject(list, "{NOBODY}");
  EXPECT_EQ(list.size(), 1u);
}

TEST(ObjectLists, PolicyDecidesGroupNodesAndExclusions) {
  ClientPolicy policy;
  // A default policy allows "G=" nodes. "D=" nodes need DomainEnabled set and DomainObjectsHidden
  // clear. StatusReceiveDisabled refuses every kind.
  EXPECT_TRUE(GroupNodesAllowed(policy, "G=x"));
  EXPECT_FALSE(GroupNodesAllowed(policy, "D=Staff"));  // domain support not enabled
  policy.DomainEnabled = true;
  EXPECT_TRUE(GroupNodesAllowed(policy, "d=Staff"));
  policy.DomainObjectsHidden = true;
  EXPECT_FALSE(GroupNodesAllowed(policy, "D=Staff"));
  policy.StatusReceiveDisabled = true;
  EXPECT_FALSE(GroupNodesAllowed(policy, "G=x"));
  policy.ExcludedNetworks = {"G=SECRET", "W=HOME"};
  // The exclusion list is held in upper case, and the lower-case "g=Secret" still matches it.
  EXPECT_TRUE(ObjectExcluded(policy, "g=Secret"));
  EXPECT_FALSE(ObjectExcluded(policy, "G=Public"));
}

class ObjectTreeTest : public ::testing::Test {
 protected:
  ClientPolicy policy_;
  UserMap users_;
  // Reads policy_ and users_ at each call, so changing policy_ in a test affects every later tree
  // call.
  windows::DirectoryContext Context(bool sorted = true) { return {policy_, users_, sorted, nullptr}; }
};

TEST_F(ObjectTreeTest, NestedGroupNodesByDottedPath) {
  QTreeWidget tree;
  windows::GroupMap map;
  // Creates one node per sub-path, with "z" at the top, and returns the node for the full path.
  QTreeWidgetItem* deepest = windows::CreateGroupNode(map, tree, "K=x.y.z", Context());
  ASSERT_NE(deepest, nullptr);
  ASSERT_EQ(tree.topLevelItemCount(), 1);
  QTreeWidgetItem* z = tree.topLevelItem(0);
  EXPECT_EQ(z->text(0), "z");
  EXPECT_EQ(z->data(0, windows::kGroupKeyRole).toString(), "K=z");
  ASSERT_EQ(z->childCount(), 1);
  EXPECT_EQ(z->child(0)->data(0, windows::kGroupKeyRole).toString(), "K=y.z");
  EXPECT_EQ(z->child(0)->child(0), deepest);
  EXPECT_EQ(deepest->data(0, windows::kGroupKeyRole).toString(), "K=x.y.z");
  // Found again through the map, without regard to case; a sibling shares the upper levels.
  EXPECT_EQ(windows::CreateGroupNode(map, tree, "k=X.Y.Z", Context()), deepest);
  // "w.y.z" reuses the existing "z" and "y.z" nodes and adds only a second child under "y.z".
  windows::CreateGroupNode(map, tree, "K=w.y.z", Context());
  EXPECT_EQ(tree.topLevelItemCount(), 1);
  EXPECT_EQ(z->child(0)->childCount(), 2);
  // A level-0 NDS node has its own picture.
  EXPECT_EQ(windows::CreateGroupNode(map, tree, "N=a", Context()), nullptr);  // NDS not enabled
  policy_.NDSEnabled = true;
  QTreeWidgetItem* n = windows::CreateGroupNode(map, tree, "N=a.b", Context());
  ASSERT_NE(n, nullptr);
  // For "N=a.b" the level-0 node is "b", whose picture is 19. The leaf uses the NDS image 97 from
  // the object table.
  EXPECT_EQ(n->parent()->data(0, windows::kImageRole).toInt(), 19);
  EXPECT_EQ(n->data(0, windows::kImageRole).toInt(), 97);
  // Sorted: groups in byte order of their upper-case captions.
  QStringList tops;
  for (int i = 0; i < tree.topLevelItemCount(); ++i) tops << tree.topLevelItem(i)->text(0);
  // "b" is the caption of the NDS top node, so it sorts ahead of "z".
  EXPECT_EQ(tops, (QStringList{"b", "z"}));
}

TEST_F(ObjectTreeTest, SelectionGivesEachUserOnceAndSkipsExcludedObjects) {
  users_.emplace("{U1}", User("{U1}", "Dana", {"G=East.Sales", "G=West.Sales"}));
  users_.emplace("{U2}", User("{U2}", "Ola", {"G=West.Sales"}));
  users_.emplace("{U3}", User("{U3}", "Kim", {"G=Secret"}));
  QTreeWidget tree;
  tree.setSelectionMode(QAbstractItemView::MultiSelection);
  windows::GroupMap map;
  // Builds the tree from each user's GroupNodes paths. The map is filled as a side effect.
  windows::cCreateGroupTree(tree, map, Context());
  // Sorted captions put Sales before Secret.
  ASSERT_EQ(tree.topLevelItemCount(), 2);  // Sales, Secret
  QTreeWidgetItem* sales = tree.topLevelItem(0);
  ASSERT_EQ(sales->text(0), "Sales");
  EXPECT_FALSE(sales->isExpanded());                // its users stand in subgroups
  EXPECT_TRUE(tree.topLevelItem(1)->isExpanded());  // Kim stands right under Secret
  ASSERT_EQ(sales->childCount(), 2);  // East, West
  // East sorts before West. child(1) is West, which holds both Dana and Ola.
  EXPECT_EQ(sales->child(1)->child(0)->text(0), "Dana");  // users in name order
  EXPECT_EQ(sales->child(1)->child(1)->text(0), "Ola");

  // The exclusion is set after the tree is built, so it acts at selection time rather than
  // removing the Secret node.
  policy_.ExcludedNetworks = {"G=SECRET"};
  sales->setSelected(true);
  tree.topLevelItem(1)->setSelected(true);
  // Two selected items count as multiple.
  EXPECT_TRUE(windows::cIsMultiple(tree));
  const ObjectList list = windows::CreateObjectListSelected(tree, Context());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].display, "G=Sales");
  // Secret is skipped as excluded. The Sales entry gathers users from its subgroups, and Dana, who
  // sits under both East and West, appears once.
  EXPECT_EQ(list[0].objects, (std::vector<std::string>{"{U1}", "{U2}"}));

  tree.clearSelection();
  QTreeWidgetItem* dana = sales->child(0)->child(0);
  dana->setSelected(true);
  EXPECT_FALSE(windows::cIsMultiple(tree));
  const ObjectList one = windows::CreateObjectListSelected(tree, Context());
  ASSERT_EQ(one.size(), 1u);
  // A single selected user is shown as the name joined to its group path with dots.
  EXPECT_EQ(one[0].display, "Dana.East.Sales");
  EXPECT_EQ(one[0].objects, (std::vector<std::string>{"{U1}"}));
}

TEST_F(ObjectTreeTest, FlatTreesKeepEntriesAndTheirMembers) {
  users_.emplace("{U1}", User("{U1}", "Dana", {}, {"G=Sales"}, 4));
  users_.emplace("{U2}", User("{U2}", "Ola", {}, {"SMTP=boss@example.org"}));
  QTreeWidget tree;
  // The SMTP entry's member is the address text itself rather than a UID.
  const ObjectList first = {Recipient{"Dana", {"{U1}"}}, Recipient{"smtp=boss@example.org", {"smtp=boss@example.org"}}};
  windows::TreeAddObjects(tree, &first, users_);
  // A null list adds no items.
  windows::TreeAddObjects(tree, nullptr, users_);
  // Already present: the group entry still comes, with an empty member list.
  const ObjectList again = {Recipient{"G=Sales", {"{U1}"}}};
  windows::TreeAddObjects(tree, &again, users_);
  ASSERT_EQ(tree.topLevelItemCount(), 3);
  // A status of 4 selects picture 106 instead of the user's usual picture.
  EXPECT_EQ(tree.topLevelItem(0)->data(0, windows::kImageRole).toInt(), 106);  // Dana is away
  EXPECT_EQ(tree.topLevelItem(1)->data(0, windows::kImageRole).toInt(), 54);
  const ObjectList back = windows::CreateObjectListTree(tree);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].objects, (std::vector<std::string>{"smtp=boss@example.org"}));  // keeps its address
  EXPECT_TRUE(back[2].objects.empty());
  // At send time non-user objects are expanded afresh from the known users' memberships.
  const ObjectList message = windows::cCreateObjectListTreeMessage(tree, users_);
  ASSERT_EQ(message.size(), 3u);
  EXPECT_EQ(message[0].objects, (std::vector<std::string>{"{U1}"}));
  EXPECT_TRUE(message[1].objects.empty());  // "smtp=" differs in case from Ola's membership
  EXPECT_EQ(message[2].objects, (std::vector<std::string>{"{U1}"}));
  tree.topLevelItem(0)->setSelected(true);
  tree.topLevelItem(2)->setSelected(true);
  // Only top-level items 0 and 2 are selected, so the SMTP entry remains.
  windows::TreeDeleteSelected(tree);
  ASSERT_EQ(tree.topLevelItemCount(), 1);
  // Clears every item whether selected or not.
  windows::TreeDeleteAll(tree);
  EXPECT_EQ(tree.topLevelItemCount(), 0);
}

}  // namespace
}  // namespace tavrel::client
