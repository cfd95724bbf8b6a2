// The connection wizard on an X server of its own (Xvfb): every page, the confirmation and the
// test's message box as the X server shows them, saved as PNG files into the screenshots folder
// of the build tree.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QRadioButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <thread>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/sdk/sdk_fixture.h"
#include "tests/server_life/life_test_support.h"
#include "tests/support/qt_wait.h"
#include "tests/support/xvfb_display.h"
#include "wizard/connection/connection_wizard.h"

namespace tavrel::wizard {
namespace {

using server::life_test::ClosedPort;
using server::life_test::TempFolder;

void Settle(int ms = 300) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The window as the X server has it on screen.
QImage Shot(QWidget& window) {
  window.raise();
  window.activateWindow();
  Settle();
  const QPixmap pixmap = window.screen()->grabWindow(window.winId());
  return pixmap.toImage();
}

void Save(const QImage& image, const QString& name) {
  QDir().mkpath(TAVREL_SCREENSHOT_DIR);
  ASSERT_TRUE(image.save(QString(TAVREL_SCREENSHOT_DIR) + "/" + name + ".png")) << name.toStdString();
}

// A screenshot that is all one colour shows nothing.
bool ShowsSomething(const QImage& image) {
  if (image.isNull()) return false;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 7)
    for (int x = 0; x < image.width(); x += 7)
      if (image.pixel(x, y) != first) return true;
  return false;
}

TEST(WizardScreens, EveryPageAndDialog) {
  TempFolder folder("tavrel-wiz-shots");
  ConnectionWizard wizard(folder.path() + "/");
  wizard.shell = [](std::string_view, std::string_view, std::string_view) { return 42; };
  wizard.Initialize({"/PROGRAM=Tavrel"});
  wizard.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
  const struct {
    int id;
    const char* name;
  } pages[] = {{kTSWelcome, "1-welcome"}, {kTSConnect, "2-connect"}, {kTSServer, "3-server"},
               {kTSTestServer, "4-test-server"}};
  for (const auto& page : pages) {
    ASSERT_EQ(wizard.currentId(), page.id);
    if (page.id == kTSTestServer) wizard.EServer()->setText("tavrel-server.example:35010");
    const QImage image = Shot(wizard);
    EXPECT_TRUE(ShowsSomething(image)) << page.name;
    EXPECT_EQ(image.size(), wizard.size() * wizard.devicePixelRatio()) << page.name;
    Save(image, page.name);
    if (page.id != kTSTestServer) wizard.next();
  }

  // The test against nobody: the message box keeps the not-found text.
  ClosedPort closed;
  wizard.EServer()->setText("127.0.0.1:" + QString::number(closed.port()));
  wizard.next();
  ASSERT_TRUE(test_support::WaitEvents([&] { return !wizard.testing(); }));
  ASSERT_NE(wizard.message_box(), nullptr);
  Save(Shot(*wizard.message_box()), "5-not-found");
  wizard.message_box()->close();

  wizard.back();
  wizard.RServerNo()->setChecked(true);
  wizard.next();
  ASSERT_EQ(wizard.currentId(), kTSNoServer);
  Save(Shot(wizard), "6-no-server");

  // The finish page as a successful test leaves it.
  wizard.back();
  wizard.RServerYes()->setChecked(true);
  wizard.next();
  sdk::test::ScriptedServer scripted;
  std::thread answer([&] {
    if (!scripted.Accept() || !scripted.Greet() || !scripted.Read()) return;
    TaggedRecord count = TaggedRecord::WithMessage(214);
    count.AddInteger(124, 1);
    scripted.Send(count);
  });
  wizard.EServer()->setText(QString::fromStdString(scripted.address()));
  wizard.next();
  ASSERT_TRUE(test_support::WaitEvents([&] { return !wizard.testing(); }));
  answer.join();
  ASSERT_EQ(wizard.currentId(), kTSFinish);
  Save(Shot(wizard), "7-finish");

  // The confirmation of Cancel.
  bool shown = false;
  wizard.confirm_runner = [&](TfrmConfirm& confirm) {
    QTimer::singleShot(0, &confirm, [&] {
      Save(Shot(confirm), "8-confirm-cancel");
      shown = true;
      confirm.close();
    });
    confirm.exec();
    return confirm.answer();
  };
  wizard.reject();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(wizard.isVisible());
}

}  // namespace
}  // namespace tavrel::wizard

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  tavrel::test_support::XvfbDisplay xvfb;
  if (xvfb.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", xvfb.name().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
