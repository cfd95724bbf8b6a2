/*
 * Two dialogs edit parts of an outgoing message. TFMessageProp copies a MessageRecord's priority,
 * placement, sound, expiry, link and removal tags into its widgets with Load, and back with Store.
 * TFMessageButton does the same for one MessageButton with Load and Result. Both take their form's
 * widgets in the constructor, open through OpenPrompt with placement restored, and save placement
 * in done however they close.
 */
#include "client/windows/message_properties.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QGuiApplication>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "client/core/date_text.h"
#include "client/core/text_helpers.h"
#include "client/windows/form_placement.h"
#include "client/windows/small_dialogs.h"
#include "client/windows/standard_dialogs.h"
#include "platform/qt_text.h"
#include "protocol/string_cipher.h"
#include "ui_FMessageButton.h"
#include "ui_FMessageProp.h"

namespace tavrel::client::windows {
namespace {

// Date-time values count days from 30 Dec 1899.
QDateTime FromDays(double days) {
  // Fractional days become milliseconds: 1.5 is 31 Dec 1899 at 12:00. The cast drops any fraction
  // of a millisecond, and ToDays maps back the other way.
  const QDateTime base(QDate(1899, 12, 30), QTime(0, 0));
  return base.addMSecs(static_cast<qint64>(days * 86400000.0));
}

double ToDays(const QDateTime& time) {
  const QDateTime base(QDate(1899, 12, 30), QTime(0, 0));
  return static_cast<double>(base.msecsTo(time)) / 86400000.0;
}

int WholeOr(const QString& text, int fallback) {
  bool ok = false;
  // Surrounding spaces are ignored: " 12 " gives 12, while empty text or "12a" gives the fallback.
  const int value = text.trimmed().toInt(&ok);
  return ok ? value : fallback;
}

}  // namespace

TFMessageProp::TFMessageProp(const MessageParts& parts, QWidget* parent)
    : QDialog(parent), parts_(parts), ui_(std::make_unique<Ui::FMessageProp>()) {
  ui_->setupUi(this);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  Ui::FMessageProp& u = *ui_;
  pages_ = u.PPages;
  priority_default_ = u.RPriorityDefault;
  priority_show_ = u.RPriorityShow;
  priority_hide_ = u.RPriorityHide;
  position_ = u.CPosition;
  cascade_ = u.CPositionCascade;
  float_ = u.CPositionFloat;
  ul_ = u.RPositionUL;
  ur_ = u.RPositionUR;
  ll_ = u.RPositionLL;
  lr_ = u.RPositionLR;
  size_normal_ = u.RSizeNormal;
  size_max_ = u.RSizeMax;
  size_fixed_ = u.RSizeFixed;
  width_ = u.ESizeWidth;
  height_ = u.ESizeHeight;
  sound_ = u.ESound;
  sound_loop_ = u.CSoundLoop;
  sound_local_ = u.CSoundLocal;
  sound_always_ = u.CSoundAlways;
  expire_never_ = u.RExpireNever;
  expire_relative_ = u.RExpireRelative;
  expire_absolute_ = u.RExpireAbsolute;
  minutes_ = u.EExpireRelativeTime;
  date_ = u.DExpireDate;
  time_ = u.DExpireTime;
  // As every date and time of the client reads.
  date_->setDisplayFormat(LocaleDateFormat());
  time_->setDisplayFormat(LocaleTimeFormat());
  expire_delete_ = u.CExpireDelete;
  link_ = u.ELink;
  link_code_ = u.ELinkCode;
  saver_ = u.CScreenSaver;
  remove_delete_ = u.CRemoveDelete;
  remove_system_ = u.CRemoveSystem;
  connect(u.BSoundBrowse, &QPushButton::clicked, this, [this] {
    // Browsing starts in the folder of the current path, and a chosen file replaces the field's
    // text.
    OpenOpenFileName(*this, QStringLiteral("Open Sound File"), QFileInfo(sound_->text()).absolutePath(),
                     QStringLiteral("Wave Files (*.wav)"), [this](const QString& file) { sound_->setText(file); });
  });
  connect(u.BSoundPlay, &QPushButton::clicked, this, [this] {
    // As every sound of the client: variables expanded, "BEEP" the system's beep.
    if (sound_->text().trimmed().isEmpty()) return;
    // play_sound is preferred and PlaySoundFile is the fallback. With neither, the button does
    // nothing.
    if (parts_.play_sound) {
      parts_.play_sound(S(sound_->text()));
    } else if (parts_.windows != nullptr) {
      parts_.windows->PlaySoundFile(S(sound_->text()), false);
    }
  });
  connect(u.BOK, &QPushButton::clicked, this, [this] { BOKClick(); });
  connect(u.BCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Every page tab in view at once, unless the screen is narrower.
  int width = std::max(pages_->tabBar()->sizeHint().width() + 40, 480);
  // Example: a tab bar hinting 600 gives 640, cut to 590 on a screen 620 wide. A narrower tab bar
  // still gets 480.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) width = std::min(width, screen->availableGeometry().width() - 30);
  resize(width, sizeHint().height());
}

TFMessageProp::~TFMessageProp() = default;

// Each radio group is set by a fixed precedence, so a record with several flags set shows the
// first. Priority checks show, then hide, then default. Position checks upper right, lower left
// and lower right, with upper left as the fallback.
void TFMessageProp::Load(const MessageRecord& m) {
  (m.priority_show ? priority_show_ : m.priority_hide ? priority_hide_ : priority_default_)->setChecked(true);
  position_->setChecked(m.use_position);
  (m.position_upper_right ? ur_ : m.position_lower_left ? ll_ : m.position_lower_right ? lr_ : ul_)->setChecked(true);
  cascade_->setChecked(m.cascade_window);
  float_->setChecked(m.float_on_top);
  (m.size_mode == 1 ? size_max_ : m.size_mode == 2 ? size_fixed_ : size_normal_)->setChecked(true);
  width_->setText(QString::number(m.window_width));
  height_->setText(QString::number(m.window_height));
  // Without a sound, the path is blank and all three sound boxes are cleared.
  sound_->setText(m.sound ? Q(m.sound->file) : QString());
  sound_loop_->setChecked(m.sound && m.sound->loop);
  sound_local_->setChecked(m.sound && m.sound->local);
  sound_always_->setChecked(m.sound && m.sound->until_closed);
  (m.expire_relative ? expire_relative_ : m.expire_absolute ? expire_absolute_ : expire_never_)->setChecked(true);
  minutes_->setText(QString::number(m.expire_minutes));
  // An expiry time of zero or less shows the current date and time instead.
  const QDateTime when = m.expire_time > 0 ? FromDays(m.expire_time) : QDateTime::currentDateTime();
  date_->setDate(when.date());
  time_->setTime(when.time());
  expire_delete_->setChecked(m.expire_delete);
  link_->setText(Q(m.launch_link));
  // The field shows the code deciphered and Store enciphers it again. An empty code stays empty
  // both ways.
  link_code_->setText(m.link_code.empty() ? QString() : Q(cDecryptString(m.link_code)));
  saver_->setChecked(m.suspend_saver);
  remove_delete_->setChecked(m.remove_delete);
  remove_system_->setChecked(m.remove_system_menu);
}

// Each group's flags are all written, the unchosen ones as false. The expiry date and time are
// stored whatever expiry mode is chosen.
void TFMessageProp::Store(MessageRecord& m) const {
  m.priority_default = priority_default_->isChecked();
  m.priority_show = priority_show_->isChecked();
  m.priority_hide = priority_hide_->isChecked();
  m.use_position = position_->isChecked();
  m.position_upper_left = ul_->isChecked();
  m.position_upper_right = ur_->isChecked();
  m.position_lower_left = ll_->isChecked();
  m.position_lower_right = lr_->isChecked();
  m.cascade_window = cascade_->isChecked();
  m.float_on_top = float_->isChecked();
  // This is the same mapping Load reads back: 1 for maximum, 2 for fixed, 0 otherwise.
  m.size_mode = size_max_->isChecked() ? 1 : size_fixed_->isChecked() ? 2 : 0;
  // Text that is not a whole number gives 400 here and 10 for the minutes below.
  m.window_width = WholeOr(width_->text(), 400);
  m.window_height = WholeOr(height_->text(), 400);
  // A blank path removes the sound together with its three boxes. Otherwise the trimmed path is
  // stored.
  if (sound_->text().trimmed().isEmpty()) {
    m.sound.reset();
  } else {
    MessageSound sound;
    sound.file = S(sound_->text().trimmed());
    sound.loop = sound_loop_->isChecked();
    sound.local = sound_local_->isChecked();
    sound.until_closed = sound_always_->isChecked();
    m.sound = sound;
  }
  m.expire_never = expire_never_->isChecked();
  m.expire_relative = expire_relative_->isChecked();
  m.expire_absolute = expire_absolute_->isChecked();
  m.expire_minutes = WholeOr(minutes_->text(), 10);
  m.expire_time = ToDays(QDateTime(date_->date(), time_->time()));
  m.expire_delete = expire_delete_->isChecked();
  m.launch_link = S(link_->text().trimmed());
  // Only an empty field clears the code; any other text, spaces included, is enciphered untrimmed.
  m.link_code = link_code_->text().isEmpty() ? std::string() : cEncryptString(S(link_code_->text()));
  m.suspend_saver = saver_->isChecked();
  m.remove_delete = remove_delete_->isChecked();
  m.remove_system_menu = remove_system_->isChecked();
}

// OK closes at once unless a link is set without a code and the windows services exist. Then the
// user is first offered to enter the code.
void TFMessageProp::BOKClick() {
  if (link_->text().trimmed().isEmpty() || !link_code_->text().trimmed().isEmpty() || parts_.windows == nullptr) {
    accept();
    return;
  }
  // Both prompts are this dialog's own; OK closes it whatever they were answered.
  parts_.windows->TFConfirmExecute(
      this,
      "You must specify a security code that has already been installed on the recipient's Tavrel with the "
      "Tavrel control panel in order to use embedded links.  Specify the security code now?",
      false, false, [this](ConfirmAnswer answer, bool) {
        if (answer != ConfirmAnswer::kYes) {
          accept();
          return;
        }
        const std::string_view caption = "Edit Security Code";
        const std::string_view title = "Code";
        const std::string_view text = "Edit the required security code to use embedded links.";
        // The code is typed unseen. Cancel leaves it empty and closes the dialog all the same.
        const auto take = [this](const std::string& code) { link_code_->setText(Q(code)); };
        // secret_prompt is preferred so the code is masked; the windows' plain edit prompt is the
        // fallback.
        if (parts_.secret_prompt) parts_.secret_prompt(this, caption, title, text, std::string(), take);
        else parts_.windows->TFEditExecute(this, caption, title, text, std::string(), take);
        // A prompt still waiting is this dialog's own shown child: the dialog closes after it.
        for (QDialog* prompt : findChildren<QDialog*>(QString(), Qt::FindDirectChildrenOnly)) {
          if (!prompt->isVisible()) continue;
          // Only the first visible child prompt is watched. The queued connection runs accept from
          // the event loop, after the prompt's own handling of finished has returned.
          connect(prompt, &QDialog::finished, this, &QDialog::accept, Qt::QueuedConnection);
          return;
        }
        // No prompt is still showing, for instance one answered at once, so the dialog closes now.
        accept();
      });
}

void TFMessageProp::Open(QWidget& over, std::function<void()> accepted) {
  // Placement is restored before showing, so the dialog appears where it last closed.
  if (parts_.store != nullptr) RestoreFormPlacement(*parts_.store, "FMessageProp", *this);
  OpenPrompt(&over, this, [this, accepted = std::move(accepted)](QDialog&) {
    if (result() == QDialog::Accepted) accepted();
  });
}

void TFMessageProp::done(int result) {
  // Accept, reject and close all end here, so placement is saved however the dialog ends.
  if (parts_.store != nullptr) SaveFormPlacement(*parts_.store, "FMessageProp", *this);
  QDialog::done(result);
}

TFMessageButton::TFMessageButton(platform::SettingsStore* store, QWidget* parent)
    : QDialog(parent), store_(store), ui_(std::make_unique<Ui::FMessageButton>()) {
  ui_->setupUi(this);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  Ui::FMessageButton& u = *ui_;
  caption_ = u.ECaption;
  instant_ = u.CInstant;
  delivery_ = u.CDelivery;
  launch_ = u.CLaunch;
  states_ = u.PDelivery;
  // Index i is the button for state i + 1; index 8 is Custom.
  state_buttons_ = {u.RUndelivered, u.RDelivered, u.RPerformed, u.RDenied, u.RExpired,
                    u.RAcknowledged, u.RAgree, u.RDisagree, u.RCustom};
  custom_ = u.ECustom;
  link_ = u.ELaunch;
  connect(u.BOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(u.BCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(delivery_, &QCheckBox::toggled, this, [this] { cShowSettings(); });
  connect(launch_, &QCheckBox::toggled, this, [this] { cShowSettings(); });
}

TFMessageButton::~TFMessageButton() = default;

void TFMessageButton::Load(const MessageButton& button) {
  caption_->setText(Q(button.caption));
  instant_->setChecked(button.instant_reply);
  delivery_->setChecked(button.delivery_response);
  // States 1 to 8 check their own button, e.g. 3 checks RPerformed. Any other value, such as 0 or
  // 42, checks Custom and shows the number. For 1 to 8 the custom field keeps its text.
  if (button.state >= 1 && button.state <= 8) {
    state_buttons_[static_cast<std::size_t>(button.state - 1)]->setChecked(true);
  } else {
    state_buttons_.back()->setChecked(true);
    custom_->setText(QString::number(button.state));
  }
  launch_->setChecked(button.launch);
  link_->setText(Q(button.launch_link));
  // setChecked emits toggled only on a change, so unchanged boxes would otherwise leave the
  // enabled states stale.
  cShowSettings();
}

MessageButton TFMessageButton::Result() const {
  MessageButton button;
  button.caption = S(caption_->text());
  button.instant_reply = instant_->isChecked();
  button.delivery_response = delivery_->isChecked();
  // State 1 stands when no button is checked. The loop keeps the last checked of the first eight.
  // Custom then overrides with its number, or 1 when the text is not a whole number.
  button.state = 1;
  for (std::size_t i = 0; i < 8; ++i) {
    if (state_buttons_[i]->isChecked()) button.state = static_cast<std::int32_t>(i + 1);
  }
  if (state_buttons_.back()->isChecked()) button.state = WholeOr(custom_->text(), 1);
  button.launch = launch_->isChecked();
  button.launch_link = S(link_->text());
  return button;
}

void TFMessageButton::cShowSettings() {
  // The disabled widgets are still read by Result; this only controls editing.
  states_->setEnabled(delivery_->isChecked());
  link_->setEnabled(launch_->isChecked());
}

void TFMessageButton::Open(QWidget& over, std::function<void()> accepted) {
  if (store_ != nullptr) RestoreFormPlacement(*store_, "FMessageButton", *this);
  OpenPrompt(&over, this, [this, accepted = std::move(accepted)](QDialog&) {
    if (result() == QDialog::Accepted) accepted();
  });
}

void TFMessageButton::done(int result) {
  if (store_ != nullptr) SaveFormPlacement(*store_, "FMessageButton", *this);
  QDialog::done(result);
}

}  // namespace tavrel::client::windows
