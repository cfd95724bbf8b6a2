#pragma once
// A program's help: one HTML document in its program folder, opened by the desktop's browser at
// the topic a window asks for.
#include <QString>

#include <functional>
#include <string>
#include <string_view>

class QObject;
class QShortcut;
class QWidget;

namespace tavrel::platform {

// The path of the document `file` in the program folder (which ends with a separator, or is
// empty for the running program's own folder); where that folder has none and the program file
// itself (links followed) has it beside it, that one.
QString HelpPath(const std::string& program_folder, std::string_view file);

// Opens the document at `topic` (an anchor; empty: its start) through Qt's desktop services
// (a URL handler the program set takes it first). False when the document is not there or
// nothing was started; whether the browser then shows it is not known.
bool OpenHelp(const std::string& program_folder, std::string_view file, std::string_view topic = {});

// Opens the document at `topic` with the desktop's opener, watched: `failed` hears what a window
// says when it could not (what and why): at once when the document is not there, else once the
// opener ended without opening it (unless `context`, when given, is gone by then).
void OpenHelpWatched(const std::string& program_folder, std::string_view file, std::string_view topic,
                     QObject* context, std::function<void(const QString& text)> failed);

// F1 on `window` (while it is the active window) runs `open`.
QShortcut* AddHelpKey(QWidget& window, std::function<void()> open);

}  // namespace tavrel::platform
