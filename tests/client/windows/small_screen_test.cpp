// The message windows on a 640x480 screen of an Xvfb of their own: each one that would reach
// past the screen moves in and shrinks to the screen less 30 pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QToolBar>
#include <cstdlib>

#include "client/core/headless_windows.h"
#include "client/windows/message_composer.h"
#include "client/windows/message_properties.h"
#include "client/windows/message_viewer.h"
#include "temp_dir.h"
#include "tests/support/xvfb_test_main.h"

namespace tavrel::client::windows {
namespace {

// What the message windows call into: settings in a private folder, prompts that ask no one.
class SmallScreen : public ::testing::Test {
 protected:
  SmallScreen() {
    parts.state = &state;
    parts.windows = &prompts;
  }
  tavrel::testing::TempDir dir;
  platform::SettingsStore store{dir.File("settings")};
  ClientState state;
  HeadlessWindows prompts{store, state.policy};
  MessageParts parts;
};

TEST_F(SmallScreen, MessageWindowsStayOnA640x480Screen) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  ASSERT_EQ(area.size(), QSize(640, 480));
  parts.store = &store;

  TFMessageOut composer(parts, 1);
  composer.setAttribute(Qt::WA_DeleteOnClose, false);
  TFMessageIn viewer(parts, 2, nullptr);
  viewer.setAttribute(Qt::WA_DeleteOnClose, false);
  for (QMainWindow* window : {static_cast<QMainWindow*>(&composer), static_cast<QMainWindow*>(&viewer)}) {
    window->resize(900, 700);
    window->move(300, 200);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Without a window manager the frame is the window itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->frameGeometry() == QRect(0, 0, 610, 450); }, 5000))
        << window->objectName().toStdString() << " at " << window->frameGeometry().x() << ","
        << window->frameGeometry().y() << " " << window->frameGeometry().width() << "x"
        << window->frameGeometry().height();
  }
  TFMessageProp properties(parts);
  EXPECT_LE(properties.width(), 640 - 30);
}

TEST_F(SmallScreen, EveryComposerButtonShowsAtTheDefaultWidth) {
  parts.message_to_macro = [](TFMessageOut&, const std::string&) {};  // the Macro button shows
  TFMessageOut composer(parts, 3);
  composer.setAttribute(Qt::WA_DeleteOnClose, false);
  composer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&composer));
  auto* bar = composer.findChild<QToolBar*>("TButton");
  ASSERT_NE(bar, nullptr);
  for (QAction* action : bar->actions()) {
    if (!action->isVisible()) continue;
    QWidget* button = bar->widgetForAction(action);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return button->isVisible(); }, 2000))
        << action->objectName().toStdString() << " went to the overflow of a bar " << bar->width() << " wide";
  }
}

}  // namespace
}  // namespace tavrel::client::windows

int main(int argc, char** argv) {
  return tavrel::test_support::RunTestsOnOwnXvfb(argc, argv, "640x480x24");
}
