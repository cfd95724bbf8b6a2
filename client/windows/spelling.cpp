/*
 * Checks spelling with Hunspell in two ways. SpellHighlighter keeps one Speller to underline words
 * as each block is redrawn. SpellCheckDialog walks the body word by word with one list prompt at a
 * time that does not wait. The walk's state lives in a shared SpellRun held by each prompt's
 * callback, so the check goes on only from an OK and ends at Cancel or when the body is destroyed.
 */
#include "client/windows/spelling.h"

#include <hunspell/hunspell.hxx>

#include <QCoreApplication>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QComboBox>
#include <QInputDialog>
#include <QPointer>
#include <QTextEdit>
#include <QRegularExpression>
#include <QTextBlock>
#include <algorithm>
#include <vector>
#include <QTextBoundaryFinder>

#include <unistd.h>

#include "client/windows/small_dialogs.h"
#include "platform/user_data_folder.h"

namespace tavrel::client::windows {
namespace {

// Hunspell reads its files whole: a pipe or a device in their place would freeze the composer.
bool IsRegularFile(const QString& path) {
  // A negative descriptor means the file was refused; on success the descriptor only served as a
  // probe and is closed at once, since Hunspell opens the file again by name.
  const int fd = platform::OpenRegularFile(QFile::encodeName(path).toStdString());
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

// Own files are listed in name order and the first ".dic" with a ".aff" of the same stem wins, so
// "de.dic" comes before "en_US.dic" when both have their pair. A folder that TrustedFolder turns
// into an empty string is not searched.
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
  // Replaces the last four characters, the ".dic", with ".aff": "/opt/x/en_US.dic" gives
  // "/opt/x/en_US.aff". If either file is missing or not regular, hunspell_ stays empty.
  const QString aff = dictionary.left(dictionary.size() - 4) + QStringLiteral(".aff");
  if (!IsRegularFile(aff) || !IsRegularFile(dictionary)) return;
  hunspell_ = std::make_unique<Hunspell>(QFile::encodeName(aff).constData(), QFile::encodeName(dictionary).constData());
}

Speller::~Speller() = default;

bool Speller::Correct(const QString& word) const {
  // Without a loaded dictionary every word counts as correct, so nothing is underlined or asked
  // about.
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
      // Fragment positions count from the document's start, so the block's start is subtracted to
      // match offsets in `text`: a link at 110 of length 20 in a block at 100 covers [10, 30).
      const int start = fragment.position() - currentBlock().position();
      links.emplace_back(start, start + fragment.length());
    }
  }
  static const QRegularExpression word(QStringLiteral("\\b[\\p{L}']+\\b"));
  for (auto it = word.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    const int start = static_cast<int>(m.capturedStart());
    const bool in_link = std::any_of(links.begin(), links.end(), [&](const auto& l) { return start >= l.first && start < l.second; });
    // A word is skipped when its first character falls inside a link range.
    if (!in_link && !speller_.Correct(m.captured())) setFormat(start, static_cast<int>(m.capturedLength()), marked);
  }
}

QInputDialog* OpenListPrompt(QWidget& over, const QString& caption, const QString& label, const QStringList& items,
                             int current, bool editable, std::function<void(const QString& chosen)> accepted) {
  auto* dialog = new QInputDialog;
  dialog->setWindowTitle(caption);
  dialog->setLabelText(label);
  dialog->setComboBoxItems(items);
  dialog->setComboBoxEditable(editable);
  if (current >= 0 && current < items.size()) dialog->setTextValue(items[current]);
  // A screen reader names the list by the prompt's words.
  if (auto* list = dialog->findChild<QComboBox*>()) list->setAccessibleName(label);
  // Only OK calls `accepted`; a cancelled or closed prompt ends without a call.
  OpenPrompt(&over, dialog, [dialog, accepted = std::move(accepted)](QDialog&) {
    if (dialog->result() == QDialog::Accepted) accepted(dialog->textValue());
  });
  return dialog;
}

namespace {

// A check under way: where it stands in the body, between one question and the next.
struct SpellRun {
  explicit SpellRun(const QString& dictionary) : speller(dictionary) {}
  Speller speller;
  // Becomes null when the text edit is destroyed, which both the step and the answer check before
  // touching it.
  QPointer<QTextEdit> body;
  // The run's own cursor, apart from the caret; its selection is the word being asked about, and
  // it is what a change replaces.
  QTextCursor cursor;
};

// Goes on from the run's cursor to the next misspelt word and asks about it.
void SpellStep(const std::shared_ptr<SpellRun>& run) {
  if (run->body.isNull()) return;
  QTextCursor& cursor = run->cursor;
  while (!cursor.atEnd()) {
    // Selects from the cursor to the end of the word; a selection that does not start with a
    // letter, such as digits or punctuation, is passed over.
    cursor.movePosition(QTextCursor::EndOfWord, QTextCursor::KeepAnchor);
    const QString word = cursor.selectedText();
    if (!word.isEmpty() && word.at(0).isLetter() && !run->speller.Correct(word)) {
      run->body->setTextCursor(cursor);
      QStringList choices = run->speller.Suggest(word);
      // The word itself heads the list, so the preselected entry is the first suggestion when
      // there is one, and the word itself when there is none.
      choices.prepend(word);
      OpenListPrompt(*run->body, QStringLiteral("Spell Check"), QStringLiteral("Not in dictionary: %1").arg(word), choices,
                     choices.size() > 1 ? 1 : 0, true, [run, word](const QString& change) {
                       if (run->body.isNull()) return;
                       // Choosing the word unchanged keeps the text. The walk then resumes after
                       // the word, and a move that fails at the end of the body stops it.
                       if (change != word) run->cursor.insertText(change);
                       run->cursor.clearSelection();
                       if (run->cursor.movePosition(QTextCursor::NextWord)) SpellStep(run);
                     });
      // The loop ends here; the walk continues from the prompt's answer, whose callback keeps the
      // run alive.
      return;
    }
    cursor.clearSelection();
    if (!cursor.movePosition(QTextCursor::NextWord)) break;
  }
}

}  // namespace

bool SpellCheckDialog(QTextEdit& body, const QString& dictionary) {
  auto run = std::make_shared<SpellRun>(dictionary);
  if (!run->speller.ok()) return false;
  run->body = &body;
  run->cursor = body.textCursor();
  // Starts at the start of the word under the caret, so a caret inside "hello" checks the whole
  // word.
  run->cursor.movePosition(QTextCursor::StartOfWord);
  SpellStep(run);
  return true;
}

}  // namespace tavrel::client::windows
