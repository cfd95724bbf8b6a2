// TavrelSP: the product overview show, played in its working folder.
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QScreen>

#include "platform/user_data_folder.h"
#include "setup/overview/show_window.h"
#include "wizard/common/cv_common.h"
#include "this_program_usage.h"

int main(int argc, char** argv) {
  if (const auto code =
          tavrel::platform::AnswerBeforeStart(argc, argv, kProgramUsage, tavrel::platform::ToolkitOptions::kQtGui))
    return *code;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tavrel Overview"));
  QApplication::setDesktopFileName(QStringLiteral("tavrel-overview"));
  QScreen* screen = QApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
  // Less any panel bars the desktop keeps on the screen.
  const QRect work_area = screen != nullptr ? screen->availableGeometry() : area;
  const std::string folder = tavrel::wizard::cvGetProgramFolder(argc > 0 ? argv[0] : nullptr);
  const std::string log = tavrel::platform::UserDataFolder(folder, "TavrelSP") + "TavrelSP.log";
  tavrel::setup::overview::TFMain form(log, area, QDir::currentPath(), work_area,
                                       screen != nullptr ? screen->devicePixelRatio() : 1.0);
  if (!form.Start()) {
    // The show ends at once, but not without a word: the user started it and would otherwise
    // see nothing happen.
    QMessageBox box(QMessageBox::Information, QStringLiteral("Tavrel Overview"),
                    QString::fromStdString(form.TooNarrowText()), QMessageBox::Ok);
    box.setAccessibleName(QStringLiteral("Tavrel Overview"));
    QObject::connect(&box, &QMessageBox::finished, &app, &QApplication::quit);
    box.open();
    QApplication::exec();
    return 0;
  }
  form.show();
  return QApplication::exec();
}
