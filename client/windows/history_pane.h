#pragma once
// The three history panes ("Inbox", "Sent Items", "Deleted Items") on real lists, as the
// message history fills them, and their keys: Delete, F2 and Enter or a double-click.
#include <QPointer>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "client/core/history_panes.h"
#include "platform/settings_store.h"

class QLabel;

namespace tavrel::client::windows {

// The order of two subjects in the panes: upper case, "RE:" and "FW:" dropped and one blank
// appended, so that a reply sorts right after the subject it answers; then byte order.
std::string HistorySortText(std::string_view text);

// One pane: its header and its flat list.
class TFHistoryPane final : public QWidget {
  Q_OBJECT
 public:
  TFHistoryPane(int folder, QWidget* parent = nullptr);
  int folder() const { return folder_; }
  QTreeWidget* list() const { return list_; }

  // What the keys ask of the core: Delete, Rename and Open of the focused row.
  std::function<void(int folder)> on_delete;
  std::function<void(int folder)> on_rename;
  std::function<void(RowId row)> on_open;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int folder_;
  QLabel* header_ = nullptr;
  QTreeWidget* list_ = nullptr;
};

class QtHistoryPanes final : public HistoryPanes {
 public:
  // `below` keeps the viewers the panes do not own.
  QtHistoryPanes(HistoryPanes& below, platform::SettingsStore& store);
  ~QtHistoryPanes() override;

  TFHistoryPane* pane(int folder) const;
  // The side bar's Inbox item, once the main window has one.
  void set_inbox_caption_sink(std::function<void(const QString&)> sink) { inbox_caption_ = std::move(sink); }
  // Stores the column layouts ("Columns" under each pane's form key).
  void SaveColumns();

  RowId AddRow(int folder, const HistoryRow& row) override;
  void SetRow(RowId row, const HistoryRow& values) override;
  std::optional<HistoryRow> Row(RowId row) override;
  void FreeRow(RowId row) override;
  std::vector<RowId> Rows(int folder) override;
  std::vector<RowId> SelectedRows(int folder) override;
  RowNeighbours Neighbours(int folder, RowId row) override;
  void ClearSelection(int folder) override;
  void SelectRow(RowId row) override;
  void BeginUpdate() override;
  void EndUpdate() override;
  void SuspendSorting() override;
  void ResumeSorting() override;
  void RestoreColumns(int folder) override;
  void SetInboxCaption(std::string_view caption) override;
  std::vector<WindowId> OpenViewers() override { return below_.OpenViewers(); }
  void ShowViewer(WindowId viewer) override { below_.ShowViewer(viewer); }
  void CloseViewer(WindowId viewer) override { below_.CloseViewer(viewer); }

 private:
  QTreeWidgetItem* Item(RowId row) const;

  HistoryPanes& below_;
  platform::SettingsStore& store_;
  std::map<int, QPointer<TFHistoryPane>> panes_;  // the main window owns them once docked
  std::map<RowId, QTreeWidgetItem*> rows_;
  RowId next_ = 1;
  int update_depth_ = 0;
  std::function<void(const QString&)> inbox_caption_;
};

}  // namespace tavrel::client::windows
