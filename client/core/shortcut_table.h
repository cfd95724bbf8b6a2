#pragma once
// MyShortcuts: the tree of the My Shortcuts pane, one record per node, written depth-first (a
// group before its children); and the shortcut rows kept per directory user.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/core/personal_tables.h"
#include "client/core/window_services.h"

namespace tavrel::client {

inline constexpr std::int32_t kShortcutGroup = 1;
inline constexpr std::int32_t kShortcutUser = 2;

struct ShortcutRow {
  std::int32_t Tag = kShortcutUser;
  std::string Identity;
  std::string UID;
  std::string NIDSelf;
  std::string NIDParent;
  std::string Default = "Message";
  bool ShowOnline = false;
  bool ShowOffline = false;
  bool SoundOnlineNever = false;
  bool SoundOnlineDefault = false;
  bool SoundOnlineSpecify = false;
  bool SoundOfflineNever = false;
  bool SoundOfflineDefault = false;
  bool SoundOfflineSpecify = false;
  std::string SoundOnline;
  std::string SoundOffline;
  friend bool operator==(const ShortcutRow&, const ShortcutRow&) = default;
};

class ShortcutTable {
 public:
  explicit ShortcutTable(PersonalTables& tables) : tables_(tables) {}

  // Creates MyShortcuts or upgrades a 1.0 table to 1.1; false after an error.
  bool CreateTDShortcut(const std::string& path);
  std::optional<sqlite::Database> OpenTDShortcut(const std::string& path, bool read_only);
  // Removes every record, keeping the table.
  void ClearTDShortcut(const std::string& path);
  // Every record in table order (fields an old table lacks read as empty); nullopt when the
  // table does not open.
  std::optional<std::vector<ShortcutRow>> LoadTDShortcut(const std::string& path);
  // Empties the table and writes the rows in one transaction: a failure keeps the old rows.
  bool SaveTDShortcut(const std::string& path, const std::vector<ShortcutRow>& rows);

 private:
  PersonalTables& tables_;
};

struct TUser;

// A node of a user in the My Shortcuts tree, with its MyShortcuts row when it carries one.
struct ShortcutNode {
  NodeId node = 0;
  std::optional<ShortcutRow> row;
  friend bool operator==(const ShortcutNode&, const ShortcutNode&) = default;
};

// A directory user's shortcut nodes (`TUser.ShortcutNodes`): node ids (`NIDSelf`) in ascending
// order (case ignored), each once, with its node and row.
using ShortcutNodeList = std::vector<std::pair<std::string, ShortcutNode>>;

// Records a shortcut node of the user, replacing the node of an id already listed.
void AddUserNID(TUser& user, std::string_view node_id, ShortcutNode shortcut, LogWriter& log);
// Forgets that shortcut node of the user; an unknown id is ignored.
void DeleteUserNID(TUser& user, std::string_view node_id, LogWriter& log);

}  // namespace tavrel::client
