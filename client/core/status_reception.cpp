/*
 * Keeps the known users keyed by UID in case-blind order, plus a reverse map from tree node to
 * UID. cInStatus reads a record, creates or updates its user, shows the user under each group the
 * status names through cShowUserGroup, and removes its nodes under groups no longer named. It then
 * recaptions the user's My Shortcuts entries and gives online and offline notices. AddUserGroup
 * writes both maps; DeleteUserGroup and DeleteUser erase from both. Each step runs inside Guarded
 * under its own label.
 */
#include "client/core/status_reception.h"

#include <algorithm>
#include <cctype>

#include "client/core/date_text.h"
#include "client/core/guard.h"
#include "client/core/own_presence.h"
#include "protocol/status_record.h"

namespace tavrel::client {
namespace {

// CompareText: ASCII letters without regard to case, byte order otherwise.
int CompareText(std::string_view a, std::string_view b) {
  // Compares the shared prefix after upper-casing, and on a tie the shorter text sorts first. For
  // example, "abc" against "ABD" gives -1 at 'C' < 'D', and "ab" against "ABc" gives -1 by length.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int ca = std::toupper(static_cast<unsigned char>(a[i]));
    const int cb = std::toupper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

// Being transparent lets users_ and GroupNodes be searched with a string_view; "bob" and "BOB" are
// the same key.
bool UidLess::operator()(std::string_view a, std::string_view b) const { return CompareText(a, b) < 0; }

StatusReception::StatusReception(StatusReceptionParts parts) : parts_(std::move(parts)) {}

TUser* StatusReception::SearchUser(std::string_view uid) {
  const auto it = users_.find(uid);
  return it == users_.end() ? nullptr : it->second.get();
}

TUser* StatusReception::AddUser(std::string_view uid) {
  TUser* found = nullptr;
  Guarded(parts_.log, "AddUser", [&] {
    // An existing user is returned as it stands. A new one starts offline, so its first status
    // that is not offline counts as coming online.
    if ((found = SearchUser(uid)) != nullptr) return;
    auto user = std::make_unique<TUser>();
    user->UID = std::string(uid);
    user->StatusCode = kStatusOffline;
    user->StatusTime = parts_.now();
    found = user.get();
    users_.emplace(user->UID, std::move(user));
  });
  return found;
}

void StatusReception::DeleteUser(std::string_view uid) {
  Guarded(parts_.log, "DeleteUser", [&] {
    const auto it = users_.find(uid);
    if (it == users_.end()) return;
    // Node map entries naming this UID are dropped first, compared case-blind, so UserOfNode
    // cannot resolve to the erased user.
    std::erase_if(node_users_, [&](const auto& entry) { return CompareText(entry.second, uid) == 0; });
    users_.erase(it);
  });
}

void StatusReception::FreeUsers() {
  users_.clear();
  node_users_.clear();
}

TUser* StatusReception::UserOfNode(NodeId node) {
  const auto it = node_users_.find(node);
  // A node whose UID is no longer in users_ gives nullptr.
  return it == node_users_.end() ? nullptr : SearchUser(it->second);
}

std::optional<NodeId> StatusReception::SearchUserGroup(const TUser& user, std::string_view path) const {
  const auto it = user.GroupNodes.find(path);
  if (it == user.GroupNodes.end()) return std::nullopt;
  return it->second;
}

void StatusReception::AddUserGroup(TUser& user, std::string_view path, NodeId node) {
  Guarded(parts_.log, "AddUserGroup", [&] {
    // Replaces any node recorded for this path, and records the reverse entry for UserOfNode.
    user.GroupNodes[std::string(path)] = node;
    node_users_[node] = user.UID;
  });
}

void StatusReception::DeleteUserGroup(TUser& user, std::string_view path) {
  const auto found = SearchUserGroup(user, path);
  Guarded(parts_.log, "DeleteUserGroup Node", [&] {
    if (!found) return;
    node_users_.erase(*found);
    parts_.tree.FreeNode(*found);
  });
  Guarded(parts_.log, "DeleteUserGroup Empty Parents", [&] {
    std::optional<NodeId> group = parts_.windows.SearchGroup(path);
    // Walks up from the path's group: each group left without children is removed from the window
    // and the tree, then its parent is tried. The walk stops at node 0 or at the first group that
    // still has children.
    while (group && *group != 0 && parts_.tree.Children(*group).empty()) {
      const NodeId parent = parts_.tree.ParentNode(*group);
      parts_.windows.DeleteGroup(parts_.tree.GroupPath(*group));
      parts_.tree.FreeNode(*group);
      group = parent;
    }
  });
  Guarded(parts_.log, "DeleteUserGroup Empty Groups", [&] {
    const auto it = user.GroupNodes.find(path);
    if (it != user.GroupNodes.end()) user.GroupNodes.erase(it);
  });
}

bool StatusReception::Sorted() const { return parts_.settings.options().DirectorySorted; }

void StatusReception::cShowUserGroup(TUser& user, std::string_view path, std::string_view previous_identity,
                                     bool hide) {
  const std::string where = std::string(path) + " " + std::string(previous_identity);
  Guarded(parts_.log, "cShowUserGroup Search Group " + where, [&] {
    std::optional<NodeId> node = SearchUserGroup(user, path);
    // With hide off every user is shown; with hide on, only users that are not offline.
    const bool shown = !hide || user.StatusCode != kStatusOffline;
    if (!node && shown) {
      Guarded(parts_.log, "cShowUserGroup AddNode " + std::string(path), [&] {
        const std::optional<NodeId> group = parts_.windows.CreateGroupNode(path);
        if (!group) return;
        // Stays 0 when the list is unsorted or no user caption sorts after the identity.
        NodeId before = 0;
        if (Sorted()) {
          for (NodeId child : parts_.tree.Children(*group)) {
            // Captions begin with the name, so identity "Bob" goes before caption "carol [Away]",
            // and also before "Bob [Away]" because it is shorter.
            if (parts_.tree.NodeKind(child) == kNodeUser &&
                CompareText(parts_.tree.NodeCaption(child), user.Identity) > 0) {
              before = child;
              break;
            }
          }
        }
        node = parts_.tree.AddUserNode(*group, before);
      });
      Guarded(parts_.log, "cShowUserGroup AddGroupAssign " + std::string(path), [&] {
        if (node) AddUserGroup(user, path, *node);
      });
    } else if (node && Sorted() && user.Identity != previous_identity) {
      Guarded(parts_.log, "cShowUserGroup MoveIdentity " + where, [&] {
        const std::vector<NodeId> siblings = parts_.tree.Children(parts_.tree.ParentNode(*node));
        if (siblings.size() <= 1) return;
        // A move must not expand the groups it passes through.
        struct NoExpansion {
          bool& flag;
          explicit NoExpansion(bool& f) : flag(f) { flag = false; }
          ~NoExpansion() { flag = true; }
        } no_expansion(parts_.state.run.DirectoryExpansion);
        for (NodeId sibling : siblings) {
          if (sibling == *node || parts_.tree.NodeKind(sibling) != kNodeUser) continue;
          if (CompareText(parts_.tree.NodeCaption(sibling), user.Identity) > 0) {
            parts_.tree.MoveNode(*node, sibling);
            return;
          }
        }
        // When no user sibling sorts after the node and it is not already last, it is moved with
        // target 0.
        if (siblings.back() != *node) parts_.tree.MoveNode(*node, 0);
      });
    }
    if (shown && node) cUserNodeCaption(*node, user, user.Identity);
    // Under hide, a user now offline loses its node for this path, and empty parent groups go with
    // it.
    if (!shown && node) DeleteUserGroup(user, path);
  });
}

void StatusReception::cStatusUpdateImage(NodeId node, std::int32_t code) {
  Guarded(parts_.log, "cStatusUpdateImage", [&] {
    UserImage image = UserImage::kAvailable;
    // Code 0 and offline share the offline image, privacy and away have their own, and any other
    // code shows as available.
    if (code == 0 || code == kStatusOffline) image = UserImage::kOffline;
    if (code == kStatusPrivacy) image = UserImage::kPrivacy;
    if (code == kStatusAway) image = UserImage::kAway;
    parts_.tree.SetNodeImage(node, image);
  });
}

std::string StatusReception::NodeText(const TUser& user, std::string_view name) const {
  const OptionsCache& options = parts_.settings.options();
  std::string text(name);
  // For example, name "Bob", logon "bob", computer "PC1", text "Busy", phone "123", with details
  // and contact on and time and date off, gives "Bob (bob/PC1) [Busy] 123".
  if (options.StatusDetails) text += " (" + user.LogonUser + "/" + user.ComputerName + ")";
  text += " [" + user.StatusText;
  if (options.StatusTime) text += " " + LocaleTimeText(user.StatusTime).toStdString();
  if (options.StatusDate) text += " " + LocaleDateText(user.StatusTime).toStdString();
  text += "]";
  if (options.StatusContact && !user.UserPhone.empty()) text += " " + user.UserPhone;
  return text;
}

void StatusReception::cUserNodeCaption(NodeId node, const TUser& user, std::string_view name) {
  Guarded(parts_.log, "cUserNodeCaption", [&] {
    // The kind is set first, so the node counts as a user node for sorted insertion and moves.
    parts_.tree.SetNodeKind(node, kNodeUser);
    cStatusUpdateImage(node, user.StatusCode);
    parts_.tree.SetNodeCaption(node, NodeText(user, name));
  });
}

void StatusReception::RecaptionUsers() {
  Guarded(parts_.log, "RecaptionUsers", [&] {
    for (const auto& [uid, user] : users_) {
      for (const auto& [path, node] : user->GroupNodes) cUserNodeCaption(node, *user, user->Identity);
      for (const auto& [id, shortcut] : user->ShortcutNodes) {
        // Shortcut entries without a row are skipped; the others take the row's identity, not the
        // user's.
        if (shortcut.row) cUserNodeCaption(shortcut.node, *user, shortcut.row->Identity);
      }
    }
  });
}

void StatusReception::cInStatus(const TaggedRecord& record) {
  Guarded(parts_.log, "cInStatus", [&] {
    const double now = parts_.now();
    // Set once, at the first status, and FreeUsers does not clear it; the quiet window counts from
    // here.
    if (!first_status_) first_status_ = now;
    const StatusRecord status = ReadStatus(record);
    if (status.uid.empty()) return;
    TUser* user = AddUser(status.uid);
    if (user == nullptr) return;
    // Both are captured before being overwritten. The identity drives re-sorting in
    // cShowUserGroup, and the code decides coming online and going offline.
    const std::string previous_identity = user->Identity;
    const std::int32_t previous_code = user->StatusCode;
    user->StatusCode = status.status_code;
    user->StatusText = status.status_text;
    user->Identity = status.identity;
    user->LogonUser = status.logon_user;
    user->ComputerName = status.computer_name;
    user->UserPhone = status.user_phone;
    user->EMail = status.email;
    user->IPAddress = status.ip_address;
    user->ClientVersion = status.client_version;
    user->StatusTime = status.status_time;

    const ClientState& state = parts_.state;
    const bool own = CompareText(status.uid, state.run.OwnUID) == 0;
    // Advertising is started by the first status from another user that carries an advertise value
    // of 0 or more while advertising is not running.
    if (status.advertise >= 0 && !own && !parts_.presence.advertise_running())
      parts_.presence.StartAdvertise(status.advertise);

    user->Memberships = status.groups;
    const bool hide = HideOffline();
    for (const std::string& group : status.groups) cShowUserGroup(*user, group, previous_identity, hide);
    std::vector<std::string> paths;
    for (const auto& [path, node] : user->GroupNodes) paths.push_back(path);
    // The paths are collected first because DeleteUserGroup erases from GroupNodes. For example, a
    // user under "Sales" and "Support" whose status names only "sales" loses the "Support" node.
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      const bool kept = std::any_of(status.groups.begin(), status.groups.end(),
                                    [&](const std::string& g) { return CompareText(g, *it) == 0; });
      if (!kept) DeleteUserGroup(*user, *it);
    }

    // With status reception disabled, the list and tree are still updated, but shortcut captions
    // and notices are skipped.
    if (state.policy.StatusReceiveDisabled) return;
    // Date-times count in days, so multiplying by 86400 gives seconds: 0.0001 day later is 8.64 s,
    // past the 5-second quiet window.
    const bool quiet_over = (now - *first_status_) * 86400.0 > kNoticeQuietSeconds;
    const bool came_online = previous_code == kStatusOffline && user->StatusCode != kStatusOffline;
    const bool went_offline = previous_code != kStatusOffline && user->StatusCode == kStatusOffline;
    const OptionsCache& options = parts_.settings.options();
    for (const auto& [id, shortcut] : user->ShortcutNodes) {
      if (!shortcut.row) continue;
      const ShortcutRow& row = *shortcut.row;
      cUserNodeCaption(shortcut.node, *user, row.Identity);
      // Own statuses and those inside the quiet window still recaption the entry but give no
      // balloon or sound.
      if (own || !quiet_over) continue;
      if (came_online) {
        if (row.ShowOnline && options.BalloonEnable)
          parts_.main_window.ShowBalloon("Tavrel", row.Identity + " is now online.", BalloonIcon::kInformation,
                                         options.BalloonSeconds);
        if (row.SoundOnlineDefault) parts_.helpers.PlayWAV(DefaultSound(state.run, "ONLINE.WAV"), false);
        if (row.SoundOnlineSpecify) parts_.helpers.PlayWAV(row.SoundOnline, false);
      } else if (went_offline) {
        if (row.ShowOffline && options.BalloonEnable)
          parts_.main_window.ShowBalloon("Tavrel", row.Identity + " has gone offline.", BalloonIcon::kInformation,
                                         options.BalloonSeconds);
        if (row.SoundOfflineDefault) parts_.helpers.PlayWAV(DefaultSound(state.run, "OFFLINE.WAV"), false);
        if (row.SoundOfflineSpecify) parts_.helpers.PlayWAV(row.SoundOffline, false);
      }
    }
  });
}

bool StatusReception::HideOffline() const {
  return parts_.state.policy.RemoveOfflineUsers || hide_offline_down_;
}

void StatusReception::cInStatusCompressed(const TaggedRecord& record) {
  Guarded(parts_.log, "cInStatusCompressed", [&] {
    const auto statuses = ReadStatusBatch(record);
    if (!statuses) return;
    // Each status of the batch goes through cInStatus as its own record, with its own guard and
    // notice checks; a batch that cannot be read is dropped whole.
    for (const Bytes& status : *statuses) cInStatus(TaggedRecord(status));
  });
}

}  // namespace tavrel::client
