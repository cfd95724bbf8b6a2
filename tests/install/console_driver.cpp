// The console as a user runs it from an installed program folder: a server added, connected
// with a console account, and the approval waited for. Exits 0 once approved.
//   install_console_driver <program folder> <server console address> <account> <password>
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>

#include "console/ui/main_window.h"

namespace {

// Answers every modal window that opens: the server entry with its name and address, the logon
// with the account, any other with its default button.
void AnswerModals(QTimer& timer, const QString& address, const QString& account, const QString& password) {
  QObject::connect(&timer, &QTimer::timeout, [address, account, password] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    if (modal->objectName() == "TFServer") {
      modal->findChild<QLineEdit*>("EServer")->setText("Office");
      modal->findChild<QLineEdit*>("EIP")->setText(address);
    }
    if (modal->objectName() == "TFLogon") {
      modal->findChild<QLineEdit*>("EAccount")->setText(account);
      modal->findChild<QLineEdit*>("EPassword")->setText(password);
    }
    if (auto* ok = modal->findChild<QAbstractButton*>("BOK")) {
      ok->click();
    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->accept();
    }
  });
  timer.start(20);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  QApplication app(argc, argv);
  tavrel::console::ui::MainWindow window(argv[1], tavrel::console::LinkSettings{});
  window.show();
  QTimer answers;
  AnswerModals(answers, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
               QString::fromLocal8Bit(argv[4]));
  window.BServersAddClick();
  window.BServersConnectClick();
  QElapsedTimer waited;
  waited.start();
  while (!window.link().approved() && waited.elapsed() < 60000) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return window.link().approved() ? 0 : 1;
}
