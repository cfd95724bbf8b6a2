/*
 * Keeps the Groups, Users and Profiles pages in step with the directory and the server. The list
 * handlers read a record into the directory, then either redraw the affected rows in place or ask
 * for the page in view to be built again. Commands change the directory and the models first, then
 * send records through the sender callback. Several commands gather all their records before the
 * first is sent. rebuild_after_users, include_remote_sent and the three enabled flags are shared
 * state: Refresh, the remote boxes and the list handlers set and clear them in turn.
 */
#include "console/core/console_pages.h"

#include <algorithm>
#include <set>

#include "console/core/console_messages.h"
#include "protocol/date_time.h"
#include "protocol/string_cipher.h"
#include "protocol/unique_id.h"

namespace tavrel::console {

ConsolePages::ConsolePages(ConsoleDirectory& directory, ConsoleLog& log, Sender sender, QObject* parent)
    : QObject(parent),
      directory_(directory),
      log_(log),
      sender_(std::move(sender)),
      groups_users_(kTagGroupsUsers, directory),
      users_(kTagUsersPage, directory) {
  // Group captions can be edited in place. A finished edit recomputes the path of the group and
  // its subgroups and sends the renames.
  groups_tree_.SetEditable(true);
  groups_tree_.SetRenameHandler([this](TreeNode* node, const std::string&) { cRenameGroup(node); });
  groups_tree_.SetDropHandlers(
      [this](int tag, const std::vector<DraggedNode>& nodes, TreeNode* target) {
        // The first dragged node stands for the first selected one.
        TreeNode* first = nodes.empty() ? nullptr : FindGroup(groups_tree_, nodes.front().text);
        // A drag from the groups tree whose first node is not a group gets no first node, so
        // AcceptGroupsDrop refuses it.
        if (tag == kTagGroupsTree && !nodes.empty() && nodes.front().kind != kNodeGroup) first = nullptr;
        return AcceptGroupsDrop(tag, nodes, target, first);
      },
      [this](int tag, const std::vector<DraggedNode>& nodes, TreeNode* target) {
        // The drop is reported as taken even when GroupsDrop changes nothing.
        GroupsDrop(tag, nodes, target);
        return true;
      });
  // The profile tree accepts drops from the users-and-groups tree only while a profile is open.
  // The dragged nodes themselves are checked in ProfileDrop.
  profile_tree_.SetDropHandlers([this](int tag, const std::vector<DraggedNode>&, TreeNode*) { return AcceptProfileDrop(tag); },
                                [this](int tag, const std::vector<DraggedNode>& nodes, TreeNode*) {
                                  ProfileDrop(tag, nodes);
                                  return true;
                                });
}

void ConsolePages::cInUsersGroupsSet(TaggedRecord& record) {
  Guarded(log_, "cInUsersGroupsSet", [&] {
    ConsoleDirectory::UsersChange change;
    directory_.ReadUsersGroupsSet(record, &change);
    // The flag is read before it is cleared. A list asked for by Refresh or a remote box is then
    // shown in full and not only redrawn below.
    const bool rebuild = rebuild_after_users;
    if (rebuild_after_users) {
      cShowUsers();
      cShowProfiles();
      rebuild_after_users = false;
    }
    // The first list enables both pages. The signal fires only when the flags change, not on every
    // list.
    if (!users_enabled_ || !groups_enabled_) {
      users_enabled_ = groups_enabled_ = true;
      emit pagesEnabledChanged();
    }
    // The server's word of a known user's logon or presence changes what the rows show, not
    // where they stand: drawn in place, the pages keep their selection and the open profile.
    if (!rebuild && !change.reshaped) {
      RedrawUsers(change.uids);
      return;
    }
    // A reshaped list, or one that was asked for, makes the page in view be built again.
    emit showPageRequested();
  });
}

void ConsolePages::RedrawUsers(const std::vector<std::string>& uids) {
  for (const std::string& uid : uids) {
    users_.RowChanged(uid);
    groups_users_.RowChanged(uid);
  }
  // Tree nodes carry the UID of the user they show. Only the image of a matching node is
  // recomputed, while its caption and place stay.
  for (TreeModel* tree : {&groups_tree_, &users_groups_, &profile_tree_}) {
    tree->ForEach([&](TreeNode* node) {
      if (node->uid.empty() ||
          std::none_of(uids.begin(), uids.end(), [&](const std::string& uid) { return SameText(uid, node->uid); }))
        return;
      // A UID the directory no longer knows leaves its node as drawn.
      if (const TUser* user = directory_.SearchUser(node->uid)) {
        node->image = UserToImage(*user);
        tree->Changed(node);
      }
    });
  }
}

void ConsolePages::cInProfilesSet(TaggedRecord& record) {
  Guarded(log_, "cInProfilesSet", [&] {
    // Unlike the users list, every profile list refills the combo and asks for the page in view to
    // be built again.
    directory_.ReadProfilesSet(record);
    if (!profiles_enabled_) {
      profiles_enabled_ = true;
      emit pagesEnabledChanged();
    }
    emit profilesChanged();
    emit showPageRequested();
  });
}

void ConsolePages::cClearUsers() {
  // Only the users and the four views built from them are emptied; the profiles and the profile
  // tree are left as they are.
  directory_.ClearUsers();
  groups_tree_.Clear();
  groups_users_.Clear();
  users_groups_.Clear();
  users_.Clear();
}

void ConsolePages::cClearProfiles() {
  directory_.ClearProfiles();
  // The open profile and its group index go with the profiles.
  current_profile_.clear();
  profile_index_.clear();
  profile_tree_.Clear();
  emit profilesChanged();
}

void ConsolePages::Reset() {
  cClearUsers();
  cClearProfiles();
  // The boxes go back to local on and remote off. The pending flags are cleared so that a list
  // arriving on a new link is not taken as the answer to an old request.
  users_local = profiles_local = true;
  users_remote = profiles_remote = false;
  include_remote_sent = rebuild_after_users = false;
  groups_enabled_ = users_enabled_ = profiles_enabled_ = false;
  emit pagesEnabledChanged();
}

void ConsolePages::ShowUserCount(const UserListModel& list) {
  emit statusText(QStringLiteral("Users: %1").arg(list.rowCount()));
}

void ConsolePages::cShowGroups() {
  Guarded(log_, "cShowGroups", [&] {
    // The Groups page always shows local users only, whatever the boxes say.
    cCreateGroupTree(groups_tree_, directory_, true, false, true);
    groups_users_.Fill(true, false);
    ShowUserCount(groups_users_);
  });
}

void ConsolePages::cShowUsers() {
  Guarded(log_, "cShowUsers", [&] {
    // Filled by the Users page boxes: local users, remote users or both.
    users_.Fill(users_local, users_remote);
    ShowUserCount(users_);
  });
}

void ConsolePages::cShowProfiles() {
  Guarded(log_, "cShowProfiles", [&] {
    profile_tree_.Clear();
    profile_index_.clear();
    emit profilesChanged();
    // The users-and-groups tree follows the Profiles page boxes. Afterwards the first profile in
    // the directory's order is opened, or none when there are no profiles.
    cCreateGroupTree(users_groups_, directory_, false, profiles_remote, profiles_local);
    if (!directory_.profiles().empty()) {
      OpenProfile(directory_.profiles().front()->RID);
    } else {
      current_profile_.clear();
    }
  });
}

// A profile's entries are strings: a bare group path, or the UID of one user and a group path
// joined by '+'. For example, "U1+Sales" puts user U1's node under a group node for "Sales", while
// "Sales" alone becomes that group node itself, marked as an object.
void ConsolePages::OpenProfile(const std::string& rid) {
  Guarded(log_, "OpenProfile", [&] {
    current_profile_.clear();
    profile_tree_.BeginRebuild();
    profile_tree_.root()->children.clear();
    // The index points into the nodes just removed, so it is cleared with them; CreateGroupNode
    // fills it again as paths come in.
    profile_index_.clear();
    const TProfile* profile = directory_.SearchProfile(rid);
    if (profile != nullptr) {
      for (const std::string& text : profile->Objects) {
        // The first '+' splits the entry, so the group path after it may itself hold a '+'.
        const auto plus = text.find('+');
        if (plus == std::string::npos) {
          TreeNode* node = CreateGroupNode(profile_index_, profile_tree_, text);
          node->text = text;
          node->kind = kNodeObject;
          continue;
        }
        const TUser* user = directory_.SearchUser(text.substr(0, plus));
        // Users hidden by the Profiles page boxes are skipped, and so are UIDs the directory no
        // longer knows. Their entries stay in the profile.
        if (user == nullptr || !(user->local() ? profiles_local : profiles_remote)) continue;
        TreeNode* group = CreateGroupNode(profile_index_, profile_tree_, text.substr(plus + 1));
        auto child = MakeUserNode(*user);
        child->kind = kNodeObject;
        child->text = text;
        profile_tree_.Insert(group, -1, std::move(child));
      }
      // The RID is set only when the profile was found. An unknown RID leaves an empty tree and no
      // profile open.
      current_profile_ = profile->RID;
    }
    profile_tree_.EndRebuild();
  });
}

TreeNode* ConsolePages::FindGroup(TreeModel& tree, const std::string& path) {
  TreeNode* found = nullptr;
  tree.ForEach([&](TreeNode* node) {
    // The first matching group in tree order wins, and paths are compared with SameText.
    if (found == nullptr && node->kind == kNodeGroup && SameText(node->text, path)) found = node;
  });
  return found;
}

TreeNode* ConsolePages::cGroupsAddNode(bool root, TreeNode* first_selected) {
  TreeNode* added = nullptr;
  Guarded(log_, "cGroupsAddNode", [&] {
    // A new group goes under the first selected node when that node is a group, and at the root
    // otherwise.
    TreeNode* parent = root || first_selected == nullptr || first_selected->kind != kNodeGroup ? groups_tree_.root()
                                                                                                : first_selected;
    auto node = std::make_unique<TreeNode>();
    node->caption = "New Group";
    node->kind = kNodeGroup;
    node->image = 1;
    added = groups_tree_.Insert(parent, -1, std::move(node));
    // The path comes from the node's place after insertion. Nothing is sent here: a group with no
    // members sends records only when users join it.
    added->text = cNodeToGroup(added);
    if (!users_enabled_ || !groups_enabled_) {
      users_enabled_ = groups_enabled_ = true;
      emit pagesEnabledChanged();
    }
    emit editNodeRequested(added);
  });
  return added;
}

void ConsolePages::SendAll(std::vector<TaggedRecord> records) {
  // A send may run the events (a link that is behind), and a list arriving then rebuilds the
  // users and the trees: the records are whole before the first goes out, and nothing of the
  // lists is touched after.
  for (const TaggedRecord& record : records) Send(record);
}

void ConsolePages::RenameGroupRecords(TreeNode* node, std::vector<TaggedRecord>& records) {
  // node->text holds the path the group had and cNodeToGroup gives the path of its current place.
  // Each user holding the old path gets the new one and one GroupsRename record. Each subgroup is
  // then recomputed the same way, because its path changes with its parent's.
  if (node == nullptr || node->kind != kNodeGroup) return;
  const std::string old_path = node->text;
  const std::string new_path = cNodeToGroup(node);
  node->text = new_path;
  // An unchanged path, such as an edit that kept the caption, sends nothing for this node but
  // still visits its subgroups.
  if (old_path != new_path) {
    for (const auto& user : directory_.users()) {
      if (!SearchText(user->Groups, old_path)) continue;
      DeleteText(user->Groups, old_path);
      AddText(user->Groups, new_path);
      records.push_back(out::GroupsRename(user->UID, old_path, new_path));
    }
  }
  for (auto& child : node->children) {
    if (child->kind == kNodeGroup) RenameGroupRecords(child.get(), records);
  }
}

void ConsolePages::cRenameGroup(TreeNode* node) {
  Guarded(log_, "cRenameGroup", [&] {
    std::vector<TaggedRecord> records;
    RenameGroupRecords(node, records);
    SendAll(std::move(records));
  });
}

bool ConsolePages::AcceptGroupsDrop(int tag, const std::vector<DraggedNode>&, TreeNode* target,
                                    TreeNode* first_selected) const {
  // Drops land only on group nodes. Within the groups tree only groups may move, from the groups
  // users list any users may be dropped, and any other source is refused.
  if (target == nullptr || target->kind != kNodeGroup) return false;
  if (tag == kTagGroupsTree) return first_selected != nullptr && first_selected->kind == kNodeGroup;
  return tag == kTagGroupsUsers;
}

void ConsolePages::GroupsDrop(int tag, const std::vector<DraggedNode>& nodes, TreeNode* target) {
  std::vector<TaggedRecord> records;
  // Records are gathered under one guard and sent under a second. A failure partway still sends
  // the changes already made locally.
  Guarded(log_, "TGroups1DragDrop", [&] {
    if (target == nullptr || target->kind != kNodeGroup) return;
    if (tag == kTagGroupsTree) {
      for (const auto& dragged : nodes) {
        if (dragged.kind != kNodeGroup) continue;
        TreeNode* node = FindGroup(groups_tree_, dragged.text);
        // Only a move the tree accepted renames the group and its subgroups.
        if (node != nullptr && groups_tree_.Move(node, target)) RenameGroupRecords(node, records);
      }
      return;
    }
    if (tag != kTagGroupsUsers) return;
    for (const auto& dragged : nodes) {
      TUser* user = directory_.SearchUser(dragged.uid);
      // A user already in the target group is skipped, so dropping twice sends no second
      // GroupsAdd.
      if (user == nullptr || SearchText(user->Groups, target->text)) continue;
      auto child = MakeUserNode(*user);
      // The new node copies the dragged row's caption and image rather than recomputing them.
      child->caption = dragged.caption;
      child->image = dragged.image;
      groups_tree_.Insert(target, -1, std::move(child));
      AddText(user->Groups, target->text);
      records.push_back(out::GroupsAdd(user->UID, target->text));
    }
  });
  Guarded(log_, "TGroups1DragDrop", [&] { SendAll(std::move(records)); });
}

void ConsolePages::DeleteGroupNodes(const std::vector<TreeNode*>& selection) {
  Guarded(log_, "BGroupsDeleteClick", [&] {
    // Nodes are named by what they stand for: a deletion may take others with it.
    struct Pick {
      int kind;
      std::string uid, path;
    };
    std::vector<Pick> picks;
    for (const TreeNode* node : selection) {
      // A user node is remembered with its parent group's path, since the same user can stand
      // under several groups.
      if (node->kind == kNodeGroup) picks.push_back({kNodeGroup, {}, node->text});
      else if (node->parent != nullptr) picks.push_back({kNodeUser, node->uid, node->parent->text});
    }
    std::vector<TaggedRecord> records;
    auto remove_member = [&](TreeNode* group, TreeNode* child) {
      if (TUser* user = directory_.SearchUser(child->uid)) DeleteText(user->Groups, group->text);
      records.push_back(out::GroupsDelete(child->uid, group->text));
      groups_tree_.Remove(child);
    };
    // Picks run last to first and each group is looked up again by path. A group already removed
    // by an earlier pick is then not found and is skipped instead of being used.
    for (auto it = picks.rbegin(); it != picks.rend(); ++it) {
      TreeNode* group = FindGroup(groups_tree_, it->path);
      if (group == nullptr) continue;
      if (it->kind == kNodeUser) {
        for (auto& child : group->children) {
          if (child->kind == kNodeUser && SameText(child->uid, it->uid)) {
            remove_member(group, child.get());
            break;
          }
        }
        continue;
      }
      // A deleted group loses its user members back to front, so the indices stay valid. The group
      // node itself goes only when no children are left, so a group with subgroups keeps its node.
      for (int i = static_cast<int>(group->children.size()) - 1; i >= 0; --i) {
        TreeNode* child = group->children[static_cast<std::size_t>(i)].get();
        if (child->kind == kNodeUser) remove_member(group, child);
      }
      if (group->children.empty()) groups_tree_.Remove(group);
    }
    SendAll(std::move(records));
  });
}

std::string ConsolePages::AddUser(const UserForm& form) {
  std::string uid;
  Guarded(log_, "BUsersAddClick", [&] {
    // An empty id throws into the guard: nothing is added and an empty string is returned.
    uid = CreateUniqueID();
    if (uid.empty()) throw std::runtime_error("No id could be made");
    TUser& user = directory_.AddUser(uid);
    user.STI = kStatusOffline;
    user.LastLogon = NowAsDateTime();
    // The identity is the account in angle brackets: account "ops" gives "<ops>".
    user.Identity = "<" + form.account + ">";
    user.Type = kUserTypeLocal;
    user.Account = form.account;
    user.Password = cEncryptString(form.password);
    user.ChangePassword = form.change_password;
    user.RID = form.rid;
    // The user is shown and counted before UserAdd goes out.
    users_.AddRow(uid);
    ShowUserCount(users_);
    Send(out::UserAdd(user));
    if (!users_enabled_ || !groups_enabled_) {
      users_enabled_ = groups_enabled_ = true;
      emit pagesEnabledChanged();
    }
  });
  return uid;
}

void ConsolePages::EditUser(const std::string& uid, const UserForm& form) {
  Guarded(log_, "BUsersEditClick", [&] {
    TUser* user = directory_.SearchUser(uid);
    // Unknown and non-local users are left alone. The edit and the profile link go as two records,
    // in that order.
    if (user == nullptr || !user->local()) return;
    user->Account = form.account;
    // The stored password is never shown: an empty box keeps it.
    if (!form.password.empty()) user->Password = cEncryptString(form.password);
    user->ChangePassword = form.change_password;
    user->RID = form.rid;
    users_.RowChanged(uid);
    SendAll({out::UserEdit(*user), out::UserProfile(user->UID, user->RID)});
  });
}

void ConsolePages::SetProfile(const std::vector<std::string>& uids, const std::string& rid) {
  Guarded(log_, "BUsersProfileClick", [&] {
    for (const auto& uid : uids) {
      TUser* user = directory_.SearchUser(uid);
      // Each local user gets its own UserProfile record, and unknown or non-local UIDs in the
      // selection are skipped.
      if (user == nullptr || !user->local()) continue;
      user->RID = rid;
      users_.RowChanged(uid);
      Send(out::UserProfile(user->UID, rid));
    }
  });
}

void ConsolePages::DeleteUsers(const std::vector<std::string>& uids) {
  Guarded(log_, "BUsersDeleteClick", [&] {
    // All deletions go in one UserDelete record, each UID as its own kDeleteUID field.
    TaggedRecord record = TaggedRecord::WithMessage(msg::kUserDelete);
    for (auto it = uids.rbegin(); it != uids.rend(); ++it) {
      if (directory_.SearchUser(*it) == nullptr) continue;
      record.AddString(dir_tag::kDeleteUID, *it);
      directory_.DeleteUser(*it);
      users_.RemoveRow(*it);
    }
    if (record.size() > 8) Send(record);
    // Groups and profiles are built again, since the deleted users may stand in both trees.
    cShowGroups();
    cShowProfiles();
    ShowUserCount(users_);  // the count of the page the users were deleted on
  });
}

void ConsolePages::UsersRemoteClicked(bool checked) {
  Guarded(log_, "CUsersRemoteClick", [&] {
    // Remote users are fetched once. The first check sends UsersGroupsGet with remote users
    // included and leaves the rebuild to the answer, while later checks only refilter. Unchecking
    // forgets the fetch, so the next check asks again.
    users_remote = checked;
    if (!checked) {
      include_remote_sent = false;
      return cShowUsers();
    }
    if (include_remote_sent) return cShowUsers();
    include_remote_sent = rebuild_after_users = true;
    Send(out::UsersGroupsGet(true));
  });
}

void ConsolePages::ProfilesRemoteClicked(bool checked) {
  Guarded(log_, "CUsersRemotePClick", [&] {
    // The same as the Users box, but it refills the Profiles page. include_remote_sent is shared
    // by both boxes: a fetch made by either serves the other, and unchecking either makes both
    // fetch again.
    profiles_remote = checked;
    if (!checked) {
      include_remote_sent = false;
      return cShowProfiles();
    }
    if (include_remote_sent) return cShowProfiles();
    include_remote_sent = rebuild_after_users = true;
    Send(out::UsersGroupsGet(true));
  });
}

std::string ConsolePages::AddProfile(const std::string& name) {
  std::string rid;
  Guarded(log_, "BProfilesAddClick", [&] {
    // The profile is added and opened here but not sent. The server hears of it with the first
    // ProfileSet, sent by an edit, a drop or a node deletion.
    rid = CreateUniqueID();
    if (rid.empty()) throw std::runtime_error("No id could be made");
    directory_.AddProfile(rid).Identity = name;
    emit profilesChanged();
    OpenProfile(rid);
    if (!profiles_enabled_) {
      profiles_enabled_ = true;
      emit pagesEnabledChanged();
    }
  });
  return rid;
}

void ConsolePages::EditProfile(const std::string& name) {
  Guarded(log_, "BProfilesEditClick", [&] {
    TProfile* profile = directory_.SearchProfile(current_profile_);
    if (profile == nullptr) return;
    profile->Identity = name;
    Send(out::ProfileSet(*profile));
    // The page is built again, which opens the first profile rather than the one just edited.
    cShowProfiles();
  });
}

void ConsolePages::DeleteProfile() {
  Guarded(log_, "BProfilesDeleteClick", [&] {
    if (directory_.SearchProfile(current_profile_) == nullptr) return;
    const std::string rid = current_profile_;
    directory_.DeleteProfile(rid);
    Send(out::ProfileDelete(rid));
    // Afterwards the first remaining profile is open, or none.
    cShowProfiles();
  });
}

bool ConsolePages::AcceptProfileDrop(int tag) const {
  return tag == kTagProfileUsersGroups && directory_.SearchProfile(current_profile_) != nullptr;
}

void ConsolePages::ProfileDrop(int tag, const std::vector<DraggedNode>& nodes) {
  Guarded(log_, "TProfileDragDrop", [&] {
    TProfile* profile = directory_.SearchProfile(current_profile_);
    if (tag != kTagProfileUsersGroups || profile == nullptr) return;
    for (const auto& dragged : nodes) {
      // A dragged group becomes a bare path entry, and one the profile already holds is skipped.
      if (dragged.kind == kNodeGroup && !dragged.text.empty()) {
        if (SearchText(profile->Objects, dragged.text)) continue;
        TreeNode* node = CreateGroupNode(profile_index_, profile_tree_, dragged.text);
        node->text = dragged.text;
        node->kind = kNodeObject;
        profile_tree_.Changed(node);
        AddText(profile->Objects, dragged.text);
      } else if (dragged.kind == kNodeUser && !dragged.parent_text.empty()) {
        const std::string text = dragged.uid + "+" + dragged.parent_text;
        if (SearchText(profile->Objects, text)) continue;
        TreeNode* node = CreateGroupNode(profile_index_, profile_tree_, dragged.parent_text);
        AddText(profile->Objects, text);
        auto child = std::make_unique<TreeNode>();
        child->caption = dragged.caption;
        child->image = dragged.image;
        child->kind = kNodeObject;
        child->uid = dragged.uid;
        child->text = text;
        profile_tree_.Insert(node, -1, std::move(child));
      }
    }
    // The whole profile is sent even when every dragged node was skipped.
    Send(out::ProfileSet(*profile));
  });
}

void ConsolePages::DeleteProfileNode(TreeNode* node, bool with_subtree) {
  // The subtree is removed bottom up and back to front, so each object node below drops its entry
  // from the open profile's Objects before its node goes. Group nodes that are only containers
  // change the tree alone.
  if (with_subtree || node->kind == kNodeObject) {
    for (int i = static_cast<int>(node->children.size()) - 1; i >= 0; --i) {
      DeleteProfileNode(node->children[static_cast<std::size_t>(i)].get(), true);
    }
  }
  if (node->kind == kNodeObject) {
    if (TProfile* profile = directory_.SearchProfile(current_profile_)) DeleteText(profile->Objects, node->text);
  }
  profile_tree_.Remove(node);
}

void ConsolePages::PruneProfileIndex() {
  std::set<const TreeNode*> live;
  profile_tree_.ForEach([&](TreeNode* node) { live.insert(node); });
  // Index entries whose node is gone from the tree are dropped, so the index points only at live
  // nodes when CreateGroupNode next uses it.
  std::erase_if(profile_index_, [&](const auto& entry) { return !live.contains(entry.second); });
}

void ConsolePages::DeleteProfileNodes(const std::vector<TreeNode*>& selection) {
  Guarded(log_, "TProfilesKeyDown", [&] {
    // The selection is taken as texts first: deleting a container takes its children with it.
    std::vector<std::pair<std::string, int>> picks;
    for (const TreeNode* node : selection) picks.emplace_back(node->text, node->kind);
    for (auto it = picks.rbegin(); it != picks.rend(); ++it) {
      TreeNode* found = nullptr;
      profile_tree_.ForEach([&](TreeNode* node) {
        // Nodes are found again by kind and exact text, in reverse selection order. One already
        // removed with an earlier container is not found and is skipped.
        if (found == nullptr && node->kind == it->second && node->text == it->first) found = node;
      });
      if (found == nullptr) continue;
      DeleteProfileNode(found, true);
      PruneProfileIndex();
    }
    // The open profile is sent once, after all the deletions.
    if (const TProfile* profile = directory_.SearchProfile(current_profile_)) Send(out::ProfileSet(*profile));
  });
}

void ConsolePages::Refresh(const std::string& page) {
  Guarded(log_, "MMRefreshClick", [&] {
    // Groups and Users both fetch the users again, and remote users are asked for only from the
    // Users page with its box checked. Profiles fetches both lists, since the profile tree shows
    // users too. rebuild_after_users makes the answering list rebuild the pages instead of
    // redrawing them in place.
    if (page == "Groups" || page == "Users") {
      cClearUsers();
      rebuild_after_users = true;
      Send(out::UsersGroupsGet(page == "Users" && users_remote));
    } else if (page == "Profiles") {
      cClearProfiles();
      cClearUsers();
      Send(out::ProfilesGet());
      rebuild_after_users = true;
      Send(out::UsersGroupsGet(profiles_remote));
    }
  });
}

}  // namespace tavrel::console
