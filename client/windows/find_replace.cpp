/*
 * Runs a find or find-and-replace dialog over a given text edit. Each search goes forward from the
 * caret with the case and whole-word options. The outcome stays in found_, so Replace and
 * ReplaceAll insert only over a match the last search made.
 */
#include "client/windows/find_replace.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace tavrel::client::windows {

FindReplace::FindReplace(QTextEdit& body, bool replace, QWidget* parent) : QDialog(parent), body_(body) {
  setObjectName(replace ? QStringLiteral("DReplace") : QStringLiteral("DFind"));
  setWindowTitle(replace ? QStringLiteral("Replace") : QStringLiteral("Find"));
  auto* layout = new QHBoxLayout(this);
  auto* fields = new QFormLayout;
  find_ = new QLineEdit(this);
  fields->addRow(QStringLiteral("Fi&nd what:"), find_);
  if (replace) {
    replace_ = new QLineEdit(this);
    fields->addRow(QStringLiteral("Re&place with:"), replace_);
  }
  case_ = new QCheckBox(QStringLiteral("Match &case"), this);
  whole_ = new QCheckBox(QStringLiteral("Match &whole word only"), this);
  fields->addRow(whole_);
  fields->addRow(case_);
  layout->addLayout(fields, 1);
  auto* buttons = new QVBoxLayout;
  auto* next = new QPushButton(QStringLiteral("&Find Next"), this);
  // Find Next is the default button, so Enter in a field runs a search.
  next->setDefault(true);
  connect(next, &QPushButton::clicked, this, [this] { FindNext(); });
  buttons->addWidget(next);
  if (replace) {
    auto* one = new QPushButton(QStringLiteral("&Replace"), this);
    auto* all = new QPushButton(QStringLiteral("Replace &All"), this);
    connect(one, &QPushButton::clicked, this, [this] { Replace(); });
    connect(all, &QPushButton::clicked, this, [this] { ReplaceAll(); });
    buttons->addWidget(one);
    buttons->addWidget(all);
  }
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  buttons->addWidget(cancel);
  buttons->addStretch();
  layout->addLayout(buttons);
}

void FindReplace::SetFindText(const QString& text) { find_->setText(text); }
void FindReplace::SetReplaceText(const QString& text) {
  if (replace_ != nullptr) replace_->setText(text);
}

bool FindReplace::FindNext() {
  QTextDocument::FindFlags flags;
  if (case_->isChecked()) flags |= QTextDocument::FindCaseSensitively;
  if (whole_->isChecked()) flags |= QTextDocument::FindWholeWords;
  // An empty search text counts as not found without searching; a hit selects the match and leaves
  // the caret at its end.
  found_ = !find_->text().isEmpty() && body_.find(find_->text(), flags);
  return found_;
}

bool FindReplace::Replace() {
  // The replacement goes over the selection with the caret after it, so the next search starts
  // past the inserted text and does not meet it again.
  if (found_ && replace_ != nullptr && body_.textCursor().hasSelection()) body_.textCursor().insertText(replace_->text());
  return FindNext();
}

int FindReplace::ReplaceAll() {
  int count = 0;
  if (!found_) FindNext();
  // The count caps the loop at 100000 replacements. Without a replace field nothing is replaced
  // and 0 is returned.
  while (found_ && replace_ != nullptr && count < 100000) {
    body_.textCursor().insertText(replace_->text());
    ++count;
    FindNext();
  }
  return count;
}

}  // namespace tavrel::client::windows
