/*
 * Implements the screenless main-window shell and history panes. Most shell calls append one text
 * line to the call record and update the few flags the core reads back. The panes keep their rows
 * in a map ordered by id, and each row holds its folder and a selected flag. A request to close
 * the main window is queued on the Qt event loop, so the close handler runs only after the caller
 * has returned. The viewer list comes from the headless windows' viewers, minus those closed here,
 * and showing or closing a viewer calls the optional message-window hooks.
 */
#include "client/core/headless_shell.h"

#include <QMetaObject>
#include <QCoreApplication>

#include <algorithm>
#include <iterator>

namespace tavrel::client {

// Delegates to the call record; the argument is compared against recorded lines such as SplashShow
// or SetMainCaption "x".
bool HeadlessShell::Called(std::string_view call) const {
  return calls_.Contains(call);
}

void HeadlessShell::SplashCreate() {
  Record("SplashCreate");
  splash_exists_ = true;
}

// The text is kept only between SplashCreate and SplashClose; at other times the call is ignored,
// and it is never recorded.
void HeadlessShell::SplashSetStep(std::string_view text) {
  if (splash_exists_) splash_step_ = std::string(text);
}

void HeadlessShell::SplashSetVersion(std::string_view text) { Record("SplashSetVersion \"" + std::string(text) + "\""); }

// Called before SplashCreate, this records the call but leaves splash_visible_ false.
void HeadlessShell::SplashShow() {
  Record("SplashShow");
  if (splash_exists_) splash_visible_ = true;
}

// Clears both flags, so the splash cannot become visible again until SplashCreate runs.
void HeadlessShell::SplashClose() {
  Record("SplashClose");
  splash_visible_ = false;
  splash_exists_ = false;
}

void HeadlessShell::SetMainCaption(std::string_view caption) {
  Record("SetMainCaption \"" + std::string(caption) + "\"");
  caption_ = std::string(caption);
}

// Every call is recorded, but only the first one sets close_requested_ and queues the handler;
// close_requested_ is never cleared, so the handler runs at most once. The queued lambda captures
// this, so the shell must still exist when the event loop runs it. Without a handler or a
// QCoreApplication, the request is only flagged.
void HeadlessShell::CloseMainWindow() {
  Record("CloseMainWindow");
  if (close_requested_) return;
  close_requested_ = true;
  // As a window's close does, the close path runs once control is back in the event loop.
  if (close_handler_ && QCoreApplication::instance() != nullptr)
    QMetaObject::invokeMethod(QCoreApplication::instance(), [this] { close_handler_(); }, Qt::QueuedConnection);
}

// A normal show also clears the minimized flag that ShowMainWindowMinimized sets.
void HeadlessShell::ShowMainWindow() {
  Record("ShowMainWindow");
  main_visible_ = true;
  main_minimized_ = false;
}

void HeadlessShell::ShowMainWindowMinimized() {
  Record("ShowMainWindowMinimized");
  main_visible_ = true;
  main_minimized_ = true;
}

void HeadlessShell::HideMainWindow() {
  Record("HideMainWindow");
  main_visible_ = false;
}

// Only kControlPanel gets its own line; any other item is recorded as the wizard entry.
void HeadlessShell::HideMenuItem(MenuItem item) {
  Record(item == MenuItem::kControlPanel ? "HideMenuItem Control Panel" : "HideMenuItem Connection &Wizard");
}

// Any state other than kAlwaysVisible is recorded as "never".
void HeadlessShell::SetGetMessagesButton(GetMessagesButton state) {
  Record(state == GetMessagesButton::kAlwaysVisible ? "GetMessages visible" : "GetMessages never");
}

// Stores the name and size as "name,size" and records the same string; for example, ("Sans", 10)
// gives "Sans,10".
void HeadlessShell::SetInterfaceFont(std::string_view name, int size) {
  interface_font_ = std::string(name) + "," + std::to_string(size);
  Record("SetInterfaceFont " + interface_font_);
}

void HeadlessShell::SecurityMsgShow(std::string_view caption, std::string_view text) {
  Record("SecurityMsgShow \"" + std::string(caption) + "\" \"" + std::string(text) + "\"");
  security_visible_ = true;
}

void HeadlessShell::SecurityMsgClose() {
  Record("SecurityMsgClose");
  security_visible_ = false;
}

void HeadlessShell::FreeWindowObjects(std::string_view block) { Record("FreeWindowObjects " + std::string(block)); }

// A row that was freed or never added reports folder 0.
int HeadlessHistoryPanes::FolderOf(RowId row) const {
  const auto it = rows_.find(row);
  return it == rows_.end() ? 0 : it->second.folder;
}

// Only sets the flag and leaves other rows' flags alone, so repeated calls build up a multi-row
// selection. Unknown ids are ignored.
void HeadlessHistoryPanes::Select(RowId row) {
  if (auto it = rows_.find(row); it != rows_.end()) it->second.selected = true;
}

// Ids come from a counter that starts at 1 and is never reused, even after FreeRow, so a new row
// always sorts after every existing row.
RowId HeadlessHistoryPanes::AddRow(int folder, const HistoryRow& row) {
  const RowId id = next_++;
  rows_.emplace(id, Entry{folder, row});
  return id;
}

// An unknown id is ignored; the row's folder and selection are kept.
void HeadlessHistoryPanes::SetRow(RowId row, const HistoryRow& values) {
  if (auto it = rows_.find(row); it != rows_.end()) it->second.row = values;
}

std::optional<HistoryRow> HeadlessHistoryPanes::Row(RowId row) {
  const auto it = rows_.find(row);
  if (it == rows_.end()) return std::nullopt;
  return it->second.row;
}

// Erasing an unknown id does nothing.
void HeadlessHistoryPanes::FreeRow(RowId row) { rows_.erase(row); }

// Walks the map in id order, which is insertion order, so a folder's rows come out oldest first.
std::vector<RowId> HeadlessHistoryPanes::Rows(int folder) {
  std::vector<RowId> out;
  for (const auto& [id, entry] : rows_) {
    if (entry.folder == folder) out.push_back(id);
  }
  return out;
}

// Finds the nearest rows of the same folder on each side, skipping other folders. For example,
// with rows 1(f1), 2(f2), 3(f1) and 4(f1), asking folder 1 about row 3 gives previous 1 and next
// 4. A missing row, or a row in another folder, leaves found false.
RowNeighbours HeadlessHistoryPanes::Neighbours(int folder, RowId row) {
  RowNeighbours around;
  const auto at = rows_.find(row);
  if (at == rows_.end() || at->second.folder != folder) return around;
  around.found = true;
  // The decrement inside the test checks each earlier entry once, including the first, and then
  // stops at begin().
  for (auto it = at; it != rows_.begin();) {
    if ((--it)->second.folder == folder) {
      around.previous = it->first;
      break;
    }
  }
  for (auto it = std::next(at); it != rows_.end(); ++it) {
    if (it->second.folder == folder) {
      around.next = it->first;
      break;
    }
  }
  return around;
}

std::vector<RowId> HeadlessHistoryPanes::SelectedRows(int folder) {
  std::vector<RowId> out;
  for (const auto& [id, entry] : rows_) {
    if (entry.folder == folder && entry.selected) out.push_back(id);
  }
  return out;
}

// Only rows of the given folder are deselected.
void HeadlessHistoryPanes::ClearSelection(int folder) {
  for (auto& [id, entry] : rows_) {
    if (entry.folder == folder) entry.selected = false;
  }
}

// Returns the windows' viewers in reverse id order, newest first, leaving out those closed here.
// closed_ is never emptied, so a closed id stays out of this list.
std::vector<WindowId> HeadlessHistoryPanes::OpenViewers() {
  std::vector<WindowId> out;
  for (auto it = windows_.viewers().rbegin(); it != windows_.viewers().rend(); ++it) {
    if (!closed_.contains(it->first)) out.push_back(it->first);
  }
  return out;
}

// Marks the viewer closed and no longer shown before calling the close hook, so a hook that calls
// OpenViewers already sees the viewer gone.
void HeadlessHistoryPanes::CloseViewer(WindowId viewer) {
  closed_.insert(viewer);
  shown_.erase(viewer);
  if (hooks_ != nullptr && hooks_->close) hooks_->close(viewer);
}

}  // namespace tavrel::client
