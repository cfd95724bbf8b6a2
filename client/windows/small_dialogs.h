#pragma once
// The client's small dialogs: message box, proceed prompt, confirmation, one-line and list
// prompts, logon and new-password prompts, the security notice and the splash. Each is made by
// its caller, filled, shown without waiting (OpenPrompt) and read once it is answered. The
// windows' service layer is their one caller, so every question goes through the core's window
// interface.
#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "platform/settings_store.h"

namespace tavrel {
class LogWriter;
}

namespace Ui {
class FMsg;
class FProceed;
class FConfirm;
class FEdit;
class FCombo;
class FLogon;
class FPassword;
class FSecurityMsg;
class FSplash;
}  // namespace Ui

namespace tavrel::client::windows {

// "Tahoma" at size 8 when the system has it, else the application's own face at size 8.
QFont MessageBoxFont();

// Shows a prompt without waiting and frees it once it closes. Owned by a window, the prompt
// is that window's own, modal to it alone, and goes with it unanswered; without an owner it
// stacks over the window the user works in, modal to the program. `ended` reads the prompt
// once it is answered, never for an owner that went.
void OpenPrompt(QObject* owner, QDialog* prompt, std::function<void(QDialog& prompt)> ended);
// Frees every prompt OpenPrompt showed that still waits, unanswered: the program is closing.
void DropPrompts();
// A Yes/No question on top of everything with the box "&Display this confirmation in the
// future", which starts as `ask_again`; `answered` gets Yes and the box's state.
void AskWithFutureBox(const QString& text, bool ask_again, std::function<void(bool yes, bool ask_again)> answered);
// Stacks a box over the window the user works in, without tying the box's life to that window
// (a window may close while its box waits).
void StackOverActiveWindow(QWidget& box);

class TFMsg final : public QDialog {
  Q_OBJECT
 public:
  explicit TFMsg(QWidget* parent = nullptr);
  ~TFMsg() override;
  // Fills the text; Execute also shows it and waits for it, which only the start-up does,
  // before the program's event loop runs.
  void SetText(const QString& text);
  void Execute(const QString& text);
  Ui::FMsg& ui() { return *ui_; }

 private:
  std::unique_ptr<Ui::FMsg> ui_;
};

// What the proceed prompt's Yes and No act on.
enum class ProceedKind { kMessage = 0, kChat = 1, kAppShare = 4 };

class TFProceed final : public QDialog {
  Q_OBJECT
 public:
  explicit TFProceed(QWidget* parent = nullptr);
  ~TFProceed() override;
  // The caller's target: Yes runs `on_yes` (show the message or the window), No runs `on_no`
  // (chat and application sharing leave their channel); both then close the prompt.
  void SetTarget(ProceedKind kind, std::function<void()> on_yes, std::function<void()> on_no);
  // Shows the prompt without waiting.
  void Execute(const QString& text);
  // Where a failing Yes or No is logged, under "TFProceed.BYesClick" or "TFProceed.BNoClick".
  void SetLog(LogWriter* log) { log_ = log; }
  Ui::FProceed& ui() { return *ui_; }

 private:
  void Act(const std::function<void()>& action, std::string_view routine);

  std::unique_ptr<Ui::FProceed> ui_;
  LogWriter* log_ = nullptr;
  ProceedKind kind_ = ProceedKind::kMessage;
  std::function<void()> on_yes_;
  std::function<void()> on_no_;
};

// An invitation's proceed prompt, shown at once and freed when it closes: `answered` gets 0 for
// Yes, 1 for No, and 2 when the prompt closes (also after Yes or No). Whoever keeps the
// returned pointer deletes the prompt when it goes away first.
TFProceed* OpenProceedPrompt(ProceedKind kind, const QString& text, LogWriter* log, std::function<void(int)> answered);

// Deletes an open prompt without answering it.
void DropProceedPrompt(TFProceed* prompt);

class TFConfirm final : public QDialog {
  Q_OBJECT
 public:
  explicit TFConfirm(QWidget* parent = nullptr);
  ~TFConfirm() override;
  // Text and the box's starting state; a question that is not remembered hides the box.
  void Prepare(const QString& text, bool show_again, bool show_box);
  // 0 Yes, 1 No, 2 Cancel, 3 closed by the window.
  int answer() const { return answer_; }
  bool show_again() const;
  Ui::FConfirm& ui() { return *ui_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::unique_ptr<Ui::FConfirm> ui_;
  int answer_ = 3;
};

class TFEdit final : public QDialog {
  Q_OBJECT
 public:
  explicit TFEdit(platform::SettingsStore* store, QWidget* parent = nullptr);
  ~TFEdit() override;
  void SetPrompt(const QString& caption, const QString& title, const QString& text);
  QString Item() const;
  void SetItem(const QString& text);
  void SetIcon(const QIcon& icon);
  Ui::FEdit& ui() { return *ui_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  std::unique_ptr<Ui::FEdit> ui_;
  platform::SettingsStore* store_;
};

class TFCombo final : public QDialog {
  Q_OBJECT
 public:
  explicit TFCombo(platform::SettingsStore* store, QWidget* parent = nullptr);
  ~TFCombo() override;
  void SetPrompt(const QString& caption, const QString& title, const QString& text);
  void SetItems(const QStringList& items);
  // The chosen entry; -1 when the list is empty.
  int Index() const;
  Ui::FCombo& ui() { return *ui_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  std::unique_ptr<Ui::FCombo> ui_;
  platform::SettingsStore* store_;
};

class TFLogon final : public QDialog {
  Q_OBJECT
 public:
  explicit TFLogon(platform::SettingsStore* store, QWidget* parent = nullptr);
  ~TFLogon() override;
  // The account shown; empty keeps the one saved last time.
  void SetAccount(const QString& account);
  // Tells that the server refused the last logon.
  void SetRefused(bool refused);
  QString Account() const;
  QString Password() const;
  Ui::FLogon& ui() { return *ui_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  std::unique_ptr<Ui::FLogon> ui_;
  platform::SettingsStore* store_;
  QString request_;  // the form's own text
};

class TFPassword final : public QDialog {
  Q_OBJECT
 public:
  // `inform` shows a notice (the mismatch and empty-entry texts); by default a message box.
  explicit TFPassword(platform::SettingsStore* store, QWidget* parent = nullptr,
                      std::function<void(const QString&)> inform = {});
  ~TFPassword() override;
  QString Password() const;
  Ui::FPassword& ui() { return *ui_; }

 protected:
  void done(int result) override;

 private:
  void BOKClick();

  std::unique_ptr<Ui::FPassword> ui_;
  platform::SettingsStore* store_;
  std::function<void(const QString&)> inform_;
};

class TFSecurityMsg final : public QDialog {
  Q_OBJECT
 public:
  explicit TFSecurityMsg(QWidget* parent = nullptr);
  ~TFSecurityMsg() override;
  void SetText(const QString& caption, const QString& text);
  Ui::FSecurityMsg& ui() { return *ui_; }

 private:
  std::unique_ptr<Ui::FSecurityMsg> ui_;
};

class TFSplash final : public QDialog {
  Q_OBJECT
 public:
  explicit TFSplash(QWidget* parent = nullptr);
  ~TFSplash() override;
  void SetVersion(const QString& text);
  void SetStep(const QString& text);
  Ui::FSplash& ui() { return *ui_; }

 private:
  std::unique_ptr<Ui::FSplash> ui_;
};

}  // namespace tavrel::client::windows
