#pragma once
// The message properties dialog and the instant button editor.
#include <QDialog>
#include <functional>
#include <memory>
#include <vector>

#include "client/windows/message_parts.h"
#include "protocol/message_record.h"

class QAbstractButton;
class QCheckBox;
class QDateEdit;
class QLineEdit;
class QRadioButton;
class QTimeEdit;
class QTabWidget;

namespace Ui {
class FMessageButton;
class FMessageProp;
}  // namespace Ui

namespace tavrel::client::windows {

// Field by field the tags of the record it edits; the link code stays enciphered outside.
class TFMessageProp final : public QDialog {
  Q_OBJECT

 public:
  TFMessageProp(const MessageParts& parts, QWidget* parent = nullptr);
  ~TFMessageProp() override;
  Ui::FMessageProp& ui() { return *ui_; }
  void Load(const MessageRecord& properties);
  void Store(MessageRecord& properties) const;
  // Shows the dialog over the window `over` without waiting, and frees it once it closes;
  // `accepted` runs after OK. It goes with that window unanswered.
  void Open(QWidget& over, std::function<void()> accepted);
  void BOKClick();
  QTabWidget* pages() const { return pages_; }

 protected:
  void done(int result) override;

 private:
  const MessageParts& parts_;
  std::unique_ptr<Ui::FMessageProp> ui_;
  QTabWidget* pages_ = nullptr;
  QRadioButton *priority_default_, *priority_show_, *priority_hide_;
  QCheckBox *position_, *cascade_, *float_;
  QRadioButton *ul_, *ur_, *ll_, *lr_;
  QRadioButton *size_normal_, *size_max_, *size_fixed_;
  QLineEdit *width_, *height_;
  QLineEdit* sound_;
  QCheckBox *sound_loop_, *sound_local_, *sound_always_;
  QRadioButton *expire_never_, *expire_relative_, *expire_absolute_;
  QLineEdit* minutes_;
  QDateEdit* date_;
  QTimeEdit* time_;
  QCheckBox* expire_delete_;
  QLineEdit *link_, *link_code_;
  QCheckBox *saver_, *remove_delete_, *remove_system_;
};

class TFMessageButton final : public QDialog {
  Q_OBJECT

 public:
  explicit TFMessageButton(platform::SettingsStore* store, QWidget* parent = nullptr);
  ~TFMessageButton() override;
  Ui::FMessageButton& ui() { return *ui_; }
  void Load(const MessageButton& button);
  MessageButton Result() const;
  // Shows the editor over the window `over` without waiting, and frees it once it closes;
  // `accepted` runs after OK. It goes with that window unanswered.
  void Open(QWidget& over, std::function<void()> accepted);
  void cShowSettings();

 protected:
  void done(int result) override;

 private:
  platform::SettingsStore* store_;
  std::unique_ptr<Ui::FMessageButton> ui_;
  QLineEdit* caption_;
  QCheckBox *instant_, *delivery_, *launch_;
  QWidget* states_;
  std::vector<QRadioButton*> state_buttons_;  // 1 to 8, then Custom
  QLineEdit* custom_;
  QLineEdit* link_;
};

}  // namespace tavrel::client::windows
