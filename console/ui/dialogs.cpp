/*
 * Builds the small dialogs the pages share and shows them without waiting. Most constructors copy
 * the parent window's font and restore a saved left and top under a FormKey. The place is saved
 * again in done() or in the destructor. OpenDialog is the common way to show them: window-modal,
 * freed on close, with a callback that reads the result. Confirm and cMsg both build a
 * ConfirmDialog, whose buttons store their answer before closing. FitTitle widens a box until the
 * window manager can show its whole title.
 */
#include "console/ui/dialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

#include "console/core/console_link.h"
#include "console/ui/form_settings.h"
#include "console/ui/image_list.h"
#include "platform/box_pictures.h"
#include "platform/window_place.h"
#include "ui_combo_dialog.h"
#include "ui_confirm_dialog.h"
#include "ui_edit_dialog.h"
#include "ui_logon_dialog.h"
#include "ui_security_msg.h"
#include "ui_server_dialog.h"
#include "ui_splash_dialog.h"

namespace tavrel::console::ui {
namespace {

// Without a parent the dialog keeps its default font.
void CopyFont(QWidget& dialog, QWidget* parent) {
  if (parent != nullptr) dialog.setFont(parent->window()->font());
}

// Uses the window's own screen, else the primary one; with no screen at all the window is left
// where it is.
void Centre(QWidget& window) {
  const QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  // Sized first so the width and height used below are final.
  window.adjustSize();
  const QRect area = screen->availableGeometry();
  // Example: an available area of 1920×1080 at the origin has its centre at (959,539). A 400×200
  // window then moves to (759,439).
  window.move(area.center() - QPoint(window.width() / 2, window.height() / 2));
}

// The frame's icon and its three buttons, with the margins between them.
constexpr int kTitleBarRoom = 112;

}  // namespace

int TitleBarWidth(const QWidget& window) {
  // Title bars follow the desktop's font, not the console's small one.
  QFont font = QApplication::font();
  font.setBold(true);
  const QString title = window.windowTitle().isEmpty() ? QGuiApplication::applicationDisplayName() : window.windowTitle();
  // Example: a title 200 pixels wide gives 312.
  return QFontMetrics(font).horizontalAdvance(title) + kTitleBarRoom;
}

void FitTitle(QDialog& box) {
  const int width = TitleBarWidth(box);
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  // A message box gets a spacer row spanning every column. The width goes into its layout because
  // setting a minimum width on the box itself does not hold.
  if (qobject_cast<QMessageBox*>(&box) != nullptr && grid != nullptr) {
    // A message box fixes its own size from its layout's: the room goes into the layout.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
  } else {
    // max keeps a larger minimum that was already set.
    box.setMinimumWidth(std::max(box.minimumWidth(), width));
  }
}

LogonDialog::LogonDialog(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TFLogon>()) {
  ui_->setupUi(this);
  CopyFont(*this, parent);
  connect(ui_->BOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  RestorePlace(*this, FormKey("FLogon"), false);
  // Read after the place is restored; with nothing stored the box starts empty.
  ui_->EAccount->setText(QString::fromStdString(UserSettings().ReadText(FormKey("FLogon"), "EAccount.Text").value_or("")));
}
LogonDialog::~LogonDialog() = default;

void LogonDialog::showEvent(QShowEvent* event) {
  // The base class runs first, and focus is set once the window is shown.
  QDialog::showEvent(event);
  // A known account leaves the password to type, also after a refusal (a mistyped password is
  // the likelier cause; the account stays there to be checked).
  if (!ui_->EAccount->text().isEmpty()) {
    ui_->EPassword->setFocus();
  } else {
    ui_->EAccount->setFocus();
    ui_->EAccount->selectAll();
  }
}

void LogonDialog::SetRefused(bool refused) {
  // False changes nothing, and it does not take back a notice that was added earlier.
  if (!refused) return;
  // The refusal comes before the existing text, with a blank line between them.
  ui_->LText->setText(QString::fromLatin1(kLogonRefusedText) + QStringLiteral("\n\n") + ui_->LText->text());
  // The accessible description is updated so assistive tools read the new text.
  setAccessibleDescription(ui_->LText->text());
}

void LogonDialog::SetAccount(const std::string& account, bool has_password) {
  // accept() will not store this account as the one to offer at the next logon.
  remember_ = false;
  ui_->EAccount->setText(QString::fromStdString(account));
  if (has_password) ui_->EPassword->setPlaceholderText(QStringLiteral("(unchanged)"));
}

void LogonDialog::accept() {
  // Stored before the dialog closes, so the next LogonDialog starts with this account.
  if (remember_) UserSettings().WriteText(FormKey("FLogon"), "EAccount.Text", ui_->EAccount->text().toStdString());
  QDialog::accept();
}

void LogonDialog::done(int result) {
  // Runs for every way of closing, so the place is saved on each ending.
  SavePlace(*this, FormKey("FLogon"), false);
  QDialog::done(result);
}

std::string LogonDialog::account() const { return ui_->EAccount->text().toStdString(); }
std::string LogonDialog::password() const { return ui_->EPassword->text().toStdString(); }

ConfirmDialog::ConfirmDialog(QWidget* parent, bool show_check) : QDialog(parent), ui_(std::make_unique<Ui::TFConfirm>()) {
  ui_->setupUi(this);
  CopyFont(*this, parent);
  // show_check decides whether the CAgain check box shows at all.
  ui_->CAgain->setVisible(show_check);
  ui_->IPicture->setPixmap(platform::DrawBoxPicture(platform::BoxPicture::kQuestion, 32, devicePixelRatioF()));
  // Each button stores its answer first and passes the same number as the dialog result. Closing
  // from the frame leaves answer_ at the kClosed that Open set.
  connect(ui_->BYes, &QPushButton::clicked, this, [this] { answer_ = kYes; QDialog::done(kYes); });
  connect(ui_->BNo, &QPushButton::clicked, this, [this] { answer_ = kNo; QDialog::done(kNo); });
  connect(ui_->BCancel, &QPushButton::clicked, this, [this] { answer_ = kCancel; QDialog::done(kCancel); });
}
ConfirmDialog::~ConfirmDialog() = default;

void OpenDialog(QDialog* dialog, std::function<void(QDialog& dialog)> ended) {
  // Closing deletes the dialog, so the caller must not keep the pointer after `ended`.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QWidget* owner = dialog->parentWidget();
  const QPointer<QWidget> alive(owner);
  // The owner is the context object, so its destruction drops the connection. Without an owner the
  // dialog itself is the context.
  QObject::connect(dialog, &QDialog::finished, owner != nullptr ? static_cast<QObject*>(owner) : dialog,
                   [dialog, alive, owned = owner != nullptr, ended = std::move(ended)](int) {
                     // If the owner exists but is already being destroyed, `ended` is skipped
                     // rather than touching a dying window.
                     if (owned && alive.isNull()) return;
                     ended(*dialog);
                   });
  // open() makes the dialog modal to its window and returns at once.
  dialog->open();
}

void ConfirmDialog::Open(const QString& text, std::function<void(int answer)> answered) {
  QFont font = this->font();
  // The message text is drawn at 10 points whatever the dialog's font size.
  font.setPointSize(10);
  ui_->LMsg->setFont(font);
  ui_->LMsg->setText(text);
  // No gets the focus, so Enter does not answer Yes by default.
  ui_->BNo->setFocus();
  // Reset on each opening, so closing from the frame reports 3.
  answer_ = kClosed;
  // Held at its size, so the window manager draws no resize handle along its bottom.
  platform::SettleBox(*this, QGuiApplication::applicationDisplayName(), [this] {
    FitTitle(*this);
    adjustSize();
  });
  // Centred after the box has its final size.
  Centre(*this);
  OpenDialog(this, [this, answered = std::move(answered)](QDialog&) { answered(answer_); });
}

void Confirm(QWidget* parent, const QString& text, std::function<void()> yes) {
  auto* confirm = new ConfirmDialog(parent, false);
  confirm->Open(text, [yes = std::move(yes)](int answer) {
    // Only Yes runs the callback; the other answers are dropped.
    if (answer == kYes) yes();
  });
}

void cMsg(QWidget* parent, const QString& text) {
  auto* dialog = new ConfirmDialog(parent, false);
  // Finds the buttons and picture by their object names in the form.
  dialog->findChild<QPushButton*>("BYes")->hide();
  dialog->findChild<QPushButton*>("BNo")->setText("&OK");
  dialog->findChild<QLabel*>("IPicture")->setPixmap(
      platform::DrawBoxPicture(platform::BoxPicture::kInformation, 32, dialog->devicePixelRatioF()));
  // The answer is ignored: the message only needs to be seen.
  dialog->Open(text, [](int) {});
}

EditDialog::EditDialog(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TFEdit>()) {
  ui_->setupUi(this);
  CopyFont(*this, parent);
  // The title strip uses the Base colour role of the palette.
  ui_->PTitle->setBackgroundRole(QPalette::Base);
  connect(ui_->BOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  RestorePlace(*this, FormKey("FEdit"), false);
}
// The place is saved when the dialog is freed, which OpenDialog arranges on close.
EditDialog::~EditDialog() { SavePlace(*this, FormKey("FEdit"), false); }

void EditDialog::SetPrompt(const QString& caption, const QString& title, const QString& text) {
  setWindowTitle(caption);
  FitTitle(*this);
  ui_->LTitle->setText(title);
  // The strip fits the title text plus 20 pixels; a 150-pixel title gives 170.
  ui_->PTitle->setFixedWidth(QFontMetrics(ui_->LTitle->font()).horizontalAdvance(title) + 20);
  ui_->LMsg->setText(text);
}

void EditDialog::Open(std::function<void()> accepted) {
  ui_->EItem->setFocus();
  OpenDialog(this, [accepted = std::move(accepted)](QDialog& dialog) {
    // Only OK runs the callback; Cancel or closing runs nothing.
    if (dialog.result() == QDialog::Accepted) accepted();
  });
}

QString EditDialog::text() const { return ui_->EItem->text(); }
void EditDialog::setText(const QString& text) { ui_->EItem->setText(text); }

ComboDialog::ComboDialog(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TFCombo>()) {
  ui_->setupUi(this);
  CopyFont(*this, parent);
  ui_->PTitle->setBackgroundRole(QPalette::Base);
  connect(ui_->BOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  RestorePlace(*this, FormKey("FCombo"), false);
}
// Like EditDialog, the place is saved when the dialog is freed.
ComboDialog::~ComboDialog() { SavePlace(*this, FormKey("FCombo"), false); }

void ComboDialog::SetPrompt(const QString& caption, const QString& title, const QString& text) {
  setWindowTitle(caption);
  FitTitle(*this);
  ui_->LTitle->setText(title);
  ui_->PTitle->setFixedWidth(QFontMetrics(ui_->LTitle->font()).horizontalAdvance(title) + 20);
  ui_->LMsg->setText(text);
}

void ComboDialog::AddItem(const QIcon& icon, const QString& text, const QVariant& data) {
  ui_->CCombo->addItem(icon, text, data);
}
void ComboDialog::Choose(int index) { ui_->CCombo->setCurrentIndex(index); }

void ComboDialog::Open(std::function<void()> accepted) {
  // With no choice made and items present, the first item is chosen, so chosen() is −1 only for an
  // empty list.
  if (ui_->CCombo->currentIndex() < 0 && ui_->CCombo->count() > 0) ui_->CCombo->setCurrentIndex(0);
  ui_->CCombo->setFocus();
  OpenDialog(this, [accepted = std::move(accepted)](QDialog& dialog) {
    if (dialog.result() == QDialog::Accepted) accepted();
  });
}

int ComboDialog::chosen() const { return ui_->CCombo->currentIndex(); }
// Returns the data of the chosen item; with no choice it is an invalid QVariant.
QVariant ComboDialog::chosen_data() const { return ui_->CCombo->currentData(); }

ServerDialog::ServerDialog(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TFServer>()) {
  ui_->setupUi(this);
  CopyFont(*this, parent);
  connect(ui_->BOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  RestorePlace(*this, FormKey("FServer"), false);
}
// The place is saved when the dialog is freed.
ServerDialog::~ServerDialog() { SavePlace(*this, FormKey("FServer"), false); }

void ServerDialog::Open(std::function<void()> accepted) {
  ui_->EServer->setFocus();
  OpenDialog(this, [accepted = std::move(accepted)](QDialog& dialog) {
    if (dialog.result() == QDialog::Accepted) accepted();
  });
}
void ServerDialog::Fill(const std::string& name, const std::string& address) {
  ui_->EServer->setText(QString::fromStdString(name));
  ui_->EIP->setText(QString::fromStdString(address));
}
std::string ServerDialog::name() const { return ui_->EServer->text().toStdString(); }
// Only the address is trimmed of surrounding spaces; the name is returned as typed.
std::string ServerDialog::address() const { return ui_->EIP->text().trimmed().toStdString(); }

SecurityMsg::SecurityMsg(QWidget* parent, const QString& text)
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint), ui_(std::make_unique<Ui::TFSecurityMsg>()) {
  ui_->setupUi(this);
  CopyFont(*this, parent);
  QPalette white = palette();
  // The window background is painted white.
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  // Drawn at the device pixel ratio so the 32-pixel picture stays sharp on scaled screens.
  ui_->IPicture->setPixmap(SmallImage(kImageSecure, 32).pixmap(QSize(32, 32), devicePixelRatioF()));
  ui_->LMsg->setText(text);
  Centre(*this);
}
SecurityMsg::~SecurityMsg() = default;

SplashDialog::SplashDialog(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TFSplash>()) {
  ui_->setupUi(this);
  CopyFont(*this, parent);
  setWindowTitle("Tavrel");
  // The product picture is requested at 379×288 for the current pixel ratio.
  ui_->IProduct->setPixmap(ProductPicture(QSize(379, 288), devicePixelRatioF()));
  ui_->LNotice->setText("Tavrel enterprise messaging and alerting.");
  connect(ui_->BClose, &QPushButton::clicked, this, &QDialog::accept);
  // Centred on its screen once its contents are set.
  Centre(*this);
}
SplashDialog::~SplashDialog() = default;
// Replaces the text of the version label.
void SplashDialog::SetVersion(const QString& version) { ui_->LVersion->setText(version); }

}  // namespace tavrel::console::ui
