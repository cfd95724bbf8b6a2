#pragma once
// The pieces of the main window that start-up and the close path drive beyond the windows'
// services: the splash form, the tray hint, the caption, menu items and buttons, fonts and
// resources, showing, hiding and closing the main window, and the security notice. The
// windows implement it; HeadlessShell stands in for them where no window runs.
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::client {

enum class MenuItem { kControlPanel, kConnectionWizard };
enum class GetMessagesButton { kAlwaysVisible, kNeverShown };

class MainWindowShell {
 public:
  virtual ~MainWindowShell() = default;

  // Splash form: the product picture, the step text and the version label, on top, centred.
  virtual void SplashCreate() = 0;
  virtual bool SplashVisible() = 0;
  // Sets the step text and repaints at once.
  virtual void SplashSetStep(std::string_view text) = 0;
  virtual void SplashSetVersion(std::string_view text) = 0;
  // Hides the splash buttons, shows and repaints it.
  virtual void SplashShow() = 0;
  // Closes the splash when visible and forgets it.
  virtual void SplashClose() = 0;

  // Tray.
  virtual void SetTrayHint(std::string_view text) = 0;
  // A system tray exists on the desktop.
  virtual bool IsShellTray() = 0;

  // Main window.
  virtual void SetMainCaption(std::string_view caption) = 0;
  // Closes the main window; its close path runs from the event loop and the program ends.
  virtual void CloseMainWindow() = 0;
  virtual void ShowMainWindow() = 0;
  // Visible, minimized to the task bar.
  virtual void ShowMainWindowMinimized() = 0;
  virtual void HideMainWindow() = 0;

  // Menu items and buttons.
  virtual void HideMenuItem(MenuItem item) = 0;
  // Disables and hides the "Voice Conference" items of the main menu and both panes.
  virtual void HideVoiceItems() = 0;
  // The "My Shortcuts" button, disabled and never shown.
  virtual void DisableShortcutsButton() = 0;
  // The " Directory " button.
  virtual void HideDirectoryButton() = 0;
  virtual void SetGetMessagesButton(GetMessagesButton state) = 0;
  // The status bar's connection panel loses its glyph.
  virtual void ClearConnectionGlyph() = 0;
  // The status bar's connection panel: small image 98, caption "Peer-To-Peer".
  virtual void ShowPeerToPeerPanel() = 0;

  // Fonts and resources.
  virtual std::vector<std::string> ScreenFonts() = 0;
  // The user-interface font of the main window, its side bar, menu bar, panes and trees.
  virtual void SetInterfaceFont(std::string_view name, int size) = 0;
  // Bits per pixel times planes.
  virtual int ScreenColourBits() = 0;
  virtual void RemoveMainBarGlyphs() = 0;
  // The application window gets no task-bar button of its own.
  virtual void SetToolWindowStyle() = 0;

  // Menus that later refreshes rebuild: the tray's "Status" item and the main bar's sub-item
  // with tag 1; the tray's "Auto Reply" item; the macro bar (hidden) and its sub-item, tag 3.
  virtual void KeepStatusMenus() = 0;
  virtual void KeepAutoReplyMenu() = 0;
  virtual void KeepMacroBar() = 0;

  // The non-modal notice (`TFSecurityMsg`) shown while a key pair is made; painted at once.
  virtual void SecurityMsgShow(std::string_view caption, std::string_view text) = 0;
  virtual void SecurityMsgClose() = 0;

  // The close path's releases of window objects, by block name ("Clipboard", "Simple",
  // "Option Objects", "Form Objects").
  virtual void FreeWindowObjects(std::string_view block) = 0;
};

}  // namespace tavrel::client
