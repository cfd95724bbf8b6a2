#include "client/windows/thesaurus.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <unistd.h>

#include "platform/user_data_folder.h"

namespace tavrel::client::windows {
namespace {

// An entry's lines are few; a forged count or offset never reads far.
constexpr int kMaxMeanings = 200;
constexpr qint64 kMaxLine = 64 * 1024;

QString DataOf(const QString& index) { return index.left(index.size() - 4) + QStringLiteral(".dat"); }

// A pipe or a device planted in a thesaurus's place must not freeze the composer.
bool OpenRegular(QFile& file) {
  const int fd = platform::OpenRegularFile(QFile::encodeName(file.fileName()).toStdString());
  if (fd < 0) return false;
  if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) return true;
  ::close(fd);
  return false;
}

}  // namespace

QString FindThesaurus(const QString& folder) {
  // Only from a program folder nobody else may write; the system's is root's.
  const QString program = QString::fromStdString(
      platform::TrustedFolder((folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder).toStdString()));
  const QStringList own = program.isEmpty()
                              ? QStringList()
                              : QDir(program).entryList({QStringLiteral("th_*.idx")}, QDir::Files, QDir::Name);
  for (const QString& name : own) {
    const QString path = QDir(program).filePath(name);
    if (QFileInfo::exists(DataOf(path))) return path;
  }
  for (const char* system : {"/usr/share/mythes/th_en_US_v2.idx", "/usr/share/mythes/th_en_US.idx"}) {
    if (QFileInfo::exists(QString::fromLatin1(system)) && QFileInfo::exists(DataOf(QString::fromLatin1(system))))
      return QString::fromLatin1(system);
  }
  return {};
}

std::vector<Meaning> LookUp(const QString& index, const QString& word) {
  std::vector<Meaning> meanings;
  QFile idx(index);
  QFile dat(DataOf(index));
  if (word.trimmed().isEmpty() || !OpenRegular(idx) || !OpenRegular(dat)) return meanings;
  // The first line of both names the encoding; the index then has the count and "word|offset".
  const QByteArray encoding = idx.readLine(kMaxLine).trimmed();
  QStringDecoder decode(encoding.constData());
  if (!decode.isValid()) decode = QStringDecoder(QStringDecoder::Utf8);
  idx.readLine(kMaxLine);
  const QString wanted = word.trimmed().toLower();
  qint64 offset = -1;
  while (!idx.atEnd()) {
    const QString line = QString(decode(idx.readLine(kMaxLine))).trimmed();
    const qsizetype bar = line.lastIndexOf(QLatin1Char('|'));
    if (bar <= 0 || line.left(bar).toLower() != wanted) continue;
    bool ok = false;
    offset = line.mid(bar + 1).toLongLong(&ok);
    if (!ok) offset = -1;
    break;
  }
  if (offset < 0 || offset >= dat.size() || !dat.seek(offset)) return meanings;
  // "word|count", then count lines "(part)|synonym|synonym...".
  const QString head = QString(decode(dat.readLine(kMaxLine))).trimmed();
  const qsizetype bar = head.lastIndexOf(QLatin1Char('|'));
  const int count = bar < 0 ? 0 : head.mid(bar + 1).toInt();
  for (int i = 0; i < std::min(count, kMaxMeanings) && !dat.atEnd(); ++i) {
    QStringList fields = QString(decode(dat.readLine(kMaxLine))).trimmed().split(QLatin1Char('|'));
    if (fields.isEmpty()) continue;
    Meaning meaning;
    meaning.part = fields.takeFirst();
    for (const QString& synonym : fields) {
      if (!synonym.trimmed().isEmpty()) meaning.synonyms.push_back(synonym.trimmed());
    }
    meanings.push_back(std::move(meaning));
  }
  return meanings;
}

}  // namespace tavrel::client::windows
