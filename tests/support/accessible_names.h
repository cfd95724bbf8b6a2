#pragma once
// The controls of a window that a screen reader could reach but could not name.
#include <QAbstractButton>
#include <QAccessible>
#include <QWidget>
#include <string>
#include <vector>

namespace tavrel::test_support {

// Every control shown in `window` that takes the keyboard, and every button, whose accessible
// name is empty; each as its object name (or class name when it has none).
inline std::vector<std::string> UnnamedControls(QWidget& window) {
  std::vector<std::string> unnamed;
  for (QWidget* control : window.findChildren<QWidget*>()) {
    if (!control->isVisibleTo(&window)) continue;
    if (control->focusPolicy() == Qt::NoFocus && !qobject_cast<QAbstractButton*>(control)) continue;
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control);
    if (face != nullptr && !face->text(QAccessible::Name).trimmed().isEmpty()) continue;
    unnamed.push_back(control->objectName().isEmpty() ? control->metaObject()->className()
                                                      : control->objectName().toStdString());
  }
  return unnamed;
}

}  // namespace tavrel::test_support
