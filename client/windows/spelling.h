#pragma once
// Spelling of the composer's body through Hunspell: a dictionary in the program folder, else
// the system's, and a dialog that walks the misspelt words.
#include <QString>
#include <QSyntaxHighlighter>
#include <QStringList>
#include <functional>
#include <memory>

class QInputDialog;
class QTextEdit;
class QWidget;
class Hunspell;

namespace tavrel::client::windows {

// The ".dic" file to use: the first in `folder`, else the system's English one; empty: none.
QString FindDictionary(const QString& folder);

class Speller {
 public:
  explicit Speller(const QString& dictionary);
  ~Speller();
  bool ok() const { return static_cast<bool>(hunspell_); }
  bool Correct(const QString& word) const;
  QStringList Suggest(const QString& word) const;

 private:
  std::unique_ptr<Hunspell> hunspell_;
};

// Marks the misspelt words of a document with a red wavy underline as they are typed.
class SpellHighlighter final : public QSyntaxHighlighter {
  Q_OBJECT

 public:
  SpellHighlighter(QTextDocument* document, const QString& dictionary);
  bool ok() const { return speller_.ok(); }

 protected:
  void highlightBlock(const QString& text) override;

 private:
  Speller speller_;
};

// A list prompt over the window of `over`, opened without waiting and gone with that window;
// `accepted` gets the chosen (or, when `editable`, typed) text after OK.
QInputDialog* OpenListPrompt(QWidget& over, const QString& caption, const QString& label, const QStringList& items,
                             int current, bool editable, std::function<void(const QString& chosen)> accepted);
// Checks from the caret to the end, asking for each misspelt word over the body's window
// without waiting, and stops at Cancel or when the window goes; false without a dictionary.
bool SpellCheckDialog(QTextEdit& body, const QString& dictionary);

}  // namespace tavrel::client::windows
