#pragma once
// The small windows every page shares: logon, confirmation (also a plain message box), text
// prompt, list prompt, server, the notice while a key pair is made, and the about box.
#include <QDialog>
#include <QWidget>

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
  // 0 Yes, 1 No, 2 Cancel, 3 closed otherwise; `again` sets the box before and gets it after.
  int Execute(const QString& text, bool& again);
  int Execute(const QString& text);

 private:
  std::unique_ptr<Ui::TFConfirm> ui_;
  int answer_ = kClosed;
};

// A message box made of the confirmation dialog: one "&OK" (and "&Cancel").
void cMsg(QWidget* parent, const QString& text);

class EditDialog : public QDialog {
  Q_OBJECT
 public:
  explicit EditDialog(QWidget* parent);
  ~EditDialog() override;
  void SetPrompt(const QString& caption, const QString& title, const QString& text);
  bool Execute();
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
  bool Execute();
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
  bool Execute();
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
