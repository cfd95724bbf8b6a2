#include "client/windows/message_properties.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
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

#include "client/core/text_helpers.h"
#include "client/windows/form_placement.h"
#include "protocol/string_cipher.h"

namespace tavrel::client::windows {
namespace {

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string S(const QString& text) { return text.toUtf8().toStdString(); }

template <typename W>
W* Named(QWidget* parent, const char* name, const QString& text = {}) {
  auto* widget = new W(text, parent);
  widget->setObjectName(QString::fromLatin1(name));
  return widget;
}

QLineEdit* Edit(QWidget* parent, const char* name) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  return edit;
}

// Date-time values count days from 30 Dec 1899.
QDateTime FromDays(double days) {
  const QDateTime base(QDate(1899, 12, 30), QTime(0, 0));
  return base.addMSecs(static_cast<qint64>(days * 86400000.0));
}

double ToDays(const QDateTime& time) {
  const QDateTime base(QDate(1899, 12, 30), QTime(0, 0));
  return static_cast<double>(base.msecsTo(time)) / 86400000.0;
}

int WholeOr(const QString& text, int fallback) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  return ok ? value : fallback;
}

}  // namespace

TFMessageProp::TFMessageProp(const MessageParts& parts, QWidget* parent) : QDialog(parent), parts_(parts) {
  setObjectName(QStringLiteral("FMessageProp"));
  setWindowTitle(QStringLiteral("Properties"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  pages_ = new QTabWidget(this);
  layout->addWidget(pages_);

  auto* general = new QWidget;
  auto* g = new QVBoxLayout(general);
  priority_default_ = Named<QRadioButton>(general, "RPriorityDefault", QStringLiteral("Always use recipients preference"));
  priority_show_ = Named<QRadioButton>(general, "RPriorityShow", QStringLiteral("Always show the message"));
  priority_hide_ = Named<QRadioButton>(general, "RPriorityHide", QStringLiteral("Always hide the message"));
  for (QWidget* w : {static_cast<QWidget*>(priority_default_), static_cast<QWidget*>(priority_show_),
                     static_cast<QWidget*>(priority_hide_)})
    g->addWidget(w);
  g->addStretch();
  pages_->addTab(general, QStringLiteral("General"));

  auto* position = new QWidget;
  auto* p = new QVBoxLayout(position);
  position_ = Named<QCheckBox>(position, "CPosition", QStringLiteral("Always use the following window position"));
  p->addWidget(position_);
  auto* corners = new QGridLayout;
  ul_ = Named<QRadioButton>(position, "RPositionUL", QStringLiteral("Upper left"));
  ur_ = Named<QRadioButton>(position, "RPositionUR", QStringLiteral("Upper right"));
  ll_ = Named<QRadioButton>(position, "RPositionLL", QStringLiteral("Lower left"));
  lr_ = Named<QRadioButton>(position, "RPositionLR", QStringLiteral("Lower right"));
  corners->addWidget(ul_, 0, 0);
  corners->addWidget(ur_, 0, 1);
  corners->addWidget(ll_, 1, 0);
  corners->addWidget(lr_, 1, 1);
  corners->setContentsMargins(20, 0, 0, 0);
  p->addLayout(corners);
  cascade_ = Named<QCheckBox>(position, "CPositionCascade", QStringLiteral("Always cascade the window"));
  float_ = Named<QCheckBox>(position, "CPositionFloat", QStringLiteral("Always float the window on top of other applications"));
  p->addWidget(cascade_);
  p->addWidget(float_);
  p->addStretch();
  pages_->addTab(position, QStringLiteral("Window Position"));

  auto* size = new QWidget;
  auto* s = new QVBoxLayout(size);
  size_normal_ = Named<QRadioButton>(size, "RSizeNormal", QStringLiteral("Normal"));
  size_max_ = Named<QRadioButton>(size, "RSizeMax", QStringLiteral("Always maximize"));
  size_fixed_ = Named<QRadioButton>(size, "RSizeFixed", QStringLiteral("Always use the following window size"));
  s->addWidget(size_normal_);
  s->addWidget(size_max_);
  s->addWidget(size_fixed_);
  auto* dims = new QFormLayout;
  dims->setContentsMargins(20, 0, 0, 0);
  width_ = Edit(size, "ESizeWidth");
  height_ = Edit(size, "ESizeHeight");
  dims->addRow(QStringLiteral("Width:"), width_);
  dims->addRow(QStringLiteral("Height:"), height_);
  s->addLayout(dims);
  s->addStretch();
  pages_->addTab(size, QStringLiteral("Window Size"));

  auto* sound = new QWidget;
  auto* so = new QVBoxLayout(sound);
  auto* sound_row = new QHBoxLayout;
  sound_ = Edit(sound, "ESound");
  auto* browse = Named<QPushButton>(sound, "BSoundBrowse", QStringLiteral("..."));
  auto* play = Named<QPushButton>(sound, "BSoundPlay", QStringLiteral("Play"));
  sound_row->addWidget(sound_, 1);
  sound_row->addWidget(browse);
  sound_row->addWidget(play);
  so->addLayout(sound_row);
  sound_loop_ = Named<QCheckBox>(sound, "CSoundLoop", QStringLiteral("Continuous"));
  sound_local_ = Named<QCheckBox>(sound, "CSoundLocal", QStringLiteral("Always use local sound file for playback"));
  sound_always_ = Named<QCheckBox>(sound, "CSoundAlways", QStringLiteral("Always play continuous until message is closed"));
  so->addWidget(sound_loop_);
  so->addWidget(sound_local_);
  so->addWidget(sound_always_);
  so->addStretch();
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Open Sound File"),
                                                      QFileInfo(sound_->text()).absolutePath(),
                                                      QStringLiteral("Wave Files (*.wav)"));
    if (!file.isEmpty()) sound_->setText(file);
  });
  connect(play, &QPushButton::clicked, this, [this] {
    if (parts_.windows != nullptr && !sound_->text().isEmpty()) parts_.windows->PlaySoundFile(S(sound_->text()), false);
  });
  pages_->addTab(sound, QStringLiteral("Sound && Alerts"));

  auto* expire = new QWidget;
  auto* e = new QVBoxLayout(expire);
  expire_never_ = Named<QRadioButton>(expire, "RExpireNever", QStringLiteral("Never expire message"));
  e->addWidget(expire_never_);
  auto* relative = new QHBoxLayout;
  expire_relative_ = Named<QRadioButton>(expire, "RExpireRelative", QStringLiteral("Expire the message after"));
  minutes_ = Edit(expire, "EExpireRelativeTime");
  minutes_->setMaximumWidth(60);
  relative->addWidget(expire_relative_);
  relative->addWidget(minutes_);
  relative->addWidget(new QLabel(QStringLiteral("minutes."), expire));
  relative->addStretch();
  e->addLayout(relative);
  expire_absolute_ = Named<QRadioButton>(expire, "RExpireAbsolute", QStringLiteral("Expire the message after the following time:"));
  e->addWidget(expire_absolute_);
  auto* when = new QHBoxLayout;
  when->setContentsMargins(20, 0, 0, 0);
  date_ = new QDateEdit(expire);
  date_->setObjectName(QStringLiteral("DExpireDate"));
  date_->setDisplayFormat(QStringLiteral("M/dd/yyyy"));
  date_->setCalendarPopup(true);
  time_ = new QTimeEdit(expire);
  time_->setObjectName(QStringLiteral("DExpireTime"));
  time_->setDisplayFormat(QStringLiteral("h:mm AP"));
  when->addWidget(date_);
  when->addWidget(time_);
  when->addStretch();
  e->addLayout(when);
  expire_delete_ = Named<QCheckBox>(expire, "CExpireDelete", QStringLiteral("Always delete the expired message"));
  e->addWidget(expire_delete_);
  e->addStretch();
  pages_->addTab(expire, QStringLiteral("Expire"));

  auto* automation = new QWidget;
  auto* a = new QFormLayout(automation);
  link_ = Edit(automation, "ELink");
  link_code_ = Edit(automation, "ELinkCode");
  link_code_->setEchoMode(QLineEdit::Password);
  a->addRow(QStringLiteral("Link:"), link_);
  a->addRow(QStringLiteral("Code:"), link_code_);
  pages_->addTab(automation, QStringLiteral("Automation"));

  auto* advanced = new QWidget;
  auto* ad = new QVBoxLayout(advanced);
  saver_ = Named<QCheckBox>(advanced, "CScreenSaver", QStringLiteral("Always suspend the screen saver to display the message"));
  remove_delete_ = Named<QCheckBox>(advanced, "CRemoveDelete", QStringLiteral("Always remove the delete button"));
  remove_system_ = Named<QCheckBox>(advanced, "CRemoveSystem", QStringLiteral("Always remove the system menu and buttons"));
  ad->addWidget(saver_);
  ad->addWidget(remove_delete_);
  ad->addWidget(remove_system_);
  ad->addStretch();
  pages_->addTab(advanced, QStringLiteral("Advanced"));

  auto* buttons = new QDialogButtonBox(this);
  auto* ok = buttons->addButton(QStringLiteral("&OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("BOK"));
  ok->setDefault(true);
  auto* cancel = buttons->addButton(QStringLiteral("&Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("BCancel"));
  connect(ok, &QPushButton::clicked, this, [this] { BOKClick(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  layout->addWidget(buttons);
  // Every page tab in view at once, unless the screen is narrower.
  int width = std::max(pages_->tabBar()->sizeHint().width() + 40, 480);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) width = std::min(width, screen->availableGeometry().width() - 30);
  resize(width, sizeHint().height());
}

void TFMessageProp::Load(const MessageRecord& m) {
  (m.priority_show ? priority_show_ : m.priority_hide ? priority_hide_ : priority_default_)->setChecked(true);
  position_->setChecked(m.use_position);
  (m.position_upper_right ? ur_ : m.position_lower_left ? ll_ : m.position_lower_right ? lr_ : ul_)->setChecked(true);
  cascade_->setChecked(m.cascade_window);
  float_->setChecked(m.float_on_top);
  (m.size_mode == 1 ? size_max_ : m.size_mode == 2 ? size_fixed_ : size_normal_)->setChecked(true);
  width_->setText(QString::number(m.window_width));
  height_->setText(QString::number(m.window_height));
  sound_->setText(m.sound ? Q(m.sound->file) : QString());
  sound_loop_->setChecked(m.sound && m.sound->loop);
  sound_local_->setChecked(m.sound && m.sound->local);
  sound_always_->setChecked(m.sound && m.sound->until_closed);
  (m.expire_relative ? expire_relative_ : m.expire_absolute ? expire_absolute_ : expire_never_)->setChecked(true);
  minutes_->setText(QString::number(m.expire_minutes));
  const QDateTime when = m.expire_time > 0 ? FromDays(m.expire_time) : QDateTime::currentDateTime();
  date_->setDate(when.date());
  time_->setTime(when.time());
  expire_delete_->setChecked(m.expire_delete);
  link_->setText(Q(m.launch_link));
  link_code_->setText(m.link_code.empty() ? QString() : Q(cDecryptString(m.link_code)));
  saver_->setChecked(m.suspend_saver);
  remove_delete_->setChecked(m.remove_delete);
  remove_system_->setChecked(m.remove_system_menu);
}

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
  m.size_mode = size_max_->isChecked() ? 1 : size_fixed_->isChecked() ? 2 : 0;
  m.window_width = WholeOr(width_->text(), 400);
  m.window_height = WholeOr(height_->text(), 400);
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
  m.link_code = link_code_->text().isEmpty() ? std::string() : cEncryptString(S(link_code_->text()));
  m.suspend_saver = saver_->isChecked();
  m.remove_delete = remove_delete_->isChecked();
  m.remove_system_menu = remove_system_->isChecked();
}

void TFMessageProp::BOKClick() {
  if (!link_->text().trimmed().isEmpty() && link_code_->text().trimmed().isEmpty() && parts_.windows != nullptr) {
    bool show_again = false;
    const ConfirmAnswer answer = parts_.windows->TFConfirmExecute(
        "You must specify a security code that has already been installed on the recipient's Tavrel with the "
        "Tavrel control panel in order to use embedded links.  Specify the security code now?",
        show_again, false);
    if (answer == ConfirmAnswer::kYes) {
      std::string code;
      if (parts_.windows->TFEditExecute("Edit Security Code", "Code",
                                        "Edit the required security code to use embedded links.", code))
        link_code_->setText(Q(code));
    }
  }
  accept();
}

bool TFMessageProp::Execute() {
  if (parts_.store != nullptr) RestoreFormPlacement(*parts_.store, "FMessageProp", *this);
  const bool ok = exec() == QDialog::Accepted;
  if (parts_.store != nullptr) SaveFormPlacement(*parts_.store, "FMessageProp", *this);
  return ok;
}

TFMessageButton::TFMessageButton(platform::SettingsStore* store, QWidget* parent) : QDialog(parent), store_(store) {
  setObjectName(QStringLiteral("FMessageButton"));
  setWindowTitle(QStringLiteral("Instant Button"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  auto* layout = new QVBoxLayout(this);
  caption_ = Edit(this, "ECaption");
  layout->addWidget(caption_);
  instant_ = Named<QCheckBox>(this, "CInstant", QStringLiteral("Always send an instant reply"));
  delivery_ = Named<QCheckBox>(this, "CDelivery",
                               QStringLiteral("Always send a delivery response to the Audit and Reporting server"));
  layout->addWidget(instant_);
  layout->addWidget(delivery_);
  states_ = new QGroupBox(this);
  states_->setObjectName(QStringLiteral("PDelivery"));
  auto* grid = new QGridLayout(states_);
  const char* names[] = {"RUndelivered", "RDelivered", "RPerformed", "RDenied", "RExpired", "RAcknowledged", "RAgree", "RDisagree", "RCustom"};
  const char* texts[] = {"Undelivered", "Delivered", "Performed", "Denied", "Expired", "Acknowledged", "Agree", "Disagree", "Custom:"};
  for (int i = 0; i < 9; ++i) {
    auto* radio = Named<QRadioButton>(states_, names[i], QString::fromLatin1(texts[i]));
    state_buttons_.push_back(radio);
    grid->addWidget(radio, i / 3, i % 3);
  }
  custom_ = Edit(states_, "ECustom");
  grid->addWidget(custom_, 3, 2);
  layout->addWidget(states_);
  launch_ = Named<QCheckBox>(this, "CLaunch", QStringLiteral("Always launch the following program or web link"));
  layout->addWidget(launch_);
  link_ = Edit(this, "ELaunch");
  layout->addWidget(link_);
  auto* buttons = new QDialogButtonBox(this);
  auto* ok = buttons->addButton(QStringLiteral("&OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("BOK"));
  ok->setDefault(true);
  buttons->addButton(QStringLiteral("&Cancel"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("BCancel"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  connect(delivery_, &QCheckBox::toggled, this, [this] { cShowSettings(); });
  connect(launch_, &QCheckBox::toggled, this, [this] { cShowSettings(); });
}

void TFMessageButton::Load(const MessageButton& button) {
  caption_->setText(Q(button.caption));
  instant_->setChecked(button.instant_reply);
  delivery_->setChecked(button.delivery_response);
  if (button.state >= 1 && button.state <= 8) {
    state_buttons_[static_cast<std::size_t>(button.state - 1)]->setChecked(true);
  } else {
    state_buttons_.back()->setChecked(true);
    custom_->setText(QString::number(button.state));
  }
  launch_->setChecked(button.launch);
  link_->setText(Q(button.launch_link));
  cShowSettings();
}

MessageButton TFMessageButton::Result() const {
  MessageButton button;
  button.caption = S(caption_->text());
  button.instant_reply = instant_->isChecked();
  button.delivery_response = delivery_->isChecked();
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
  states_->setEnabled(delivery_->isChecked());
  link_->setEnabled(launch_->isChecked());
}

bool TFMessageButton::Execute() {
  if (store_ != nullptr) RestoreFormPlacement(*store_, "FMessageButton", *this);
  const bool ok = exec() == QDialog::Accepted;
  if (store_ != nullptr) SaveFormPlacement(*store_, "FMessageButton", *this);
  return ok;
}

}  // namespace tavrel::client::windows
