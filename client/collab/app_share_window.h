#pragma once
// The application-sharing session window: the member list with each member's control image,
// the owner's buttons (host, controls, expel), float, and a private message or chat with the
// selected members. The session model writes into it through AppShareWindow; what the user
// does goes back through the model's senders.
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/collab/app_sharing.h"
#include "client/collab/remote_sessions.h"
#include "client/windows/small_dialogs.h"
#include "platform/settings_store.h"

class QLabel;
class QTreeWidgetItem;

namespace Ui {
class FAppShare;
}

namespace tavrel::client::windows {


// What the window needs of the program around it; tests answer without modal windows.
struct AppShareHooks {
  // The people a drag from `source` brings (a tree of the directory or My Shortcuts pane);
  // nullopt for a source the window takes nothing from.
  std::function<std::optional<RecipientList>(const QObject* source)> dropped;
  std::function<void(const RecipientList&)> private_message;      // a composer to them
  std::function<void(const RecipientList&)> private_chat;         // a "Private Discussion" room with them
};

class TFAppShare final : public QMainWindow, public AppShareWindow {
  Q_OBJECT

 public:
  TFAppShare(AppSharing& sharing, std::string id, AppShareHooks& hooks);
  ~TFAppShare() override;

  // AppShareWindow.
  void AddUserRow(const TAppShareUser& member, int image) override;
  void SetUserImage(std::string_view uid, int image) override;
  void RemoveUserRow(std::string_view uid) override;
  void ClearUserRows() override;
  void SetOwnerButtons(bool owner) override;
  void ShowNow() override;
  void ShowProceed(std::string_view text) override;
  void CloseWindow() override { close(); }

  // Users dragged from `source` onto the member list: taken only by the session's owner and
  // only from the directory or My Shortcuts.
  bool AcceptsDrop(const QObject* source) const;
  bool DropFrom(const QObject* source);
  // The selected members as an object list (CreateAppShareObjectList).
  RecipientList SelectedMembers() const;
  QTreeWidgetItem* UserRow(std::string_view uid) const;
  Ui::FAppShare& ui() { return *ui_; }
  const std::string& id() const { return id_; }
  // The invitation's prompt while it is open.
  TFProceed* proceed_prompt() const { return proceed_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Wire();
  void FitToScreen();
  void PerSelected(const std::function<void(const std::string& uid)>& send);

  AppSharing& sharing_;
  std::string id_;
  AppShareHooks& hooks_;
  std::unique_ptr<Ui::FAppShare> ui_;
  QLabel* status_ = nullptr;
  bool closed_ = false;
  bool shown_once_ = false;
  int captions_width_ = 0;  // what the tool bar needs with its captions
  QPointer<TFProceed> proceed_;
};

// Makes the session windows and asks the owner's close-for-all question.
class QtAppShareWindows final : public AppShareWindowFactory {
 public:
  explicit QtAppShareWindows(AppSharing& sharing) : sharing_(sharing) {}
  std::unique_ptr<AppShareWindow> CreateAppShareWindow(std::string_view id) override;
  void ConfirmCloseAll(std::string_view text, std::function<void(bool yes, bool ask_again)> answered) override;
  TFAppShare* Window(std::string_view id);
  AppShareHooks hooks;
  std::function<bool(const QString& text, bool& ask_again)> confirm;

 private:
  AppSharing& sharing_;
};

class TavrelMainWindow;

// The main window's feature list starts Remote Control, AppShare and Voice Conference for the
// selected users; `message` opens a composer and `chat` a room for the members a session window
// names.
void WireRemoteSessions(TavrelMainWindow& main, RemoteSessions& sessions, QtAppShareWindows& windows,
                        std::function<void(const RecipientList&)> message,
                        std::function<void(const RecipientList&)> chat);

// The one-line prompt with its typing hidden (the remote-control password): it returns at once
// and gives the typed text after OK, nothing after Cancel.
void PasswordPrompt(platform::SettingsStore& store, std::string_view caption, std::string_view title,
                    std::string_view message, std::function<void(std::optional<std::string>)> answered);

}  // namespace tavrel::client::windows
