// The console tests run with an application object: a window one for the window tests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#ifdef TAVREL_CONSOLE_WIDGETS
#include <QApplication>
#endif

#include <memory>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef TAVREL_CONSOLE_WIDGETS
  // Listing the tests needs no display either.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  return RUN_ALL_TESTS();
}
