#pragma once
// What the Groups, Users and Profiles pages do, apart from their widgets: the five lists as
// models, the handlers of the user and profile list messages, and every command with the
// messages it sends. The widgets only pass selections (as nodes or UIDs) and answers in.
#include <QObject>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/core/console_directory.h"
#include "console/core/console_log.h"
#include "console/core/tree_model.h"
#include "console/core/user_list_model.h"

namespace tavrel::console {

// What the user dialog gives back.
struct UserForm {
  std::string account;
  std::string password;  // as typed; empty keeps the stored password when editing
  bool change_password = false;
  std::string rid;       // empty: no profile
};

class ConsolePages : public QObject {
  Q_OBJECT

 public:
  using Sender = std::function<void(const TaggedRecord&)>;
  ConsolePages(ConsoleDirectory& directory, ConsoleLog& log, Sender sender, QObject* parent = nullptr);

  ConsoleDirectory& directory() { return directory_; }
  TreeModel& groups_tree() { return groups_tree_; }      // TGroups1
  UserListModel& groups_users() { return groups_users_; }  // TUsers1
  UserListModel& users() { return users_; }              // TUsers
  TreeModel& profile_tree() { return profile_tree_; }    // TProfile
  TreeModel& users_groups() { return users_groups_; }    // TUsersGroups

  // The check boxes of the Users page and of the Profiles page.
  bool users_local = true, users_remote = false, profiles_local = true, profiles_remote = false;
  bool include_remote_sent = false, rebuild_after_users = false;
  bool groups_enabled() const { return groups_enabled_; }
  bool users_enabled() const { return users_enabled_; }
  bool profiles_enabled() const { return profiles_enabled_; }
  const std::string& current_profile() const { return current_profile_; }

  // The list messages (only while approved: the link routes them no earlier).
  void cInUsersGroupsSet(TaggedRecord& record);
  void cInProfilesSet(TaggedRecord& record);
  // Disconnect: lists and pages emptied, the pages disabled, the boxes as at start.
  void Reset();
  void cClearUsers();
  void cClearProfiles();

  void cShowGroups();
  void cShowUsers();
  void cShowProfiles();
  void OpenProfile(const std::string& rid);

  // Groups page.
  TreeNode* cGroupsAddNode(bool root, TreeNode* first_selected);
  void cRenameGroup(TreeNode* node);
  bool AcceptGroupsDrop(int tag, const std::vector<DraggedNode>& nodes, TreeNode* target,
                        TreeNode* first_selected) const;
  void GroupsDrop(int tag, const std::vector<DraggedNode>& nodes, TreeNode* target);
  void DeleteGroupNodes(const std::vector<TreeNode*>& selection);

  // Users page. The selections are UIDs in selection order.
  std::string AddUser(const UserForm& form);
  void EditUser(const std::string& uid, const UserForm& form);
  void SetProfile(const std::vector<std::string>& uids, const std::string& rid);
  void DeleteUsers(const std::vector<std::string>& uids);
  void UsersRemoteClicked(bool checked);
  void ProfilesRemoteClicked(bool checked);

  // Profiles page.
  std::string AddProfile(const std::string& name);
  void EditProfile(const std::string& name);
  void DeleteProfile();
  bool AcceptProfileDrop(int tag) const;
  void ProfileDrop(int tag, const std::vector<DraggedNode>& nodes);
  void DeleteProfileNodes(const std::vector<TreeNode*>& selection);

  // Refresh (F5) of the page by name: "Groups", "Users" or "Profiles".
  void Refresh(const std::string& page);

 signals:
  void statusText(const QString& text);
  void pagesEnabledChanged();
  // The profile list changed: the combo is filled again.
  void profilesChanged();
  // The page in view is to be built again from the lists.
  void showPageRequested();
  // A new group node whose caption editor should open.
  void editNodeRequested(tavrel::console::TreeNode* node);

 private:
  void Send(const TaggedRecord& record) { sender_(record); }
  void ShowUserCount(const UserListModel& list);
  // Redraws the rows and nodes of the users where they are shown, in place.
  void RedrawUsers(const std::vector<std::string>& uids);
  void SendAll(std::vector<TaggedRecord> records);
  // The renames of a moved or renamed group and its subgroups, applied here, to be sent after.
  void RenameGroupRecords(TreeNode* node, std::vector<TaggedRecord>& records);
  TreeNode* FindGroup(TreeModel& tree, const std::string& path);
  void DeleteProfileNode(TreeNode* node, bool with_subtree);
  void PruneProfileIndex();

  ConsoleDirectory& directory_;
  ConsoleLog& log_;
  Sender sender_;
  TreeModel groups_tree_{kTagGroupsTree};
  UserListModel groups_users_;
  UserListModel users_;
  TreeModel profile_tree_{kTagGroupsTree};
  TreeModel users_groups_{kTagProfileUsersGroups};
  GroupIndex profile_index_;
  std::string current_profile_;
  bool groups_enabled_ = false, users_enabled_ = false, profiles_enabled_ = false;
};

}  // namespace tavrel::console
