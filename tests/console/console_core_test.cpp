// The console's core without a server: the directory copy and its trees, the page commands and
// the messages they send, the switches, the server list and the key store.
#include <gtest/gtest.h>

#include <functional>

#include <QCoreApplication>

#include <filesystem>

#include "console/core/console_directory.h"
#include "console/core/console_link.h"
#include "console/core/console_messages.h"
#include "console/core/console_pages.h"
#include "console/core/key_store.h"
#include "console/core/server_list.h"
#include "console/core/tree_model.h"
#include "protocol/string_cipher.h"
#include "tests/server_life/life_test_support.h"

namespace tavrel::console {
namespace {

using Pairs = std::vector<std::pair<std::int32_t, std::string>>;

// The string pairs of a sent record, in order.
Pairs StringPairs(const TaggedRecord& record) {
  Pairs pairs;
  record.ForEachPair([&](std::int32_t tag, ByteView value) {
    pairs.emplace_back(tag, std::string(value));
    return true;
  });
  return pairs;
}

// Fixture that builds a ConsolePages over an empty directory and a log in a temporary folder, and
// records every message the pages send in sent_ so tests can check messages without a server.
class Pages : public ::testing::Test {
 protected:
  // Members are built in declaration order, so folder_ exists before log_ reads its path, and
  // pages_, declared last, is built after directory_, log_ and sent_; the lambda appends each
  // record in send order.
  Pages() : log_(folder_.path()), pages_(directory_, log_, [this](const TaggedRecord& r) { sent_.push_back(r); }) {}

  // Adds a user straight to the directory and fills in identity, kind and groups; type 1 is the
  // kind these tests use for local users and 2 for users of other servers. Returns a reference so
  // a test can set further fields, such as LastLogon.
  TUser& User(const std::string& uid, const std::string& identity, std::vector<std::string> groups, int type = 1) {
    TUser& user = directory_.AddUser(uid);
    user.Identity = identity;
    user.Type = type;
    for (auto& g : groups) AddText(user.Groups, g);
    return user;
  }
  // Message numbers of the sent records in send order, so a test can check which commands went out
  // and how many.
  std::vector<std::int32_t> Numbers() const {
    std::vector<std::int32_t> numbers;
    for (const auto& r : sent_) numbers.push_back(r.MessageNumber());
    return numbers;
  }
  // Captions of the direct children in tree order, which lets a test check both nesting and
  // sorting.
  static std::vector<std::string> Captions(const TreeNode* node) {
    std::vector<std::string> out;
    for (const auto& c : node->children) out.push_back(c->caption);
    return out;
  }
  // Looks only one level down and matches the caption exactly; gives nullptr when no child
  // matches, which the tests check with ASSERT_NE before using the result.
  TreeNode* Child(TreeNode* node, const std::string& caption) {
    for (auto& c : node->children) {
      if (c->caption == caption) return c.get();
    }
    return nullptr;
  }

  server::life_test::TempFolder folder_{"tavrel-console-core"};
  ConsoleLog log_;
  ConsoleDirectory directory_;
  std::vector<TaggedRecord> sent_;
  ConsolePages pages_;
};

// ObjectType gives the upper-case letter before '=' and "U" when there is none; ObjectContext
// trims spaces around the path; dotted paths split from the last part, which is the outermost
// group, inward.
TEST(ObjectText, KindsContextsAndDottedPaths) {
  EXPECT_EQ(ObjectType("g=Child.Parent"), "G");
  EXPECT_EQ(ObjectType("jsmith"), "U");
  EXPECT_EQ(ObjectContext("G= Child.Parent "), "Child.Parent");
  EXPECT_EQ(ObjectPathToStrings("x.y.z"), (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_EQ(ObjectPathToSubPaths("x.y.z"), (std::vector<std::string>{"z", "y.z", "x.y.z"}));
  EXPECT_EQ(ObjectToImage("SMTP=a@b.c"), 54);
  // The two users differ in both Type and STI, so each check fixes UserToImage for one combination
  // only.
  TUser remote;
  remote.Type = 2;
  remote.STI = 1;
  EXPECT_EQ(UserToImage(remote), 114);
  TUser local;
  local.Type = 1;
  local.STI = 2;
  EXPECT_EQ(UserToImage(local), 0);
}

TEST(UsersGroupsSet, ReadsByTagInEitherOrderAndUpdatesKnownUsers) {
  namespace t = dir_tag;
  // The server's order, with Type twice, and the order the console lists.
  TaggedRecord server_order = TaggedRecord::WithMessage(msg::kUsersGroupsSet);
  // The server order repeats Type and carries an extra integer under tag 999 between the known
  // fields; the read must still succeed and still keep the fields that follow it.
  server_order.AddString(t::kUID, "{U1}").AddString(t::kIdentity, "Ann").AddInteger(t::kSTI, 1).AddInteger(t::kType, 1)
      .AddString(t::kRID, "{R}").AddDateTime(t::kLastLogon, 45000.5).AddInteger(t::kType, 1).AddString(t::kSIP, "10.0.0.1")
      .AddString(t::kEMail, "ann@x").AddString(t::kVersion, "3.5").AddString(t::kAccount, "ann")
      .AddString(t::kPassword, cEncryptString("pw")).AddBoolean(t::kChangePassword, true).AddInteger(999, 7)
      .AddString(t::kGroupPath, "G=Sales");
  TaggedRecord console_order = TaggedRecord::WithMessage(msg::kUsersGroupsSet);
  // This order starts with an STI of 5 before the UID; the expected STI of 1 shows that the
  // leading value does not stick.
  console_order.AddInteger(t::kSTI, 5).AddString(t::kUID, "{U1}").AddString(t::kIdentity, "Ann").AddInteger(t::kSTI, 1)
      .AddInteger(t::kType, 1).AddString(t::kRID, "{R}").AddDateTime(t::kLastLogon, 45000.5).AddString(t::kSIP, "10.0.0.1")
      .AddString(t::kEMail, "ann@x").AddString(t::kVersion, "3.5").AddString(t::kAccount, "ann")
      .AddString(t::kPassword, cEncryptString("pw")).AddBoolean(t::kChangePassword, true).AddString(t::kGroupPath, "G=Sales");
  // Each order is read into a fresh directory, so both must produce one identical user.
  for (TaggedRecord* record : {&server_order, &console_order}) {
    ConsoleDirectory directory;
    ASSERT_TRUE(directory.ReadUsersGroupsSet(*record));
    ASSERT_EQ(directory.users().size(), 1u);
    const TUser& u = *directory.users().front();
    EXPECT_EQ(u.Identity, "Ann");
    EXPECT_EQ(u.STI, 1);
    EXPECT_EQ(u.Type, 1);
    EXPECT_EQ(u.RID, "{R}");
    EXPECT_DOUBLE_EQ(u.LastLogon, 45000.5);
    EXPECT_EQ(u.Account, "ann");
    // The password is kept as received, still encrypted, not decoded.
    EXPECT_EQ(u.Password, cEncryptString("pw"));
    EXPECT_TRUE(u.ChangePassword);
    EXPECT_EQ(u.Groups, std::vector<std::string>{"G=Sales"});

    // A known user is updated in place: memberships are only added.
    TaggedRecord again = TaggedRecord::WithMessage(msg::kUsersGroupsSet);
    // The lower-case "{u1}" still finds the known user, and "g=sales" matches the existing
    // "G=Sales", so only G=Child.Parent is added.
    again.AddString(t::kUID, "{u1}").AddString(t::kGroupPath, "G=Child.Parent").AddString(t::kGroupPath, "g=sales");
    ASSERT_TRUE(directory.ReadUsersGroupsSet(again));
    ASSERT_EQ(directory.users().size(), 1u);
    EXPECT_EQ(directory.users().front()->STI, 2);
    // The merged list puts G=Child.Parent ahead of G=Sales, not after the membership that was
    // already there.
    EXPECT_EQ(directory.users().front()->Groups, (std::vector<std::string>{"G=Child.Parent", "G=Sales"}));
  }
  // A record cut inside an item is read up to the cut.
  TaggedRecord cut = TaggedRecord::WithMessage(msg::kUsersGroupsSet);
  cut.AddString(t::kUID, "{U2}").AddString(t::kIdentity, "Bob");
  // Dropping the last two bytes cuts into the Identity value; the UID before it is complete, so
  // user {U2} is created even though the return value is not checked.
  cut.bytes().resize(cut.size() - 2);
  ConsoleDirectory directory;
  directory.ReadUsersGroupsSet(cut);
  ASSERT_NE(directory.SearchUser("{U2}"), nullptr);
  // A tag without its value ends the walk.
  TaggedRecord lone = TaggedRecord::WithMessage(msg::kUsersGroupsSet);
  // Only a tag is written, with no value after it, so the read returns false.
  lone.AppendInteger(t::kUID);
  EXPECT_FALSE(directory.ReadUsersGroupsSet(lone));
}

// What a list changes of a known user: a new user, name, kind or membership moves it in the
// lists and trees; its presence, logon time and the rest only change what its rows show.
TEST(UsersGroupsSet, SaysWhetherItReshapedTheLists) {
  namespace t = dir_tag;
  // Builds the record for Ann; a case's extra fields come after the base ones and repeat their
  // tags, and a trailing group path is always appended.
  const auto entry = [](const std::function<void(TaggedRecord&)>& more) {
    TaggedRecord r = TaggedRecord::WithMessage(msg::kUsersGroupsSet);
    r.AddString(t::kUID, "{U1}").AddString(t::kIdentity, "Ann").AddInteger(t::kSTI, 1).AddInteger(t::kType, 1);
    if (more) more(r);
    r.AddString(t::kGroupPath, "G=Sales");
    return r;
  };
  const struct {
    const char* what;
    std::function<void(TaggedRecord&)> more;
    bool reshaped;
  } cases[] = {
      {"the same again", {}, false},
      {"a logon", [](TaggedRecord& r) { r.AddInteger(t::kSTI, 3).AddDateTime(t::kLastLogon, 46000.5); }, false},
      {"a new address and version", [](TaggedRecord& r) { r.AddString(t::kSIP, "10.0.0.9").AddString(t::kVersion, "3.6"); }, false},
      {"a new name", [](TaggedRecord& r) { r.AddString(t::kIdentity, "Anna"); }, true},
      {"another kind", [](TaggedRecord& r) { r.AddInteger(t::kType, 2); }, true},
      {"a new membership", [](TaggedRecord& r) { r.AddString(t::kGroupPath, "W=Office"); }, true},
      {"another user", [](TaggedRecord& r) { r.AddString(t::kUID, "{U2}"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleDirectory directory;
    // The first read into an empty directory creates the user and must report a reshape in every
    // case.
    TaggedRecord known = entry({});
    ConsoleDirectory::UsersChange change;
    ASSERT_TRUE(directory.ReadUsersGroupsSet(known, &change));
    EXPECT_TRUE(change.reshaped) << "a user never seen";
    TaggedRecord next = entry(c.more);
    // The same change object is reused; the cases that expect false show that the second read sets
    // reshaped again rather than keeping the first read's true.
    ASSERT_TRUE(directory.ReadUsersGroupsSet(next, &change));
    EXPECT_EQ(change.reshaped, c.reshaped);
    // In the "another user" case a second UID starts a second entry, yet uids still begins with
    // {U1}.
    EXPECT_EQ(change.uids.front(), "{U1}");
  }
}

// Remote user {R} and the W= membership stay off the Groups page, so the root holds only Parent.
// Within a node, groups come before users: alpha and Child first, then the user amy.
TEST_F(Pages, GroupTreeNestsByPathAndSortsGroupsAheadOfUsers) {
  User("{A}", "zed", {"G=Child.Parent"});
  User("{B}", "amy", {"G=Parent", "G=alpha.Parent", "W=Office"});
  User("{C}", "Bob", {"G=Child.Parent"});
  User("{R}", "remote", {"G=Parent"}, 2);
  pages_.cShowGroups();
  TreeNode* root = pages_.groups_tree().root();
  EXPECT_EQ(Captions(root), std::vector<std::string>{"Parent"});  // groups only, local users only
  TreeNode* parent = Child(root, "Parent");
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(Captions(parent), (std::vector<std::string>{"alpha", "Child", "amy"}));
  EXPECT_EQ(Captions(Child(parent, "Child")), (std::vector<std::string>{"Bob", "zed"}));
  // A group node's text keeps the full dotted path, while its caption is only the innermost part.
  EXPECT_EQ(Child(parent, "Child")->text, "G=Child.Parent");
  // The list counts the three local users; {R} is left out.
  EXPECT_EQ(pages_.groups_users().rowCount(), 3);

  // Every kind on the Profiles page, the NDS root with its own picture.
  User("{N}", "nds", {"N=OU=Sales.O=Corp"});
  // The Profiles page shows every kind, so the N= path nests as O=Corp above OU=Sales with the
  // prefixes kept in the captions, and W=Office appears at the root.
  pages_.cShowProfiles();
  TreeNode* corp = Child(pages_.users_groups().root(), "O=Corp");
  ASSERT_NE(corp, nullptr);
  EXPECT_EQ(corp->image, 19);
  EXPECT_EQ(Child(corp, "OU=Sales")->image, 112);
  ASSERT_NE(Child(pages_.users_groups().root(), "Office"), nullptr);
}

TEST_F(Pages, RenamingARootGroupSendsOneRenamePerMemberOfItsSubtree) {
  User("{A}", "A", {"G=Child.Parent"});
  User("{B}", "B", {"G=Parent"});
  pages_.cShowGroups();
  TreeNode* parent = Child(pages_.groups_tree().root(), "Parent");
  ASSERT_NE(parent, nullptr);
  const QModelIndex index = pages_.groups_tree().IndexOf(parent);
  // Editing the caption through setData sends one rename per member of the subtree: the direct
  // member {B} first, then {A} of the subgroup. Each message holds the member's id, the old path
  // and the new path, where only the renamed part changes.
  ASSERT_TRUE(pages_.groups_tree().setData(index, "Head"));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(StringPairs(sent_[0]), (Pairs{{113, "{B}"}, {119, "G=Parent"}, {120, "G=Head"}}));
  EXPECT_EQ(StringPairs(sent_[1]), (Pairs{{113, "{A}"}, {119, "G=Child.Parent"}, {120, "G=Child.Head"}}));
  // The directory is updated at once, without waiting for the server.
  EXPECT_EQ(directory_.SearchUser("{A}")->Groups, std::vector<std::string>{"G=Child.Head"});
}

TEST_F(Pages, DropsAndDeletesOnTheGroupsTree) {
  User("{A}", "A", {"G=Parent"});
  User("{B}", "B", {});
  pages_.cShowGroups();
  TreeNode* parent = Child(pages_.groups_tree().root(), "Parent");
  // A false first argument adds a subgroup under the given node with the caption "New Group"; its
  // text is built from the parent's path.
  TreeNode* sub = pages_.cGroupsAddNode(false, parent);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->text, "G=New Group.Parent");
  // Users dropped from the Groups page list: a member already is left alone.
  std::vector<DraggedNode> users{{kNodeUser, "{A}", "", "", "A", 0}, {kNodeUser, "{B}", "", "", "B", 0}};
  // {A} already belongs to Parent, so only {B} produces a GroupsAdd with its id and the group
  // path.
  pages_.GroupsDrop(kTagGroupsUsers, users, parent);
  ASSERT_EQ(Numbers(), std::vector<std::int32_t>{msg::kGroupsAdd});
  EXPECT_EQ(StringPairs(sent_[0]), (Pairs{{113, "{B}"}, {115, "G=Parent"}}));
  // Only a group is a drop target, and a groups-tree drag needs a group first.
  EXPECT_FALSE(pages_.AcceptGroupsDrop(kTagGroupsUsers, users, Child(parent, "A"), nullptr));
  EXPECT_FALSE(pages_.AcceptGroupsDrop(kTagGroupsTree, users, parent, nullptr));
  EXPECT_FALSE(pages_.AcceptGroupsDrop(kTagUsersPage, users, parent, nullptr));
  // Deleting a group with users and a subgroup: its users leave, the group stays.
  sent_.clear();
  // Parent keeps its subgroup, so the node stays in the tree; two GroupsDelete messages are sent
  // and {A} loses its membership.
  pages_.DeleteGroupNodes({parent});
  EXPECT_EQ(Numbers(), (std::vector<std::int32_t>{msg::kGroupsDelete, msg::kGroupsDelete}));
  EXPECT_EQ(Captions(pages_.groups_tree().root()), std::vector<std::string>{"Parent"});
  EXPECT_TRUE(directory_.SearchUser("{A}")->Groups.empty());
  // A group moved into another is renamed with its members.
  pages_.GroupsDrop(kTagGroupsUsers, {users[0]}, sub);
  TreeNode* other = pages_.cGroupsAddNode(true, nullptr);
  sent_.clear();
  pages_.GroupsDrop(kTagGroupsTree, {TreeModel::Dragged(sub)}, other);
  ASSERT_EQ(Numbers(), std::vector<std::int32_t>{msg::kGroupsRename});
  // Moving the subgroup sends one rename for its single member, and the new path has both "New
  // Group" parts.
  EXPECT_EQ(StringPairs(sent_[0])[2].second, "G=New Group.New Group");
  // Never into its own subtree.
  EXPECT_FALSE(pages_.groups_tree().Move(other, sub));
}

TEST_F(Pages, ProfileDropsSendTheWholeProfileOnce) {
  User("{U}", "Una", {"G=Child.Parent", "G=Sales"});
  // AddProfile returns a new non-empty id, and showing the Profiles page opens that profile.
  const std::string rid = pages_.AddProfile("Sales team");
  ASSERT_FALSE(rid.empty());
  pages_.cShowProfiles();
  ASSERT_EQ(pages_.current_profile(), rid);
  EXPECT_TRUE(sent_.empty());  // a new profile is sent with its first change

  // Only drags tagged as coming from the profile's users-and-groups list are accepted.
  EXPECT_FALSE(pages_.AcceptProfileDrop(kTagGroupsTree));
  EXPECT_TRUE(pages_.AcceptProfileDrop(kTagProfileUsersGroups));
  const DraggedNode sales{kNodeGroup, "", "G=Sales", "", "Sales", 1};
  // Each change sends the whole profile: its id, its name and then every object, not just the one
  // added.
  pages_.ProfileDrop(kTagProfileUsersGroups, {sales});
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(StringPairs(sent_[0]), (Pairs{{100, rid}, {101, "Sales team"}, {102, "G=Sales"}}));
  // A repeated drop adds no duplicate object but still sends the profile.
  pages_.ProfileDrop(kTagProfileUsersGroups, {sales});
  EXPECT_EQ(sent_.size(), 2u);  // nothing added, still sent
  EXPECT_EQ(directory_.SearchProfile(rid)->Objects.size(), 1u);

  sent_.clear();
  // A user dropped with a container is stored as the uid joined to that container path by '+', and
  // the tree places the user under the container's groups.
  pages_.ProfileDrop(kTagProfileUsersGroups, {{kNodeUser, "{U}", "", "G=Child.Parent", "Una", 0}});
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(directory_.SearchProfile(rid)->Objects, (std::vector<std::string>{"G=Sales", "{U}+G=Child.Parent"}));
  TreeNode* parent = Child(pages_.profile_tree().root(), "Parent");
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(Captions(Child(parent, "Child")), std::vector<std::string>{"Una"});

  // Reopened from the lists it looks the same.
  pages_.OpenProfile(rid);
  parent = Child(pages_.profile_tree().root(), "Parent");
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(Captions(Child(parent, "Child")), std::vector<std::string>{"Una"});

  // Deleting the container takes the user object beneath it.
  sent_.clear();
  // Deleting the container removes the "{U}+G=Child.Parent" object too, so the message lists only
  // G=Sales.
  pages_.DeleteProfileNodes({parent});
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(StringPairs(sent_[0]), (Pairs{{100, rid}, {101, "Sales team"}, {102, "G=Sales"}}));
  EXPECT_EQ(Captions(pages_.profile_tree().root()), std::vector<std::string>{"Sales"});

  // Delete and rename go by the open profile's id.
  sent_.clear();
  // EditProfile sends the profile with its new name, and DeleteProfile then sends a delete and
  // closes it, so later drops are refused.
  pages_.EditProfile("Sellers");
  pages_.DeleteProfile();
  EXPECT_EQ(Numbers(), (std::vector<std::int32_t>{msg::kProfileSet, msg::kProfileDelete}));
  EXPECT_EQ(StringPairs(sent_[0])[1].second, "Sellers");
  EXPECT_TRUE(pages_.current_profile().empty());
  EXPECT_FALSE(pages_.AcceptProfileDrop(kTagProfileUsersGroups));
}

TEST_F(Pages, UserCommandsSendTheirMessages) {
  // AddUser shows the account in angle brackets as the identity, encrypts the password and sends
  // the user as type 1.
  const std::string uid = pages_.AddUser({"jsmith", "secret", true, ""});
  ASSERT_EQ(sent_.size(), 1u);
  const TUser* user = directory_.SearchUser(uid);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->Identity, "<jsmith>");
  EXPECT_EQ(sent_[0].cGetString(dir_tag::kPassword), cEncryptString("secret"));
  EXPECT_EQ(sent_[0].cGetInteger(dir_tag::kType), 1);

  // An empty password box keeps the stored password.
  sent_.clear();
  // An empty password sends the stored encrypted one; the edit sends UserEdit then UserProfile,
  // and the local identity stays "<jsmith>".
  pages_.EditUser(uid, {"jsmith2", "", false, ""});
  EXPECT_EQ(Numbers(), (std::vector<std::int32_t>{msg::kUserEdit, msg::kUserProfile}));
  EXPECT_EQ(sent_[0].cGetString(dir_tag::kPassword), cEncryptString("secret"));
  EXPECT_EQ(directory_.SearchUser(uid)->Identity, "<jsmith>");

  // Set Profile leaves users of other servers alone.
  User("{R}", "far", {}, 2);
  sent_.clear();
  // {R} is a remote user, so only uid gets a message; an empty profile id is sent as it is.
  pages_.SetProfile({uid, "{R}"}, "");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(StringPairs(sent_[0]), (Pairs{{113, uid}, {100, ""}}));

  // Three users deleted: one message, the last selected first.
  User("{X}", "x", {});
  sent_.clear();
  // All three ids go in one message in reverse order, and every one, the remote user too, is
  // removed from the directory.
  pages_.DeleteUsers({uid, "{R}", "{X}"});
  ASSERT_EQ(Numbers(), std::vector<std::int32_t>{msg::kUserDelete});
  EXPECT_EQ(StringPairs(sent_[0]), (Pairs{{10, "{X}"}, {10, "{R}"}, {10, uid}}));
  EXPECT_TRUE(directory_.users().empty());
}

TEST_F(Pages, RemoteUsersAskTheServerOncePerCheck) {
  // Only a check sends a request; unchecking sends nothing. The second request asks to include
  // remote users and sets the flag to rebuild once the users arrive.
  pages_.UsersRemoteClicked(true);
  pages_.UsersRemoteClicked(false);
  pages_.UsersRemoteClicked(true);
  ASSERT_EQ(Numbers(), (std::vector<std::int32_t>{msg::kUsersGroupsGet, msg::kUsersGroupsGet}));
  EXPECT_TRUE(sent_[1].cGetBoolean(dir_tag::kIncludeRemote));
  EXPECT_TRUE(pages_.rebuild_after_users);
}

// Switch names match in any case and values are trimmed; empty, non-numeric or negative values and
// a port above 65535 fall back to 8192, 16384 and 0, and arguments that are not switches are
// ignored.
TEST(Switches, NamesAnyCaseAndNumbersOnly) {
  struct Case {
    QStringList args;
    std::size_t packet, buffer;
    std::uint16_t port;
  } cases[] = {
      {{}, 8192, 16384, 0},
      {{"/tcp_packet=4000", "/TCP_BUFFER= 20000 ", "/Tcp_BasePort=4100"}, 4000, 20000, 4100},
      {{"/TCP_PACKET=abc", "/TCP_BUFFER=", "/TCP_BASEPORT=x"}, 8192, 16384, 0},
      {{"/TCP_PACKET=-5", "/TCP_BASEPORT=70000", "other"}, 8192, 16384, 0},
  };
  for (const auto& c : cases) {
    const LinkSettings s = cInitCommands(c.args);
    EXPECT_EQ(s.packet_size, c.packet) << c.args.join(' ').toStdString();
    EXPECT_EQ(s.buffer_size, c.buffer);
    EXPECT_EQ(s.local_port, c.port);
  }
}

TEST(ServerAddresses, HostAndPort) {
  // The port is 0 when there is no colon, when it is not a number, or when it is above 65535.
  EXPECT_EQ(cServerHost("srv:35011"), "srv");
  EXPECT_EQ(cServerPort("srv:35011"), 35011);
  EXPECT_EQ(cServerPort("srv"), 0);
  EXPECT_EQ(cServerPort("srv:abc"), 0);
  EXPECT_EQ(cServerPort("srv:99999"), 0);
}

TEST(ServerTable, KeepsEntriesAndPinsAcrossRuns) {
  server::life_test::TempFolder folder("tavrel-console-servers");
  ConsoleLog log(folder.path());
  {
    ServerList list(folder / "MyServers", log);
    list.CreateTDServer();
    TServer& a = list.AddServer("{B}");
    a.Identity = "Second";
    a.IP = "host:1";
    a.KeyPin = "ABCD";
    list.SaveServer("{B}");
    list.AddServer("{A}").Identity = "First";
    list.SaveServer("{A}");
    list.AddServer("{C}");
    list.SaveServer("{C}");
    EXPECT_TRUE(list.DeleteRow("{C}"));
  }
  ServerList list(folder / "MyServers", log);
  list.CreateTDServer();
  list.RefreshTDServers();
  ASSERT_EQ(list.entries().size(), 2u);
  // {A} comes first even though {B} was added before it.
  EXPECT_EQ(list.entries()[0]->Identity, "First");
  EXPECT_EQ(list.entries()[1]->KeyPin, "ABCD");
  EXPECT_EQ(list.cIdentityToServer("Second")->ID, "{B}");
  // The saved file must not be readable by others.
  EXPECT_EQ(std::filesystem::status(folder / "MyServers").permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

TEST(KeyStoreTable, OnePairPerSizeKeptAcrossRuns) {
  server::life_test::TempFolder folder("tavrel-console-keys");
  ConsoleLog log(folder.path());
  int notices = 0;
  Bytes first_key;
  {
    // The callback counts only calls with shown set to true, that is one for each new key pair
    // made here.
    KeyStore store(folder / "MyCertificate", log, [&](bool shown) { notices += shown ? 1 : 0; });
    RsaKey own;
    ASSERT_TRUE(store.PrepareOwnKey(own, 512));
    EXPECT_EQ(notices, 1);
    // The same size asked again in one run reuses the pair, so the count stays at 1.
    ASSERT_TRUE(store.PrepareOwnKey(own, 512));  // the same run: no new pair
    EXPECT_EQ(notices, 1);
    first_key = own.PublicKeyBytes();
  }
  {
    KeyStore store(folder / "MyCertificate", log, [&](bool shown) { notices += shown ? 1 : 0; });
    RsaKey own;
    // A new store reads the saved pair: same public key and no new notice.
    ASSERT_TRUE(store.PrepareOwnKey(own, 512));  // a later run reads the stored pair
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(own.PublicKeyBytes(), first_key);
    // A different size makes a new pair: 1024 bits gives a 128-byte modulus.
    ASSERT_TRUE(store.PrepareOwnKey(own, 1024));  // sized to the server's key
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(own.modulus_bytes(), 128u);
  }
  KeyStore store(folder / "MyCertificate", log);
  RsaKey own;
  // The store without a callback loads the last saved pair, which is the 1024-bit one; a size of
  // 300 maps to the 512-bit setting.
  ASSERT_TRUE(store.RefreshTDCertificate(own));
  EXPECT_EQ(own.key_bits(), 1024);
  EXPECT_EQ(cRSAKeySizeToInt(cIntToRSAKeySize(300)), 512);
}

}  // namespace
}  // namespace tavrel::console

namespace tavrel::console {
namespace {

// A container dragged from the profile tree must not drop on the groups tree, while a group
// dragged within the groups tree may.
TEST_F(Pages, TheGroupsTreeTakesNoGroupsFromTheProfileTree) {
  User("{A}", "A", {"G=Parent", "G=Other"});
  pages_.cShowGroups();
  const std::string rid = pages_.AddProfile("P");
  pages_.OpenProfile(rid);
  // Dropping a user with its container makes that container the first node under the profile root.
  pages_.ProfileDrop(kTagProfileUsersGroups, {{kNodeUser, "{A}", "", "G=Parent", "A", 0}});
  TreeNode* container = pages_.profile_tree().root()->children.front().get();
  ASSERT_EQ(container->text, "G=Parent");
  TreeModel& groups = pages_.groups_tree();
  const QModelIndex other = groups.IndexOf(Child(groups.root(), "Other"));
  std::unique_ptr<QMimeData> from_profile(pages_.profile_tree().mimeData({pages_.profile_tree().IndexOf(container)}));
  EXPECT_FALSE(groups.canDropMimeData(from_profile.get(), Qt::CopyAction, -1, -1, other));
  std::unique_ptr<QMimeData> own(groups.mimeData({groups.IndexOf(Child(groups.root(), "Parent"))}));
  EXPECT_TRUE(groups.canDropMimeData(own.get(), Qt::CopyAction, -1, -1, other));
}

}  // namespace
}  // namespace tavrel::console

namespace tavrel::console {
namespace {

// Identity sorts by text, while the date column sorts by the LastLogon time, so the order is {C},
// {A}, {B} by time, not by the shown text.
TEST_F(Pages, UserListsSortByTimeInTheDateColumnAndByTextElsewhere) {
  User("{A}", "beta", {}).LastLogon = 45000.0;
  User("{B}", "Alpha", {}).LastLogon = 46000.0;
  User("{C}", "gamma", {}).LastLogon = 44000.0;
  pages_.cShowUsers();
  // The proxy reads uids through kUidRole, so the order checked is the proxy's, not the model's.
  UserSortProxy sorted;
  sorted.setSourceModel(&pages_.users());
  auto order = [&] {
    std::vector<std::string> uids;
    for (int r = 0; r < sorted.rowCount(); ++r) uids.push_back(sorted.index(r, 0).data(kUidRole).toString().toStdString());
    return uids;
  };
  sorted.sort(kColIdentity, Qt::AscendingOrder);
  EXPECT_EQ(order(), (std::vector<std::string>{"{B}", "{A}", "{C}"}));
  sorted.sort(kColLastLogon, Qt::AscendingOrder);
  EXPECT_EQ(order(), (std::vector<std::string>{"{C}", "{A}", "{B}"}));
  sorted.sort(kColLastLogon, Qt::DescendingOrder);
  EXPECT_EQ(order(), (std::vector<std::string>{"{B}", "{A}", "{C}"}));
  // The clipboard text: captions, then the rows as shown.
  const QStringList lines = pages_.users().CopyText(&sorted).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 4);
  EXPECT_TRUE(lines[0].startsWith(" Identity:\t Profile:\t Last Date & Time:"));
  EXPECT_TRUE(lines[1].startsWith("Alpha\t<None>\t"));
}

}  // namespace
}  // namespace tavrel::console
