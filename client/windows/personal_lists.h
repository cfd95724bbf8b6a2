#pragma once
// The user's two personal lists of texts, each edited in a small dialog that also stores it:
// status messages and auto-reply messages. After OK the main window rebuilds the matching menu.
#include <QDialog>
#include <functional>
#include <memory>

#include "client/core/form_controls.h"
#include "client/core/window_services.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"

class QListWidget;

namespace tavrel::client::windows {

enum class PersonalList { kStatus, kAutoReply };

// The stored list (its defaults the first time).
std::vector<std::string> ReadPersonalList(const platform::SettingsStore& store, PersonalList which);

class TFPersonalList final : public QDialog {
  Q_OBJECT
 public:
  // `menu_changed` rebuilds the main window's menu after OK.
  TFPersonalList(PersonalList which, platform::SettingsStore& store, WindowServices& prompts, LogWriter& log,
                 std::function<void()> menu_changed, QWidget* parent = nullptr);
  ~TFPersonalList() override;

  QListWidget* list() const { return list_; }
  // Restores the stored list into the dialog; stores the dialog's list.
  void Open();
  void Save();

  void BAddClick();
  void BEditClick();
  void BDeleteClick();
  void BOKClick();
  void BCancelClick();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::string Name(const char* handler) const;

  PersonalList which_;
  platform::SettingsStore& store_;
  WindowServices& prompts_;
  LogWriter& log_;
  std::function<void()> menu_changed_;
  FormControls form_;
  QListWidget* list_ = nullptr;
};

}  // namespace tavrel::client::windows
