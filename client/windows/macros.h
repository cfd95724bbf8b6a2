#pragma once
// Message macros: stored messages run with one action (the " Macros " menu, a toolbar button,
// a global hot key, a desktop link starting the program with "/MACRO=<id>"). The MyMacros
// table keeps them; the list in memory is sorted by macro id; the macro toolbar, its menu and
// the hot keys are rebuilt from the list after every change.
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/object_list.h"
#include "client/core/personal_tables.h"
#include "client/windows/object_tree.h"
#include "platform/settings_store.h"

class QMenu;
class QToolBar;
class QToolButton;

namespace Ui {
class FShortMacro;
}  // namespace Ui

namespace tavrel::client::windows {

class GlobalHotKeys;
class TavrelMainWindow;
class TFMessageOut;

struct TMacro {
  std::string id;
  std::string identity;
  std::string hot_key;  // short-cut text; empty for none
  int hot_key_id = 0;   // the registration while the key is grabbed
  bool send = false;
  bool popup = false;
  bool button = false;
  bool selected = true;
};

// The MyMacros table: one row per macro, keyed by "ID"; every write is one transaction.
class MacroTable {
 public:
  MacroTable(PersonalTables& tables, std::string path) : tables_(tables), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  bool CreateTDMacros() { return tables_.CreateTDMacros(path_); }
  std::optional<sqlite::Database> OpenTDMacro(bool read_only);
  // Every row's record (no stream); nothing when the table does not open.
  std::optional<std::vector<TMacro>> Load();
  // Writes the record to its row, appending the row when it is missing.
  bool SaveMacro(const TMacro& macro);
  // Replaces the stream of an existing row; false when there is none.
  bool SaveMacroStream(const std::string& id, const Bytes& stream);
  Bytes OpenMacroStream(const std::string& id);
  bool DeleteMacro(const std::string& id);

 private:
  PersonalTables& tables_;
  std::string path_;
};

// Short-cut text of a key sequence's first key, and back; a key alone, or with Shift alone,
// is taken with Alt, as the hot-key control does.
QString HotKeyText(const QKeySequence& keys);
QKeySequence HotKeySequence(const QString& text);

// The macro properties dialog.
class TFShortMacro final : public QDialog {
  Q_OBJECT
 public:
  // `store`: where its position is kept (form key "FShortMacro"); none keeps nothing.
  explicit TFShortMacro(platform::SettingsStore* store = nullptr, QWidget* parent = nullptr);
  ~TFShortMacro() override;
  void Load(const TMacro& macro);
  void Store(TMacro& macro) const;
  Ui::FShortMacro& ui() { return *ui_; }

 protected:
  void done(int result) override;

 private:
  std::unique_ptr<Ui::FShortMacro> ui_;
  platform::SettingsStore* store_;
};

struct MacroParts {
  TavrelMainWindow& main;
  WindowServices& windows;  // prompts
  PersonalTables& tables;
  LogWriter& log;
  GlobalHotKeys* hot_keys = nullptr;  // none: macros get no hot keys
  std::function<TFMessageOut*(const ObjectList&)> create_composer;
  // The selection a macro with "Selected" adds: My Shortcuts' when current, else the directory's.
  std::function<ObjectList()> selection;
  std::function<std::string()> unique_id;
  // A desktop link starting the program with "/MACRO=<id>", named with the text.
  std::function<void(const std::string& id, const std::string& name)> make_link;
};

class Macros final : public QObject {
  Q_OBJECT
 public:
  explicit Macros(MacroParts parts);
  ~Macros() override;

  void CreateTDMacros(const std::string& path);
  void RefreshTDMacros();
  void ShowMacros();
  void ExecuteMacro(const std::string& id);
  // Makes a new macro of the composer's message; its id.
  std::string cMessageToMacro(TFMessageOut& composer, const std::string& name);

  // The main window's commands.
  void NewMacro();
  void EditMacro();
  void RenameMacro();
  void DeleteMacro();
  void MacroProperties();
  void CreateLink();

  TMacro* SearchMacro(const std::string& id);
  const std::map<std::string, TMacro, CaseLess>& list() const { return list_; }
  MacroTable* table() { return table_ ? &*table_ : nullptr; }
  QToolBar* toolbar() const { return toolbar_; }
  QMenu* menu() const { return menu_; }
  // Shows the properties dialog; true on OK. Tests answer it themselves.
  std::function<bool(TFShortMacro& dialog)> run_properties;
  void set_store(platform::SettingsStore* store) { store_ = store; }

 private:
  void Guard(const char* routine, const std::function<void()>& step);
  TMacro& AddMacro(const std::string& id);
  void SaveMacro(const std::string& id);
  // The macro list prompt over the main window; `chosen` gets the chosen macro's id after OK,
  // under `routine`'s guard.
  void Choose(std::string_view caption, std::string_view title, std::string_view text, const char* routine,
              std::function<void(const std::string& id)> chosen);
  void OpenEditor(const std::string& id, TFMessageOut* composer);
  void UnregisterHotKeys();

  MacroParts parts_;
  std::optional<MacroTable> table_;
  std::map<std::string, TMacro, CaseLess> list_;
  QToolBar* toolbar_ = nullptr;
  QToolButton* menu_button_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* first_ = nullptr;  // BMacroFirst
  std::vector<QAction*> added_;
  platform::SettingsStore* store_ = nullptr;
};

}  // namespace tavrel::client::windows
