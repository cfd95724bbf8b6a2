/*
 * Runs the Options dialog, which edits copy_, a copy of the stored options form, rather than the
 * form itself. The constructor opens the settings for editing, lays out the tabs, restores the
 * window's place and loads copy_ into the controls before any handler is connected; the destructor
 * closes the settings again, and the dialog deletes itself once closed. Each show started by the
 * program reads the link indicators, the directory services and the policy afresh, hides what the
 * policy forbids and picks a wide or narrow button layout. OK checks the hot keys, writes the
 * controls into copy_, replaces the stored form with it and then tells the rest of the runtime
 * what changed; Cancel never copies copy_ back.
 */
#include "client/windows/options_dialog.h"

#include "client/windows/help_document.h"

#include <QApplication>
#include <QFileInfo>
#include <QKeySequenceEdit>
#include <QNetworkInterface>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOptionTab>
#include <QTabBar>
#include <QScreen>
#include <QShowEvent>
#include <tuple>

#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/core/headless_runtime.h"
#include "client/core/text_helpers.h"
#include "client/windows/form_binding.h"
#include "client/windows/form_placement.h"
#include "client/windows/protocol_dialog.h"
#include "client/windows/macros.h"
#include "client/windows/standard_dialogs.h"
#include "platform/screen_reader_names.h"
#include "ui_FOptions.h"

namespace tavrel::client::windows {
namespace {

// Help context of the Diagnostics button; Help(0), from the Help button, means the page shown.
constexpr int kDiagnosticsHelp = 601;

// Hourglass for the length of a handler, restored whatever happens.
class WaitCursor {
 public:
  // Set here and restored in the destructor, so leaving the handler by return or exception ends
  // the hourglass; copying is deleted so one override is never restored twice.
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

void SetLed(QWidget* led, int state) {
  // Index 0 is never used: only states 1 to 3 take green, yellow and red.
  static const QColor colours[] = {QColor(), QColor(Qt::green), QColor(Qt::yellow), QColor(Qt::red)};
  QPalette palette = led->palette();
  // Any other state, such as 0, takes the parent's window colour so the indicator looks blank;
  // this needs a parent widget.
  palette.setColor(QPalette::Window, state >= 1 && state <= 3 ? colours[state] : led->parentWidget()->palette().color(QPalette::Window));
  led->setPalette(palette);
  // The state is also kept as the "state" property, so it can be read back without comparing
  // colours.
  led->setProperty("state", state);
}

// The default font of each frame when the options name none.
FontChoice DefaultFont(std::string_view frame) {
  FontChoice choice{QApplication::font(), QColor()};
  // The application font at 13 pixels for the message frame and 11 for all others; e.g.
  // "PChatUserFont" gives an 11-pixel font in red, while frames given no colour here keep an
  // invalid QColor.
  choice.font.setPixelSize(frame == "PMessageFont" ? 13 : 11);
  if (frame == "PChatUserFont") choice.colour = QColor(Qt::red);
  if (frame == "PChatReceiveFont") choice.colour = QColor(Qt::blue);
  if (frame == "PChatSystemFont") choice.colour = QColor(Qt::darkGreen);
  if (frame == "PChatListFont") choice.colour = QColor(Qt::black);
  return choice;
}

// What a user row shows besides the name and the status text.
std::tuple<bool, bool, bool, bool> RowCaptionOptions(const OptionsCache& options) {
  // Returned as a tuple so BOKClick can compare all four values before and after a refresh with
  // one !=.
  return {options.StatusDetails, options.StatusContact, options.StatusTime, options.StatusDate};
}

// The same seven labels that the font buttons in Connect name; the constructor shows their
// defaults before OpenOptions runs.
constexpr const char* kFontFrames[] = {"PMessageFont",    "PChatSentFont",   "PChatUserFont", "PChatReceiveFont",
                                       "PChatSystemFont", "PChatListFont",   "PDirectoryFont"};

}  // namespace

namespace {

// Page tabs down the left side with their captions written across, so that all eighteen show
// at once even on a small screen.
class SideTabs final : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
    // With the tabs on the West side the base size comes out for a rotated tab, so it is turned
    // back and its height capped at the text's line height plus 8; with a 15-pixel line a tab is
    // at most 23 pixels tall.
    if (type == CT_TabBarTab) {
      s.transpose();
      s.setHeight(std::min(s.height(), option->fontMetrics.height() + 8));
    }
    return s;
  }
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    if (element == CE_TabBarTabLabel) {
      if (const auto* tab = qstyleoption_cast<const QStyleOptionTab*>(option)) {
        QStyleOptionTab across(*tab);
        // Drawing the label as if the tab were on top keeps the caption horizontal although the
        // bar is vertical.
        across.shape = QTabBar::RoundedNorth;
        QProxyStyle::drawControl(element, &across, painter, widget);
        return;
      }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }
};

// Whether any working interface of the machine can broadcast, and multicast.
std::pair<bool, bool> AdapterCaps() {
  bool broadcast = false;
  bool multicast = false;
  for (const QNetworkInterface& adapter : QNetworkInterface::allInterfaces()) {
    const auto flags = adapter.flags();
    // Only interfaces that are up and running count, and one capable interface is enough for each
    // answer.
    if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)) continue;
    broadcast = broadcast || flags.testFlag(QNetworkInterface::CanBroadcast);
    multicast = multicast || flags.testFlag(QNetworkInterface::CanMulticast);
  }
  return {broadcast, multicast};
}

}  // namespace

namespace {

// The help's anchor of an options page ("TSNetwork" is "options-network").
std::string HelpTopic(const QWidget* page) {
  // A null page, or one whose object name lacks the "TS" prefix, falls back to the general topic.
  if (page == nullptr || !page->objectName().startsWith(QStringLiteral("TS"))) return "options";
  return "options-" + page->objectName().mid(2).toLower().toStdString();
}

}  // namespace

// copy_ starts from the form's design defaults and is replaced below by the stored form when the
// settings have one open.
TFOptions::TFOptions(ClientRuntime& runtime, WindowServices& prompts, OptionsHooks hooks, QWidget* parent)
    : QDialog(parent, Qt::Dialog),
      runtime_(runtime),
      prompts_(prompts),
      hooks_(std::move(hooks)),
      ui_(std::make_unique<Ui::FOptions>()),
      copy_(OptionsFormDesign()) {
  // setupUi must come first: NameUnnamedParts and every findChild below work on the widgets it
  // creates.
  ui_->setupUi(this);
  NameUnnamedParts(*this);
  // The dialog frees itself once closed; its destructor then calls OptClose, matching the OptOpen
  // below.
  setAttribute(Qt::WA_DeleteOnClose);
  runtime_.settings().OptOpen();
  if (const FormControls* form = runtime_.settings().options_form()) copy_ = *form;
  for (const char* frame : kFontFrames) {
    if (auto* label = findChild<QLabel*>(QString::fromLatin1(frame))) ShowFont(*label, DefaultFont(frame));
  }
  // The second OK and Cancel belong to the narrow layout, and UseNarrowLayout shows them when it
  // is chosen.
  ui_->BOK2->hide();
  ui_->BCancel2->hide();
  // Large enough for every page with all its tabs down the side, within the screen; a screen of
  // 480 lines or fewer keeps the tabs on top (their column would not fit) for the narrow layout.
  const QScreen* on = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  // Without any screen a 1024 by 768 area is assumed.
  const QRect area = on != nullptr ? on->availableGeometry() : QRect(0, 0, 1024, 768);
  if (area.height() > 480 && area.width() > 640) {
    ui_->PCOptions->setTabPosition(QTabWidget::West);
    auto* tabs = new SideTabs();
    tabs->setParent(this);  // the style lives as long as the tab bar
    ui_->PCOptions->tabBar()->setStyle(tabs);
    // Without scroll buttons the bar shows every tab at once, which is what the column is sized
    // for.
    ui_->PCOptions->setUsesScrollButtons(false);
    // At least 720 by 540, but no wider than the area and 40 pixels short of its height; on a 1366
    // by 728 area with a smaller size hint this gives 720 by 540.
    const QSize wanted = sizeHint().expandedTo(QSize(720, 540));
    resize(std::min(wanted.width(), area.width()), std::min(wanted.height(), area.height() - 40));
  }
  // The stored place is restored first and then pulled inside the screen, so a place saved on
  // another screen setup still ends up visible.
  RestoreFormPlacement(runtime_.store(), "FOptions", *this);
  KeepInsideScreen(*this);
  // Controls are loaded before Connect, so filling them (the CDefault index in particular) runs no
  // change handler that would write back into copy_ or set the change flags.
  OpenOptions();
  Connect();
}

// Closes what the constructor's OptOpen opened, whether the dialog was accepted or not.
TFOptions::~TFOptions() { runtime_.settings().OptClose(); }

void TFOptions::done(int result) {
  // Both OK and Cancel end here; the place is not saved in the narrow layout, so a squeezed window
  // never becomes the stored one.
  if (!narrow_) SaveFormPlacement(runtime_.store(), "FOptions", *this);
  QDialog::done(result);
}

void TFOptions::OpenOptions() {
  Guarded(runtime_.log(), "TFOptions.OpenOptions", [&] {
    // The hot keys are set apart from LoadControls because the key edits take a QKeySequence that
    // HotKeySequence builds from the stored text.
    LoadControls(copy_, *this);
    ui_->EHotKeyProgram->setKeySequence(HotKeySequence(QString::fromStdString(copy_.Text("EHotKeyProgram"))));
    ui_->EHotKeyDirectory->setKeySequence(HotKeySequence(QString::fromStdString(copy_.Text("EHotKeyDirectory"))));
  });
}

void TFOptions::SaveOptions() {
  Guarded(runtime_.log(), "TFOptions.SaveOptions", [&] {
    // Stored as short-cut texts ("Shift+Ctrl+Alt+F5"), as the macros keep theirs.
    copy_.SetText("EHotKeyProgram", HotKeyText(ui_->EHotKeyProgram->keySequence()).toStdString());
    copy_.SetText("EHotKeyDirectory", HotKeyText(ui_->EHotKeyDirectory->keySequence()).toStdString());
    // The hot-key texts are written into copy_ first, then the rest of the controls are stored.
    StoreControls(*this, copy_);
  });
}

void TFOptions::Connect() {
  connect(ui_->BOK, &QPushButton::clicked, this, &TFOptions::BOKClick);
  connect(ui_->BOK2, &QPushButton::clicked, this, &TFOptions::BOKClick);
  // Cancel goes through reject and so through done, which saves the placement.
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui_->BCancel2, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui_->BHelp, &QPushButton::clicked, this, [this] { Help(0); });
  // A key is shown as what it will be stored as ("A" alone becomes Alt+A); a key that cannot
  // be a hot key stays as typed, and OK says so.
  for (QKeySequenceEdit* edit : {ui_->EHotKeyProgram, ui_->EHotKeyDirectory}) {
    connect(edit, &QKeySequenceEdit::editingFinished, this, [edit] {
      const QString text = HotKeyText(edit->keySequence());
      // An empty text means the key cannot be a hot key; the edit is then left as typed for
      // BOKClick to reject.
      if (!text.isEmpty()) edit->setKeySequence(HotKeySequence(text));
    });
  }
  connect(ui_->BDiagnostics, &QPushButton::clicked, this, [this] { Help(kDiagnosticsHelp); });
  connect(ui_->BAdvanced, &QPushButton::clicked, this, [this] {
    Guarded(runtime_.log(), "TFOptions.BAdvancedClick", [&] {
      auto* protocol = new TFProtocol(runtime_, prompts_, HostAddresses(), this);  // frees itself
      protocol->open();  // over Options, without waiting here
    });
  });
  connect(ui_->BWorkgroupAdd, &QPushButton::clicked, this, &TFOptions::WorkgroupAdd);
  connect(ui_->BWorkgroupEdit, &QPushButton::clicked, this, &TFOptions::WorkgroupEdit);
  connect(ui_->BWorkgroupDelete, &QPushButton::clicked, this, &TFOptions::WorkgroupDelete);
  // Any edit of the identity fields or of the status boxes marks the identity changed, so that OK
  // sends the own status again.
  const auto identity = [this] { identity_changed_ = true; };
  for (QLineEdit* edit : {ui_->EIdentity, ui_->EPhone, ui_->EEMail}) connect(edit, &QLineEdit::textEdited, this, identity);
  for (QCheckBox* box : {ui_->CStatusDetails, ui_->CStatusContact, ui_->CStatusTime, ui_->CStatusDate, ui_->CStatusAway})
    connect(box, &QCheckBox::clicked, this, identity);
  const std::pair<QPushButton*, const char*> fonts[] = {
      {ui_->BMessageFont, "PMessageFont"},       {ui_->BChatSentFont, "PChatSentFont"},
      {ui_->BChatUserFont, "PChatUserFont"},     {ui_->BChatReceiveFont, "PChatReceiveFont"},
      {ui_->BChatSystemFont, "PChatSystemFont"}, {ui_->BChatListFont, "PChatListFont"},
      {ui_->BDirectoryFont, "PDirectoryFont"}};
  for (const auto& [button, frame] : fonts) {
    // The binding is copied into a plain variable because a structured binding cannot be captured
    // by a lambda before C++20.
    const char* name = frame;
    connect(button, &QPushButton::clicked, this, [this, name] { ChooseFont(name); });
  }
  const std::tuple<QPushButton*, QPushButton*, const char*> sounds[] = {
      {ui_->BMessageSoundBrowse, ui_->BMessageSoundPlay, "EMessageSound"},
      {ui_->BChatSessSoundBrowse, ui_->BChatSessSoundPlay, "EChatSessSound"},
      {ui_->BChatMsgSoundBrowse, ui_->BChatMsgSoundPlay, "EChatMsgSound"}};
  for (const auto& [browse, play, edit] : sounds) {
    const char* name = edit;
    connect(browse, &QPushButton::clicked, this, [this, name] { BrowseSound(name); });
    connect(play, &QPushButton::clicked, this, [this, name] { PlaySound(name); });
  }
  connect(ui_->BMyFilesBrowse, &QPushButton::clicked, this, &TFOptions::BrowseMyFiles);
  connect(ui_->CInstall, &QCheckBox::clicked, this, &TFOptions::InstallClicked);
  connect(ui_->BCompact, &QPushButton::clicked, this, &TFOptions::Compact);
  // The tag is written at once, with an empty combo's index of -1 stored as 0.
  connect(ui_->CDefault, &QComboBox::currentIndexChanged, this,
          [this](int index) { copy_.SetTag("CDefault", std::max(index, 0)); });
}

void TFOptions::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A show from the window system, such as restoring from minimised, keeps what the user has done
  // so far; only the program's own show resets the flags and reloads the state.
  if (event->spontaneous()) return;
  Guarded(runtime_.log(), "TFOptions.FormShow", [&] {
    identity_changed_ = false;
    directory_font_changed_ = false;
    // Recorded so that OK can tell whether history was switched and ask for a restart.
    history_at_show_ = ui_->CHistoryEnable->isChecked();
    // The checkbox mirrors whether the start-up shortcut exists now, not a stored option.
    ui_->CInstall->setChecked(runtime_.helpers().cExistsShortcut(QCoreApplication::applicationFilePath().toStdString(),
                                                                 "Tavrel", SpecialFolder::kStartup));
    ShowOptions();
    // This runs after ShowOptions, because ApplyPolicy there is what hides tabs; the first tab
    // left visible is then selected.
    HidePages();
    if (QWidget* page = VisiblePage()) ui_->PCOptions->setCurrentWidget(page);
    const QScreen* on = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    const int screen_height = on != nullptr ? on->availableGeometry().height() : 768;
    // Narrow when the dialog's frame is taller than the available height or the screen has 480
    // lines or fewer.
    UseNarrowLayout(screen_height < frameGeometry().height() || screen_height <= 480);
    if (ui_->CWorkgroup->count() > 0) ui_->CWorkgroup->setCurrentRow(0);
  });
}

void TFOptions::UseNarrowLayout(bool narrow) {
  narrow_ = narrow;
  ui_->BOK->setVisible(!narrow);
  ui_->BCancel->setVisible(!narrow);
  ui_->BHelp->setVisible(!narrow);
  ui_->BOK2->setVisible(narrow);
  ui_->BCancel2->setVisible(narrow);
  if (!narrow) return;
  // The layout is activated first so that BOK2's geometry is current before the width is taken
  // from it.
  layout()->activate();
  const QScreen* on = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  const QRect area = on != nullptr ? on->availableGeometry() : QRect(0, 0, 640, 480);
  // The height is fitted to the area minus the frame's extra; e.g. an area of 480, a frame extra
  // of 30 and a height of 600 give 450, unless the minimum size hint asks for more.
  const int frame_extra = frameGeometry().height() - height();
  const int height_fit = std::min(height(), area.height() - frame_extra);
  // The width stops 16 pixels past the right edge of the second OK button.
  resize(ui_->BOK2->geometry().right() + 16, std::max(height_fit, minimumSizeHint().height()));
  // A dialog that would reach past the screen starts at its top left.
  QRect frame = frameGeometry();
  if (frame.bottom() > area.bottom() || frame.right() > area.right() || frame.top() < area.top())
    move(area.topLeft());
}

void TFOptions::HidePages() {
  Guarded(runtime_.log(), "HidePages", [&] {
    for (int i = 0; i < ui_->PCOptions->count(); ++i) {
      // A hidden tab also has its page widget hidden.
      if (!ui_->PCOptions->isTabVisible(i)) ui_->PCOptions->widget(i)->setVisible(false);
    }
  });
}

QWidget* TFOptions::VisiblePage() const {
  QWidget* page = nullptr;
  Guarded(runtime_.log(), "VisiblePage:TTabSheet", [&] {
    // The first visible tab's page, or null when every tab is hidden.
    for (int i = 0; i < ui_->PCOptions->count() && page == nullptr; ++i) {
      if (ui_->PCOptions->isTabVisible(i)) page = ui_->PCOptions->widget(i);
    }
  });
  return page;
}

void TFOptions::ShowOptions() {
  Guarded(runtime_.log(), "ShowOptions", [&] {
    const ProtocolIndicators& led = runtime_.links().link().indicators;
    const std::pair<QWidget*, int> indicators[] = {
        {ui_->PBroadcast, led.broadcast}, {ui_->PUnicast, led.unicast}, {ui_->PMulticast, led.multicast},
        {ui_->PBuffers, led.buffers},     {ui_->PAddressed, led.address}, {ui_->PSend, led.send},
        {ui_->PReceive, led.receive},     {ui_->PCRC, led.checksum}};
    // Each link indicator takes its state straight from the link: 1 green, 2 yellow, 3 red,
    // anything else blank.
    for (const auto& [frame, state] : indicators) SetLed(frame, state);
    // A hook, when given, answers instead of the query of the machine's interfaces.
    const auto [broadcast, multicast] = hooks_.adapter_caps ? hooks_.adapter_caps() : AdapterCaps();
    ui_->LBroadcast->setEnabled(broadcast);
    ui_->LMulticast->setEnabled(multicast);
    const ClientPolicy& policy = runtime_.state().policy;
    const DirectoryMemberships& found = runtime_.memberships();
    const std::tuple<QLabel*, QWidget*, bool, bool> services[] = {
        {ui_->LDomain, ui_->PDomain, policy.DomainEnabled, found.DomainDetected},
        {ui_->LNDS, ui_->PNDS, policy.NDSEnabled, found.NDSDetected},
        {ui_->LADSI, ui_->PADSI, policy.ADSIEnabled, found.ADSIDetected},
        {ui_->LGroupWise, ui_->PGroupWise, policy.GWEnabled, found.GWDetected}};
    for (const auto& [label, frame, enabled, detected] : services) {
      label->setEnabled(enabled);
      // A disabled service shows a blank indicator; an enabled one is green when detected and red
      // when not.
      SetLed(frame, enabled ? (detected ? 1 : 3) : 0);
    }
    ApplyPolicy();
    // On NT351 the sound browsing for messages and chat messages and the start-up shortcut are
    // turned off.
    if (runtime_.state().run.NT351) {
      ui_->BMessageSoundBrowse->setEnabled(false);
      ui_->BChatMsgSoundBrowse->setEnabled(false);
      ui_->CInstall->setEnabled(false);
    }
    FillLocations();
    const int chosen = copy_.Tag("CDefault");
    // A stored index outside the combo's range falls back to 0; since Connect has already run, a
    // change of index is also written back to the CDefault tag.
    ui_->CDefault->setCurrentIndex(chosen >= 0 && chosen < ui_->CDefault->count() ? chosen : 0);
  });
}

void TFOptions::ApplyPolicy() {
  const ClientPolicy& policy = runtime_.state().policy;
  for (std::size_t i = 0; i < kOptionsPages.size(); ++i) {
    for (int tab = 0; tab < ui_->PCOptions->count(); ++tab) {
      // Pages are matched to the policy by comparing the tab's caption text with kOptionsPages, so
      // renaming a tab in the form needs the same name there.
      if (ui_->PCOptions->tabText(tab) == QLatin1String(kOptionsPages[i]) && policy.OptionsPageHidden[i])
        ui_->PCOptions->setTabVisible(tab, false);
    }
  }
  const bool disturb_hidden = policy.DoNotDisturbHidden || (hooks_.disturb_hidden && hooks_.disturb_hidden());
  if (disturb_hidden) ui_->PCOptions->setTabVisible(ui_->PCOptions->indexOf(ui_->TSDisturb), false);

  ui_->CInstall->setEnabled(!policy.InstallOptionDisabled);
  for (QWidget* away : {static_cast<QWidget*>(ui_->CStatusAway), static_cast<QWidget*>(ui_->EStatusAway),
                        static_cast<QWidget*>(ui_->LStatusAway)})
    away->setEnabled(!policy.AutoAwayDisabled);
  const std::pair<QCheckBox*, int> receive[] = {
      {ui_->CAllowMessage, client::kFeatureMessage},   {ui_->CAllowChat, client::kFeatureChat},
      {ui_->CAllowAppShare, client::kFeatureAppShare}, {ui_->CAllowRemoteControl, client::kFeatureRemoteControl},
      {ui_->CAllowRemoteAdmin, client::kFeatureRemoteAdmin}, {ui_->CAllowVoice, client::kFeatureVoice}};
  for (const auto& [box, category] : receive) {
    const int state = policy.ReceiveState[static_cast<std::size_t>(category)];
    // A receive state of 0 leaves the choice to the user; any other state locks the box, checked
    // for 1 and unchecked otherwise.
    box->setEnabled(state == 0);
    if (state != 0) box->setChecked(state == 1);
  }
  const std::pair<QCheckBox*, int> confirm[] = {
      {ui_->CConfirmRun, kConfirmRun},           {ui_->CConfirmReboot, kConfirmReboot},
      {ui_->CConfirmTasks, kConfirmTasks},       {ui_->CConfirmAppShare, kConfirmAppShare},
      {ui_->CConfirmRemoteControl, kConfirmRemoteControl}, {ui_->CConfirmVoice, kConfirmVoice}};
  for (const auto& [box, kind] : confirm) {
    const auto k = static_cast<std::size_t>(kind);
    box->setEnabled(policy.ConfirmUseOption[k]);
    // Where the policy allows no choice, the box is locked and shows whether confirming is
    // required.
    if (!policy.ConfirmUseOption[k]) box->setChecked(policy.ConfirmRequired[k]);
  }
  // A folder set by the policy replaces the user's and locks both the text and its browse button.
  if (!policy.SpecifiedFolder.empty()) {
    ui_->EMyFiles->setText(QString::fromStdString(policy.SpecifiedFolder));
    ui_->EMyFiles->setEnabled(false);
    ui_->BMyFilesBrowse->setEnabled(false);
  }
  ui_->CHistoryEnable->setEnabled(!policy.HistoryLocked);
  ui_->EIdentity->setEnabled(!policy.IdentityEachRun);
  for (QWidget* w : {static_cast<QWidget*>(ui_->CWorkgroup), static_cast<QWidget*>(ui_->BWorkgroupAdd),
                     static_cast<QWidget*>(ui_->BWorkgroupEdit), static_cast<QWidget*>(ui_->BWorkgroupDelete)})
    w->setEnabled(!policy.WorkgroupsLocked);
  // What the start-up's form still marks as locked stays locked.
  for (const auto& [name, values] : copy_.controls()) {
    // This runs last, so a control that the stored form marks disabled stays disabled even when a
    // policy rule above enabled it.
    if (values.enabled) continue;
    if (QWidget* w = findChild<QWidget*>(QString::fromStdString(name))) w->setEnabled(false);
  }
}

void TFOptions::FillLocations() {
  // The stored location is read before clear; if no location has that name, findText gives -1 and
  // nothing is selected.
  const QString stored = QString::fromStdString(copy_.Text("CLoc"));
  ui_->CLoc->clear();
  for (const TLoc& loc : runtime_.links().locations().List()) ui_->CLoc->addItem(QString::fromStdString(loc.Identity));
  ui_->CLoc->setCurrentIndex(ui_->CLoc->findText(stored));
}

void TFOptions::WorkgroupAdd() {
  Guarded(runtime_.log(), "TFOptions.BWorkgroupAddClick", [&] {
    prompts_.TFEditExecute(this, "Add Workgroup", "Workgroup",
                           "Specify a new workgroup where your identity will be advertised.", std::string(),
                           [this](const std::string& item) {
                             ui_->CWorkgroup->addItem(QString::fromStdString(item));
                             // Row 0 is selected after adding, not the new item.
                             ui_->CWorkgroup->setCurrentRow(0);
                             identity_changed_ = true;
                           });
  });
}

void TFOptions::WorkgroupEdit() {
  Guarded(runtime_.log(), "TFOptions.BWorkgroupEditClick", [&] {
    const QListWidgetItem* chosen = ui_->CWorkgroup->currentItem();
    if (chosen == nullptr) return;
    // The row is captured rather than the item and looked up again when the answer comes; if that
    // row no longer exists, the edit is dropped.
    const int row = ui_->CWorkgroup->row(chosen);
    prompts_.TFEditExecute(this, "Edit Workgroup", "Workgroup",
                           "Modify an existing workgroup where your identity is advertised.", chosen->text().toStdString(),
                           [this, row](const std::string& item) {
                             if (QListWidgetItem* edited = ui_->CWorkgroup->item(row))
                               edited->setText(QString::fromStdString(item));
                             ui_->CWorkgroup->setCurrentRow(0);
                             identity_changed_ = true;
                           });
  });
}

void TFOptions::WorkgroupDelete() {
  Guarded(runtime_.log(), "TFOptions.BWorkgroupDeleteClick", [&] {
    const int row = ui_->CWorkgroup->currentRow();
    if (row < 0) return;
    // takeItem hands the item over, so it is deleted here.
    delete ui_->CWorkgroup->takeItem(row);
    if (ui_->CWorkgroup->count() > 0) ui_->CWorkgroup->setCurrentRow(0);
    identity_changed_ = true;
  });
}

void TFOptions::ChooseFont(const char* frame) {
  Guarded(runtime_.log(), "TFOptions.BFontClick", [&] {
    auto* label = findChild<QLabel*>(QString::fromLatin1(frame));
    if (label == nullptr) return;
    // The font dialog is this dialog's own: the program may close this one meanwhile.
    OpenFont(*this, LabelFont(*label).font, [this, label, directory = std::string_view(frame) == "PDirectoryFont"](
                                                const QFont& font) {
      // The label's current choice is read again when the answer comes, so its colour is kept and
      // only the font replaced.
      FontChoice choice = LabelFont(*label);
      choice.font = font;
      ShowFont(*label, choice);
      // Only a change of the directory font is flagged, for BOKClick to pass on through
      // hooks_.directory_font.
      if (directory) directory_font_changed_ = true;
    });
  });
}

void TFOptions::BrowseSound(const char* edit_name) {
  Guarded(runtime_.log(), "TFOptions.BSoundBrowseClick", [&] {
    auto* edit = findChild<QLineEdit*>(QString::fromLatin1(edit_name));
    const QString start = QFileInfo(edit->text()).absolutePath();
    // The dialog starts in the folder of the current file; with an empty field no start folder is
    // given.
    OpenOpenFileName(*this, QStringLiteral("Open Sound File"), edit->text().isEmpty() ? QString() : start,
                     QStringLiteral("Wave Files (*.wav)"), [edit](const QString& file) {
                       // A name without an extension gets ".wav" appended; e.g. "bell" becomes
                       // "bell.wav".
                       edit->setText(QFileInfo(file).suffix().isEmpty() ? file + QStringLiteral(".wav") : file);
                     });
  });
}

void TFOptions::PlaySound(const char* edit_name) {
  Guarded(runtime_.log(), "TFOptions.BSoundPlayClick", [&] {
    const auto* edit = findChild<QLineEdit*>(QString::fromLatin1(edit_name));
    runtime_.helpers().PlayWAV(edit->text().toStdString(), false);
  });
}

void TFOptions::BrowseMyFiles() {
  Guarded(runtime_.log(), "TFOptions.BMyFilesBrowseClick", [&] {
    const QString start = QString::fromStdString(WithEnv(ui_->EMyFiles->text().toStdString()));
    OpenExistingFolder(*this, QStringLiteral("Browse MyFiles Folder"), start,
                       [this](const QString& folder) { ui_->EMyFiles->setText(folder); });
  });
}

void TFOptions::InstallClicked(bool on) {
  Guarded(runtime_.log(), "TFOptions.CInstallClick", [&] {
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    if (on) {
      // This takes effect at once: the shortcut is made or removed when the box is clicked, and
      // Cancel does not undo it.
      runtime_.helpers().cMakeShortcut(program, {}, "Tavrel", 0, SpecialFolder::kStartup);
    } else {
      runtime_.helpers().cDeleteShortcut(program, "Tavrel", SpecialFolder::kStartup);
    }
  });
}

void TFOptions::Compact() {
  const WaitCursor wait;
  Guarded(runtime_.log(), "TFOptions.BCompactClick", [&] {
    const QFileInfo history(QString::fromStdString(runtime_.history().path()));
    // The history file's path is split into its folder, given a trailing slash, and its file name.
    runtime_.tables().cCompactTD(history.absolutePath().toStdString() + "/", history.fileName().toStdString());
  });
}

void TFOptions::Help(int context) {
  Guarded(runtime_.log(), "TFOptions.BHelpClick", [&] {
    // The help document at the page shown; without it, a short word here.
    const std::string topic = context == kDiagnosticsHelp ? "diagnostics" : HelpTopic(ui_->PCOptions->currentWidget());
    // Once the help is known not to open (which may be after its opener ended): why, and a short
    // word in its place.
    const std::string word =
        context == kDiagnosticsHelp
            ? "The indicators show the state of each transport: green when it works, yellow while it waits or is "
              "busy, red when it failed.  A red CRC32 indicator means damaged datagrams were received during this run."
            : "Each page holds the settings of one part of Tavrel.  OK stores the changes; Cancel leaves the stored "
              "settings as they were.";
    // The callback shows the text it receives, then a blank line, then the word.
    OpenHelp(runtime_.state().run.ProgramFolder, topic, this, [this, word](const QString& text) {
      prompts_.TFMsgExecute(text.toStdString() + "\r\n\r\n" + word);
    });
  });
}

void TFOptions::BOKClick() {
  const WaitCursor wait;
  Guarded(runtime_.log(), "TFOptions.BOKClick", [&] {
    // A key that cannot be a system-wide hot key would be stored and never work: say so and
    // leave the dialog open.
    for (QKeySequenceEdit* edit : {ui_->EHotKeyProgram, ui_->EHotKeyDirectory}) {
      // An empty sequence passes, which clears the hot key; only a non-empty key that HotKeyText
      // cannot express stops OK.
      if (edit->keySequence().isEmpty() || !HotKeyText(edit->keySequence()).isEmpty()) continue;
      prompts_.TFMsgExecute("The key " + edit->keySequence().toString(QKeySequence::NativeText).toStdString() +
                            " cannot be a hot key.  Choose another key, or clear the hot key.");
      // The Directory page, where these key edits sit, is shown and the rejected edit gets the
      // focus.
      ui_->PCOptions->setCurrentWidget(ui_->TSDirectory);
      edit->setFocus();
      return;
    }
    SaveOptions();
    SettingsAccess& settings = runtime_.settings();
    FormControls* form = settings.options_form();
    // Without an open form the handler ends here before anything is stored, and accept is not
    // reached.
    if (form == nullptr) throw std::runtime_error("The options form is not open");
    *form = copy_;
    // The four caption options are taken before the refresh, so user rows are recaptioned only
    // when one of them changed.
    const auto captions_before = RowCaptionOptions(settings.options());
    // RefreshOptions runs after the stored form was replaced, so the options it reads are the new
    // ones.
    settings.RefreshOptions();
    if (RowCaptionOptions(settings.options()) != captions_before) runtime_.status().RecaptionUsers();
    runtime_.presence().cIdleHook(settings.options().AutoAway);
    runtime_.core_windows().SaveOptions(*form);
    // The settings file of this form is kept private once saved.
    KeepPrivate(runtime_.store().FilePath(settings.SettingsKey("FOptions")));
    if (identity_changed_) {
      OwnPresence& presence = runtime_.presence();
      // When identity_changed_ is set, the own status is sent again with its present text and
      // code.
      presence.ChangeStatus(presence.OwnStatusText(), presence.OwnStatusCode(), false, true);
    }
    if (ui_->CHistoryEnable->isChecked() != history_at_show_)
      prompts_.TFMsgExecute("You need to restart your Tavrel for the history changes to be applied.");
    if (directory_font_changed_ && hooks_.directory_font)
      hooks_.directory_font(LabelFont(*ui_->PDirectoryFont).font);
    runtime_.core_windows().ShowMainMenu();
    if (hooks_.applied) hooks_.applied();
    // Last step: accept closes the dialog, which saves its place through done and then deletes it.
    accept();
  });
}

}  // namespace tavrel::client::windows
