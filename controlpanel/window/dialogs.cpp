/*
 * Builds the three small modal dialogs from their designer forms and adds what the forms leave
 * out: fonts, the grey title strip, the box pictures and the screen-reader names. Each dialog is
 * filled through its setters and then run by Execute, which blocks in exec() and hands back the
 * user's answer. The prompt alone keeps state between runs. It reads its last position from the
 * per-user settings store when it is built and writes it back after every Execute, so it reopens
 * where it was left.
 */
#include "controlpanel/window/dialogs.h"

#include <QFontDatabase>
#include <QFontMetrics>

#include "controlpanel/core/file_handling.h"
#include "platform/box_pictures.h"
#include "platform/settings_store.h"
#include "platform/window_place.h"
#include "ui_confirm_dialog.h"
#include "ui_edit_dialog.h"
#include "ui_message_dialog.h"

namespace tavrel::controlpanel {
namespace {

constexpr std::string_view kEditKey = "Software\\Corvane\\Tavrel\\FEdit";

// Takes the font by value and returns a 10-point copy, so only the message label grows and the
// dialog's own font keeps its size.
QFont MessageFont(QFont font) {
  font.setPointSize(10);
  return font;
}

// The boxes, blank in the form, are titled after the program.
QString BoxTitle() { return QString::fromUtf8(kCaption.data(), static_cast<int>(kCaption.size())); }

// Passes the widget's device pixel ratio with the logical size 32, so the picture can be drawn for
// the screen the dialog is on.
QPixmap Picture(QWidget* w, platform::BoxPicture which) {
  return platform::DrawBoxPicture(which, 32, w->devicePixelRatioF());
}

}  // namespace

QFont PanelFont() {
  const bool tahoma = QFontDatabase::families().contains(QStringLiteral("Tahoma"), Qt::CaseInsensitive);
  QFont font(tahoma ? QStringLiteral("Tahoma") : QStringLiteral("MS Sans Serif"));
  font.setPointSize(8);
  return font;
}

TFEdit::TFEdit(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TFEdit>()) {
  ui_->setupUi(this);
  // The dialog takes the parent's font, so a prompt opened from the main window uses the panel
  // font. Without a parent, the form's font stays.
  if (parent != nullptr) setFont(parent->font());
  QPalette palette = ui_->PTitle->palette();
  palette.setColor(QPalette::Window, QColor(128, 128, 128));
  palette.setColor(QPalette::WindowText, Qt::white);
  ui_->PTitle->setPalette(palette);
  QFont bold = font();
  bold.setBold(true);
  ui_->LTitle->setFont(bold);
  // The saved point is applied only when both Left and Top are stored. On first use the dialog
  // keeps Qt's default placement.
  const platform::SettingsStore store = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  const auto left = store.ReadInteger(kEditKey, "Left");
  const auto top = store.ReadInteger(kEditKey, "Top");
  if (left && top) platform::PlaceOnScreen(*this, QPoint(*left, *top));
}

TFEdit::~TFEdit() = default;

void TFEdit::SetPrompt(const QString& caption, const QString& title, const QString& message) {
  setWindowTitle(caption);
  ui_->LTitle->setText(title);
  // The grey strip is as wide as the bold title plus 20 pixels: a title 80 pixels wide gives a
  // 100-pixel strip.
  ui_->PTitle->setFixedWidth(QFontMetrics(ui_->LTitle->font()).horizontalAdvance(title) + 20);
  ui_->LMessage->setText(message);
  // The title stands apart from the field: a screen reader hears it as the field's name.
  ui_->EItem->setAccessibleName(title.isEmpty() ? caption : title);
  ui_->EItem->setAccessibleDescription(message);
  // Resizes to fit the new texts, since the message length changes from one prompt to the next.
  adjustSize();
}

void TFEdit::SetText(const QString& text) {
  ui_->EItem->setText(text);
  // Selecting all lets the first keystroke replace the shown value.
  ui_->EItem->selectAll();
}
QString TFEdit::Text() const { return ui_->EItem->text(); }
void TFEdit::SetMasked(bool masked) { ui_->EItem->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal); }

bool TFEdit::Execute() {
  ui_->EItem->setFocus();
  // Esc and the title bar's close button both give false, as Cancel does. The position is saved
  // whatever the answer.
  const bool ok = exec() == QDialog::Accepted;
  platform::SettingsStore store = platform::SettingsStore::ForScope(platform::SettingsScope::kUser);
  store.WriteInteger(kEditKey, "Left", x());
  store.WriteInteger(kEditKey, "Top", y());
  return ok;
}

TFConfirm::TFConfirm(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TFConfirm>()) {
  ui_->setupUi(this);
  if (parent != nullptr) setFont(parent->font());
  ui_->LMessage->setFont(MessageFont(font()));
  ui_->IPicture->setPixmap(Picture(this, platform::BoxPicture::kQuestion));
  // Every button accepts, so the result of exec is not used and the answer travels in answer_
  // instead.
  connect(ui_->BYes, &QPushButton::clicked, this, [this] { answer_ = 0; accept(); });
  connect(ui_->BNo, &QPushButton::clicked, this, [this] { answer_ = 1; accept(); });
  connect(ui_->BCancel, &QPushButton::clicked, this, [this] { answer_ = 2; accept(); });
}

TFConfirm::~TFConfirm() = default;

int TFConfirm::Execute(const QString& text) {
  ui_->LMessage->setText(text);
  platform::SettleBox(*this, BoxTitle());
  // Reset before each run, so a box closed without a button (Esc or the title bar) reports 3 even
  // when the object is reused.
  answer_ = 3;
  ui_->BNo->setFocus();
  exec();
  return answer_;
}

TFMsg::TFMsg(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TFMsg>()) {
  ui_->setupUi(this);
  // Unlike the other two dialogs, this one uses the panel font directly rather than its parent's.
  setFont(PanelFont());
  ui_->LMessage->setFont(MessageFont(font()));
  ui_->IPicture->setPixmap(Picture(this, platform::BoxPicture::kInformation));
}

TFMsg::~TFMsg() = default;

void TFMsg::Execute(const QString& text) {
  ui_->LMessage->setText(text);
  platform::SettleBox(*this, BoxTitle());
  ui_->BClose->setFocus();
  exec();
}

}  // namespace tavrel::controlpanel
