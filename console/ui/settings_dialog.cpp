/*
 * Edits a SettingsCopy through the server settings form. Fill loads every control from the copy
 * and from the directory's users and profiles. Take, called after OK, writes every control back
 * and reports whether a changed port or cipher needs a restart. Tag tables pair each setting tag
 * with its control, so both directions walk the same list and a control added to a table is loaded
 * and saved alike. The two account buttons write their account and enciphered password into the
 * copy as soon as their logon dialog is accepted.
 */
#include "console/ui/settings_dialog.h"

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>

#include <algorithm>
#include <utility>

#include "console/core/text_compare.h"
#include "console/ui/dialogs.h"
#include "console/ui/form_settings.h"
#include "console/ui/image_list.h"
#include "platform/window_place.h"
#include "protocol/string_cipher.h"
#include "ui_settings_dialog.h"

namespace tavrel::console::ui {
namespace {

namespace st = setting_tag;

// Reads a whole number with surrounding spaces dropped: " 30 " gives 30, while "30x" or an empty
// box gives nothing.
std::optional<std::int32_t> Number(const QString& text) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  return ok ? std::optional<std::int32_t>(value) : std::nullopt;
}

}  // namespace

SettingsDialog::SettingsDialog(QWidget* parent, SettingsCopy& copy, const ConsoleDirectory& directory)
    : QDialog(parent), ui_(std::make_unique<Ui::TFSettings>()), copy_(copy), directory_(directory) {
  ui_->setupUi(this);
  setWindowFlag(Qt::MSWindowsFixedSizeDialogHint);
  // Hides the Custom tab and sizes the dialog for the remaining tabs.
  ShowCustom(false);
  Ui::TFSettings& u = *ui_;
  connect(u.BOK, &QPushButton::clicked, this, [this] {
    ok_ = true;
    accept();
  });
  connect(u.BCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(u.BAuditAccount, &QPushButton::clicked, this, &SettingsDialog::BAuditAccountClick);
  connect(u.BSMTPAccount, &QPushButton::clicked, this, &SettingsDialog::BSMTPAccountClick);
  // Track bar and field pairs: a number moves the bar, other text leaves it.
  connect(u.TBChatMemoryBuffer, &QSlider::valueChanged, this,
          [this](int value) { ui_->EChatMemoryBuffer->setText(QString::number(value)); });
  connect(u.EChatMemoryBuffer, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Text that isn't a number leaves the bar where it was, so a half-typed value doesn't move it.
    if (const auto n = Number(text)) ui_->TBChatMemoryBuffer->setValue(*n);
  });
  connect(u.TBAuditDays, &QSlider::valueChanged, this, [this](int value) { ui_->EAuditDays->setText(QString::number(value)); });
  for (QLineEdit* edit : {u.EAuditDays, u.ESMTPMinutes, u.ESMTPAttempts, u.EAbortTimeThreshold, u.EAbortSizeThreshold}) {
    connect(edit, &QLineEdit::textChanged, this, [this] {
      if (const auto n = Number(ui_->EAuditDays->text())) ui_->TBAuditDays->setValue(*n);
    });
  }
  RestorePlace(*this, FormKey("FSettings"), false);
}
SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::ShowCustom(bool shown) {
  ui_->PSettings->setTabVisible(ui_->PSettings->indexOf(ui_->TSCustom), shown);
  // Every tab in view at once where the screen is wide enough, else the tabs scroll; one size for
  // all of them, never larger than the screen with room for the frame.
  ui_->PSettings->setUsesScrollButtons(false);
  // Width for all tab headers side by side: the tab bar's own width, plus the left margin counted
  // for both sides, plus 8.
  const int tabs = ui_->PSettings->tabBar()->sizeHint().width() + 2 * layout()->contentsMargins().left() + 8;
  const QSize room = platform::ScreenRoom(*this, QSize(tabs, QWIDGETSIZE_MAX));
  // Example: a tab bar of 700 with margins of 9 wants 726; on a screen leaving 640, the tabs
  // scroll and the width below becomes the larger of the dialog's own hint and 640.
  if (tabs > room.width()) ui_->PSettings->setUsesScrollButtons(true);
  const QSize wanted(std::max(sizeHint().width(), std::min(tabs, room.width())), sizeHint().height());
  // The size is clipped to the screen room but never below the minimum hint, so the minimum wins
  // on a very small screen.
  setFixedSize(wanted.boundedTo(room).expandedTo(minimumSizeHint()));
}

void SettingsDialog::showEvent(QShowEvent* event) {
  // Each showing starts on the Server tab, whichever tab was left open before.
  ui_->PSettings->setCurrentWidget(ui_->TSServer);
  if (parentWidget() != nullptr) setFont(parentWidget()->window()->font());
  QDialog::showEvent(event);
}

void SettingsDialog::done(int result) {
  SavePlace(*this, FormKey("FSettings"), false);
  QDialog::done(result);
}

void SettingsDialog::Open(std::function<void()> accepted) {
  // Cleared on each opening, so Open's callback sees only this showing's OK.
  ok_ = false;
  OpenDialog(this, [this, accepted = std::move(accepted)](QDialog&) {
    if (ok_) accepted();
  });
}

namespace {

std::vector<std::pair<std::int32_t, QCheckBox*>> Checks(Ui::TFSettings& u) {
  return {{104, u.CConsoleLog},    {110, u.CUsersProfile},   {108, u.CUsersMessage},     {119, u.CUserAccounts},
          {120, u.CPipeAccounts},  {121, u.CConsoleAccounts}, {152, u.CUserRegistrations}, {125, u.CMessageSize},
          {122, u.CMessagePurge},  {146, u.CSMTPEnable},     {127, u.CAuditEnable},      {132, u.CAuditMessage},
          {131, u.CAuditStatus},   {133, u.CAuditChat},      {138, u.CAuditAppShare},    {139, u.CAuditVoice},
          {134, u.CAuditRemote},   {140, u.CAuditAdmin},     {153, u.CAuditQueueEnable}, {137, u.CTrace},
          {154, u.CAbortTime},     {156, u.CAbortSize}};
}

std::vector<std::pair<std::int32_t, QLineEdit*>> Texts(Ui::TFSettings& u) {
  return {{100, u.EGlobalCode}, {147, u.ESMTPIP},  {141, u.EAuditName}, {128, u.EAuditIP},   {129, u.EAuditLoc},
          {130, u.EAuditOrg},   {112, u.EPortSCOND}, {113, u.EPortSREMD}, {114, u.EPortSPIPED}, {116, u.EPortSUDP}};
}

// Number fields with the value taken when the text is not a number.
std::vector<std::tuple<std::int32_t, QLineEdit*, std::int32_t>> Numbers(Ui::TFSettings& u) {
  return {{102, u.EChatMemoryBuffer, 50}, {126, u.EMessageSizeBytes, 0}, {150, u.ESMTPMinutes, 10},
          {151, u.ESMTPAttempts, 5},      {144, u.EAuditDays, 7},          {155, u.EAbortTimeThreshold, 0},
          {157, u.EAbortSizeThreshold, 0}};
}

std::vector<std::pair<std::int32_t, QRadioButton*>> Ciphers(Ui::TFSettings& u) {
  return {{106, u.RSecurityRC4S}, {105, u.RSecurityRC4}, {102, u.RSecurityDES}, {103, u.RSecurityDES3}, {104, u.RSecurityAES}};
}

}  // namespace

void SettingsDialog::Fill() {
  Ui::TFSettings& u = *ui_;
  for (const auto& [tag, box] : Checks(u)) box->setChecked(copy_.Flag(tag));
  for (const auto& [tag, edit] : Texts(u)) edit->setText(QString::fromStdString(copy_.Text(tag)));
  // The fallbacks only matter in Take; here every field shows the copy's number as stored.
  for (const auto& [tag, edit, fallback] : Numbers(u)) edit->setText(QString::number(copy_.Number(tag)));
  u.TBChatMemoryBuffer->setValue(copy_.Number(st::kChatMemoryBuffer));
  u.TBAuditDays->setValue(copy_.Number(st::kAuditDays));
  // Checked first, so a stored cipher code that matches none of the buttons still leaves RC4S
  // checked.
  u.RSecurityRC4S->setChecked(true);
  for (const auto& [code, radio] : Ciphers(u)) {
    if (code == copy_.Number(st::kEncrypt)) radio->setChecked(true);
  }
  u.RMessagePurgeDays->setCurrentIndex(cPurgeDaysIndex(copy_.Interval()));
  u.RMessagePurgeMinutes->setCurrentIndex(cPurgeTimeIndex(copy_.Interval()));

  // Users by name, each with its UID; the user of UsersUID chosen.
  std::vector<const TUser*> users;
  for (const auto& user : directory_.users()) users.push_back(user.get());
  // Stable sort, so users whose identities compare equal keep their directory order.
  std::stable_sort(users.begin(), users.end(), [](const TUser* a, const TUser* b) { return CompareText(a->Identity, b->Identity) < 0; });
  u.CUserItems->clear();
  for (const TUser* user : users) u.CUserItems->addItem(QString::fromStdString(user->Identity), QString::fromStdString(user->UID));
  // No user is chosen unless the stored UID matches an entry; an empty UID never matches.
  u.CUserItems->setCurrentIndex(-1);
  const std::string uid = copy_.Text(st::kUsersUID);
  for (int i = 0; i < u.CUserItems->count(); ++i) {
    if (!uid.empty() && u.CUserItems->itemData(i).toString().toStdString() == uid) u.CUserItems->setCurrentIndex(i);
  }
  u.CUsersProfiles->clear();
  u.CUsersProfiles->addItem(QStringLiteral("<None>"), QString());
  const std::string rid = copy_.Text(st::kUsersRID);
  // Entry 0 is <None>, so an empty or unknown RID leaves <None> chosen.
  int chosen = 0;
  for (const auto& profile : directory_.profiles()) {
    u.CUsersProfiles->addItem(SmallImage(kImageProfile), QString::fromStdString(profile->Identity), QString::fromStdString(profile->RID));
    if (!rid.empty() && SameText(profile->RID, rid)) chosen = u.CUsersProfiles->count() - 1;
  }
  u.CUsersProfiles->setCurrentIndex(chosen);
}

bool SettingsDialog::Take() {
  Ui::TFSettings& u = *ui_;
  bool restart = false;
  for (const auto& [tag, box] : Checks(u)) copy_.Set(tag, box->isChecked());
  for (const auto& [tag, edit] : Texts(u)) {
    const std::string text = edit->text().toStdString();
    // Port texts are compared with the copy before Set overwrites it; any changed port means a
    // restart.
    if ((tag == st::kPortSCOND || tag == st::kPortSREMD || tag == st::kPortSPIPED || tag == st::kPortSUDP) &&
        text != copy_.Text(tag)) {
      restart = true;
    }
    copy_.Set(tag, text);
  }
  // Text that isn't a number stores the table's fallback, e.g. an empty chat buffer field stores
  // 50.
  for (const auto& [tag, edit, fallback] : Numbers(u)) copy_.Set(tag, Number(edit->text()).value_or(fallback));
  const double interval = cPurgeInterval(u.RMessagePurgeDays->currentText().toStdString(),
                                         u.RMessagePurgeMinutes->currentText().toStdString());
  copy_.Set(st::kMessagePurgeInterval, interval);
  // With no user chosen, the stored UID is left as it was.
  if (const int index = u.CUserItems->currentIndex(); index >= 0) {
    copy_.Set(st::kUsersUID, u.CUserItems->itemData(index).toString().toStdString());
  }
  const int profile = u.CUsersProfiles->currentIndex();
  // Index 0 is <None> and -1 is no choice; both store an empty RID.
  copy_.Set(st::kUsersRID, profile > 0 ? u.CUsersProfiles->itemData(profile).toString().toStdString() : std::string{});
  // The last checked button wins; with none checked the stored cipher stays, and any code other
  // than the stored one asks for a restart.
  std::int32_t cipher = copy_.Number(st::kEncrypt);
  for (const auto& [code, radio] : Ciphers(u)) {
    if (radio->isChecked()) cipher = code;
  }
  if (cipher != copy_.Number(st::kEncrypt)) restart = true;
  copy_.Set(st::kEncrypt, cipher);
  return restart;
}

void SettingsDialog::AccountClick(std::int32_t account_tag, std::int32_t password_tag) {
  auto* logon = new LogonDialog(this);
  // The stored password is never deciphered for display: an empty box keeps it.
  logon->SetAccount(copy_.Text(account_tag), !copy_.Text(password_tag).empty());
  OpenDialog(logon, [this, logon, account_tag, password_tag](QDialog&) {
    if (logon->result() != QDialog::Accepted) return;
    copy_.Set(account_tag, logon->account());
    // An empty password box keeps the stored password; a typed one replaces it, enciphered.
    if (!logon->password().empty()) copy_.Set(password_tag, std::string(cEncryptString(logon->password())));
  });
}

void SettingsDialog::BAuditAccountClick() { AccountClick(st::kAuditAccount, st::kAuditPassword); }
void SettingsDialog::BSMTPAccountClick() { AccountClick(st::kSMTPAccount, st::kSMTPPassword); }

}  // namespace tavrel::console::ui
