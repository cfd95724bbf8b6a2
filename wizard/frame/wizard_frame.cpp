/*
 * Provides the shared wizard frame: a fixed-size QWizard whose pages share one title and subtitle,
 * a Yes/No/Cancel confirmation dialog, and an ownerless stay-on-top progress box. Cancelling the
 * wizard goes through `reject` to `ConfirmExit`, which either hands a prepared confirmation to a
 * test runner or opens one without waiting and runs `yes` only on a Yes answer. The confirmation
 * sizes itself in `Prepare` by laying out its widgets before it is shown, so the body text's
 * height can be measured. Caption replacement walks the labels, radio buttons and check boxes of
 * every page.
 */
#include "wizard/frame/wizard_frame.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QPointer>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QRadioButton>

#include "ui_confirm_dialog.h"
#include "ui_message_box.h"
#include "wizard/common/cv_common.h"

// The frame's pictures live in a static library: registered by hand.
static void InitFrameResources() { Q_INIT_RESOURCE(wizard_frame); }

namespace tavrel::wizard {
namespace {

constexpr int kClientWidth = 505;
constexpr int kClientHeight = 417;
constexpr int kConfirmWidth = 326;
constexpr int kConfirmHeight = 150;

// The SVG is rendered at `size` scaled by the widget's device pixel ratio, so the picture stays
// sharp on high-density screens.
QPixmap Picture(const char* name, int size, const QWidget* widget) {
  return QIcon(QStringLiteral(":/wizard/") + QLatin1String(name)).pixmap(QSize(size, size), widget->devicePixelRatioF());
}

// Places the pieces of a widget that is not shown yet (its layouts wait for the showing).
void LayOutNow(QWidget* widget) {
  // A parent's layout sets its children's geometry, so each child is descended into only after its
  // own rect is final.
  if (widget->layout() != nullptr) widget->layout()->setGeometry(widget->rect());
  for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) LayOutNow(child);
}

}  // namespace

QString ReplaceEachOnce(const QString& source, const QString& text, const QString& replacement) {
  // An empty `text` would match at the same position forever, because `from` would never advance.
  if (text == replacement || text.isEmpty()) return source;
  QString out;
  qsizetype from = 0;
  for (;;) {
    const qsizetype at = source.indexOf(text, from);
    if (at < 0) break;
    out += source.mid(from, at - from);
    out += replacement;
    // The search resumes after the matched text, so inserted text is never searched again: "aa"
    // with "a" replaced by "ab" gives "abab".
    from = at + text.size();
  }
  out += source.mid(from);
  return out;
}

void SearchReplaceWizardForm(QWidget* pages, const QString& text, const QString& replacement) {
  if (pages == nullptr || text == replacement || text.isEmpty()) return;
  // `findChildren` searches recursively, so widgets nested inside group boxes or frames are
  // included.
  for (QLabel* label : pages->findChildren<QLabel*>()) label->setText(ReplaceEachOnce(label->text(), text, replacement));
  for (QRadioButton* radio : pages->findChildren<QRadioButton*>())
    radio->setText(ReplaceEachOnce(radio->text(), text, replacement));
  for (QCheckBox* check : pages->findChildren<QCheckBox*>())
    check->setText(ReplaceEachOnce(check->text(), text, replacement));
}

void InitScreenFonts(QWidget* main_form) {
  try {
    const QStringList families = QFontDatabase::families();
    QFont font = QApplication::font();
    if (families.contains("Tahoma", Qt::CaseInsensitive)) font.setFamily("Tahoma");
    else if (families.contains("MS Sans Serif", Qt::CaseInsensitive)) font.setFamily("MS Sans Serif");
    // The point size becomes 8 whichever family was found, including the application's default
    // font.
    font.setPointSize(8);
    main_form->setFont(font);
  } catch (const std::exception& e) {
    cvLogException(e.what(), "TFMain.InitScreenFonts");
  }
}

void ConfirmExit(QWidget* main_form, std::function<void()> yes, const std::function<int(TfrmConfirm&)>& runner) {
  try {
    const QString caption = "Cancel";
    const QString body = "Are you sure you want to exit?";
    // With a runner, the dialog lives on the stack and is only prepared; the runner's returned
    // answer decides whether `yes` runs.
    if (runner) {
      TfrmConfirm confirm(main_form);
      confirm.Prepare(caption, body);
      if (runner(confirm) == kConfirmYes) yes();
      return;
    }
    auto* confirm = new TfrmConfirm(main_form);
    // `yes` is moved into the callback because `ConfirmExit` returns before the user answers.
    confirm->Open(caption, body, [yes = std::move(yes)](int answer) {
      if (answer == kConfirmYes) yes();
    });
  } catch (const std::exception& e) {
    cvLogException(e.what(), "TfrmMain.BCancelClick");
  }
}

// ---- confirmation ----

TfrmConfirm::TfrmConfirm(QWidget* main_form) : QDialog(main_form), ui_(std::make_unique<Ui::TfrmConfirm>()) {
  InitFrameResources();
  ui_->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  // The font is taken from the owner's top-level window, so the dialog matches the wizard's screen
  // font.
  if (main_form != nullptr) setFont(main_form->window()->font());
  setWindowTitle(QString());
  ui_->IPicture->setPixmap(Picture("question.svg", 48, this));
  setFixedSize(kConfirmWidth, kConfirmHeight);
  connect(ui_->BYes, &QPushButton::clicked, this, [this] {
    answer_ = kConfirmYes;
    close();
  });
  connect(ui_->BNo, &QPushButton::clicked, this, [this] {
    answer_ = kConfirmNo;
    close();
  });
  // Cancel and the title-bar close button leave `answer_` at the Cancel value set by `Prepare`.
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::close);
}

TfrmConfirm::~TfrmConfirm() = default;

void TfrmConfirm::Prepare(const QString& caption, const QString& body) {
  // Reset so that a reused dialog closed without Yes or No reports Cancel.
  answer_ = kConfirmCancel;
  QFont font = ui_->LBody->font();
  font.setPointSize(10);
  ui_->LBody->setFont(font);
  // The text keeps 10 pixels off the line's right end.
  ui_->LBody->setContentsMargins(0, 0, 10, 0);
  ui_->LBody->setText(body);
  // The pieces take their places at once, shown or not, so that the line's width is known.
  setFixedSize(kConfirmWidth, kConfirmHeight);
  LayOutNow(this);
  // `heightForWidth` returns -1 when the label has no width-dependent height; the `max` turns that
  // into no growth, while a value of 40 makes the dialog 190 pixels high.
  const int grow = ui_->LBody->heightForWidth(ui_->BBody->width());
  setFixedHeight(kConfirmHeight + std::max(0, grow));
  // A second layout pass places the widgets within the new height.
  LayOutNow(this);
  setWindowTitle(caption);
}

void TfrmConfirm::Open(const QString& caption, const QString& body, std::function<void(int answer)> answered) {
  try {
    // A failure while preparing is only logged; the dialog is still shown.
    Prepare(caption, body);
  } catch (const std::exception& e) {
    cvLogException(e.what(), "TfrmConfirm.Execute");
  }
  setAttribute(Qt::WA_DeleteOnClose);
  const QPointer<QWidget> owner(parentWidget());
  // Using the owner as context ties the connection to its lifetime; the dialog itself is the
  // context only when it has no owner.
  connect(this, &QDialog::finished, parentWidget() != nullptr ? static_cast<QObject*>(parentWidget()) : this,
          [this, owner, owned = parentWidget() != nullptr, answered = std::move(answered)](int) {
            // When the owner has already been destroyed, the answer is dropped rather than
            // delivered.
            if (owned && owner.isNull()) return;
            answered(answer_);
          });
  // `open` shows the dialog window-modal and returns at once.
  open();
}

// ---- progress box ----

TfrmMessage::TfrmMessage(QWidget* main_form)
    : QDialog(nullptr), ui_(std::make_unique<Ui::TfrmMessage>()), main_form_(main_form) {
  // The box is built with no parent so it is its own top-level window; `main_form_` is kept only
  // for the font and for centring.
  InitFrameResources();
  ui_->setupUi(this);
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(366, 158);
  if (main_form != nullptr) setFont(main_form->window()->font());
  QPalette white = ui_->PMessage->palette();
  white.setColor(QPalette::Window, Qt::white);
  ui_->PMessage->setPalette(white);
  QFont font("Tahoma");
  font.setPixelSize(13);
  ui_->LMessage->setFont(font);
  ui_->IPicture->setPixmap(Picture("info.svg", 48, this));
  connect(ui_->BClose, &QPushButton::clicked, this, &QDialog::close);
}

TfrmMessage::~TfrmMessage() = default;

void TfrmMessage::ShowText(const QString& text) {
  ui_->LMessage->setText(text);
  if (!isVisible()) {
    // The box is centred only when it first appears, over the main form's window if visible,
    // otherwise over the active window.
    QWidget* over = main_form_ != nullptr && main_form_->isVisible() ? main_form_->window() : QApplication::activeWindow();
    if (over != nullptr && over != this) move(over->geometry().center() - rect().center());
    show();
  }
  // `repaint` paints at once, so new text appears even while the caller keeps the event loop busy.
  repaint();
}

QString TfrmMessage::text() const { return ui_->LMessage->text(); }

// ---- the wizard window ----

WizardFrame::WizardFrame(QWidget* parent) : QWizard(parent) {
  InitFrameResources();
  setObjectName("frmMain");
  setWizardStyle(QWizard::ModernStyle);
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // The start page shows no Back button.
  setOption(QWizard::NoBackButtonOnStartPage, true);
  setOption(QWizard::NoDefaultButton, false);
  setButtonText(QWizard::BackButton, "< Back");
  setButtonText(QWizard::NextButton, "Next >");
  setButtonText(QWizard::FinishButton, "Finish");
  setButtonText(QWizard::CancelButton, "Cancel");
  for (const auto which : {QWizard::BackButton, QWizard::NextButton, QWizard::FinishButton, QWizard::CancelButton})
    button(which)->setMinimumSize(80, 24);
  setPixmap(QWizard::LogoPixmap, Picture("picture.svg", 48, this));
  setWindowTitle("Wizard");
  setFixedSize(kClientWidth, kClientHeight);
}

void WizardFrame::SearchReplaceWizardForm(const QString& text, const QString& replacement) {
  for (const int id : pageIds()) wizard::SearchReplaceWizardForm(page(id), text, replacement);
}

void WizardFrame::SetHeader(const QString& title, const QString& subtitle) {
  // The header is stored so pages added later by `AddPage` receive it too.
  title_ = title;
  subtitle_ = subtitle;
  for (const int id : pageIds()) {
    page(id)->setTitle(title_);
    page(id)->setSubTitle(subtitle_);
  }
}

void WizardFrame::AddPage(int id, QWizardPage* page) {
  page->setTitle(title_);
  page->setSubTitle(subtitle_);
  setPage(id, page);
}

void WizardFrame::reject() {
  // Escape, the Cancel button and closing the window all arrive here; the wizard is rejected only
  // after a Yes.
  ConfirmExit(this, [this] { QWizard::reject(); }, confirm_runner);
}

}  // namespace tavrel::wizard
