/*
 * HeadlessShell implements MainWindowShell, and HeadlessHistoryPanes implements HistoryPanes. A
 * test sets what the desktop reports through the setters, drives the core, and then reads the call
 * record and the getters. The panes reach the viewer list through a reference to HeadlessWindows,
 * and send show and close notifications through an optional MessageWindowHooks pointer. Neither of
 * these is owned, so both must outlive the panes.
 */
#pragma once
// The main window's shell and the history panes without a screen: every call is recorded as a
// line of text and the little state the core reads back is kept. Headless runs and tests of
// the core use them.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/core/headless_windows.h"
#include "client/core/history_panes.h"
#include "client/core/message_window_hooks.h"
#include "client/core/main_window_shell.h"

namespace tavrel::client {

class HeadlessShell final : public MainWindowShell {
 public:
  // Returned by reference, so the caller sees lines recorded after the call as well.
  const std::vector<std::string>& calls() const { return calls_.lines(); }
  void set_recording(bool on) { calls_.set_on(on); }
  bool Called(std::string_view call) const;
  void ClearCalls() { calls_.Clear(); }

  // What the desktop would report.
  void set_shell_tray(bool present) { shell_tray_ = present; }
  // ScreenFonts returns this list as stored; it stays empty until set.
  void set_screen_fonts(std::vector<std::string> fonts) { fonts_ = std::move(fonts); }
  // ScreenColourBits reports 32 unless this is called.
  void set_colour_bits(int bits) { colour_bits_ = bits; }
  // Runs when the main window is closed, from the event loop (the close path of the program).
  void set_close_handler(std::function<void()> handler) { close_handler_ = std::move(handler); }

  // Getters for tests. SplashVisible below reports the same flag through the interface.
  bool splash_visible() const { return splash_visible_; }
  const std::string& splash_step() const { return splash_step_; }
  const std::string& tray_hint() const { return tray_hint_; }
  const std::string& caption() const { return caption_; }
  bool main_visible() const { return main_visible_; }
  bool main_minimized() const { return main_minimized_; }
  bool close_requested() const { return close_requested_; }
  const std::string& interface_font() const { return interface_font_; }
  bool security_msg_visible() const { return security_visible_; }

  void SplashCreate() override;
  bool SplashVisible() override { return splash_visible_; }
  void SplashSetStep(std::string_view text) override;
  void SplashSetVersion(std::string_view text) override;
  void SplashShow() override;
  void SplashClose() override;
  // Only stores the hint; like SplashSetStep, it records no line.
  void SetTrayHint(std::string_view text) override { tray_hint_ = std::string(text); }
  // True by default, so the core sees a tray unless set_shell_tray(false) is called.
  bool IsShellTray() override { return shell_tray_; }
  void SetMainCaption(std::string_view caption) override;
  void CloseMainWindow() override;
  void ShowMainWindow() override;
  void ShowMainWindowMinimized() override;
  void HideMainWindow() override;
  void HideMenuItem(MenuItem item) override;
  // These calls only record their own name and keep no state.
  void HideVoiceItems() override { Record("HideVoiceItems"); }
  void DisableShortcutsButton() override { Record("DisableShortcutsButton"); }
  void HideDirectoryButton() override { Record("HideDirectoryButton"); }
  void SetGetMessagesButton(GetMessagesButton state) override;
  void ClearConnectionGlyph() override { Record("ClearConnectionGlyph"); }
  void ShowPeerToPeerPanel() override { Record("ShowPeerToPeerPanel"); }
  // Returns a copy of what set_screen_fonts stored.
  std::vector<std::string> ScreenFonts() override { return fonts_; }
  void SetInterfaceFont(std::string_view name, int size) override;
  int ScreenColourBits() override { return colour_bits_; }
  void RemoveMainBarGlyphs() override { Record("RemoveMainBarGlyphs"); }
  void SetToolWindowStyle() override { Record("SetToolWindowStyle"); }
  void KeepStatusMenus() override { Record("KeepStatusMenus"); }
  void KeepAutoReplyMenu() override { Record("KeepAutoReplyMenu"); }
  void KeepMacroBar() override { Record("KeepMacroBar"); }
  void SecurityMsgShow(std::string_view caption, std::string_view text) override;
  void SecurityMsgClose() override;
  void FreeWindowObjects(std::string_view block) override;

 private:
  // Every recorded line passes through here to the call record.
  void Record(std::string line) { calls_.Add(std::move(line)); }

  CallRecord calls_;
  std::function<void()> close_handler_;
  std::vector<std::string> fonts_;
  int colour_bits_ = 32;
  bool shell_tray_ = true;
  // Set by SplashCreate and cleared by SplashClose; it gates SplashSetStep and the visible flag in
  // SplashShow.
  bool splash_exists_ = false;
  bool splash_visible_ = false;
  std::string splash_step_;
  std::string tray_hint_;
  std::string caption_;
  bool main_visible_ = false;
  bool main_minimized_ = false;
  // Set once by CloseMainWindow and never cleared, which keeps the close handler from being queued
  // a second time.
  bool close_requested_ = false;
  std::string interface_font_;
  bool security_visible_ = false;
};

// The panes keep their rows in order; the viewers are those of the headless windows that have
// not been closed here.
class HeadlessHistoryPanes final : public HistoryPanes {
 public:
  // Holds the windows by reference, so they must outlive the panes.
  explicit HeadlessHistoryPanes(HeadlessWindows& windows) : windows_(windows) {}

  const std::string& inbox_caption() const { return inbox_caption_; }
  const std::set<WindowId>& shown_viewers() const { return shown_; }
  // BeginUpdate increments this and EndUpdate decrements it, so it returns to 0 when every begin
  // has been matched by an end.
  int update_depth() const { return update_depth_; }
  // Counts RestoreColumns calls; the column argument is ignored.
  int restored_columns() const { return restored_; }
  // The folder of a row, 0 for none.
  int FolderOf(RowId row) const;
  // Selects rows as a user would (adds to the selection).
  void Select(RowId row);

  RowId AddRow(int folder, const HistoryRow& row) override;
  void SetRow(RowId row, const HistoryRow& values) override;
  std::optional<HistoryRow> Row(RowId row) override;
  void FreeRow(RowId row) override;
  std::vector<RowId> Rows(int folder) override;
  std::vector<RowId> SelectedRows(int folder) override;
  RowNeighbours Neighbours(int folder, RowId row) override;
  void ClearSelection(int folder) override;
  // Adds to the selection, like Select.
  void SelectRow(RowId row) override { Select(row); }
  void BeginUpdate() override { ++update_depth_; }
  void EndUpdate() override { --update_depth_; }
  // Sorting needs no work, because rows always stay in id order.
  void SuspendSorting() override {}
  void ResumeSorting() override {}
  void RestoreColumns(int) override { ++restored_; }
  void SetInboxCaption(std::string_view caption) override { inbox_caption_ = std::string(caption); }
  std::vector<WindowId> OpenViewers() override;
  // The viewer is marked shown and the show hook gets false as its second argument. ShowViewer
  // does not clear closed_, so a viewer closed earlier stays out of OpenViewers.
  void ShowViewer(WindowId viewer) override {
    shown_.insert(viewer);
    if (hooks_ != nullptr && hooks_->show) hooks_->show(viewer, false);
  }
  // The pointer is not owned; null turns off both the show and close hooks.
  void set_hooks(const MessageWindowHooks* hooks) { hooks_ = hooks; }
  void CloseViewer(WindowId viewer) override;

 private:
  // New rows start unselected.
  struct Entry {
    int folder;
    HistoryRow row;
    bool selected = false;
  };
  HeadlessWindows& windows_;
  std::map<RowId, Entry> rows_;  // ids grow, so map order is pane order
  // Row ids start at 1.
  RowId next_ = 1;
  // Viewers closed here stay hidden from OpenViewers. shown_ holds viewers shown and not closed
  // since.
  std::set<WindowId> closed_;
  std::set<WindowId> shown_;
  const MessageWindowHooks* hooks_ = nullptr;
  // Reads "Inbox" until SetInboxCaption is called.
  std::string inbox_caption_ = "Inbox";
  int update_depth_ = 0;
  int restored_ = 0;
};

}  // namespace tavrel::client
