#pragma once
// The wizard frame's shared pieces: the Yes/No/Cancel confirmation, the stay-on-top progress
// box, the caption word replacement over the pages and the screen font. Meant to fold into the
// connection wizard's frame.
#include <QDialog>
#include <QString>

#include <memory>

class QWidget;

namespace Ui {
class TfrmConfirm;
class TfrmMessage;
}

namespace tavrel::setup {

class TfrmConfirm final : public QDialog {
  Q_OBJECT
 public:
  enum Answer { kYes = 0, kNo = 1, kCancel = 3 };
  // `main_form` lends its font.
  explicit TfrmConfirm(QWidget* main_form);
  ~TfrmConfirm() override;
  // 0 Yes, 1 No, 3 Cancel or closed.
  int Execute(const QString& caption, const QString& body);
  // Prepares the dialog as Execute does, without running it (tests and callers that show it
  // themselves).
  void Prepare(const QString& caption, const QString& body);
  int answer() const { return answer_; }
  Ui::TfrmConfirm* ui() const { return ui_.get(); }

 private:
  std::unique_ptr<Ui::TfrmConfirm> ui_;
  int answer_ = kCancel;
  int base_height_ = 0;
  int width_ = 0;
  int base_button_top_ = 0;
};

class TfrmMessage final : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmMessage(QWidget* main_form);
  ~TfrmMessage() override;
  // Shows the box without waiting, with `text`, and paints it at once.
  void ShowText(const QString& text);
  QString text() const;
  Ui::TfrmMessage* ui() const { return ui_.get(); }

 private:
  std::unique_ptr<Ui::TfrmMessage> ui_;
};

// "Tahoma" 8 when the system has it, else "MS Sans Serif" 8; with neither, the system's own
// sans-serif at 8 points.
void InitScreenFonts(QWidget* main_form);

// Replaces every occurrence of `text` in the captions of the labels, radio buttons and check
// boxes under `pages`, each occurrence once, left to right. Equal texts change nothing.
void SearchReplaceWizardForm(QWidget* pages, const QString& text, const QString& replacement);

}  // namespace tavrel::setup
