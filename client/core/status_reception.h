#pragma once
// Every Status that reaches the client, alone or in a StatusBatch: the list of known users, the
// user's nodes under the groups its status names, the captions and images of its nodes and of
// its entries in My Shortcuts, and the notices when a watched user comes online or goes
// offline (not during the first 5 seconds after the run's first status).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_state.h"
#include "client/core/link_handlers.h"
#include "client/core/link_window.h"
#include "client/core/session_window.h"
#include "client/core/settings_access.h"
#include "client/core/shortcut_table.h"
#include "client/core/system_helpers.h"
#include "client/core/window_services.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

class OwnPresence;

// Seconds after the run's first status during which no online or offline notice is given.
inline constexpr double kNoticeQuietSeconds = 5.0;

struct UidLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct TUser {
  std::string UID;
  std::string Identity;
  std::string StatusText;
  std::string LogonUser;
  std::string ComputerName;
  std::int32_t StatusCode = 2;
  std::string UserPhone;
  std::string EMail;
  std::string IPAddress;
  std::string ClientVersion;
  double StatusTime = 0.0;
  std::map<std::string, NodeId, UidLess> GroupNodes;  // group path -> the user's node under it
  std::vector<std::string> Memberships;                // the last status's groups, in order
  ShortcutNodeList ShortcutNodes;                      // kept through AddUserNID and DeleteUserNID
};

struct StatusReceptionParts {
  ClientState& state;
  SettingsAccess& settings;
  WindowServices& windows;
  SessionWindow& tree;
  LinkWindow& main_window;
  SystemHelpers& helpers;
  OwnPresence& presence;
  LogWriter& log;
  std::function<double()> now;  // the date-time now
};

class StatusReception final : public StatusHandlers {
 public:
  explicit StatusReception(StatusReceptionParts parts);

  TUser* SearchUser(std::string_view uid);
  TUser* AddUser(std::string_view uid);
  void DeleteUser(std::string_view uid);
  std::optional<NodeId> SearchUserGroup(const TUser& user, std::string_view path) const;
  void AddUserGroup(TUser& user, std::string_view path, NodeId node);
  void DeleteUserGroup(TUser& user, std::string_view path);
  void cShowUserGroup(TUser& user, std::string_view path, std::string_view previous_identity, bool hide);
  void cStatusUpdateImage(NodeId node, std::int32_t code);
  void cUserNodeCaption(NodeId node, const TUser& user, std::string_view name);
  // Every node of every known user, in the directory and in My Shortcuts, captioned again: the
  // display options changed, and a row would otherwise keep the old form until its user's next
  // status.
  void RecaptionUsers();

  void cInStatus(const TaggedRecord& record) override;
  void cInStatusCompressed(const TaggedRecord& record) override;

  // The user a node stands for, or nothing.
  TUser* UserOfNode(NodeId node);
  std::size_t user_count() const { return users_.size(); }
  const std::map<std::string, std::unique_ptr<TUser>, UidLess>& users() const { return users_; }
  std::optional<double> first_status_time() const { return first_status_; }
  // The close path frees the list ("cUsers").
  void FreeUsers();
  // The main window's "Hide Offline" toggle; up at start, so offline users are listed unless the
  // policy removes them.
  void SetHideOfflineDown(bool down) { hide_offline_down_ = down; }
  bool HideOffline() const;

 private:
  bool Sorted() const;
  std::string NodeText(const TUser& user, std::string_view name) const;

  StatusReceptionParts parts_;
  std::map<std::string, std::unique_ptr<TUser>, UidLess> users_;
  std::map<NodeId, std::string> node_users_;
  std::optional<double> first_status_;
  bool hide_offline_down_ = false;
};

}  // namespace tavrel::client
