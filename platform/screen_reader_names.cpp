/*
 * Walks the widget tree below a root and names two kinds of unnamed inner control: each tool bar's
 * extension button, found by its Qt object name, and the line edit inside each key-sequence edit,
 * which is given the edit's name.
 */
#include "platform/screen_reader_names.h"

#include <QAccessible>
#include <QKeySequenceEdit>
#include <QLineEdit>
#include <QToolBar>
#include <QToolButton>

namespace tavrel {

void NameUnnamedParts(QWidget& root) {
  QList<QToolBar*> bars = root.findChildren<QToolBar*>();
  // findChildren does not return the root itself, so a root that is a tool bar is added by hand.
  if (auto* bar = qobject_cast<QToolBar*>(&root)) bars.append(bar);
  for (QToolBar* bar : bars) {
    auto* more = bar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"), Qt::FindDirectChildrenOnly);
    if (more != nullptr && more->accessibleName().isEmpty()) more->setAccessibleName(QStringLiteral("More buttons"));
  }
  for (QKeySequenceEdit* edit : root.findChildren<QKeySequenceEdit*>()) {
    auto* field = edit->findChild<QLineEdit*>();
    if (field == nullptr || !field->accessibleName().isEmpty()) continue;
    // The control's own name, or its label's when it has a buddy label.
    QString name = edit->accessibleName();
    if (name.isEmpty()) {
      if (QAccessibleInterface* face = QAccessible::queryAccessibleInterface(edit)) name = face->text(QAccessible::Name);
    }
    // The name set here may be empty when neither the edit nor its interface gives one.
    field->setAccessibleName(name);
  }
}

}  // namespace tavrel
