#pragma once
// The message viewer: header, body with its instant buttons, attachments; it flashes until the
// user attends to it, replies, replies to all, forwards, prints, exports and saves attachments.
#include <QMainWindow>
#include <memory>
#include <QTimer>
#include <memory>

#include "client/windows/body_document.h"
#include "client/windows/message_parts.h"
#include "protocol/message_record.h"

class QAction;
class QLabel;
class QPlainTextEdit;
class QSplitter;
class QTextEdit;
class QTreeWidget;
class QTreeWidgetItem;
class QPushButton;

namespace Ui {
class FMessageIn;
}  // namespace Ui

namespace tavrel::client::windows {

class TFMessageOut;

class TFMessageIn final : public QMainWindow {
  Q_OBJECT

 public:
  // `create_composer` is the factory's cCreateMessageOut for replies and forwards.
  TFMessageIn(MessageParts parts, WindowId id, std::function<TFMessageOut*(const ObjectList&)> create_composer,
              QWidget* parent = nullptr);
  ~TFMessageIn() override;

  WindowId id() const { return id_; }
  void cStreamToMessage(const TaggedRecord& record);
  void cActivateFlash(bool on);
  void cFitToScreen();
  void HideControls(bool reply, bool chat, bool subject, bool exportable);
  void HideDelete();
  // No system menu, close box or minimise and maximise boxes, for the user: what the window
  // manager still offers of them is undone; the program closes the window as before. Until the
  // next message.
  void RemoveSystemMenu();
  bool restricted() const { return restricted_; }
  // False: closing leaves the stored place (or size) for later windows as it was.
  void KeepPlacement(bool position, bool size);
  // The window floats above the others at its message's asking (undone for the next message).
  void NoteFloating(bool on) { floating_ = on; }
  // Previous, Next and Delete follow the history item shown.
  void cDisplayPrevNext();
  void BPrevClick() { Step(false); }
  void BNextClick() { Step(true); }
  void BDeleteClick();
  bool delete_hidden() const { return delete_hidden_; }

  // Reply (0), Reply To All (1), Forward (2); the composer made.
  TFMessageOut* BReplyClick() { return Answer(0); }
  TFMessageOut* BReplyToAllClick() { return Answer(1); }
  TFMessageOut* BForwardClick() { return Answer(2); }
  // Performs the button at a body position as a left-button release would.
  void BInstantButtonMouseUp(int position);
  // What the save dialog's file-name box offers: the safe names of the selected attachments
  // (all when none is selected), each in double quotes followed by a blank.
  QString SaveNamesText() const;
  // Writes those attachments in order to the names the user kept; fewer names than
  // attachments warns and skips the rest. The paths written.
  QStringList SaveAttachmentsAs(const QStringList& targets);
  bool PrintToPdf(const QString& path);
  // The printed page: the header lines, the rule and the body.
  std::unique_ptr<QTextDocument> PrintPage();
  bool ExportRtf(const QString& path);

  const MessageRecord& message() const { return message_; }
  const ObjectList& recipients() const { return recipients_; }
  QString LFrom() const;
  QString caption_text() const { return caption_; }
  bool flashing() const { return flashing_; }
  bool closing() const { return closing_; }
  QTextEdit* body() const { return body_; }
  BodyDocument* document() const { return document_; }
  QTreeWidget* attachments() const { return attach_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool nativeEvent(const QByteArray& type, void* message, qintptr* result) override;

 private:
  void ClearRestrictions();
  // New flags for the window, shown or not, with "stays on top" as its message asks.
  void ChangeFlags(Qt::WindowFlags flags);
  // Asks the window manager to draw the user's eye to the window, or no longer.
  void Attention(bool on);
  void Guard(std::string_view handler, const std::function<void()>& step);
  void BuildUi();
  TFMessageOut* Answer(int kind);
  void OpenLinkAt(int position);
  void OpenAttachment();
  void BSaveClick();
  QList<QTreeWidgetItem*> AttachmentsToSave() const;
  void StopAlert();
  // A press on the window's frame: the other system commands, which stop only the sound.
  void FramePress();
  // Tells whether the window has a screen saver to close for its message, and closes it.
  void SuspendScreenSaver();
  void ShowAttachPane();
  // The message's sound (112, or 114 written to the private folder) for the alert.
  void LoadSound();
  void Step(bool forward);
  // Drags the selected attachments out as files of the private temporary folder.
  void DragAttachments();
  QPoint drag_start_;
  bool delete_hidden_ = false;

  MessageParts parts_;
  WindowId id_;
  std::function<TFMessageOut*(const ObjectList&)> create_composer_;
  std::unique_ptr<Ui::FMessageIn> ui_;
  MessageRecord message_;
  ObjectList recipients_;
  QString caption_;
  bool flashing_ = false;
  bool attention_ = false;  // the window manager is asked to draw the eye to the window
  bool reply_hidden_ = false;
  bool export_hidden_ = false;
  bool closing_ = false;
  bool keep_position_ = true;
  bool floating_ = false;
  bool restricted_ = false;  // without system menu and buttons
  bool keep_size_ = true;
  Qt::WindowFlags plain_flags_;  // without a message's restrictions
  bool body_entered_ = false;
  int mouse_moves_ = 0;
  QTimer flash_;
  QTimer in_view_;  // a restricted window taken back onto the desktop and over other programs
  BodyDocument* document_ = nullptr;
  QTextEdit* body_ = nullptr;
  QPlainTextEdit* to_ = nullptr;
  QLabel* from_ = nullptr;
  QLabel* sent_ = nullptr;
  QLabel* subject_ = nullptr;
  QLabel* subject_label_ = nullptr;
  QTreeWidget* attach_ = nullptr;
  QWidget* attach_pane_ = nullptr;
  QSplitter* split_ = nullptr;
  QAction *reply_, *reply_all_, *forward_, *prev_, *next_, *delete_, *export_, *print_, *copy_;
  QAction* menu_reply_ = nullptr;
  QAction* menu_export_ = nullptr;
};

}  // namespace tavrel::client::windows
