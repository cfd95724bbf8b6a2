/*
 * Finds a program's help document and opens it, either through Qt's desktop services or through
 * the desktop opener with failures reported. Both openers resolve the path with HelpPath, stop
 * when it is not a regular file, and turn it into a file URL that carries the topic as its
 * fragment. AddHelpKey only binds F1 to whatever open function it is given.
 */
#include "platform/help_document.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QShortcut>
#include <QUrl>
#include <QWidget>

#include "platform/desktop_opener.h"
#include "platform/program_launcher.h"

namespace tavrel::platform {
namespace {

QString FromView(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

QString HelpPath(const std::string& program_folder, std::string_view file) {
  // Computed first, since it is both the answer for an empty folder and the fallback below.
  const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(FromView(file));
  if (program_folder.empty()) return beside;
  const QString in_folder = QDir(QString::fromStdString(program_folder)).filePath(FromView(file));
  // A run from a folder that links to the program (a user's client folder) finds the help the
  // program came with.
  if (!QFileInfo(in_folder).isFile() && QFileInfo(beside).isFile()) return beside;
  return in_folder;
}

bool OpenHelp(const std::string& program_folder, std::string_view file, std::string_view topic) {
  const QString path = HelpPath(program_folder, file);
  if (!QFileInfo(path).isFile()) return false;
  QUrl url = QUrl::fromLocalFile(path);
  if (!topic.empty()) url.setFragment(FromView(topic));
  return QDesktopServices::openUrl(url);
}

void OpenHelpWatched(const std::string& program_folder, std::string_view file, std::string_view topic,
                     QObject* context, std::function<void(const QString& text)> failed) {
  const QString path = HelpPath(program_folder, file);
  const QString what = QStringLiteral("The help, ") + QDir::toNativeSeparators(path);
  // Both a missing file here and the opener's later failures reach the caller already worded by
  // CannotOpenText, with the native path.
  const auto tell = [what, failed = std::move(failed)](const QString& why) {
    if (failed) failed(CannotOpenText(what, why));
  };
  if (!QFileInfo(path).isFile()) return tell(QStringLiteral("It is missing."));
  QUrl url = QUrl::fromLocalFile(path);
  if (!topic.empty()) url.setFragment(FromView(topic));
  PosixProgramLauncher launcher;
  // The result is not needed, since a failure to start has already reached tell. FullyEncoded
  // gives the opener a "file:" URL string that IsUrlTarget takes as a URL.
  OpenOnDesktop(launcher, url.toString(QUrl::FullyEncoded).toStdString(), context, tell);
}

QShortcut* AddHelpKey(QWidget& window, std::function<void()> open) {
  auto* key = new QShortcut(QKeySequence::HelpContents, &window);
  QObject::connect(key, &QShortcut::activated, &window, std::move(open));
  return key;
}

}  // namespace tavrel::platform
