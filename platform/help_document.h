#pragma once
// A program's help: one HTML document in its program folder, opened by the desktop's browser at
// the topic a window asks for.
#include <QString>

#include <functional>
#include <string>
#include <string_view>

class QShortcut;
class QWidget;

namespace tavrel::platform {

// The path of the document `file` in the program folder (which ends with a separator, or is
// empty for the running program's own folder); where that folder has none and the program file
// itself (links followed) has it beside it, that one.
QString HelpPath(const std::string& program_folder, std::string_view file);

// Opens the document at `topic` (an anchor; empty: its start). False when the document is not
// there or the desktop opens nothing.
bool OpenHelp(const std::string& program_folder, std::string_view file, std::string_view topic = {});

// F1 on `window` (while it is the active window) runs `open`.
QShortcut* AddHelpKey(QWidget& window, std::function<void()> open);

// What a window says when the document at `path` cannot be opened.
QString HelpMissingText(const QString& path);

}  // namespace tavrel::platform
