#pragma once
// The client's system helpers: desktop shortcuts, special folders, starting programs and links,
// temporary files, version and identity, and the window, sound and screen-saver helpers that
// go through the windows.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/client_run_state.h"
#include "client/core/text_helpers.h"
#include "client/core/window_services.h"
#include "platform/desktop_opener.h"
#include "platform/private_temp_folder.h"
#include "platform/program_launcher.h"
#include "protocol/log_writer.h"

namespace tavrel::client {

class LanManager;

enum class SpecialFolder { kDesktop, kStartup };

// Results of Execute: above 32 means started.
inline constexpr std::int32_t kExecuteFailed = 0;
inline constexpr std::int32_t kExecuteFileNotFound = 2;
inline constexpr std::int32_t kExecuteNoAssociation = 31;
inline constexpr std::int32_t kExecuteStarted = 33;
inline constexpr std::size_t kMaxExecuteArgument = 1024;
inline constexpr std::size_t kMaxURLLength = 2048;

// The programs ExecuteURL tries, in order.
inline const std::vector<std::string>& URLOpeners() {
  static const std::vector<std::string> openers = {"xdg-open", "sensible-browser", "x-www-browser", "firefox"};
  return openers;
}

class SystemHelpers {
 public:
  SystemHelpers(ClientRunState& run, LanManager& lan, WindowServices& windows, platform::ProgramLauncher& launcher,
                platform::PrivateTempFolder& temp, LogWriter& log);

  // Shortcuts: XDG desktop entries, "<folder>/<name>.desktop".
  std::string GetSpecialFolder(SpecialFolder folder);
  void cMakeShortcut(const std::string& target, const std::vector<std::string>& arguments, const std::string& name,
                     int icon_index, SpecialFolder folder);
  bool cExistsShortcut(const std::string& target, const std::string& name, SpecialFolder folder);
  bool cDeleteShortcut(const std::string& target, const std::string& name, SpecialFolder folder);

  std::string cGetProgramFilesFolder();
  std::string cGetLocalAppDataFolder();
  std::string cGetProfileFolder();

  // Starts a program with its arguments in the folder, or opens a document (by its path) or a
  // URL of any scheme (as the URL) with the desktop's opener. `failed` hears why it could not:
  // at once, or once the opener ended without opening it (unless `context` is gone by then).
  std::int32_t Execute(const std::string& file, const std::vector<std::string>& arguments, const std::string& folder,
                       QObject* context = nullptr, platform::OpenFailed failed = {});
  // Starts one of our helper programs (TavrelVC, TavrelRem) from the program folder when nobody
  // else may write that folder, else from the installation's folder (platform::CompanionPath):
  // never from the search path or a document association.
  std::int32_t ExecuteHelper(std::string_view program, const std::vector<std::string>& arguments);
  // Opens an http or https link ("www." taken as http) with the first opener that starts;
  // `failed` as Execute's.
  bool ExecuteURL(const std::string& url, QObject* context = nullptr, platform::OpenFailed failed = {});
  bool cFileTypeExists(const std::string& mask);
  void cDeleteTempFiles();

  std::string CreateUniqueID();
  std::string GetVersion();
  std::string cGetIdentity();

  void SetLED(WindowId panel, int state);
  void cAssignGlyph(WindowId bitmap, int index);
  void cStatusMsg(std::string_view text);
  bool ForceWindowToFront(WindowId window);
  void ForceWindowToFloat(WindowId window, bool on);
  void cAppendRichViewEdit(WindowId editor, std::string_view text, int style);
  void cAppendRichView(WindowId view, std::string_view text, int style);

  void PlayWAV(const std::string& file, bool continuous);
  void StopWAV();

  bool ActiveScreenSaver();
  void CloseScreenSaver();
  bool ActiveScreenSaverNT();
  void CloseScreenSaverNT();

 private:
  std::string ShortcutPath(const std::string& name, SpecialFolder folder);

  ClientRunState& run_;
  LanManager& lan_;
  WindowServices& windows_;
  platform::ProgramLauncher& launcher_;
  platform::PrivateTempFolder& temp_;
  LogWriter& log_;
  bool looped_sound_ = false;
};

// The text of a desktop entry that starts `target` with the arguments.
std::string DesktopEntryText(const std::string& target, const std::vector<std::string>& arguments,
                             const std::string& display_name, int icon_index);
// True when `name` matches the Windows-style mask ("*", "?", and "X.*" also matching "X"), case
// ignored.
bool MatchesMask(std::string_view name, std::string_view mask);

}  // namespace tavrel::client
