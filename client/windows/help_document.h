#pragma once
// The program's help: one HTML document in the program folder, opened by the desktop's browser
// at the topic a window asks for.
#include <functional>
#include <QString>
#include <string>
#include <string_view>

class QObject;
class QWidget;

namespace tavrel::client::windows {

inline constexpr char kHelpFileName[] = "Tavrel.html";

// The help document's path in the program folder (which ends with a separator, or is empty for
// the program's own folder).
QString HelpPath(const std::string& program_folder);

// Opens the document at `topic` (an anchor; empty: its start). `failed` hears what a window says
// when it could not (what and why): at once when the document is not there, else once the
// desktop's opener ended without opening it, unless `context` is gone by then.
void OpenHelp(const std::string& program_folder, std::string_view topic, QObject* context,
              std::function<void(const QString& text)> failed);
// F1 on `window` opens the help's contents from the program folder `folder` gives (empty: the
// running program's own folder); `failed` hears the text when it could not.
void AddHelpKey(QWidget& window, std::function<std::string()> folder, std::function<void(const QString&)> failed);

}  // namespace tavrel::client::windows
