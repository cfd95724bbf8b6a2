#pragma once
// The frame both wizards are built on: the Yes/No/Cancel confirmation, the small stay-on-top
// progress box, the word replacement over every caption of the pages, the screen font, the
// Cancel question, and a fixed-size wizard window whose pages are switched by Back, Next,
// Finish and Cancel.
#include <QDialog>
#include <QWizard>
#include <QWizardPage>

#include <functional>
#include <memory>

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
  // `main_form` owns the dialog and lends its font.
  explicit TfrmConfirm(QWidget* main_form = nullptr);
  ~TfrmConfirm() override;
  // Shows the question over its main form without waiting, and frees it once answered;
  // `answered` gets 0 Yes, 1 No, 3 Cancel or closed.
  void Open(const QString& caption, const QString& body, std::function<void(int answer)> answered);
  int answer() const { return answer_; }
  // The text is put in and the dialog grown by its height, without showing it.
  void Prepare(const QString& caption, const QString& body);
  Ui::TfrmConfirm* ui() const { return ui_.get(); }

 private:
  std::unique_ptr<Ui::TfrmConfirm> ui_;
  int answer_ = kConfirmCancel;
};

class TfrmMessage : public QDialog {
  Q_OBJECT
 public:
  // The box has no owner; `main_form` lends its font and the place it is centred on.
  explicit TfrmMessage(QWidget* main_form = nullptr);
  ~TfrmMessage() override;
  // Puts the text in, shows the box without waiting when it is hidden, and paints it at once.
  void ShowText(const QString& text);
  QString text() const;
  Ui::TfrmMessage* ui() const { return ui_.get(); }

 private:
  std::unique_ptr<Ui::TfrmMessage> ui_;
  QWidget* main_form_;
};

// "Tahoma" 8 where the system has it, else "MS Sans Serif" 8; with neither, the system's own
// font at 8 points.
void InitScreenFonts(QWidget* main_form);

// One replacement in one text, as SearchReplaceWizardForm makes it.
QString ReplaceEachOnce(const QString& source, const QString& text, const QString& replacement);
// Replaces each occurrence of `text` in the captions of the labels, radio buttons and check
// boxes under `pages` once, left to right; equal texts change nothing.
void SearchReplaceWizardForm(QWidget* pages, const QString& text, const QString& replacement);

// Cancel of a wizard: "Are you sure you want to exit?", over the main form without waiting;
// `yes` runs after Yes. `runner`, when set, answers in place of showing the prepared dialog
// (tests).
void ConfirmExit(QWidget* main_form, std::function<void()> yes, const std::function<int(TfrmConfirm&)>& runner = {});

// The base of a wizard's main window built on QWizard.
class WizardFrame : public QWizard {
  Q_OBJECT
 public:
  explicit WizardFrame(QWidget* parent = nullptr);

  void InitScreenFonts() { wizard::InitScreenFonts(this); }
  // Over every page.
  void SearchReplaceWizardForm(const QString& text, const QString& replacement);
  // Adds a page under its id with the frame's header.
  void AddPage(int id, QWizardPage* page);
  void SetHeader(const QString& title, const QString& subtitle);

  // Cancel asks first.
  void reject() override;
  // The question, for tests: the dialog before it is shown.
  std::function<int(TfrmConfirm&)> confirm_runner;

 private:
  QString title_;
  QString subtitle_;
};

}  // namespace tavrel::wizard
