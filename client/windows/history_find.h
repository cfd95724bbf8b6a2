#pragma once
// The history search window "Find": scans the personal history table with a folder, date-range
// and text filter, yielding to the event loop after every row so that "Sto&p" stays live.
#include <QWidget>
#include <functional>
#include <string>

#include "client/core/personal_tables.h"
#include "platform/settings_store.h"
#include "protocol/log_writer.h"

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;

namespace tavrel::client::windows {

class TFFind final : public QWidget {
  Q_OBJECT
 public:
  // `folder`: the current pane's folder (1 Inbox, 3 Sent, 2 Deleted), 0 for any other pane.
  TFFind(PersonalTables& tables, std::string table_path, int folder, LogWriter& log, QWidget* parent = nullptr);

  // Opens a result by its history id.
  std::function<void(const std::string& id)> on_open;
  // Restores the window's placement ("FFind") and the result columns from the store, and
  // keeps both there when the window closes.
  void KeepPlacement(platform::SettingsStore& store);
  // The animation runs while a search does.
  bool animating() const;
  // Called after each row is read (tests press Stop from here).
  std::function<void(int rows_read)> on_row;

  void cSearch();
  void Stop() { stop_ = true; }
  void NewSearch();
  bool searching() const { return searching_; }

  QLineEdit* search_edit() const { return search_; }
  QTreeWidget* results() const { return results_; }
  QLabel* status() const { return status_; }
  QCheckBox* date_range() const { return date_; }
  QDateEdit* date_from() const { return from_; }
  QDateEdit* date_to() const { return to_; }
  QCheckBox* subject_only() const { return subject_only_; }
  QPushButton* find_button() const { return find_; }
  QPushButton* stop_button() const { return stop_button_; }
  QRadioButton* folder_button(int folder) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void cClear();
  void cExpand();
  void cCollapse();
  int FolderChoice() const;
  void StartAnimation();
  void StopAnimation();
  void SaveColumns();

  PersonalTables& tables_;
  std::string path_;
  LogWriter& log_;
  QTabWidget* pages_ = nullptr;
  QLineEdit* search_ = nullptr;
  QRadioButton* all_ = nullptr;
  QRadioButton* inbox_ = nullptr;
  QRadioButton* sent_ = nullptr;
  QRadioButton* deleted_ = nullptr;
  QCheckBox* date_ = nullptr;
  QDateEdit* from_ = nullptr;
  QDateEdit* to_ = nullptr;
  QCheckBox* subject_only_ = nullptr;
  QPushButton* find_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QPushButton* new_ = nullptr;
  QWidget* search_panel_ = nullptr;
  QWidget* result_panel_ = nullptr;
  QTreeWidget* results_ = nullptr;
  QLabel* status_ = nullptr;
  QProgressBar* animation_ = nullptr;
  platform::SettingsStore* store_ = nullptr;
  bool columns_kept_ = false;  // the user's own column widths, restored
  bool stop_ = false;
  bool searching_ = false;
  bool close_pending_ = false;
};

}  // namespace tavrel::client::windows
