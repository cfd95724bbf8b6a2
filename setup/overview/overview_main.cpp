// TavrelSP: the product overview show, played in its working folder.
#include <QApplication>
#include <QDir>
#include <QScreen>

#include "setup/common/cv_common.h"
#include "setup/overview/show_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tavrel Overview"));
  QApplication::setDesktopFileName(QStringLiteral("tavrel-overview"));
  QScreen* screen = QApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
  tavrel::setup::overview::TFMain form(tavrel::setup::ProgramFolder() + "TavrelSP.log", area, QDir::currentPath());
  if (!form.Start()) return 0;
  form.show();
  return QApplication::exec();
}
