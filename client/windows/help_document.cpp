/*
 * Thin wrappers that pass the program's help file name, kHelpFileName, to the platform help
 * helpers for finding the document, opening it at a topic and binding F1 to a window.
 */
#include "client/windows/help_document.h"

#include <QWidget>

#include "platform/help_document.h"

namespace tavrel::client::windows {

QString HelpPath(const std::string& program_folder) { return platform::HelpPath(program_folder, kHelpFileName); }

void OpenHelp(const std::string& program_folder, std::string_view topic, QObject* context,
              std::function<void(const QString& text)> failed) {
  platform::OpenHelpWatched(program_folder, kHelpFileName, topic, context, std::move(failed));
}

void AddHelpKey(QWidget& window, std::function<std::string()> folder, std::function<void(const QString&)> failed) {
  // The folder function is called at each F1 press, not once here, so a program folder that
  // changes later is followed; with no function the empty folder stands for the program's own
  // folder.
  platform::AddHelpKey(window, [&window, folder = std::move(folder), failed = std::move(failed)] {
    OpenHelp(folder ? folder() : std::string(), "contents", &window, failed);
  });
}

}  // namespace tavrel::client::windows
