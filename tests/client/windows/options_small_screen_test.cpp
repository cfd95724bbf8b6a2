// The options dialog on a 640x480 screen of an Xvfb of its own: it takes its narrow layout, the
// side OK and Cancel buttons stay on the screen and work, and the bottom row is hidden.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QUdpSocket>
#include <cstdlib>
#include <filesystem>

#include "client/core/headless_runtime.h"
#include "client/core/idle_source.h"
#include "client/windows/options_dialog.h"
#include "temp_dir.h"
#include "tests/support/xvfb_test_main.h"
#include "ui_FOptions.h"

namespace tavrel::client::windows {
namespace {

TEST(OptionsSmallScreen, SideButtonsStayVisibleOnA640x480Screen) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_EQ(area.size(), QSize(640, 480));
  tavrel::testing::TempDir dir;
  std::filesystem::create_directories(dir.File("program"));
  RuntimeOptions options;
  options.program_file = dir.File("program") + "/Tavrel";
  options.user_settings = dir.File("config");
  options.machine_settings = dir.File("config");
  QUdpSocket probe;
  probe.bind(QHostAddress::LocalHost, 0);
  options.control_port = probe.localPort();
  options.idle = std::make_unique<ManualIdleSource>();
  ClientRuntime runtime(std::move(options));

  auto* dialog = new TFOptions(runtime, runtime.windows(), {});
  QPointer<QWidget> guard = dialog;
  dialog->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  EXPECT_TRUE(dialog->narrow());
  Ui::FOptions& ui = dialog->ui();
  for (QPushButton* side : {ui.BOK2, ui.BCancel2}) {
    EXPECT_TRUE(side->isVisible()) << side->objectName().toStdString();
    const QRect on_screen(side->mapToGlobal(QPoint(0, 0)), side->size());
    EXPECT_TRUE(area.contains(on_screen)) << side->objectName().toStdString() << " at " << on_screen.x() << ","
                                          << on_screen.y();
  }
  for (QPushButton* bottom : {ui.BOK, ui.BCancel}) EXPECT_FALSE(bottom->isVisible());
  EXPECT_LE(dialog->frameGeometry().width(), 640);
  EXPECT_LE(dialog->frameGeometry().height(), 480);
#ifdef SCREENSHOT_DIR
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  QTest::qWait(100);
  dialog->screen()->grabWindow(dialog->winId()).save(QStringLiteral(SCREENSHOT_DIR "/options_640x480.png"));
#endif
  QTest::mouseClick(ui.BCancel2, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return guard.isNull(); }, 5000));
}

}  // namespace
}  // namespace tavrel::client::windows

int main(int argc, char** argv) {
  return tavrel::test_support::RunTestsOnOwnXvfb(argc, argv, "640x480x24");
}
