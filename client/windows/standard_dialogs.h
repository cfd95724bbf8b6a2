#pragma once
// The file, folder, font and print dialogs of the client's windows. Each is a child of the
// window that asked, modal to that window alone, and calls back only once the user chose: that
// window may go while the dialog waits (a message that expires, a room that closes, the program
// told to unload) and takes the dialog along, and no wait of the dialog's is left under the
// window's handlers.
#include <QFont>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QPrinter;
class QWidget;

namespace tavrel::client::windows {

// Stacks a window that is nobody's child over the window of `over`, without tying its life to
// it; nothing when `over` is null or has no window yet.
void StackOver(QWidget* over, QWidget& dialog);

// `start` is a folder, or a file name to offer.
void OpenSaveFileName(QWidget& over, const QString& caption, const QString& start, const QString& filter,
                      std::function<void(const QString& file)> chosen);
void OpenOpenFileName(QWidget& over, const QString& caption, const QString& start, const QString& filter,
                      std::function<void(const QString& file)> chosen);
// Calls back when the dialog ends, with no files on Cancel.
void OpenOpenFileNames(QWidget& over, const QString& caption, const QString& start, const QString& filter,
                       std::function<void(const QStringList& files)> ended);
void OpenExistingFolder(QWidget& over, const QString& caption, const QString& start,
                        std::function<void(const QString& folder)> chosen);
void OpenFont(QWidget& over, const QFont& initial, std::function<void(const QFont& font)> chosen);
// A print dialog on a printer of its own at the usual margins; `print` prints to it after OK.
void OpenPrint(QWidget& over, std::function<void(QPrinter& printer)> print);

}  // namespace tavrel::client::windows
