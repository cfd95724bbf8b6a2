#pragma once
// The small windows every page shares: logon, confirmation (also a plain message box), text
// prompt, list prompt, server, the notice while a key pair is made, and the about box.
#include <QDialog>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace Ui {
class TFLogon;
class TFConfirm;
class TFEdit;
class TFCombo;
class TFServer;
class TFSecurityMsg;
class TFSplash;
}  // namespace Ui

namespace tavrel::console::ui {

enum ConfirmAnswer { kYes = 0, kNo = 1, kCancel = 2, kClosed = 3 };

// The width a window needs for the window manager to show its whole title (an empty title shows
// the program's name): the title in a bold face of the desktop's font, beside the frame's icon
// and buttons.
int TitleBarWidth(const QWidget& window);
// Widens `box` to TitleBarWidth, once its title and contents are set.
void FitTitle(QDialog& box);

// Shows `dialog`, a child of the window that asks, without waiting: modal to that window alone,
// and freed once it closes. `ended` reads it once it closed; never after that window went, which
// takes the dialog along unanswered.
void OpenDialog(QDialog* dialog, std::function<void(QDialog& dialog)> ended);

class LogonDialog : public QDialog {
  Q_OBJECT
 public:
  explicit LogonDialog(QWidget* parent);
  ~LogonDialog() override;
  std::string account() const;
  std::string password() const;
  // An account of a setting rather than the logon: not remembered; a stored password is not
  // shown, and an empty box keeps it.
  void SetAccount(const std::string& account, bool has_password);
  // Tells that the server refused the last logon: the dialog says so.
  void SetRefused(bool refused);
  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void done(int result) override;

 private:
  std::unique_ptr<Ui::TFLogon> ui_;
  bool remember_ = true;
};

class ConfirmDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ConfirmDialog(QWidget* parent, bool show_check = true);
  ~ConfirmDialog() override;
  // Shows the question without waiting and frees it once answered; `answered` gets 0 Yes,
  // 1 No, 2 Cancel or 3 closed otherwise.
  void Open(const QString& text, std::function<void(int answer)> answered);

 private:
  std::unique_ptr<Ui::TFConfirm> ui_;
  int answer_ = kClosed;
};

// The question over `parent`'s window, without waiting; `yes` runs after "&Yes".
void Confirm(QWidget* parent, const QString& text, std::function<void()> yes);
// A message box made of the confirmation dialog: one "&OK" (and "&Cancel"), without waiting.
void cMsg(QWidget* parent, const QString& text);

class EditDialog : public QDialog {
  Q_OBJECT
 public:
  explicit EditDialog(QWidget* parent);
  ~EditDialog() override;
  void SetPrompt(const QString& caption, const QString& title, const QString& text);
  // Shows the prompt without waiting and frees it once it closes; `accepted` runs after OK.
  void Open(std::function<void()> accepted);
  QString text() const;
  void setText(const QString& text);

 private:
  std::unique_ptr<Ui::TFEdit> ui_;
};

class ComboDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ComboDialog(QWidget* parent);
  ~ComboDialog() override;
  void SetPrompt(const QString& caption, const QString& title, const QString& text);
  void AddItem(const QIcon& icon, const QString& text, const QVariant& data);
  void Choose(int index);
  // Shows the prompt without waiting and frees it once it closes; `accepted` runs after OK.
  void Open(std::function<void()> accepted);
  int chosen() const;
  QVariant chosen_data() const;

 private:
  std::unique_ptr<Ui::TFCombo> ui_;
};

class ServerDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ServerDialog(QWidget* parent);
  ~ServerDialog() override;
  // Shows the dialog without waiting and frees it once it closes; `accepted` runs after OK.
  void Open(std::function<void()> accepted);
  void Fill(const std::string& name, const std::string& address);
  std::string name() const;
  std::string address() const;

 private:
  std::unique_ptr<Ui::TFServer> ui_;
};

class SecurityMsg : public QWidget {
  Q_OBJECT
 public:
  SecurityMsg(QWidget* parent, const QString& text);
  ~SecurityMsg() override;

 private:
  std::unique_ptr<Ui::TFSecurityMsg> ui_;
};

class SplashDialog : public QDialog {
  Q_OBJECT
 public:
  explicit SplashDialog(QWidget* parent);
  ~SplashDialog() override;
  void SetVersion(const QString& version);

 private:
  std::unique_ptr<Ui::TFSplash> ui_;
};

}  // namespace tavrel::console::ui
