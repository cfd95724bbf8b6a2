#pragma once
// The desktop pieces in front of the program's windows: My Shortcuts and the message macros
// behind the core's calls, the automatic reply, the global hot keys (the two of the options and
// the macros'), and sounds. The composition root puts it in front of QtWindows and wires it
// with WireDesktop.
#include <QSoundEffect>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/core/forwarding_windows.h"
#include "client/core/shortcut_table.h"
#include "client/windows/global_hotkeys.h"
#include "client/windows/macros.h"
#include "client/windows/qt_windows.h"
#include "client/windows/shortcuts_pane.h"

namespace tavrel::client {
class ClientRuntime;
}

namespace tavrel::client::windows {

class TFDirectory;

class DesktopWindows final : public ForwardingWindows {
 public:
  // Takes the program's windows; every call it does not take over goes on to them.
  explicit DesktopWindows(std::unique_ptr<QtWindows> windows);
  ~DesktopWindows() override;

  QtWindows& qt() { return *qt_; }
  GlobalHotKeys& hot_keys() { return hot_keys_; }
  TFShortcuts* shortcuts() const { return shortcuts_; }
  Macros* macros() const { return macros_.get(); }
  const std::string& last_sound() const { return last_sound_; }
  // The objects Cut or Copy took from My Shortcuts.
  const ObjectList& copy_buffer() const { return copy_buffer_; }

  // Registers the options' two hot keys ("HotKey" and "HotKeyDirectory" under the options'
  // settings key) from their stored texts again; the options dialog calls it once applied.
  void RegisterOptionHotKeys();
  // The Edit commands of the main window while My Shortcuts is the current pane.
  void ShortcutsEdit(const QString& command);

  void ExecuteMacro(std::string_view macro_id) override;
  void CreateTDMacros(const std::string& path) override;
  void RefreshTDMacros() override;
  void cSendAutoReply(const TaggedRecord& message) override;
  void ShowShortcuts() override;
  void RefreshTDShortcuts() override;
  void FocusPaneTree() override;
  void ShowMainMenu() override;
  void SetGlobalHotKey(HotKeySlot slot, std::string_view key_text, bool enabled) override;
  bool PlaySoundFile(const std::string& path, bool loop) override;
  void StopSound() override;

 private:
  friend void WireDesktop(ClientRuntime& runtime, TavrelMainWindow& main, DesktopWindows& desktop,
                          TFDirectory& directory);

  std::unique_ptr<QtWindows> qt_;
  GlobalHotKeys hot_keys_;
  std::unique_ptr<QSoundEffect> sound_;
  std::string last_sound_;
  ClientRuntime* runtime_ = nullptr;
  TavrelMainWindow* main_ = nullptr;
  std::unique_ptr<ShortcutTable> shortcut_table_;
  TFShortcuts* shortcuts_ = nullptr;  // owned by the main window's panel
  std::unique_ptr<Macros> macros_;
  std::map<HotKeySlot, int> option_keys_;
  ObjectList copy_buffer_;
};

// Builds My Shortcuts and the macros into the main window and wires them, the directory's
// "&Add to My Shortcuts", the Edit commands, the composer's Macro button and the tray balloons.
void WireDesktop(ClientRuntime& runtime, TavrelMainWindow& main, DesktopWindows& desktop, TFDirectory& directory);

}  // namespace tavrel::client::windows
