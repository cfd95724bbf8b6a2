#pragma once
// The system accounts dialog and its account properties dialog.
#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "console/core/console_accounts.h"

namespace Ui {
class TFAccounts;
class TFAccountProp;
}  // namespace Ui

namespace tavrel::console::ui {

class AccountPropDialog : public QDialog {
  Q_OBJECT
 public:
  explicit AccountPropDialog(QWidget* parent);
  ~AccountPropDialog() override;
  // The stored password is not shown: the box starts empty and an empty box keeps it.
  void Fill(const TSysAccount& account);
  // Shows the dialog over its parent without waiting and frees it once it closes; `accepted`
  // runs after its OK.
  void Open(std::function<void()> accepted);
  std::string account() const;
  std::string password() const;
  bool console() const;
  bool pipe() const;
  Ui::TFAccountProp& form() { return *ui_; }

 protected:
  void done(int result) override;

 private:
  std::unique_ptr<Ui::TFAccountProp> ui_;
  bool ok_ = false;
};

class AccountsDialog : public QDialog {
  Q_OBJECT
 public:
  AccountsDialog(QWidget* parent, ConsoleAccounts& accounts);
  ~AccountsDialog() override;
  void BAddClick();
  void BEditClick();
  void BDeleteClick();
  Ui::TFAccounts& form() { return *ui_; }

 protected:
  void done(int result) override;

 private:
  TSysAccount* Selected() const;
  std::unique_ptr<Ui::TFAccounts> ui_;
  ConsoleAccounts& accounts_;
};

}  // namespace tavrel::console::ui
