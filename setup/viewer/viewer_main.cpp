// TavrelSV: shows the server's log lines as its datagrams arrive.
#include <QApplication>

#include <string>
#include <vector>

#include "platform/user_data_folder.h"
#include "setup/viewer/viewer_window.h"
#include "wizard/common/cv_common.h"
#include "this_program_usage.h"

int main(int argc, char** argv) {
  if (const auto code =
          tavrel::platform::AnswerBeforeStart(argc, argv, kProgramUsage, tavrel::platform::ToolkitOptions::kQtGui))
    return *code;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(tavrel::setup::kViewerTitle));
  QApplication::setDesktopFileName(QStringLiteral("tavrel-server-viewer"));
  // Closing the window hides it to the tray instead of ending the program; closeEvent quits
  // explicitly when it really exits.
  QApplication::setQuitOnLastWindowClosed(false);
  std::vector<std::string> arguments(argv + 1, argv + argc);

  const std::string folder = tavrel::wizard::cvGetProgramFolder(argc > 0 ? argv[0] : nullptr);
  tavrel::setup::TFMain form(tavrel::platform::UserDataFolder(folder, "TavrelSV") + "TavrelSV.log");
  // Initialize returns false when another viewer already runs, and the program then ends with code
  // 0.
  if (!form.Initialize(arguments)) return 0;
  form.show();
  return QApplication::exec();
}
