#pragma once
// The user dialog of "Add User" and "Edit User". It holds no record: the caller fills it with
// values and reads the form back after it closes.
#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "console/core/console_directory.h"
#include "console/core/console_pages.h"

namespace Ui {
class TFUser;
}

namespace tavrel::console::ui {

class UserDialog : public QDialog {
  Q_OBJECT
 public:
  UserDialog(QWidget* parent, const ConsoleDirectory& directory);
  ~UserDialog() override;
  // For "Edit User": the stored password is never shown; an empty box keeps it.
  void Fill(const std::string& caption, const std::string& account, bool change_password, const std::string& rid);
  // Shows the dialog over its parent without waiting and frees it once it closes; `accepted`
  // runs after its OK.
  void Open(std::function<void()> accepted);
  UserForm form() const;

 private:
  std::unique_ptr<Ui::TFUser> ui_;
  bool ok_ = false;
};

}  // namespace tavrel::console::ui
