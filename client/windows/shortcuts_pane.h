#pragma once
// My Shortcuts: the user's own tree of personal groups and user shortcuts, docked as a pane of
// the main window. Every change rewrites the MyShortcuts table whole; each user shortcut is
// known to the core's user record, which re-captions it and raises its presence notices.
#include <QDialog>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/core/object_list.h"
#include "client/core/session_window.h"
#include "client/core/shortcut_table.h"
#include "client/core/status_reception.h"
#include "client/windows/object_tree.h"
#include "platform/settings_store.h"

class QMenu;
class QTimer;
class QAction;

namespace Ui {
class FShortcuts;
class FShortProp;
}  // namespace Ui

namespace tavrel::client::windows {

inline constexpr int kShortcutNidRole = Qt::UserRole + 40;  // a node's own id (NIDSelf)
inline constexpr int kShortcutGroupImage = 22;
inline constexpr const char* kNewPersonalGroup = "New Personal Group";

// What the pane uses of the client.
struct ShortcutsParts {
  StatusReception& status;  // the users, their records and the caption of their nodes
  SessionWindow& tree;      // where the core writes those captions
  ShortcutTable& table;
  std::function<std::string()> path;  // the MyShortcuts file
  WindowServices& windows;  // prompts
  LogWriter& log;
  std::function<std::string()> unique_id;
  std::function<bool()> closing;                      // the program is closing
  std::function<void(const std::string& file)> play;  // the Play buttons
};

// The shortcut properties dialog.
class TFShortProp final : public QDialog {
  Q_OBJECT
 public:
  // `store`: where its position is kept (form key "FShortObject"); none keeps nothing.
  TFShortProp(std::function<void(const std::string&)> play, platform::SettingsStore* store = nullptr,
              QWidget* parent = nullptr);
  ~TFShortProp() override;
  // Fills the controls from a shortcut; `single` enables the identity.
  void Load(const ShortcutRow& row, bool single);
  // Takes the controls back into a shortcut (the identity only when `single`).
  void Store(ShortcutRow& row, bool single) const;
  Ui::FShortProp& ui() { return *ui_; }

 protected:
  void done(int result) override;

 private:
  void Browse(bool online);
  std::unique_ptr<Ui::FShortProp> ui_;
  std::function<void(const std::string&)> play_;
  platform::SettingsStore* store_;
};

class TFShortcuts final : public QWidget {
  Q_OBJECT
 public:
  explicit TFShortcuts(ShortcutsParts parts, QWidget* parent = nullptr);
  ~TFShortcuts() override;

  QTreeWidget* tree() const;
  QMenu* menu() const { return menu_; }
  bool editing() const { return editing_; }

  void RefreshTDShortcuts();
  void SaveShortcuts();
  QTreeWidgetItem* AddGroupS(const std::string& node_id, const std::string& parent_id, const std::string& caption);
  QTreeWidgetItem* AddUserS(const std::string& node_id, const std::string& parent_id, const std::string& uid,
                            const std::string& identity);
  void AddObjectsToShort(const ObjectList& list);
  ObjectList CreateObjectListSelectedS() const;
  bool cIsMultipleS() const;
  void DeleteSelected();
  void UpdateStatusS(const std::string& uid);
  void ExecuteFeatureS();
  // Menu commands.
  void NewPersonalGroup();
  void AddUsers();
  void Properties();
  void Rename();
  // Ends an in-place edit, keeping what was typed.
  void EndEdit();
  // Captions and images the core changed since the last look.
  void RefreshCaptions();
  // The core is going away before the pane: from now on the pane leaves it alone.
  void Detach();

  // The shortcut record of a node; nothing for a foreign item.
  const ShortcutRow* Record(const QTreeWidgetItem* node) const;
  QTreeWidgetItem* SearchNID(const std::string& node_id) const;
  // Moves the selected nodes as a drop on `target` would (none: the empty space).
  void MoveSelectedTo(QTreeWidgetItem* target);

  std::function<void(int feature)> on_feature;             // ExecuteFeature of the main window
  std::function<void(const QString& command)> on_edit;     // Cut, Copy, Paste, Rename, Delete
  // The recipient picker: it returns at once and gives the chosen users after OK.
  std::function<void(std::function<void(const ObjectList& chosen)> chosen)> pick_users;
  std::function<bool(TFShortProp& dialog)> run_properties;  // shows the dialog; true on OK
  std::function<QString()> directory_font;                 // the options' directory font, if any
  void set_store(platform::SettingsStore* store) { store_ = store; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  struct Node {
    ShortcutRow row;
    NodeId core = 0;  // the node the core captions (user shortcuts)
  };
  void Guard(const char* routine, const std::function<void()>& step);
  QTreeWidgetItem* AddNode(std::string node_id, const std::string& parent_id, int kind);
  void SyncCore(QTreeWidgetItem* item);
  void Caption(QTreeWidgetItem* item);
  void FreeNode(QTreeWidgetItem* item);
  void CollectRows(QTreeWidgetItem* item, std::vector<ShortcutRow>& rows) const;
  void CollectUsers(const QTreeWidgetItem* item, ObjectList& list) const;
  int CountUsers(const QTreeWidgetItem* item, int limit) const;
  void EditFinished(QTreeWidgetItem* item, const QString& text);
  void BuildMenu();

  ShortcutsParts parts_;
  std::unique_ptr<Ui::FShortcuts> ui_;
  QMenu* menu_ = nullptr;
  std::map<QTreeWidgetItem*, Node> nodes_;
  std::map<std::string, QTreeWidgetItem*, CaseLess> nids_;
  NodeId next_core_ = 0x40000000;  // apart from the directory's node ids
  bool editing_ = false;
  bool detached_ = false;
  QTimer* refresh_ = nullptr;
  platform::SettingsStore* store_ = nullptr;
  friend class ShortcutEditDelegate;
};

}  // namespace tavrel::client::windows
