#include "client/windows/spelling.h"

#include <hunspell/hunspell.hxx>

#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QInputDialog>
#include <QTextEdit>
#include <QRegularExpression>
#include <QTextBlock>
#include <algorithm>
#include <vector>
#include <QTextBoundaryFinder>

#include <unistd.h>

#include "platform/user_data_folder.h"

namespace tavrel::client::windows {
namespace {

// Hunspell reads its files whole: a pipe or a device in their place would freeze the composer.
bool IsRegularFile(const QString& path) {
  const int fd = platform::OpenRegularFile(QFile::encodeName(path).toStdString());
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

QString FindDictionary(const QString& folder) {
  // Only from a program folder nobody else may write; the system's is root's.
  const QString program = QString::fromStdString(
      platform::TrustedFolder((folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder).toStdString()));
  const QStringList own = program.isEmpty() ? QStringList()
                                            : QDir(program).entryList({QStringLiteral("*.dic")}, QDir::Files, QDir::Name);
  for (const QString& name : own) {
    const QString path = QDir(program).filePath(name);
    if (QFileInfo::exists(path.left(path.size() - 4) + QStringLiteral(".aff"))) return path;
  }
  for (const char* system : {"/usr/share/hunspell/en_US.dic", "/usr/share/myspell/en_US.dic"}) {
    if (QFileInfo::exists(QString::fromLatin1(system))) return QString::fromLatin1(system);
  }
  return {};
}

Speller::Speller(const QString& dictionary) {
  if (dictionary.isEmpty()) return;
  const QString aff = dictionary.left(dictionary.size() - 4) + QStringLiteral(".aff");
  if (!IsRegularFile(aff) || !IsRegularFile(dictionary)) return;
  hunspell_ = std::make_unique<Hunspell>(QFile::encodeName(aff).constData(), QFile::encodeName(dictionary).constData());
}

Speller::~Speller() = default;

bool Speller::Correct(const QString& word) const {
  return !hunspell_ || hunspell_->spell(word.toStdString());
}

QStringList Speller::Suggest(const QString& word) const {
  QStringList out;
  if (!hunspell_) return out;
  for (const std::string& s : hunspell_->suggest(word.toStdString())) out.push_back(QString::fromStdString(s));
  return out;
}

SpellHighlighter::SpellHighlighter(QTextDocument* document, const QString& dictionary)
    : QSyntaxHighlighter(document), speller_(dictionary) {}

void SpellHighlighter::highlightBlock(const QString& text) {
  if (!speller_.ok()) return;
  QTextCharFormat marked;
  marked.setUnderlineStyle(QTextCharFormat::SpellCheckUnderline);
  marked.setUnderlineColor(Qt::red);
  // Links are addresses, not words.
  std::vector<std::pair<int, int>> links;
  for (auto it = currentBlock().begin(); !it.atEnd(); ++it) {
    const QTextFragment fragment = it.fragment();
    if (fragment.charFormat().isAnchor()) {
      const int start = fragment.position() - currentBlock().position();
      links.emplace_back(start, start + fragment.length());
    }
  }
  static const QRegularExpression word(QStringLiteral("\\b[\\p{L}']+\\b"));
  for (auto it = word.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    const int start = static_cast<int>(m.capturedStart());
    const bool in_link = std::any_of(links.begin(), links.end(), [&](const auto& l) { return start >= l.first && start < l.second; });
    if (!in_link && !speller_.Correct(m.captured())) setFormat(start, static_cast<int>(m.capturedLength()), marked);
  }
}

bool SpellCheckDialog(QTextEdit& body, const QString& dictionary, QWidget* parent) {
  Speller speller(dictionary);
  if (!speller.ok()) return false;
  QTextCursor cursor = body.textCursor();
  cursor.movePosition(QTextCursor::StartOfWord);
  while (!cursor.atEnd()) {
    cursor.movePosition(QTextCursor::EndOfWord, QTextCursor::KeepAnchor);
    const QString word = cursor.selectedText();
    if (!word.isEmpty() && word.at(0).isLetter() && !speller.Correct(word)) {
      body.setTextCursor(cursor);
      bool ok = false;
      QStringList choices = speller.Suggest(word);
      choices.prepend(word);
      const QString change = QInputDialog::getItem(parent, QStringLiteral("Spell Check"),
                                                   QStringLiteral("Not in dictionary: %1").arg(word), choices, choices.size() > 1 ? 1 : 0, true, &ok);
      if (!ok) return false;
      if (change != word) cursor.insertText(change);
    }
    cursor.clearSelection();
    if (!cursor.movePosition(QTextCursor::NextWord)) break;
  }
  return true;
}

}  // namespace tavrel::client::windows
