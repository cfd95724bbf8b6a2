#pragma once
// The find and replace dialogs of a message body: each Find searches forward from the caret
// with the dialog's options and remembers whether it found the text.
#include <QDialog>

class QCheckBox;
class QLineEdit;
class QTextEdit;

namespace tavrel::client::windows {

class FindReplace final : public QDialog {
  Q_OBJECT

 public:
  // Without `replace` only the find part shows.
  FindReplace(QTextEdit& body, bool replace, QWidget* parent = nullptr);
  void SetFindText(const QString& text);
  void SetReplaceText(const QString& text);
  bool FindNext();
  // Replaces the found selection and searches on.
  bool Replace();
  // Repeats search and replace until nothing more is found; the number replaced.
  int ReplaceAll();
  bool found() const { return found_; }

 private:
  QTextEdit& body_;
  QLineEdit* find_;
  QLineEdit* replace_ = nullptr;
  QCheckBox* case_;
  QCheckBox* whole_;
  bool found_ = false;
};

}  // namespace tavrel::client::windows
