#pragma once
// The program's help: one HTML document in the program folder, opened by the desktop's browser
// at the topic a window asks for.
#include <functional>
#include <QString>
#include <string>
#include <string_view>

class QWidget;

namespace tavrel::client::windows {

inline constexpr char kHelpFileName[] = "Tavrel.html";

// The help document's path in the program folder (which ends with a separator, or is empty for
// the program's own folder).
QString HelpPath(const std::string& program_folder);

// Opens the document at `topic` (an anchor; empty: its start). False when the document is not
// there or the desktop opens nothing; the caller then says so.
bool OpenHelp(const std::string& program_folder, std::string_view topic = {});
// F1 on `window` opens the help's contents from the program folder `folder` gives (empty: the
// running program's own folder); `missing` hears HelpMissingText when it could not.
void AddHelpKey(QWidget& window, std::function<std::string()> folder, std::function<void(const QString&)> missing);

// What a window says when the help cannot be opened.
QString HelpMissingText(const std::string& program_folder);

}  // namespace tavrel::client::windows
