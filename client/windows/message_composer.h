#pragma once
// The message composer: recipients, subject, a rich body with pictures and instant buttons,
// attachments and properties; Send walks the message road through the core. Also the message
// text file of the send-and-quit mode, printing and rich-text import and export.
#include <QDropEvent>
#include <QMainWindow>
#include <memory>
#include <QTextEdit>
#include <QTreeWidget>

#include "client/windows/body_document.h"
#include "client/windows/message_parts.h"
#include "protocol/message_record.h"

class QAction;
class QComboBox;
class QLineEdit;
class QSplitter;
class QToolBar;
class QFontComboBox;

namespace Ui {
class FMessageOut;
}  // namespace Ui

namespace tavrel::client::windows {

class TFMessageOut final : public QMainWindow {
  Q_OBJECT

 public:
  TFMessageOut(MessageParts parts, WindowId id, QWidget* parent = nullptr);
  ~TFMessageOut() override;

  WindowId id() const { return id_; }
  void cClear();
  void AddRecipients(const ObjectList& list);
  ObjectList Recipients() const;
  void SetSubject(const QString& subject);
  QString Subject() const;
  // Appends text in the default style, each line its own paragraph.
  void AppendBodyText(const QString& text);
  void SetArrivesRead(bool on) { properties_.arrives_read = on; }
  void SetSilent(bool on) { properties_.silent = on; }
  void SetReplyAllowed(bool allowed);
  bool ReplyAllowed() const;
  void SetReceipt(bool down);
  // cAddFile: false when refused.
  bool cAddFile(const QString& path);
  // cAddFiles: each file that cAddFile refuses is told.
  void cAddFiles(const QStringList& paths);
  QStringList Attachments() const;
  // The content of the message as it would be written now (no channel or id).
  MessageRecord cMessageContent();
  // The whole wire record with its channel and id.
  TaggedRecord BuildRecord(const std::string& channel, const std::string& mid);
  void BSendClick();
  // The content form of a stored message macro: loading it (cStreamToMessage) and writing it.
  void LoadContent(ByteView content);
  Bytes ContentForm();
  // Macro mode: Send becomes "&Update" and hands the content form to `update` instead.
  void SetMacroUpdate(std::function<void(const Bytes& content)> update);
  void CAPIToMessage(const std::string& path);
  bool MessageToCAPI(const std::string& path);
  void BPropertiesClick();
  // Adds a button with the caption at the caret (the prompt's answer).
  void AddInstantButton(const QString& caption);
  bool PrintToPdf(const QString& path);
  // The printed page: the header lines, the rule and the body.
  std::unique_ptr<QTextDocument> PrintPage();
  bool ExportRtf(const QString& path);
  bool ImportRtf(const QString& path);
  void cFitToScreen();
  // Local files dropped become attachments (when `drop`), or are refused where attachments are
  // not allowed; false when the drop is not files.
  bool DropFiles(QDropEvent& event, bool drop);
  // A drag from a directory or My Shortcuts tree onto the To list, subject or body: true when
  // its objects are taken (added to the To list when `drop`).
  bool DropObjects(const QObject* source, bool drop);
  // The thesaurus's synonyms of the word at the caret, each "synonym  (part of speech)", and
  // the word replaced by a chosen one.
  QStringList ThesaurusChoices() const;
  void ReplaceWordAtCaret(const QString& choice);
  void HideControls(bool attach, bool reply, bool paste, bool chat, bool subject, bool exportable);

  QTextEdit* body() const { return body_; }
  BodyDocument* document() const { return document_; }
  const MessageRecord& properties() const { return properties_; }
  MessageRecord& properties() { return properties_; }
  // Emitted when the composer closes itself after a send or when refused with the window kept.
  bool refused_kept_open() const { return refused_; }
  bool sent() const { return sent_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Guard(std::string_view handler, const std::function<void()>& step);
  void BuildUi();
  void BToClick();
  void BAttachClick();
  void BAddButtonClick();
  void BPrintClick();
  void BExportClick();
  void BImportClick();
  void BSaveCAPIClick();
  void BMacroClick();
  void BSpellClick();
  void BThesaurusClick();
  QTextCursor WordAtCaret() const;
  void EditButton(int position);
  void StyleConversion(int code);
  void Align(Qt::Alignment alignment);
  // Puts the image list's bullet at the start of every paragraph of the selection.
  void InsertBullets();
  void cShowFont();
  void cApplyHyperlinks();
  void ShowAttachPane(bool show);
  void DeleteSelectedAttachments();
  void Box(const QString& text, BoxKind kind);
  QFont MessageFont() const;
  void Prompt(std::string_view caption, std::string_view title, std::string_view message, const QIcon& icon,
              std::function<void(std::string item)> accepted);
  bool RecipientsLocked() const;

  MessageParts parts_;
  WindowId id_;
  std::unique_ptr<Ui::FMessageOut> ui_;
  MessageRecord properties_;
  BodyDocument* document_ = nullptr;
  QTextEdit* body_ = nullptr;
  QTreeWidget* to_ = nullptr;
  QLineEdit* subject_ = nullptr;
  QWidget* subject_row_ = nullptr;
  QTreeWidget* attach_ = nullptr;
  QSplitter* split_ = nullptr;
  QToolBar* buttons_bar_ = nullptr;
  QToolBar* font_bar_ = nullptr;
  QFontComboBox* font_box_ = nullptr;
  QComboBox* size_box_ = nullptr;
  QComboBox* colour_box_ = nullptr;
  QAction* send_ = nullptr;
  QAction* allow_reply_ = nullptr;
  QAction* receipt_ = nullptr;
  QAction* attach_action_ = nullptr;
  QAction* export_ = nullptr;
  QAction* spell_ = nullptr;
  QAction* thesaurus_ = nullptr;
  QString thesaurus_file_;
  QAction* macro_ = nullptr;
  QAction* bold_ = nullptr;
  QAction* italic_ = nullptr;
  QAction* underline_ = nullptr;
  QAction* left_ = nullptr;
  QAction* center_ = nullptr;
  QAction* right_ = nullptr;
  QAction* paste_to_ = nullptr;
  QAction* chat_to_ = nullptr;
  std::function<void(const Bytes&)> macro_update_;
  bool refused_ = false;
  bool sent_ = false;
  bool closing_ = false;
  bool shown_ = false;  // a composer never shown (an automatic answer) leaves no traces
};

}  // namespace tavrel::client::windows
