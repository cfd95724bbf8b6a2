#include "wizard/frame/wizard_frame.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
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

QPixmap Picture(int size, const QWidget* widget) {
  return QIcon(":/wizard/picture.svg").pixmap(QSize(size, size), widget->devicePixelRatioF());
}

}  // namespace

QString ReplaceEachOnce(const QString& source, const QString& text, const QString& replacement) {
  if (text == replacement || text.isEmpty()) return source;
  QString out;
  qsizetype from = 0;
  for (;;) {
    const qsizetype at = source.indexOf(text, from);
    if (at < 0) break;
    out += source.mid(from, at - from);
    out += replacement;
    from = at + text.size();
  }
  out += source.mid(from);
  return out;
}

// ---- confirmation ----

TfrmConfirm::TfrmConfirm(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TfrmConfirm>()) {
  InitFrameResources();
  ui_->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  if (parent != nullptr) setFont(parent->window()->font());
  setWindowTitle(QString());
  ui_->IPicture->setPixmap(Picture(48, this));
  connect(ui_->BYes, &QPushButton::clicked, this, [this] {
    answer_ = kConfirmYes;
    close();
  });
  connect(ui_->BNo, &QPushButton::clicked, this, [this] {
    answer_ = kConfirmNo;
    close();
  });
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::close);
}

TfrmConfirm::~TfrmConfirm() = default;

void TfrmConfirm::Prepare(const QString& caption, const QString& body) {
  answer_ = kConfirmCancel;
  QFont font = ui_->LBody->font();
  font.setPointSize(10);
  ui_->LBody->setFont(font);
  // The text keeps 10 pixels off the line's right end.
  ui_->LBody->setContentsMargins(0, 0, 10, 0);
  ui_->LBody->setText(body);
  setFixedSize(326, 150);
  layout()->activate();
  const int grow = ui_->LBody->heightForWidth(ui_->BBody->width());
  setFixedHeight(150 + std::max(0, grow));
  setWindowTitle(caption);
}

int TfrmConfirm::Execute(const QString& caption, const QString& body) {
  try {
    Prepare(caption, body);
    exec();
    return answer_;
  } catch (const std::exception& e) {
    cvLogException(e.what(), "TfrmConfirm.Execute");
    return kConfirmCancel;
  }
}

// ---- progress box ----

TfrmMessage::TfrmMessage(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TfrmMessage>()) {
  InitFrameResources();
  ui_->setupUi(this);
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(366, 158);
  QPalette white = ui_->PMessage->palette();
  white.setColor(QPalette::Window, Qt::white);
  ui_->PMessage->setPalette(white);
  QFont font("Tahoma");
  font.setPixelSize(13);
  ui_->LMessage->setFont(font);
  ui_->IPicture->setPixmap(Picture(48, this));
  connect(ui_->BClose, &QPushButton::clicked, this, &QDialog::close);
}

TfrmMessage::~TfrmMessage() = default;

void TfrmMessage::SetMessage(const QString& text) {
  ui_->LMessage->setText(text);
  repaint();
}

QString TfrmMessage::Message() const { return ui_->LMessage->text(); }

// ---- the wizard window ----

WizardFrame::WizardFrame(QWidget* parent) : QWizard(parent) {
  InitFrameResources();
  setObjectName("frmMain");
  setWizardStyle(QWizard::ModernStyle);
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setOption(QWizard::NoBackButtonOnStartPage, true);
  setOption(QWizard::NoDefaultButton, false);
  setButtonText(QWizard::BackButton, "< Back");
  setButtonText(QWizard::NextButton, "Next >");
  setButtonText(QWizard::FinishButton, "Finish");
  setButtonText(QWizard::CancelButton, "Cancel");
  for (const auto which : {QWizard::BackButton, QWizard::NextButton, QWizard::FinishButton, QWizard::CancelButton})
    button(which)->setMinimumSize(80, 24);
  setPixmap(QWizard::LogoPixmap, Picture(48, this));
  setWindowTitle("Wizard");
  setFixedSize(kClientWidth, kClientHeight);
}

void WizardFrame::InitScreenFonts() {
  try {
    const bool tahoma = QFontDatabase::families().contains("Tahoma", Qt::CaseInsensitive);
    QFont font(tahoma ? "Tahoma" : "MS Sans Serif");
    font.setPointSize(8);
    setFont(font);
  } catch (const std::exception& e) {
    cvLogException(e.what(), "TFMain.InitScreenFonts");
  }
}

void WizardFrame::SearchReplaceWizardForm(const QString& text, const QString& replacement) {
  if (text == replacement) return;
  for (const int id : pageIds()) {
    QWizardPage* sheet = page(id);
    for (QLabel* label : sheet->findChildren<QLabel*>()) label->setText(ReplaceEachOnce(label->text(), text, replacement));
    for (QRadioButton* radio : sheet->findChildren<QRadioButton*>())
      radio->setText(ReplaceEachOnce(radio->text(), text, replacement));
    for (QCheckBox* check : sheet->findChildren<QCheckBox*>())
      check->setText(ReplaceEachOnce(check->text(), text, replacement));
  }
}

void WizardFrame::SetHeader(const QString& title, const QString& subtitle) {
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
  try {
    TfrmConfirm confirm(this);
    int answer = kConfirmCancel;
    if (confirm_runner) {
      confirm.Prepare("Cancel", "Are you sure you want to exit?");
      answer = confirm_runner(confirm);
    } else {
      answer = confirm.Execute("Cancel", "Are you sure you want to exit?");
    }
    if (answer == kConfirmYes) QWizard::reject();
  } catch (const std::exception& e) {
    cvLogException(e.what(), "TfrmMain.BCancelClick");
  }
}

}  // namespace tavrel::wizard
