#pragma once
// The three history panes ("Inbox", "Sent Items", "Deleted Items") and the open message
// viewers, as the message history drives them. The windows implement it; HeadlessHistoryPanes
// stands in for them where no window runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/window_services.h"

namespace tavrel::client {

enum HistoryFolder : int { kFolderInbox = 1, kFolderDeleted = 2, kFolderSent = 3 };

using RowId = std::uint32_t;

// Row icons of the main window's small image list.
inline constexpr int kIconRead = 9;
inline constexpr int kIconUnread = 8;
inline constexpr int kIconReadAttach = 25;
inline constexpr int kIconUnreadAttach = 24;

// One pane row, column by column: Inbox and Deleted Items show "From:", "Subject:", "Sent:",
// "Received:"; Sent Items "To:", "Subject:", "Sent:". Times are date-time values.
struct HistoryRow {
  std::string name;  // From, or To in Sent Items
  std::string subject;
  double sent = 0.0;
  std::optional<double> received;
  int icon = kIconRead;
  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};

// A row's neighbours in its pane, in pane order; 0 where there is none.
struct RowNeighbours {
  bool found = false;  // the row is in the pane
  RowId previous = 0;
  RowId next = 0;
};

class HistoryPanes {
 public:
  virtual ~HistoryPanes() = default;

  // Adds a row at the end of the folder's pane.
  virtual RowId AddRow(int folder, const HistoryRow& row) = 0;
  virtual void SetRow(RowId row, const HistoryRow& values) = 0;
  virtual std::optional<HistoryRow> Row(RowId row) = 0;
  virtual void FreeRow(RowId row) = 0;
  // The folder's rows, and its selected rows, in pane order.
  virtual std::vector<RowId> Rows(int folder) = 0;
  virtual std::vector<RowId> SelectedRows(int folder) = 0;
  // The rows before and after one in the folder's pane, without listing the pane.
  virtual RowNeighbours Neighbours(int folder, RowId row) = 0;
  virtual void ClearSelection(int folder) = 0;
  virtual void SelectRow(RowId row) = 0;

  // Drawing and sorting of the three panes.
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
  virtual void SuspendSorting() = 0;
  // Sorts each pane with a sorted column again by it and resumes sorting.
  virtual void ResumeSorting() = 0;
  // Restores the pane's column layout from its saved settings.
  virtual void RestoreColumns(int folder) = 0;

  // The side bar's Inbox item caption (when the side bar has one).
  virtual void SetInboxCaption(std::string_view caption) = 0;

  // The open message viewers, the one opened last first.
  virtual std::vector<WindowId> OpenViewers() = 0;
  virtual void ShowViewer(WindowId viewer) = 0;
  virtual void CloseViewer(WindowId viewer) = 0;
};

}  // namespace tavrel::client
