#include "client/windows/help_document.h"

#include "platform/help_document.h"

namespace tavrel::client::windows {

QString HelpPath(const std::string& program_folder) { return platform::HelpPath(program_folder, kHelpFileName); }

bool OpenHelp(const std::string& program_folder, std::string_view topic) {
  return platform::OpenHelp(program_folder, kHelpFileName, topic);
}

QString HelpMissingText(const std::string& program_folder) {
  return platform::HelpMissingText(HelpPath(program_folder));
}

void AddHelpKey(QWidget& window, std::function<std::string()> folder, std::function<void(const QString&)> missing) {
  platform::AddHelpKey(window, [folder = std::move(folder), missing = std::move(missing)] {
    const std::string at = folder ? folder() : std::string();
    if (!OpenHelp(at, "contents") && missing) missing(HelpMissingText(at));
  });
}

}  // namespace tavrel::client::windows
