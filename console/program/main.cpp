// TavrelCon: the server console.
#include <QApplication>

#include "console/core/console_link.h"
#include "console/ui/image_list.h"
#include "console/ui/main_window.h"
#include "this_program_usage.h"

int main(int argc, char** argv) {
  // When AnswerBeforeStart returns a code, main ends with it before any QApplication exists, so no
  // window is made.
  if (const auto code =
          tavrel::platform::AnswerBeforeStart(argc, argv, kProgramUsage, tavrel::platform::ToolkitOptions::kQtGui))
    return *code;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tavrel Server Console");
  QApplication::setDesktopFileName("tavrelcon");
  // mid(1) drops the program's own name. The rest becomes the link settings, which reach the main
  // window along with the program's folder.
  const tavrel::console::LinkSettings settings = tavrel::console::cInitCommands(QApplication::arguments().mid(1));
  tavrel::console::ui::MainWindow window(QApplication::applicationDirPath().toStdString(), settings);
  window.show();
  return QApplication::exec();
}
