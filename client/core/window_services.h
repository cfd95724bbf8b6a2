#pragma once
// What the client core calls in the client windows: dialogs, message windows, the main window's
// shell and panes, the settings forms, and the desktop pieces behind the system helpers (tray,
// sounds, screen saver, hot keys, key state). The windows implement it; HeadlessWindows stands
// in for them where no window runs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/form_controls.h"
#include "protocol/record_codec.h"

class QObject;

namespace tavrel::client {

// A window or node of the windows, 0 for none.
using WindowId = std::uint32_t;
using NodeId = std::uint32_t;
using SideBarId = std::uint32_t;

// One entry of a recipient list: a display name and its directory objects (a UID for a user).
struct Recipient {
  std::string display;
  std::vector<std::string> objects;
};
using RecipientList = std::vector<Recipient>;

// Adds an entry unless the object is already in the list.
void ObjectsAddObject(RecipientList& list, std::string_view display, std::string_view object);

struct LogonAnswer {
  bool ok = false;
  std::string account;
  std::string password;
};

enum class ConfirmAnswer : int { kYes = 0, kNo = 1, kCancel = 2, kClosed = 3 };

// Panes of the main window, as the current pane number.
enum Pane : int { kPaneNone = 0, kPaneDirectory = 1, kPaneShortcuts = 2, kPaneInbox = 3 };

enum class HotKeySlot { kProgram, kDirectory };
enum class ModifierKey { kShift, kCtrl };
enum class LedColour { kLime, kYellow, kRed };

class WindowServices {
 public:
  virtual ~WindowServices() = default;

  // Dialogs. Each opens and returns at once; its answer goes to `done` once the user gives it.
  // `owner` is the window that asks, or null where none does: a prompt goes with its owner,
  // unanswered, and the program's close drops every prompt still open, so `done` never runs
  // for a window or a run that is gone. The headless windows answer from their script before
  // they return.
  // `refused`: the server refused the logon just given, and the prompt says so. The prompt goes,
  // unanswered, with `owner` (the logon request it answers).
  virtual void TFLogon(QObject* owner, std::string_view account, bool refused,
                       std::function<void(LogonAnswer answer)> done) = 0;
  // The new password after OK (both entries equal and not empty); nothing is called on Cancel.
  virtual void TFPasswordExecute(std::function<void(std::string password)> accepted) = 0;
  // `show_box` false hides the "&Display this confirmation in the future" box for a question
  // that is not remembered; `show_again` is the box's state before and in the answer.
  virtual void TFConfirmExecute(QObject* owner, std::string_view prompt, bool show_again, bool show_box,
                                std::function<void(ConfirmAnswer answer, bool show_again)> done) = 0;
  // Modeless: returns at once; `history_item` is the Inbox item the Yes button shows.
  virtual void TFProceedExecute(std::string_view history_item, std::string_view text) = 0;
  // TFEdit.SetPrompt and Execute: `item` fills the edit field; `accepted` gets the field after
  // "&OK" and is not called after Cancel.
  virtual void TFEditExecute(QObject* owner, std::string_view caption, std::string_view title,
                             std::string_view message, std::string item,
                             std::function<void(std::string item)> accepted) = 0;
  virtual void TFMsgExecute(std::string_view text) = 0;
  // The same box over the whole program, waited for in the event loop: returns at once and
  // calls `closed` once the box is closed, so that a close of the program meanwhile ends it.
  virtual void TFMsgOpen(std::string_view text, std::function<void()> closed) = 0;
  // The same box, modeless: returns at once and waits on its own.
  virtual void ShowNotice(std::string_view text) = 0;
  // TFCombo.SetPrompt and Execute: `items` fill the list; `accepted` gets the chosen entry
  // after "&OK" (-1 when the list was empty, which every caller takes as Cancel).
  virtual void TFComboExecute(QObject* owner, std::string_view caption, std::string_view title,
                              std::string_view message, const std::vector<std::string>& items,
                              std::function<void(int index)> accepted) = 0;
  // The locations dialog: `done` gets the id of the location left with "C&onnect", nothing
  // after "&Close". Without `with_connect` the dialog only edits the list and offers no Connect.
  virtual void TFLocExecute(bool with_connect, std::function<void(std::optional<std::string> id)> done) = 0;
  // The same dialog waiting for its answer: only for the start-up, before the program's event
  // loop runs and before any window can go away.
  virtual std::optional<std::string> TFLocExecuteAtStart(bool with_connect) = 0;

  // Message windows.
  virtual WindowId cCreateMessageIn() = 0;
  virtual void cStreamToMessage(WindowId viewer, const TaggedRecord& message) = 0;
  virtual void cActivateFlash(WindowId viewer, bool on) = 0;
  virtual void cCascade(WindowId viewer) = 0;
  virtual std::string LFrom(WindowId viewer) = 0;
  virtual void SetHistoryItem(WindowId viewer, std::string_view item) = 0;
  virtual std::string HistoryItem(WindowId viewer) = 0;
  virtual void SetNavigating(WindowId viewer, bool on) = 0;
  virtual bool Navigating(WindowId viewer) = 0;
  virtual WindowId cCreateMessageOut(const RecipientList& recipients) = 0;
  virtual void CAPIToMessage(WindowId composer, const std::string& path) = 0;
  virtual void BSendClick(WindowId composer) = 0;
  virtual void cMessageSimple(const RecipientList& recipients, std::string_view subject, std::string_view text,
                              bool reply_allowed, bool mark_read, bool hide) = 0;
  virtual void cSendAutoReply(const TaggedRecord& message) = 0;

  // Macros.
  virtual void ExecuteMacro(std::string_view macro_id) = 0;
  virtual void CreateTDMacros(const std::string& path) = 0;
  virtual void RefreshTDMacros() = 0;

  // Main window shell and panes.
  virtual void cInitFInbox() = 0;
  virtual void ShowInbox() = 0;
  virtual void ShowDirectory() = 0;
  virtual void ShowShortcuts() = 0;
  virtual void ShowMainMenu() = 0;
  virtual std::optional<SideBarId> SearchSBGroup(std::string_view caption) = 0;
  virtual void FreeSBGroup(SideBarId group) = 0;
  virtual std::optional<SideBarId> SearchSBItem(std::string_view caption) = 0;
  virtual void FreeSBItem(SideBarId item) = 0;
  virtual void RefreshPAutoReply() = 0;
  virtual void RefreshPStatus() = 0;
  virtual void RefreshTDShortcuts() = 0;
  virtual void cInitUsers() = 0;
  virtual std::optional<NodeId> SearchGroup(std::string_view path) = 0;
  virtual void DeleteGroup(std::string_view path) = 0;
  virtual std::optional<NodeId> CreateGroupNode(std::string_view path) = 0;
  virtual Pane CurrentPane() = 0;
  virtual void FocusPaneTree() = 0;

  // Settings forms: open restores the saved values into the form, save stores them, close
  // releases the window side of the form.
  virtual void OpenOptions(FormControls& form) = 0;
  virtual void SaveOptions(FormControls& form) = 0;
  virtual void OpenProtocolOptions(FormControls& form) = 0;
  virtual void SaveProtocolOptions(FormControls& form) = 0;
  virtual void OpenStatus(FormControls& form) = 0;
  virtual void SaveStatus(FormControls& form) = 0;
  virtual void CloseForm(FormControls& form) = 0;

  // Main window's life.
  virtual void FormShow() = 0;
  virtual bool FormCloseQuery() = 0;
  virtual void FormClose() = 0;
  virtual void FormDestroy() = 0;
  virtual bool MainWindowMinimized() = 0;
  // Restores the main and application windows, brings them to the front, shows the main window.
  virtual void RestoreMainWindow() = 0;
  virtual void MinimizeAndHideMainWindow() = 0;

  // Tray.
  virtual void TrayShow(bool visible) = 0;
  virtual void TrayEnable(bool enabled) = 0;
  virtual bool TrayAnimating() = 0;
  virtual void TrayStopAnimation() = 0;
  virtual void TraySetImage(int index) = 0;
  virtual void TrayAnimate(const std::vector<int>& images, int interval_ms) = 0;

  // Desktop pieces behind the system helpers.
  virtual void SetGlobalHotKey(HotKeySlot slot, std::string_view key_text, bool enabled) = 0;
  virtual bool KeyDown(ModifierKey key) = 0;
  virtual void SetStatusText(std::string_view text) = 0;
  virtual void SetPanelColour(WindowId panel, LedColour colour) = 0;
  virtual void AssignGlyph(WindowId bitmap, int index) = 0;
  virtual bool IsForegroundWindow(WindowId window) = 0;
  virtual bool SetForegroundWindow(WindowId window) = 0;
  virtual void SetWindowTopmost(WindowId window, bool on) = 0;
  virtual void AppendRichText(WindowId view, std::string_view text, int style, bool editable) = 0;
  virtual bool PlaySoundFile(const std::string& path, bool loop) = 0;
  virtual void StopSound() = 0;
  virtual void Beep() = 0;
  virtual bool ScreenSaverActive() = 0;
  virtual void CloseScreenSaver() = 0;
};

// Reads the macro id (tag 100) of a MacroLink record and runs the macro.
void cInMacroLink(WindowServices& windows, const TaggedRecord& record);

}  // namespace tavrel::client
