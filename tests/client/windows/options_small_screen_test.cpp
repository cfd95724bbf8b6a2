// The options dialog on a 640x480 screen of an Xvfb of its own: it takes its narrow layout, the
// side OK and Cancel buttons stay on the screen and work, and the bottom row is hidden.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QUdpSocket>
#include <cstdlib>
#include <filesystem>

#include "client/core/headless_runtime.h"
#include "client/core/idle_source.h"
#include "client/core/form_storage.h"
#include "client/core/history_panes.h"
#include "client/core/personal_tables.h"
#include "client/windows/history_find.h"
#include "client/windows/main_window.h"
#include "client/windows/options_dialog.h"
#include "private_runtime.h"
#include "temp_dir.h"
#include "tests/support/xvfb_test_main.h"
#include "ui_FOptions.h"

namespace tavrel::client::windows {
namespace {

TEST(OptionsSmallScreen, SideButtonsStayVisibleOnA640x480Screen) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // The screen size comes from the Xvfb that main starts with "640x480x24". If the available area
  // were any other size, the narrow-layout checks below would not test what they mean, so the test
  // stops here.
  ASSERT_EQ(area.size(), QSize(640, 480));
  tavrel::testing::TempDir dir;
  ClientRuntime runtime(PrivateRuntimeOptions(dir));

  auto* dialog = new TFOptions(runtime, runtime.windows(), {});
  // The QPointer turns null only once the dialog has been freed. The wait after Cancel relies on
  // this to tell a freed dialog from one that is merely hidden.
  QPointer<QWidget> guard = dialog;
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  EXPECT_TRUE(dialog->narrow());
  Ui::FOptions& ui = dialog->ui();
  for (QPushButton* side : {ui.BOK2, ui.BCancel2}) {
    EXPECT_TRUE(side->isVisible()) << side->objectName().toStdString();
    // Mapping the top left corner to global coordinates and adding the button's size gives its
    // rectangle on the screen. For example, a button at 580,440 that is 80 wide would reach 660,
    // so the containment check on the next line would fail.
    const QRect on_screen(side->mapToGlobal(QPoint(0, 0)), side->size());
    EXPECT_TRUE(area.contains(on_screen)) << side->objectName().toStdString() << " at " << on_screen.x() << ","
                                          << on_screen.y();
  }
  for (QPushButton* bottom : {ui.BOK, ui.BCancel}) EXPECT_FALSE(bottom->isVisible());
  // The frame includes the window manager's decorations, so these limits cover the whole dialog as
  // the user sees it, not just its client area.
  EXPECT_LE(dialog->frameGeometry().width(), 640);
  EXPECT_LE(dialog->frameGeometry().height(), 480);
#ifdef SCREENSHOT_DIR
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  // The 100 ms wait processes events so that paints queued after exposure are done before the
  // window is grabbed.
  QTest::qWait(100);
  dialog->screen()->grabWindow(dialog->winId()).save(QStringLiteral(SCREENSHOT_DIR "/options_640x480.png"));
#endif
  QTest::mouseClick(ui.BCancel2, Qt::LeftButton);
  // The side Cancel has to free the dialog, not just hide it, within 5 seconds; the guard turning
  // null proves that.
  EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 5000));
}

// The main window and the history search stay inside a 640x480 screen, the search also once it
// has grown for its results.
TEST(OptionsSmallScreen, MainWindowAndFindFitTheScreen) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  tavrel::testing::TempDir dir;
  platform::SettingsStore store(dir.File("config"));
  ClientState state;
  TavrelMainWindow main(store, state);
  main.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
  // The main window is checked with its default size and place, before the search window is opened
  // over it.
  EXPECT_TRUE(area.contains(main.frameGeometry())) << main.frameGeometry().width() << "x" << main.frameGeometry().height();

  LogWriter log(dir.File("find.log"), "Tavrel: ");
  PersonalTables tables(log);
  ASSERT_TRUE(tables.CreateTable(kHistoryLayout, dir.File("MyHistory.db")));
  // Stored near the bottom right corner.
  store.WriteInteger(FormKey("FFind"), "Left", 600);
  store.WriteInteger(FormKey("FFind"), "Top", 440);
  store.WriteInteger(FormKey("FFind"), "Width", 500);
  store.WriteInteger(FormKey("FFind"), "Height", 100);
  auto* find = new TFFind(tables, dir.File("MyHistory.db"), 0, log);
  QPointer<QWidget> guard = find;
  // KeepPlacement gets the store that holds the FFind values written above, and it is called
  // before the window is first shown.
  find->KeepPlacement(store);
  find->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(find));
  QTest::keyClick(find->search_edit(), Qt::Key_Return);  // grows for the results
  EXPECT_TRUE(area.contains(find->frameGeometry())) << find->frameGeometry().x() << "," << find->frameGeometry().y()
                                                    << " " << find->frameGeometry().width() << "x"
                                                    << find->frameGeometry().height();
#ifdef SCREENSHOT_DIR
  QTest::qWait(100);
  // Grabbing window 0 takes the whole screen, so the picture shows the main window and the search
  // window together.
  main.screen()->grabWindow(0).save(QStringLiteral(SCREENSHOT_DIR "/main_find_640x480.png"));
#endif
  find->close();
  // Closing the search window has to free it, which the guard shows by turning null.
  EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 5000));
}

}  // namespace
}  // namespace tavrel::client::windows

int main(int argc, char** argv) {
  // Each run gets an Xvfb of its own at 640x480 with 24-bit colour; the first test asserts exactly
  // this size.
  return tavrel::test_support::RunTestsOnOwnXvfb(argc, argv, "640x480x24");
}
