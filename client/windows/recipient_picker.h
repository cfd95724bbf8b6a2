#pragma once
// The recipient picker: a modal dialog with a private copy of the directory, a search box and,
// when the server forwards e-mail, e-mail recipients. Its chosen list is a flat object tree.
#include <QDialog>
#include <memory>

#include "client/core/window_services.h"
#include "client/windows/object_tree.h"
#include "platform/settings_store.h"

namespace Ui {
class FAdd;
}

namespace tavrel::client::windows {

struct PickerContext {
  DirectoryContext directory;
  WindowServices& prompts;                  // asks for a new e-mail address
  // Placement under "FRecipients"; the trees take the options' directory font kept there.
  platform::SettingsStore* store = nullptr;
};

class TFAdd final : public QDialog {
  Q_OBJECT
 public:
  explicit TFAdd(PickerContext context, QWidget* parent = nullptr);
  ~TFAdd() override;

  // Set by the caller before Execute.
  void SetHeader(const QString& caption, const QString& header);
  void set_email(bool on);
  // Fills the chosen list before Execute (the composer's own recipients).
  void AddObjects(const ObjectList& list) { TreeAddObjects(*objects_tree(), &list, context_.directory.users); }

  // Shows the picker over the window `over` without waiting, and frees it once it closes;
  // `chosen` gets the chosen list after OK. It goes with that window unanswered.
  void Open(QWidget& over, std::function<void(const ObjectList& chosen)> chosen);
  bool result_ok() const { return ok_; }
  ObjectList Chosen() const { return CreateObjectListTree(*objects_tree()); }

  Ui::FAdd& ui() { return *ui_; }

  void BAddClick();
  void BDeleteClick();
  void BNewEMailClick();
  void BAddSelectedEMailClick();
  void cShowSelected();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  QTreeWidget* objects_tree() const;
  const TUser* UserOf(const QTreeWidgetItem* node) const;
  void Search(const QString& text);
  void Guard(std::string_view routine, const std::function<void()>& step);

  PickerContext context_;
  std::unique_ptr<Ui::FAdd> ui_;
  GroupMap groups_;
  bool email_ = false;
  bool ok_ = false;
};

}  // namespace tavrel::client::windows
