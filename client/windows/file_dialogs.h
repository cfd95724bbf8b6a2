#pragma once
// The file and folder dialogs of the client's windows. Each dialog is nobody's child, stacked over
// the window that asked: that window may go while the dialog waits (a message that expires, a
// room that closes), and a child dialog would be freed under its own wait. An empty answer is
// Cancel.
#include <QString>
#include <QStringList>

class QWidget;

namespace tavrel::client::windows {

// `start` is a folder, or a file name to offer.
QString AskSaveFileName(QWidget* over, const QString& caption, const QString& start, const QString& filter);
QString AskOpenFileName(QWidget* over, const QString& caption, const QString& start, const QString& filter);
QStringList AskOpenFileNames(QWidget* over, const QString& caption, const QString& start, const QString& filter);
QString AskExistingFolder(QWidget* over, const QString& caption, const QString& start);

}  // namespace tavrel::client::windows
