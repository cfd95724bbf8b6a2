#pragma once
// The chat room window: system lines, chat lines with links, the member list with each
// member's live-typing line, the chat edit, and the moderators' bar. The room model writes
// into it through ChatWindow; what the user does goes back through the model's senders.
#include <QMainWindow>
#include <QPointer>
#include <QTextCharFormat>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/collab/chat_rooms.h"
#include "client/windows/small_dialogs.h"

class QLabel;
class QPrinter;
class QLineEdit;
class QMenu;
class QTreeWidgetItem;
class QUrl;
class QTimer;
class QTextDocument;

namespace Ui {
class FChat;
}

namespace tavrel::client::windows {

class BodyDocument;
class NewestLine;

// What the window asks of the user; tests answer without modal windows.
struct ChatPrompts {
  std::function<bool(const QString& target)> open_other_link;            // a link that is not http/https
  std::function<void(const QUrl& url)> open_url;                         // hands a link to the desktop
  std::function<QString(const QString& folder)> export_name;             // the save dialog's answer
  std::function<bool(QPrinter& printer)> print_dialog;                   // the print dialog; true on OK
  std::function<void(const QString& text)> inform;                      // a message box
  std::function<std::optional<QString>()> password;                      // the Set password prompt
  // The people a drag from `source` brings (a tree of the directory or My Shortcuts pane);
  // nullopt for a source the window takes nothing from.
  std::function<std::optional<RecipientList>(const QObject* source)> dropped;
  // Private Message: a message window to these people, shown.
  std::function<void(const RecipientList& people)> private_message;
};

// A font option as the options dialog stores it (the font's text form, then ";" and a colour
// where it has one), as a text format; nullopt when the option holds no font.
std::optional<QTextCharFormat> OptionFont(std::string_view text, const QColor& colour);

class TFChat final : public QMainWindow, public ChatWindow {
  Q_OBJECT

 public:
  TFChat(ChatRooms& rooms, std::string cid, ChatPrompts& prompts);
  ~TFChat() override;

  // ChatWindow.
  void AppendSystem(std::string_view line) override;
  void AppendChat(const std::vector<ChatRun>& runs) override;
  void AddUserRow(const TChatUser& member) override;
  void SetUserImage(std::string_view uid, int image) override;
  void SetUserCaption(std::string_view uid, std::string_view caption) override;
  void SetUserTyping(std::string_view uid, std::string_view line) override;
  void RemoveUserRow(std::string_view uid) override;
  void ShowModerator(bool shown) override;
  void StartFlash(bool on) override;
  bool Minimized() const override { return isMinimized(); }
  void ShowNow() override;
  void ShowInactive() override;
  void ShowProceed(std::string_view text) override;
  void CloseWindow() override { close(); }
  void ShowCaption() override { Caption(); }
  void ShowRoomNotice(std::string_view text) override;
  void EndRoom() override;
  // The invitation's prompt while it is open.
  TFProceed* proceed_prompt() const { return proceed_; }

  void ShowSystem(bool shown);
  void ShowRotated(bool rotated);
  void ShowExpandUsers(bool expand);
  // Keeps the window inside the screen's free area: past the bottom or right edge it moves to
  // the top or left, and larger than the area it takes the area's size less 30 pixels.
  void FitToScreen();
  // The folder the export's save dialog starts in: the administrator's export folder when it
  // is set and exists, else the program folder.
  QString ExportStartFolder() const;
  // The print dialog, then the chat view printed as "Chat"; a printer that fails says so.
  void PrintChat();
  // The find dialog over the chat view.
  void ShowFind();
  // Enter in the chat edit, a pasted text, and the live-typing step of a change.
  void SendLine();
  void PasteText(const QString& text);
  void EChatChange(const QString& text);
  // A link of the chat view was clicked.
  void LinkClicked(const QUrl& url);
  // Saves the chat view as RTF, its text as Unicode or in the code page as the Unicode option
  // says; the name gets ".rtf" when longer than 4 characters without it.
  static QString ExportFileName(const QString& chosen);
  bool ExportTo(const QString& path);
  // Users dragged from `source` onto the window: taken only from a known source, and only
  // while the local user moderates the room or may add participants.
  bool AcceptsDrop(const QObject* source) const;
  bool DropFrom(const QObject* source);
  // The text format of a style after the chat font options.
  const QTextCharFormat& StyleFormat(int style) const { return styles_[static_cast<std::size_t>(style)]; }

  const std::string& cid() const { return cid_; }
  QTreeWidgetItem* UserRow(std::string_view uid) const;
  QTextDocument* chat_document() const;
  QTextDocument* system_document() const;
  Ui::FChat& ui() { return *ui_; }
  QLineEdit* title_edit() const { return title_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Wire();
  void Caption();
  // Asks the window manager to draw the user's eye to the window, or no longer.
  void Attention(bool on);
  void ApplyPolicy();
  void RestoreSettings();
  void SaveSettings();
  std::vector<std::string> SelectedUIDs() const;
  bool OwnModerator() const;
  void ApplyFonts();
  void ShowTypingTail(QTreeWidgetItem& line);

  ChatRooms& rooms_;
  std::string cid_;
  ChatPrompts& prompts_;
  std::unique_ptr<Ui::FChat> ui_;
  BodyDocument* chat_doc_ = nullptr;
  BodyDocument* system_doc_ = nullptr;
  NewestLine* chat_end_ = nullptr;    // owned by the views' scroll bars
  NewestLine* system_end_ = nullptr;
  QLineEdit* title_ = nullptr;
  QLabel* status_ = nullptr;
  QMenu* chat_menu_ = nullptr;
  QMenu* user_menu_ = nullptr;
  QTimer* flash_ = nullptr;
  bool attention_ = false;  // the window manager is asked to draw the eye to the window
  std::array<QTextCharFormat, 4> styles_;
  QColor typing_colour_;
  std::string last_text_;
  int mouse_moves_ = 0;
  bool closed_ = false;
  bool shown_once_ = false;
  QPointer<TFProceed> proceed_;
  QPointer<QDialog> find_;
};

// Makes the room windows and asks the owner's close-for-all question.
class QtChatWindows final : public ChatWindowFactory {
 public:
  explicit QtChatWindows(ChatRooms& rooms) : rooms_(rooms) {}
  std::unique_ptr<ChatWindow> CreateChatWindow(std::string_view cid) override;
  void ConfirmCloseAll(std::string_view text, std::function<void(bool yes, bool ask_again)> answered) override;
  TFChat* Window(std::string_view cid);
  // A tree whose drags bring people (the directory, My Shortcuts): `selection` gives its
  // selected objects as an object list.
  void AddDropSource(const QObject* tree, std::function<RecipientList()> selection);
  ChatPrompts prompts;
  std::function<bool(const QString& text, bool& ask_again)> confirm;

 private:
  ChatRooms& rooms_;
};

}  // namespace tavrel::client::windows
