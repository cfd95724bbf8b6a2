/*
 * Builds the control panel's main window: a tree of page names beside a stack of scrolling pages,
 * each assembled at start-up from the page layout table and the client's settings tags. Every
 * control made is recorded by object name in controls_. The file-handling object files_ reads and
 * writes the policy through the name-based accessors (Checked, Text, Items and their setters) and
 * asks the user through the PanelUi methods. Handlers are connected only after all pages exist,
 * since they look controls up by name. Each handler runs inside Guard, so an exception is logged
 * instead of reaching the event loop.
 */
#include "controlpanel/window/main_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTime>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/core/settings_tags.h"
#include "controlpanel/window/columns_layout.h"
#include "controlpanel/window/dialogs.h"
#include "controlpanel/window/page_layout.h"
#include "platform/qt_text.h"
#include "platform/settings_store.h"
#include "platform/window_place.h"
#include "ui_main_window.h"

namespace tavrel::controlpanel {
namespace {

using client::SettingsTag;
using client::TagKind;

// The per-user settings section holding the window position and the recent file list.
constexpr std::string_view kWindowKey = "Software\\Corvane\\TavrelCP\\FMain";
constexpr std::string_view kNotice =
    "You must first open the Tavrel client application within the Tavrel control panel before making changes.";
// Left indent in pixels, applied to each section body and again to its entries, so entries sit 40
// pixels in from the heading's edge.
constexpr int kIndent = 20;

// Looks the control up in the client's settings tags. An unknown name throws, and the caller's
// Guard turns that into a log entry.
const SettingsTag& Row(std::string_view control) {
  const SettingsTag* row = client::FindSettingsControl(control);
  if (row == nullptr) throw std::invalid_argument("No control " + std::string(control));
  return *row;
}

// Radio groups are keyed by page and group together: page Network with group Mode gives
// "Network/Mode". Groups of the same name on different pages therefore stay apart.
std::string GroupKey(std::string_view page, std::string_view group) {
  return std::string(page) + "/" + std::string(group);
}

QLabel* Paragraph(std::string_view text) {
  auto* label = new QLabel(Q(text));
  label->setWordWrap(true);
  return label;
}

// The edit field that a browse button fills.
constexpr std::pair<std::string_view, std::string_view> kBrowse[] = {
    {"EMessageSave", "BMessageSave"},
    {"ESoundMessage", "BSoundMessage"},
    {"ESoundChatSess", "BSoundChatSess"},
    {"ESoundChatMsg", "BSoundChatMsg"},
};

// What a screen reader calls the fields and lists that have no label beside them, in the words
// of the paragraph or heading above them.
constexpr std::pair<std::string_view, std::string_view> kSpokenNames[] = {
    {"CWorkgroups", "Workgroups"},
    {"EMyFilesDefault", "Location for personal files"},
    {"CStatus", "Status messages"},
    {"ESoundMessage", "New message sound"},
    {"ESoundChatSess", "New chat session sound"},
    {"ESoundChatMsg", "Chat message sound"},
    {"EMessageSave", "Save To"},
    {"CNetworkExclude", "Excluded objects"},
    {"EDomainNames", "Domain names"},
    {"EDomainDefaultServer", "Domain controller server"},
    {"EDomainTop", "Top level group"},
    {"EADSIHosts", "Active Directory servers"},
    {"EADSITop", "Top level group"},
    {"EGWTop", "Top level group"},
    {"CIPX", "IPX/SPX subnets"},
    {"CIP", "IP subnets"},
};

// A linear scan of the table. A name with no entry leaves the widget's accessible name unset.
void NameForReader(QWidget* control, std::string_view name) {
  for (const auto& [control_name, spoken] : kSpokenNames)
    if (control_name == name) control->setAccessibleName(Q(spoken));
}

// Gives the folder of the field's current path as the dialog's starting place. An empty field
// gives an empty string.
QString FolderPart(const QString& path) { return path.isEmpty() ? QString() : QFileInfo(path).path(); }

}  // namespace

MainWindow::MainWindow(LogWriter& log, QWidget* parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::TFMain>()), log_(log), files_(*this, *this, log) {
  ui_->setupUi(this);
  // No maximize button and a fixed-size hint, since FitScreen sizes the window once.
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setWindowTitle(Q(kCaption));
  ui_->MMOpen->setText(QStringLiteral("&Open Tavrel Application"));
  ui_->MMSave->setText(QStringLiteral("&Save Tavrel Application"));
  // The separator placed before Exit marks where the recent-file entries end; RecentFilesChanged
  // inserts each entry before it.
  recent_end_ = ui_->MFile->insertSeparator(ui_->MMExit);
  // Order matters here. The pages must exist before ConnectHandlers looks their controls up by
  // name, and it throws on any that is missing.
  InitFonts();
  InitPages();
  ConnectHandlers();
  // The status bar says when the program file was saved; the pages keep their height.
  statusBar()->setObjectName(QStringLiteral("StatusBar"));
  statusBar()->setSizeGripEnabled(false);
  FitScreen();
  RestoreSettings();
}

void MainWindow::FitScreen() {
  // The full size is 780 by 580 plus the status bar. It is bounded by ScreenRoom per dimension, so
  // where 700 pixels of width are offered the window becomes 700 wide and the branch below runs.
  const QSize full(780, 580 + statusBar()->sizeHint().height());
  const QSize size = full.boundedTo(platform::ScreenRoom(*this, full));
  // A screen smaller than the pages: each page scrolls in the room left, and Open, Save and Exit
  // stay in sight below them. Narrower still, the pages with their tree scroll sideways too.
  if (size.width() < full.width()) {
    auto* pages = new QScrollArea;
    pages->setObjectName(QStringLiteral("SBPages"));
    pages->setAccessibleName(QStringLiteral("Pages"));
    pages->setFrameShape(QFrame::NoFrame);
    // No vertical bar is needed, because each page already scrolls vertically in its own area;
    // only sideways scrolling is added.
    pages->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* row = new QWidget;
    // The pages layout is taken out of the main layout and reparented to a row widget held by the
    // scroll area.
    ui_->LMain->removeItem(ui_->LPages);
    ui_->LPages->setParent(nullptr);
    row->setLayout(ui_->LPages);
    // The row's minimum is 780 less the main layout's side margins, the width the pages had
    // unscrolled. This makes the area scroll rather than squeeze them.
    row->setMinimumWidth(full.width() - ui_->LMain->contentsMargins().left() - ui_->LMain->contentsMargins().right());
    pages->setWidget(row);
    pages->setWidgetResizable(true);
    // Inserted first in the main layout with stretch 1, so it takes the height left free by the
    // buttons below it.
    ui_->LMain->insertWidget(0, pages, 1);
  }
  setFixedSize(size);
}

// Focus moves while the widgets go; by then this window is no longer one to ask.
MainWindow::~MainWindow() { disconnect(focus_watch_); }

// Runs body and logs any std::exception under the routine's name through ExceptionText. Nothing is
// rethrown, so a failing handler simply stops. Other exception types are not caught here.
void MainWindow::Guard(std::string_view routine, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log_.cWriteLog(ExceptionText(e.what(), routine));
  }
}

void MainWindow::OpenProgramFile(const QString& file) {
  if (file.isEmpty()) return;
  // The path is made absolute before it reaches files_, so a name given relative to the working
  // folder still opens.
  Guard("OpenProgramFile", [&] { files_.sOpenProgram(S(QFileInfo(file).absoluteFilePath())); });
}

void MainWindow::InitFonts() {
  Guard("InitFonts", [&] {
    setFont(PanelFont());
    ui_->MainMenu->setFont(PanelFont());
    ui_->MFile->setFont(PanelFont());
  });
}

void MainWindow::InitPages() {
  Guard("InitPages", [&] {
    QTreeWidgetItem* top = nullptr;
    int index = 0;
    for (const PageLayout& layout : PageLayouts()) {
      // A depth 0 entry starts a new top-level node. A deeper entry goes under the last top-level
      // node, or at top level when none came before, so the tree has at most two levels.
      auto* item = layout.depth == 0 || top == nullptr ? new QTreeWidgetItem(ui_->TPage) : new QTreeWidgetItem(top);
      if (layout.depth == 0) top = item;
      item->setText(0, Q(layout.node));
      // The tree item stores its page's index in the stack. The two stay in step because items and
      // pages are added in the same loop.
      item->setData(0, Qt::UserRole, index++);
      ui_->PPage->addWidget(BuildPage(layout));
    }
  });
}

QWidget* MainWindow::BuildPage(const PageLayout& layout) {
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // Pages scroll only up and down, and their width follows the scroll area.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* page = new QWidget;
  QString name = QStringLiteral("Page") + Q(layout.node);
  // Everything but ASCII letters is dropped, so a node named "IP Subnets" gives the object name
  // "PageIPSubnets".
  name.remove(QRegularExpression(QStringLiteral("[^A-Za-z]")));
  page->setObjectName(name);
  // The page area takes the focus in the page's stead: it carries the page's name.
  scroll->setAccessibleName(Q(layout.node));
  page->setProperty("node", Q(layout.node));
  auto* box = new QVBoxLayout(page);
  box->setContentsMargins(0, 0, 0, 8);
  box->setSpacing(4);

  auto* title = new QLabel(Q(layout.title));
  title->setObjectName(name + QStringLiteral("Title"));
  title->setAutoFillBackground(true);
  QPalette palette = title->palette();
  palette.setColor(QPalette::Window, QColor(128, 128, 128));
  palette.setColor(QPalette::WindowText, Qt::white);
  title->setPalette(palette);
  QFont verdana(QStringLiteral("Verdana"));
  verdana.setPixelSize(17);  // 13 points
  verdana.setBold(true);
  title->setFont(verdana);
  title->setMinimumHeight(28);
  box->addWidget(title);

  for (const PageSection& section : layout.sections) {
    auto* heading = new QLabel(Q(section.heading));
    QFont bold = font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setContentsMargins(6, 8, 0, 0);
    box->addWidget(heading);
    auto* inner = new QVBoxLayout;
    inner->setContentsMargins(kIndent, 0, 10, 0);
    inner->setSpacing(3);
    if (!section.text.empty()) inner->addWidget(Paragraph(section.text));
    // Multi-column sections hold only buttons, made directly by MakeControl. Single-column
    // sections go through AddEntry, which also handles fields, lists, radio rows, text and
    // sub-pages.
    if (section.columns > 1) {
      // Fewer columns where the page is narrower than they want (a small screen).
      auto* grid = new ColumnsLayout(section.columns);
      grid->setContentsMargins(kIndent, 2, 0, 0);
      for (const PageEntry& entry : section.entries) grid->addWidget(MakeControl(entry.name));
      inner->addLayout(grid);
    } else {
      auto* entries = new QVBoxLayout;
      entries->setContentsMargins(kIndent, 2, 0, 0);
      entries->setSpacing(3);
      for (const PageEntry& entry : section.entries) AddEntry(entries, layout, entry);
      inner->addLayout(entries);
    }
    box->addLayout(inner);
  }
  // The stretch keeps the sections packed at the top when the page is taller than its content.
  box->addStretch(1);
  scroll->setWidget(page);
  return scroll;
}

void MainWindow::AddEntry(QVBoxLayout* box, const PageLayout& layout, const PageEntry& entry) {
  switch (entry.kind) {
    case PageEntry::Kind::kControl: {
      const SettingsTag& row = Row(entry.name);
      // Text and code tags become line edits and list tags become combo boxes. A check or radio
      // tag with a note gets the note as a wrapping label beside it.
      if (row.kind == TagKind::kText || row.kind == TagKind::kCode) {
        box->addWidget(MakeField(entry));
      } else if (row.kind == TagKind::kList) {
        box->addWidget(MakeList(entry.name));
      } else if (!entry.note.empty()) {
        auto* line = new QWidget;
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        auto* button = MakeControl(entry.name);
        // A 190-pixel minimum lines up the notes of successive rows.
        button->setMinimumWidth(190);
        h->addWidget(button);
        auto* note = new QLabel(Q(entry.note));
        note->setWordWrap(true);
        // The note's name replaces the control's first letter with L, so "CFoo" gives "LFoo". It
        // is registered so it can be looked up like any control.
        note->setObjectName(QStringLiteral("L") + Q(entry.name).mid(1));
        controls_[S(note->objectName())] = note;
        h->addWidget(note, 1);
        box->addWidget(line);
      } else {
        box->addWidget(MakeControl(entry.name));
      }
      break;
    }
    case PageEntry::Kind::kColumn: box->addWidget(MakeRadios(layout, entry.name, false)); break;
    case PageEntry::Kind::kRow: box->addWidget(MakeRadios(layout, entry.name, true)); break;
    case PageEntry::Kind::kText: box->addWidget(Paragraph(entry.name)); break;
    case PageEntry::Kind::kSubPages: box->addWidget(MakeSubPages()); break;
  }
}

// Only check and radio tags become buttons; any other kind throws.
QWidget* MainWindow::MakeControl(std::string_view name) {
  const SettingsTag& row = Row(name);
  QWidget* widget = nullptr;
  if (row.kind == TagKind::kCheck) {
    widget = new QCheckBox(Q(row.caption));
  } else if (row.kind == TagKind::kRadio) {
    auto* radio = new QRadioButton(Q(row.caption));
    const std::string key = GroupKey(row.page, row.group);
    auto& group = groups_[key];
    // The first radio of a page and group creates the group, owned by the window. Later radios
    // join it, which makes them mutually exclusive.
    if (group == nullptr) group = new QButtonGroup(this);
    group->addButton(radio);
    // The tag's on flag sets the starting choice.
    radio->setChecked(row.on);
    widget = radio;
  } else {
    throw std::invalid_argument("Not a button: " + std::string(name));
  }
  widget->setObjectName(Q(name));
  // A second control of the same name replaces the first in controls_.
  controls_[std::string(name)] = widget;
  return widget;
}

QWidget* MainWindow::MakeField(const PageEntry& entry) {
  const SettingsTag& row = Row(entry.name);
  auto* line = new QWidget;
  auto* h = new QHBoxLayout(line);
  h->setContentsMargins(0, 0, 0, 0);
  // The field starts with DesignedText for its name.
  auto* edit = new QLineEdit(Q(DesignedText(entry.name)));
  if (!entry.label.empty()) {
    auto* label = new QLabel(Q(entry.label));
    label->setMinimumWidth(110);
    label->setBuddy(edit);
    h->addWidget(label);
  }
  edit->setObjectName(Q(entry.name));
  NameForReader(edit, entry.name);
  if (row.kind == TagKind::kCode) edit->setEchoMode(QLineEdit::Password);
  // A labelled field is capped at 260 pixels, or at 120 when a note follows it. An unlabelled
  // field stretches to fill the line.
  if (!entry.label.empty()) edit->setMaximumWidth(entry.note.empty() ? 260 : 120);
  controls_[std::string(entry.name)] = edit;
  h->addWidget(edit, entry.label.empty() ? 1 : 0);
  if (!entry.note.empty()) h->addWidget(new QLabel(Q(entry.note)));
  // A field listed in kBrowse gets a Browse button, registered under the button's name for
  // ConnectHandlers.
  for (const auto& [field, button_name] : kBrowse) {
    if (field != entry.name) continue;
    auto* browse = new QPushButton(QStringLiteral("Browse..."));
    browse->setObjectName(Q(button_name));
    controls_[std::string(button_name)] = browse;
    h->addWidget(browse);
  }
  // The trailing stretch keeps a labelled, width-capped field and its extras at the left.
  if (!entry.label.empty()) h->addStretch(1);
  return line;
}

QWidget* MainWindow::MakeList(std::string_view name) {
  auto* line = new QWidget;
  auto* h = new QHBoxLayout(line);
  h->setContentsMargins(0, 0, 0, 0);
  auto* combo = new QComboBox;
  combo->setObjectName(Q(name));
  NameForReader(combo, name);
  combo->setMinimumWidth(260);
  controls_[std::string(name)] = combo;
  h->addWidget(combo, 1);
  // Each ListEditor for this list adds Add, Delete and Edit buttons, registered by name so their
  // handlers can be connected later.
  for (const ListEditor& editor : ListEditors()) {
    if (editor.list != name) continue;
    for (auto [button_name, caption] : {std::pair{editor.add_button, "&Add"}, std::pair{editor.delete_button, "&Delete"},
                                        std::pair{editor.edit_button, "&Edit"}}) {
      auto* button = new QPushButton(QString::fromLatin1(caption));
      button->setObjectName(Q(button_name));
      controls_[std::string(button_name)] = button;
      h->addWidget(button);
    }
  }
  return line;
}

QWidget* MainWindow::MakeRadios(const PageLayout& layout, std::string_view group, bool row) {
  auto* holder = new QWidget;
  QBoxLayout* box = row ? static_cast<QBoxLayout*>(new QHBoxLayout(holder)) : new QVBoxLayout(holder);
  box->setContentsMargins(0, 0, 0, 0);
  if (row) {
    // A group name ending in ':' becomes a 110-pixel label before the row. Any other group gets an
    // empty label with no minimum width.
    auto* label = new QLabel(group.ends_with(':') ? Q(group) : QString());
    label->setMinimumWidth(group.ends_with(':') ? 110 : 0);
    box->addWidget(label);
  }
  // Radios follow the order of the settings tags, taking those whose page equals this layout's
  // node and whose group matches.
  for (const SettingsTag& tag : client::SettingsTags()) {
    if (tag.kind != TagKind::kRadio || tag.page != layout.node || tag.group != group) continue;
    QWidget* radio = MakeControl(tag.control);
    if (row) radio->setMinimumWidth(100);
    // A reader that reaches "Disabled" on its own cannot tell which feature it disables.
    if (row && group.ends_with(':')) radio->setAccessibleName(Q(group) + QLatin1Char(' ') + Q(tag.caption));
    box->addWidget(radio);
  }
  if (row) box->addStretch(1);
  return holder;
}

QWidget* MainWindow::MakeSubPages() {
  // sub_pages_ points at the stack made last; ShowAdvancedSubPage switches that one.
  sub_pages_ = new QStackedWidget;
  sub_pages_->setObjectName(QStringLiteral("PIP"));
  auto* broadcasting = new QWidget;
  auto* b = new QVBoxLayout(broadcasting);
  b->setContentsMargins(0, 4, 0, 0);
  b->addWidget(Paragraph("Specify any additional subnets to be included for IP broadcasting."));
  b->addWidget(MakeList("CIP"));
  b->addStretch(1);
  auto* multicasting = new QWidget;
  auto* m = new QVBoxLayout(multicasting);
  m->setContentsMargins(0, 4, 0, 0);
  m->addWidget(Paragraph("Specify the default multicast host group address for IP datagrams.  Specify the time to live "
                         "for the multicast, the maximum number of subnets that a multicast can traverse."));
  // Both fields have labels and no note, so each is capped at 260 pixels.
  m->addWidget(MakeField({PageEntry::Kind::kControl, "EMultiAddr", "Address:"}));
  m->addWidget(MakeField({PageEntry::Kind::kControl, "EMultiTTL", "Traverse:"}));
  m->addStretch(1);
  // Broadcasting is index 0 and multicasting index 1, the indices ShowAdvancedSubPage uses.
  sub_pages_->addWidget(broadcasting);
  sub_pages_->addWidget(multicasting);
  return sub_pages_;
}

void MainWindow::ConnectHandlers() {
  // The item's stored index picks the page. A null current item does nothing.
  connect(ui_->TPage, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    Guard("TFMain.TPageClick", [&] {
      if (item != nullptr) ShowPage(item->data(0, Qt::UserRole).toInt());
    });
  });
  connect(ui_->BOpen, &QPushButton::clicked, this, [this] { Guard("TFMain.BOpenClick", [&] { files_.sOpenProgram(); }); });
  connect(ui_->MMOpen, &QAction::triggered, this, [this] { Guard("TFMain.MMOpenClick", [&] { files_.sOpenProgram(); }); });
  connect(ui_->BSave, &QPushButton::clicked, this, [this] { Guard("TFMain.BSaveClick", [&] { files_.sSaveProgram(); }); });
  connect(ui_->MMSave, &QAction::triggered, this, [this] { Guard("TFMain.MMSaveClick", [&] { files_.sSaveProgram(); }); });
  connect(ui_->MMExport, &QAction::triggered, this, [this] { Guard("TFMain.MMExportClick", [&] { files_.sSaveExport(); }); });
  connect(ui_->MMImport, &QAction::triggered, this, [this] { Guard("TFMain.MMImportClick", [&] { files_.sOpenImport(); }); });
  // Exit goes through close(), so closeEvent saves the settings on this path too.
  connect(ui_->BExit, &QPushButton::clicked, this, &QWidget::close);
  connect(ui_->MMExit, &QAction::triggered, this, &QWidget::close);

  // These lookups require that MakeList built every editor's buttons. A missing one throws out of
  // the constructor, since ConnectHandlers has no Guard of its own.
  for (const ListEditor& editor : ListEditors()) {
    const std::string_view list = editor.list;
    connect(static_cast<QPushButton*>(Control(editor.add_button)), &QPushButton::clicked, this,
            [this, list, editor] { Guard("TFMain." + std::string(editor.add_button) + "Click", [&] { ListAdd(list); }); });
    connect(static_cast<QPushButton*>(Control(editor.delete_button)), &QPushButton::clicked, this, [this, list, editor] {
      Guard("TFMain." + std::string(editor.delete_button) + "Click", [&] { ListDelete(list); });
    });
    connect(static_cast<QPushButton*>(Control(editor.edit_button)), &QPushButton::clicked, this,
            [this, list, editor] { Guard("TFMain." + std::string(editor.edit_button) + "Click", [&] { ListEdit(list); }); });
  }
  for (const auto& [field, button] : kBrowse) {
    const std::string_view edit = field;
    const std::string routine = "TFMain." + std::string(button) + "Click";
    connect(static_cast<QPushButton*>(Control(button)), &QPushButton::clicked, this, [this, edit, routine] {
      Guard(routine, [&] {
        // The message save field picks a folder; every other browse field picks a wave file.
        if (edit == "EMessageSave") {
          BrowseFolder(edit);
        } else {
          BrowseSound(edit);
        }
      });
    });
  }
  // The default choice shows the broadcasting sub-page, the same as Broadcasting does.
  connect(static_cast<QAbstractButton*>(Control("RAdvancedDefault")), &QAbstractButton::clicked, this,
          [this] { ShowAdvancedSubPage(AdvancedSubPage::kBroadcasting); });
  connect(static_cast<QAbstractButton*>(Control("RAdvancedBroadcasting")), &QAbstractButton::clicked, this,
          [this] { ShowAdvancedSubPage(AdvancedSubPage::kBroadcasting); });
  connect(static_cast<QAbstractButton*>(Control("RAdvancedMulticasting")), &QAbstractButton::clicked, this,
          [this] { ShowAdvancedSubPage(AdvancedSubPage::kMulticasting); });
  for (const char* name : {"CNDSEnable", "CDomainEnable", "CADSIEnable", "CGWEnable", "CMyFilesShortcuts", "CADSIFlat",
                           "CADSIInclude"}) {
    const std::string routine = std::string("TFMain.") + name + "Click";
    // toggled also fires on changes made in code, so the dependent controls follow values loaded
    // from a file as well as clicks.
    connect(static_cast<QAbstractButton*>(Control(name)), &QAbstractButton::toggled, this,
            [this, routine] { Guard(routine, [&] { cShowNetwork(); }); });
  }
  // The connection is kept so the destructor can drop it before the child widgets go.
  focus_watch_ =
      connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { PageAreaEntered(now); });
}

void MainWindow::PageAreaEntered(QWidget* now) {
  Guard("TFMain.PPageEnter", [&] {
    // The notice shows at most once per run, and only while Save is disabled.
    if (now == nullptr || notice_shown_ || ui_->BSave->isEnabled()) return;
    // Only focus landing on the page stack or inside it counts; focus in the tree or on the
    // buttons is ignored.
    if (now != ui_->PPage && !ui_->PPage->isAncestorOf(now)) return;
    // The flag is set before the message opens. Otherwise focus returning to the pages when it
    // closes would show the notice again.
    notice_shown_ = true;
    Message(kNotice);
    // Focus goes to the current page's scroll area, not back to the control that was clicked.
    ui_->PPage->currentWidget()->setFocus();
  });
}

// An unknown name throws; callers inside Guard get it logged.
QWidget* MainWindow::Control(std::string_view name) const {
  const auto it = controls_.find(name);
  if (it == controls_.end()) throw std::invalid_argument("No control " + std::string(name));
  return it->second;
}

void MainWindow::ShowPage(int index) {
  // Out-of-range indices and the page already shown are ignored. This also ends the round trip
  // between this method and the tree's currentItemChanged handler.
  if (index < 0 || index >= ui_->PPage->count() || ui_->PPage->currentIndex() == index) return;
  ui_->PPage->setCurrentIndex(index);
  // Keep the tree's focused node on the page shown.
  for (QTreeWidgetItemIterator it(ui_->TPage); *it; ++it) {
    // Setting the current item sends currentItemChanged back here, and that call returns at once
    // because the index is already current.
    if ((*it)->data(0, Qt::UserRole).toInt() == index && ui_->TPage->currentItem() != *it) ui_->TPage->setCurrentItem(*it);
  }
}

int MainWindow::PageCount() const { return ui_->PPage->count(); }

void MainWindow::cShowNetwork() {
  Guard("cShowNetwork", [&] {
    // Each switch's dependent controls are enabled exactly when the switch is checked.
    for (const DependentControls& dependent : NetworkSwitches()) {
      const bool on = Checked(dependent.switch_control);
      for (std::string_view control : dependent.controls) Control(control)->setEnabled(on);
    }
  });
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Only the first show runs the set-up below; later shows, as after a restore from minimized,
  // just pass the event on.
  if (shown_once_) return;
  shown_once_ = true;
  Guard("TFMain.FormShow", [&] {
    // Brings the enabled state in line with the switches before the user sees any page.
    cShowNetwork();
    ui_->TPage->expandAll();
    ui_->TPage->setCurrentItem(ui_->TPage->topLevelItem(0));
    ShowPage(0);
    ui_->TPage->setFocus();
  });
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Settings are saved on every close request, before the base class handles the event.
  Guard("SaveSettings", [&] { SaveSettings(); });
  QMainWindow::closeEvent(event);
}

void MainWindow::RestoreSettings() {
  Guard("RestoreSettings", [&] {
    const platform::SettingsStore store = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
    // The position is placed only when both coordinates were stored.
    const auto left = store.ReadInteger(kWindowKey, "Left");
    const auto top = store.ReadInteger(kWindowKey, "Top");
    if (left && top) platform::PlaceOnScreen(*this, QPoint(*left, *top));
    // A stored recent list is handed to files_, and the menu is rebuilt from it.
    if (auto recent = store.ReadList(kWindowKey, "MMLast")) {
      files_.set_recent(std::move(*recent));
      RecentFilesChanged();
    }
  });
}

void MainWindow::SaveSettings() {
  platform::SettingsStore store = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  store.WriteInteger(kWindowKey, "Left", x());
  store.WriteInteger(kWindowKey, "Top", y());
  // files_ holds the recent list; the window only stores it.
  store.WriteList(kWindowKey, "MMLast", files_.recent());
}

void MainWindow::RecentFilesChanged() {
  for (QAction* action : recent_actions_) {
    ui_->MFile->removeAction(action);
    // deleteLater rather than delete, so an action can be removed while its own triggered handler
    // is still running.
    action->deleteLater();
  }
  recent_actions_.clear();
  int n = 0;
  for (const std::string& file : files_.recent()) {
    // Entries are numbered from 1 with an accelerator, so the second file reads "&2 " followed by
    // its path.
    auto* action = new QAction(QStringLiteral("&%1 %2").arg(++n).arg(Q(file)), this);
    action->setObjectName(QStringLiteral("MMLast%1").arg(n));
    connect(action, &QAction::triggered, this,
            [this, file] { Guard("TFMain.MMLastClick", [&] { files_.sOpenProgram(file); }); });
    ui_->MFile->insertAction(recent_end_, action);
    recent_actions_.push_back(action);
  }
}

// PolicyForm over the widgets.

bool MainWindow::Checked(std::string_view control) const {
  // The control must be a button; the cast is not checked.
  return static_cast<QAbstractButton*>(Control(control))->isChecked();
}

void MainWindow::SetChecked(std::string_view control, bool on) {
  auto* button = static_cast<QAbstractButton*>(Control(control));
  QButtonGroup* group = button->group();
  // An exclusive group never lets its checked button go by itself.
  if (!on && group != nullptr && button->isChecked()) {
    // Exclusivity is lifted only for the uncheck and then restored, so the group can be left with
    // no choice made.
    group->setExclusive(false);
    button->setChecked(false);
    group->setExclusive(true);
    return;
  }
  button->setChecked(on);
}

std::string MainWindow::Text(std::string_view control) const {
  return S(static_cast<QLineEdit*>(Control(control))->text());
}
void MainWindow::SetText(std::string_view control, std::string_view text) {
  static_cast<QLineEdit*>(Control(control))->setText(Q(text));
}

std::vector<std::string> MainWindow::Items(std::string_view control) const {
  auto* combo = static_cast<QComboBox*>(Control(control));
  std::vector<std::string> items;
  // Items come back in the combo's order, from index 0.
  for (int i = 0; i < combo->count(); ++i) items.push_back(S(combo->itemText(i)));
  return items;
}
void MainWindow::AddItem(std::string_view control, std::string_view text) {
  static_cast<QComboBox*>(Control(control))->addItem(Q(text));
}

void MainWindow::ShowAdvancedSubPage(AdvancedSubPage page) {
  sub_pages_->setCurrentIndex(page == AdvancedSubPage::kBroadcasting ? 0 : 1);
}

void MainWindow::ClearFields(bool keep_security) {
  Guard("ClearFields", [&] {
    for (const SettingsTag& row : client::SettingsTags()) {
      // With keep_security, tags on the Security page keep their values.
      if (keep_security && row.page == "Security") continue;
      QWidget* widget = Control(row.control);
      switch (row.kind) {
        case TagKind::kCheck: static_cast<QAbstractButton*>(widget)->setChecked(false); break;
        // Radios are left as they are.
        case TagKind::kRadio: break;
        case TagKind::kText:
        case TagKind::kCode: static_cast<QLineEdit*>(widget)->clear(); break;
        case TagKind::kList: static_cast<QComboBox*>(widget)->clear(); break;
      }
    }
  });
}

// The list editors and browse buttons.

void MainWindow::ListAdd(std::string_view list) {
  for (const ListEditor& e : ListEditors()) {
    if (e.list != list) continue;
    auto* combo = static_cast<QComboBox*>(Control(list));
    // A cancelled prompt adds nothing. Either way the first item becomes current, or none on an
    // empty list.
    if (const auto text = Prompt(e.add_caption, e.add_title, e.add_message, "", false)) combo->addItem(Q(*text));
    combo->setCurrentIndex(combo->count() > 0 ? 0 : -1);
  }
}

void MainWindow::ListDelete(std::string_view list) {
  auto* combo = static_cast<QComboBox*>(Control(list));
  // An empty list has no current item, so there is nothing to delete.
  if (combo->currentIndex() < 0) return;
  combo->removeItem(combo->currentIndex());
  // After removal the first remaining item is selected; deleting the only item leaves index -1.
  combo->setCurrentIndex(combo->count() > 0 ? 0 : -1);
}

void MainWindow::ListEdit(std::string_view list) {
  auto* combo = static_cast<QComboBox*>(Control(list));
  const int at = combo->currentIndex();
  if (at < 0) return;
  for (const ListEditor& e : ListEditors()) {
    if (e.list != list) continue;
    // The prompt starts with the current item's text, and OK replaces that text in place.
    if (const auto text = Prompt(e.edit_caption, e.edit_title, e.edit_message, S(combo->itemText(at)), false))
      combo->setItemText(at, Q(*text));
    combo->setCurrentIndex(0);
  }
}

void MainWindow::BrowseFolder(std::string_view edit) {
  auto* field = static_cast<QLineEdit*>(Control(edit));
  QString chosen;
  // With an answers_ callback, the callback's answer is used in place of the dialog. An empty
  // answer leaves the field unchanged.
  if (answers_.file) {
    if (const auto answer = answers_.file("Browse Save Folder")) chosen = Q(*answer);
  } else {
    chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Browse Save Folder"), FolderPart(field->text()));
  }
  if (!chosen.isEmpty()) field->setText(chosen);
}

void MainWindow::BrowseSound(std::string_view edit) {
  auto* field = static_cast<QLineEdit*>(Control(edit));
  QString chosen;
  if (answers_.file) {
    if (const auto answer = answers_.file("Open Sound File")) chosen = Q(*answer);
  } else {
    QFileDialog dialog(this, QStringLiteral("Open Sound File"), FolderPart(field->text()),
                       QStringLiteral("Wave Files (*.wav)"));
    dialog.setDefaultSuffix(QStringLiteral("wav"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Exactly one existing .wav file can be chosen; cancelling leaves chosen empty and the field
    // as it was.
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) chosen = dialog.selectedFiles().front();
  }
  if (!chosen.isEmpty()) field->setText(chosen);
}

std::optional<std::string> MainWindow::Prompt(std::string_view caption, std::string_view title,
                                              std::string_view message, std::string_view text, bool masked) {
  // A prompt callback receives only the caption and the starting text; title, message and masking
  // matter only to the dialog.
  if (answers_.prompt) return answers_.prompt(caption, text);
  TFEdit dialog(this);
  dialog.SetPrompt(Q(caption), Q(title), Q(message));
  dialog.SetMasked(masked);
  dialog.SetText(Q(text));
  if (!dialog.Execute()) return std::nullopt;
  return S(dialog.Text());
}

std::optional<std::string> MainWindow::AskFile(std::string_view title, std::string_view filter, bool save) {
  if (answers_.file) return answers_.file(title);
  QFileDialog dialog(this, Q(title), QString(), Q(filter));
  // save gives a save dialog that accepts new names; otherwise an open dialog requiring an
  // existing file.
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
  // A filter mentioning tcs makes that the default suffix, so a typed name without one gets it
  // added.
  if (filter.find("tcs") != std::string_view::npos) dialog.setDefaultSuffix(QStringLiteral("tcs"));
  // The filter's name alone: the client's file names are no pattern worth reading.
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setObjectName(QStringLiteral("FileDialog"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return S(dialog.selectedFiles().front());
}

// PanelUi: the window's side of the file handling.

std::optional<std::string> MainWindow::AskProgramFile() {
  // The first filter offers the client's executable names, with All Files as the alternative.
  return AskFile("Open Tavrel Application File", "Tavrel Application (Tavrel TavrelHeadless *.exe);;All Files (*)", false);
}
std::optional<std::string> MainWindow::AskExportFile() {
  return AskFile("Export Tavrel Settings File", "Tavrel Settings File (*.tcs)", true);
}
std::optional<std::string> MainWindow::AskImportFile() {
  return AskFile("Import Tavrel Settings File", "Tavrel Settings File (*.tcs)", false);
}
std::optional<std::string> MainWindow::AskGlobalCode() {
  // The code is asked for masked, with an empty starting text.
  return Prompt("Security Code", "Code", "A global security code is required to make control panel modifications.", "",
                true);
}

int MainWindow::Confirm(std::string_view text) {
  if (answers_.confirm) return answers_.confirm(text);
  // The dialog lives only for this call and returns 0 to 3 as TFConfirm defines.
  return TFConfirm(this).Execute(Q(text));
}

void MainWindow::Message(std::string_view text) {
  if (answers_.message) return answers_.message(text);
  TFMsg(this).Execute(Q(text));
}

void MainWindow::SetFileActions(bool save, bool import_export) {
  // Save's enabled state also tells PageAreaEntered whether the notice is still due.
  ui_->BSave->setEnabled(save);
  ui_->MMSave->setEnabled(save);
  ui_->MMImport->setEnabled(import_export);
  ui_->MMExport->setEnabled(import_export);
}

void MainWindow::SetCaption(std::string_view caption) { setWindowTitle(Q(caption)); }

void MainWindow::Saved(std::string_view file) {
  // Shown with no timeout, so it stays until the next status message. The time is in 24-hour
  // HH:mm:ss form.
  statusBar()->showMessage(QStringLiteral("Saved %1 at %2").arg(Q(file), QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
}

void MainWindow::SetBusy(bool busy) {
  if (busy) {
    // Repaints at once, so the window is current before a long task blocks the event loop.
    repaint();
    // Qt stacks override cursors, so each SetBusy(true) needs one SetBusy(false).
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

void MainWindow::SelectFirstListEntries() {
  for (const SettingsTag& row : client::SettingsTags()) {
    if (row.kind != TagKind::kList) continue;
    auto* combo = static_cast<QComboBox*>(Control(row.control));
    // Each list shows its first entry, or none when it is empty.
    combo->setCurrentIndex(combo->count() > 0 ? 0 : -1);
  }
}

}  // namespace tavrel::controlpanel
