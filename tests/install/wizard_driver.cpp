// The connection wizard as a user runs it from an installed program folder: the server's address
// typed, Finish without starting the client. Exits 0 once the location is saved.
//   install_wizard_driver <program folder> <server address>
#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>

#include "wizard/common/cv_common.h"
#include "wizard/connection/connection_wizard.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string folder = std::string(argv[1]) + "/";
  tavrel::wizard::cvInitialize(folder, "TavrelWiz");
  QApplication app(argc, argv);
  tavrel::wizard::ConnectionWizard wizard(folder);
  wizard.Initialize({});
  wizard.EServer()->setText(QString::fromLocal8Bit(argv[2]));
  wizard.CFinishRun()->setChecked(false);
  wizard.BFinishFinishClick();
  return QFileInfo::exists(QString::fromStdString(wizard.table_path())) ? 0 : 1;
}
