#pragma once
// The controls of a window that a screen reader could reach but could not name.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QHeaderView>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QWidget>
#include <string>
#include <vector>

namespace tavrel::test_support {

enum class Controls {
  // Shown and taking the keyboard, or buttons.
  kReachable,
  // Fields, boxes and lists that take a value, shown or not; the parts of a composite control
  // are named through it and left out, but for a hot-key control's typing field, which takes the
  // keyboard focus itself.
  kInputs,
};

inline bool Counted(QWidget& window, QWidget& w, Controls which) {
  if (which == Controls::kReachable)
    return w.isVisibleTo(&window) && (w.focusPolicy() != Qt::NoFocus || qobject_cast<QAbstractButton*>(&w));
  const bool input = qobject_cast<QLineEdit*>(&w) || qobject_cast<QComboBox*>(&w) || qobject_cast<QAbstractSpinBox*>(&w) ||
                     qobject_cast<QKeySequenceEdit*>(&w) || qobject_cast<QAbstractItemView*>(&w);
  if (!input || qobject_cast<QHeaderView*>(&w) != nullptr) return false;
  QWidget* parent = w.parentWidget();
  const bool focus_part = qobject_cast<QKeySequenceEdit*>(parent) != nullptr;
  if (!focus_part && (qobject_cast<QComboBox*>(parent) || qobject_cast<QAbstractSpinBox*>(parent) ||
                      w.objectName().startsWith(QStringLiteral("qt_"))))
    return false;
  return w.window() == &window;  // not a combo box's pop-up
}

// The controls of `window` of the kind `which` whose accessible name is empty; each as its object
// name (or class name when it has none).
inline std::vector<std::string> UnnamedControls(QWidget& window, Controls which = Controls::kReachable) {
  std::vector<std::string> unnamed;
  for (QWidget* control : window.findChildren<QWidget*>()) {
    if (!Counted(window, *control, which)) continue;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
    if (face != nullptr && !face->text(QAccessible::Name).trimmed().isEmpty()) continue;
    unnamed.push_back(control->objectName().isEmpty() ? control->metaObject()->className()
                                                      : control->objectName().toStdString());
  }
  return unnamed;
}

// Every control of `window` a screen reader reaches, and every input it has, is named; `what`
// tells which window or page failed.
inline void ExpectNamed(QWidget& window, const std::string& what) {
  EXPECT_EQ(UnnamedControls(window, Controls::kReachable), std::vector<std::string>{}) << what;
  EXPECT_EQ(UnnamedControls(window, Controls::kInputs), std::vector<std::string>{}) << what;
}

}  // namespace tavrel::test_support
