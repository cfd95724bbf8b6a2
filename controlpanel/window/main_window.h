#pragma once
// The control panel's main window TFMain: the page tree, the pages built from the tag table,
// the list editors, browse buttons and dependent controls, and the window's side of the file
// handling (its dialogs and the state of Save, Import and Export).
#include <QMainWindow>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "controlpanel/core/file_handling.h"
#include "controlpanel/core/policy_form.h"
#include "protocol/log_writer.h"

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QLineEdit;
class QStackedWidget;
class QVBoxLayout;
class QAction;

namespace Ui {
class TFMain;
}

namespace tavrel::controlpanel {

struct PageEntry;
struct PageLayout;

class MainWindow : public QMainWindow, public PolicyForm, public PanelUi {
  Q_OBJECT
 public:
  explicit MainWindow(LogWriter& log, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Tests answer the window's dialogs before the code asks; unset answers show the dialog.
  struct Answers {
    std::function<std::optional<std::string>(std::string_view title)> file;
    std::function<std::optional<std::string>(std::string_view caption, std::string_view text)> prompt;
    std::function<int(std::string_view text)> confirm;
    std::function<void(std::string_view text)> message;
  };
  void SetAnswers(Answers answers) { answers_ = std::move(answers); }

  FileHandling& files() { return files_; }
  // Opens the client program file as File > Open does once that file is chosen (the file the
  // command line names); a relative name is taken from the current folder.
  void OpenProgramFile(const QString& file);
  Ui::TFMain& ui() { return *ui_; }
  QWidget* Control(std::string_view name) const;
  // Shows the page of the tree node; the index is the page's place in the tree.
  void ShowPage(int index);
  int PageCount() const;
  void cShowNetwork();

  // PolicyForm
  bool Checked(std::string_view control) const override;
  void SetChecked(std::string_view control, bool on) override;
  std::string Text(std::string_view control) const override;
  void SetText(std::string_view control, std::string_view text) override;
  std::vector<std::string> Items(std::string_view control) const override;
  void AddItem(std::string_view control, std::string_view text) override;
  void ShowAdvancedSubPage(AdvancedSubPage page) override;
  void ClearFields(bool keep_security) override;

  // PanelUi
  std::optional<std::string> AskProgramFile() override;
  std::optional<std::string> AskExportFile() override;
  std::optional<std::string> AskImportFile() override;
  std::optional<std::string> AskGlobalCode() override;
  int Confirm(std::string_view text) override;
  void Message(std::string_view text) override;
  void SetFileActions(bool save, bool import_export) override;
  void SetCaption(std::string_view caption) override;
  void SetBusy(bool busy) override;
  void SelectFirstListEntries() override;
  void ShowNetwork() override { cShowNetwork(); }
  void RecentFilesChanged() override;
  void Saved(std::string_view file) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void InitFonts();
  void InitPages();
  QWidget* BuildPage(const PageLayout& layout);
  void AddEntry(QVBoxLayout* box, const PageLayout& layout, const PageEntry& entry);
  QWidget* MakeControl(std::string_view name);
  QWidget* MakeField(const PageEntry& entry);
  QWidget* MakeList(std::string_view name);
  QWidget* MakeRadios(const PageLayout& layout, std::string_view group, bool row);
  QWidget* MakeSubPages();
  void ConnectHandlers();
  void ListAdd(std::string_view list);
  void ListDelete(std::string_view list);
  void ListEdit(std::string_view list);
  void BrowseFolder(std::string_view edit);
  void BrowseSound(std::string_view edit);
  std::optional<std::string> Prompt(std::string_view caption, std::string_view title, std::string_view message,
                                    std::string_view text, bool masked);
  std::optional<std::string> AskFile(std::string_view title, std::string_view filter, bool save);
  void Guard(std::string_view routine, const std::function<void()>& body);
  // At its fixed size where the screen has room; else the pages scroll in a window that fits.
  void FitScreen();
  void RestoreSettings();
  void SaveSettings();
  void PageAreaEntered(QWidget* now);

  std::unique_ptr<Ui::TFMain> ui_;
  LogWriter& log_;
  FileHandling files_;
  Answers answers_;
  std::map<std::string, QWidget*, std::less<>> controls_;
  std::map<std::string, QButtonGroup*, std::less<>> groups_;
  QStackedWidget* sub_pages_ = nullptr;
  std::vector<QAction*> recent_actions_;
  QAction* recent_end_ = nullptr;
  QMetaObject::Connection focus_watch_;
  bool notice_shown_ = false;
  bool shown_once_ = false;
};

}  // namespace tavrel::controlpanel
