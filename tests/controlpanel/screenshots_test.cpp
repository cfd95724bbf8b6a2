// Every page of the real main window on an Xvfb display of its own, captured from the X
// server into build/screenshots/ (TAVREL_SCREENSHOTS names the folder).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "controlpanel/window/main_window.h"
#include "temp_dir.h"
#include "ui_main_window.h"
#include "tests/support/xvfb_test_main.h"

namespace tavrel::controlpanel {
namespace {

// Shows the real window, waits until the X server has exposed it and then walks every item of the
// page tree, depth first through children too, selecting each one, letting it paint and grabbing
// the window's frame rectangle from the screen into its own file.
TEST(Screenshots, EveryPageIsDrawnOnARealDisplay) {
  tavrel::testing::TempDir dir;
  LogWriter log(dir.File("TavrelCp.log"), "");
  MainWindow window(log);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QString folder = QStringLiteral(TAVREL_SCREENSHOTS);
  ASSERT_TRUE(QDir().mkpath(folder));
  QTreeWidget* tree = window.ui().TPage;
  int index = 0;
  for (QTreeWidgetItemIterator it(tree); *it; ++it, ++index) {
    tree->setCurrentItem(*it);
    // The page switch is painted only once events run; without the wait and the processing pass
    // the grab could still show the previous page.
    QTest::qWait(50);
    QApplication::processEvents();
    // Window id 0 grabs from the root window, cropped to the frame geometry, so the window
    // decorations are in the picture as well.
    const QPixmap shot = window.screen()->grabWindow(0, window.frameGeometry().x(), window.frameGeometry().y(),
                                                     window.frameGeometry().width(), window.frameGeometry().height());
    ASSERT_FALSE(shot.isNull());
    QString name = (*it)->text(0);
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    name.remove(QLatin1Char('(')).remove(QLatin1Char(')'));
    // The index is zero-padded to two digits so files sort in tree order; for example, item 3
    // named "My Files (shared)" becomes controlpanel-03-My_Files_shared.png.
    const QString file = folder + QStringLiteral("/controlpanel-%1-%2.png").arg(index, 2, 10, QLatin1Char('0')).arg(name);
    EXPECT_TRUE(shot.save(file)) << file.toStdString();
  }
  // The iterator visited child items as well, so this holds only if the tree has exactly one item
  // per page.
  EXPECT_EQ(index, window.PageCount());

  // The Multicasting sub-page, and the three dialogs as the window shows them.
  const auto grab = [&](QWidget* w, const QString& name) {
    QApplication::processEvents();
    const QRect g = w->frameGeometry();
    const QPixmap shot = w->screen()->grabWindow(0, g.x(), g.y(), g.width(), g.height());
    EXPECT_TRUE(shot.save(folder + QStringLiteral("/controlpanel-") + name + QStringLiteral(".png")));
  };
  window.ShowPage(25);
  window.SetChecked("RAdvancedMulticasting", true);
  window.ShowAdvancedSubPage(AdvancedSubPage::kMulticasting);
  QTest::qWait(50);
  grab(&window, QStringLiteral("25b-Advanced_Protocol_Multicasting"));
  const auto shoot_modal = [&](const QString& name) {
    // The timer is armed before each dialog call because those calls block in the dialog's own
    // event loop, where the timer then fires after 300 ms; name is copied because the timer runs
    // after shoot_modal has returned.
    QTimer::singleShot(300, [&, name] {
      QWidget* modal = QApplication::activeModalWidget();
      ASSERT_NE(modal, nullptr);
      grab(modal, name);
      // Closing the dialog ends its event loop, so the blocking call returns and the next dialog
      // can be armed.
      modal->close();
    });
  };
  shoot_modal(QStringLiteral("dialog-TFEdit"));
  window.AskGlobalCode();
  shoot_modal(QStringLiteral("dialog-TFConfirm"));
  window.Confirm(SaveFailedText("/usr/lib/tavrel/client/Tavrel", "No space left on device"));
  shoot_modal(QStringLiteral("dialog-TFMsg"));
  window.Message(kTooLarge);
}

}  // namespace
}  // namespace tavrel::controlpanel

int main(int argc, char** argv) {
  // Qt's settings on Linux follow XDG_CONFIG_HOME, so the window's settings for the whole run go
  // to a folder that is removed afterwards; it is set before the Xvfb runner starts the tests.
  tavrel::testing::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  return tavrel::test_support::RunTestsOnOwnXvfb(argc, argv);
}
