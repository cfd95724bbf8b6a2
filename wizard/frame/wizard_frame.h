#pragma once
// The frame both wizards are built on: a fixed-size wizard window whose pages are switched by
// Back, Next, Finish and Cancel; the Yes/No/Cancel confirmation; the small stay-on-top progress
// box; the word replacement over every caption of the pages; and the screen font.
#include <QDialog>
#include <QWizard>
#include <QWizardPage>

#include <memory>
#include <string>

namespace Ui {
class TfrmConfirm;
class TfrmMessage;
}  // namespace Ui

namespace tavrel::wizard {

// Answers of the confirmation.
enum ConfirmAnswer : int { kConfirmYes = 0, kConfirmNo = 1, kConfirmCancel = 3 };

class TfrmConfirm : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmConfirm(QWidget* parent = nullptr);
  ~TfrmConfirm() override;
  // Shows the question modally: 0 Yes, 1 No, 3 Cancel or closed.
  int Execute(const QString& caption, const QString& body);
  int answer() const { return answer_; }
  // The text is put in and the dialog grown by its height, without showing it.
  void Prepare(const QString& caption, const QString& body);

 private:
  std::unique_ptr<Ui::TfrmConfirm> ui_;
  int answer_ = kConfirmCancel;
};

class TfrmMessage : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmMessage(QWidget* parent = nullptr);
  ~TfrmMessage() override;
  void SetMessage(const QString& text);
  QString Message() const;

 private:
  std::unique_ptr<Ui::TfrmMessage> ui_;
};

// The base of each wizard's main window.
class WizardFrame : public QWizard {
  Q_OBJECT
 public:
  explicit WizardFrame(QWidget* parent = nullptr);

  // "Tahoma" 8 where the system has it, else "MS Sans Serif" 8.
  void InitScreenFonts();
  // Replaces each occurrence of `text` in the captions of the pages' labels, radio buttons and
  // check boxes once, left to right; equal texts change nothing.
  void SearchReplaceWizardForm(const QString& text, const QString& replacement);
  // Adds a page under its id with the frame's header.
  void AddPage(int id, QWizardPage* page);
  void SetHeader(const QString& title, const QString& subtitle);

  // Cancel asks "Are you sure you want to exit?" first.
  void reject() override;
  // The question, for tests: the dialog before it is shown.
  std::function<int(TfrmConfirm&)> confirm_runner;

 private:
  QString title_;
  QString subtitle_;
};

// One replacement in one text, as SearchReplaceWizardForm makes it.
QString ReplaceEachOnce(const QString& source, const QString& text, const QString& replacement);

}  // namespace tavrel::wizard
