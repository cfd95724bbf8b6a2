// TavrelSWiz: puts a freshly installed server into operation.
#include <QApplication>

#include "platform/program_launcher.h"
#include "platform/settings_store.h"
#include "setup/common/service_control.h"
#include "setup/wizard/setup_wizard.h"
#include "wizard/common/cv_common.h"
#include "this_program_usage.h"

int main(int argc, char** argv) {
  if (const auto code =
          tavrel::platform::AnswerBeforeStart(argc, argv, kProgramUsage, tavrel::platform::ToolkitOptions::kQtGui))
    return *code;
  // The log TavrelSWiz.log in the user's data folder (beside the program in a build tree).
  tavrel::wizard::cvInitialize(argc > 0 ? argv[0] : nullptr);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(tavrel::setup::kWizardTitle));
  QApplication::setDesktopFileName(QStringLiteral("tavrel-server-wizard"));

  tavrel::setup::SystemctlServiceControl services;
  tavrel::platform::PosixProgramLauncher launcher;
  auto settings = tavrel::platform::SettingsStore::ForScope(tavrel::platform::SettingsScope::kUser);
  tavrel::setup::TfrmMain form({services, launcher, settings, {}, {}});
  form.Initialize();
  form.show();
  return QApplication::exec();
}
