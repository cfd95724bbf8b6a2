/*
 * A tree pane of user shortcuts and personal groups, kept in step with the core's status records
 * and saved to a table. `nodes_` maps each tree item to its record and core node number, and
 * `nids_` maps each node id back to its item; AddNode fills both and FreeNode empties both. User
 * nodes are registered with the core's user records through SyncCore, and their captions and icons
 * are pulled from the core by a timer and after status updates. Every edit, delete, move or
 * property change ends in SaveShortcuts, and RefreshTDShortcuts rebuilds the tree from that table.
 * TFShortProp edits the settings of one or several user rows.
 */
#include "client/windows/shortcuts_pane.h"

#include "client/windows/form_binding.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QStyledItemDelegate>
#include <QTimer>

#include "client/core/guard.h"
#include "client/windows/form_placement.h"
#include "client/windows/image_list.h"
#include "client/windows/main_window.h"
#include "client/windows/small_dialogs.h"
#include "client/windows/standard_dialogs.h"
#include "platform/qt_text.h"
#include "ui_FShortProp.h"
#include "ui_FShortcuts.h"

namespace tavrel::client::windows {
namespace {

// The choices of the properties dialog's default-feature list, in order; a row's Default is
// matched against them by text, and the first is the fallback.
constexpr const char* kFeatures[] = {"Message", "Chat", "Remote Admin", "Remote Control", "AppShare", "Voice Conference"};
// How often the pane looks for captions the core's statuses changed.
constexpr int kCaptionRefreshMs = 250;

// Case-insensitive comparison through QString, used to match a node's UID with an updated UID.
bool SameText(std::string_view a, std::string_view b) { return Q(a).compare(Q(b), Qt::CaseInsensitive) == 0; }

}  // namespace

// In-place editing starts from the bare identity and ends through the pane.
class ShortcutEditDelegate final : public QStyledItemDelegate {
 public:
  // The pane is the delegate's Qt parent, so the delegate is freed along with the pane.
  explicit ShortcutEditDelegate(TFShortcuts& pane) : QStyledItemDelegate(&pane), pane_(pane) {}

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // While an editor is open, the caption timer, Delete and the pane's keys all hold off.
    pane_.editing_ = true;
    return QStyledItemDelegate::createEditor(parent, option, index);
  }
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    auto* line = qobject_cast<QLineEdit*>(editor);
    const ShortcutRow* row = pane_.Record(pane_.tree()->itemFromIndex(index));
    if (line != nullptr && row != nullptr) {
      // The editor starts from the stored Identity, not from the caption the core builds for the
      // item.
      line->setText(Q(row->Identity));
    } else {
      QStyledItemDelegate::setEditorData(editor, index);
    }
  }
  void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
    auto* line = qobject_cast<QLineEdit*>(editor);
    const QString text = line != nullptr ? line->text() : QString();
    // The model is changed only through the pane, after the editor has gone.
    QTimer::singleShot(0, &pane_, [pane = &pane_, index = QPersistentModelIndex(index), text] {
      if (index.isValid()) pane->EditFinished(pane->tree()->itemFromIndex(index), text);
    });
  }
  void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
    QStyledItemDelegate::destroyEditor(editor, index);
    // Cleared only after the base class has destroyed the editor.
    pane_.editing_ = false;
  }

 private:
  TFShortcuts& pane_;
};

// With a null `store` the dialog neither restores nor saves its placement.
TFShortProp::TFShortProp(std::function<void(const std::string&)> play, platform::SettingsStore* store, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::FShortProp>()), play_(std::move(play)), store_(store) {
  ui_->setupUi(this);
  if (store_ != nullptr) RestoreFormPlacement(*store_, "FShortObject", *this);
  for (const char* feature : kFeatures) ui_->CDefault->addItem(QString::fromLatin1(feature));
  connect(ui_->BOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui_->BBrowseOnline, &QPushButton::clicked, this, [this] { Browse(true); });
  connect(ui_->BBrowseOffline, &QPushButton::clicked, this, [this] { Browse(false); });
  // The sound path is passed as typed; an empty `play_` makes the buttons do nothing.
  connect(ui_->BPlayOnline, &QPushButton::clicked, this, [this] { if (play_) play_(ui_->ESoundOnline->text().toStdString()); });
  connect(ui_->BPlayOffline, &QPushButton::clicked, this, [this] { if (play_) play_(ui_->ESoundOffline->text().toStdString()); });
}

TFShortProp::~TFShortProp() = default;

// `done` runs for both OK and Cancel, so the placement is saved either way.
void TFShortProp::done(int result) {
  if (store_ != nullptr) SaveFormPlacement(*store_, "FShortObject", *this);
  QDialog::done(result);
}

void TFShortProp::Browse(bool online) {
  QLineEdit* edit = online ? ui_->ESoundOnline : ui_->ESoundOffline;
  // The file dialog opens in the folder of the current path, or at its default when the field is
  // empty.
  const QString start = edit->text().isEmpty() ? QString() : QFileInfo(edit->text()).absolutePath();
  OpenOpenFileName(*this, QStringLiteral("Open Sound File"), start, QStringLiteral("Wave Files (*.wav)"),
                   [edit](const QString& file) {
                     // A name with no suffix gets ".wav": "ding" becomes "ding.wav", while
                     // "ding.mp3" is kept as it is.
                     edit->setText(QFileInfo(file).suffix().isEmpty() ? file + QStringLiteral(".wav") : file);
                   });
}

// With several rows (`single` false) the identity field is cleared and disabled, since it cannot
// stand for all of them.
void TFShortProp::Load(const ShortcutRow& row, bool single) {
  ui_->EIdentity->setText(single ? Q(row.Identity) : QString());
  ui_->EIdentity->setEnabled(single);
  ui_->CShowOnline->setChecked(row.ShowOnline);
  ui_->CShowOffline->setChecked(row.ShowOffline);
  const int feature = ui_->CDefault->findText(Q(row.Default));
  // A Default not in the list gives `findText` -1, so "Message" (index 0) is shown.
  ui_->CDefault->setCurrentIndex(feature < 0 ? 0 : feature);
  // A choice with no button set shows "Never".
  ui_->RSoundOnlineDefault->setChecked(row.SoundOnlineDefault);
  ui_->RSoundOnlineSpecify->setChecked(row.SoundOnlineSpecify);
  ui_->RSoundOnlineNever->setChecked(!row.SoundOnlineDefault && !row.SoundOnlineSpecify);
  ui_->RSoundOfflineDefault->setChecked(row.SoundOfflineDefault);
  ui_->RSoundOfflineSpecify->setChecked(row.SoundOfflineSpecify);
  ui_->RSoundOfflineNever->setChecked(!row.SoundOfflineDefault && !row.SoundOfflineSpecify);
  ui_->ESoundOnline->setText(Q(row.SoundOnline));
  ui_->ESoundOffline->setText(Q(row.SoundOffline));
}

// All three radio states are written, Never included. With `single` false the Identity is left
// alone, so a multi-row apply keeps each row's own name.
void TFShortProp::Store(ShortcutRow& row, bool single) const {
  if (single) row.Identity = ui_->EIdentity->text().toStdString();
  row.Default = ui_->CDefault->currentText().toStdString();
  row.ShowOnline = ui_->CShowOnline->isChecked();
  row.ShowOffline = ui_->CShowOffline->isChecked();
  row.SoundOnlineNever = ui_->RSoundOnlineNever->isChecked();
  row.SoundOnlineDefault = ui_->RSoundOnlineDefault->isChecked();
  row.SoundOnlineSpecify = ui_->RSoundOnlineSpecify->isChecked();
  row.SoundOfflineNever = ui_->RSoundOfflineNever->isChecked();
  row.SoundOfflineDefault = ui_->RSoundOfflineDefault->isChecked();
  row.SoundOfflineSpecify = ui_->RSoundOfflineSpecify->isChecked();
  row.SoundOnline = ui_->ESoundOnline->text().toStdString();
  row.SoundOffline = ui_->ESoundOffline->text().toStdString();
}

TFShortcuts::TFShortcuts(ShortcutsParts parts, QWidget* parent)
    : QWidget(parent), parts_(std::move(parts)), ui_(std::make_unique<Ui::FShortcuts>()) {
  ui_->setupUi(this);
  QTreeWidget* t = ui_->TShortcuts;
  // The tree is filtered both itself (keys) and through its viewport (drags and drops); the
  // caption timer starts at once.
  t->setItemDelegate(new ShortcutEditDelegate(*this));
  t->setDragDropMode(QAbstractItemView::DragDrop);
  t->setDefaultDropAction(Qt::MoveAction);
  t->setContextMenuPolicy(Qt::CustomContextMenu);
  t->installEventFilter(this);
  t->viewport()->installEventFilter(this);
  BuildMenu();
  connect(t, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    EndEdit();
    menu_->popup(tree()->viewport()->mapToGlobal(at));
  });
  connect(t, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (item != nullptr && item->isSelected()) ExecuteFeatureS();
  });
  refresh_ = new QTimer(this);
  connect(refresh_, &QTimer::timeout, this, &TFShortcuts::RefreshCaptions);
  refresh_->start(kCaptionRefreshMs);
}

TFShortcuts::~TFShortcuts() {
  // After Detach the pane leaves the core's user records as they are.
  if (detached_) return;
  // The records go with the pane; the core's user records keep no node of a pane that is gone.
  for (auto& [item, node] : nodes_) {
    if (node.row.Tag != kShortcutUser) continue;
    if (TUser* user = parts_.status.SearchUser(node.row.UID)) DeleteUserNID(*user, node.row.NIDSelf, parts_.log);
  }
}

QTreeWidget* TFShortcuts::tree() const { return ui_->TShortcuts; }

// Each routine of the pane wraps its work in this, naming itself for the pane's log.
void TFShortcuts::Guard(const char* routine, const std::function<void()>& step) { Guarded(parts_.log, routine, step); }

void TFShortcuts::BuildMenu() {
  menu_ = new QMenu(this);
  menu_->setObjectName(QStringLiteral("PShortcuts"));
  menu_->setFont(window()->font());
  QMenu* add = menu_->addMenu(QStringLiteral("Add ..."));
  add->setObjectName(QStringLiteral("PShortcutsAdd"));
  // Adds one action with an icon from the image list, names it and connects it.
  const auto item = [this](QMenu* menu, const char* name, const char* caption, int image, std::function<void()> run) {
    QAction* a = menu->addAction(ImageListIcon(image), QString::fromLatin1(caption));
    a->setObjectName(QString::fromLatin1(name));
    connect(a, &QAction::triggered, this, std::move(run));
    return a;
  };
  item(add, "PShortcutsAddUsers", "Users", 113, [this] { AddUsers(); });
  item(add, "PShortcutsAddGroup", "Personal Group", kShortcutGroupImage, [this] { NewPersonalGroup(); });
  menu_->addSeparator();
  // The closure checks `on_feature` when clicked, so a pane with no handler ignores the feature
  // items.
  const auto feature = [this](int f) { return [this, f] { if (on_feature) on_feature(f); }; };
  item(menu_, "PShortcutsMessage", "&Message", 84, feature(kFeatureMessage));
  item(menu_, "PShortcutsChat", "C&hat", 38, feature(kFeatureChat));
  item(menu_, "PShortcutsAdmin", "Remote &Admin", 39, feature(kFeatureRemoteAdmin));
  item(menu_, "PShortcutsRemote", "Remo&te Control", 40, feature(kFeatureRemoteControl));
  item(menu_, "PShortcutsAppShare", "App&Share", 41, feature(kFeatureAppShare));
  item(menu_, "PShortcutsVoice", "Voice Conference", 93, feature(kFeatureVoice));
  menu_->addSeparator();
  const auto edit = [this](const char* c) { return [this, c] { if (on_edit) on_edit(QString::fromLatin1(c)); }; };
  item(menu_, "PShortcutsCut", "&Cut", 33, edit("Cut"));
  item(menu_, "PShortcutsCopy", "&Copy", 34, edit("Copy"));
  item(menu_, "PShortcutsPaste", "&Paste", 35, edit("Paste"));
  menu_->addSeparator();
  item(menu_, "PShortcutsRename", "Rename", -1, edit("Rename"))->setShortcut(QKeySequence(Qt::Key_F2));
  item(menu_, "PShortcutsDelete", "Delete", 36, edit("Delete"))->setShortcut(QKeySequence(Qt::Key_Delete));
  menu_->addSeparator();
  item(menu_, "PShortcutsProp", "Properties", 80, [this] { Properties(); });
  // The keys are the tree's own (below); the menu only shows them.
  for (QAction* a : menu_->actions()) a->setShortcutContext(Qt::WidgetShortcut);
}

const ShortcutRow* TFShortcuts::Record(const QTreeWidgetItem* node) const {
  // The map is keyed by non-const pointers; the cast is used only for the lookup.
  const auto it = nodes_.find(const_cast<QTreeWidgetItem*>(node));
  return it == nodes_.end() ? nullptr : &it->second.row;
}

QTreeWidgetItem* TFShortcuts::SearchNID(const std::string& node_id) const {
  const auto it = nids_.find(node_id);
  return it == nids_.end() ? nullptr : it->second;
}

// A parent that is not found or is not a group is dropped, and the node then goes to the top
// level. An empty id gets a new one from `unique_id` when that is set. If the id is already in
// `nids_`, it now points at the new item, and FreeNode erases an entry only while it still points
// at the item being freed.
QTreeWidgetItem* TFShortcuts::AddNode(std::string node_id, const std::string& parent_id, int kind) {
  QTreeWidgetItem* parent = parent_id.empty() ? nullptr : SearchNID(parent_id);
  if (parent != nullptr && nodes_[parent].row.Tag != kShortcutGroup) parent = nullptr;
  if (node_id.empty() && parts_.unique_id) node_id = parts_.unique_id();
  auto* item = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree());
  item->setFlags(item->flags() | Qt::ItemIsEditable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled);
  item->setData(0, kShortcutNidRole, Q(node_id));
  Node& node = nodes_[item];
  node.row = ShortcutRow{};
  node.row.Tag = kind;
  node.row.NIDSelf = node_id;
  // A new user node is shown both online and offline and plays no sound until its properties
  // change.
  if (kind == kShortcutUser) {
    node.row.ShowOnline = true;
    node.row.ShowOffline = true;
    node.row.SoundOnlineNever = true;
    node.row.SoundOfflineNever = true;
  }
  nids_[node_id] = item;
  return item;
}

QTreeWidgetItem* TFShortcuts::AddGroupS(const std::string& node_id, const std::string& parent_id,
                                        const std::string& caption) {
  QTreeWidgetItem* item = nullptr;
  Guard("AddGroupS", [&] {
    item = AddNode(node_id, parent_id, kShortcutGroup);
    // A group's caption is kept as its Identity.
    nodes_[item].row.Identity = caption;
    item->setIcon(0, ImageListIcon(kShortcutGroupImage));
    item->setText(0, Q(caption));
  });
  return item;
}

QTreeWidgetItem* TFShortcuts::AddUserS(const std::string& node_id, const std::string& parent_id,
                                       const std::string& uid, const std::string& identity) {
  QTreeWidgetItem* item = nullptr;
  Guard("AddUserS", [&] {
    item = AddNode(node_id, parent_id, kShortcutUser);
    Node& node = nodes_[item];
    node.row.UID = uid;
    node.row.Identity = identity;
    // Core node numbers come from a counter and are never handed out twice by one pane.
    node.core = next_core_++;
    item->setIcon(0, ImageListIcon(0));
    TUser* user = parts_.status.AddUser(uid);
    // A user the core has just added with no status text shows "Offline".
    if (user != nullptr && user->StatusText.empty()) user->StatusText = "Offline";
    // Registered with the core first, so UpdateStatusS can build the caption from the new record.
    SyncCore(item);
    UpdateStatusS(uid);
  });
  return item;
}

void TFShortcuts::SyncCore(QTreeWidgetItem* item) {
  const auto it = nodes_.find(item);
  // Only user nodes are registered; this is called again after each change so the core holds the
  // current row under the node's id.
  if (it == nodes_.end() || it->second.row.Tag != kShortcutUser) return;
  if (TUser* user = parts_.status.AddUser(it->second.row.UID))
    AddUserNID(*user, it->second.row.NIDSelf, ShortcutNode{it->second.core, it->second.row}, parts_.log);
}

void TFShortcuts::Caption(QTreeWidgetItem* item) {
  const auto it = nodes_.find(item);
  if (it == nodes_.end()) return;
  const Node& node = it->second;
  // A group shows its Identity; the text is set only when it differs.
  if (node.row.Tag != kShortcutUser) {
    if (item->text(0) != Q(node.row.Identity)) item->setText(0, Q(node.row.Identity));
    return;
  }
  const QString caption = Q(parts_.tree.NodeCaption(node.core));
  // An empty core caption leaves the current text. The icon follows the user's status code, image
  // 0 when the user is unknown; `kImageRole` keeps the image number so the icon is replaced only
  // when it changes.
  if (!caption.isEmpty() && item->text(0) != caption) item->setText(0, caption);
  const TUser* user = parts_.status.SearchUser(node.row.UID);
  const int image = user != nullptr ? UserStatusImage(user->StatusCode) : 0;
  if (item->data(0, kImageRole).toInt() != image || item->icon(0).isNull()) {
    item->setData(0, kImageRole, image);
    item->setIcon(0, ImageListIcon(image));
  }
}

void TFShortcuts::UpdateStatusS(const std::string& uid) {
  Guard("UpdateStatusS", [&] {
    // An open editor is closed first, so its text is taken before captions are rewritten.
    EndEdit();
    TUser* user = parts_.status.SearchUser(uid);
    if (user == nullptr) return;
    for (auto& [item, node] : nodes_) {
      // Every user node with this UID is updated, since the same user may appear several times; an
      // unknown UID changes nothing.
      if (node.row.Tag != kShortcutUser || !SameText(node.row.UID, uid)) continue;
      parts_.status.cUserNodeCaption(node.core, *user, node.row.Identity);
      Caption(item);
    }
  });
}

// Stops the timer and marks the pane, so neither the timer nor the destructor touches the core
// afterwards.
void TFShortcuts::Detach() {
  detached_ = true;
  refresh_->stop();
}

void TFShortcuts::RefreshCaptions() {
  if (editing_ || detached_) return;
  for (auto& [item, node] : nodes_) Caption(item);
}

void TFShortcuts::EndEdit() {
  // Commit then close: the commit reaches setModelData, which queues EditFinished with the text
  // before the editor goes.
  if (!editing_) return;
  QWidget* editor = tree()->indexWidget(tree()->currentIndex());
  if (editor == nullptr) return;
  QAbstractItemDelegate* delegate = tree()->itemDelegate();
  emit delegate->commitData(editor);
  emit delegate->closeEditor(editor, QAbstractItemDelegate::NoHint);
}

void TFShortcuts::EditFinished(QTreeWidgetItem* item, const QString& text) {
  Guard("TFShortcuts.TShortcutsEdited", [&] {
    const auto it = nodes_.find(item);
    if (it == nodes_.end()) return;
    ShortcutRow& row = it->second.row;
    // Text that is only blanks counts as empty, while any other text is kept as typed, surrounding
    // spaces included. Empty text gives a group the new-group name and gives a user its identity
    // from the core, or its previous Identity when the core does not know the user.
    std::string identity = text.trimmed().isEmpty() ? std::string() : text.toStdString();
    if (identity.empty()) {
      if (row.Tag == kShortcutGroup) {
        identity = kNewPersonalGroup;
      } else {
        const TUser* user = parts_.status.SearchUser(row.UID);
        identity = user != nullptr ? user->Identity : row.Identity;
      }
    }
    row.Identity = identity;
    SyncCore(item);
    SaveShortcuts();
    if (row.Tag == kShortcutUser) {
      UpdateStatusS(row.UID);
    } else {
      Caption(item);
    }
  });
}

// Pre-order walk, so each group's row comes before its children. NIDParent is taken from where the
// node now sits in the tree, so moves are saved without touching the records.
void TFShortcuts::CollectRows(QTreeWidgetItem* item, std::vector<ShortcutRow>& rows) const {
  const auto it = nodes_.find(item);
  if (it == nodes_.end()) return;
  ShortcutRow row = it->second.row;
  const QTreeWidgetItem* parent = item->parent();
  const ShortcutRow* parent_row = parent != nullptr ? Record(parent) : nullptr;
  row.NIDParent = parent_row != nullptr && parent_row->Tag == kShortcutGroup ? parent_row->NIDSelf : std::string();
  rows.push_back(std::move(row));
  // Only groups are walked into.
  if (it->second.row.Tag != kShortcutGroup) return;
  for (int i = 0; i < item->childCount(); ++i) CollectRows(item->child(i), rows);
}

void TFShortcuts::SaveShortcuts() {
  Guard("RecurseGroup", [&] {
    std::vector<ShortcutRow> rows;
    for (int i = 0; i < tree()->topLevelItemCount(); ++i) CollectRows(tree()->topLevelItem(i), rows);
    // A failed save is thrown inside the guard rather than returned.
    if (!parts_.table.SaveTDShortcut(parts_.path(), rows)) throw std::runtime_error("MyShortcuts was not saved");
  });
}

void TFShortcuts::FreeNode(QTreeWidgetItem* item) {
  // Children are freed first, from the last one back, before their parent's entry goes.
  for (int i = item->childCount() - 1; i >= 0; --i) FreeNode(item->child(i));
  const auto it = nodes_.find(item);
  if (it == nodes_.end()) return;
  // Copied before erase, because the fields are needed afterwards.
  const Node node = it->second;
  nodes_.erase(it);
  if (const auto nid = nids_.find(node.row.NIDSelf); nid != nids_.end() && nid->second == item) nids_.erase(nid);
  if (node.row.Tag == kShortcutUser) {
    // While `closing` reports the program is closing, the core's user record is left alone, but
    // the core tree node is still freed.
    const bool closing = parts_.closing && parts_.closing();
    if (!closing) {
      if (TUser* user = parts_.status.SearchUser(node.row.UID)) DeleteUserNID(*user, node.row.NIDSelf, parts_.log);
    }
    parts_.tree.FreeNode(node.core);
  }
}

void TFShortcuts::RefreshTDShortcuts() {
  Guard("RefreshTDShortcuts", [&] {
    // Each top-level item is unregistered before it is deleted, so neither map holds a pointer to
    // a freed item.
    while (tree()->topLevelItemCount() > 0) {
      QTreeWidgetItem* item = tree()->topLevelItem(0);
      FreeNode(item);
      delete item;
    }
    const auto rows = parts_.table.LoadTDShortcut(parts_.path());
    // With no rows loaded the tree stays empty.
    if (!rows) return;
    for (const ShortcutRow& row : *rows) {
      // A row whose parent has not been added yet lands at the top level, so the rows are expected
      // in the order CollectRows writes them; rows of any other Tag are skipped.
      QTreeWidgetItem* item = row.Tag == kShortcutUser ? AddUserS(row.NIDSelf, row.NIDParent, row.UID, row.Identity)
                              : row.Tag == kShortcutGroup ? AddGroupS(row.NIDSelf, row.NIDParent, row.Identity)
                                                          : nullptr;
      if (item == nullptr) continue;
      // The row's settings overwrite the new record's; the ids stay as the node took them.
      ShortcutRow& kept = nodes_[item].row;
      kept = row;
      // The id the node really took, which is a fresh one when the row had none.
      kept.NIDSelf = item->data(0, kShortcutNidRole).toString().toStdString();
      // The parent id is kept only when the node was actually placed under a parent.
      kept.NIDParent = item->parent() != nullptr ? row.NIDParent : std::string();
      SyncCore(item);
      if (kept.Tag == kShortcutUser) UpdateStatusS(kept.UID);
    }
  });
}

void TFShortcuts::AddObjectsToShort(const ObjectList& list) {
  Guard("AddObjectsToShort", [&] {
    // UIDs the core does not know are skipped; a user already in the pane gets one more node.
    for (const Recipient& entry : list) {
      for (const std::string& uid : entry.objects) {
        const TUser* user = parts_.status.SearchUser(uid);
        if (user == nullptr) continue;
        const std::string name = user->Identity;
        AddUserS({}, {}, uid, name);
      }
    }
  });
}

void TFShortcuts::CollectUsers(const QTreeWidgetItem* item, ObjectList& list) const {
  const ShortcutRow* row = Record(item);
  if (row == nullptr) return;
  // A user adds itself; a group adds every user below it.
  if (row->Tag == kShortcutUser) {
    ObjectsAddObject(list, row->Identity, row->UID);
    return;
  }
  for (int i = 0; i < item->childCount(); ++i) CollectUsers(item->child(i), list);
}

ObjectList TFShortcuts::CreateObjectListSelectedS() const {
  ObjectList list;
  for (const QTreeWidgetItem* item : tree()->selectedItems()) CollectUsers(item, list);
  return list;
}

// Stops once `limit` users are found: with limit 2, a group of five users gives 2.
int TFShortcuts::CountUsers(const QTreeWidgetItem* item, int limit) const {
  const ShortcutRow* row = Record(item);
  if (row == nullptr) return 0;
  if (row->Tag == kShortcutUser) return 1;
  int count = 0;
  for (int i = 0; i < item->childCount() && count < limit; ++i) count += CountUsers(item->child(i), limit - count);
  return count;
}

bool TFShortcuts::cIsMultipleS() const {
  int count = 0;
  for (const QTreeWidgetItem* item : tree()->selectedItems()) {
    // Each item is asked only for the users still missing, so the walk stops at two: one user plus
    // a group holding one user is already multiple.
    count += CountUsers(item, 2 - count);
    if (count >= 2) return true;
  }
  return false;
}

void TFShortcuts::DeleteSelected() {
  if (editing_) return;
  Guard("TFShortcuts.DeleteSelected", [&] {
    // A node below another selected one goes with it.
    QList<QTreeWidgetItem*> chosen;
    for (QTreeWidgetItem* item : tree()->selectedItems()) {
      bool inside = false;
      for (QTreeWidgetItem* p = item->parent(); p != nullptr && !inside; p = p->parent()) inside = p->isSelected();
      if (!inside) chosen.push_back(item);
    }
    for (QTreeWidgetItem* item : chosen) {
      FreeNode(item);
      delete item;
    }
    SaveShortcuts();
  });
}

void TFShortcuts::ExecuteFeatureS() {
  Guard("ExecuteFeatureS", [&] {
    const QList<QTreeWidgetItem*> selected = tree()->selectedItems();
    if (selected.isEmpty() || !on_feature) return;
    const ShortcutRow* row = Record(selected.first());
    if (row == nullptr) return;
    // A user runs its own default feature; a group runs Message.
    on_feature(row->Tag == kShortcutUser ? StringToFeature(row->Default) : kFeatureMessage);
  });
}

void TFShortcuts::NewPersonalGroup() {
  Guard("PShortcutsAddGroupClick", [&] {
    const QList<QTreeWidgetItem*> selected = tree()->selectedItems();
    const ShortcutRow* first = selected.isEmpty() ? nullptr : Record(selected.first());
    // The new group goes under the first selected node when that node is a group, else at the top
    // level.
    const std::string parent = first != nullptr && first->Tag == kShortcutGroup ? first->NIDSelf : std::string();
    QTreeWidgetItem* item = AddGroupS({}, parent, kNewPersonalGroup);
    if (item != nullptr && item->parent() != nullptr) item->parent()->setExpanded(true);
    SaveShortcuts();
  });
}

void TFShortcuts::AddUsers() {
  Guard("PShortcutsAddUsersClick", [&] {
    if (!pick_users) return;
    // The choice may come after this call has returned; an empty choice adds nothing and saves
    // nothing.
    pick_users([this](const ObjectList& chosen) {
      if (chosen.empty()) return;
      Guard("PShortcutsAddUsersClick", [&] {
        AddObjectsToShort(chosen);
        SaveShortcuts();
      });
    });
  });
}

void TFShortcuts::Properties() {
  Guard("PShortcutsPropClick", [&] {
    const QList<QTreeWidgetItem*> selected = tree()->selectedItems();
    if (selected.isEmpty()) return;
    const auto first = nodes_.find(selected.first());
    if (first == nodes_.end()) return;
    // The answers come after the click: each node is looked up again by its own id then.
    const auto item_of = [this](const std::string& nid) -> QTreeWidgetItem* {
      const auto found = nids_.find(nid);
      return found != nids_.end() && nodes_.contains(found->second) ? found->second : nullptr;
    };
    if (first->second.row.Tag == kShortcutGroup) {
      // The current item is renamed when it has a record, else the first selected one.
      QTreeWidgetItem* focused = tree()->currentItem() != nullptr && Record(tree()->currentItem()) != nullptr
                                     ? tree()->currentItem()
                                     : selected.first();
      const std::string nid = nodes_[focused].row.NIDSelf;
      parts_.windows.TFEditExecute(this, "Rename Group", "Group", "Specify a new name for your personal group.",
                                   nodes_[focused].row.Identity, [this, nid, item_of](const std::string& name) {
                                     Guard("PShortcutsPropClick", [&] {
                                       QTreeWidgetItem* group = item_of(nid);
                                       if (group == nullptr) return;
                                       nodes_[group].row.Identity = name;
                                       group->setText(0, Q(name));
                                       SaveShortcuts();
                                     });
                                   });
      return;
    }
    // The dialog starts from the first selected row; groups in the selection are skipped when
    // applying.
    const bool single = selected.size() == 1;
    std::vector<std::string> nids;
    for (QTreeWidgetItem* item : selected) {
      if (const auto it = nodes_.find(item); it != nodes_.end()) nids.push_back(it->second.row.NIDSelf);
    }
    const auto apply = [this, nids, single, item_of](const TFShortProp& dialog) {
      Guard("PShortcutsPropClick", [&] {
        std::vector<std::string> uids;
        for (const std::string& nid : nids) {
          QTreeWidgetItem* item = item_of(nid);
          if (item == nullptr || nodes_[item].row.Tag != kShortcutUser) continue;
          dialog.Store(nodes_[item].row, single);
          SyncCore(item);
          uids.push_back(nodes_[item].row.UID);
        }
        SaveShortcuts();
        for (const std::string& uid : uids) UpdateStatusS(uid);
      });
    };
    // With `run_properties` set, the dialog lives on the stack and is applied only when the call
    // returns true.
    if (run_properties) {
      TFShortProp dialog(parts_.play, store_, this);
      dialog.Load(first->second.row, single);
      if (run_properties(dialog)) apply(dialog);
      return;
    }
    // The dialog is this pane's window's own, and goes with it.
    auto* dialog = new TFShortProp(parts_.play, store_);
    dialog->Load(first->second.row, single);
    OpenPrompt(this, dialog, [dialog, apply](QDialog&) {
      if (dialog->result() == QDialog::Accepted) apply(*dialog);
    });
  });
}

// Only nodes with a record can be renamed.
void TFShortcuts::Rename() {
  QTreeWidgetItem* item = tree()->currentItem();
  if (item == nullptr || Record(item) == nullptr) return;
  tree()->editItem(item, 0);
}

// With no target a node goes to the end of the top level; on a group it becomes the group's last
// child; on a user it goes just before that user, under the same parent.
void TFShortcuts::MoveSelectedTo(QTreeWidgetItem* target) {
  Guard("TFShortcuts.TShortcutsDragDrop", [&] {
    QList<QTreeWidgetItem*> moving;
    for (QTreeWidgetItem* item : tree()->selectedItems()) {
      bool inside = false;
      for (QTreeWidgetItem* p = item->parent(); p != nullptr && !inside; p = p->parent()) inside = p->isSelected();
      // A group never moves into itself.
      for (QTreeWidgetItem* p = target; p != nullptr && !inside; p = p->parent()) inside = p == item;
      if (!inside) moving.push_back(item);
    }
    const ShortcutRow* target_row = Record(target);
    for (QTreeWidgetItem* item : moving) {
      QTreeWidgetItem* parent = item->parent();
      QTreeWidgetItem* taken = parent != nullptr ? parent->takeChild(parent->indexOfChild(item))
                                                 : tree()->takeTopLevelItem(tree()->indexOfTopLevelItem(item));
      if (target_row == nullptr) {
        tree()->addTopLevelItem(taken);
      } else if (target_row->Tag == kShortcutGroup) {
        target->addChild(taken);
        target->setExpanded(true);
      } else if (QTreeWidgetItem* holder = target->parent()) {
        holder->insertChild(holder->indexOfChild(target), taken);
      } else {
        tree()->insertTopLevelItem(tree()->indexOfTopLevelItem(target), taken);
      }
      // The moved nodes are selected again, so they stay the selection after the move.
      taken->setSelected(true);
    }
    SaveShortcuts();
  });
}

// The tree's own drag handling is replaced: drags are accepted as moves, and a drop is carried out
// here by MoveSelectedTo.
bool TFShortcuts::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tree()->viewport()) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
      auto* drag = static_cast<QDropEvent*>(event);
      // Only this tree's own nodes are dropped here.
      if (drag->source() != tree()) {
        drag->ignore();
        return true;
      }
      drag->setDropAction(Qt::MoveAction);
      drag->accept();
      return true;
    }
    if (event->type() == QEvent::Drop) {
      auto* drop = static_cast<QDropEvent*>(event);
      if (drop->source() != tree()) return true;
      MoveSelectedTo(tree()->itemAt(drop->position().toPoint()));
      drop->setDropAction(Qt::CopyAction);  // the tree must not remove what was moved
      drop->accept();
      return true;
    }
  }
  // The keys are handled here only while no editor is open, so they reach the editor during a
  // rename.
  if (watched == tree() && event->type() == QEvent::KeyPress && !editing_) {
    auto* key = static_cast<QKeyEvent*>(event);
    const auto edit = [this](const char* c) { if (on_edit) on_edit(QString::fromLatin1(c)); };
    // Delete only without modifiers; Return and Enter run the feature whatever the modifiers.
    if (key->key() == Qt::Key_Delete && key->modifiers() == Qt::NoModifier) {
      DeleteSelected();
      return true;
    }
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      ExecuteFeatureS();
      return true;
    }
    if (key->key() == Qt::Key_F2) {
      Rename();
      return true;
    }
    if (key->matches(QKeySequence::Copy)) { edit("Copy"); return true; }
    if (key->matches(QKeySequence::Cut)) { edit("Cut"); return true; }
    if (key->matches(QKeySequence::Paste)) { edit("Paste"); return true; }
  }
  return QWidget::eventFilter(watched, event);
}

void TFShortcuts::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (directory_font) {
    // The options keep a font with its colour ("Verdana,8,...;#800000").
    if (const std::optional<FontChoice> choice = ParseFontText(directory_font().toStdString()))
      tree()->setFont(choice->font);
  }
  // Captions are brought up to date as soon as the pane shows.
  RefreshCaptions();
}

}  // namespace tavrel::client::windows
