/*
 * Builds the program's main window. It holds a splitter with a feature side bar and a stack of
 * panes, and a status bar with status text, a connection lamp, a security icon and a progress LED.
 * It also has the menu bar, a tool bar, and a tray icon with its own menu. Almost every command is
 * handed to a callback in commands_ that is tested before use, so one left unset does nothing.
 * Side bar items, Actions menu items and their keys all end in ExecuteFeature, which checks
 * permission and selection, asks when several targets are selected, and sends. The tool bar is
 * measured once at construction, and FitToolBar picks a caption style on every resize. RefreshMenu
 * rebuilds the status and auto-reply menus in pairs, one on the tool bar and one in the tray.
 */
#include "client/windows/main_window.h"

#include "client/windows/help_document.h"

#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QLineEdit>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QListWidget>
#include <QMessageBox>
#include <QMenuBar>
#include <QProcess>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QToolBox>
#include <QResizeEvent>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <QVBoxLayout>

#include "client/core/history_panes.h"
#include "client/core/own_presence.h"
#include "platform/user_data_folder.h"
#include "client/windows/form_placement.h"
#include "client/windows/image_list.h"
#include "platform/screen_reader_names.h"
#include "platform/window_place.h"
#include "client/windows/small_dialogs.h"
#include "ui_FSplash.h"

namespace tavrel::client::windows {
namespace {

// One side bar entry: its group's caption, its own caption, the feature name that StringToFeature
// turns into a number, and its picture's index in the shared image list.
struct SideItem {
  const char* group;
  const char* caption;
  const char* feature;
  int image;
};
constexpr SideItem kSideItems[] = {
    {"Message", "Compose", "Message", 84},          {"Message", "Inbox", "Inbox", 8},
    {"Message", "Sent Items", "Sent Items", 9},     {"Message", "Deleted Items", "Deleted Items", kDeletedItemsImage},
    {"Conference", "Chat", "Chat", 38},             {"Conference", "Chat Rooms", "Chat Rooms", 114},
    {"Conference", "AppShare", "AppShare", 41},     {"Conference", "Voice Conference", "Voice Conference", 93},
    {"Admin", "Remote Control", "Remote Control", 40}, {"Admin", "Remote Admin", "Remote Admin", 39},
};
// Item data role holding an entry's feature name, so lookups do not depend on the caption, which
// SetSideBarItemCaption may change.
constexpr int kFeatureRole = Qt::UserRole + 30;

// Confirmation text asked before a feature is sent to several selected entries; a feature with no
// entry here is sent without asking.
struct FeatureQuestion {
  int feature;
  const char* question;
};
constexpr FeatureQuestion kQuestions[] = {
    {kFeatureMessage, "Are you sure you want to send a message to multiple recipients?"},
    {kFeatureChat, "Are you sure you want to start a chat session with multiple users?"},
    {kFeatureRemoteAdmin, "Are you sure you want to perform a remote administration option with multiple users?"},
    {kFeatureRemoteControl, "Are you sure you want to remote control multiple people at the same time?"},
    {kFeatureAppShare, "Are you sure you want to start an AppShare session with multiple hosts?"},
    {kFeatureVoice, "Are you sure you want to start a Voice Conference session with multiple hosts?"},
};

// Calls an optional predicate, or gives the stated answer when it is unset:
// Call(commands_.can_send, true) is true until a callback says otherwise.
bool Call(const std::function<bool()>& f, bool otherwise) { return f ? f() : otherwise; }

}  // namespace

// Matches the feature name exactly and case-sensitively; any other text, such as "chat", gives 0.
int StringToFeature(std::string_view text) {
  constexpr std::pair<std::string_view, int> kNames[] = {
      {"Message", 1},        {"Chat", 2},     {"Chat Rooms", 3}, {"Remote Admin", 4},  {"Remote Control", 5},
      {"AppShare", 6},       {"Voice Conference", 7}, {"Inbox", 8}, {"Sent Items", 9}, {"Deleted Items", 10}};
  for (const auto& [name, number] : kNames) {
    if (name == text) return number;
  }
  return 0;
}

TavrelMainWindow::TavrelMainWindow(platform::SettingsStore& store, ClientState& state)
    : store_(store), state_(state) {
  setObjectName(QStringLiteral("FMain"));
  setWindowTitle(QStringLiteral("Tavrel"));
  setWindowIcon(ProgramIcon());
  auto* split = new QSplitter(Qt::Horizontal, this);
  split->setObjectName(QStringLiteral("Split1"));
  side_bar_ = new QToolBox(split);
  side_bar_->setObjectName(QStringLiteral("SBMain"));
  side_bar_->setAccessibleName(QStringLiteral("Features"));
  panes_ = new QStackedWidget(split);
  panes_->setObjectName(QStringLiteral("PRight"));
  panes_->setMinimumSize(240, 200);
  split->addWidget(side_bar_);
  split->addWidget(panes_);
  // The panes take all extra width as the window grows; the side bar starts at 113 pixels and the
  // panes at 400.
  split->setStretchFactor(1, 1);
  split->setSizes({113, 400});
  setCentralWidget(split);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("PStatus"));
  status_->setAccessibleName(QStringLiteral("Status"));
  statusBar()->addWidget(status_, 1);
  auto* tcp_panel = new QWidget(this);
  tcp_panel->setObjectName(QStringLiteral("PStatusTCP"));
  auto* tcp_layout = new QHBoxLayout(tcp_panel);
  tcp_layout->setContentsMargins(0, 0, 0, 0);
  tcp_layout->setSpacing(3);
  tcp_glyph_ = new QLabel(tcp_panel);
  tcp_glyph_->setObjectName(QStringLiteral("PStatusTCPGlyph"));
  tcp_glyph_->setFixedWidth(16);
  tcp_ = new QLabel(tcp_panel);
  tcp_->setObjectName(QStringLiteral("PStatusTCPText"));
  tcp_->setAccessibleName(QStringLiteral("Connection"));
  tcp_layout->addWidget(tcp_glyph_);
  tcp_layout->addWidget(tcp_);
  statusBar()->addPermanentWidget(tcp_panel);
  rsa_ = new QLabel(this);
  rsa_->setObjectName(QStringLiteral("PStatusRSA"));
  rsa_->setAccessibleName(QStringLiteral("Security"));
  rsa_->setFixedWidth(20);
  statusBar()->addPermanentWidget(rsa_);
  // A plain progress bar drawn as segments by the style sheet below; SetProgress feeds it 0 to
  // 100.
  led_ = new QProgressBar(this);
  led_->setObjectName(QStringLiteral("PStatusBar"));
  led_->setAccessibleName(QStringLiteral("Progress"));
  led_->setRange(0, 100);
  led_->setValue(0);
  led_->setTextVisible(false);
  led_->setFixedSize(120, 14);
  // Twenty LED segments.
  led_->setStyleSheet(QStringLiteral("QProgressBar { border: 1px solid palette(mid); background: palette(base); }"
                                     "QProgressBar::chunk { background: #32cd32; width: 5px; margin: 1px; }"));
  statusBar()->addPermanentWidget(led_);
  // Built before sizing: MeasureToolBar looks the tool bar up by name and does nothing if it is
  // not there yet.
  BuildMenus();
  BuildToolBar();
  BuildSideBar();
  BuildTrayMenu();
  // Wide enough for the whole tool bar, so that the status and auto-reply buttons are not in
  // its overflow (with room for the status text that replaces "Status" once it is known); the
  // screen's free area still bounds it.
  MeasureToolBar();
  // E.g. a tool bar 700 px wide with captions beside pictures, and 7 px average characters, gives
  // 756, so the window starts at max(760, 756) = 760 wide.
  const int tool_bar_room = tool_bar_beside_ + 8 * fontMetrics().averageCharWidth();
  resize(std::max(760, tool_bar_room), 560);
  // The saved placement may shrink the window; the width check just below grows it back to the
  // tool bar room.
  RestoreFormPlacement(store_, "FMain", *this, Placement{true, nullptr});
  // A width saved before the tool bar grew would cut it.
  if (width() < tool_bar_room) resize(tool_bar_room, height());
  // Pulls the window back within the screen after the resizes.
  KeepInsideScreen(*this);
  FitToolBar();

  // Without a system tray, tray_ stays empty, and the tray methods below skip the icon.
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<QSystemTrayIcon>(ProgramIcon());
    tray_->setToolTip(QStringLiteral("Tavrel"));
    tray_->setContextMenu(tray_menu_);
    connect(tray_.get(), &QSystemTrayIcon::activated, this, &TavrelMainWindow::TrayActivated);
  }
  // Each tick shows the next of the given icons in turn (with three: steps 0, 1, 2, 0 and so on).
  // With no icons, it swaps between another picture and the program icon, giving a blink.
  connect(&tray_timer_, &QTimer::timeout, this, [this] {
    if (!tray_) return;
    if (!tray_icons_.empty()) {
      tray_->setIcon(tray_icons_[tray_step_++ % tray_icons_.size()]);
      return;
    }
    tray_blank_ = !tray_blank_;
    tray_->setIcon(tray_blank_ ? ImageListIcon(54) : ProgramIcon());
  });
}

// The splash and security windows have no parent, so they are deleted here if they still exist;
// closing either one deletes it earlier through WA_DeleteOnClose.
TavrelMainWindow::~TavrelMainWindow() {
  if (splash_) delete splash_.data();
  if (security_) delete security_.data();
}

// Sets the flag that lets closeEvent accept even when a close callback is set; the placement is
// saved first, while the window is still up.
void TavrelMainWindow::AllowClose() {
  may_close_ = true;
  SaveFormPlacement(store_, "FMain", *this, Placement{true, nullptr});
  close();
}

// With a close callback set and no AllowClose yet, every close is refused and handed on. A close
// from the window manager (spontaneous) goes to close_box_ when that is set. Anything else, such
// as the Exit menu's close(), goes to close_request_.
void TavrelMainWindow::closeEvent(QCloseEvent* event) {
  if (may_close_ || !close_request_) {
    event->accept();
    return;
  }
  event->ignore();
  // The window manager's close box may ask or minimize instead; Exit closes.
  if (event->spontaneous() && close_box_) {
    close_box_();
    return;
  }
  close_request_();
}

// Hiding is deferred to the event loop and checked again, so it happens only after the state
// change is done and only if the window is still minimized then.
void TavrelMainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // Minimized while the tray icon is there: only the tray icon remains.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && TrayIconShown())
    QTimer::singleShot(0, this, [this] { if (isMinimized()) hide(); });
}

// Every resize may change which caption style fits.
void TavrelMainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  FitToolBar();
}

namespace {

// The tool bar's width with every button that may show (the hidden "Get Messages" comes later,
// with a server location), each in the style given; summed from the buttons, since the bar's own
// size hint lags behind their changes until it is laid out again.
int ToolBarWidth(QToolBar& bar, Qt::ToolButtonStyle style) {
  // Item margin and frame width count on both sides of the bar, plus the handle when the bar can
  // be moved.
  const QStyle* look = bar.style();
  int width = 2 * (look->pixelMetric(QStyle::PM_ToolBarItemMargin, nullptr, &bar) +
                   look->pixelMetric(QStyle::PM_ToolBarFrameWidth, nullptr, &bar));
  if (bar.isMovable()) width += look->pixelMetric(QStyle::PM_ToolBarHandleExtent, nullptr, &bar);
  const int spacing = look->pixelMetric(QStyle::PM_ToolBarItemSpacing, nullptr, &bar);
  for (QAction* a : bar.actions()) {
    auto* button = qobject_cast<QToolButton*>(bar.widgetForAction(a));
    // Invisible buttons are skipped, except "Get Messages", so a window sized now still fits that
    // button once it is shown.
    if (button == nullptr || (!a->isVisible() && a->objectName() != QStringLiteral("BMessages"))) continue;
    button->ensurePolished();
    // Each button is left in the style being measured; FitToolBar sets the real style afterwards.
    button->setToolButtonStyle(style);
    width += button->sizeHint().width() + spacing;
  }
  return width;
}

}  // namespace

// Measures both captioned widths once; FitToolBar compares the window's room against them.
void TavrelMainWindow::MeasureToolBar() {
  auto* bar = findChild<QToolBar*>(QStringLiteral("TButton"));
  if (bar == nullptr) return;
  ensurePolished();
  tool_bar_under_ = ToolBarWidth(*bar, Qt::ToolButtonTextUnderIcon);
  // Measured last, so the buttons are left beside their captions, the style the bar was built
  // with.
  tool_bar_beside_ = ToolBarWidth(*bar, Qt::ToolButtonTextBesideIcon);
}

void TavrelMainWindow::FitToolBar() {
  auto* bar = findChild<QToolBar*>(QStringLiteral("TButton"));
  if (bar == nullptr) return;
  // Room for the status text that replaces "Status" once it is known.
  const int room = width() - 8 * fontMetrics().averageCharWidth();
  // 0 keeps captions beside pictures, 1 puts them under, and 2 leaves pictures only. E.g. a width
  // of 800 with 7 px characters leaves 744; with 760 needed beside and 600 under, fit is 1.
  const int fit = room >= tool_bar_beside_ ? 0 : room >= tool_bar_under_ ? 1 : 2;
  // When the fit is unchanged, the buttons already have their style and are not touched.
  if (fit == tool_bar_fit_) return;
  tool_bar_fit_ = fit;
  // Fit 2 sets the bar to beside as well; the loop below then turns every button except the two
  // that show state into pictures only.
  const Qt::ToolButtonStyle captions = fit == 1 ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonTextBesideIcon;
  bar->setToolButtonStyle(captions);
  // At the narrowest, pictures only but for the status and auto-reply captions, which tell what
  // is in force; each button keeps its caption as its tip and its name for screen readers.
  for (QAction* a : bar->actions()) {
    const bool told = a->objectName() == QStringLiteral("BStatus") || a->objectName() == QStringLiteral("BAutoReply");
    if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(a)))
      button->setToolButtonStyle(fit == 2 && !told ? Qt::ToolButtonIconOnly : captions);
  }
}

void TavrelMainWindow::SetStatusText(const QString& text) {
  status_->setText(text);
  // Named for its role, the line's text is what a screen reader reads beside the name.
  status_->setAccessibleDescription(text);
}

namespace {

// A round lamp in the colour, sharp at any scale.
QPixmap Lamp(const QWidget& on, const QColor& colour) {
  // Drawn at the widget's device pixel ratio: at ratio 2 the pixmap is 28 by 28 pixels but lays
  // out as 14 by 14, with a 10-unit circle in its middle.
  const qreal ratio = on.devicePixelRatioF();
  QPixmap lamp(QSize(14, 14) * ratio);
  lamp.setDevicePixelRatio(ratio);
  lamp.fill(Qt::transparent);
  QPainter p(&lamp);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour.darker(160), 1));
  p.setBrush(colour);
  p.drawEllipse(QRectF(2, 2, 10, 10));
  return lamp;
}

}  // namespace

void TavrelMainWindow::ShowTCPStatus(bool connected, const QString& caption) {
  // A repeat of the pair already shown changes nothing; otherwise the text is set and the lamp
  // redrawn for the last logon state.
  const std::pair<bool, QString> state{connected, caption};
  if (tcp_shown_ == state) return;
  tcp_shown_ = state;
  tcp_->setText(caption.trimmed());
  tcp_->setAccessibleDescription(caption.trimmed());
  ShowLoggedOn(logged_on_);
}

// The logon state is kept even while no panel is shown, so a later ShowTCPStatus draws the right
// lamp.
void TavrelMainWindow::ShowLoggedOn(bool on) {
  logged_on_ = on;
  if (!tcp_shown_) return;  // the panel shows no server link (peer to peer)
  // A link that is up but not logged on yet is no online link: its logon may wait a while.
  const bool connected = tcp_shown_->first;
  const QString name = !connected ? QStringLiteral("Not connected") : on ? QStringLiteral("Logged on")
                                                                           : QStringLiteral("Logging on");
  // The lamp is redrawn only when its name changes, e.g. from "Logging on" to "Logged on".
  if (name == lamp_shown_) return;
  lamp_shown_ = name;
  // Red when not connected, green when logged on, amber while logging on.
  const QColor colour = !connected ? QColor(0xd0, 0x30, 0x30) : on ? QColor(0x32, 0xcd, 0x32) : QColor(0xe8, 0xa0, 0x20);
  tcp_glyph_->setPixmap(Lamp(*tcp_glyph_, colour));
  tcp_glyph_->setToolTip(name);
  tcp_glyph_->setAccessibleName(name);
}

// Forgetting both remembered states makes the next ShowTCPStatus and lamp draw happen even with
// the same values as before.
void TavrelMainWindow::ClearConnectionGlyph() {
  tcp_glyph_->clear();
  tcp_shown_.reset();
  lamp_shown_.clear();
}

void TavrelMainWindow::ShowPeerToPeerPanel() {
  // With no remembered link, ShowLoggedOn leaves this picture alone until ShowTCPStatus is called
  // again.
  tcp_shown_.reset();
  lamp_shown_.clear();
  // The peer-to-peer picture is drawn at the widget's pixel ratio, like the lamp.
  tcp_glyph_->setPixmap(ImageListIcon(98).pixmap(QSize(14, 14), tcp_glyph_->devicePixelRatioF()));
  tcp_->setText(QStringLiteral("Peer-To-Peer"));
}

void TavrelMainWindow::ShowSecured(bool secured) {
  // When not secured, both the picture and its tip are cleared.
  if (!secured) {
    rsa_->clear();
    rsa_->setToolTip(QString());
    return;
  }
  const qreal ratio = rsa_->devicePixelRatioF();
  rsa_->setPixmap(ImageListIcon(111).pixmap(QSize(16, 16), ratio));
  rsa_->setToolTip(QStringLiteral("Secure connection"));
}

// Out-of-range values are clamped: 150 shows full and -5 shows empty.
void TavrelMainWindow::SetProgress(int percent) { led_->setValue(std::clamp(percent, 0, 100)); }

void TavrelMainWindow::SetGetMessagesButton(bool visible) {
  if (QAction* button = action(QStringLiteral("BMessages"))) button->setVisible(visible);
}
QString TavrelMainWindow::StatusText() const { return status_->text(); }

// Showing or hiding also stops any animation; the icon shows only while the tray is enabled.
void TavrelMainWindow::TrayShow(bool visible) {
  if (!tray_) return;
  TrayStopAnimation();
  tray_->setVisible(visible && tray_enabled_);
}

bool TavrelMainWindow::TrayIconShown() const { return tray_ && tray_->isVisible(); }

// Only when the tray icon is visible does the window hide as well; without a tray icon it just
// stays minimized.
void TavrelMainWindow::MinimizeToTray() {
  showMinimized();
  if (TrayIconShown()) hide();
}

// Disabling hides the icon at once; enabling shows nothing until the next TrayShow(true).
void TavrelMainWindow::TrayEnable(bool enabled) {
  tray_enabled_ = enabled;
  if (tray_ && !enabled) tray_->hide();
}

void TavrelMainWindow::TraySetHint(const QString& hint) {
  if (tray_) tray_->setToolTip(hint);
}

// A non-positive interval falls back to one second. The icons are kept even without a tray, but
// the timer only runs when there is one.
void TavrelMainWindow::TrayAnimate(int interval_ms, std::vector<QIcon> icons) {
  tray_icons_ = std::move(icons);
  tray_step_ = 0;
  if (!tray_) return;
  tray_timer_.start(interval_ms > 0 ? interval_ms : 1000);
}

// The text is remembered even when no balloon can show; seconds are passed on as milliseconds,
// e.g. 5 as 5000.
void TavrelMainWindow::ShowBalloon(const QString& title, const QString& text, int seconds) {
  last_balloon_ = title + QStringLiteral(": ") + text;
  if (tray_ && tray_->isVisible()) tray_->showMessage(title, text, QSystemTrayIcon::Information, seconds * 1000);
}

// Clears the icons so the timer blinks instead of cycling.
void TavrelMainWindow::TrayAnimate(int interval_ms) {
  tray_icons_.clear();
  if (!tray_) return;
  tray_timer_.start(interval_ms > 0 ? interval_ms : 1000);
}

void TavrelMainWindow::TrayStopAnimation() {
  tray_timer_.stop();
  tray_icons_.clear();
  tray_blank_ = false;
  if (tray_) tray_->setIcon(ProgramIcon());
}

// A single click only stops the animation. A double click stops it, then runs the command when one
// is set, or else clears the tray's pending state and brings the window back.
void TavrelMainWindow::TrayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Trigger) {
    TrayStopAnimation();
    return;
  }
  if (reason != QSystemTrayIcon::DoubleClick) return;
  TrayStopAnimation();
  if (commands_.tray_double_click) {
    commands_.tray_double_click();
    return;
  }
  // The double click answers what the tray stood for, then forgets it.
  state_.run.Tray = TrayState::kNone;
  state_.run.TrayRoomID.clear();
  TrayStopAnimation();
  showNormal();
  raise();
  activateWindow();
}

void TavrelMainWindow::SplashCreate() {
  // At most one splash exists; a second call while it is open does nothing.
  if (splash_) return;
  splash_ = new TFSplash();  // deleted by SplashClose or with the window
  splash_->setAttribute(Qt::WA_DeleteOnClose);
}

void TavrelMainWindow::SplashClose() {
  if (splash_) splash_->close();
}

// One security window is reused while it is open; each call replaces its text and brings it to the
// front.
void TavrelMainWindow::SecurityMsgShow(const QString& caption, const QString& text) {
  if (!security_) {
    security_ = new TFSecurityMsg();
    security_->setAttribute(Qt::WA_DeleteOnClose);
  }
  security_->SetText(caption, text);
  security_->show();
  security_->raise();
}

void TavrelMainWindow::SecurityMsgClose() {
  if (security_) security_->close();
}

// Finds the first QAction with that object name anywhere under the window; null when there is
// none.
QAction* TavrelMainWindow::action(const QString& object_name) const {
  return findChild<QAction*>(object_name);
}

// File, Edit, Actions and Help, each item named so that action() can find it, with most items
// running a callback.
void TavrelMainWindow::BuildMenus() {
  // Adds a menu item with its object name, optional keys and handler, and returns the action so
  // callers can change it further.
  const auto add = [this](QMenu* menu, const char* name, const QString& caption, QKeySequence keys,
                          std::function<void()> run) {
    QAction* a = menu->addAction(caption);
    a->setObjectName(QString::fromLatin1(name));
    if (!keys.isEmpty()) a->setShortcut(keys);
    connect(a, &QAction::triggered, this, std::move(run));
    return a;
  };
  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  file->setObjectName(QStringLiteral("MFile"));
  add(file, "MMNewMacro", QStringLiteral("New Message Macro"), {}, [this] { if (commands_.new_macro) commands_.new_macro(); });
  file->addSeparator();
  add(file, "MExit", QStringLiteral("E&xit"), {}, [this] { close(); });

  QMenu* edit = menuBar()->addMenu(QStringLiteral("&Edit"));
  edit->setObjectName(QStringLiteral("MEdit"));
  add(edit, "MCut", QStringLiteral("Cut"), QKeySequence(Qt::CTRL | Qt::Key_X), [this] { EditCommand("Cut"); });
  add(edit, "MCopy", QStringLiteral("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), [this] { EditCommand("Copy"); });
  // Its keys belong to the one Ctrl+V below; the caption shows them.
  add(edit, "MPaste", QStringLiteral("Paste\tCtrl+V"), {}, [this] { EditCommand("Paste"); });
  add(edit, "MDelete", QStringLiteral("&Delete"), QKeySequence(Qt::Key_Delete), [this] { EditCommand("Delete"); });
  add(edit, "MRename", QStringLiteral("Re&name"), QKeySequence(Qt::Key_F2), [this] { EditCommand("Rename"); });
  add(edit, "MFind", QStringLiteral("&Find"), QKeySequence(Qt::CTRL | Qt::Key_F), [this] { if (commands_.find) commands_.find(); });
  edit->addSeparator();
  add(edit, "MLocations", QStringLiteral("Locations"), {}, [this] { if (commands_.locations) commands_.locations(); });
  // The panes' lists take these keys themselves; the menu keeps them for its captions. Find
  // works from any pane.
  for (const char* name : {"MCut", "MCopy", "MDelete", "MRename"})
    action(QString::fromLatin1(name))->setShortcutContext(Qt::WidgetShortcut);
  // Paste and Voice Conference share Ctrl+V: an edit that can paste takes the key itself.
  auto* paste_or_voice = new QAction(this);
  paste_or_voice->setObjectName(QStringLiteral("APasteOrVoice"));
  // Window-wide Ctrl+V lands here; PasteOrVoice decides between pasting and the voice feature.
  paste_or_voice->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_V));
  paste_or_voice->setShortcutContext(Qt::WindowShortcut);
  connect(paste_or_voice, &QAction::triggered, this, [this] { PasteOrVoice(); });
  addAction(paste_or_voice);

  QMenu* actions = menuBar()->addMenu(QStringLiteral("&Actions"));
  actions->setObjectName(QStringLiteral("MActions"));
  // Each feature item goes through ExecuteFeature, the same path as the side bar.
  add(actions, "MMessage", QStringLiteral("&Message"), QKeySequence(Qt::CTRL | Qt::Key_M), [this] { ExecuteFeature(kFeatureMessage); });
  add(actions, "MChat", QStringLiteral("C&hat"), QKeySequence(Qt::CTRL | Qt::Key_H), [this] { ExecuteFeature(kFeatureChat); });
  add(actions, "MAdmin", QStringLiteral("Remote &Admin"), QKeySequence(Qt::CTRL | Qt::Key_A), [this] { ExecuteFeature(kFeatureRemoteAdmin); });
  add(actions, "MRemote", QStringLiteral("Remo&te Control"), QKeySequence(Qt::CTRL | Qt::Key_T), [this] { ExecuteFeature(kFeatureRemoteControl); });
  add(actions, "MAppShare", QStringLiteral("AppShare"), QKeySequence(Qt::CTRL | Qt::Key_S), [this] { ExecuteFeature(kFeatureAppShare); });
  // Its keys are Paste's; the caption shows them, Paste keeps them.
  QAction* voice = add(actions, "MVoice", QStringLiteral("Voice Conference\tCtrl+V"), {}, [this] { ExecuteFeature(kFeatureVoice); });
  voice->setIconVisibleInMenu(false);
  actions->addSeparator();
  add(actions, "MMChangePassword", QStringLiteral("Change Password"), {}, [this] { if (commands_.change_password) commands_.change_password(); });
  add(actions, "MOptions", QStringLiteral("&Options..."), {}, [this] { if (commands_.options) commands_.options(); });

  QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
  help->setObjectName(QStringLiteral("MHelp"));
  add(help, "MContents", QStringLiteral("&Contents and Index"), QKeySequence::HelpContents, [this] {
    // The help folder is the program folder when known, else an empty path; any error text comes
    // back as a notice.
    const std::string folder = commands_.program_folder ? commands_.program_folder() : std::string();
    OpenHelp(folder, "contents", this, [this](const QString& text) { Notice(text); });
  });
  add(help, "MControlPanel", QStringLiteral("Control Panel"), {}, [this] { StartCompanion(QStringLiteral("TavrelCP"), {}); });
  add(help, "MWizard", QStringLiteral("Connection &Wizard"), {}, [this] {
    // The wizard starts the client it set up: this very program, wherever it is.
    StartCompanion(QStringLiteral("TavrelWiz"), {QStringLiteral("/PROGRAM=") + QCoreApplication::applicationFilePath()});
  });
  help->addSeparator();
  add(help, "MAbout", QStringLiteral("&About Tavrel"), {}, [this] { ShowAbout(); });
}

// Tries the bare name and then the name with ".exe" in the trusted folder, starting the first
// executable found detached, in its own folder. If neither starts, the user gets a notice naming
// the program folder asked for.
void TavrelMainWindow::StartCompanion(const QString& file, const QStringList& arguments) {
  const std::string program_folder = commands_.program_folder ? commands_.program_folder() : std::string();
  // Only from a program folder nobody else may write, or else from the installation's.
  const std::string folder = platform::TrustedFolder(program_folder);
  // Our companions carry no ".exe"; a file of that name is taken too.
  for (const QString& name : {file, file + QStringLiteral(".exe")}) {
    const QFileInfo companion(QString::fromStdString(platform::CompanionPath(folder, name.toStdString())));
    if (companion.isExecutable() && QProcess::startDetached(companion.filePath(), arguments, companion.path())) return;
  }
  Notice(QStringLiteral("%1 could not be started: it is not in %2, or others may write that folder.")
             .arg(file, QDir::toNativeSeparators(QString::fromStdString(program_folder))));
}

void TavrelMainWindow::BuildToolBar() {
  // Named "TButton" so that MeasureToolBar and FitToolBar can find it.
  QToolBar* bar = addToolBar(QStringLiteral("TButton"));
  bar->setObjectName(QStringLiteral("TButton"));
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  bar->setIconSize(QSize(16, 16));
  // Each button's picture from the shared image list.
  constexpr std::pair<const char*, int> kImages[] = {
      {"BOptions", 120}, {"BShowDirectory", 1}, {"BShowShortcuts", 44}, {"BMessages", 123}, {"BLocations", 121},
      {"BDoNotDisturb", kDoNotDisturbImage}, {"BHide", 0},       {"BAutoReply", kAutoReplyImage},     {"BEditStatus", 10}, {"BStatus", 6},
      {"BDelete", 122}};
  // Adds a button with its object name, its picture looked up by name in kImages, and its handler.
  const auto add = [&](const char* name, const QString& caption, std::function<void()> run) {
    QAction* a = bar->addAction(caption);
    a->setObjectName(QString::fromLatin1(name));
    for (const auto& [button, image] : kImages) {
      if (std::string_view(button) == name) a->setIcon(ImageListIcon(image));
    }
    connect(a, &QAction::triggered, this, std::move(run));
    return a;
  };
  add("BOptions", QStringLiteral(" Options "), [this] { if (commands_.options) commands_.options(); });
  add("BShowDirectory", QStringLiteral(" Directory "), [this] { if (commands_.show_pane) commands_.show_pane(kPaneNumberDirectory); });
  add("BShowShortcuts", QStringLiteral("My Shortcuts"), [this] {
    if (commands_.show_pane) commands_.show_pane(kPaneNumberShortcuts);
    ShowMainMenu();
  });
  // Shown once a server location is in use.
  add("BMessages", QStringLiteral("Get Messages"), [this] { if (commands_.get_messages) commands_.get_messages(); })
      ->setVisible(false);
  add("BLocations", QStringLiteral("Locations"), [this] { if (commands_.locations) commands_.locations(); });
  // The button's checked state is passed on and mirrored to the tray item, so both show the same
  // state.
  disturb_button_ = add("BDoNotDisturb", QStringLiteral("Do Not Disturb"), [this] {
    if (commands_.change_disturb) commands_.change_disturb(disturb_button_->isChecked());
    if (tray_disturb_) tray_disturb_->setChecked(disturb_button_->isChecked());
  });
  disturb_button_->setCheckable(true);
  QAction* hide = add("BHide", QStringLiteral("Hide Offline"), [this] {
    // A busy cursor is shown for as long as the hide-offline callback runs.
    QApplication::setOverrideCursor(Qt::BusyCursor);
    if (commands_.hide_offline) commands_.hide_offline(action(QStringLiteral("BHide"))->isChecked());
    QApplication::restoreOverrideCursor();
  });
  hide->setCheckable(true);
  auto_reply_menu_ = new QMenu(QStringLiteral("Auto Reply"), this);
  auto_reply_menu_->setObjectName(QStringLiteral("PAutoReply"));
  QAction* auto_reply = add("BAutoReply", QStringLiteral("Auto Reply"), [this] { if (commands_.edit_auto_reply) commands_.edit_auto_reply(); });
  auto_reply->setMenu(auto_reply_menu_);
  add("BEditStatus", QStringLiteral("Status"), [this] { if (commands_.edit_status) commands_.edit_status(); });
  status_menu_ = new QMenu(QStringLiteral("Status"), this);
  status_menu_->setObjectName(QStringLiteral("PStatusMenu"));
  // The status button has no handler of its own; its menu opens on any click.
  QAction* status = add("BStatus", QStringLiteral("Status"), [] {});
  status->setMenu(status_menu_);
  // Auto Reply's click runs its editor and its arrow opens the menu; Status opens its menu at
  // once.
  for (QAction* drop : {auto_reply, status}) {
    if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(drop)))
      button->setPopupMode(drop == status ? QToolButton::InstantPopup : QToolButton::MenuButtonPopup);
  }
  add("BDelete", QStringLiteral("Delete"), [this] { EditCommand("Delete"); });
  NameUnnamedParts(*bar);
}

// Creates one list per group the first time the group appears in kSideItems, in table order, and
// adds each item to its group's list.
void TavrelMainWindow::BuildSideBar() {
  std::map<QString, QListWidget*> groups;
  for (const SideItem& item : kSideItems) {
    const QString group = QString::fromLatin1(item.group);
    QListWidget*& list = groups[group];
    if (list == nullptr) {
      list = new QListWidget(side_bar_);
      list->setObjectName(QStringLiteral("SBGroup") + group);
      list->setAccessibleName(group);
      list->setViewMode(QListView::IconMode);
      list->setFlow(QListView::TopToBottom);
      list->setWrapping(false);
      list->setMovement(QListView::Static);
      list->setIconSize(QSize(32, 32));
      list->setSpacing(4);
      list->setResizeMode(QListView::Adjust);
      list->setWordWrap(true);
      list->setFrameShape(QFrame::NoFrame);
      side_bar_->addItem(list, group);
      // The side bar scrolls each group in a frame of its own, which screen readers reach too.
      for (QWidget* up = list->parentWidget(); up != nullptr && up != side_bar_; up = up->parentWidget()) {
        if (auto* frame = qobject_cast<QScrollArea*>(up)) frame->setAccessibleName(group);
      }
      // A click turns the item's stored feature name into a number and runs it.
      connect(list, &QListWidget::itemClicked, this, [this](QListWidgetItem* clicked) {
        ExecuteFeature(StringToFeature(clicked->data(kFeatureRole).toString().toStdString()));
      });
    }
    auto* entry = new QListWidgetItem(ImageListIcon(item.image), QString::fromLatin1(item.caption), list);
    entry->setData(kFeatureRole, QString::fromLatin1(item.feature));
    entry->setTextAlignment(Qt::AlignHCenter);
    // Room for the icon and two lines of caption ("Chat Rooms (12)", "Voice Conference").
    entry->setSizeHint(QSize(96, 40 + 2 * fontMetrics().height()));
  }
}

// The tray's menu; its status and auto-reply submenus are filled by RefreshMenu together with the
// tool bar's.
void TavrelMainWindow::BuildTrayMenu() {
  tray_menu_ = new QMenu(this);
  tray_menu_->setObjectName(QStringLiteral("PTray"));
  tray_disturb_ = tray_menu_->addAction(QStringLiteral("Do Not Disturb"));
  tray_disturb_->setObjectName(QStringLiteral("PTrayDisturb"));
  tray_disturb_->setCheckable(true);
  // The tray item mirrors its state to the tool bar button and then passes it on, as the button's
  // own handler does.
  connect(tray_disturb_, &QAction::triggered, this, [this](bool on) {
    if (disturb_button_) disturb_button_->setChecked(on);
    if (commands_.change_disturb) commands_.change_disturb(on);
  });
  tray_disturb_separator_ = tray_menu_->addSeparator();
  tray_auto_reply_menu_ = tray_menu_->addMenu(QStringLiteral("Auto Reply"));
  tray_auto_reply_menu_->menuAction()->setObjectName(QStringLiteral("PTrayAutoReply"));
  tray_status_menu_ = tray_menu_->addMenu(QStringLiteral("Status"));
  tray_status_menu_->menuAction()->setObjectName(QStringLiteral("PTrayStatus"));
  tray_options_separator_ = tray_menu_->addSeparator();
  connect(tray_menu_->addAction(QStringLiteral("&Options")), &QAction::triggered, this, [this] { if (commands_.options) commands_.options(); });
  connect(tray_menu_->addAction(QStringLiteral("&Locations")), &QAction::triggered, this, [this] { if (commands_.locations) commands_.locations(); });
  tray_menu_->addSeparator();
  connect(tray_menu_->addAction(QStringLiteral("E&xit")), &QAction::triggered, this, [this] { close(); });
}

// Each part is hidden and disabled together, so a hidden item's keys cannot fire either; the
// separator before Options shows when either menu does.
void TavrelMainWindow::ShowPresenceItems(bool disturb, bool status, bool auto_reply) {
  const auto show = [](QAction* item, bool on) {
    if (item == nullptr) return;
    item->setVisible(on);
    item->setEnabled(on);
  };
  show(disturb_button_, disturb);
  show(tray_disturb_, disturb);
  show(tray_disturb_separator_, disturb);
  show(action(QStringLiteral("BStatus")), status);
  show(tray_status_menu_ ? tray_status_menu_->menuAction() : nullptr, status);
  show(action(QStringLiteral("BAutoReply")), auto_reply);
  show(tray_auto_reply_menu_ ? tray_auto_reply_menu_->menuAction() : nullptr, auto_reply);
  show(tray_options_separator_, status || auto_reply);
}

void TavrelMainWindow::SetDisturbDown(bool down) {
  if (disturb_button_) disturb_button_->setChecked(down);
  if (tray_disturb_) tray_disturb_->setChecked(down);
}

void TavrelMainWindow::AddPane(int number, QWidget* pane) {
  pane_widgets_[number] = pane;
  panes_->addWidget(pane);  // the panel owns it
  // Reapplies the hidden item list, so actions the new pane brings under the window are hidden as
  // well.
  HideCompanionItems({});
}

// Names accumulate without duplicates, and every action with a listed name is hidden and disabled
// on each call.
void TavrelMainWindow::HideCompanionItems(const QStringList& names) {
  for (const QString& name : names) {
    if (!hidden_items_.contains(name)) hidden_items_.append(name);
  }
  for (const QString& name : std::as_const(hidden_items_)) {
    for (QAction* item : findChildren<QAction*>(name)) {
      item->setVisible(false);
      item->setEnabled(false);
    }
  }
}

QWidget* TavrelMainWindow::pane(int number) const {
  const auto it = pane_widgets_.find(number);
  return it == pane_widgets_.end() ? nullptr : it->second;
}

// An unknown number leaves the current pane and current_pane_ as they were.
void TavrelMainWindow::ShowPane(int number) {
  QWidget* shown = pane(number);
  if (shown == nullptr) return;
  panes_->setCurrentWidget(shown);
  current_pane_ = number;
}

// Enables the edit commands for the current pane: Copy, Cut and Paste only on My Shortcuts, and
// Delete and Rename there and on the message folders.
void TavrelMainWindow::ShowMainMenu() {
  const int p = current_pane_;
  const bool shortcuts = p == kPaneNumberShortcuts;
  // The three message folders count as history panes.
  const bool history = p == kPaneNumberInbox || p == kPaneNumberSent || p == kPaneNumberDeleted;
  const auto set = [this](const char* name, bool on) {
    if (QAction* a = action(QString::fromLatin1(name))) a->setEnabled(on);
  };
  set("MCopy", shortcuts);
  set("MCut", shortcuts);
  set("MPaste", shortcuts);
  set("MDelete", shortcuts || history);
  set("BDelete", shortcuts || history);
  set("MRename", shortcuts || history);
  set("MFind", Call(commands_.history_enabled, true));
  // The Delete and Hide buttons are hidden unless their callbacks ask for them.
  if (QAction* del = action(QStringLiteral("BDelete"))) del->setVisible(Call(commands_.show_delete_button, false));
  if (QAction* hide = action(QStringLiteral("BHide"))) hide->setVisible(Call(commands_.show_hide_button, false));
}

// Does nothing while the command's menu item is disabled (e.g. "Rename" checks MRename). On My
// Shortcuts, the command name goes to shortcuts_edit. On a message folder only Delete and Rename
// act, and on any other pane nothing happens.
void TavrelMainWindow::EditCommand(const QString& name) {
  const QString object = name == QStringLiteral("Delete") ? QStringLiteral("MDelete") : QStringLiteral("M") + name;
  if (QAction* a = action(object); a != nullptr && !a->isEnabled()) return;
  const int folder = current_pane_ == kPaneNumberInbox  ? kFolderInbox
                     : current_pane_ == kPaneNumberSent ? kFolderSent
                     : current_pane_ == kPaneNumberDeleted ? kFolderDeleted
                                                           : 0;
  if (current_pane_ == kPaneNumberShortcuts) {
    if (commands_.shortcuts_edit) commands_.shortcuts_edit(name);
    return;
  }
  if (folder == 0) return;
  // On a folder pane, only Delete and Rename reach a callback; Copy, Cut and Paste do nothing
  // there.
  if (name == QStringLiteral("Delete") && commands_.delete_items) commands_.delete_items(folder);
  if (name == QStringLiteral("Rename") && commands_.rename_items) commands_.rename_items(folder);
}

namespace {

// True only for a line, rich-text or plain-text edit that is not read-only; null and other widgets
// give false.
bool EditableText(const QWidget* w) {
  if (const auto* line = qobject_cast<const QLineEdit*>(w)) return !line->isReadOnly();
  if (const auto* text = qobject_cast<const QTextEdit*>(w)) return !text->isReadOnly();
  if (const auto* plain = qobject_cast<const QPlainTextEdit*>(w)) return !plain->isReadOnly();
  return false;
}

}  // namespace

// Accepting the override makes Qt deliver the key to the focused edit as a key press instead of
// firing the window's short-cut.
bool TavrelMainWindow::event(QEvent* event) {
  // The features' Ctrl+A, Ctrl+S and Ctrl+V are select-all, save and paste to someone typing: a
  // focused edit keeps them (the window's short-cut then does not fire).
  if (event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Ctrl with the keypad flag still counts, but any other added modifier, e.g. Ctrl+Shift+A,
    // leaves the short-cut to the window.
    const bool editing_key = (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier &&
                             (key->key() == Qt::Key_A || key->key() == Qt::Key_S || key->key() == Qt::Key_V);
    QWidget* focus = QApplication::focusWidget();
    // Only edits inside this window keep the keys.
    if (editing_key && EditableText(focus) && isAncestorOf(focus)) {
      event->accept();
      return true;
    }
  }
  return QMainWindow::event(event);
}

// Ctrl+V goes to the first that applies: a writable line edit when the clipboard has text, a
// writable rich or plain text edit that can paste, the enabled Paste item, then the enabled Voice
// item.
void TavrelMainWindow::PasteOrVoice() {
  QWidget* focus = QApplication::focusWidget();
  const bool has_text = !QApplication::clipboard()->text().isEmpty();
  if (auto* line = qobject_cast<QLineEdit*>(focus); line && !line->isReadOnly() && has_text) {
    line->paste();
    return;
  }
  if (auto* text = qobject_cast<QTextEdit*>(focus); text && !text->isReadOnly() && text->canPaste()) {
    text->paste();
    return;
  }
  if (auto* plain = qobject_cast<QPlainTextEdit*>(focus); plain && !plain->isReadOnly() && plain->canPaste()) {
    plain->paste();
    return;
  }
  // ShowMainMenu enables Paste only on My Shortcuts, so elsewhere Ctrl+V falls through to Voice.
  if (QAction* paste = action(QStringLiteral("MPaste")); paste && paste->isEnabled()) {
    EditCommand(QStringLiteral("Paste"));
    return;
  }
  // The keys are the voice item's: without the voice program they start nothing.
  if (QAction* voice = action(QStringLiteral("MVoice")); voice && voice->isEnabled()) ExecuteFeature(kFeatureVoice);
}

// Sends a sending feature when it is allowed, then shows the pane a folder feature belongs to,
// then may minimize to the tray.
void TavrelMainWindow::ExecuteFeature(int feature) {
  const bool tree_pane = current_pane_ == kPaneNumberDirectory || current_pane_ == kPaneNumberShortcuts;
  const bool sending = feature == kFeatureMessage || feature == kFeatureChat || feature == kFeatureRemoteAdmin ||
                       feature == kFeatureRemoteControl || feature == kFeatureAppShare || feature == kFeatureVoice;
  // Sending needs a sending feature, permission for it when a send_allowed check is set, and
  // can_send (true when unset).
  if (sending && (!commands_.send_allowed || commands_.send_allowed(feature)) && Call(commands_.can_send, true)) {
    std::optional<ObjectList> selection;
    // A selection is asked for only on the Directory and My Shortcuts panes.
    if (tree_pane && commands_.selection) selection = commands_.selection(current_pane_);
    // Message and Remote Admin may go without a selection; every other sending feature needs one.
    // E.g. Chat chosen from the Inbox pane gets no selection, so nothing is sent.
    const bool needs_selection = feature != kFeatureMessage && feature != kFeatureRemoteAdmin;
    if (!needs_selection || selection) {
      const bool multiple = tree_pane && commands_.multiple && commands_.multiple(current_pane_);
      const char* question = nullptr;
      // The question is asked only for a multiple selection, with confirmation turned on and a
      // confirm callback set.
      if (multiple && Call(commands_.confirm_multiple, false) && commands_.confirm) {
        for (const FeatureQuestion& q : kQuestions) {
          if (q.feature == feature) question = q.question;
        }
      }
      // The selection is copied into the sender, empty when there was none, so it lasts until a
      // confirmation answers.
      auto send = [this, feature, chosen = selection.value_or(ObjectList{})] {
        if (commands_.send_feature) commands_.send_feature(feature, chosen);
      };
      // With a question, sending waits for the confirm callback to run the sender.
      if (question != nullptr) commands_.confirm(QString::fromLatin1(question), std::move(send));
      else send();
      // The side bar's highlight is cleared once the feature is sent or put to the question.
      ClearSideBarSelection();
    }
  }
  if (commands_.show_pane) {
    if (feature == kFeatureInbox) commands_.show_pane(kPaneNumberInbox);
    if (feature == kFeatureSent) commands_.show_pane(kPaneNumberSent);
    if (feature == kFeatureDeleted) commands_.show_pane(kPaneNumberDeleted);
    if (feature == kFeatureChatRooms) commands_.show_pane(kPaneNumberRooms);
  }
  // With directory hiding on, any feature ends with the window minimized to the tray, unless it
  // already is minimized.
  if (Call(commands_.always_hide_directory, false) && !isMinimized()) MinimizeToTray();
}

// Case-insensitive caption match; returns the first matching group's widget, or null.
QWidget* TavrelMainWindow::SearchSBGroup(const QString& caption) const {
  for (int i = 0; i < side_bar_->count(); ++i) {
    if (side_bar_->itemText(i).compare(caption, Qt::CaseInsensitive) == 0) return side_bar_->widget(i);
  }
  return nullptr;
}

QListWidgetItem* TavrelMainWindow::SearchSBItem(const QString& caption) const {
  for (int i = 0; i < side_bar_->count(); ++i) {
    auto* list = qobject_cast<QListWidget*>(side_bar_->widget(i));
    for (int k = 0; list != nullptr && k < list->count(); ++k) {
      if (list->item(k)->text().compare(caption, Qt::CaseInsensitive) == 0) return list->item(k);
    }
  }
  return nullptr;
}

void TavrelMainWindow::RemoveSideBarGroup(const QString& caption) {
  // The group leaves the side bar at once, and its list is deleted later, from the event loop.
  if (QWidget* group = SearchSBGroup(caption)) {
    side_bar_->removeItem(side_bar_->indexOf(group));
    group->deleteLater();
  }
}

void TavrelMainWindow::RemoveSideBarItem(const QString& caption) {
  // Deleting a list item removes it from its list; an unknown caption deletes nothing.
  delete SearchSBItem(caption);  // leaves its list
}

void TavrelMainWindow::ClearSideBarSelection() {
  for (int i = 0; i < side_bar_->count(); ++i) {
    if (auto* list = qobject_cast<QListWidget*>(side_bar_->widget(i))) list->clearSelection();
  }
}

// Matched by feature name rather than caption, so an item can be renamed more than once, e.g.
// "Chat Rooms" to "Chat Rooms (12)" and back.
void TavrelMainWindow::SetSideBarItemCaption(const QString& item, const QString& caption) {
  for (int i = 0; i < side_bar_->count(); ++i) {
    auto* list = qobject_cast<QListWidget*>(side_bar_->widget(i));
    for (int k = 0; list != nullptr && k < list->count(); ++k) {
      if (list->item(k)->data(kFeatureRole).toString() == item) {
        list->item(k)->setText(caption);
        return;
      }
    }
  }
}

namespace {

// Checks the first entry whose caption is the text; none when no entry has it.
void CheckEntry(QMenu* menu, const QString& text) {
  // Every other checkable entry is unchecked, and only the first of duplicate captions is checked:
  // with a fixed "Away" and a user text "Away", the second stays off.
  if (menu == nullptr) return;
  bool done = false;
  for (QAction* entry : menu->actions()) {
    if (!entry->isCheckable()) continue;
    const bool on = !done && entry->text() == text;
    entry->setChecked(on);
    done = done || on;
  }
}

}  // namespace

// Gives both menus the same content: fixed captions, a separator, then the extra texts, each a
// checkable entry in one group per menu, with the matching entry checked. Clicking an entry calls
// click with its caption, then after.
void TavrelMainWindow::RefreshMenu(QMenu* a, QMenu* b, const QStringList& fixed, const std::vector<std::string>& extra,
                                   const QString& checked, const std::function<void(const QString&)>& click,
                                   const std::function<void()>& after,
                                   const std::function<QIcon(const QString&)>& picture) {
  for (QMenu* menu : {a, b}) {
    if (menu == nullptr) continue;
    menu->clear();
    // clear() removes the actions but not the old groups, which are children of the menu; they are
    // deleted here so groups do not pile up with each rebuild.
    for (QActionGroup* old : menu->findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly)) delete old;
    // One choice at a time; a text that no entry has leaves none checked.
    auto* group = new QActionGroup(menu);
    group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    const auto item = [&](const QString& caption) {
      QAction* entry = menu->addAction(caption);
      entry->setCheckable(true);
      if (picture) entry->setIcon(picture(caption));
      group->addAction(entry);
      // The handler holds copies of the callbacks and the caption, so it still works after this
      // call returns.
      connect(entry, &QAction::triggered, this, [click, after, caption] {
        if (click) click(caption);
        if (after) after();
      });
    };
    for (const QString& caption : fixed) item(caption);
    menu->addSeparator();
    for (const std::string& text : extra) item(QString::fromStdString(text));
    CheckEntry(menu, checked);
  }
}

// Rebuilds both status menus from the four fixed statuses and the user's own texts, checks the
// current one, and updates the tool bar button.
void TavrelMainWindow::RefreshPStatus() {
  const QString current = commands_.current_status ? commands_.current_status() : QString();
  RefreshMenu(status_menu_, tray_status_menu_,
              {QStringLiteral("Available"), QStringLiteral("Away"), QStringLiteral("Privacy"), QStringLiteral("Occupied")},
              commands_.status_list ? commands_.status_list() : std::vector<std::string>{}, current,
              commands_.change_status, nullptr, [](const QString& caption) {
                // A status's own picture; "Occupied" and a text of the user's own keep the status in
                // force, and have pictures of their own.
                const std::int32_t code = StatusEntryCode(caption.toStdString());
                if (code != 0) return ImageListIcon(UserStatusImage(code));
                return ImageListIcon(caption == QStringLiteral("Occupied") ? kOccupiedImage : kOwnStatusImage);
              });
  // The caption may differ from the checked entry when shown_status is set; an empty text leaves
  // the button's caption as it was.
  const QString shown = commands_.shown_status ? commands_.shown_status() : current;
  ShowStatus(shown.isEmpty() ? QString() : QStringLiteral("Status:  ") + shown);
}

// An empty caption leaves the text and tip alone. The picture is set again only when the status
// image changes or the button has none, with the last image kept in the "status_image" property.
void TavrelMainWindow::ShowStatus(const QString& caption) {
  const QString current = commands_.current_status ? commands_.current_status() : QString();
  if (QAction* button = action(QStringLiteral("BStatus"))) {
    if (!caption.isEmpty()) {
      button->setText(caption);
      button->setToolTip(caption);
    }
    // The picture of the status in force, as others see it.
    const int image = UserStatusImage(commands_.current_status_code ? commands_.current_status_code() : kStatusAvailable);
    if (button->property("status_image").toInt() != image || button->icon().isNull()) {
      button->setIcon(ImageListIcon(image));
      button->setProperty("status_image", image);
    }
  }
  CheckEntry(status_menu_, current);
  CheckEntry(tray_status_menu_, current);
}

// Each rebuild checks the menus' "None", and the reply in force is reset to match it.
void TavrelMainWindow::RefreshPAutoReply() {
  const QString none = QStringLiteral("None");
  RefreshMenu(auto_reply_menu_, tray_auto_reply_menu_, {none},
              commands_.auto_reply_list ? commands_.auto_reply_list() : std::vector<std::string>{}, none,
              commands_.change_auto_reply, [this] { ShowAutoReply(); });
  // The rebuilt menu chooses "None", and replies follow the menu: none go out until the user
  // chooses a text again.
  if (commands_.current_auto_reply && commands_.current_auto_reply() != none && commands_.change_auto_reply)
    commands_.change_auto_reply(none);
  ShowAutoReply();
}

// Checks the reply in force in both menus ("None" when unset) and shows its caption on the button,
// or "Auto Reply" when the caption is empty.
void TavrelMainWindow::ShowAutoReply() {
  const QString current = commands_.current_auto_reply ? commands_.current_auto_reply() : QStringLiteral("None");
  CheckEntry(auto_reply_menu_, current);
  CheckEntry(tray_auto_reply_menu_, current);
  if (QAction* button = action(QStringLiteral("BAutoReply"))) {
    const QString caption = commands_.auto_reply_caption ? commands_.auto_reply_caption().trimmed() : QString();
    button->setText(caption.isEmpty() ? QStringLiteral("Auto Reply") : caption);
    const bool highlighted = commands_.auto_reply_highlighted && commands_.auto_reply_highlighted();
    // The property remembers the last state, so the icon is rebuilt only when highlighting
    // changes.
    if (button->property("highlighted").toBool() != highlighted || button->icon().isNull()) {
      button->setIcon(highlighted ? HighlightedImageIcon(kAutoReplyImage) : ImageListIcon(kAutoReplyImage));
      button->setProperty("highlighted", highlighted);
    }
  }
}

void TavrelMainWindow::Notice(const QString& text) {
  // Over the main window, without waiting in the menu.
  auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Tavrel"), text, QMessageBox::Ok, this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setObjectName(QStringLiteral("DNotice"));
  // open() shows the box window-modal and returns at once; WA_DeleteOnClose frees it when
  // dismissed.
  box->open();
}

// Reuses the splash form as the About box: no step text, the version from the callback (empty when
// unset), and its Close button shown.
void TavrelMainWindow::ShowAbout() {
  // Over the main window without waiting in the menu: the program may close meanwhile.
  auto* about = new TFSplash(this);
  about->setAttribute(Qt::WA_DeleteOnClose);
  about->setWindowTitle(QStringLiteral("About Tavrel"));
  about->SetStep(QString());
  about->SetVersion(QStringLiteral("Version: ") +
                    QString::fromStdString(commands_.version ? commands_.version() : std::string()));
  about->ui().BClose->show();
  platform::SettleBox(*about, QStringLiteral("Tavrel"));
  about->open();
}

}  // namespace tavrel::client::windows
