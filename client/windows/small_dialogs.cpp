/*
 * Provides the program's small dialogs (a message box, a modeless Yes/No/Cancel prompt, a confirm
 * box, one-line edit and combo prompts, logon, new-password, a security notice and the splash) and
 * two helpers for prompts that report their end through a callback. OpenPrompt marks every prompt
 * it shows with a property, and DropPrompts finds them by that mark and deletes them with their
 * `finished` connections cut, so no callback runs. The edit, combo, logon and password dialogs
 * take an optional settings store, restore their placement in the constructor and save it in
 * done(). TFProceed is shown without blocking and reports its answer as 0, 1 or 2 through
 * OpenProceedPrompt.
 */
#include "client/windows/small_dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSvgRenderer>
#include <QPainter>

#include "client/core/form_storage.h"
#include "protocol/guarded.h"
#include "client/windows/form_placement.h"
#include "client/windows/image_list.h"
#include "client/windows/standard_dialogs.h"
#include "platform/window_place.h"
#include "ui_FCombo.h"
#include "ui_FConfirm.h"
#include "ui_FEdit.h"
#include "ui_FLogon.h"
#include "ui_FMsg.h"
#include "ui_FPassword.h"
#include "ui_FProceed.h"
#include "ui_FSecurityMsg.h"
#include "ui_FSplash.h"

namespace tavrel::client::windows {
namespace {

// What the boxes without a caption of their own are titled.
constexpr const char* kBoxTitle = "Tavrel";

// With CustomizeWindowHint only the listed title-bar parts appear: a title, the system menu and a
// close button, with no minimize or maximize buttons.
constexpr Qt::WindowFlags kDialogFlags = Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                         Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint;

// Changes only the point size and keeps the widget font's family and other attributes; the message
// labels use 10 points.
void SetTextFont(QWidget& label, int points) {
  QFont font = label.font();
  font.setPointSize(points);
  label.setFont(font);
}

// Enter in `field` presses `button`.
class EnterPresses final : public QObject {
 public:
  // The filter is a child of the field, so it is freed with the field; `button_` is a plain
  // pointer, so the button must live at least as long as the field.
  EnterPresses(QWidget* field, QPushButton* button) : QObject(field), button_(button) { field->installEventFilter(this); }
  // Both the main Return key and the keypad Enter click the button, and returning true swallows
  // the key so the field never sees it; every other event passes on untouched.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    button_->click();
    return true;
  }

 private:
  QPushButton* button_;
};

// The left title panel as wide as its text plus 20 pixels.
void FitTitle(QLabel& title, QWidget& panel) {
  // A title 100 pixels wide gives a 120-pixel panel; an empty title gives 20, which the floor
  // raises to 40.
  const int width = title.fontMetrics().horizontalAdvance(title.text()) + 20;
  panel.setFixedWidth(std::max(width, 40));
}

}  // namespace

void StackOverActiveWindow(QWidget& box) { StackOver(QApplication::activeWindow(), box); }

namespace {

// Marks the prompts OpenPrompt shows, for DropPrompts to find.
constexpr char kPromptProperty[] = "tavrelPrompt";

}  // namespace

// With a widget owner the prompt becomes a child of the owner's top-level window, is window-modal
// and dies with it; with no widget it is application-modal over the active window.
// WA_DeleteOnClose frees the prompt after it closes, so `ended` must not keep the reference it
// gets.
void OpenPrompt(QObject* owner, QDialog* prompt, std::function<void(QDialog& prompt)> ended) {
  prompt->setAttribute(Qt::WA_DeleteOnClose);
  prompt->setProperty(kPromptProperty, true);
  auto* over = qobject_cast<QWidget*>(owner);
  if (over != nullptr) {
    // The window flags are passed again because setParent with only a parent resets them, which
    // would turn the dialog into a plain child widget.
    prompt->setParent(over->window(), prompt->windowFlags());
    prompt->setWindowModality(Qt::WindowModal);
  } else {
    StackOverActiveWindow(*prompt);
    prompt->setWindowModality(Qt::ApplicationModal);
    // An owner that is no window still takes its prompt along.
    if (owner != nullptr) QObject::connect(owner, &QObject::destroyed, prompt, &QObject::deleteLater);
  }
  // A QPointer turns null when the owner is destroyed, which a captured raw pointer could not
  // show.
  const QPointer<QObject> alive(owner);
  const bool owned = owner != nullptr;
  // With an owner, the owner is the connection's context, so Qt drops the connection when the
  // owner dies; without one, the prompt itself is.
  QObject::connect(prompt, &QDialog::finished, owned ? owner : prompt,
                   [prompt, alive, owned, ended = std::move(ended)](int) {
                     // If the owner is gone, the answer is dropped and `ended` never runs.
                     if (owned && alive.isNull()) return;
                     ended(*prompt);
                   });
  // show() returns at once; `ended` runs later, when the prompt finishes.
  prompt->show();
  // Centred over a window at the screen's edge, its frame would reach past the edge.
  FitToScreenOncePlaced(*prompt);
}

void DropPrompts() {
  // Every marked prompt is gathered first as a QPointer, because deleting one prompt also deletes
  // any prompt parented to it, and a raw pointer to that one would dangle.
  std::vector<QPointer<QDialog>> open;
  for (QWidget* widget : QApplication::allWidgets()) {
    if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->property(kPromptProperty).toBool())
      open.emplace_back(dialog);
  }
  for (const QPointer<QDialog>& prompt : open) {
    if (prompt.isNull()) continue;  // went with a prompt freed before it
    // Cutting `finished` first means a dropped prompt never reports an answer to its `ended`
    // callback.
    QObject::disconnect(prompt.data(), &QDialog::finished, nullptr, nullptr);
    delete prompt.data();
  }
}

void AskWithFutureBox(const QString& text, bool ask_again, std::function<void(bool yes, bool ask_again)> answered) {
  // With no owner the box goes through OpenPrompt as application-modal, stacked over the active
  // window and freed after it closes.
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Tavrel"), text, QMessageBox::Yes | QMessageBox::No);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  auto* again = new QCheckBox(QStringLiteral("&Display this confirmation in the future"));
  again->setChecked(ask_again);
  box->setCheckBox(again);
  OpenPrompt(nullptr, box, [box, again, answered = std::move(answered)](QDialog&) {
    // Only a click on Yes counts as yes; No, Escape or the close button all give false, since
    // clickedButton is then not the Yes button. The callback runs on `finished`, before the
    // deferred deletion frees the box and its checkbox.
    answered(box->clickedButton() == box->button(QMessageBox::Yes), again->isChecked());
  });
}

// Uses Tahoma only when it is installed, otherwise the application font's family; the size is
// always 8 points.
QFont MessageBoxFont() {
  QFont font = QApplication::font();
  if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) font.setFamily(QStringLiteral("Tahoma"));
  font.setPointSize(8);
  return font;
}

// ---- TFMsg ----

TFMsg::TFMsg(QWidget* parent) : QDialog(parent, kDialogFlags), ui_(std::make_unique<Ui::FMsg>()) {
  ui_->setupUi(this);
  // The text may be a server's or another computer's: as rich text a picture it names would be
  // read from this computer's files.
  ui_->LMsg->setTextFormat(Qt::PlainText);
  setFont(MessageBoxFont());
  setWindowIcon(ProgramIcon());
  connect(ui_->BClose, &QPushButton::clicked, this, &QDialog::accept);
}

TFMsg::~TFMsg() = default;

// The text font is set to 10 points before the text, so SettleBox works with the final text.
void TFMsg::SetText(const QString& text) {
  SetTextFont(*ui_->LMsg, 10);
  ui_->LMsg->setText(text);
  platform::SettleBox(*this, QString::fromLatin1(kBoxTitle));
}

void TFMsg::Execute(const QString& text) {
  SetText(text);
  // Blocks until BClose accepts the box or the window closes it.
  exec();
}

// ---- TFProceed ----

TFProceed::TFProceed(QWidget* parent) : QDialog(parent, kDialogFlags), ui_(std::make_unique<Ui::FProceed>()) {
  ui_->setupUi(this);
  setWindowIcon(ProgramIcon());
  SetTextFont(*ui_->LMsg, 10);
  ui_->LMsg->setFixedWidth(240);
  connect(ui_->BYes, &QPushButton::clicked, this, [this] { Act(on_yes_, "TFProceed.BYesClick"); });
  connect(ui_->BNo, &QPushButton::clicked, this, [this] {
    // For a kMessage prompt No runs no action and only closes the prompt, so `on_no_` is ignored;
    // Cancel rejects without running either action.
    Act(kind_ == ProceedKind::kMessage ? std::function<void()>() : on_no_, "TFProceed.BNoClick");
  });
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TFProceed::~TFProceed() = default;

void TFProceed::SetTarget(ProceedKind kind, std::function<void()> on_yes, std::function<void()> on_no) {
  kind_ = kind;
  on_yes_ = std::move(on_yes);
  on_no_ = std::move(on_no);
}

void TFProceed::Act(const std::function<void()>& action, std::string_view routine) {
  // A failing action still closes the prompt.
  if (action) {
    if (log_) {
      Guarded(*log_, routine, action);
    } else {
      // With no log set, this local writer gives Guarded a cWriteLog that sends the text to
      // qWarning; "%.*s" takes the length, since a string_view need not end in a null.
      struct {
        void cWriteLog(std::string_view text) { qWarning("%.*s", static_cast<int>(text.size()), text.data()); }
      } warning;
      Guarded(warning, routine, action);
    }
  }
  close();
}

void TFProceed::Execute(const QString& text) {
  // The label keeps the fixed width of 240 set in the constructor, so adjustSize only grows its
  // height.
  ui_->LMsg->setText(text);
  ui_->LMsg->adjustSize();
  // The height follows the wrapped text: a message that needs 60 pixels at a width of 240 makes
  // the prompt 185 tall.
  platform::SettleBox(*this, QString::fromLatin1(kBoxTitle),
                      [this] { resize(width(), ui_->LMsg->heightForWidth(240) + 125); });
  CentreOnScreen(*this);
  // show() does not block; the answer arrives later through the button actions.
  show();
  // With focus on No, a stray Enter answers No rather than Yes.
  if (ui_->BNo->isEnabled() && ui_->BNo->isVisible()) ui_->BNo->setFocus();
}

TFProceed* OpenProceedPrompt(ProceedKind kind, const QString& text, LogWriter* log, std::function<void(int)> answered) {
  auto* prompt = new TFProceed();  // modeless; frees itself when closed
  prompt->setAttribute(Qt::WA_DeleteOnClose);
  prompt->SetLog(log);
  // The answers are 0 for Yes and 1 for No; for a kMessage prompt No sends no 1, since Act then
  // has no action to run.
  prompt->SetTarget(kind, [answered] { answered(0); }, [answered] { answered(1); });
  // Each end of the dialog, a Cancel included, sends 2.
  QObject::connect(prompt, &QDialog::finished, prompt, [answered] { answered(2); });
  prompt->Execute(text);
  return prompt;
}

// A null prompt is ignored; cutting `finished` before the delete keeps the 2 answer from being
// sent.
void DropProceedPrompt(TFProceed* prompt) {
  if (!prompt) return;
  QObject::disconnect(prompt, &QDialog::finished, nullptr, nullptr);
  delete prompt;
}

// ---- TFConfirm ----

TFConfirm::TFConfirm(QWidget* parent)
    : QDialog(parent, kDialogFlags | Qt::WindowStaysOnTopHint), ui_(std::make_unique<Ui::FConfirm>()) {
  ui_->setupUi(this);
  setFont(MessageBoxFont());
  setWindowIcon(ProgramIcon());
  // Yes and No both accept, so exec's result cannot tell them apart; `answer_` can (0 Yes, 1 No, 2
  // Cancel).
  connect(ui_->BYes, &QPushButton::clicked, this, [this] { answer_ = 0; accept(); });
  connect(ui_->BNo, &QPushButton::clicked, this, [this] { answer_ = 1; accept(); });
  connect(ui_->BCancel, &QPushButton::clicked, this, [this] { answer_ = 2; reject(); });
}

TFConfirm::~TFConfirm() = default;

void TFConfirm::Prepare(const QString& text, bool show_again, bool show_box) {
  SetTextFont(*ui_->LMsg, 10);
  ui_->LMsg->setText(text);
  ui_->CFutureConfirmation->setChecked(show_again);
  // Hiding the box does not clear it: show_again() still reports the `show_again` value passed in.
  ui_->CFutureConfirmation->setVisible(show_box);
  platform::SettleBox(*this, QString::fromLatin1(kBoxTitle));
}

void TFConfirm::showEvent(QShowEvent* event) {
  // Reset on each show, so a reused dialog never reports the previous run's answer.
  answer_ = 3;  // until a button says otherwise: closed by the window
  CentreOnScreen(*this);
  QDialog::showEvent(event);
}

bool TFConfirm::show_again() const { return ui_->CFutureConfirmation->isChecked(); }

// ---- TFEdit ----

TFEdit::TFEdit(platform::SettingsStore* store, QWidget* parent)
    : QDialog(parent, kDialogFlags | Qt::WindowStaysOnTopHint), ui_(std::make_unique<Ui::FEdit>()), store_(store) {
  ui_->setupUi(this);
  setWindowIcon(ProgramIcon());
  connect(ui_->BOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  new EnterPresses(ui_->EItem, ui_->BOK);
  // The placement is restored under form key "FEdit" here and saved in done(), so any close, OK or
  // Cancel, keeps the last position.
  if (store_ != nullptr) RestoreFormPlacement(*store_, "FEdit", *this);
}

TFEdit::~TFEdit() = default;

void TFEdit::SetPrompt(const QString& caption, const QString& title, const QString& text) {
  setWindowTitle(caption);
  ui_->LTitle->setText(title);
  // Runs after the title is set, since the panel width is measured from the current text.
  FitTitle(*ui_->LTitle, *ui_->PTitle);
  ui_->LMsg->setText(text);
  // A screen reader names the field by the title and reads the text as its description.
  ui_->EItem->setAccessibleName(title.isEmpty() ? caption : title);
  ui_->EItem->setAccessibleDescription(text);
  adjustSize();
}

void TFEdit::SetIcon(const QIcon& icon) {
  setWindowIcon(icon);
  // The picture stands above the title in the title panel, sharp at the screen's scale.
  auto* picture = ui_->PTitle->findChild<QLabel*>(QStringLiteral("ITitle"));
  if (picture == nullptr) {
    picture = new QLabel(ui_->PTitle);
    picture->setObjectName(QStringLiteral("ITitle"));
    picture->setAlignment(Qt::AlignHCenter);
    picture->setAccessibleName(ui_->LTitle->text());
    ui_->LayoutTitle->insertWidget(0, picture);
  }
  // Asked at 32 by 32 logical pixels and this window's pixel ratio; a null icon hides the label.
  picture->setPixmap(icon.pixmap(QSize(32, 32), devicePixelRatioF()));
  picture->setVisible(!icon.isNull());
}

void TFEdit::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The result starts as Rejected on every show, so closing by the window reads as a cancel
  // whatever an earlier run left.
  setResult(QDialog::Rejected);
  ui_->EItem->setFocus();
}

void TFEdit::done(int result) {
  if (store_ != nullptr) SaveFormPlacement(*store_, "FEdit", *this);
  QDialog::done(result);
}

QString TFEdit::Item() const { return ui_->EItem->text(); }
void TFEdit::SetItem(const QString& text) { ui_->EItem->setText(text); }

// ---- TFCombo ----

TFCombo::TFCombo(platform::SettingsStore* store, QWidget* parent)
    : QDialog(parent, kDialogFlags | Qt::WindowStaysOnTopHint), ui_(std::make_unique<Ui::FCombo>()), store_(store) {
  ui_->setupUi(this);
  setWindowIcon(ProgramIcon());
  connect(ui_->BOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  new EnterPresses(ui_->CCombo, ui_->BOK);
  if (store_ != nullptr) RestoreFormPlacement(*store_, "FCombo", *this);
}

TFCombo::~TFCombo() = default;

void TFCombo::SetPrompt(const QString& caption, const QString& title, const QString& text) {
  setWindowTitle(caption);
  ui_->LTitle->setText(title);
  FitTitle(*ui_->LTitle, *ui_->PTitle);
  ui_->LMsg->setText(text);
  // A screen reader names the field by the title and reads the text as its description.
  ui_->CCombo->setAccessibleName(title.isEmpty() ? caption : title);
  ui_->CCombo->setAccessibleDescription(text);
  adjustSize();
}

void TFCombo::SetItems(const QStringList& items) {
  ui_->CCombo->clear();
  ui_->CCombo->addItems(items);
  // No entry is current after loading; showEvent then picks the first entry if there is one.
  ui_->CCombo->setCurrentIndex(-1);
}

void TFCombo::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  setResult(QDialog::Rejected);
  // A current entry set earlier by the caller is left alone.
  if (ui_->CCombo->currentIndex() < 0 && ui_->CCombo->count() > 0) ui_->CCombo->setCurrentIndex(0);
  ui_->CCombo->setFocus();
}

void TFCombo::done(int result) {
  if (store_ != nullptr) SaveFormPlacement(*store_, "FCombo", *this);
  QDialog::done(result);
}

// An empty list gives -1 whatever the current index says.
int TFCombo::Index() const { return ui_->CCombo->count() == 0 ? -1 : ui_->CCombo->currentIndex(); }

// ---- TFLogon ----

TFLogon::TFLogon(platform::SettingsStore* store, QWidget* parent)
    : QDialog(parent, kDialogFlags | Qt::WindowStaysOnTopHint), ui_(std::make_unique<Ui::FLogon>()), store_(store) {
  ui_->setupUi(this);
  // Keeps the label's text as designed, so SetRefused(true) followed by SetRefused(false) restores
  // exactly the original request.
  request_ = ui_->LMsg->text();
  setWindowIcon(ProgramIcon());
  connect(ui_->BOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  new EnterPresses(ui_->EPassword, ui_->BOK);
  if (store_ != nullptr) {
    RestoreFormPlacement(*store_, "FLogon", *this);
    // Read under the same form key and name that done() writes, so the last account entered comes
    // back.
    if (auto account = store_->ReadText(FormKey("FLogon"), "EAccount.Text")) {
      ui_->EAccount->setText(QString::fromStdString(*account));
    }
  }
}

TFLogon::~TFLogon() = default;

void TFLogon::SetAccount(const QString& account) {
  // An empty account leaves the stored one in place.
  if (!account.isEmpty()) ui_->EAccount->setText(account);
}

void TFLogon::SetRefused(bool refused) {
  // The server's own words for a refused logon, above the usual request.
  ui_->LMsg->setText(refused ? QStringLiteral("Access denied, invalid logon.\n\n") + request_ : request_);
  setAccessibleDescription(ui_->LMsg->text());
}

void TFLogon::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Focus goes to the first field still empty: the account, or else the password.
  if (ui_->EAccount->text().isEmpty()) {
    ui_->EAccount->setFocus();
  } else {
    ui_->EPassword->setFocus();
  }
}

void TFLogon::done(int result) {
  if (store_ != nullptr) {
    SaveFormPlacement(*store_, "FLogon", *this);
    // The account name only; the password is never kept here.
    store_->WriteText(FormKey("FLogon"), "EAccount.Text", ui_->EAccount->text().toStdString());
  }
  QDialog::done(result);
}

QString TFLogon::Account() const { return ui_->EAccount->text(); }
QString TFLogon::Password() const { return ui_->EPassword->text(); }

// ---- TFPassword ----

TFPassword::TFPassword(platform::SettingsStore* store, QWidget* parent, std::function<void(const QString&)> inform)
    : QDialog(parent, kDialogFlags | Qt::WindowStaysOnTopHint),
      ui_(std::make_unique<Ui::FPassword>()),
      store_(store),
      inform_(std::move(inform)) {
  ui_->setupUi(this);
  setWindowIcon(ProgramIcon());
  if (!inform_) {
    // The notice is the prompt's own and goes with it; the prompt waits for it alone.
    inform_ = [this](const QString& text) {
      // open() returns at once, so BOKClick returns and the password dialog stays up behind the
      // notice.
      auto* box = new QMessageBox(QMessageBox::Information, windowTitle(), text, QMessageBox::Ok, this);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    };
  }
  connect(ui_->BOK, &QPushButton::clicked, this, [this] { BOKClick(); });
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  new EnterPresses(ui_->EPassword2, ui_->BOK);
  if (store_ != nullptr) RestoreFormPlacement(*store_, "FPassword", *this);
}

TFPassword::~TFPassword() = default;

void TFPassword::BOKClick() {
  // Both fields are trimmed and written back, so "  abc " and "abc" match and Password() returns
  // the trimmed text; the match is checked before emptiness, so two blank fields give the
  // empty-password notice.
  const QString first = ui_->EPassword->text().trimmed();
  const QString second = ui_->EPassword2->text().trimmed();
  ui_->EPassword->setText(first);
  ui_->EPassword2->setText(second);
  if (first != second) {
    inform_(QStringLiteral("Passwords do not match, try again."));
    return;
  }
  if (first.isEmpty()) {
    inform_(QStringLiteral("Please provide a password."));
    return;
  }
  accept();
}

void TFPassword::done(int result) {
  if (store_ != nullptr) SaveFormPlacement(*store_, "FPassword", *this);
  QDialog::done(result);
}

QString TFPassword::Password() const { return ui_->EPassword->text(); }

// ---- TFSecurityMsg ----

TFSecurityMsg::TFSecurityMsg(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      ui_(std::make_unique<Ui::FSecurityMsg>()) {
  ui_->setupUi(this);
  setAutoFillBackground(true);
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  white.setColor(QPalette::WindowText, Qt::black);
  setPalette(white);
  // At a pixel ratio of 1.5 the pixmap is 72 by 72 device pixels and, with the ratio set on it,
  // shows as 48 by 48.
  const qreal scale = devicePixelRatioF();
  QPixmap picture(QSize(48, 48) * scale);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  // With no target rectangle given, the picture is drawn over the whole pixmap.
  QSvgRenderer(QStringLiteral(":/tavrel/security.svg")).render(&painter);
  painter.end();
  picture.setDevicePixelRatio(scale);
  ui_->IPicture->setPixmap(picture);
}

TFSecurityMsg::~TFSecurityMsg() = default;

void TFSecurityMsg::SetText(const QString& caption, const QString& text) {
  setWindowTitle(caption);
  ui_->LMsg->setText(text);
  platform::SettleBox(*this, QString::fromLatin1(kBoxTitle));
  // Centred after the text is set, so the centring uses the box's final size.
  CentreOnScreen(*this);
}

// ---- TFSplash ----

TFSplash::TFSplash(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      ui_(std::make_unique<Ui::FSplash>()) {
  ui_->setupUi(this);
  setWindowTitle(QStringLiteral("Tavrel"));
  setWindowIcon(ProgramIcon());
  const qreal scale = devicePixelRatioF();
  // The same scaling as the security picture: 200 logical pixels, sharp at any screen scale.
  QPixmap picture(QSize(200, 200) * scale);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  QSvgRenderer(QStringLiteral(":/tavrel/tavrel.svg")).render(&painter);
  painter.end();
  picture.setDevicePixelRatio(scale);
  ui_->IPicture->setPixmap(picture);
  QFont big = ui_->LVersion->font();
  big.setBold(true);
  ui_->LVersion->setFont(big);
  // No support addresses are configured in this build; the two links stay hidden.
  ui_->LSupportMail->hide();
  ui_->LSupportWeb->hide();
  connect(ui_->BClose, &QPushButton::clicked, this, &QDialog::close);
  // Sized and centred once, in the constructor; SetVersion and SetStep later change the text
  // without centring the window again.
  adjustSize();
  CentreOnScreen(*this);
}

TFSplash::~TFSplash() = default;

void TFSplash::SetVersion(const QString& text) { ui_->LVersion->setText(text); }
void TFSplash::SetStep(const QString& text) { ui_->LMsg->setText(text); }

}  // namespace tavrel::client::windows
