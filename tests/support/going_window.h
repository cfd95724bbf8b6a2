#pragma once
// A window that goes while a dialog it opened is open: opens the dialog as a user would (a bar
// button, or any step the test gives), waits for the modal dialog, checks that the dialog is the
// window's own and modal to it alone, then makes the window go. Where the dialog waits in the
// click, the window goes inside that wait and the dialog is cancelled after, so no wait of it is
// left behind.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <functional>

namespace tavrel::test_support {

inline void ClickBarButton(QMainWindow& window, const char* action) {
  QAction* wanted = window.findChild<QAction*>(QString::fromLatin1(action));
  for (QToolBar* bar : window.findChildren<QToolBar*>()) {
    if (QWidget* button = wanted != nullptr ? bar->widgetForAction(wanted) : nullptr) {
      QTest::mouseClick(button, Qt::LeftButton);
      return;
    }
  }
  ADD_FAILURE() << "no bar button for " << action;
}

// Runs `open` on `window`, and calls `go` once its dialog shows; true when the window and the
// dialog are both gone before `wait` gives up.
inline bool WindowGoesUnderItsDialog(QWidget* window, const std::function<void()>& open, const std::function<void()>& go,
                                     const std::function<bool(const std::function<bool()>&)>& wait) {
  const QPointer<QWidget> alive(window);
  QPointer<QDialog> dialog;
  QTimer watch;
  watch.setInterval(20);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (dialog.isNull()) {
      dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (dialog.isNull() || alive.isNull()) return;
      EXPECT_EQ(dialog->parentWidget(), alive.data()) << "the dialog is not the window's own";
      EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
      go();
    } else if (alive.isNull()) {
      dialog->reject();
    }
  });
  watch.start();
  open();
  const bool gone = wait([&] { return alive.isNull() && dialog.isNull(); });
  EXPECT_TRUE(gone) << "window " << !alive.isNull() << ", dialog " << !dialog.isNull();
  return gone;
}

// The same, the dialog opened by a button of the window's tool bars.
inline bool WindowGoesUnderItsDialog(QMainWindow* window, const char* action, const std::function<void()>& go,
                                     const std::function<bool(const std::function<bool()>&)>& wait) {
  return WindowGoesUnderItsDialog(static_cast<QWidget*>(window), [window, action] { ClickBarButton(*window, action); },
                                  go, wait);
}

}  // namespace tavrel::test_support
