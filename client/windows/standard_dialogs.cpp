#include "client/windows/standard_dialogs.h"

#include <QFileDialog>
#include <QFontDialog>
#include <QWidget>
#include <QWindow>

namespace tavrel::client::windows {

void StackOver(QWidget* over, QWidget& dialog) {
  if (over == nullptr || over->window() == &dialog || over->window()->windowHandle() == nullptr) return;
  dialog.winId();  // the dialog's own window, to stack
  if (QWindow* own = dialog.windowHandle()) own->setTransientParent(over->window()->windowHandle());
}

namespace {

QStringList Ask(QWidget* over, const QString& caption, const QString& start, const QString& filter,
                QFileDialog::AcceptMode accept, QFileDialog::FileMode mode) {
  QFileDialog dialog(nullptr, caption, start, filter);
  dialog.setAcceptMode(accept);
  dialog.setFileMode(mode);
  if (mode == QFileDialog::Directory) dialog.setOption(QFileDialog::ShowDirsOnly);
  StackOver(over, dialog);
  if (dialog.exec() != QDialog::Accepted) return {};
  return dialog.selectedFiles();
}

QString First(const QStringList& files) { return files.isEmpty() ? QString() : files.front(); }

}  // namespace

QString AskSaveFileName(QWidget* over, const QString& caption, const QString& start, const QString& filter) {
  return First(Ask(over, caption, start, filter, QFileDialog::AcceptSave, QFileDialog::AnyFile));
}

QString AskOpenFileName(QWidget* over, const QString& caption, const QString& start, const QString& filter) {
  return First(Ask(over, caption, start, filter, QFileDialog::AcceptOpen, QFileDialog::ExistingFile));
}

QStringList AskOpenFileNames(QWidget* over, const QString& caption, const QString& start, const QString& filter) {
  return Ask(over, caption, start, filter, QFileDialog::AcceptOpen, QFileDialog::ExistingFiles);
}

QString AskExistingFolder(QWidget* over, const QString& caption, const QString& start) {
  return First(Ask(over, caption, start, QString(), QFileDialog::AcceptOpen, QFileDialog::Directory));
}

std::optional<QFont> AskFont(QWidget* over, const QFont& initial) {
  QFontDialog dialog(initial, nullptr);
  StackOver(over, dialog);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.selectedFont();
}

}  // namespace tavrel::client::windows
