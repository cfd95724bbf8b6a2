#pragma once
// The input controls of a window whose name a screen reader cannot tell: no accessible name
// of their own and no label that is their buddy.
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QHeaderView>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QStringList>
#include <QWidget>

namespace tavrel::client::windows {

inline QString UnnamedInputs(QWidget& window) {
  QStringList unnamed;
  for (QWidget* w : window.findChildren<QWidget*>()) {
    const bool input = qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
                       qobject_cast<QKeySequenceEdit*>(w) || qobject_cast<QAbstractItemView*>(w);
    if (!input || qobject_cast<QHeaderView*>(w) != nullptr) continue;
    // The parts of a composite control are named through it.
    if (qobject_cast<QComboBox*>(w->parentWidget()) || qobject_cast<QAbstractSpinBox*>(w->parentWidget()) ||
        qobject_cast<QKeySequenceEdit*>(w->parentWidget()) || w->objectName().startsWith(QStringLiteral("qt_")))
      continue;
    if (w->window() != &window) continue;  // a combo box's pop-up
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
    if (accessible == nullptr || accessible->text(QAccessible::Name).trimmed().isEmpty()) unnamed << w->objectName();
  }
  return unnamed.join(QLatin1Char(','));
}

}  // namespace tavrel::client::windows
