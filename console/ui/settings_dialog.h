#pragma once
// The server settings dialog: every setting of the console's copy on one of eleven tabs.
#include <QDialog>

#include <functional>
#include <memory>

#include "console/core/console_directory.h"
#include "console/core/console_settings.h"

namespace Ui {
class TFSettings;
}

namespace tavrel::console::ui {

class SettingsDialog : public QDialog {
  Q_OBJECT
 public:
  SettingsDialog(QWidget* parent, SettingsCopy& copy, const ConsoleDirectory& directory);
  ~SettingsDialog() override;
  void ShowCustom(bool shown);
  // Every control from the copy.
  void Fill();
  // Shows the dialog over its parent without waiting and frees it once it closes; `accepted`
  // runs after its OK.
  void Open(std::function<void()> accepted);
  // On OK: every value back into the copy; true when a restart is needed.
  bool Take();
  Ui::TFSettings& form() { return *ui_; }
  void BAuditAccountClick();
  void BSMTPAccountClick();

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  void AccountClick(std::int32_t account_tag, std::int32_t password_tag);
  std::unique_ptr<Ui::TFSettings> ui_;
  SettingsCopy& copy_;
  const ConsoleDirectory& directory_;
  bool ok_ = false;
};

}  // namespace tavrel::console::ui
