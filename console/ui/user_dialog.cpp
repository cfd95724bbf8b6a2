/*
 * Form for adding or editing a user account. The constructor lists the directory's profiles behind
 * a no-profile entry, Fill loads an existing account, Open shows the dialog and runs its callback
 * only after OK, and form() reads every field back as a UserForm.
 */
#include "console/ui/user_dialog.h"

#include "console/core/text_compare.h"
#include "console/ui/dialogs.h"
#include "console/ui/form_settings.h"
#include "console/ui/image_list.h"
#include "ui_user_dialog.h"

namespace tavrel::console::ui {

UserDialog::UserDialog(QWidget* parent, const ConsoleDirectory& directory)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::TFUser>()) {
  ui_->setupUi(this);
  if (parent != nullptr) setFont(parent->window()->font());
  setFixedSize(385, 458);
  ui_->PUser->setCurrentWidget(ui_->TAccount);
  // The password note shows only after Fill, so a dialog opened without Fill keeps it hidden.
  ui_->LPasswordNote->hide();
  // Entry 0 is the no-profile choice with an empty RID; form() maps it back to an empty rid.
  ui_->CUsersProfiles->addItem(QString::fromLatin1(kNoProfile), QString());
  for (const auto& profile : directory.profiles()) {
    ui_->CUsersProfiles->addItem(SmallImage(kImageProfile), QString::fromStdString(directory.cRIDToIdentity(profile->RID)),
                                 QString::fromStdString(profile->RID));
  }
  ui_->CUsersProfiles->setCurrentIndex(0);
  connect(ui_->BOK, &QPushButton::clicked, this, [this] {
    ok_ = true;
    accept();
  });
  connect(ui_->BCancel, &QPushButton::clicked, this, [this] {
    ok_ = false;
    reject();
  });
  RestorePlace(*this, FormKey("FUser"), false);
}

// The place is saved when the dialog is destroyed, not when it closes.
UserDialog::~UserDialog() { SavePlace(*this, FormKey("FUser"), false); }

void UserDialog::Fill(const std::string& caption, const std::string& account, bool change_password,
                      const std::string& rid) {
  setWindowTitle(QString::fromStdString(caption));
  ui_->EAccount->setText(QString::fromStdString(account));
  // The password box always starts empty; a stored password is never shown.
  ui_->EPassword->clear();
  ui_->LPasswordNote->show();
  ui_->CChangePassword->setChecked(change_password);
  // An empty RID chooses entry 0; otherwise the first profile whose RID matches is chosen, or -1
  // leaves no choice when none matches.
  int chosen = rid.empty() ? 0 : -1;
  for (int i = 1; i < ui_->CUsersProfiles->count() && chosen < 0; ++i) {
    if (SameText(ui_->CUsersProfiles->itemData(i).toString().toStdString(), rid)) chosen = i;
  }
  ui_->CUsersProfiles->setCurrentIndex(chosen);
}

void UserDialog::Open(std::function<void()> accepted) {
  ui_->EAccount->setFocus();
  ok_ = false;
  OpenDialog(this, [this, accepted = std::move(accepted)](QDialog&) {
    if (ok_) accepted();
  });
}

UserForm UserDialog::form() const {
  UserForm form;
  form.account = ui_->EAccount->text().toStdString();
  form.password = ui_->EPassword->text().toStdString();
  form.change_password = ui_->CChangePassword->isChecked();
  const int chosen = ui_->CUsersProfiles->currentIndex();
  // Index 0 or -1 gives an empty rid.
  form.rid = chosen > 0 ? ui_->CUsersProfiles->itemData(chosen).toString().toStdString() : std::string{};
  return form;
}

}  // namespace tavrel::console::ui
