#include "client/windows/message_viewer.h"

#include <QPointer>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDrag>
#include <QMimeData>
#include <QMimeDatabase>
#include <QFile>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLCDNumber>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QMenu>
#include <QMouseEvent>
#include <QPrinter>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include "client/core/date_text.h"
#include "client/core/guard.h"
#include "client/core/object_list.h"
#include "client/windows/find_replace.h"
#include "client/windows/form_placement.h"
#include "client/windows/instant_button.h"
#include "client/windows/message_composer.h"
#include "client/windows/rich_text.h"
#include "client/windows/help_document.h"
#include "client/windows/standard_dialogs.h"
#include "platform/screen_reader_names.h"
#include "client/windows/tool_icons.h"
#include "client/windows/x11_desktop.h"
#include "platform/qt_text.h"
#include "ui_FMessageIn.h"

namespace tavrel::client::windows {
namespace {

constexpr int kDataRole = Qt::UserRole + 20;  // the index of the attachment in the record
// What the window manager's minimise, maximise and full screen do to a window.
constexpr Qt::WindowStates kTaken = Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen;

}  // namespace

TFMessageIn::TFMessageIn(MessageParts parts, WindowId id, std::function<TFMessageOut*(const ObjectList&)> create_composer,
                         QWidget* parent)
    : QMainWindow(parent),
      parts_(std::move(parts)),
      id_(id),
      create_composer_(std::move(create_composer)),
      ui_(std::make_unique<Ui::FMessageIn>()) {
  setObjectName(QStringLiteral("FMessageIn"));
  setWindowTitle(QStringLiteral("Message"));
  caption_ = QStringLiteral("Message");
  setAttribute(Qt::WA_DeleteOnClose);
  plain_flags_ = windowFlags();
  BuildUi();
  AddHelpKey(
      *this, [this] { return parts_.state != nullptr ? parts_.state->run.ProgramFolder : std::string(); },
      [this](const QString& text) {
        if (parts_.message_box) parts_.message_box(text, BoxKind::kError);
      });
  resize(520, 420);
  if (parts_.store != nullptr) RestoreFormPlacement(*parts_.store, "FMessageIn", *this, Placement{true, split_});
  flash_.setParent(this);
  flash_.setObjectName(QStringLiteral("TFlash"));
  flash_.setInterval(1000);
  // The window flashes through the window manager's urgency, so its title never goes blank for
  // a screen reader or a task bar; the option is read at each tick.
  connect(&flash_, &QTimer::timeout, this, [this] { Attention(!parts_.option || parts_.option("CMessageFlash")); });
  // A window manager moves a window to another desktop or stacks others over it without a state
  // the window could watch; a restricted window looks twice a second.
  in_view_.setParent(this);
  in_view_.setInterval(500);
  connect(&in_view_, &QTimer::timeout, this, [this] {
    if (!restricted_ || !isVisible()) return;
    x11::KeepOnEveryDesktop(*this);
    x11::RaiseOverOthers(*this);
  });
}

TFMessageIn::~TFMessageIn() = default;

void TFMessageIn::Guard(std::string_view handler, const std::function<void()>& step) {
  if (parts_.log != nullptr) {
    Guarded(*parts_.log, "TFMessageIn." + std::string(handler), step);
  } else {
    step();
  }
}

void TFMessageIn::BuildUi() {
  auto* bar = addToolBar(QStringLiteral("TButton"));
  bar->setObjectName(QStringLiteral("TButton"));
  // Pictures with the captions as hints; Reply keeps its caption beside its picture.
  bar->setToolButtonStyle(Qt::ToolButtonIconOnly);
  bar->setMovable(false);
  auto add = [this, bar](const char* name, const QString& text, auto slot) {
    static const std::pair<std::string_view, const char*> kIcons[] = {
        {"BReply", "mail-reply-sender"}, {"BReplyToAll", "mail-reply-all"}, {"BForward", "mail-forward"},
        {"BPrev", "go-previous"},        {"BNext", "go-next"},              {"BDelete", "edit-delete"},
        {"BExport", "document-save"},    {"BPrint", "document-print"},      {"BCopy", "edit-copy"}};
    QAction* action = bar->addAction(text);
    action->setObjectName(QString::fromLatin1(name));
    action->setToolTip(QString(text).remove(QLatin1Char('&')));
    // A bar button shows no mnemonic: the caption's Alt key is the action's own.
    if (text.contains(QLatin1Char('&'))) action->setShortcut(QKeySequence::mnemonic(text));
    for (const auto& [button, icon] : kIcons) {
      if (button == name) action->setIcon(ToolIcon(icon));
    }
    connect(action, &QAction::triggered, this, slot);
    return action;
  };
  reply_ = add("BReply", QStringLiteral("&Reply"), [this] { BReplyClick(); });
  if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(reply_)))
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  reply_all_ = add("BReplyToAll", QStringLiteral("Reply To All"), [this] { BReplyToAllClick(); });
  forward_ = add("BForward", QStringLiteral("&Forward"), [this] { BForwardClick(); });
  prev_ = add("BPrev", QStringLiteral("Previous"), [this] { BPrevClick(); });
  next_ = add("BNext", QStringLiteral("Next"), [this] { BNextClick(); });
  prev_->setEnabled(false);
  next_->setEnabled(false);
  delete_ = add("BDelete", QStringLiteral("Delete"), [this] { BDeleteClick(); });
  delete_->setEnabled(false);
  export_ = add("BExport", QStringLiteral("Export"), [this] {
    Guard("BExportClick", [this] {
      // The expiry may close this window while the file dialog is open: the dialog goes with it.
      OpenSaveFileName(*this, QStringLiteral("Save Rich Text File"), StartFolder(parts_, true),
                       QStringLiteral("Rich Text Files (*.RTF *.rtf)"),
                       [this](const QString& path) { Guard("BExportClick", [&] { ExportRtf(RtfFileName(path)); }); });
    });
  });
  print_ = add("BPrint", QStringLiteral("Print"), [this] {
    Guard("BPrintClick", [this] { OpenPrintPage(*this, [this] { return PrintPage(); }, subject_->text()); });
  });
  copy_ = add("BCopy", QStringLiteral("Copy"), [this] { body_->copy(); });
  // A click on a bar item stops the alert.
  connect(bar, &QToolBar::actionTriggered, this, [this] { StopAlert(); });

  auto* central = new QWidget(this);
  ui_->setupUi(central);
  central->setObjectName(QStringLiteral("PClient"));
  QGroupBox* header = ui_->PTGroup1;
  to_ = ui_->MTo;
  // One line high: the recipients wrap, and the scroll bar shows once they take two lines. The
  // margin is kept above the line only, so the next line does not peek in below.
  to_->document()->setDocumentMargin(2);
  const QMargins frame = to_->contentsMargins();
  to_->setFixedHeight(to_->fontMetrics().lineSpacing() + static_cast<int>(to_->document()->documentMargin()) +
                      frame.top() + frame.bottom());
  from_ = ui_->LFrom;
  sent_ = ui_->LSent;
  subject_ = ui_->LSubject;
  subject_label_ = ui_->LSubjectLabel;
  split_ = ui_->Split1;
  body_ = ui_->RMessage;
  document_ = new BodyDocument(body_);
  body_->setDocument(document_);
  body_->setReadOnly(true);
  body_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse);
  RegisterButtons(*document_);
  body_->viewport()->installEventFilter(this);
  body_->viewport()->setMouseTracking(true);
  body_->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("PBMessage"));
  menu->addAction(QStringLiteral("&Copy"), body_, &QTextEdit::copy);
  menu->addAction(QStringLiteral("&Print"), print_, &QAction::trigger);
  menu_reply_ = menu->addAction(QStringLiteral("&Reply"), reply_, &QAction::trigger);
  menu_reply_->setObjectName(QStringLiteral("MReply"));
  menu_export_ = menu->addAction(QStringLiteral("&Export"), export_, &QAction::trigger);
  menu_export_->setObjectName(QStringLiteral("MExport"));
  menu->addAction(QStringLiteral("&Find"), this, [this] {
    auto* dialog = new FindReplace(*body_, false, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
  });
  connect(body_, &QWidget::customContextMenuRequested, this,
          [this, menu](const QPoint& at) { menu->popup(body_->viewport()->mapToGlobal(at)); });

  // The sender menu: a chat room with the sender alone, titled after the message.
  if (parts_.chat_create) {
    auto* sender_menu = new QMenu(this);
    sender_menu->setObjectName(QStringLiteral("PFrom"));
    sender_menu->addAction(QStringLiteral("Chat"), this, [this] {
      Guard("MChatClick", [this] {
        parts_.chat_create({Recipient{message_.sender_identity, {message_.sender_uid}}}, "RE: " + message_.subject);
      });
    });
    from_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(from_, &QWidget::customContextMenuRequested, this,
            [this, sender_menu](const QPoint& at) { sender_menu->popup(from_->mapToGlobal(at)); });
  }

  attach_pane_ = ui_->PAttach;
  attach_ = ui_->TAttach;
  connect(attach_, &QTreeWidget::itemDoubleClicked, this, [this] { OpenAttachment(); });
  attach_->viewport()->installEventFilter(this);
  attach_->viewport()->setMouseTracking(true);
  header->installEventFilter(this);
  header->setMouseTracking(true);
  body_->installEventFilter(this);
  connect(ui_->BSave, &QPushButton::clicked, this, [this] { BSaveClick(); });
  setCentralWidget(central);
  auto* status = new QStatusBar(this);
  status->setObjectName(QStringLiteral("SStatusMsg"));
  setStatusBar(status);
  attach_pane_->hide();
  NameUnnamedParts(*this);
}

void TFMessageIn::HideControls(bool reply, bool chat, bool subject, bool exportable) {
  reply_hidden_ = reply;
  export_hidden_ = exportable;
  // A hidden action still fires when triggered: hidden ones are disabled too.
  for (QAction* action : {reply_, reply_all_, forward_, menu_reply_}) {
    action->setVisible(!reply);
    if (reply) action->setEnabled(false);
  }
  if (chat) from_->setContextMenuPolicy(Qt::NoContextMenu);
  subject_label_->setVisible(!subject);
  subject_->setVisible(!subject);
  for (QAction* action : {export_, menu_export_}) {
    action->setVisible(!exportable);
    action->setEnabled(!exportable);
  }
}

void TFMessageIn::HideDelete() {
  delete_hidden_ = true;
  delete_->setVisible(false);
}

void TFMessageIn::KeepPlacement(bool position, bool size) {
  keep_position_ = position;
  keep_size_ = size;
}

void TFMessageIn::ClearRestrictions() {
  if (delete_hidden_) {
    delete_hidden_ = false;
    delete_->setVisible(true);
  }
  if (floating_ && parts_.windows != nullptr) parts_.windows->SetWindowTopmost(id_, false);
  restricted_ = false;
  in_view_.stop();
  ChangeFlags(plain_flags_);
}

void TFMessageIn::RemoveSystemMenu() {
  // The window keeps its title, its task-bar button and its place among the windows Alt+Tab
  // reaches; its frame offers no menu, close, minimise or maximise where the window manager
  // reads that from the window. Where it offers them anyway, the window undoes what they did.
  restricted_ = true;
  if (isVisible()) in_view_.start();
  ChangeFlags((windowFlags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint) & ~Qt::WindowSystemMenuHint &
              ~Qt::WindowCloseButtonHint & ~Qt::WindowMinMaxButtonsHint);
}

void TFMessageIn::ChangeFlags(Qt::WindowFlags flags) {
  // Above the others exactly while its message asks for it.
  flags.setFlag(Qt::WindowStaysOnTopHint, floating_);
  if (windowFlags() != flags) {
    if (isVisible() && windowHandle() != nullptr) {
      // In place: hidden and shown again, the window would lose its place among the others.
      overrideWindowFlags(flags);
      windowHandle()->setFlags(flags);
    } else {
      setWindowFlags(flags);
    }
  }
  if (restricted_) {
    winId();  // the window the hints go on, before it shows
    x11::OfferMoveAndResizeOnly(*this);
  }
}

void TFMessageIn::cDisplayPrevNext() {
  prev_->setEnabled(false);
  next_->setEnabled(false);
  delete_->setEnabled(false);
  if (!parts_.history_neighbours) return;
  const HistoryNeighbours around = parts_.history_neighbours(id_);
  if (!around.has_item) return;
  // Only the single message window counts what is still unread.
  ui_->VUnread->setVisible(around.single_window);
  if (around.single_window) ui_->VUnread->display(around.unread);
  delete_->setEnabled(true);
  prev_->setEnabled(!around.previous.empty());
  next_->setEnabled(!around.next.empty());
}

void TFMessageIn::Step(bool forward) {
  Guard(forward ? "BNextClick" : "BPrevClick", [&] {
    if (!parts_.history_neighbours || !parts_.history_show) return;
    const HistoryNeighbours around = parts_.history_neighbours(id_);
    const std::string& other = forward ? around.next : around.previous;
    if (other.empty()) return;
    parts_.history_show(id_, other);
    cDisplayPrevNext();
  });
}

void TFMessageIn::BDeleteClick() {
  Guard("BDeleteClick", [&] {
    if (!parts_.history_neighbours || !parts_.history_delete) return;
    const HistoryNeighbours around = parts_.history_neighbours(id_);
    if (!around.has_item) return;
    // Deleting may ask first over this window, which takes the question along when it goes.
    parts_.history_delete(id_, this, [self = QPointer<TFMessageIn>(this), around] {
      if (self.isNull() || self->closing_) return;
      self->Guard("BDeleteClick", [&] {
        // In the single message window the next item takes the deleted one's place.
        if (around.single_window && !around.next.empty() && self->parts_.history_show) {
          self->parts_.history_show(self->id_, around.next);
          self->cDisplayPrevNext();
          return;
        }
        self->closing_ = true;
        self->close();
      });
    });
  });
}

void TFMessageIn::cStreamToMessage(const TaggedRecord& record) {
  Guard("cStreamToMessage", [&] {
    // The message's own restrictions follow it once it is shown.
    ClearRestrictions();
    recipients_.clear();
    attach_->clear();
    from_->clear();
    document_->clear();
    // A cut record shows what was read up to the fault.
    bool cut = false;
    message_ = ReadMessageUpToFault(record.bytes(), MessageForm::kWire, cut);
    if (cut && parts_.log != nullptr)
      parts_.log->cWriteLog("Exception: [The message record is cut short] TFMessageIn.cStreamToMessage");
    const bool sender_caption = parts_.state != nullptr && parts_.state->policy.SenderCaption;
    for (const MessageRecipient& r : message_.recipients) {
      recipients_.push_back(Recipient{r.object, {}});
      if (r.uid) recipients_.back().objects.push_back(*r.uid);
    }
    for (std::size_t i = 0; i < message_.attachments.size(); ++i) {
      const std::string name = SafeAttachmentName(message_.attachments[i].file_name);
      auto* node = new QTreeWidgetItem(attach_, {Q(name.empty() ? std::string("attachment") : name)});
      // The icon of the file's kind, by its name alone.
      const QMimeType type = QMimeDatabase().mimeTypeForFile(node->text(0), QMimeDatabase::MatchExtension);
      node->setIcon(0, QIcon::fromTheme(type.iconName(), QFileIconProvider().icon(QFileIconProvider::File)));
      node->setData(0, kDataRole, static_cast<int>(i));
    }
    for (QAction* action : {reply_, reply_all_, menu_reply_}) action->setEnabled(message_.reply_allowed && !reply_hidden_);
    forward_->setEnabled(!reply_hidden_);
    from_->setText(Q(message_.sender_identity));
    subject_->setText(Q(message_.subject));
    sent_->setText(LocaleDateTimeText(message_.sent_time));
    caption_ = sender_caption ? QStringLiteral("From: ") + Q(message_.sender_identity) : Q(message_.subject);
    setWindowTitle(caption_);
    if (!message_.body_unreadable) LoadBodyWithButtons(*document_, message_.body, message_.buttons);
    to_->setPlainText(Q(ObjectsToString(recipients_)));
    ShowAttachPane();
    cDisplayPrevNext();
    LoadSound();
    SuspendScreenSaver();
  });
}

void TFMessageIn::SuspendScreenSaver() {
  const bool policy = parts_.state != nullptr && parts_.state->policy.CloseScreenSaver;
  if (!(policy || message_.suspend_saver) || parts_.windows == nullptr) return;
  // The X server knows only its own saver; a locker of the desktop (xscreensaver, light-locker)
  // cannot be asked without waiting, so the desktop's reset goes out whatever the X server says.
  parts_.windows->CloseScreenSaver();
}

void TFMessageIn::LoadSound() {
  std::optional<WindowSound> sound;
  if (message_.sound) {
    sound = WindowSound{message_.sound->file, message_.sound->loop};
    if (!message_.sound->local && message_.sound->data) {
      // The sender's sound travels along: a copy of our own in the private folder plays it.
      const std::string folder = parts_.temp_folder ? parts_.temp_folder() : std::string();
      const std::string name = "~TV" + QString::number(id_).toStdString() + "-" +
                               QString::number(QDateTime::currentMSecsSinceEpoch()).toStdString() + ".WAV";
      const std::string path = WriteReceivedFile(folder, name, *message_.sound->data);
      if (path.empty()) {
        if (parts_.log != nullptr)
          parts_.log->cWriteLog("Exception: [The sound could not be written] TFMessageIn.cStreamToMessage Sound");
        sound.reset();
      } else {
        sound->file = path;
      }
    }
  }
  if (parts_.window_sound) parts_.window_sound(id_, sound);
}

void TFMessageIn::ShowAttachPane() {
  attach_pane_->setVisible(attach_->topLevelItemCount() > 0);
  if (attach_pane_->isVisible()) {
    const QList<int> sizes = split_->sizes();
    if (sizes.size() == 2 && sizes[1] < 40) {
      const int total = std::max(sizes[0] + sizes[1], 200);
      split_->setSizes({total / 2, total - total / 2});
    }
  }
}

QString TFMessageIn::LFrom() const { return from_->text(); }

void TFMessageIn::Attention(bool on) {
  // A window not shown yet is asked at the next tick.
  if (attention_ != on && (x11::DemandAttention(*this, on) || !on)) attention_ = on;
}

void TFMessageIn::cActivateFlash(bool on) {
  flashing_ = on;
  if (on) {
    flash_.start();
    Attention(!parts_.option || parts_.option("CMessageFlash"));
    return;
  }
  flash_.stop();
  Attention(false);
  if (parts_.restore_tray) {
    parts_.restore_tray();
  } else if (parts_.windows != nullptr) {
    parts_.windows->TrayStopAnimation();
  }
}

void TFMessageIn::StopAlert() {
  if (flashing_) cActivateFlash(false);
  if (parts_.windows != nullptr && !(message_.sound && message_.sound->until_closed)) parts_.windows->StopSound();
}

void TFMessageIn::FramePress() {
  // The window manager takes the focus for a move or a size begun on the frame with the button
  // still held; its own placing and a click in the window are not that.
  if (!isVisible() || !x11::PressOnFrame(*this)) return;
  if (parts_.windows != nullptr && !(message_.sound && message_.sound->until_closed)) parts_.windows->StopSound();
}

void TFMessageIn::cFitToScreen() { FitToScreen(*this); }

TFMessageOut* TFMessageIn::Answer(int kind) {
  TFMessageOut* composer = nullptr;
  Guard(kind == 0 ? "BReplyClick" : kind == 1 ? "BReplyToAllClick" : "BForwardClick", [&] {
    if (!create_composer_) return;
    static const UserMap kNone;
    const UserMap& users = parts_.users != nullptr ? *parts_.users : kNone;
    ObjectList to;
    if (kind == 0) {
      ObjectsAddObject(to, message_.sender_identity, message_.sender_uid);
    } else if (kind == 1) {
      ObjectsAddObjects(to, recipients_, users);
      ObjectsAddObject(to, message_.sender_identity, message_.sender_uid);
      if (parts_.state != nullptr) ObjectsDeleteObject(to, parts_.state->run.OwnUID);
    }
    composer = create_composer_(to);
    if (composer == nullptr) return;
    const QString subject = Q(message_.subject);
    const QString prefix = kind == 2 ? QStringLiteral("FW:") : QStringLiteral("RE:");
    composer->SetSubject(subject.contains(prefix) ? subject : prefix + QStringLiteral(" ") + subject);
    BodyDocument& out = *composer->document();
    if (!document_->isEmpty()) {
      // The answer's own line first, then a blank line, then the quote (its header first when
      // asked for), every line of which a reply marks with ">".
      QTextCursor cursor(&out);
      cursor.movePosition(QTextCursor::End);
      cursor.insertBlock();
      cursor.insertBlock();
      const bool details = (parts_.option && parts_.option("CMessageHeader")) ||
                           (parts_.state != nullptr && parts_.state->policy.ReplyHeaderAlways);
      if (details) cursor.insertBlock();
      const int quote = cursor.blockNumber();
      if (details) {
        cursor.insertText(QStringLiteral("-----Original Tavrel-----"));
        for (const QString& line : {QStringLiteral("From: ") + from_->text(), QStringLiteral("Sent: ") + sent_->text(),
                                    QStringLiteral("To: ") + to_->toPlainText(), QStringLiteral("Subject: ") + subject}) {
          cursor.insertBlock();
          cursor.insertText(line);
        }
        cursor.insertBlock();
      }
      cursor.insertFragment(QTextDocumentFragment(document_));
      out.SettlePictures();
      if (kind != 2) {
        // A paragraph may hold several lines (line breaks within it): each of them is marked,
        // the last first so that the earlier positions stay where they were.
        for (QTextBlock block = out.findBlockByNumber(quote); block.isValid(); block = block.next()) {
          const QString text = block.text();
          QTextCursor mark(block);
          for (qsizetype at = text.lastIndexOf(QChar::LineSeparator); at >= 0;
               at = at > 0 ? text.lastIndexOf(QChar::LineSeparator, at - 1) : -1) {
            mark.setPosition(block.position() + static_cast<int>(at) + 1);
            mark.insertText(QStringLiteral(">"));
          }
          mark.setPosition(block.position());
          mark.insertText(QStringLiteral(">"));
        }
      }
      composer->body()->setTextCursor(QTextCursor(&out));
    }
    if (kind == 2 && parts_.temp_folder) {
      const std::string folder = parts_.temp_folder();
      for (const MessageAttachment& a : message_.attachments) {
        if (a.data.empty()) continue;
        const std::string path = WriteReceivedFile(folder, a.file_name, a.data);
        if (!path.empty()) composer->cAddFile(Q(path));
      }
    }
    composer->show();
    composer->body()->setFocus();
    closing_ = true;
    close();
  });
  return composer;
}

void TFMessageIn::BInstantButtonMouseUp(int position) {
  Guard("BInstantButtonMouseUp", [&] {
    const auto button = ButtonAt(*document_, position);
    if (!button) return;
    const std::string mid = message_.mid;
    const std::string reply_subject = "RE: " + message_.subject + " (" + button->caption + ")";
    RecipientList sender;
    ObjectsAddObject(sender, message_.sender_identity, message_.sender_uid);
    bool answered = false;
    if (button->delivery_response && parts_.delivered) {
      parts_.delivered(mid, button->state);
      answered = true;
    }
    // A launch that asks first waits for its answer over this window; the reply goes out
    // meanwhile, and the window closes once the launch is settled.
    const std::string link = button->launch ? button->launch_link : std::string();
    const bool asks = !link.empty() && !IsWebTarget(link);
    if (!link.empty() && !asks) OpenTarget(parts_, this, link);
    const QPointer<TFMessageIn> self(this);
    if (button->instant_reply && parts_.windows != nullptr) {
      // A reply may say why it was not sent: the expiry may close this window meanwhile.
      parts_.windows->cMessageSimple(sender, reply_subject, button->caption, true, false, false);
      answered = true;
    }
    if (self.isNull()) return;
    const auto close_answered = [self, answered] {
      // A launch alone leaves the window open.
      if (!answered || self.isNull() || self->closing_) return;
      self->closing_ = true;
      self->close();
    };
    if (asks) OpenTarget(parts_, this, link, close_answered);
    else close_answered();
  });
}

void TFMessageIn::OpenLinkAt(int position) {
  Guard("RMessageRVMouseUp", [&] {
    QTextCursor cursor(document_);
    cursor.setPosition(position);
    const QTextBlock block = cursor.block();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (position < fragment.position() || position > fragment.position() + fragment.length()) continue;
      QString target = fragment.charFormat().anchorHref();
      if (target.isEmpty()) {
        const QString text = fragment.text();
        int found = -1;
        for (const char* key : {"HTTPS:", "HTTP:", "WWW."}) {
          found = text.indexOf(QString::fromLatin1(key), 0, Qt::CaseInsensitive);
          if (found >= 0) break;
        }
        if (found < 0) return;
        target = text.mid(found);
      }
      if (target.startsWith(QStringLiteral("www."), Qt::CaseInsensitive)) target.prepend(QStringLiteral("http://"));
      OpenTarget(parts_, this, S(target.trimmed()));
      return;
    }
  });
}

void TFMessageIn::OpenAttachment() {
  Guard("TAttachDblClick", [&] {
    QTreeWidgetItem* node = attach_->currentItem();
    if (node == nullptr) return;
    const auto index = static_cast<std::size_t>(node->data(0, kDataRole).toInt());
    if (index >= message_.attachments.size()) return;
    const std::string folder = parts_.temp_folder ? parts_.temp_folder() : std::string();
    const std::string path = folder.empty() ? std::string()
                                            : WriteReceivedFile(folder, message_.attachments[index].file_name,
                                                                message_.attachments[index].data);
    if (path.empty()) {
      if (parts_.message_box)
        parts_.message_box(QStringLiteral("The attachment could not be executed from the temporary files folder."),
                           BoxKind::kError);
      return;
    }
    OpenTarget(parts_, this, path);
  });
}

QList<QTreeWidgetItem*> TFMessageIn::AttachmentsToSave() const {
  QList<QTreeWidgetItem*> nodes = attach_->selectedItems();
  if (nodes.isEmpty()) {
    for (int i = 0; i < attach_->topLevelItemCount(); ++i) nodes.push_back(attach_->topLevelItem(i));
  }
  // In list order, whatever order they were selected in.
  std::sort(nodes.begin(), nodes.end(), [this](QTreeWidgetItem* a, QTreeWidgetItem* b) {
    return attach_->indexOfTopLevelItem(a) < attach_->indexOfTopLevelItem(b);
  });
  return nodes;
}

QString TFMessageIn::SaveNamesText() const {
  QString text;
  for (QTreeWidgetItem* node : AttachmentsToSave()) text += QLatin1Char('"') + node->text(0) + QStringLiteral("\" ");
  return text;
}

QStringList TFMessageIn::SaveAttachmentsAs(const QStringList& targets) {
  QStringList written;
  const QList<QTreeWidgetItem*> nodes = AttachmentsToSave();
  for (qsizetype i = 0; i < nodes.size(); ++i) {
    if (i >= targets.size()) {
      if (parts_.message_box)
        parts_.message_box(QStringLiteral("Some selected attachments were not saved because a filename was not provided."),
                           BoxKind::kWarning);
      break;
    }
    const auto index = static_cast<std::size_t>(nodes[i]->data(0, kDataRole).toInt());
    if (index >= message_.attachments.size()) continue;
    if (!WriteAttachmentTo(S(targets[i]), message_.attachments[index].data)) {
      if (parts_.message_box) parts_.message_box(QStringLiteral("Unable to save attachments to this location."), BoxKind::kError);
      continue;
    }
    written.push_back(targets[i]);
  }
  return written;
}

void TFMessageIn::BSaveClick() {
  Guard("BSaveClick", [this] {
    // Over the window without waiting in the click: the expiry may close the window meanwhile,
    // and the dialog goes with it.
    auto* dialog = new QFileDialog(this, QStringLiteral("Save Attachments"), StartFolder(parts_, true),
                                   QStringLiteral("All Files (*)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("DSave"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // The file-name box takes a list of quoted names only in the program's own dialog.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->selectFile(SaveNamesText());
    connect(dialog, &QFileDialog::filesSelected, this, [this](const QStringList& files) {
      Guard("BSaveClick", [&] { SaveAttachmentsAs(files); });
    });
    dialog->open();
  });
}

std::unique_ptr<QTextDocument> TFMessageIn::PrintPage() {
  return PrintDocument(*document_, {{QStringLiteral("To: "), to_->toPlainText()},
                                    {QStringLiteral("From: "), from_->text()},
                                    {QStringLiteral("Sent: "), sent_->text()},
                                    {QStringLiteral("Subject: "), subject_->text()}});
}

bool TFMessageIn::PrintToPdf(const QString& path) { return PrintToPdfFile(*PrintPage(), subject_->text(), path); }

bool TFMessageIn::ExportRtf(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const std::string rtf = WriteRtf(*document_);
  return file.write(rtf.data(), static_cast<qint64>(rtf.size())) == static_cast<qint64>(rtf.size());
}

void TFMessageIn::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  Guard("FormShow", [this] {
    // "Show new messages on top of other applications", unless shown inactive.
    const bool top = parts_.option && parts_.option("CMessageTop") && !parts_.option("RMessageShowInactive");
    if (top && parts_.windows != nullptr && !parts_.windows->IsForegroundWindow(id_))
      parts_.windows->SetForegroundWindow(id_);
  });
  cFitToScreen();
  FitToScreenOncePlaced(*this);
  ShowAttachPane();
  if (restricted_) {
    x11::OfferMoveAndResizeOnly(*this);
    in_view_.start();
  }
}

void TFMessageIn::closeEvent(QCloseEvent* event) {
  // The window manager's close (its button, Alt+F4, a task list) is not offered by a restricted
  // window; the program's own closing (an answer, the expiry, Delete) goes on.
  if (restricted_ && event->spontaneous()) {
    event->ignore();
    return;
  }
  closing_ = true;
  in_view_.stop();
  if (flashing_) cActivateFlash(false);
  flash_.stop();
  if (parts_.windows != nullptr && message_.sound) parts_.windows->StopSound();
  if (parts_.store != nullptr) {
    Placement kept{keep_size_, split_};
    kept.position = keep_position_;
    SaveFormPlacement(*parts_.store, "FMessageIn", *this, kept);
  }
  if (parts_.viewer_closed) parts_.viewer_closed(id_);
  QMainWindow::closeEvent(event);
}

void TFMessageIn::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    // Minimizing, maximizing or restoring the window stops the alert.
    StopAlert();
    // A restricted window minimised or maximised by the window manager goes back at once; the
    // program's own maximising (the message's size) and a restore stand.
    const Qt::WindowStates before = static_cast<QWindowStateChangeEvent*>(event)->oldState() & kTaken;
    if (restricted_ && event->spontaneous() && (windowState() & kTaken & ~before)) {
      QTimer::singleShot(0, this, [this, before] {
        if (!restricted_) return;
        setWindowState((windowState() & ~kTaken) | before);
        raise();
      });
    }
  }
  if (event->type() == QEvent::ActivationChange && event->spontaneous()) FramePress();
  QMainWindow::changeEvent(event);
}

bool TFMessageIn::nativeEvent(const QByteArray& type, void* message, qintptr* result) {
  // A restricted window rolled up or put below all others by the window manager (its window
  // menu offers both whatever the window says) comes back into view at once.
  if (restricted_ && type == QByteArrayLiteral("xcb_generic_event_t") && x11::IsStateChange(*this, message)) {
    QTimer::singleShot(0, this, [this] {
      if (restricted_) x11::UndoHidingStates(*this);
    });
  }
  return QMainWindow::nativeEvent(type, message, result);
}

void TFMessageIn::keyPressEvent(QKeyEvent* event) {
  StopAlert();
  QMainWindow::keyPressEvent(event);
}

void TFMessageIn::DragAttachments() {
  Guard("TAttachMouseDown", [&] {
    const std::string folder = parts_.temp_folder ? parts_.temp_folder() : std::string();
    if (folder.empty()) return;
    QList<QUrl> files;
    for (QTreeWidgetItem* node : attach_->selectedItems()) {
      const auto index = static_cast<std::size_t>(node->data(0, kDataRole).toInt());
      if (index >= message_.attachments.size()) continue;
      const std::string path = WriteReceivedFile(folder, message_.attachments[index].file_name, message_.attachments[index].data);
      if (!path.empty()) files.push_back(QUrl::fromLocalFile(Q(path)));
    }
    if (files.isEmpty()) return;
    auto* data = new QMimeData;  // the drag owns it
    data->setUrls(files);
    auto* drag = new QDrag(attach_);
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction);
  });
}

bool TFMessageIn::eventFilter(QObject* watched, QEvent* event) {
  // Every fourth mouse move over the window's parts stops the alert.
  if (event->type() == QEvent::MouseMove && ++mouse_moves_ % 4 == 0) StopAlert();
  if (watched == body_ && event->type() == QEvent::FocusIn && !body_entered_) {
    // The first time the body receives the focus it gives it up, so keys reach the window.
    body_entered_ = true;
    QTimer::singleShot(0, body_, [this] { body_->clearFocus(); });
  }
  const bool press = event->type() == QEvent::MouseButtonPress;
  if (watched == attach_->viewport() && (press || event->type() == QEvent::MouseMove)) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (press && mouse->button() == Qt::LeftButton) drag_start_ = mouse->position().toPoint();
    if (!press && (mouse->buttons() & Qt::LeftButton) &&
        (mouse->position().toPoint() - drag_start_).manhattanLength() >= QApplication::startDragDistance() &&
        !attach_->selectedItems().isEmpty()) {
      DragAttachments();
      return true;
    }
  }
  if (watched == body_->viewport()) {
    if (event->type() == QEvent::MouseButtonRelease) {
      const int exact = ClickedPosition(*body_, *static_cast<QMouseEvent*>(event));
      if (exact >= 0 && ButtonAt(*document_, exact)) {
        // From the event loop, not inside the body's own event: the handler may wait on a question.
        QTimer::singleShot(0, this, [this, exact] { BInstantButtonMouseUp(exact); });
        return true;
      }
      if (exact >= 0 && !body_->textCursor().hasSelection()) OpenLinkAt(exact);
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace tavrel::client::windows
