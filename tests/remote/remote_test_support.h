#pragma once
// What the remote-control host tests share: the one application object and a wait that keeps
// its events flowing.
#include <QCoreApplication>

#include <chrono>
#include <functional>

#include "tests/support/qt_wait.h"

namespace tavrel::remote::test {

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "remote_host_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

inline bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  return test_support::WaitEvents(done, std::chrono::milliseconds(ms));
}

}  // namespace tavrel::remote::test
