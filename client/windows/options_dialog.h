#pragma once
// The options dialog: the user's settings window over the core's options form. It edits a copy
// of the form; only OK gives the copy to the core, which takes its caches, and stores it. The
// policy's page and control locks are applied each time it is shown.
#include <QDialog>
#include <functional>
#include <memory>

#include "client/core/form_controls.h"
#include "client/core/window_services.h"

namespace Ui {
class FOptions;
}

namespace tavrel::client {
class ClientRuntime;
}

namespace tavrel::client::windows {

struct OptionsHooks {
  // After OK: whatever follows the stored options outside the dialog (the global hot keys).
  std::function<void()> applied;
  // The directory font changed: the directory pane and the My Shortcuts tree take it.
  std::function<void(const QFont&)> directory_font;
  // The main window's Do Not Disturb button is hidden.
  std::function<bool()> disturb_hidden;
  // Whether the machine can broadcast and multicast; empty: its network interfaces tell.
  std::function<std::pair<bool, bool>()> adapter_caps;
};

class TFOptions final : public QDialog {
  Q_OBJECT
 public:
  // `prompts` asks the one-line questions and shows the notices.
  TFOptions(ClientRuntime& runtime, WindowServices& prompts, OptionsHooks hooks, QWidget* parent = nullptr);
  ~TFOptions() override;

  Ui::FOptions& ui() { return *ui_; }
  // The copy being edited.
  const FormControls& copy() const { return copy_; }

  // The copy into the controls, and back.
  void OpenOptions();
  void SaveOptions();
  void HidePages();
  // The first page whose tab is visible; nullptr when every page is hidden.
  QWidget* VisiblePage() const;
  void ShowOptions();
  // The narrow layout of small screens: side buttons instead of the bottom row.
  bool narrow() const { return narrow_; }
  bool identity_changed() const { return identity_changed_; }

  void BOKClick();

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  void Connect();
  void ApplyPolicy();
  void UseNarrowLayout(bool narrow);
  void WorkgroupAdd();
  void WorkgroupEdit();
  void WorkgroupDelete();
  void ChooseFont(const char* frame);
  void BrowseSound(const char* edit);
  void PlaySound(const char* edit);
  void BrowseMyFiles();
  void InstallClicked(bool on);
  void Compact();
  void Help(int context);
  void FillLocations();

  ClientRuntime& runtime_;
  WindowServices& prompts_;
  OptionsHooks hooks_;
  std::unique_ptr<Ui::FOptions> ui_;
  FormControls copy_;
  bool identity_changed_ = false;
  bool directory_font_changed_ = false;
  bool history_at_show_ = true;
  bool narrow_ = false;
};

}  // namespace tavrel::client::windows
