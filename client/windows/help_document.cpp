#include "client/windows/help_document.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QShortcut>
#include <QUrl>

namespace tavrel::client::windows {

QString HelpPath(const std::string& program_folder) {
  const QString folder = program_folder.empty() ? QCoreApplication::applicationDirPath()
                                                : QString::fromStdString(program_folder);
  return QDir(folder).filePath(QString::fromLatin1(kHelpFileName));
}

bool OpenHelp(const std::string& program_folder, std::string_view topic) {
  const QString path = HelpPath(program_folder);
  if (!QFileInfo(path).isFile()) return false;
  QUrl url = QUrl::fromLocalFile(path);
  if (!topic.empty()) url.setFragment(QString::fromUtf8(topic.data(), static_cast<qsizetype>(topic.size())));
  return QDesktopServices::openUrl(url);
}

QString HelpMissingText(const std::string& program_folder) {
  return QStringLiteral("The help could not be opened: %1 is missing, or no program on this computer opens web pages.")
      .arg(QDir::toNativeSeparators(HelpPath(program_folder)));
}

void AddHelpKey(QWidget& window, std::function<std::string()> folder, std::function<void(const QString&)> missing) {
  auto* key = new QShortcut(QKeySequence::HelpContents, &window);
  QObject::connect(key, &QShortcut::activated, &window, [folder = std::move(folder), missing = std::move(missing)] {
    const std::string at = folder ? folder() : std::string();
    if (!OpenHelp(at, "contents") && missing) missing(HelpMissingText(at));
  });
}

}  // namespace tavrel::client::windows
