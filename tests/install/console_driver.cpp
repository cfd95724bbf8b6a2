// The console as a user runs it from an installed program folder: a server added, connected
// with a console account, and the approval waited for. Exits 0 once approved.
//   install_console_driver <program folder> <server console address> <account> <password>
// Or its help: Help > Contents and Index, then F1, each printing on a line of its own the file
// and topic the desktop is asked to open ("none" when nothing).
//   install_console_driver help <program folder>
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <iostream>
#include <string>
#include <string_view>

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

int Help(const char* folder) {
  tavrel::console::ui::MainWindow window(folder, tavrel::console::LinkSettings{});
  window.show();
  QApplication::setActiveWindow(&window);
  if (!QTest::qWaitForWindowActive(&window)) return 1;
  QTextBrowser opened;  // takes the addresses the desktop would open
  QUrl last;
  QObject::connect(&opened, &QTextBrowser::sourceChanged, [&last](const QUrl& url) { last = url; });
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "setSource");
  const auto say = [&last] {
    std::cout << (last.isEmpty() ? std::string("none") : last.toLocalFile().toStdString() + "#" + last.fragment().toStdString())
              << std::endl;
    last.clear();
  };
  window.findChild<QAction*>("MMContents")->trigger();
  say();
  QTest::keyClick(&window, Qt::Key_F1);
  say();
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "help") {
    QApplication app(argc, argv);
    return Help(argv[2]);
  }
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
