/*
 * Provides the set-up wizard's modal yes/no/cancel dialog, its non-modal message window, and
 * helpers that set the screen font and rewrite texts across wizard pages. TfrmConfirm records the
 * sizes of its layout once at construction and rebuilds from them on every Prepare, so repeated
 * use never compounds; TfrmMessage stays on top and is reused by each ShowText.
 */
#include "setup/frame/wizard_frame.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QRadioButton>

#include "ui_confirm_dialog.h"
#include "ui_message_box.h"

namespace tavrel::setup {

TfrmConfirm::TfrmConfirm(QWidget* main_form) : QDialog(main_form), ui_(std::make_unique<Ui::TfrmConfirm>()) {
  ui_->setupUi(this);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  if (main_form != nullptr) setFont(main_form->font());
  setWindowTitle(QString());
  base_height_ = height();
  width_ = width();
  base_button_top_ = ui_->BYes->y();
  setFixedSize(size());
  connect(ui_->BYes, &QPushButton::clicked, this, [this] { answer_ = kYes; close(); });
  connect(ui_->BNo, &QPushButton::clicked, this, [this] { answer_ = kNo; close(); });
  connect(ui_->BCancel, &QPushButton::clicked, this, [this] { close(); });
}

TfrmConfirm::~TfrmConfirm() = default;

void TfrmConfirm::Prepare(const QString& caption, const QString& body) {
  // The Cancel button and the window's close button leave this value, so both answer kCancel.
  answer_ = kCancel;
  QFont font = ui_->LBody->font();
  font.setPointSize(10);
  ui_->LBody->setFont(font);
  const int width = ui_->BBody->width() - 10;
  ui_->LBody->setText(body);
  // The label's wrapped height at the box width less a margin drives the layout; example: a base
  // height of 120 and a 48-pixel body give a 168-pixel dialog with the buttons 48 pixels lower.
  const int label_height = ui_->LBody->heightForWidth(width);
  ui_->LBody->resize(width, label_height);
  for (QWidget* button : {static_cast<QWidget*>(ui_->BYes), static_cast<QWidget*>(ui_->BNo),
                          static_cast<QWidget*>(ui_->BCancel)})
    button->move(button->x(), base_button_top_ + label_height);
  setFixedSize(width_, base_height_ + label_height);
  setWindowTitle(caption);
}

int TfrmConfirm::Execute(const QString& caption, const QString& body) {
  try {
    Prepare(caption, body);
    exec();
    return answer_;
  } catch (...) {
    return kCancel;
  }
}

TfrmMessage::TfrmMessage(QWidget* main_form) : QDialog(nullptr), ui_(std::make_unique<Ui::TfrmMessage>()) {
  ui_->setupUi(this);
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(size());
  if (main_form != nullptr) setFont(main_form->font());
  QFont message_font(QStringLiteral("Tahoma"));
  message_font.setPixelSize(13);
  ui_->LMessage->setFont(message_font);
  connect(ui_->BClose, &QPushButton::clicked, this, &QDialog::close);
}

TfrmMessage::~TfrmMessage() = default;

void TfrmMessage::ShowText(const QString& text) {
  ui_->LMessage->setText(text);
  if (!isVisible()) {
    // The window is centred on the active window only when it first appears; a visible window
    // keeps its place while its text changes.
    if (QWidget* main = QApplication::activeWindow(); main != nullptr && main != this)
      move(main->geometry().center() - rect().center());
    show();
  }
  // repaint paints at once, so the text shows even while the caller keeps the event loop busy.
  repaint();
}

QString TfrmMessage::text() const { return ui_->LMessage->text(); }

void InitScreenFonts(QWidget* main_form) {
  const QStringList families = QFontDatabase::families();
  QFont font = QApplication::font();
  // The first installed family of the two named is used, else the application font's family; the
  // size is 8 points in every case.
  if (families.contains(QStringLiteral("Tahoma"))) font.setFamily(QStringLiteral("Tahoma"));
  else if (families.contains(QStringLiteral("MS Sans Serif"))) font.setFamily(QStringLiteral("MS Sans Serif"));
  font.setPointSize(8);
  main_form->setFont(font);
}

namespace {

QString ReplaceOnce(const QString& caption, const QString& text, const QString& replacement) {
  QString out;
  qsizetype from = 0;
  // Every non-overlapping occurrence is replaced from left to right; example: "A-A" with "A"
  // replaced by "B" gives "B-B". The empty-text check in SearchReplaceWizardForm is needed, since
  // an empty text would match at the same place forever.
  for (qsizetype at = caption.indexOf(text); at >= 0; at = caption.indexOf(text, from)) {
    out += caption.mid(from, at - from) + replacement;
    from = at + text.size();
  }
  return out + caption.mid(from);
}

}  // namespace

void SearchReplaceWizardForm(QWidget* pages, const QString& text, const QString& replacement) {
  if (pages == nullptr || text == replacement || text.isEmpty()) return;
  for (QLabel* label : pages->findChildren<QLabel*>())
    label->setText(ReplaceOnce(label->text(), text, replacement));
  // Only labels, radio buttons and check boxes among all descendants change; push buttons keep
  // their text.
  for (QAbstractButton* button : pages->findChildren<QAbstractButton*>()) {
    if (qobject_cast<QRadioButton*>(button) != nullptr || qobject_cast<QCheckBox*>(button) != nullptr)
      button->setText(ReplaceOnce(button->text(), text, replacement));
  }
}

}  // namespace tavrel::setup
