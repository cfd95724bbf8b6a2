#pragma once
// The file, folder and font dialogs of the client's windows. Each dialog is nobody's child,
// stacked over the window that asked: that window may go while the dialog waits (a message that
// expires, a room that closes, the program told to unload), and a child dialog would be freed
// under its own wait. An empty answer is Cancel.
#include <QFont>
#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace tavrel::client::windows {

// Stacks a window that is nobody's child over the window of `over`, without tying its life to
// it; nothing when `over` is null or has no window yet.
void StackOver(QWidget* over, QWidget& dialog);

// `start` is a folder, or a file name to offer.
QString AskSaveFileName(QWidget* over, const QString& caption, const QString& start, const QString& filter);
QString AskOpenFileName(QWidget* over, const QString& caption, const QString& start, const QString& filter);
QStringList AskOpenFileNames(QWidget* over, const QString& caption, const QString& start, const QString& filter);
QString AskExistingFolder(QWidget* over, const QString& caption, const QString& start);
// The chosen font; nothing on Cancel.
std::optional<QFont> AskFont(QWidget* over, const QFont& initial);

}  // namespace tavrel::client::windows
