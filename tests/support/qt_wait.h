#pragma once
// A bounded wait that keeps Qt's events flowing, for tests that wait for what a window, socket
// or timer does on the test's own thread.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <chrono>
#include <functional>

namespace tavrel::test_support {

// Runs Qt's events until `done` holds; false when `limit` ran out first.
inline bool WaitEvents(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const QDeadlineTimer deadline(limit);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Other threads and processes get the CPU between looks.
    QThread::msleep(2);
  }
  return true;
}

}  // namespace tavrel::test_support
