/*
 * Puts the three history folders on QTreeWidget lists and serves the HistoryPanes interface over
 * them. QtHistoryPanes hands out RowId numbers and keeps each one's item in rows_. The row's id,
 * times and icon index are stored as data roles on column 0: Fill writes them and Row reads them
 * back. HistoryItem sorts the date columns by those stored times rather than by the shown text,
 * and every other column by HistorySortText. TFHistoryPane turns Delete, F2 and Enter into
 * callbacks to the core, and column layouts go to and come from the settings store under each
 * pane's form name.
 */
#include "client/windows/history_pane.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>

#include "client/core/date_text.h"
#include "client/core/form_storage.h"
#include "client/windows/image_list.h"
#include "platform/qt_text.h"

namespace tavrel::client::windows {
namespace {

// All four roles live on column 0 of an item, whatever column the value shows in, so Row and the
// sort read them from there.
constexpr int kRowRole = Qt::UserRole + 20;       // the row id
constexpr int kSentRole = Qt::UserRole + 21;      // sent date-time
constexpr int kReceivedRole = Qt::UserRole + 22;  // received date-time, when any
constexpr int kIconRole = Qt::UserRole + 23;

struct PaneLook {
  const char* form;
  const char* header;
  QStringList columns;
};

// Any folder number other than Sent and Deleted gets the Inbox look, unknown ones included. Sent
// has no Received column, so its list has three columns and the others four.
PaneLook LookOf(int folder) {
  switch (folder) {
    case kFolderSent: return {"FSent", "  Sent", {"To:", "Subject:", "Sent:"}};
    case kFolderDeleted: return {"FDeleted", "  Deleted Items", {"From:", "Subject:", "Sent:", "Received:"}};
    default: return {"FInbox", "  Inbox", {"From:", "Subject:", "Sent:", "Received:"}};
  }
}

// A row of a pane, ordered as the panes sort: date columns by their times, others by text.
class HistoryItem final : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  // Compares on the list's current sort column, or on column 0 when the item is in no list.
  // Columns 2 and 3 compare the stored times, so a time of 2.5 sorts before 10.0 whatever order
  // their shown date texts would take.
  bool operator<(const QTreeWidgetItem& other) const override {
    const int column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    if (column == 2 || column == 3) {
      const int role = column == 2 ? kSentRole : kReceivedRole;
      return data(0, role).toDouble() < other.data(0, role).toDouble();
    }
    // Other columns compare the HistorySortText forms, so letter case and one leading "RE:" or
    // "FW:" do not move a row.
    return HistorySortText(S(text(column))) < HistorySortText(S(other.text(column)));
  }
};

// The subject takes the room the other columns leave, not the last column (often empty).
void FitSubjectColumn(QTreeWidget& list) {
  list.header()->setStretchLastSection(false);
  list.header()->setSectionResizeMode(1, QHeaderView::Stretch);
}

// Column 3 and the received role are written only outside the Sent pane. A row without a received
// time shows an empty cell and stores 0, which sorts it before any real time.
void Fill(QTreeWidgetItem& item, const HistoryRow& row, int folder) {
  item.setText(0, Q(row.name));
  item.setText(1, Q(row.subject));
  item.setText(2, LocaleDateTimeText(row.sent));
  item.setData(0, kSentRole, row.sent);
  if (folder != kFolderSent) {
    item.setText(3, row.received ? LocaleDateTimeText(*row.received) : QString());
    item.setData(0, kReceivedRole, row.received ? *row.received : 0.0);
  }
  item.setData(0, kIconRole, row.icon);
  item.setIcon(0, ImageListIcon(row.icon));
}

}  // namespace

// Only one prefix is dropped and only ASCII letters change case. Example: "Re:  Lunch" becomes
// "RE:  LUNCH", the rest "  LUNCH" is trimmed to "LUNCH", and "LUNCH " is returned. That sorts
// after "LUNCH" and, since a blank is below any letter, before "LUNCHES". A bare "RE:" gives a
// single blank.
std::string HistorySortText(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper.starts_with("RE:") || upper.starts_with("FW:")) {
    std::string rest = upper.substr(3);
    const auto first = rest.find_first_not_of(" \t\r\n");
    const auto last = rest.find_last_not_of(" \t\r\n");
    rest = first == std::string::npos ? std::string() : rest.substr(first, last - first + 1);
    return rest + " ";
  }
  return upper;
}

TFHistoryPane::TFHistoryPane(int folder, QWidget* parent) : QWidget(parent), folder_(folder) {
  const PaneLook look = LookOf(folder);
  setObjectName(QString::fromLatin1(look.form));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  header_ = new QLabel(QString::fromLatin1(look.header), this);
  header_->setObjectName(QStringLiteral("PTop"));
  header_->setAutoFillBackground(true);
  header_->setStyleSheet(QStringLiteral("QLabel { background: grey; color: white; font-weight: bold; padding: 3px; }"));
  layout->addWidget(header_);
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("TList"));
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setHeaderLabels(look.columns);
  list_->setAccessibleName(QString::fromLatin1(look.header).trimmed());
  // Room for a whole date in the date columns until the user's own layout comes back.
  const int date_width = list_->fontMetrics().horizontalAdvance(LocaleDateTimeText(46017.95)) + 24;  // 26 December, 22:48
  list_->setColumnWidth(0, 150);
  list_->setColumnWidth(1, 220);
  list_->setColumnWidth(2, date_width);
  if (look.columns.size() > 3) list_->setColumnWidth(3, date_width);
  list_->header()->setSectionsMovable(true);
  FitSubjectColumn(*list_);
  list_->setSortingEnabled(true);
  // Before any saved layout comes back, Inbox and Deleted open with the newest received first
  // (column 3) and Sent with the newest sent first (column 2).
  if (folder == kFolderInbox) list_->sortByColumn(3, Qt::DescendingOrder);
  else list_->sortByColumn(folder == kFolderSent ? 2 : 3, Qt::DescendingOrder);
  // The pane filters its own list's keys; see eventFilter.
  list_->installEventFilter(this);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (item != nullptr && on_open) on_open(item->data(0, kRowRole).toUInt());
  });
  layout->addWidget(list_);
}

bool TFHistoryPane::eventFilter(QObject* watched, QEvent* event) {
  // Delete, F2, Return and Enter are consumed whether or not a row is selected or a callback is
  // set, so the list never handles them itself. Delete and F2 need a selection; Enter needs only a
  // current item. Other keys and events reach the list as usual.
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool selected = !list_->selectedItems().isEmpty();
    if (key->key() == Qt::Key_Delete) {
      if (selected && on_delete) on_delete(folder_);
      return true;
    }
    if (key->key() == Qt::Key_F2) {
      if (selected && on_rename) on_rename(folder_);
      return true;
    }
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      if (QTreeWidgetItem* item = list_->currentItem(); item != nullptr && on_open)
        on_open(item->data(0, kRowRole).toUInt());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

QtHistoryPanes::QtHistoryPanes(HistoryPanes& below, platform::SettingsStore& store) : below_(below), store_(store) {
  // The panes are made without a parent, and the main window may adopt them later.
  for (int folder : {kFolderInbox, kFolderSent, kFolderDeleted}) panes_[folder] = new TFHistoryPane(folder);
}

QtHistoryPanes::~QtHistoryPanes() {
  // A pane that has a parent belongs to that parent. QPointer goes null when a pane is destroyed
  // elsewhere, so only panes that are alive and still unparented are deleted here.
  for (auto& [folder, pane] : panes_) {
    if (pane && pane->parent() == nullptr) delete pane.data();
  }
}

TFHistoryPane* QtHistoryPanes::pane(int folder) const {
  const auto it = panes_.find(folder);
  return it == panes_.end() ? nullptr : it->second.data();
}

QTreeWidgetItem* QtHistoryPanes::Item(RowId row) const {
  const auto it = rows_.find(row);
  return it == rows_.end() ? nullptr : it->second;
}

RowId QtHistoryPanes::AddRow(int folder, const HistoryRow& row) {
  TFHistoryPane* target = pane(folder);
  // Ids start at 1 and only grow, so 0 is never a real row and tells the caller there is no such
  // folder.
  if (target == nullptr) return 0;
  const RowId id = next_++;
  auto* item = new HistoryItem();
  item->setData(0, kRowRole, id);
  Fill(*item, row, folder);
  // With sorting on, the list places the new item at its sorted position.
  target->list()->addTopLevelItem(item);  // the list owns it
  rows_[id] = item;
  return id;
}

void QtHistoryPanes::SetRow(RowId row, const HistoryRow& values) {
  if (QTreeWidgetItem* item = Item(row)) {
    // The list's parent widget is its pane, and the pane's folder decides whether Fill writes the
    // Received column.
    const auto* owner = qobject_cast<TFHistoryPane*>(item->treeWidget()->parentWidget());
    Fill(*item, values, owner != nullptr ? owner->folder() : kFolderInbox);
  }
}

std::optional<HistoryRow> QtHistoryPanes::Row(RowId row) {
  const QTreeWidgetItem* item = Item(row);
  if (item == nullptr) return std::nullopt;
  HistoryRow values;
  values.name = S(item->text(0));
  values.subject = S(item->text(1));
  values.sent = item->data(0, kSentRole).toDouble();
  // In the Sent pane the received role is never written, so those rows come back with no received
  // time. In the other panes it is always written, as 0 when the row had none.
  if (item->data(0, kReceivedRole).isValid()) values.received = item->data(0, kReceivedRole).toDouble();
  values.icon = item->data(0, kIconRole).toInt();
  return values;
}

void QtHistoryPanes::FreeRow(RowId row) {
  const auto it = rows_.find(row);
  if (it == rows_.end()) return;
  delete it->second;  // leaves its list
  // The id is not handed out again, since next_ only grows.
  rows_.erase(it);
}

// The ids come in the list's current row order, which follows the sort while sorting is on.
std::vector<RowId> QtHistoryPanes::Rows(int folder) {
  std::vector<RowId> rows;
  if (TFHistoryPane* target = pane(folder)) {
    QTreeWidget* list = target->list();
    for (int i = 0; i < list->topLevelItemCount(); ++i) rows.push_back(list->topLevelItem(i)->data(0, kRowRole).toUInt());
  }
  return rows;
}

std::vector<RowId> QtHistoryPanes::SelectedRows(int folder) {
  std::vector<RowId> rows;
  if (TFHistoryPane* target = pane(folder)) {
    QTreeWidget* list = target->list();
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      if (list->topLevelItem(i)->isSelected()) rows.push_back(list->topLevelItem(i)->data(0, kRowRole).toUInt());
    }
  }
  return rows;
}

// previous and next are the rows shown directly above and below the row. found stays false when
// the folder or the row is unknown, or when the row sits in another folder's list.
RowNeighbours QtHistoryPanes::Neighbours(int folder, RowId row) {
  RowNeighbours around;
  TFHistoryPane* target = pane(folder);
  QTreeWidgetItem* item = Item(row);
  if (target == nullptr || item == nullptr) return around;
  QTreeWidget* list = target->list();
  const int at = list->indexOfTopLevelItem(item);
  if (at < 0) return around;
  around.found = true;
  if (at > 0) around.previous = list->topLevelItem(at - 1)->data(0, kRowRole).toUInt();
  if (at + 1 < list->topLevelItemCount()) around.next = list->topLevelItem(at + 1)->data(0, kRowRole).toUInt();
  return around;
}

void QtHistoryPanes::ClearSelection(int folder) {
  if (TFHistoryPane* target = pane(folder)) target->list()->clearSelection();
}

// Adds the row to the selection rather than replacing it, makes it current and scrolls it into
// view.
void QtHistoryPanes::SelectRow(RowId row) {
  if (QTreeWidgetItem* item = Item(row)) {
    item->treeWidget()->setCurrentItem(item, 0, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    item->treeWidget()->scrollToItem(item);
  }
}

void QtHistoryPanes::BeginUpdate() {
  // Calls nest. Only the first BeginUpdate stops painting, and only the matching last EndUpdate
  // restores it; an EndUpdate with no open Begin does nothing.
  if (update_depth_++ == 0) {
    for (auto& [folder, target] : panes_) if (target) target->list()->setUpdatesEnabled(false);
  }
}

void QtHistoryPanes::EndUpdate() {
  if (update_depth_ > 0 && --update_depth_ == 0) {
    for (auto& [folder, target] : panes_) if (target) target->list()->setUpdatesEnabled(true);
  }
}

// While sorting is off, added and changed rows stay where they land until ResumeSorting.
void QtHistoryPanes::SuspendSorting() {
  for (auto& [folder, target] : panes_) if (target) target->list()->setSortingEnabled(false);
}

void QtHistoryPanes::ResumeSorting() {
  for (auto& [folder, target] : panes_) {
    if (!target) continue;
    // A list that kept sorting on is in order: it places what is added or changed itself, and
    // sorting it whole again after every batch of messages filed cost more than the filing.
    if (target->list()->isSortingEnabled()) continue;
    QHeaderView* header = target->list()->header();
    target->list()->setSortingEnabled(true);
    // Sorts again on the column and order the header still shows, so the user's choice survives
    // the pause.
    target->list()->sortByColumn(header->sortIndicatorSection(), header->sortIndicatorOrder());
  }
}

void QtHistoryPanes::RestoreColumns(int folder) {
  TFHistoryPane* target = pane(folder);
  if (target == nullptr) return;
  // With nothing stored, the list keeps the widths and sort set up by the constructor.
  if (const auto state = store_.ReadBinary(FormKey(LookOf(folder).form), "Columns")) {
    target->list()->header()->restoreState(
        QByteArray(state->data(), static_cast<qsizetype>(state->size())));
    FitSubjectColumn(*target->list());  // layouts saved earlier stretched the last column
  }
}

// Writes every live pane, whether or not its layout was ever restored.
void QtHistoryPanes::SaveColumns() {
  for (auto& [folder, target] : panes_) {
    if (!target) continue;
    const QByteArray state = target->list()->header()->saveState();
    store_.WriteBinary(FormKey(LookOf(folder).form), "Columns",
                       ByteView(state.constData(), static_cast<std::size_t>(state.size())));
  }
}

// The core's own pane set gets the caption first; the side bar gets it only once a sink is set.
void QtHistoryPanes::SetInboxCaption(std::string_view caption) {
  below_.SetInboxCaption(caption);
  if (inbox_caption_) inbox_caption_(Q(caption));
}

}  // namespace tavrel::client::windows
