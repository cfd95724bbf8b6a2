/*
 * Edits the console's system accounts from a window-modal list box. AccountsDialog shows the
 * records of a ConsoleAccounts in a combo box, and each item carries a raw pointer to its
 * TSysAccount as item data. Add, Edit and Delete open an AccountPropDialog or a confirmation
 * without waiting. They change the accounts only in the callbacks that run after OK or Yes. Those
 * callbacks check Holds again first, because the record may have gone meanwhile. Both dialogs
 * restore their left and top on construction and save them in done(), so every way of closing
 * keeps the place.
 */
#include "console/ui/accounts_dialog.h"

#include <QPushButton>
#include <QShortcut>

#include "console/ui/dialogs.h"
#include "console/ui/form_settings.h"
#include "console/ui/image_list.h"
#include "ui_account_prop.h"
#include "ui_accounts_dialog.h"

namespace tavrel::console::ui {

AccountPropDialog::AccountPropDialog(QWidget* parent) : QDialog(parent), ui_(std::make_unique<Ui::TFAccountProp>()) {
  ui_->setupUi(this);
  // Takes the font of the parent's top window; without a parent the default font stays.
  if (parent != nullptr) setFont(parent->window()->font());
  // The box takes the size its layout asks for and cannot be resized.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  // F1 asks for the help as it does in the list that opened the box.
  for (QShortcut* key : parent != nullptr ? parent->findChildren<QShortcut*>(Qt::FindDirectChildrenOnly) : QList<QShortcut*>{}) {
    // The new shortcut's activated signal drives the parent's own F1 shortcut signal, so whatever
    // that shortcut triggers runs here too; the dialog owns the new shortcut.
    if (key->key() == QKeySequence(QKeySequence::HelpContents))
      connect(new QShortcut(key->key(), this), &QShortcut::activated, key, &QShortcut::activated);
  }
  connect(ui_->BApply, &QPushButton::clicked, this, [this] {
    // Set before accept so Open's callback can tell OK apart from Cancel or closing the frame,
    // which leave it false.
    ok_ = true;
    accept();
  });
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  RestorePlace(*this, FormKey("FAccountProp"), false);
}
AccountPropDialog::~AccountPropDialog() = default;

void AccountPropDialog::Fill(const TSysAccount& account) {
  ui_->EAccount->setText(QString::fromStdString(account.Account));
  ui_->EPassword->clear();
  // The box is always emptied; the placeholder appears only when a password is stored.
  if (!account.Password.empty()) ui_->EPassword->setPlaceholderText(QStringLiteral("(unchanged)"));
  ui_->CConsole->setChecked(account.ConsoleRight);
  ui_->CPipe->setChecked(account.PipeRight);
}

void AccountPropDialog::Open(std::function<void()> accepted) {
  // Reset on each opening, so an earlier OK cannot carry over.
  ok_ = false;
  OpenDialog(this, [this, accepted = std::move(accepted)](QDialog&) {
    if (ok_) accepted();
  });
}

std::string AccountPropDialog::account() const { return ui_->EAccount->text().toStdString(); }
std::string AccountPropDialog::password() const { return ui_->EPassword->text().toStdString(); }
bool AccountPropDialog::console() const { return ui_->CConsole->isChecked(); }
bool AccountPropDialog::pipe() const { return ui_->CPipe->isChecked(); }

void AccountPropDialog::done(int result) {
  // Runs for accept, reject and closing alike, so the place is saved on every ending.
  SavePlace(*this, FormKey("FAccountProp"), false);
  QDialog::done(result);
}

AccountsDialog::AccountsDialog(QWidget* parent, ConsoleAccounts& accounts)
    : QDialog(parent), ui_(std::make_unique<Ui::TFAccounts>()), accounts_(accounts) {
  ui_->setupUi(this);
  if (parent != nullptr) setFont(parent->window()->font());
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  // F1 asks for the help as it does in the list that opened the box.
  for (QShortcut* key : parent != nullptr ? parent->findChildren<QShortcut*>(Qt::FindDirectChildrenOnly) : QList<QShortcut*>{}) {
    if (key->key() == QKeySequence(QKeySequence::HelpContents))
      connect(new QShortcut(key->key(), this), &QShortcut::activated, key, &QShortcut::activated);
  }
  for (const auto& entry : accounts_.entries()) {
    // The item data points into the record that accounts_ keeps; it is valid only while Holds says
    // so, which Selected checks.
    ui_->CAcct->addItem(SmallImage(0), QString::fromStdString(entry.record->Account),
                        QVariant::fromValue(static_cast<void*>(entry.record.get())));
  }
  // Selects the first account, or nothing when the list is empty.
  ui_->CAcct->setCurrentIndex(ui_->CAcct->count() > 0 ? 0 : -1);
  connect(ui_->BAdd, &QPushButton::clicked, this, &AccountsDialog::BAddClick);
  connect(ui_->BEdit, &QPushButton::clicked, this, &AccountsDialog::BEditClick);
  connect(ui_->BDelete, &QPushButton::clicked, this, &AccountsDialog::BDeleteClick);
  connect(ui_->BApply, &QPushButton::clicked, this, &QDialog::accept);
  RestorePlace(*this, FormKey("FAccounts"), false);
}
AccountsDialog::~AccountsDialog() = default;

// Gives nullptr when nothing is chosen or the chosen record is no longer held.
TSysAccount* AccountsDialog::Selected() const {
  const int index = ui_->CAcct->currentIndex();
  if (index < 0) return nullptr;
  auto* record = static_cast<TSysAccount*>(ui_->CAcct->itemData(index).value<void*>());
  return accounts_.Holds(record) ? record : nullptr;
}

void AccountsDialog::BAddClick() {
  // Parented to this dialog; Open frees it once it closes.
  auto* prop = new AccountPropDialog(this);
  prop->Open([this, prop] {
    TSysAccount* record = accounts_.Add(prop->account(), prop->password(), prop->console(), prop->pipe());
    // A nullptr from Add leaves the list as it was.
    if (record == nullptr) return;
    ui_->CAcct->addItem(SmallImage(0), QString::fromStdString(prop->account()),
                        QVariant::fromValue(static_cast<void*>(record)));
    ui_->CAcct->setCurrentIndex(0);
  });
}

void AccountsDialog::BEditClick() {
  TSysAccount* record = Selected();
  if (record == nullptr) return;
  // Taken now so the callback renames the same combo entry the edit started from.
  const int index = ui_->CAcct->currentIndex();
  auto* prop = new AccountPropDialog(this);
  prop->Fill(*record);
  prop->Open([this, prop, record, index] {
    // The accounts may have been read anew meanwhile.
    if (!accounts_.Holds(record)) return;
    accounts_.Edit(record, prop->account(), prop->password(), prop->console(), prop->pipe());
    ui_->CAcct->setItemText(index, QString::fromStdString(prop->account()));
    ui_->CAcct->setCurrentIndex(0);
  });
}

void AccountsDialog::BDeleteClick() {
  TSysAccount* record = Selected();
  if (record == nullptr) return;
  // No, Cancel or closing the question deletes nothing.
  Confirm(this, "Are you sure you want to delete this account?", [this, record] {
    if (!accounts_.Holds(record)) return;
    // Every entry of this record goes: an account added twice is listed twice.
    for (int i = ui_->CAcct->count() - 1; i >= 0; --i) {
      if (ui_->CAcct->itemData(i).value<void*>() == record) ui_->CAcct->removeItem(i);
    }
    // The combo entries go first, so no entry is left pointing at the deleted record.
    accounts_.Delete(record);
    // With accounts left, the first one is selected; otherwise the combo keeps no selection.
    if (ui_->CAcct->count() > 0) ui_->CAcct->setCurrentIndex(0);
  });
}

void AccountsDialog::done(int result) {
  SavePlace(*this, FormKey("FAccounts"), false);
  QDialog::done(result);
}

}  // namespace tavrel::console::ui
