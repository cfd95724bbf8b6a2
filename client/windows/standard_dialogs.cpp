/*
 * Opens the standard file, folder, font and print dialogs without waiting. Each is made a child of
 * the asking widget's window, modal to that window and deleted when it closes. Each result reaches
 * the caller through a signal connection whose context is the dialog itself. When the dialog goes,
 * with its window or on closing, the connection goes too, and no callback can run later.
 */
#include "client/windows/standard_dialogs.h"

#include <QFileDialog>
#include <QFontDialog>
#include <QPrintDialog>
#include <QPrinter>
#include <QWidget>
#include <QWindow>
#include <memory>

namespace tavrel::client::windows {

void StackOver(QWidget* over, QWidget& dialog) {
  // Skipped when there is nothing to stack over, when the dialog would become its own transient
  // parent, or when the owner has no native window yet.
  if (over == nullptr || over->window() == &dialog || over->window()->windowHandle() == nullptr) return;
  dialog.winId();  // the dialog's own window, to stack
  if (QWindow* own = dialog.windowHandle()) own->setTransientParent(over->window()->windowHandle());
}

namespace {

// A dialog made a child of a window: it goes when it closes or when that window goes.
template <typename Dialog>
Dialog* OwnedBy(Dialog* dialog, const QString& name) {
  // The caller has already given the dialog its parent. Window modality together with open()
  // blocks only that window, and the dialog frees itself on close.
  dialog->setObjectName(name);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  return dialog;
}

QFileDialog* FileDialog(QWidget& over, const QString& caption, const QString& start, const QString& filter,
                        QFileDialog::AcceptMode accept, QFileDialog::FileMode mode) {
  auto* dialog = OwnedBy(new QFileDialog(over.window(), caption, start, filter), QStringLiteral("DFile"));
  dialog->setAcceptMode(accept);
  dialog->setFileMode(mode);
  return dialog;
}

QString First(const QStringList& files) { return files.isEmpty() ? QString() : files.front(); }

void OpenOneFile(QFileDialog* dialog, std::function<void(const QString& file)> chosen) {
  // filesSelected comes only from an accepted dialog; an empty first entry is dropped, so `chosen`
  // never gets an empty path.
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [chosen = std::move(chosen)](const QStringList& files) {
    if (!First(files).isEmpty()) chosen(First(files));
  });
  dialog->open();
}

}  // namespace

void OpenSaveFileName(QWidget& over, const QString& caption, const QString& start, const QString& filter,
                      std::function<void(const QString& file)> chosen) {
  OpenOneFile(FileDialog(over, caption, start, filter, QFileDialog::AcceptSave, QFileDialog::AnyFile), std::move(chosen));
}

void OpenOpenFileName(QWidget& over, const QString& caption, const QString& start, const QString& filter,
                      std::function<void(const QString& file)> chosen) {
  OpenOneFile(FileDialog(over, caption, start, filter, QFileDialog::AcceptOpen, QFileDialog::ExistingFile),
              std::move(chosen));
}

void OpenExistingFolder(QWidget& over, const QString& caption, const QString& start,
                        std::function<void(const QString& folder)> chosen) {
  QFileDialog* dialog = FileDialog(over, caption, start, QString(), QFileDialog::AcceptOpen, QFileDialog::Directory);
  // Folders only; no files are listed beside them.
  dialog->setOption(QFileDialog::ShowDirsOnly);
  OpenOneFile(dialog, std::move(chosen));
}

void OpenOpenFileNames(QWidget& over, const QString& caption, const QString& start, const QString& filter,
                       std::function<void(const QStringList& files)> ended) {
  QFileDialog* dialog = FileDialog(over, caption, start, filter, QFileDialog::AcceptOpen, QFileDialog::ExistingFiles);
  // finished fires on every ending, so `ended` runs on Cancel as well.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, ended = std::move(ended)](int result) {
    ended(result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
  });
  dialog->open();
}

void OpenFont(QWidget& over, const QFont& initial, std::function<void(const QFont& font)> chosen) {
  auto* dialog = OwnedBy(new QFontDialog(initial, over.window()), QStringLiteral("DFont"));
  // fontSelected is emitted only after OK.
  QObject::connect(dialog, &QFontDialog::fontSelected, dialog, std::move(chosen));
  dialog->open();
}

void OpenPrint(QWidget& over, std::function<void(QPrinter& printer)> print) {
  // The printer lives as long as the dialog's connection, which outlasts the dialog's own parts.
  auto printer = std::make_shared<QPrinter>(QPrinter::HighResolution);
  // 20 mm on every side; HighResolution prints at the printer's own resolution.
  printer->setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
  auto* dialog = OwnedBy(new QPrintDialog(printer.get(), over.window()), QStringLiteral("DPrint"));
  // The lambda's copy of the shared pointer keeps the printer alive until the connection is
  // dropped with the dialog.
  QObject::connect(dialog, &QDialog::accepted, dialog, [printer, print = std::move(print)] { print(*printer); });
  dialog->open();
}

}  // namespace tavrel::client::windows
