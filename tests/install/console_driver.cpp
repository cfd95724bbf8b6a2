// The console as a user runs it from an installed program folder: a server added, connected
// with a console account, and the approval waited for. Exits 0 once approved.
//   install_console_driver <program folder> <server console address> <account> <password>
// Or its help: Help > Contents and Index, then F1, each printing on a line of its own the file
// and topic the desktop's opener was handed ("none" when nothing). The opener the caller put first
// on the search path appends what it is handed to <opened>; a box the console shows (the help
// missing, the opener failed) ends the driver with 1.
//   install_console_driver help <program folder> <opened>
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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

// The lines the opener appended to `opened` so far.
std::vector<std::string> OpenedLines(const char* opened) {
  std::vector<std::string> lines;
  std::ifstream in(opened);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int Help(const char* folder, const char* opened) {
  tavrel::console::ui::MainWindow window(folder, tavrel::console::LinkSettings{});
  window.show();
  QApplication::setActiveWindow(&window);
  if (!QTest::qWaitForWindowActive(&window)) return 1;
  bool boxed = false;
  QTimer boxes;  // a box the console shows instead of opening the help
  QObject::connect(&boxes, &QTimer::timeout, [&boxed] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      std::cout << "box: " << box->text().toStdString() << std::endl;
      boxed = true;
      box->accept();
    }
  });
  boxes.start(20);
  // The opener runs on its own: each open is waited for before the next, so the lines keep the
  // order of the asks.
  const auto say = [&](std::size_t count) {
    static_cast<void>(QTest::qWaitFor([&] { return boxed || OpenedLines(opened).size() >= count; }, 60000));
    const std::vector<std::string> lines = OpenedLines(opened);
    if (lines.size() < count) {
      std::cout << "none" << std::endl;
      return;
    }
    const QUrl url(QString::fromStdString(lines[count - 1]));
    std::cout << url.toLocalFile().toStdString() << "#" << url.fragment().toStdString() << std::endl;
  };
  window.findChild<QAction*>("MMContents")->trigger();
  say(1);
  QTest::keyClick(&window, Qt::Key_F1);
  say(2);
  return boxed || OpenedLines(opened).size() != 2 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "help") {
    QApplication app(argc, argv);
    return Help(argv[2], argv[3]);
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
