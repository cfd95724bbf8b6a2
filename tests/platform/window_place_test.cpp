// Windows put back at saved places on an 800x600 offscreen screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>
#include <memory>

#include "platform/window_place.h"

namespace tavrel::platform {
namespace {

struct Case {
  const char* what;
  QPoint saved;
  QSize size;
  SavedCorner corner;
  bool fits;  // kept to the pixel
};

// What a window shows at: the corner it is saved by, and its size.
struct Shown {
  QPoint at;
  QSize size;
};

Shown OpenAndClose(QPoint saved, QSize size, SavedCorner corner) {
  QWidget window;
  window.resize(size);
  PlaceOnScreen(window, saved, corner);
  window.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QRect area = window.screen()->availableGeometry();
  EXPECT_TRUE(area.contains(window.frameGeometry()))
      << window.frameGeometry().x() << "," << window.frameGeometry().y() << " " << window.frameGeometry().width() << "x"
      << window.frameGeometry().height();
  return {corner == SavedCorner::kFrame ? window.pos() : window.geometry().topLeft(), window.size()};
}

TEST(WindowPlace, ASavedPlaceComesBackWholeAndStaysPutRunAfterRun) {
  ASSERT_LE(QGuiApplication::primaryScreen()->availableGeometry().height(), 600);
  const Case cases[] = {
      {"fits", {100, 80}, {300, 200}, SavedCorner::kFrame, true},
      {"fits, client area", {100, 80}, {300, 200}, SavedCorner::kClientArea, true},
      {"on a larger screen", {1500, 1100}, {300, 200}, SavedCorner::kFrame, false},
      {"past the bottom right", {700, 500}, {300, 200}, SavedCorner::kClientArea, false},
      {"past the top left", {-50, -20}, {300, 200}, SavedCorner::kFrame, false},
      {"larger than the screen", {0, 0}, {1600, 1200}, SavedCorner::kFrame, false},
      {"larger, client area", {200, 100}, {1000, 900}, SavedCorner::kClientArea, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Shown first = OpenAndClose(c.saved, c.size, c.corner);
    if (c.fits) {
      EXPECT_EQ(first.at, c.saved);
      EXPECT_EQ(first.size, c.size);
    }
    // Saved again as it showed: the same numbers on every later run.
    for (int run = 1; run < 4; ++run) {
      const Shown again = OpenAndClose(first.at, first.size, c.corner);
      EXPECT_EQ(again.at, first.at) << "run " << run;
      EXPECT_EQ(again.size, first.size) << "run " << run;
    }
  }
}

// A dialog placed before its contents grow (a prompt set after it was made) is still whole when
// it shows.
TEST(WindowPlace, AWindowThatGrowsBeforeItShowsIsWholeOnTheScreen) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral("Title")));
  PlaceOnScreen(window, QPoint(500, 480));
  auto* message = new QLabel(QStringLiteral("A longer message\nover\nmany\nlines\n\n\n\n\n\n\n\nand more"));
  message->setMinimumSize(200, 300);
  layout->addWidget(message);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(window.screen()->availableGeometry().contains(window.frameGeometry()))
      << window.x() << "," << window.y() << " " << window.width() << "x" << window.height();
}

}  // namespace
}  // namespace tavrel::platform

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen:configfile=" TAVREL_SMALL_SCREEN, 1);  // one 800x600 screen
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
