// TavrelCon: the server console.
#include <QApplication>

#include "console/core/console_link.h"
#include "console/ui/image_list.h"
#include "console/ui/main_window.h"
#include "this_program_usage.h"

int main(int argc, char** argv) {
  if (tavrel::platform::AsksForHelp(argc, argv)) return tavrel::platform::PrintUsage(kProgramUsage);
  QApplication app(argc, argv);
  QApplication::setApplicationName("Tavrel Server Console");
  QApplication::setDesktopFileName("tavrelcon");
  const tavrel::console::LinkSettings settings = tavrel::console::cInitCommands(QApplication::arguments().mid(1));
  tavrel::console::ui::MainWindow window(QApplication::applicationDirPath().toStdString(), settings);
  window.show();
  return QApplication::exec();
}
