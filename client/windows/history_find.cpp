/*
 * Builds the Find window for the message history: a search panel with Search and Advanced tabs
 * plus Find, Stop and New Search buttons, and a result list that stays hidden until a search runs.
 * cSearch reads the history table one row per step, filters by folder and date range, and matches
 * the upper-cased words against the subject and, unless subject-only is set, the message text.
 * Between rows it yields to the event loop, so Stop, closing and the on_row callback all act while
 * a search runs. KeepPlacement ties the window to a settings store, and closeEvent later writes
 * back the window's placement and column layout.
 */
#include "client/windows/history_find.h"

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>
#include <limits>

#include "client/core/date_text.h"
#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/core/history_panes.h"
#include "client/windows/form_placement.h"
#include "client/windows/image_list.h"
#include "protocol/body_text.h"
#include "protocol/record_codec.h"

namespace tavrel::client::windows {
namespace {

// Column 0 of each result row carries the message ID, which on_open receives, and the raw sent and
// logged times, which ResultItem sorts by.
constexpr int kIdRole = Qt::UserRole + 40;
constexpr int kSentRole = Qt::UserRole + 41;
constexpr int kLoggedRole = Qt::UserRole + 42;

// The search words and each subject or message text both pass through this, so matching ignores
// the case of whatever bytes std::toupper maps.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The result list's order: times for the date columns, plain bytes otherwise.
class ResultItem final : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  // Sorting by the two date columns compares the stored times, not the locale text; the other
  // columns compare UTF-8 bytes, so "Zed" sorts before "adam" (0x5A < 0x61).
  bool operator<(const QTreeWidgetItem& other) const override {
    const int column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    if (column == 2) return data(0, kSentRole).toDouble() < other.data(0, kSentRole).toDouble();
    if (column == 3) return data(0, kLoggedRole).toDouble() < other.data(0, kLoggedRole).toDouble();
    return text(column).toUtf8() < other.text(column).toUtf8();
  }
};

// The date-time day number of a calendar day.
double DayOf(const QDate& date) { return static_cast<double>(QDate(1899, 12, 30).daysTo(date)); }

}  // namespace

// `folder` picks the radio button checked at start; any value other than the Inbox, Sent or
// Deleted constants checks All folders.
TFFind::TFFind(PersonalTables& tables, std::string table_path, int folder, LogWriter& log, QWidget* parent)
    : QWidget(parent, Qt::Window), tables_(tables), path_(std::move(table_path)), log_(log) {
  setObjectName(QStringLiteral("FFind"));
  setWindowTitle(QStringLiteral("Find"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowIcon(ProgramIcon());
  auto* layout = new QVBoxLayout(this);

  search_panel_ = new QWidget(this);
  auto* top = new QHBoxLayout(search_panel_);
  top->setContentsMargins(0, 0, 0, 0);
  pages_ = new QTabWidget(search_panel_);
  auto* page = new QWidget(pages_);
  auto* grid = new QGridLayout(page);
  auto* label = new QLabel(QStringLiteral("Search for the word(s):"), page);
  search_ = new QLineEdit(page);
  search_->setObjectName(QStringLiteral("ESearch"));
  label->setBuddy(search_);
  grid->addWidget(label, 0, 0);
  grid->addWidget(search_, 1, 0, 1, 4);
  grid->addWidget(new QLabel(QStringLiteral("Search within:"), page), 2, 0);
  all_ = new QRadioButton(QStringLiteral("All folders"), page);
  all_->setObjectName(QStringLiteral("RAll"));
  inbox_ = new QRadioButton(QStringLiteral("Inbox"), page);
  inbox_->setObjectName(QStringLiteral("RInbox"));
  sent_ = new QRadioButton(QStringLiteral("Sent"), page);
  sent_->setObjectName(QStringLiteral("RSent"));
  deleted_ = new QRadioButton(QStringLiteral("Deleted"), page);
  deleted_->setObjectName(QStringLiteral("RDeleted"));
  grid->addWidget(all_, 3, 0);
  grid->addWidget(inbox_, 3, 1);
  grid->addWidget(sent_, 3, 2);
  grid->addWidget(deleted_, 3, 3);
  pages_->addTab(page, QStringLiteral("Search"));

  auto* advanced = new QWidget(pages_);
  auto* agrid = new QGridLayout(advanced);
  date_ = new QCheckBox(QStringLiteral("Search within the following date range:"), advanced);
  date_->setObjectName(QStringLiteral("CDate"));
  agrid->addWidget(date_, 0, 0, 1, 4);
  from_ = new QDateEdit(advanced);
  from_->setObjectName(QStringLiteral("DFrom"));
  to_ = new QDateEdit(advanced);
  to_->setObjectName(QStringLiteral("DTo"));
  for (QDateEdit* d : {from_, to_}) {
    d->setDisplayFormat(LocaleDateFormat());
    d->setCalendarPopup(true);
    d->setDate(QDate::currentDate());
  }
  auto* from_label = new QLabel(QStringLiteral("From:"), advanced);
  from_label->setBuddy(from_);
  agrid->addWidget(from_label, 1, 0);
  agrid->addWidget(from_, 1, 1);
  auto* to_label = new QLabel(QStringLiteral("To:"), advanced);
  to_label->setBuddy(to_);
  agrid->addWidget(to_label, 1, 2);
  agrid->addWidget(to_, 1, 3);
  subject_only_ = new QCheckBox(QStringLiteral("Search subject only"), advanced);
  subject_only_->setObjectName(QStringLiteral("CSubject"));
  agrid->addWidget(subject_only_, 2, 0, 1, 4);
  pages_->addTab(advanced, QStringLiteral("Advanced"));
  top->addWidget(pages_, 1);

  auto* buttons = new QVBoxLayout();
  find_ = new QPushButton(QStringLiteral("Find &Now"), search_panel_);
  find_->setObjectName(QStringLiteral("BFind"));
  stop_button_ = new QPushButton(QStringLiteral("Sto&p"), search_panel_);
  stop_button_->setObjectName(QStringLiteral("BStop"));
  new_ = new QPushButton(QStringLiteral("New &Search"), search_panel_);
  new_->setObjectName(QStringLiteral("BNew"));
  buttons->addWidget(find_);
  buttons->addWidget(stop_button_);
  buttons->addWidget(new_);
  animation_ = new QProgressBar(search_panel_);
  animation_->setObjectName(QStringLiteral("Animate"));
  animation_->setAccessibleName(QStringLiteral("Searching"));
  animation_->setTextVisible(false);
  // A range of 0..1 draws a still, empty bar; StartAnimation sets 0..0 to make it move.
  animation_->setRange(0, 1);
  animation_->setMaximumHeight(12);
  animation_->setMaximumWidth(find_->sizeHint().width());
  // Seen only while a search runs; its place stays so that nothing moves.
  QSizePolicy keep = animation_->sizePolicy();
  // With its size kept while hidden, the bar still holds its place in the button column, so
  // showing it shifts no button.
  keep.setRetainSizeWhenHidden(true);
  animation_->setSizePolicy(keep);
  animation_->hide();
  buttons->addWidget(animation_);
  buttons->addStretch(1);
  top->addLayout(buttons);
  layout->addWidget(search_panel_);

  result_panel_ = new QWidget(this);
  result_panel_->setObjectName(QStringLiteral("PResult"));
  auto* rlayout = new QVBoxLayout(result_panel_);
  rlayout->setContentsMargins(0, 0, 0, 0);
  results_ = new QTreeWidget(result_panel_);
  results_->setObjectName(QStringLiteral("TItem"));
  results_->setAccessibleName(QStringLiteral("Results"));
  results_->setRootIsDecorated(false);
  results_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  results_->setHeaderLabels({QStringLiteral("Item:"), QStringLiteral("Subject:"), QStringLiteral("Sent:"), QStringLiteral("Received:")});
  results_->setSortingEnabled(true);
  // New results list the most recently received messages first.
  results_->sortByColumn(3, Qt::DescendingOrder);
  rlayout->addWidget(results_);
  status_ = new QLabel(result_panel_);
  status_->setObjectName(QStringLiteral("PStatus"));
  rlayout->addWidget(status_);
  layout->addWidget(result_panel_, 1);

  setTabOrder(search_, all_);
  // An empty text makes Find Now do nothing, whereas Enter in the search field starts a search
  // anyway.
  connect(find_, &QPushButton::clicked, this, [this] {
    if (!search_->text().isEmpty()) cSearch();
  });
  // The flag is read only at the top of the search loop, so the row in hand is finished before the
  // search stops.
  connect(stop_button_, &QPushButton::clicked, this, [this] { stop_ = true; });
  connect(new_, &QPushButton::clicked, this, [this] { NewSearch(); });
  connect(date_, &QCheckBox::toggled, this, [this](bool on) {
    from_->setEnabled(on);
    to_->setEnabled(on);
  });
  connect(results_, &QTreeWidget::itemDoubleClicked, this, [this] {
    const auto selected = results_->selectedItems();
    // Only the first selected row is opened, and only if the owner has set on_open.
    if (!selected.isEmpty() && on_open) on_open(selected.front()->data(0, kIdRole).toString().toStdString());
  });
  search_->installEventFilter(this);

  stop_button_->setEnabled(false);
  pages_->setCurrentIndex(0);
  (folder == kFolderInbox ? inbox_ : folder == kFolderSent ? sent_ : folder == kFolderDeleted ? deleted_ : all_)
      ->setChecked(true);
  cClear();
  cCollapse();
  // The toggled handler runs only when the box changes, so the date edits are set to match its
  // first state here.
  from_->setEnabled(date_->isChecked());
  to_->setEnabled(date_->isChecked());
  // The window opens ready for the words to search for.
  search_->setFocus();
}

// Call once after construction; until then store_ is null and closing saves neither placement nor
// columns.
void TFFind::KeepPlacement(platform::SettingsStore& store) {
  store_ = &store;
  const int height = this->height();
  RestoreFormPlacement(store, "FFind", *this, Placement{true, nullptr});
  // The height read before the restore is put back, so only the width and the position come from
  // the settings.
  resize(width(), height);  // the window opens collapsed whatever its last height
  KeepInsideScreen(*this);
  // columns_kept_ is true only when stored state existed and the header accepted it; cSearch then
  // leaves the column widths alone.
  if (const auto state = store.ReadBinary(FormKey("FFind"), "Columns"))
    columns_kept_ = results_->header()->restoreState(QByteArray(state->data(), static_cast<qsizetype>(state->size())));
}

void TFFind::SaveColumns() {
  if (store_ == nullptr) return;
  const QByteArray state = results_->header()->saveState();
  store_->WriteBinary(FormKey("FFind"), "Columns", ByteView(state.constData(), static_cast<std::size_t>(state.size())));
}

// A busy bar: it moves for as long as the range is empty.
void TFFind::StartAnimation() {
  animation_->setRange(0, 0);
  animation_->show();
}
void TFFind::StopAnimation() {
  animation_->setRange(0, 1);
  animation_->hide();
}
// The bar is moving exactly when its maximum is 0, as StartAnimation sets and StopAnimation
// undoes.
bool TFFind::animating() const { return animation_->maximum() == 0; }

QRadioButton* TFFind::folder_button(int folder) const {
  return folder == kFolderInbox ? inbox_ : folder == kFolderSent ? sent_ : folder == kFolderDeleted ? deleted_ : all_;
}

// 0 stands for all folders, which cSearch treats as matching every message type.
int TFFind::FolderChoice() const {
  if (inbox_->isChecked()) return kFolderInbox;
  if (sent_->isChecked()) return kFolderSent;
  if (deleted_->isChecked()) return kFolderDeleted;
  return 0;
}

bool TFFind::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      cSearch();  // Enter searches even with an empty text
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TFFind::cClear() {
  Guarded(log_, "cClear", [&] {
    // With updates off, the list repaints once when they are turned back on rather than at each
    // removal.
    results_->setUpdatesEnabled(false);
    results_->clear();
    results_->clearSelection();
    status_->clear();
    results_->setUpdatesEnabled(true);
  });
}

void TFFind::cExpand() {
  Guarded(log_, "cExpand", [&] {
    result_panel_->show();
    // The extra 200 pixels make room for the result list; with a search panel 150 high the window
    // becomes 350 high, against 200 when collapsed.
    resize(width(), search_panel_->sizeHint().height() + 200);
    KeepInsideScreen(*this);  // grown near the bottom, it moves up
  });
}

void TFFind::cCollapse() {
  Guarded(log_, "cCollapse", [&] {
    result_panel_->hide();
    resize(width(), search_panel_->sizeHint().height() + 50);
  });
}

void TFFind::NewSearch() {
  // Puts every control back to its first state: results gone, window collapsed, no date range,
  // whole text searched, All folders, first tab, empty words.
  cClear();
  cCollapse();
  date_->setChecked(false);
  subject_only_->setChecked(false);
  all_->setChecked(true);
  pages_->setCurrentIndex(0);
  search_->clear();
  search_->setFocus();
}

void TFFind::closeEvent(QCloseEvent* event) {
  // A running search yields to the event loop; the window goes once the search has unwound.
  if (searching_) {
    stop_ = true;
    close_pending_ = true;
    hide();
    event->ignore();
    return;
  }
  // Size is saved too, but KeepPlacement restores only the width and position from it.
  if (store_ != nullptr) SaveFormPlacement(*store_, "FFind", *this, Placement{true, nullptr});
  SaveColumns();
  QWidget::closeEvent(event);
}

void TFFind::cSearch() {
  // The loop yields to the event loop after each row, so Enter or Find Now can call this again
  // mid-search; that call returns here at once.
  if (searching_) return;
  const std::string text = Upper(search_->text().toStdString());
  cClear();
  cExpand();
  searching_ = true;
  stop_button_->setEnabled(true);
  StartAnimation();
  // The filters are read once, so changing a control during the search does not change the running
  // search.
  const int folder = FolderChoice();
  const bool range = date_->isChecked();
  const double first_day = DayOf(from_->date());
  const double last_day = DayOf(to_->date());
  const bool subject_only = subject_only_->isChecked();
  // With sorting off, rows are appended as they are found; turning it back on after the loop sorts
  // the list once.
  results_->setSortingEnabled(false);
  // The loop yields after every row, and whatever runs then may delete this window: past that
  // point only locals are used until `self` says the window is still there.
  const QPointer<TFFind> self(this);
  PersonalTables& tables = tables_;
  LogWriter& log = log_;
  const std::string path = path_;
  Guarded(log, "cSearch", [&] {
    std::optional<sqlite::Database> table = tables.OpenTable(kHistoryLayout, path, true);
    if (!table) return;
    // stop_ is cleared only once the table has opened; a Stop pressed before this point is
    // forgotten.
    stop_ = false;
    {  // the statement ends before the table closes
    // One row a step, the statement reset before the loop yields: a read left open across the
    // yield would hold the file's shared lock, and the history's own writes (a message
    // arriving meanwhile) would wait for it and fail.
    auto select = table->Prepare("SELECT rowid, " + Quoted("ID") + ", " + Quoted("Type") + ", " + Quoted("Attach") +
                                 ", " + Quoted("To") + ", " + Quoted("From") + ", " + Quoted("Subject") + ", " +
                                 Quoted("Sent") + ", " + Quoted("Logged") + ", " + Quoted("Stream") + " FROM " +
                                 Quoted(kHistoryLayout.name) + " WHERE rowid > ?1 ORDER BY rowid LIMIT 1");
    // Each step asks for the first rowid above the last one read, starting below any rowid; with
    // rows 3 and 7 the steps bind the minimum, then 3, then 7, and the third finds no row and ends
    // the loop.
    std::int64_t last_row = std::numeric_limits<std::int64_t>::min();
    int read = 0;
    while (!stop_) {
      select.BindInt(1, last_row);
      if (select.Step() != sqlite::Statement::Result::kRow) break;
      ++read;
      last_row = select.Int(0);
      const std::string id = select.Bytes(1);
      const int type = static_cast<int>(select.Int(2));
      const bool attach = select.Int(3) != 0;
      const std::string to = select.Bytes(4);
      const std::string from = select.Bytes(5);
      const std::string subject = select.Bytes(6);
      const double sent = select.Double(7);
      const double logged = select.Double(8);
      // A message passes the folder filter when its Type equals the chosen folder constant, or
      // when all folders are chosen.
      bool pass = folder == 0 || type == folder;
      if (pass && range) {
        // The whole-day part of the logged time is compared with the day numbers from DayOf, with
        // both ends counted: a time of 45000.75 is kept when From and To are both day 45000; a
        // From later than To lets nothing through.
        const double day = std::floor(logged);
        pass = day >= first_day && day <= last_day;
      }
      bool match = false;
      if (pass) {
        // Empty words match nothing, so Enter on an empty field scans the table and finds no
        // items.
        match = !text.empty() && Upper(subject).find(text) != std::string::npos;
        if (!match && !text.empty() && !subject_only) {
          // The message text is decoded from the Stream column only when the subject missed and
          // the whole text is to be searched.
          match = Upper(cGetMessageText(TaggedRecord(select.Bytes(9)))).find(text) != std::string::npos;
        }
      }
      // Every column has already been copied into locals, so nothing here reads the row after the
      // reset.
      select.Reset();
      if (match) {
        auto* item = new ResultItem(results_);
        item->setData(0, kIdRole, QString::fromStdString(id));
        item->setData(0, kSentRole, sent);
        item->setData(0, kLoggedRole, logged);
        // Sent messages show their recipient and no received time; others show the sender and both
        // times.
        item->setText(0, QString::fromStdString(type == kFolderSent ? to : from));
        item->setText(1, QString::fromStdString(subject));
        item->setText(2, LocaleDateTimeText(sent));
        if (type != kFolderSent) item->setText(3, LocaleDateTimeText(logged));
        item->setIcon(0, ImageListIcon(attach ? kIconReadAttach : kIconRead));
      }
      // on_row gets the number of rows read so far, found or not.
      if (on_row) on_row(read);
      QApplication::processEvents();
      // If the window was deleted during the yield, the loop ends; the table is still closed below
      // because only locals are used.
      if (!self) break;
    }
    }
    tables.CloseTD(table);
  });
  // The window is gone, so none of its members may be touched.
  if (!self) return;
  results_->setSortingEnabled(true);
  stop_button_->setEnabled(false);
  StopAnimation();
  searching_ = false;
  // Without widths of the user's own, the columns fit what was found.
  if (!columns_kept_) {
    for (int column = 0; column < results_->columnCount(); ++column) results_->resizeColumnToContents(column);
  }
  status_->setText(QString::number(results_->topLevelItemCount()) + QStringLiteral(" Items"));
  // A close asked for during the search runs now that searching_ is false, so closeEvent saves the
  // placement and columns and the window goes.
  if (close_pending_) close();
}

}  // namespace tavrel::client::windows
