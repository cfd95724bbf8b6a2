// TavrelWiz: the connection wizard's composition root.
#include <QApplication>
#include <QIcon>

#include "wizard/common/cv_common.h"
#include "wizard/connection/connection_wizard.h"
#include "this_program_usage.h"

// Pre-start hook: when `AnswerBeforeStart` returns a code, the program exits with it before any Qt
// application object is built or any wizard state is initialized.
int main(int argc, char** argv) {
  if (const auto code =
          tavrel::platform::AnswerBeforeStart(argc, argv, kProgramUsage, tavrel::platform::ToolkitOptions::kQtGui))
    return *code;
  tavrel::wizard::cvInitialize(argc > 0 ? argv[0] : nullptr);
  QApplication app(argc, argv);
  QApplication::setApplicationName("TavrelWiz");
  QApplication::setApplicationVersion(QString::fromStdString(tavrel::wizard::cvGetVersion()));
  QApplication::setDesktopFileName("TavrelWiz");
  QApplication::setWindowIcon(QIcon(":/wizard/TavrelWiz.svg"));
  tavrel::wizard::ConnectionWizard wizard(tavrel::wizard::cvProgramFolder());
  // Qt puts the program's own path first in the argument list, so it is dropped and only the
  // user's arguments reach `Initialize`.
  QStringList arguments = QApplication::arguments();
  if (!arguments.isEmpty()) arguments.removeFirst();
  wizard.Initialize(arguments);
  wizard.show();
  return QApplication::exec();
}
