#include "platform/help_document.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QShortcut>
#include <QUrl>
#include <QWidget>

namespace tavrel::platform {
namespace {

QString FromView(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

QString HelpPath(const std::string& program_folder, std::string_view file) {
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

QShortcut* AddHelpKey(QWidget& window, std::function<void()> open) {
  auto* key = new QShortcut(QKeySequence::HelpContents, &window);
  QObject::connect(key, &QShortcut::activated, &window, std::move(open));
  return key;
}

QString HelpMissingText(const QString& path) {
  return QStringLiteral("The help could not be opened: %1 is missing, or no program on this computer opens web pages.")
      .arg(QDir::toNativeSeparators(path));
}

}  // namespace tavrel::platform
