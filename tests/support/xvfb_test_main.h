#pragma once
// The main of a widget test program that runs all its tests on an X server of its own.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/xvfb_display.h"

namespace tavrel::test_support {

// `screen`: "WIDTHxHEIGHTxDEPTH". The display is up before the application connects to it, and
// the application is gone before the display.
inline int RunTestsOnOwnXvfb(int argc, char** argv, const std::string& screen = "1280x1024x24") {
  const XvfbDisplay display(screen);
  if (display.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace tavrel::test_support
