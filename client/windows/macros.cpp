/*
 * Keeps message macros in a SQLite table and turns the ones in memory into a toolbar, a drop-down
 * menu and global hot keys. MacroTable opens the table for each call through PersonalTables, runs
 * its statements, logs any std::exception under the routine's name and closes the table again, so
 * its methods return plain results instead of throwing. Macros holds the list keyed by macro id:
 * RefreshTDMacros reloads it from the table, and each command that changes a macro edits the list,
 * writes the table, then calls ShowMacros to rebuild buttons, menu entries and hot keys from
 * scratch. TFShortMacro edits one macro's flags and hot key, and HotKeyText and HotKeySequence
 * convert between a key sequence and the stored short-cut text. CreateTDMacros must run first:
 * until it does, table_ is empty and the table-backed steps return without doing anything.
 */
#include "client/windows/macros.h"

#include <QKeySequence>
#include <QMenu>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <set>

#include "client/core/guard.h"
#include "client/windows/form_placement.h"
#include "client/windows/global_hotkeys.h"
#include "client/windows/main_window.h"
#include "client/windows/message_composer.h"
#include "platform/screen_reader_names.h"
#include "client/windows/small_dialogs.h"
#include "platform/qt_text.h"
#include "ui_FShortMacro.h"

namespace tavrel::client::windows {
namespace {

// Built once, on first use, from the layout's name; every statement below splices it in as the
// table name.
const std::string& Table() {
  static const std::string table = Quoted(kMacrosLayout.name);
  return table;
}

// Names for keys that have no printable character; HotKeyText writes them and HotKeySequence reads
// them back. Return and Enter are both written "Enter", and on reading, the later Key_Enter entry
// wins the loop.
struct KeyName {
  Qt::Key key;
  const char* name;
};
constexpr KeyName kKeyNames[] = {
    {Qt::Key_Backspace, "BkSp"}, {Qt::Key_Tab, "Tab"},     {Qt::Key_Escape, "Esc"},   {Qt::Key_Return, "Enter"},
    {Qt::Key_Enter, "Enter"},    {Qt::Key_Space, "Space"}, {Qt::Key_PageUp, "PgUp"},  {Qt::Key_PageDown, "PgDn"},
    {Qt::Key_End, "End"},        {Qt::Key_Home, "Home"},   {Qt::Key_Left, "Left"},    {Qt::Key_Up, "Up"},
    {Qt::Key_Right, "Right"},    {Qt::Key_Down, "Down"},   {Qt::Key_Insert, "Ins"},   {Qt::Key_Delete, "Del"},
};

}  // namespace

// An exception while opening is logged and yields an empty optional, so each caller tests the
// result rather than catching.
std::optional<sqlite::Database> MacroTable::OpenTDMacro(bool read_only) {
  std::optional<sqlite::Database> table;
  try {
    table = tables_.OpenTable(kMacrosLayout, path_, read_only);
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "OpenTDMacro"));
  }
  return table;
}

// Returns nothing only when the table does not open. A failure part way through is logged and the
// rows read before it are still returned, so an empty vector can mean an empty table or an early
// error.
std::optional<std::vector<TMacro>> MacroTable::Load() {
  auto table = OpenTDMacro(true);
  if (!table) return std::nullopt;
  std::vector<TMacro> macros;
  try {
    auto select = table->Prepare("SELECT \"ID\", \"Identity\", \"HotKey\", \"Send\", \"Popup\", \"Button\", \"Selected\" FROM " +
                                 Table() + " ORDER BY rowid");
    // Steps until the statement reports anything but a row; whether that was the end or an error
    // is told afterwards from the statement's error text.
    for (auto r = select.Step(); r == sqlite::Statement::Result::kRow; r = select.Step()) {
      TMacro m;
      m.id = select.Bytes(0);
      m.identity = select.Bytes(1);
      m.hot_key = select.Bytes(2);
      m.send = select.Int(3) != 0;
      m.popup = select.Int(4) != 0;
      m.button = select.Int(5) != 0;
      // A row from before "Selected" existed has none: the new record's default holds.
      m.selected = select.IsNull(6) || select.Int(6) != 0;
      macros.push_back(std::move(m));
    }
    if (!select.error().message.empty()) throw std::runtime_error(select.error().message);
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "RefreshTDMacros"));
  }
  // The table is closed on every path, including after a logged exception.
  tables_.CloseTD(table);
  return macros;
}

// Writes one macro as an upsert inside a transaction: an UPDATE by ID first and, when it touched
// no row, an INSERT with the same values. The result is true only after the commit succeeds; an
// open, run or commit failure is logged and gives false.
bool MacroTable::SaveMacro(const TMacro& macro) {
  std::optional<sqlite::Database> table;
  bool saved = false;
  try {
    table = OpenTDMacro(false);
    if (table) {
      sqlite::Database& db = *table;
      sqlite::Transaction tx(db);
      if (!tx.active()) throw std::runtime_error(db.error().message);
      auto update = db.Prepare("UPDATE " + Table() +
                               " SET \"Identity\" = ?2, \"HotKey\" = ?3, \"Send\" = ?4, \"Popup\" = ?5, \"Button\" = ?6,"
                               " \"Selected\" = ?7 WHERE \"ID\" = ?1");
      // One binder serves both statements, which number their parameters alike, so the INSERT
      // writes exactly what the UPDATE would have: ?1 is the ID, and ?2 to ?7 are the record's
      // fields.
      const auto bind = [&](sqlite::Statement& s) {
        s.BindText(1, FitText(macro.id, 64))
            .BindText(2, FitText(macro.identity, 64))
            .BindText(3, FitText(macro.hot_key, 64))
            .BindBool(4, macro.send)
            .BindBool(5, macro.popup)
            .BindBool(6, macro.button)
            .BindBool(7, macro.selected);
      };
      bind(update);
      if (!update.Run()) throw std::runtime_error(update.error().message);
      // SQLite counts a matched row as changed even when its values stay the same, so zero here
      // means no row has this ID yet, e.g. a macro just made by cMessageToMacro.
      if (db.Changes() == 0) {
        auto insert = db.Prepare("INSERT INTO " + Table() +
                                 " (\"ID\", \"Identity\", \"HotKey\", \"Send\", \"Popup\", \"Button\", \"Selected\")"
                                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        bind(insert);
        if (!insert.Run()) throw std::runtime_error(insert.error().message);
      }
      // Releases the prepared UPDATE before the commit, so no statement of this transaction is
      // still held when it is committed.
      update = sqlite::Statement();
      if (!tx.Commit()) throw std::runtime_error(db.error().message);
      saved = true;
    }
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "SaveMacro"));
  }
  tables_.CloseTD(table);
  return saved;
}

// This is an UPDATE only: a stream for an ID with no row is not stored and gives false, so the
// record must be saved with SaveMacro first.
bool MacroTable::SaveMacroStream(const std::string& id, const Bytes& stream) {
  std::optional<sqlite::Database> table;
  bool saved = false;
  try {
    table = OpenTDMacro(false);
    if (table) {
      auto update = table->Prepare("UPDATE " + Table() + " SET \"Stream\" = ?2 WHERE \"ID\" = ?1");
      update.BindText(1, FitText(id, 64)).BindBlob(2, stream);
      if (!update.Run()) throw std::runtime_error(update.error().message);
      // Changes() counts the rows this UPDATE matched: 0 for an unknown ID, 1 for a stored macro.
      saved = table->Changes() > 0;
    }
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "SaveMacroStream"));
  }
  tables_.CloseTD(table);
  return saved;
}

// Gives an empty stream when the table does not open, when no row has the ID, or when the row's
// Stream is NULL; the caller cannot tell these cases apart.
Bytes MacroTable::OpenMacroStream(const std::string& id) {
  std::optional<sqlite::Database> table;
  Bytes stream;
  try {
    table = OpenTDMacro(true);
    if (table) {
      auto select = table->Prepare("SELECT \"Stream\" FROM " + Table() + " WHERE \"ID\" = ?1");
      select.BindText(1, id);
      if (select.Step() == sqlite::Statement::Result::kRow && !select.IsNull(0)) stream = select.Bytes(0);
    }
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "OpenMacroStream"));
  }
  tables_.CloseTD(table);
  return stream;
}

// True only when a row was removed; an unknown ID gives false without an error.
bool MacroTable::DeleteMacro(const std::string& id) {
  std::optional<sqlite::Database> table;
  bool deleted = false;
  try {
    table = OpenTDMacro(false);
    if (table) {
      auto remove = table->Prepare("DELETE FROM " + Table() + " WHERE \"ID\" = ?1");
      remove.BindText(1, id);
      if (!remove.Run()) throw std::runtime_error(remove.error().message);
      deleted = table->Changes() > 0;
    }
  } catch (const std::exception& e) {
    tables_.log().cWriteLog(ExceptionText(e.what(), "DeleteMacro"));
  }
  tables_.CloseTD(table);
  return deleted;
}

// Writes only the first key combination of the sequence. A key that is not in kKeyNames, not a
// function key and not a printable ASCII character gives an empty text, which the dialog stores as
// no hot key.
QString HotKeyText(const QKeySequence& keys) {
  if (keys.isEmpty()) return {};
  const QKeyCombination combo = keys[0];
  const Qt::Key key = combo.key();
  QString name;
  for (const KeyName& k : kKeyNames) {
    if (k.key == key) name = QLatin1String(k.name);
  }
  // Qt numbers F1 to F24 consecutively, so the offset gives the number: Key_F5 minus Key_F1 plus 1
  // is 5, giving "F5".
  if (name.isEmpty() && key >= Qt::Key_F1 && key <= Qt::Key_F24) name = QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1);
  // For printable ASCII above the space, Qt's key code is the character's code, e.g. Key_A (0x41)
  // gives "A"; toUpper keeps letters in upper case.
  if (name.isEmpty() && key > Qt::Key_Space && key < 0x7f) name = QChar(static_cast<char16_t>(key)).toUpper();
  if (name.isEmpty()) return {};
  Qt::KeyboardModifiers mods = combo.keyboardModifiers();
  const bool function_key = key >= Qt::Key_F1 && key <= Qt::Key_F24;
  // A non-function key without Ctrl or Alt gets Alt added; Shift alone does not count. So "A"
  // becomes "Alt+A" and Shift+A becomes "Shift+Alt+A", while F5 and Ctrl+A stay as they are.
  // Modifiers other than Shift, Ctrl and Alt are not written.
  if (!function_key && (mods & ~Qt::ShiftModifier & (Qt::ControlModifier | Qt::AltModifier)) == 0) mods |= Qt::AltModifier;
  QString text;
  // Modifiers are always written in the order Shift, Ctrl, Alt, whatever order they were pressed
  // in.
  if (mods & Qt::ShiftModifier) text += QStringLiteral("Shift+");
  if (mods & Qt::ControlModifier) text += QStringLiteral("Ctrl+");
  if (mods & Qt::AltModifier) text += QStringLiteral("Alt+");
  return text + name;
}

// Accepts only text that ShortCutFromText parses; anything else gives an empty sequence. The key
// after the last "+" is replaced by Qt's own name for it when it is one of kKeyNames (matched
// case-insensitively), and then the whole text is parsed in Qt's portable form.
QKeySequence HotKeySequence(const QString& text) {
  const std::optional<KeyCombo> combo = ShortCutFromText(text);
  if (!combo) return {};
  QStringList parts = text.trimmed().split(QLatin1Char('+'));
  QString key = parts.last();
  for (const KeyName& k : kKeyNames) {
    // E.g. "Alt+pgup" matches the PgUp entry, and its last part becomes
    // QKeySequence(Qt::Key_PageUp).toString().
    if (key.compare(QLatin1String(k.name), Qt::CaseInsensitive) == 0) key = QKeySequence(k.key).toString();
  }
  parts.last() = key;
  return QKeySequence::fromString(parts.join(QLatin1Char('+')), QKeySequence::PortableText);
}

TFShortMacro::TFShortMacro(platform::SettingsStore* store, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::FShortMacro>()), store_(store) {
  ui_->setupUi(this);
  NameUnnamedParts(*this);
  if (store_ != nullptr) RestoreFormPlacement(*store_, "FShortMacro", *this);
  connect(ui_->BOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  // A key the hot-key control does not take is shown as what it will be stored as.
  connect(ui_->EHotKey, &QKeySequenceEdit::editingFinished, this, [this] {
    // The round trip through text applies HotKeyText's rules to what was typed: a plain A is shown
    // back as Alt+A, and a key with no name empties the control.
    const QString text = HotKeyText(ui_->EHotKey->keySequence());
    ui_->EHotKey->setKeySequence(text.isEmpty() ? QKeySequence() : HotKeySequence(text));
  });
}

TFShortMacro::~TFShortMacro() = default;

// Overrides done so the placement is saved on OK, on Cancel and on any other way the dialog ends,
// before QDialog closes it.
void TFShortMacro::done(int result) {
  if (store_ != nullptr) SaveFormPlacement(*store_, "FShortMacro", *this);
  QDialog::done(result);
}

void TFShortMacro::Load(const TMacro& macro) {
  ui_->RAlwaysSend->setChecked(macro.send);
  // The two radio buttons are set opposite each other from the one send flag, so exactly one
  // starts checked.
  ui_->RAlwaysOpen->setChecked(!macro.send);
  ui_->CSelected->setChecked(macro.selected);
  ui_->CPopup->setChecked(macro.popup);
  ui_->CButton->setChecked(macro.button);
  // The stored text is turned back into a sequence; text that does not parse leaves the control
  // empty.
  ui_->EHotKey->setKeySequence(HotKeySequence(Q(macro.hot_key)));
}

// Writes only the four flags and the hot-key text; the record's id, identity and hot_key_id are
// left as they were.
void TFShortMacro::Store(TMacro& macro) const {
  macro.send = ui_->RAlwaysSend->isChecked();
  macro.selected = ui_->CSelected->isChecked();
  macro.popup = ui_->CPopup->isChecked();
  macro.button = ui_->CButton->isChecked();
  macro.hot_key = HotKeyText(ui_->EHotKey->keySequence()).toStdString();
}

// Puts the macro toolbar on a row of its own below the others. It holds a drop-down " Macros "
// button with five fixed commands and then, after a separator, one entry per popup macro. The bar
// stays hidden until ShowMacros finds a macro.
Macros::Macros(MacroParts parts) : parts_(std::move(parts)) {
  TavrelMainWindow& main = parts_.main;
  main.addToolBarBreak(Qt::TopToolBarArea);
  toolbar_ = main.addToolBar(QStringLiteral("TMacro"));
  toolbar_->setObjectName(QStringLiteral("TMacro"));
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // The macro bar stays; only the user's choice of bars hides the others.
  toolbar_->toggleViewAction()->setEnabled(false);
  NameUnnamedParts(*toolbar_);
  menu_ = new QMenu(QStringLiteral(" Macros "), toolbar_);
  menu_->setObjectName(QStringLiteral("BMacrosMenu"));
  // Adds one fixed menu command whose trigger runs the given member function of this object.
  const auto fixed = [this](const char* name, const char* caption, void (Macros::*run)()) {
    QAction* a = menu_->addAction(QString::fromLatin1(caption));
    a->setObjectName(QString::fromLatin1(name));
    connect(a, &QAction::triggered, this, run);
  };
  fixed("BMacroEdit", "Edit ...", &Macros::EditMacro);
  fixed("BMacroRename", "Rename ...", &Macros::RenameMacro);
  fixed("BMacroDelete", "Delete ...", &Macros::DeleteMacro);
  fixed("BMacroProp", "Properties ...", &Macros::MacroProperties);
  fixed("BMacroLink", "Create Desktop Shortcut...", &Macros::CreateLink);
  menu_->addSeparator();
  // A permanent, hidden entry right after the separator, reused by ShowMacros for the first popup
  // macro. Later popup macros are appended after it and removed again on each rebuild.
  first_ = menu_->addAction(QString());
  first_->setObjectName(QStringLiteral("BMacroFirst"));
  first_->setVisible(false);
  menu_button_ = new QToolButton(toolbar_);
  menu_button_->setObjectName(QStringLiteral("BMacros"));
  menu_button_->setText(QStringLiteral(" Macros "));
  menu_button_->setMenu(menu_);
  // InstantPopup opens the menu on any click, since the button has no action of its own.
  menu_button_->setPopupMode(QToolButton::InstantPopup);
  toolbar_->addWidget(menu_button_);
  toolbar_->hide();
}

// Releases every grabbed hot key, because their callbacks capture this object.
Macros::~Macros() { UnregisterHotKeys(); }

// Every handler below runs its body through here with a routine name, which is passed to Guarded
// together with the log.
void Macros::Guard(const char* routine, const std::function<void()>& step) { Guarded(parts_.log, routine, step); }

// Returns the existing entry for a known id, or inserts a default record (selected on, every other
// flag off) for a new one. Either way the id field is set to the key.
TMacro& Macros::AddMacro(const std::string& id) {
  TMacro& macro = list_[id];
  macro.id = id;
  return macro;
}

// Returns a pointer into the map; it stays valid until that entry is erased, e.g. by DeleteMacro
// or RefreshTDMacros.
TMacro* Macros::SearchMacro(const std::string& id) {
  const auto it = list_.find(id);
  return it == list_.end() ? nullptr : &it->second;
}

void Macros::CreateTDMacros(const std::string& path) {
  Guard("CreateTDMacros", [&] {
    // Replaces any earlier table object. table_ is set even when creating the table fails, since
    // the result is not checked.
    table_.emplace(parts_.tables, path);
    table_->CreateTDMacros();  // the access message and the log are the tables' own
  });
}

void Macros::RefreshTDMacros() {
  Guard("RefreshTDMacros", [&] {
    // Grabbed keys are released before the list is cleared, because their registration ids live
    // only in the records being dropped.
    UnregisterHotKeys();
    list_.clear();
    if (table_) {
      if (const auto rows = table_->Load()) {
        for (const TMacro& row : *rows) {
          TMacro& macro = AddMacro(row.id);
          macro = row;
          // A loaded record carries no registration; ShowMacros registers its key afresh.
          macro.hot_key_id = 0;
        }
      }
    }
  });
  // Outside the guard, so the bar and keys are rebuilt even when the reload failed part way, from
  // whatever the list then holds.
  ShowMacros();
}

// An unknown id or a missing table is skipped silently; a failed write throws so that the guard
// logs it.
void Macros::SaveMacro(const std::string& id) {
  Guard("SaveMacro", [&] {
    const TMacro* macro = SearchMacro(id);
    if (macro == nullptr || !table_) return;
    if (!table_->SaveMacro(*macro)) throw std::runtime_error("MyMacros was not saved");
  });
}

// Zeroes each id even without a hot-key service, so no record keeps a stale registration.
void Macros::UnregisterHotKeys() {
  for (auto& [id, macro] : list_) {
    if (macro.hot_key_id != 0 && parts_.hot_keys != nullptr) parts_.hot_keys->Unregister(macro.hot_key_id);
    macro.hot_key_id = 0;
  }
}

// Rebuilds everything from list_. It drops the actions of the last build and releases every hot
// key, then walks the list adding a menu entry for each popup macro, a toolbar button for each
// button macro and a global hot key for each macro that has one.
void Macros::ShowMacros() {
  Guard("ShowMacros", [&] {
    for (QAction* a : added_) {
      toolbar_->removeAction(a);
      menu_->removeAction(a);
      a->deleteLater();
    }
    added_.clear();
    // first_ is hidden again, and below it is shown again only when some macro has the popup flag.
    first_->setVisible(false);
    UnregisterHotKeys();
    // With no macros the whole bar is hidden, fixed menu commands included.
    if (list_.empty()) {
      toolbar_->hide();
      return;
    }
    toolbar_->show();
    bool first = true;
    // The map's key order sets the order of the menu entries and buttons.
    for (auto& [key, macro] : list_) {
      // A copy of the id, so each lambda holds its own and looks the macro up again when it fires,
      // after the list may have changed.
      const std::string id = macro.id;
      const QString caption = Q(macro.identity);
      if (macro.popup) {
        QAction* item = first ? first_ : menu_->addAction(caption);
        if (first) {
          // Drops the handler of the last build; otherwise clicking the entry would run the
          // previous first macro as well as this one.
          disconnect(first_, &QAction::triggered, nullptr, nullptr);
          first_->setText(caption);
          first_->setVisible(true);
        } else {
          added_.push_back(item);
        }
        // All three triggers run ExecuteMacro under a routine name of their own, so the log tells
        // which one fired.
        connect(item, &QAction::triggered, this, [this, id] { Guard("TFMain.PMacroClick", [&] { ExecuteMacro(id); }); });
        first = false;
        menu_button_->setVisible(true);
      }
      if (macro.button) {
        QAction* button = toolbar_->addAction(caption);
        button->setToolTip(caption);
        button->setObjectName(QStringLiteral("TMacroButton"));
        connect(button, &QAction::triggered, this, [this, id] { Guard("TFMain.TButtonClick", [&] { ExecuteMacro(id); }); });
        added_.push_back(button);
      }
      if (!macro.hot_key.empty() && parts_.hot_keys != nullptr) {
        int registered = 0;
        const auto result = parts_.hot_keys->Register(Q(macro.hot_key), [this, id] {
          Guard("TFMain.HotKeyDown", [&] { ExecuteMacro(id); });
        }, registered);
        // Only a granted key keeps its id for later release. A key another program holds is
        // logged, and any other result leaves the macro without a key and without a log entry.
        if (result == GlobalHotKeys::Result::kRegistered) {
          macro.hot_key_id = registered;
        } else if (result == GlobalHotKeys::Result::kTaken) {
          parts_.log.cWriteLog("Exception: [The hot key " + macro.hot_key + " is in use by another program] ShowMacros");
        }
      }
    }
  });
}

// Opens a composer loaded with the stored message and adds the current selection when the macro
// asks for it. It then either shows the composer or sends at once. Nothing happens without the
// macro, a composer factory or the table.
void Macros::ExecuteMacro(const std::string& id) {
  Guard("ExecuteMacro", [&] {
    const TMacro* found = SearchMacro(id);
    if (found == nullptr || !parts_.create_composer || !table_) return;
    // Works on a copy from here on, so the steps below do not read through a pointer into list_.
    const TMacro macro = *found;
    TFMessageOut* composer = parts_.create_composer({});
    if (composer == nullptr) return;
    composer->LoadContent(table_->OpenMacroStream(macro.id));
    if (macro.selected && parts_.selection) {
      // A user the stored message already names (under any group) is not added a second time.
      std::set<std::string, std::less<>> present;
      // Collects every object id already named in the stored message, across all its recipient
      // entries.
      for (const Recipient& entry : composer->Recipients()) present.insert(entry.objects.begin(), entry.objects.end());
      ObjectList chosen = parts_.selection();
      // Drops a chosen user entry ("U") only when every one of its objects is already present.
      // Entries of other types, entries with no objects and users only partly present are all
      // added. E.g. with stored recipients u1 and u2, a chosen user entry {u1} is dropped and {u1,
      // u3} is kept.
      std::erase_if(chosen, [&](const Recipient& entry) {
        return ObjectType(entry.display) == "U" && !entry.objects.empty() &&
               std::all_of(entry.objects.begin(), entry.objects.end(),
                           [&](const std::string& uid) { return present.contains(uid); });
      });
      composer->AddRecipients(chosen);
    }
    if (!macro.send) {
      composer->show();
      composer->raise();
      return;
    }
    // Sends as if the user had pressed Send on the composer.
    composer->BSendClick();
    // Nothing to send to: the composer is shown rather than left hidden.
    if (!composer->sent() && !composer->refused_kept_open() && !composer->isVisible()) composer->show();
  });
}

std::string Macros::cMessageToMacro(TFMessageOut& composer, const std::string& name) {
  std::string id;
  Guard("cMessageToMacro", [&] {
    // Without a unique-id source, the macro gets an empty id.
    id = parts_.unique_id ? parts_.unique_id() : std::string();
    TMacro& macro = AddMacro(id);
    macro.identity = name;
    macro.hot_key.clear();
    macro.send = false;
    macro.popup = true;
    macro.button = true;
    macro.selected = true;
    // The record is written before the stream, because SaveMacroStream only updates an existing
    // row.
    SaveMacro(id);
    // The composer's content becomes the macro's message; with no table, the macro exists only in
    // memory until the list is reloaded.
    if (table_) table_->SaveMacroStream(id, composer.ContentForm());
    ShowMacros();
  });
  return id;
}

void Macros::OpenEditor(const std::string& id, TFMessageOut* composer) {
  if (composer == nullptr || !table_) return;
  // Every later save from this composer goes to the macro's stream, but only while the macro is
  // still in the list; after a delete, its saves are dropped.
  composer->SetMacroUpdate([this, id](const Bytes& content) {
    Guard("SaveMacroStream", [&] {
      if (table_ && SearchMacro(id) != nullptr) table_->SaveMacroStream(id, content);
    });
  });
  composer->LoadContent(table_->OpenMacroStream(id));
  composer->show();
  composer->raise();
}

// Asks for a name, then opens an empty composer and makes a macro from it at once (stored and
// shown on the bar). The composer stays open as that macro's editor.
void Macros::NewMacro() {
  Guard("TFMain.MMNewMacroClick", [&] {
    parts_.windows.TFEditExecute(&parts_.main, "Create Macro", "Macro", "Specify a name for this new message macro.",
                                 std::string(), [this](const std::string& name) {
                                   Guard("TFMain.MMNewMacroClick", [&] {
                                     if (!parts_.create_composer) return;
                                     TFMessageOut* composer = parts_.create_composer({});
                                     if (composer == nullptr) return;
                                     const std::string id = cMessageToMacro(*composer, name);
                                     OpenEditor(id, composer);
                                   });
                                 });
  });
}

// The names and ids are copied in the same map order, so the index the prompt answers picks the
// matching id even if list_ changes while the prompt is open.
void Macros::Choose(std::string_view caption, std::string_view title, std::string_view text, const char* routine,
                    std::function<void(const std::string& id)> chosen) {
  std::vector<std::string> names;
  std::vector<std::string> ids;
  for (const auto& [key, macro] : list_) {
    names.push_back(macro.identity);
    ids.push_back(macro.id);
  }
  parts_.windows.TFComboExecute(&parts_.main, caption, title, text, names,
                                [this, ids, routine, chosen = std::move(chosen)](int index) {
                                  // An empty list answers -1: Cancel. A macro deleted meanwhile is gone.
                                  if (index < 0 || static_cast<std::size_t>(index) >= ids.size()) return;
                                  const std::string& id = ids[static_cast<std::size_t>(index)];
                                  // The macro may have been deleted while the prompt was open.
                                  if (SearchMacro(id) == nullptr) return;
                                  Guard(routine, [&] { chosen(id); });
                                });
}

void Macros::EditMacro() {
  Guard("TFMain.BMacroEditClick", [&] {
    Choose("Edit Macro", "Macros", "Select a macro to edit and update.", "TFMain.BMacroEditClick",
           [this](const std::string& id) {
             if (parts_.create_composer) OpenEditor(id, parts_.create_composer({}));
           });
  });
}

void Macros::RenameMacro() {
  Guard("TFMain.BMacroRenameClick", [&] {
    Choose("Macro Rename", "Macros", "Select a macro to rename.", "TFMain.BMacroRenameClick", [this](const std::string& id) {
      // SearchMacro cannot return null here, because Choose checked the macro just before calling
      // this. The name is looked up again when the answer comes, as the macro may be gone by then.
      parts_.windows.TFEditExecute(&parts_.main, "Macro Rename", "Name", "Specify the new name for this macro.",
                                   SearchMacro(id)->identity, [this, id](const std::string& name) {
                                     Guard("TFMain.BMacroRenameClick", [&] {
                                       TMacro* macro = SearchMacro(id);
                                       if (macro == nullptr) return;
                                       macro->identity = name;
                                       SaveMacro(id);
                                       ShowMacros();
                                     });
                                   });
    });
  });
}

void Macros::DeleteMacro() {
  Guard("TFMain.BMacroDeleteClick", [&] {
    Choose("Macro Delete", "Macros", "Select a macro to delete.", "TFMain.BMacroDeleteClick", [this](const std::string& id) {
      parts_.windows.TFConfirmExecute(&parts_.main, "Are you sure you want to delete this macro?", true, false,
                                      [this, id](ConfirmAnswer answer, bool) {
                                        if (answer != ConfirmAnswer::kYes) return;
                                        Guard("TFMain.BMacroDeleteClick", [&] {
                                          // The row goes first, then the hot key, then the list
                                          // entry, since the registration id is only in the record
                                          // being erased.
                                          if (table_) table_->DeleteMacro(id);
                                          if (TMacro* macro = SearchMacro(id);
                                              macro != nullptr && macro->hot_key_id != 0 && parts_.hot_keys != nullptr)
                                            parts_.hot_keys->Unregister(macro->hot_key_id);
                                          list_.erase(id);
                                          ShowMacros();
                                        });
                                      });
    });
  });
}

void Macros::MacroProperties() {
  Guard("TFMain.BMacroPropClick", [&] {
    Choose("Macro Properties", "Macros", "Select a macro to edit its properties.", "TFMain.BMacroPropClick",
           [this](const std::string& id) {
             const auto apply = [this, id](const TFShortMacro& dialog) {
               Guard("TFMain.BMacroPropClick", [&] {
                 TMacro* macro = SearchMacro(id);
                 if (macro == nullptr) return;
                 dialog.Store(*macro);
                 SaveMacro(id);
                 ShowMacros();
               });
             };
             // A test hook: the dialog runs on the stack and is applied at once when the hook
             // returns true.
             if (run_properties) {
               TFShortMacro dialog(store_, &parts_.main);
               dialog.Load(*SearchMacro(id));
               if (run_properties(dialog)) apply(dialog);
               return;
             }
             // Otherwise a parentless heap dialog is opened through OpenPrompt over the main
             // window and applied only when it ends Accepted; the lambda holds copies of the
             // dialog pointer and of apply.
             auto* dialog = new TFShortMacro(store_);
             dialog->Load(*SearchMacro(id));
             OpenPrompt(&parts_.main, dialog, [dialog, apply](QDialog&) {
               if (dialog->result() == QDialog::Accepted) apply(*dialog);
             });
           });
  });
}

void Macros::CreateLink() {
  Guard("TFMain.BMacroLinkClick", [&] {
    Choose("Create Desktop Shortcut Link", "Macros", "Create a desktop shortcut link to a message macro.",
           "TFMain.BMacroLinkClick", [this](const std::string& id) {
             const TMacro* macro = SearchMacro(id);
             if (macro == nullptr || !parts_.make_link) return;
             // The name is a file name on the desktop: no folder separators.
             std::string name = macro->identity;
             // E.g. "Team/Daily" becomes "Team_Daily".
             for (char& c : name) {
               if (c == '/' || c == '\\') c = '_';
             }
             parts_.make_link(id, name);
           });
  });
}

}  // namespace tavrel::client::windows
