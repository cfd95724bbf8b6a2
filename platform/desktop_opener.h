#pragma once
// Handing links and documents to the desktop: a URL of any scheme ("file:", "mailto:", "http:")
// goes to the desktop's opener as the URL it is, a path as a path, and whatever the opener could
// not open is said, with why, once it has ended (it may first run the program it opens with).
#include <QString>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QObject;

namespace tavrel::platform {

class ProgramLauncher;

// Hears why something could not be opened or started: a sentence for the user.
using OpenFailed = std::function<void(const QString& why)>;

// The desktop's opener of links and documents.
inline constexpr char kDesktopOpener[] = "xdg-open";

// True when `target` is a URL: a scheme of two or more characters (a letter, then letters,
// digits, "+", "-" or ".") before a ":", as "file:///tmp/a.txt" or "mailto:anna@example.com".
bool IsUrlTarget(std::string_view target);

// Watches `fd`, which ProgramLauncher::StartWatched gave for `program`: `failed` hears why once
// the program ended with another status than 0, unless `context`, when given, is gone by then.
void WatchExit(int fd, const std::string& program, QObject* context, OpenFailed failed);

// Starts `program` as `launcher` does, watched: false when it could not be started, and `failed`
// has heard why; else true, and `failed` hears why once the program ended with another status
// than 0 (unless `context`, when given, is gone by then).
bool StartWatched(ProgramLauncher& launcher, const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& folder, QObject* context, OpenFailed failed);

// Hands the URL or the absolute path to the desktop's opener, watched as StartWatched does.
bool OpenOnDesktop(ProgramLauncher& launcher, const std::string& target, QObject* context, OpenFailed failed);

// What a window says when `what` could not be opened, and why.
QString CannotOpenText(const QString& what, const QString& why);

}  // namespace tavrel::platform
