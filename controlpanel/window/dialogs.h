#pragma once
// The three small dialogs: the one-line prompt, the Yes/No/Cancel question and the message.
#include <QDialog>
#include <QString>
#include <memory>

namespace Ui {
class TFEdit;
class TFConfirm;
class TFMsg;
}  // namespace Ui

namespace tavrel::controlpanel {

// The one-line prompt; keeps its position under the client's key, section "FEdit".
class TFEdit : public QDialog {
  Q_OBJECT
 public:
  explicit TFEdit(QWidget* parent);
  ~TFEdit() override;

  void SetPrompt(const QString& caption, const QString& title, const QString& message);
  void SetText(const QString& text);
  QString Text() const;
  // The field shows "*" for every character.
  void SetMasked(bool masked);
  // True only for OK.
  bool Execute();

 private:
  std::unique_ptr<Ui::TFEdit> ui_;
};

// 0 Yes, 1 No, 2 Cancel, 3 closed otherwise; "&No" has the focus.
class TFConfirm : public QDialog {
  Q_OBJECT
 public:
  explicit TFConfirm(QWidget* parent);
  ~TFConfirm() override;
  int Execute(const QString& text);

 private:
  std::unique_ptr<Ui::TFConfirm> ui_;
  int answer_ = 3;
};

class TFMsg : public QDialog {
  Q_OBJECT
 public:
  explicit TFMsg(QWidget* parent);
  ~TFMsg() override;
  void Execute(const QString& text);

 private:
  std::unique_ptr<Ui::TFMsg> ui_;
};

// "Tahoma" 8 where the system has it, else "MS Sans Serif" 8 (Qt substitutes its nearest).
QFont PanelFont();

}  // namespace tavrel::controlpanel
