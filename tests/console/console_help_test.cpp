// The console's help: Help > Contents and Index and F1 open the document beside the program (the
// copy the build puts beside TavrelCon), the dialogs at their own part of it; a document that is
// missing or that no program opens is said in a box. And the console's boxes are wide enough to show their titles.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "console/ui/accounts_dialog.h"
#include "console/ui/dialogs.h"
#include "console/ui/main_window.h"
#include "tests/console/console_test_support.h"
#include "tests/console/window_names.h"
#include "ui_main_window.h"

namespace tavrel::console::test {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The desktop's opener, first on the search path: takes the addresses it is handed, in order, and
// ends with the status the test sets.
class OpenedUrls {
 public:
  OpenedUrls() {
    fs::create_directories(bin_);
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << (dir_ / "opened") << "'\nexit $(cat '"
                                     << (dir_ / "status") << "')\n";
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    Ends(0);
    const char* path = std::getenv("PATH");
    path_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin_.string() + ":" + path_).c_str(), 1);
  }
  ~OpenedUrls() { ::setenv("PATH", path_.c_str(), 1); }
  OpenedUrls(const OpenedUrls&) = delete;
  OpenedUrls& operator=(const OpenedUrls&) = delete;

  void Ends(int status) { std::ofstream(dir_ / "status", std::ios::trunc) << status; }
  std::vector<QUrl> urls() const {
    std::vector<QUrl> all;
    std::istringstream lines(ReadAll(dir_ / "opened"));
    for (std::string line; std::getline(lines, line);) all.push_back(QUrl(QString::fromStdString(line)));
    return all;
  }
  // Once `count` addresses were handed over (the opener runs on its own).
  std::vector<QUrl> WaitFor(std::size_t count) const {
    if (!QTest::qWaitFor([&] { return urls().size() >= count; }, 30000)) ADD_FAILURE() << "nothing opened";
    return urls();
  }

 private:
  life::TempFolder dir_{"tavrel-console-opener"};
  fs::path bin_ = fs::path(dir_.path()) / "bin";
  std::string path_;
};

// Runs `step` on the modal window `name` once it shows and is active.
void OnModal(const QString& name, const std::function<void(QWidget*)>& step) {
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, step, name] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal->objectName() != name || !modal->isVisible() || !modal->isActiveWindow()) return;
    timer->stop();
    timer->deleteLater();
    step(modal);
  });
  timer->start();
}

class ConsoleHelp : public ::testing::Test {
 protected:
  void Open() {
    window_ = std::make_unique<ui::MainWindow>(folder_.path(), LinkSettings{});
    window_->show();
    QApplication::setActiveWindow(window_.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }
  fs::path Help() const { return fs::path(folder_.path()) / ui::kHelpFileName; }
  // The place of an opened address in the folder's document, checked against the document's
  // anchors.
  std::string Topic(const QUrl& url) const {
    EXPECT_EQ(fs::path(url.toLocalFile().toStdString()).lexically_normal(), Help().lexically_normal());
    const std::string topic = url.fragment().toStdString();
    EXPECT_NE(ReadAll(Help()).find("id=\"" + topic + "\""), std::string::npos) << "no anchor " << topic;
    return topic;
  }

  life::TempFolder folder_{"tavrel-console-help"};
  std::unique_ptr<ui::MainWindow> window_;
};

TEST_F(ConsoleHelp, ContentsAndF1OpenTheDocumentBesideTheConsole) {
  OpenedUrls opened;
  Open();
  // Without the document nothing opens, and a box says the help is missing.
  QString said;
  OnModal("", [&](QWidget* box) {
    said = qobject_cast<QMessageBox*>(box)->text();
    qobject_cast<QDialog*>(box)->accept();
  });
  QTest::keyClick(window_.get(), Qt::Key_F1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !said.isEmpty(); }, 30000));
  ASSERT_TRUE(NoDialogLeft());
  EXPECT_TRUE(said.startsWith("The following could not be opened:")) << said.toStdString();
  EXPECT_TRUE(said.contains(QString::fromStdString(ui::kHelpFileName))) << said.toStdString();
  EXPECT_TRUE(said.contains("It is missing.")) << said.toStdString();
  EXPECT_TRUE(opened.urls().empty());
  // The window the box went from is the active one again, for the keys below.
  QApplication::setActiveWindow(window_.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));

  // The document the build puts beside the program.
  const fs::path built = fs::path(TAVREL_CONSOLE_PROGRAM).parent_path() / ui::kHelpFileName;
  ASSERT_TRUE(fs::is_regular_file(built)) << built;
  fs::copy_file(built, Help());
  EXPECT_EQ(window_->form().MMContents->shortcut(), QKeySequence(QKeySequence::HelpContents));
  window_->form().MMContents->trigger();
  ASSERT_EQ(opened.WaitFor(1).size(), 1u);
  EXPECT_EQ(Topic(opened.urls()[0]), "contents");
  QTest::keyClick(window_.get(), Qt::Key_F1);
  ASSERT_EQ(opened.WaitFor(2).size(), 2u);
  EXPECT_EQ(Topic(opened.urls()[1]), "contents");

  // F1 in the server dialog opens the part about the server list.
  OnModal("TFServer", [](QWidget* dialog) {
    QTest::keyClick(dialog, Qt::Key_F1);
    dialog->findChild<QPushButton*>("BCancel")->click();
  });
  window_->BServersAddClick();
  ASSERT_TRUE(NoDialogLeft());
  ASSERT_EQ(opened.WaitFor(3).size(), 3u);
  EXPECT_EQ(Topic(opened.urls()[2]), "servers");

  // In the system accounts and the properties box it opens: the part about system accounts.
  ConsoleAccounts accounts(window_->log(), [](const TaggedRecord&) {});
  ui::AccountsDialog list(window_.get(), accounts);
  window_->AddHelp(list, "accounts");
  OnModal("TFAccounts", [](QWidget* list_box) {
    QTest::keyClick(list_box, Qt::Key_F1);
    // The properties box is the list's own and does not wait; the list closes after it.
    OnModal("TFAccountProp", [list_box](QWidget* properties) {
      QTest::keyClick(properties, Qt::Key_F1);
      properties->findChild<QPushButton*>("BCancel")->click();
      list_box->close();
    });
    static_cast<ui::AccountsDialog*>(list_box)->BAddClick();
  });
  list.exec();
  ASSERT_EQ(opened.WaitFor(5).size(), 5u);
  EXPECT_EQ(Topic(opened.urls()[3]), "accounts");
  EXPECT_EQ(Topic(opened.urls()[4]), "accounts");

  // A desktop whose opener cannot show the document (no browser set): a box says so.
  QApplication::setActiveWindow(window_.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  opened.Ends(3);
  said.clear();
  OnModal("", [&](QWidget* box) {
    said = qobject_cast<QMessageBox*>(box)->text();
    qobject_cast<QDialog*>(box)->accept();
  });
  QTest::keyClick(window_.get(), Qt::Key_F1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !said.isEmpty(); }, 30000));
  ASSERT_TRUE(NoDialogLeft());
  EXPECT_EQ(opened.urls().size(), 6u);
  EXPECT_TRUE(said.startsWith("The following could not be opened:")) << said.toStdString();
  EXPECT_TRUE(said.contains("No program on this computer is set to open it")) << said.toStdString();
}

// Every topic a console window asks for is in the document.
TEST_F(ConsoleHelp, EveryDialogsTopicIsInTheDocument) {
  const fs::path built = fs::path(TAVREL_CONSOLE_PROGRAM).parent_path() / ui::kHelpFileName;
  fs::copy_file(built, Help());
  OpenedUrls opened;
  Open();
  for (const char* topic : {"contents", "servers", "logon", "users", "pipes", "graph", "accounts", "settings"}) {
    const std::size_t before = opened.urls().size();
    window_->MMContentsClick(topic);
    ASSERT_EQ(opened.WaitFor(before + 1).size(), before + 1);
    EXPECT_EQ(Topic(opened.urls().back()), topic);
  }
  EXPECT_EQ(opened.urls().size(), 8u);
  const std::string text = ReadAll(Help());
  EXPECT_NE(text.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_EQ(text.find("src="), std::string::npos) << "the help loads nothing from elsewhere";
}

// A box is wide enough for the window manager to show its whole title: the title in a bold face
// of the application's font, beside the frame's icon and its three buttons.
TEST_F(ConsoleHelp, TheConsolesBoxesShowTheirWholeTitle) {
  Open();
  const auto needs = [](const QWidget& box) {
    QFont font = QApplication::font();
    font.setBold(true);
    const QString title = box.windowTitle().isEmpty() ? QGuiApplication::applicationDisplayName() : box.windowTitle();
    return QFontMetrics(font).horizontalAdvance(title) + 4 * 20;
  };
  // An empty title shows the program's name, as the console names itself.
  const QString name = QCoreApplication::applicationName();
  QCoreApplication::setApplicationName("Tavrel Server Console");
  struct Restore {
    QString name;
    ~Restore() { QCoreApplication::setApplicationName(name); }
  } restore{name};
  // The server's short refusal, in the box that bears the main window's title.
  int width = 0, need = 0;
  QString title;
  OnModal("", [&](QWidget* box) {
    width = box->width();
    need = needs(*box);
    title = box->windowTitle();
    qobject_cast<QDialog*>(box)->accept();
  });
  window_->ShowMessage("Access denied.");
  ASSERT_TRUE(NoDialogLeft());
  EXPECT_EQ(title, "Tavrel Server Console");
  EXPECT_GE(width, need);
  // The console's own message box and confirmation, which have no title of their own.
  OnModal("TFConfirm", [&](QWidget* box) {
    width = box->width();
    need = needs(*box);
    box->findChild<QPushButton*>("BNo")->click();
  });
  ui::cMsg(window_.get(), "Done.");
  ASSERT_TRUE(NoDialogLeft());
  EXPECT_GE(width, need);
}

}  // namespace
}  // namespace tavrel::console::test
