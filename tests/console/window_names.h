#pragma once
// The console's windows in tests: the controls a screen reader could not say, and the wait for
// the dialogs a command opened.
#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/console/console_test_support.h"
#include "tests/support/accessible_names.h"

namespace tavrel::console::test {

// Adds each control of `window` that a reader reaches, or that takes a value, and has no name,
// as "window.control (place)", once; `place` says where it was first seen (a page, a tab).
inline void AddUnnamed(QWidget& window, const std::string& place, std::vector<std::string>& unnamed) {
  using test_support::Controls;
  for (Controls which : {Controls::kReachable, Controls::kInputs}) {
    for (const std::string& name : test_support::UnnamedControls(window, which)) {
      const std::string control = window.objectName().toStdString() + "." + name + " ";
      const bool known = std::any_of(unnamed.begin(), unnamed.end(),
                                     [&](const std::string& line) { return line.starts_with(control); });
      if (!known) unnamed.push_back(control + "(" + place + ")");
    }
  }
}

// The console's dialogs do not wait: true once every dialog a command opened was answered and
// has closed (within the bound).
inline bool NoDialogLeft(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return Until([] {
    const QWidget* modal = QApplication::activeModalWidget();
    return modal == nullptr || !modal->isVisible();
  }, limit);
}

// One line each, for a failure's message.
inline std::string Lines(const std::vector<std::string>& unnamed) {
  std::string text;
  for (const std::string& line : unnamed) text += "\n  " + line;
  return text;
}

}  // namespace tavrel::console::test
