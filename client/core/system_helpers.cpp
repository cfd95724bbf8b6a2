/*
 * Gives the client its desktop and system services through the objects handed to the constructor.
 * Shortcuts become desktop entry files under the desktop or autostart folder, and programs,
 * documents and links are started through the launcher. Temporary files are swept from the private
 * temp folder, and window, sound and screen-saver calls pass to the window services. Most public
 * methods run their body inside Guarded with the log and their own name, setting the result
 * beforehand, so a body that returns early leaves that preset value. The unnamed-namespace helpers
 * build the entry text and paths and match file names; looped_sound_ links PlayWAV to StopWAV.
 */
#include "client/core/system_helpers.h"

#include <QDir>
#include <QStandardPaths>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "client/core/guard.h"
#include "client/core/lan_manager.h"
#include "platform/user_data_folder.h"
#include "protocol/unique_id.h"

namespace tavrel::client {
namespace fs = std::filesystem;
namespace {

// Only ASCII letters change; other bytes, including UTF-8 ones, are copied as they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Folds both sides to upper case so that Wildcard ignores ASCII case.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Greedy matching with backtracking to the last "*": `star` holds that star's mask position and
// `resume` the name position it matched up to. On a mismatch, the star takes one more name
// character and matching restarts just after it. Example: "ab.txt" against "*.txt" fails "."
// against "a" and then "b", resumes at n=2, and matches ".txt".
bool Wildcard(std::string_view name, std::string_view mask) {
  std::size_t n = 0, m = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || Fold(mask[m]) == Fold(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// Desktop entry string values: backslash and line breaks escaped.
std::string EscapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// One Exec argument: always quoted, with the characters the quoting reserves escaped, "%"
// doubled, and the whole escaped again as a string value.
std::string ExecArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return EscapeValue(quoted);
}

// Example: "/opt/app/run" gives "/opt/app", "/run" keeps the root "/" (cut is 0), and a name with
// no "/" gives an empty folder.
std::string FolderOf(const std::string& path) {
  const auto cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut == 0 ? 1 : cut);
}

// Only `text` is lowered, so `prefix` must already be lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

// Example: "README" fails "*.*" because it has no dot, then matches the shortened mask "*". The
// fallback is tried only for names without any dot.
bool MatchesMask(std::string_view name, std::string_view mask) {
  if (Wildcard(name, mask)) return true;
  // "X.*" also takes names without any extension, as on Windows.
  if (mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" && name.find('.') == std::string_view::npos)
    return Wildcard(name, mask.substr(0, mask.size() - 2));
  return false;
}

// The icon is the target's file name in lower case with its extension dropped, plus "-N" for a
// non-zero index. For example, "/opt/tv/Tavrel.bin" with index 2 gives "tavrel-2". Path= is the
// target's folder.
std::string DesktopEntryText(const std::string& target, const std::vector<std::string>& arguments,
                             const std::string& display_name, int icon_index) {
  std::string exec = ExecArgument(target);
  for (const auto& a : arguments) {
    exec += ' ';
    exec += ExecArgument(a);
  }
  std::string icon = Lower(ExtractFile(target));
  // `dot > 0` keeps a leading-dot name such as ".app" whole instead of emptying it.
  if (const auto dot = icon.rfind('.'); dot != std::string::npos && dot > 0) icon.resize(dot);
  if (icon_index != 0) icon += "-" + std::to_string(icon_index);
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + EscapeValue(display_name) + "\n";
  text += "Exec=" + exec + "\n";
  text += "Path=" + EscapeValue(FolderOf(target)) + "\n";
  text += "Icon=" + EscapeValue(icon) + "\n";
  text += "Terminal=false\n";
  return text;
}

SystemHelpers::SystemHelpers(ClientRunState& run, LanManager& lan, WindowServices& windows,
                             platform::ProgramLauncher& launcher, platform::PrivateTempFolder& temp, LogWriter& log)
    : run_(run), lan_(lan), windows_(windows), launcher_(launcher), temp_(temp), log_(log) {}

// Startup maps to "<config>/autostart". An empty result, when Qt has no writable location, makes
// ShortcutPath fail.
std::string SystemHelpers::GetSpecialFolder(SpecialFolder folder) {
  QString path;
  if (folder == SpecialFolder::kDesktop) {
    path = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  } else {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (!config.isEmpty()) path = config + QStringLiteral("/autostart");
  }
  return path.toStdString();
}

// Backslashes become "/", so "Tools\Tavrel" names a sub-folder, giving
// "<base>/Tools/Tavrel.desktop". An empty result means no usable path.
std::string SystemHelpers::ShortcutPath(const std::string& name, SpecialFolder folder) {
  const std::string base = GetSpecialFolder(folder);
  if (base.empty()) return {};
  std::string relative = Trim(name);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  // The name may hold sub-folders, but never leave the special folder.
  if (relative.empty() || relative.front() == '/') return {};
  // A "." or ".." element, or an empty one such as a trailing "/" produces, would escape or blur
  // the folder, so the whole name is refused.
  for (const auto& part : fs::path(relative)) {
    if (part == ".." || part == "." || part.empty()) return {};
  }
  return base + "/" + relative + ".desktop";
}

// Any existing entry of that name is overwritten (trunc). The shown name is the last element of
// the trimmed `name`, and folder-creation errors are ignored because the save is not checked
// either.
void SystemHelpers::cMakeShortcut(const std::string& target, const std::vector<std::string>& arguments,
                                  const std::string& name, int icon_index, SpecialFolder folder) {
  Guarded(log_, "cMakeShortcut", [&] {
    if (Trim(target).empty() || Trim(name).empty()) return;
    const std::string path = ShortcutPath(name, folder);
    if (path.empty()) return;
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    // A failure while saving is ignored.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << DesktopEntryText(target, arguments, ExtractFile(Trim(name)), icon_index);
  });
}

// `target` is only checked for being non-empty; the path comes from `name` alone, so an entry
// pointing elsewhere still counts.
bool SystemHelpers::cExistsShortcut(const std::string& target, const std::string& name, SpecialFolder folder) {
  bool exists = false;
  Guarded(log_, "cExistsShortcut", [&] {
    if (Trim(target).empty()) return;
    const std::string path = ShortcutPath(name, folder);
    std::error_code ec;
    exists = !path.empty() && fs::exists(path, ec);
  });
  return exists;
}

// fs::remove gives false when nothing was there, so a missing entry reports false without an
// error.
bool SystemHelpers::cDeleteShortcut(const std::string& target, const std::string& name, SpecialFolder folder) {
  bool deleted = false;
  Guarded(log_, "cDeleteShortcut", [&] {
    if (Trim(target).empty()) return;
    const std::string path = ShortcutPath(name, folder);
    std::error_code ec;
    deleted = !path.empty() && fs::remove(path, ec);
  });
  return deleted;
}

std::string SystemHelpers::cGetProgramFilesFolder() { return "/opt"; }

std::string SystemHelpers::cGetLocalAppDataFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString();
}

std::string SystemHelpers::cGetProfileFolder() { return QDir::homePath().toStdString(); }

// Checks run in a fixed order: lengths first, then web links through ExecuteURL, other URLs
// through the desktop opener, programs, and finally documents. `failed` is moved into at most one
// call, and each branch returns right after it.
std::int32_t SystemHelpers::Execute(const std::string& file, const std::vector<std::string>& arguments,
                                    const std::string& folder, QObject* context, platform::OpenFailed failed) {
  std::int32_t result = kExecuteFailed;
  const auto fail = [&failed](const QString& why) {
    if (failed) failed(why);
  };
  Guarded(log_, "Execute", [&] {
    if (file.empty() || file.size() > kMaxExecuteArgument || folder.size() > kMaxExecuteArgument) {
      return fail(QStringLiteral("It is empty or too long to be opened."));
    }
    for (const auto& a : arguments) {
      if (a.size() > kMaxExecuteArgument) return fail(QStringLiteral("It is too long to be opened."));
    }
    if (StartsWithNoCase(file, "http://") || StartsWithNoCase(file, "https://") || StartsWithNoCase(file, "www.")) {
      result = ExecuteURL(file, context, std::move(failed)) ? kExecuteStarted : kExecuteNoAssociation;
      return;
    }
    // Any other URL ("file:", "mailto:", ...) is the opener's to read as the URL it is.
    if (platform::IsUrlTarget(file)) {
      result = platform::OpenOnDesktop(launcher_, file, context, std::move(failed)) ? kExecuteStarted
                                                                                   : kExecuteNoAssociation;
      return;
    }
    std::string path = file;
    // A bare name is looked for in `folder` first; when it is not there, the path stays as given
    // for FindExecutable.
    if (file.find('/') == std::string::npos && !folder.empty()) {
      std::error_code ec;
      if (fs::exists(folder + "/" + file, ec)) path = folder + "/" + file;
    }
    const std::string program = platform::FindExecutable(path);
    if (!program.empty()) {
      // A launcher failure counts as kExecuteFailed, not kExecuteNoAssociation, and is reported at
      // once.
      result = launcher_.StartDetached(program, arguments, folder) ? kExecuteStarted : kExecuteFailed;
      if (result == kExecuteFailed) fail(QStringLiteral("It could not be started."));
      return;
    }
    std::error_code ec;
    // Reached only when the path is not an executable; if it is not a regular file either, it is
    // reported as not found.
    if (!fs::is_regular_file(path, ec)) {
      result = kExecuteFileNotFound;
      return fail(QStringLiteral("It does not exist."));
    }
    // A document opens with the program the desktop associates with it.
    const std::string document = fs::absolute(path, ec).string();
    result = platform::StartWatched(launcher_, platform::kDesktopOpener, {document}, folder, context, std::move(failed))
                 ? kExecuteStarted
                 : kExecuteNoAssociation;
  });
  return result;
}

// The program must be a bare name; any "/" refuses it. A refused name, a too-long argument or a
// missing companion leaves kExecuteFileNotFound. The helper runs with the program folder as its
// working folder.
std::int32_t SystemHelpers::ExecuteHelper(std::string_view program, const std::vector<std::string>& arguments) {
  std::int32_t result = kExecuteFileNotFound;
  Guarded(log_, "ExecuteHelper", [&] {
    if (program.empty() || program.find('/') != std::string_view::npos) return;
    for (const auto& a : arguments) {
      if (a.size() > kMaxExecuteArgument) return;
    }
    const std::string found = platform::CompanionPath(run_.HelperFolder, program);
    const std::string path = found.empty() ? std::string() : platform::FindExecutable(found);
    if (path.empty()) return;
    result = launcher_.StartDetached(path, arguments, run_.ProgramFolder) ? kExecuteStarted : kExecuteFailed;
  });
  return result;
}

bool SystemHelpers::ExecuteURL(const std::string& url, QObject* context, platform::OpenFailed failed) {
  bool opened = false;
  Guarded(log_, "ExecuteURL", [&] {
    const std::string text = Trim(url);
    std::string link;
    if (text.size() > kMaxURLLength) {
      link.clear();
    } else if (StartsWithNoCase(text, "http://") || StartsWithNoCase(text, "https://")) {
      link = text;
    } else if (StartsWithNoCase(text, "www.")) {
      link = "http://" + text;
    }
    if (link.empty()) {
      // Only web links are opened here.
      if (failed) failed(QStringLiteral("It is no web link, or too long to be opened."));
      return;
    }
    // The openers are tried in URLOpeners order. The first whose StartWatched gives a non-negative
    // watch id gets the exit watch and `failed`; the others are skipped silently.
    for (const auto& opener : URLOpeners()) {
      const int watch = launcher_.StartWatched(opener, {link}, {});
      if (watch < 0) continue;
      platform::WatchExit(watch, opener, context, std::move(failed));
      opened = true;
      return;
    }
    if (failed) failed(QStringLiteral("No program on this computer opens web links."));
  });
  return opened;
}

bool SystemHelpers::cFileTypeExists(const std::string& mask) {
  bool found = false;
  Guarded(log_, "cFileTypeExists", [&] {
    const auto cut = mask.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? "." : (cut == 0 ? "/" : mask.substr(0, cut));
    const std::string pattern = cut == std::string::npos ? mask : mask.substr(cut + 1);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (MatchesMask(it->path().filename().string(), pattern)) {
        found = true;
        return;
      }
    }
  });
  return found;
}

// Runs only once the private folder exists. Entries matching "~TV*.*", with case ignored and
// extensionless names included, are removed, and each failed removal is ignored.
void SystemHelpers::cDeleteTempFiles() {
  if (!temp_.created()) return;
  std::error_code ec;
  for (fs::directory_iterator it(temp_.path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (MatchesMask(it->path().filename().string(), "~TV*.*")) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

std::string SystemHelpers::CreateUniqueID() {
  std::string id = tavrel::CreateUniqueID();
  // An empty id is logged but still returned, so callers must handle it.
  if (id.empty()) log_.cWriteLog(ExceptionText("No GUID could be made", "CreateUniqueID:String"));
  return id;
}

std::string SystemHelpers::GetVersion() { return TAVREL_VERSION_TEXT; }

std::string SystemHelpers::cGetIdentity() {
  std::string identity;
  Guarded(log_, "cGetIdentity", [&] {
    // A configured own identity wins over the LAN default computer name.
    identity = !run_.OwnIdentity.empty() ? run_.OwnIdentity : lan_.LMGetDefaultComputerName();
  });
  return identity;
}

void SystemHelpers::SetLED(WindowId panel, int state) {
  Guarded(log_, "SetLED", [&] {
    // States 1, 2 and 3 map to lime, yellow and red; any other state leaves the panel's colour
    // unchanged.
    switch (state) {
      case 1: windows_.SetPanelColour(panel, LedColour::kLime); break;
      case 2: windows_.SetPanelColour(panel, LedColour::kYellow); break;
      case 3: windows_.SetPanelColour(panel, LedColour::kRed); break;
      default: break;
    }
  });
}

void SystemHelpers::cAssignGlyph(WindowId bitmap, int index) {
  Guarded(log_, "cAssignGlyph", [&] { windows_.AssignGlyph(bitmap, index); });
}

void SystemHelpers::cStatusMsg(std::string_view text) {
  Guarded(log_, "cStatusMsg", [&] { windows_.SetStatusText(text); });
}

bool SystemHelpers::ForceWindowToFront(WindowId window) {
  bool result = false;
  Guarded(log_, "ForceWindowToFront", [&] {
    // A window already in front counts as success, with no call to SetForegroundWindow.
    result = windows_.IsForegroundWindow(window) || windows_.SetForegroundWindow(window);
  });
  return result;
}

void SystemHelpers::ForceWindowToFloat(WindowId window, bool on) {
  Guarded(log_, "ForceWindowToFloat", [&] { windows_.SetWindowTopmost(window, on); });
}

void SystemHelpers::cAppendRichViewEdit(WindowId editor, std::string_view text, int style) {
  // The final argument, true here and false in cAppendRichView, is the only difference between the
  // two appends.
  Guarded(log_, "cAppendRichViewEdit", [&] { windows_.AppendRichText(editor, text, style, true); });
}

void SystemHelpers::cAppendRichView(WindowId view, std::string_view text, int style) {
  Guarded(log_, "cAppendRichView", [&] { windows_.AppendRichText(view, text, style, false); });
}

// "%NAME%" references are expanded first; a trimmed "BEEP", in any case, sounds the beep. Unlike
// most methods here, it is not wrapped in Guarded.
void SystemHelpers::PlayWAV(const std::string& file, bool continuous) {
  const std::string expanded = WithEnv(file);
  if (UpperCase(TrimView(expanded)) == "BEEP") {
    windows_.Beep();
  } else {
    log_.cWriteDebugLog((continuous ? "SOUND: Attempting continuous playback of sound "
                                    : "SOUND: Attempting playback of sound ") +
                        expanded);
  }
  std::error_code ec;
  if (!fs::is_regular_file(expanded, ec)) {
    log_.cWriteDebugLog("SOUND: " + expanded + " does not exist.");
    return;
  }
  // The flag is set before playback starts, and only for continuous sound, so StopWAV stops only
  // looped playback.
  if (continuous) looped_sound_ = true;
  log_.cWriteDebugLog(windows_.PlaySoundFile(expanded, continuous) ? "SOUND: Playing." : "SOUND: Playback failed.");
}

void SystemHelpers::StopWAV() {
  try {
    if (!looped_sound_) return;
    // The flag is cleared before StopSound, so a stop that throws is not retried on the next call.
    looped_sound_ = false;
    windows_.StopSound();
  } catch (const std::exception& e) {
    log_.cWriteDebugLog(std::string("SOUND: Exception: [") + e.what() + "]");
  }
}

bool SystemHelpers::ActiveScreenSaver() {
  bool active = false;
  Guarded(log_, "ActiveScreenSaver", [&] { active = windows_.ScreenSaverActive(); });
  return active;
}

void SystemHelpers::CloseScreenSaver() {
  Guarded(log_, "CloseScreenSaver", [&] {
    if (windows_.ScreenSaverActive()) windows_.CloseScreenSaver();
  });
}

// Same check as ActiveScreenSaver.
bool SystemHelpers::ActiveScreenSaverNT() {
  bool active = false;
  Guarded(log_, "ActiveScreenSaverNT", [&] { active = windows_.ScreenSaverActive(); });
  return active;
}

// Same as CloseScreenSaver: it closes the saver only while one is active.
void SystemHelpers::CloseScreenSaverNT() {
  Guarded(log_, "CloseScreenSaverNT", [&] {
    if (windows_.ScreenSaverActive()) windows_.CloseScreenSaver();
  });
}

}  // namespace tavrel::client
