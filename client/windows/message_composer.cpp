/*
 * A message composer window: a button bar and a font bar above a To list, a subject row, a
 * rich-text body and an attachment list, with a status bar below. The constructor builds the
 * widgets and then resets the form through cClear. parts_ supplies every outside service (log,
 * store, users, prompts, send, join), and each one left unwired simply turns its feature off.
 * Sending runs BSendClick, then BuildRecord, then cMessageContent, which merges properties_ with
 * the live widgets and compresses the sound and attachments. The same content can be saved as a
 * CAPI text file, exported as RTF, printed, or handed to a macro updater. An event filter on the
 * child widgets routes drops, Delete and F7 keys, and clicks on instant buttons.
 */
#include "client/windows/message_composer.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <algorithm>
#include <QMimeData>
#include <QColorDialog>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QFontComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPrinter>
#include <QPushButton>
#include <QScrollBar>
#include <QAbstractTextDocumentLayout>
#include <QActionGroup>
#include <QClipboard>
#include <QTextImageFormat>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextStream>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindow>
#include <QFileIconProvider>
#include <QDir>
#include <QInputDialog>
#include <QTimer>
#include <QStyle>
#include <QToolButton>

#include "client/core/date_text.h"
#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/windows/find_replace.h"
#include "client/windows/form_placement.h"
#include "client/windows/image_list.h"
#include "client/windows/instant_button.h"
#include "client/windows/message_properties.h"
#include "client/windows/object_tree.h"
#include "client/windows/recipient_picker.h"
#include "client/windows/rich_text.h"
#include "platform/screen_reader_names.h"
#include "client/windows/spelling.h"
#include "client/windows/help_document.h"
#include "client/windows/standard_dialogs.h"
#include "client/windows/thesaurus.h"
#include "client/windows/tool_icons.h"
#include "platform/qt_text.h"
#include "protocol/compression.h"
#include "protocol/date_time.h"
#include "protocol/unique_id.h"
#include "ui_FMessageOut.h"

namespace tavrel::client::windows {
namespace {

// The largest file cAddFile accepts when the client is not in server mode. It is compared with the
// file's size in bytes, and the box shown on refusal calls it 1.5Mb.
constexpr qint64 kPeerAttachmentLimit = 1500000;
// The small image list's bullet.
constexpr int kBulletImage = 99;

// The freedesktop picture of each tool-bar button.
const char* ComposerIconName(std::string_view button) {
  // Looked up linearly by a button's object name. A name missing from the table returns nullptr,
  // and the add helper then leaves that button without a picture.
  static const std::pair<std::string_view, const char*> kIcons[] = {
      {"BSend", "mail-send"},          {"BAllowReply", "mail-replied"},     {"BAttach", "mail-attachment"},
      {"BAddButton", "insert-object"}, {"BMacro", "system-run"},            {"BSaveCAPI", "utilities-terminal"},
      {"BNew", "document-new"},        {"BImport", "document-open"},        {"BExport", "document-save"},
      {"BPrint", "document-print"},    {"BSpell", "tools-check-spelling"},  {"BThesaurus", "accessories-dictionary"},
      {"BCut", "edit-cut"},            {"BCopy", "edit-copy"},              {"BPaste", "edit-paste"},
      {"BUndo", "edit-undo"},          {"BReceipt", "mail-mark-important"}, {"BBold", "format-text-bold"},
      {"BItalic", "format-text-italic"}, {"BUnderline", "format-text-underline"},
      {"BLeft", "format-justify-left"}, {"BCenter", "format-justify-center"}, {"BRight", "format-justify-right"},
      {"BBullet", "view-list-bullet"}, {"BProperties", "document-properties"}};
  for (const auto& [name, icon] : kIcons) {
    if (name == button) return icon;
  }
  return nullptr;
}
// Point sizes offered in RSize. The box is editable, so StyleConversion also reads typed text and
// falls back to 10 for text that is not a positive integer.
const int kSizes[] = {8, 10, 11, 12, 14, 16, 18, 20, 24, 26, 32, 38, 42, 48, 54, 60, 68, 72};

}  // namespace

// Order matters here. BuildUi creates document_ and the widgets that cClear empties. The stored
// placement is restored after the default 560×460 resize, so a saved geometry overrides it.
TFMessageOut::TFMessageOut(MessageParts parts, WindowId id, QWidget* parent)
    : QMainWindow(parent), parts_(std::move(parts)), id_(id), ui_(std::make_unique<Ui::FMessageOut>()) {
  setObjectName(QStringLiteral("FMessageOut"));
  setWindowTitle(QStringLiteral("Message"));
  // Closing destroys the window, so each composer is used for a single message.
  setAttribute(Qt::WA_DeleteOnClose);
  // Its own task-bar button.
  setWindowFlag(Qt::Window);
  // Drops on the window itself arrive at dragEnterEvent and dropEvent. Drops on the subject, body
  // and To viewports are caught earlier by eventFilter.
  setAcceptDrops(true);
  BuildUi();
  // F1 help. The program folder comes from the run state, or is empty without a state. A failure
  // is shown as an error box only when message_box is wired.
  AddHelpKey(
      *this, [this] { return parts_.state != nullptr ? parts_.state->run.ProgramFolder : std::string(); },
      [this](const QString& text) {
        if (parts_.message_box) parts_.message_box(text, BoxKind::kError);
      });
  cClear();
  resize(560, 460);
  // Placement is stored under "FMessage", shared by every composer, and includes split_'s sizes.
  // closeEvent writes it back.
  if (parts_.store != nullptr) RestoreFormPlacement(*parts_.store, "FMessage", *this, Placement{true, split_});
}

TFMessageOut::~TFMessageOut() = default;

// Runs a handler through Guarded under the name "TFMessageOut.<handler>". Without a log the step
// simply runs unwrapped.
void TFMessageOut::Guard(std::string_view handler, const std::function<void()>& step) {
  if (parts_.log != nullptr) {
    Guarded(*parts_.log, "TFMessageOut." + std::string(handler), step);
  } else {
    step();
  }
}

// Without a wired message_box the text is dropped and nothing is shown.
void TFMessageOut::Box(const QString& text, BoxKind kind) {
  if (parts_.message_box) parts_.message_box(text, kind);
}

// Builds both tool bars, loads the FMessageOut form into the central widget, and wires the menus,
// event filters and tab order. document_ is set on body_ before RegisterButtons and the spell
// highlighter attach to it.
void TFMessageOut::BuildUi() {
  buttons_bar_ = addToolBar(QStringLiteral("TButton"));
  buttons_bar_->setObjectName(QStringLiteral("TButton"));
  // Pictures with the captions as hints, so that every button fits the window's width.
  buttons_bar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  buttons_bar_->setMovable(false);
  // Small pictures (scaled for the screen by Qt): all seventeen buttons fit the window's width.
  const int small = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
  buttons_bar_->setIconSize(QSize(small, small));
  // Creates one bar action. It gets an object name for lookups, a tooltip without the '&', an Alt
  // shortcut from the caption's mnemonic, the icon if ComposerIconName knows the name, and the
  // slot. For example, "&Send" gives the tooltip "Send" and the shortcut Alt+S.
  auto add = [this](QToolBar* bar, const char* name, const QString& text, auto slot) {
    QAction* action = bar->addAction(text);
    action->setObjectName(QString::fromLatin1(name));
    action->setToolTip(QString(text).remove(QLatin1Char('&')));
    // A bar button shows no mnemonic: the caption's Alt key is the action's own.
    if (text.contains(QLatin1Char('&'))) action->setShortcut(QKeySequence::mnemonic(text));
    if (const char* icon = ComposerIconName(name)) action->setIcon(ToolIcon(icon));
    connect(action, &QAction::triggered, this, slot);
    return action;
  };
  send_ = add(buttons_bar_, "BSend", QStringLiteral("&Send"), [this] { BSendClick(); });
  // Send keeps its caption beside the picture.
  if (auto* button = qobject_cast<QToolButton*>(buttons_bar_->widgetForAction(send_)))
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // Checked means replies are forbidden, as ReplyAllowed reads it. The click only swaps the
  // tooltip; the state itself is read when the message is built.
  allow_reply_ = add(buttons_bar_, "BAllowReply", QStringLiteral("Reply"), [this] {
    allow_reply_->setToolTip(allow_reply_->isChecked() ? QStringLiteral("No Reply") : QStringLiteral("Allow Reply"));
  });
  allow_reply_->setCheckable(true);
  // The caption reads "Reply", yet the toggle down forbids replies: a screen reader names it
  // after what it does, checked while replies are off.
  if (QWidget* button = buttons_bar_->widgetForAction(allow_reply_)) button->setAccessibleName(QStringLiteral("No Reply"));
  attach_action_ = add(buttons_bar_, "BAttach", QStringLiteral("Attach"), [this] { BAttachClick(); });
  add(buttons_bar_, "BAddButton", QStringLiteral("Add Instant Button"), [this] { BAddButtonClick(); });
  macro_ = add(buttons_bar_, "BMacro", QStringLiteral("Macro"), [this] { BMacroClick(); });
  add(buttons_bar_, "BSaveCAPI", QStringLiteral("Save As CAPI"), [this] { BSaveCAPIClick(); });
  add(buttons_bar_, "BNew", QStringLiteral("New"), [this] {
    Guard("BNewClick", [this] {
      cClear();
      (subject_row_->isVisible() ? static_cast<QWidget*>(subject_) : body_)->setFocus();
    });
  });
  add(buttons_bar_, "BImport", QStringLiteral("Import"), [this] { BImportClick(); });
  export_ = add(buttons_bar_, "BExport", QStringLiteral("Export"), [this] { BExportClick(); });
  add(buttons_bar_, "BPrint", QStringLiteral("Print"), [this] { BPrintClick(); });
  spell_ = add(buttons_bar_, "BSpell", QStringLiteral("Spell Check"), [this] { BSpellClick(); });
  thesaurus_ = add(buttons_bar_, "BThesaurus", QStringLiteral("Thesaurus"), [this] { BThesaurusClick(); });
  add(buttons_bar_, "BCut", QStringLiteral("Cut"), [this] { body_->cut(); });
  add(buttons_bar_, "BCopy", QStringLiteral("Copy"), [this] { body_->copy(); });
  add(buttons_bar_, "BPaste", QStringLiteral("Paste"), [this] { body_->paste(); });
  add(buttons_bar_, "BUndo", QStringLiteral("Undo"), [this] { body_->undo(); });
  // Receipt has no click handler. cMessageContent and MessageToCAPI read its checked state, and
  // closeEvent stores it.
  receipt_ = add(buttons_bar_, "BReceipt", QStringLiteral("Receipt"), [] {});
  receipt_->setCheckable(true);
  // Spell Check shows only when FindDictionary finds a dictionary. The body menu item and the
  // highlighter follow this visibility, and so does the F7 handling in eventFilter.
  spell_->setVisible(!FindDictionary(QString()).isEmpty());
  // The thesaurus file is looked up from the program folder. An empty result hides the button and
  // its menu item, and makes BThesaurusClick return at once.
  thesaurus_file_ =
      FindThesaurus(parts_.state != nullptr ? QString::fromStdString(parts_.state->run.ProgramFolder) : QString());
  thesaurus_->setVisible(!thesaurus_file_.isEmpty());

  // The break puts the font bar on its own row under the buttons.
  addToolBarBreak();
  font_bar_ = addToolBar(QStringLiteral("TFont"));
  font_bar_->setObjectName(QStringLiteral("TFont"));
  font_bar_->setMovable(false);
  font_bar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  font_bar_->setIconSize(QSize(small, small));
  font_box_ = new QFontComboBox(font_bar_);
  font_box_->setObjectName(QStringLiteral("RFont"));
  font_bar_->addWidget(font_box_);
  size_box_ = new QComboBox(font_bar_);
  size_box_->setObjectName(QStringLiteral("RSize"));
  size_box_->setEditable(true);
  for (int size : kSizes) size_box_->addItem(QString::number(size));
  font_bar_->addWidget(size_box_);
  // StyleConversion codes: 1 bold, 2 font family, 3 colour, 4 italic, 5 underline, 6 size. A
  // checkable action has already toggled when triggered fires, so the format follows its new
  // state.
  bold_ = add(font_bar_, "BBold", QStringLiteral("B"), [this] { StyleConversion(1); });
  italic_ = add(font_bar_, "BItalic", QStringLiteral("I"), [this] { StyleConversion(4); });
  underline_ = add(font_bar_, "BUnderline", QStringLiteral("U"), [this] { StyleConversion(5); });
  for (QAction* a : {bold_, italic_, underline_}) a->setCheckable(true);
  // The usual formatting keys, wherever the focus is in the window.
  bold_->setShortcut(QKeySequence::Bold);
  italic_->setShortcut(QKeySequence::Italic);
  underline_->setShortcut(QKeySequence::Underline);
  left_ = add(font_bar_, "BLeft", QStringLiteral("Left"), [this] { Align(Qt::AlignLeft); });
  center_ = add(font_bar_, "BCenter", QStringLiteral("Center"), [this] { Align(Qt::AlignHCenter); });
  right_ = add(font_bar_, "BRight", QStringLiteral("Right"), [this] { Align(Qt::AlignRight); });
  // The group makes the three alignment buttons exclusive. cShowFont checks the one that matches
  // the caret's paragraph.
  auto* group = new QActionGroup(this);
  for (QAction* a : {left_, center_, right_}) {
    a->setCheckable(true);
    group->addAction(a);
  }
  left_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
  center_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  right_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  // WindowShortcut makes the keys work while the subject or To list has focus too. Each tooltip
  // gains its key, as in "B (Ctrl+B)".
  for (QAction* a : {bold_, italic_, underline_, left_, center_, right_}) {
    a->setShortcutContext(Qt::WindowShortcut);
    a->setToolTip(a->toolTip() + QStringLiteral(" (") + a->shortcut().toString(QKeySequence::NativeText) + QLatin1Char(')'));
  }
  add(font_bar_, "BBullet", QStringLiteral("Bullet"), [this] { InsertBullets(); });
  colour_box_ = new QComboBox(font_bar_);
  colour_box_->setObjectName(QStringLiteral("RColor"));
  // Each item stores its QColor as item data, which StyleConversion(3) reads back for the chosen
  // row.
  for (const char* name : {"black", "maroon", "green", "olive", "navy", "purple", "teal", "gray", "red", "blue"}) {
    QPixmap swatch(12, 12);
    swatch.fill(QColor(QString::fromLatin1(name)));
    colour_box_->addItem(QIcon(swatch), QString::fromLatin1(name), QColor(QString::fromLatin1(name)));
  }
  font_bar_->addWidget(colour_box_);
  // Screen readers get the same name on the combo box and on its line edit. The colour box is not
  // editable, so it has no line edit.
  for (auto [box, name] : {std::pair<QComboBox*, const char*>{font_box_, "Font"}, {size_box_, "Size"}, {colour_box_, "Color"}}) {
    box->setAccessibleName(QString::fromLatin1(name));
    if (QLineEdit* edit = box->lineEdit()) edit->setAccessibleName(QString::fromLatin1(name));
  }
  add(font_bar_, "BProperties", QStringLiteral("Properties"), [this] { BPropertiesClick(); });
  // These fire on the user's choices. cShowFont blocks these signals while it mirrors the caret's
  // format, so moving the caret never restyles text.
  connect(font_box_, &QFontComboBox::currentFontChanged, this, [this] { StyleConversion(2); });
  connect(size_box_, &QComboBox::textActivated, this, [this] { StyleConversion(6); });
  connect(colour_box_, &QComboBox::activated, this, [this] { StyleConversion(3); });

  auto* central = new QWidget(this);
  ui_->setupUi(central);
  central->setObjectName(QStringLiteral("PClient"));
  auto* to_button = ui_->BTo;
  connect(to_button, &QPushButton::clicked, this, [this] { BToClick(); });
  to_ = ui_->TTo;
  // The To list stays sorted by its first column as entries are added.
  to_->sortByColumn(0, Qt::AscendingOrder);
  // This filter lets eventFilter catch the Delete key on the To list.
  to_->installEventFilter(this);
  auto* to_menu = new QMenu(this);
  to_menu->setObjectName(QStringLiteral("PMTo"));
  // paste_to_ is kept so that HideControls can disable it.
  paste_to_ = to_menu->addAction(QStringLiteral("&Paste"));
  QAction* delete_to = to_menu->addAction(QStringLiteral("Delete"));
  chat_to_ = to_menu->addAction(QStringLiteral("&Chat"));
  // Without chat rooms in this client the item stays hidden.
  chat_to_->setVisible(static_cast<bool>(parts_.chat_create));
  // Opens a chat with the current recipients, titled "RE: " plus the subject.
  connect(chat_to_, &QAction::triggered, this, [this] {
    Guard("MChatClick", [this] {
      if (parts_.chat_create) parts_.chat_create(Recipients(), "RE: " + S(Subject()));
    });
  });
  connect(paste_to_, &QAction::triggered, this, [this] {
    Guard("MPasteClick", [this] {
      // Nothing is pasted when recipients are locked or no copy buffer is wired. An empty buffer
      // adds nothing.
      if (RecipientsLocked() || !parts_.copy_buffer) return;
      const ObjectList copied = parts_.copy_buffer();
      if (!copied.empty()) AddRecipients(copied);
    });
  });
  // Removes the selected To rows unless the policy locks recipients. Without a state the rows are
  // always removed.
  connect(delete_to, &QAction::triggered, this, [this] {
    if (parts_.state == nullptr || !parts_.state->policy.RecipientsLocked) TreeDeleteSelected(*to_);
  });
  connect(to_, &QWidget::customContextMenuRequested, this,
          [this, to_menu](const QPoint& at) { to_menu->popup(to_->viewport()->mapToGlobal(at)); });
  subject_row_ = ui_->PTSubject;
  subject_ = ui_->ESubject;
  split_ = ui_->Split1;
  body_ = ui_->RMessage;
  // BodyDocument replaces the default document so that instant buttons and embedded pictures can
  // live in the text. cClear and ImportRtf call RegisterButtons again after each clear.
  document_ = new BodyDocument(body_);
  body_->setDocument(document_);
  RegisterButtons(*document_);
  if (spell_->isVisible()) new SpellHighlighter(document_, FindDictionary(QString()));  // owned by the document
  // The viewport filter sees drops and mouse releases on instant buttons. The filter on body_ sees
  // key presses such as F7.
  body_->viewport()->installEventFilter(this);
  body_->installEventFilter(this);
  subject_->installEventFilter(this);
  to_->viewport()->installEventFilter(this);
  body_->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* body_menu = new QMenu(this);
  body_menu->setObjectName(QStringLiteral("PMMessage"));
  connect(body_menu->addAction(QStringLiteral("C&ut")), &QAction::triggered, body_, &QTextEdit::cut);
  connect(body_menu->addAction(QStringLiteral("&Copy")), &QAction::triggered, body_, &QTextEdit::copy);
  connect(body_menu->addAction(QStringLiteral("&Paste")), &QAction::triggered, body_, &QTextEdit::paste);
  // Inserts the clipboard's plain text, so any formatting is dropped.
  connect(body_menu->addAction(QStringLiteral("Paste Special")), &QAction::triggered, this,
          [this] { body_->textCursor().insertText(QGuiApplication::clipboard()->text()); });
  connect(body_menu->addAction(QStringLiteral("Add Instant &Button")), &QAction::triggered, this,
          [this] { BAddButtonClick(); });
  connect(body_menu->addAction(QStringLiteral("&Font")), &QAction::triggered, this, [this] {
    // The chosen font becomes the typing format, or applies to the selection if there is one.
    OpenFont(*this, body_->currentFont(), [this](const QFont& font) { body_->setCurrentFont(font); });
  });
  QAction* spell_menu = body_menu->addAction(QStringLiteral("Spell Check"));
  // F7 belongs to the bar's button: a key of a closed pop-up menu never fires.
  spell_menu->setShortcut(QKeySequence(Qt::Key_F7));
  spell_menu->setShortcutContext(Qt::WidgetShortcut);
  spell_->setShortcut(QKeySequence(Qt::Key_F7));
  spell_->setShortcutContext(Qt::WindowShortcut);
  spell_->setToolTip(QStringLiteral("Spell Check (F7)"));
  spell_menu->setVisible(spell_->isVisible());
  connect(spell_menu, &QAction::triggered, this, [this] { BSpellClick(); });
  QAction* thesaurus_menu = body_menu->addAction(QStringLiteral("Thesaurus"));
  thesaurus_menu->setVisible(thesaurus_->isVisible());
  connect(thesaurus_menu, &QAction::triggered, this, [this] { BThesaurusClick(); });
  connect(body_menu->addAction(QStringLiteral("F&ind")), &QAction::triggered, this, [this] {
    // Find and Replace open modeless, one new dialog per click, and each is deleted when it
    // closes.
    auto* dialog = new FindReplace(*body_, false, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
  });
  connect(body_menu->addAction(QStringLiteral("&Replace")), &QAction::triggered, this, [this] {
    auto* dialog = new FindReplace(*body_, true, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
  });
  connect(body_, &QWidget::customContextMenuRequested, this,
          [this, body_menu](const QPoint& at) { body_menu->popup(body_->viewport()->mapToGlobal(at)); });
  // Both a format change and a caret move refresh the font bar, so it always shows the format at
  // the caret.
  connect(body_, &QTextEdit::currentCharFormatChanged, this, [this] { cShowFont(); });
  connect(body_, &QTextEdit::cursorPositionChanged, this, [this] { cShowFont(); });

  attach_ = ui_->TAttach;
  // This filter lets eventFilter remove the selected attachments when Delete is pressed.
  attach_->installEventFilter(this);
  setCentralWidget(central);
  auto* status = new QStatusBar(this);
  status->setObjectName(QStringLiteral("SStatusMsg"));
  setStatusBar(status);
  // Tab moves from the To button to the subject, then to the body.
  setTabOrder(to_button, subject_);
  setTabOrder(subject_, body_);
  NameUnnamedParts(*this);
}

// Each true flag hides one control. Attach, the reply toggle and Export are hidden and also
// disabled. Paste is only disabled. Chat can only be hidden here; false leaves it as it was.
// subject hides the whole subject row, after which New puts the focus in the body.
void TFMessageOut::HideControls(bool attach, bool reply, bool paste, bool chat, bool subject, bool exportable) {
  // A hidden action still fires when triggered: hidden ones are disabled too.
  for (const auto& [action, hide] : {std::pair{attach_action_, attach}, std::pair{allow_reply_, reply},
                                     std::pair{export_, exportable}}) {
    action->setVisible(!hide);
    action->setEnabled(!hide);
  }
  paste_to_->setEnabled(!paste);
  if (chat) {
    chat_to_->setVisible(false);
    chat_to_->setEnabled(false);
  }
  subject_row_->setVisible(!subject);
}

// Resets the form to a blank message: subject, body, attachments and properties_. The recipients
// are left in place. properties_ goes back to a default MessageRecord whose expire_time is now, or
// 0 without a clock. The typing format returns to MessageFont, so new text does not keep the last
// style.
void TFMessageOut::cClear() {
  subject_->clear();
  document_->clear();
  RegisterButtons(*document_);
  attach_->clear();
  ShowAttachPane(false);
  const MessageRecord defaults;
  properties_ = defaults;
  properties_.expire_time = parts_.now ? parts_.now() : 0.0;
  QTextCharFormat base;
  base.setFont(MessageFont());
  body_->setCurrentCharFormat(base);
}

// Asks for one line of text, preferring edit_prompt and falling back to TFEditExecute. With
// neither wired nothing is asked and accepted never runs.
void TFMessageOut::Prompt(std::string_view caption, std::string_view title, std::string_view message,
                          const QIcon& icon, std::function<void(std::string item)> accepted) {
  if (parts_.edit_prompt) return parts_.edit_prompt(this, caption, title, message, std::string(), icon, std::move(accepted));
  if (parts_.windows != nullptr)
    parts_.windows->TFEditExecute(this, caption, title, message, std::string(), std::move(accepted));
}

// Uses the application font unless message_font gives a string that QFont::fromString parses. An
// empty or unparsable string keeps the application font.
QFont TFMessageOut::MessageFont() const {
  QFont font = QApplication::font();
  const QString chosen = parts_.message_font ? parts_.message_font() : QString();
  if (!chosen.isEmpty()) {
    QFont stored;
    if (stored.fromString(chosen)) font = stored;
  }
  return font;
}

bool TFMessageOut::RecipientsLocked() const { return parts_.state != nullptr && parts_.state->policy.RecipientsLocked; }

// Returns whether the drag carries directory objects that dragged_objects recognises. With drop
// false it only answers, for DragEnter and DragMove; with drop true it also adds the objects to
// To. Locked recipients, a null source or an unwired callback return false, so the caller then
// tries files.
bool TFMessageOut::DropObjects(const QObject* source, bool drop) {
  if (RecipientsLocked() || source == nullptr || !parts_.dragged_objects) return false;
  const std::optional<ObjectList> objects = parts_.dragged_objects(source);
  if (!objects) return false;
  if (drop) Guard("TToDragDrop", [&] { AddRecipients(*objects); });
  return true;
}

// Without a user map an empty one is passed, so TreeAddObjects always gets a map.
void TFMessageOut::AddRecipients(const ObjectList& list) {
  static const UserMap kNone;
  TreeAddObjects(*to_, &list, parts_.users != nullptr ? *parts_.users : kNone);
}

ObjectList TFMessageOut::Recipients() const { return CreateObjectListTree(*to_); }

void TFMessageOut::SetSubject(const QString& subject) { subject_->setText(subject); }
QString TFMessageOut::Subject() const { return subject_->text(); }

// Appends plain text at the end in MessageFont. "\r\n" becomes "\n", and each line after the first
// starts a new block, so "a\r\nb" gives the two paragraphs a and b.
void TFMessageOut::AppendBodyText(const QString& text) {
  QTextCursor cursor(document_);
  cursor.movePosition(QTextCursor::End);
  QTextCharFormat plain;
  plain.setFont(MessageFont());
  const QStringList lines = QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(QLatin1Char('\n'));
  for (int i = 0; i < lines.size(); ++i) {
    if (i > 0) cursor.insertBlock();
    cursor.insertText(lines[i], plain);
  }
}

// The toggle is inverted: allowed true unchecks it. The tooltip names the resulting state.
void TFMessageOut::SetReplyAllowed(bool allowed) {
  allow_reply_->setChecked(!allowed);
  allow_reply_->setToolTip(allowed ? QStringLiteral("Allow Reply") : QStringLiteral("No Reply"));
}

bool TFMessageOut::ReplyAllowed() const { return !allow_reply_->isChecked(); }
void TFMessageOut::SetReceipt(bool down) { receipt_->setChecked(down); }

// When the pane is shown and its half of the splitter is under 40 px, it is reopened. Both sizes
// are summed with a minimum of 200 and split evenly, so 300 and 10 become 155 and 155.
void TFMessageOut::ShowAttachPane(bool show) {
  attach_->setVisible(show);
  if (show) {
    const QList<int> sizes = split_->sizes();
    if (sizes.size() == 2 && sizes[1] < 40) {
      const int total = std::max(sizes[0] + sizes[1], 200);
      split_->setSizes({total / 2, total - total / 2});
    }
  }
}

// Adds a path to the attachment list only if the file opens for reading; a file that does not open
// is logged and refused. In peer mode (not ServerMode) a file over kPeerAttachmentLimit is refused
// with a box. Paths are not checked for duplicates. The stored text is the absolute path that
// BuildRecord later compresses.
bool TFMessageOut::cAddFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    if (parts_.log != nullptr) parts_.log->cWriteLog("Exception: [Cannot open " + S(path) + "] TFMessageOut.cAddFile");
    return false;
  }
  const bool peer = parts_.state != nullptr && !parts_.state->run.ServerMode;
  if (peer && file.size() > kPeerAttachmentLimit) {
    Box(QStringLiteral("The size of the attachment cannot exceed 1.5Mb"), BoxKind::kInformation);
    return false;
  }
  auto* node = new QTreeWidgetItem(attach_, {QFileInfo(path).absoluteFilePath()});
  node->setIcon(0, QFileIconProvider().icon(QFileInfo(path)));
  ShowAttachPane(true);
  return true;
}

void TFMessageOut::cAddFiles(const QStringList& paths) {
  for (const QString& file : paths) {
    if (cAddFile(file)) continue;
    // Both kinds of refusal get this error box. For a file that is too large it follows the size
    // box.
    Box(QStringLiteral("The file %1 cannot be attached.").arg(file), BoxKind::kError);
    // A file that cannot be opened ends the adding pass; one refused for its size does not.
    if (!QFile(file).open(QIODevice::ReadOnly)) break;
  }
}

// Returns the absolute paths in list order, exactly as cAddFile stored them.
QStringList TFMessageOut::Attachments() const {
  QStringList out;
  for (int i = 0; i < attach_->topLevelItemCount(); ++i) out.push_back(attach_->topLevelItem(i)->text(0));
  return out;
}

// Shows the pane before the file dialog opens. It hides the pane again afterwards if nothing ended
// up in the list.
void TFMessageOut::BAttachClick() {
  Guard("BAttachClick", [this] {
    ShowAttachPane(true);
    OpenOpenFileNames(*this, QStringLiteral("Attach Files"), QDir::homePath(), QStringLiteral("All Files (*)"),
                      [this](const QStringList& files) {
                        Guard("BAttachClick", [&] { cAddFiles(files); });
                        ShowAttachPane(attach_->topLevelItemCount() > 0);
                      });
  });
}

// Deleting an item removes its row from the tree. The pane hides once the list is empty.
void TFMessageOut::DeleteSelectedAttachments() {
  const QList<QTreeWidgetItem*> selected = attach_->selectedItems();
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) delete *it;
  ShowAttachPane(attach_->topLevelItemCount() > 0);
}

// Opens the recipient picker preloaded with the current To list. On OK the whole list is replaced
// by the choice. It needs state, users and windows, and opens nothing while recipients are locked.
// The directory is sorted unless the CDirectorySorted option is off; with no option lookup it is
// sorted.
void TFMessageOut::BToClick() {
  Guard("BToClick", [this] {
    if (parts_.state == nullptr || parts_.users == nullptr || parts_.windows == nullptr) return;
    if (parts_.state->policy.RecipientsLocked) return;
    const bool sorted = !parts_.option || parts_.option("CDirectorySorted");  // "Always sort the directory"
    auto* picker = new TFAdd(PickerContext{DirectoryContext{parts_.state->policy, *parts_.users, sorted, parts_.log},
                                           *parts_.windows, parts_.store});
    picker->SetHeader(QStringLiteral("Recipients"), QStringLiteral("  To:"));
    picker->set_email(parts_.email_gateway && parts_.email_gateway());
    picker->AddObjects(Recipients());
    picker->Open(*this, [this](const ObjectList& chosen) {
      TreeDeleteAll(*to_);
      AddRecipients(chosen);
    });
  });
}

void TFMessageOut::BAddButtonClick() {
  Guard("BAddButtonClick", [this] {
    Prompt("Add Instant Button", "Button", "Specify the text displayed on the instant button.",
           ToolIcon("insert-object"), [this](const std::string& caption) { AddInstantButton(Q(caption)); });
  });
}

// The new button carries only its caption and goes in at the caret.
void TFMessageOut::AddInstantButton(const QString& caption) {
  MessageButton button;
  button.caption = S(caption);
  InsertButton(body_->textCursor(), button, false);
}

// Opens the button editor for the instant button at a document position and writes the result back
// to that same position. A position with no button does nothing.
void TFMessageOut::EditButton(int position) {
  Guard("BInstantButtonClick", [&] {
    auto button = ButtonAt(*document_, position);
    if (!button) return;
    auto* editor = new TFMessageButton(parts_.store);
    editor->Load(*button);
    editor->Open(*this, [this, editor, position] { SetButtonAt(*document_, position, editor->Result()); });
  });
}

// The dialog edits a copy, and properties_ changes only when Store runs on OK.
void TFMessageOut::BPropertiesClick() {
  Guard("BPropertiesClick", [this] {
    auto* dialog = new TFMessageProp(parts_);
    dialog->Load(properties_);
    dialog->Open(*this, [this, dialog] { dialog->Store(properties_); });
  });
}

// Builds a format carrying a single property and merges it into the selection, or into the typing
// format when nothing is selected. Unknown codes change nothing. Size text such as "abc" or "0"
// becomes 10 points.
void TFMessageOut::StyleConversion(int code) {
  QTextCharFormat format;
  switch (code) {
    case 1: format.setFontWeight(bold_->isChecked() ? QFont::Bold : QFont::Normal); break;
    case 2: format.setFontFamilies({font_box_->currentFont().family()}); break;
    case 3: format.setForeground(colour_box_->currentData().value<QColor>()); break;
    case 4: format.setFontItalic(italic_->isChecked()); break;
    case 5: format.setFontUnderline(underline_->isChecked()); break;
    case 6: {
      bool ok = false;
      const int size = size_box_->currentText().toInt(&ok);
      format.setFontPointSize(ok && size > 0 ? size : 10);
      break;
    }
    default: return;
  }
  body_->mergeCurrentCharFormat(format);
  body_->setFocus();
}

// Applies to the paragraphs under the caret or selection, then refreshes the checked alignment
// button.
void TFMessageOut::Align(Qt::Alignment alignment) {
  body_->setAlignment(alignment);
  cShowFont();
}

void TFMessageOut::InsertBullets() {
  // The bullet is a picture in the text, so it travels with the body to any reader.
  QTextImageFormat bullet;
  // The bullet picture from the image list is embedded by name at 16×16.
  bullet.setName(EmbeddedPictureName(ImageListIcon(kBulletImage).pixmap(QSize(16, 16), 1.0).toImage()));
  bullet.setVerticalAlignment(QTextCharFormat::AlignMiddle);
  const QTextCursor selection = body_->textCursor();
  const QTextBlock first = document_->findBlock(selection.selectionStart());
  QTextCursor cursor(document_);
  cursor.beginEditBlock();  // one undo step
  // From the last paragraph back, so the positions still to come do not move.
  for (QTextBlock block = document_->findBlock(selection.selectionEnd()); block.isValid(); block = block.previous()) {
    cursor.setPosition(block.position());
    cursor.insertImage(bullet);
    // Stops after the selection's first paragraph. With no selection, start and end fall in one
    // block, so a single bullet goes at its start.
    if (block == first) break;
  }
  cursor.endEditBlock();
}

// Mirrors the caret's format onto the font bar; the signal blockers keep the boxes from calling
// StyleConversion back. A format with no point size shows the application font's size, truncated
// to an integer. Alignment checks centre first, then right, else left.
void TFMessageOut::cShowFont() {
  const QTextCharFormat format = body_->currentCharFormat();
  const QSignalBlocker b1(font_box_), b2(size_box_), b3(colour_box_);
  font_box_->setCurrentFont(format.font());
  const double size = format.fontPointSize() > 0 ? format.fontPointSize() : QApplication::font().pointSizeF();
  size_box_->setCurrentText(QString::number(static_cast<int>(size)));
  bold_->setChecked(format.fontWeight() >= QFont::Bold);
  italic_->setChecked(format.fontItalic());
  underline_->setChecked(format.fontUnderline());
  const Qt::Alignment alignment = body_->alignment();
  (alignment & Qt::AlignHCenter ? center_ : alignment & Qt::AlignRight ? right_ : left_)->setChecked(true);
}

// Turns addresses typed in each paragraph into bold, blue, underlined anchors pointing at their
// own text. For each search position the keys are tried in order and the first one found is taken.
// The link ends at the next space or at the end of the paragraph, and the scan resumes there. A
// range already formatted as an anchor is left as it is, so repeated calls add nothing.
void TFMessageOut::cApplyHyperlinks() {
  // HTTP: first, then HTTPS:, then WWW.; a link runs to the next blank of its text.
  for (QTextBlock block = document_->begin(); block.isValid(); block = block.next()) {
    const QString text = block.text();
    int from = 0;
    while (from < text.size()) {
      int found = -1;
      for (const char* key : {"HTTP:", "HTTPS:", "WWW."}) {
        found = text.indexOf(QString::fromLatin1(key), from, Qt::CaseInsensitive);
        if (found >= 0) break;
      }
      if (found < 0) break;
      int end = text.indexOf(QLatin1Char(' '), found);
      if (end < 0) end = text.size();
      const QString link = text.mid(found, end - found);
      QTextCursor cursor(block);
      cursor.setPosition(block.position() + found);
      cursor.setPosition(block.position() + end, QTextCursor::KeepAnchor);
      if (!cursor.charFormat().isAnchor()) {
        QTextCharFormat format;
        format.setAnchor(true);
        format.setAnchorHref(link);
        format.setFontWeight(QFont::Bold);
        format.setFontUnderline(true);
        format.setForeground(QColor(Qt::blue));
        cursor.mergeCharFormat(format);
      }
      from = end;
    }
  }
}

// Builds the record from properties_ plus the live form. cApplyHyperlinks runs first so
// BodyWithMarkers reads the formatted links. Every recipient keeps its display text, and a user
// entry (ObjectType "U") also carries its first object as uid. Attachments are left to
// BuildRecord.
MessageRecord TFMessageOut::cMessageContent() {
  cApplyHyperlinks();
  MessageRecord m = properties_;
  m.recipients.clear();
  for (const Recipient& object : Recipients()) {
    MessageRecipient r{object.display, std::nullopt};
    if (ObjectType(object.display) == "U" && !object.objects.empty()) r.uid = object.objects.front();
    m.recipients.push_back(std::move(r));
  }
  m.sender_identity = parts_.identity ? parts_.identity() : std::string();
  m.sender_uid = parts_.state != nullptr ? parts_.state->run.OwnUID : std::string();
  m.sender_email = parts_.email ? parts_.email() : std::string();
  m.subject = S(subject_->text());
  m.sent_time = parts_.now ? parts_.now() : 0.0;
  m.reply_allowed = ReplyAllowed();
  m.receipt = receipt_->isChecked();
  m.body = BodyWithMarkers(*document_);
  m.buttons = Buttons(*document_);
  // The sound's data is rebuilt on every call. A non-local sound file is compressed into the
  // record, and a failure leaves the data empty after an error box. A local sound carries no data.
  if (m.sound) {
    m.sound->data.reset();
    if (!m.sound->local) {
      m.sound->data = CompressFile(m.sound->file);
      if (!m.sound->data) {
        Box(QStringLiteral("The sound file %1 cannot be attached to the message.").arg(Q(m.sound->file)),
            BoxKind::kError);
      }
    }
  }
  return m;
}

// Adds the channel and message id, then compresses each listed file. A file that fails is reported
// and skipped, so the message still goes without it.
TaggedRecord TFMessageOut::BuildRecord(const std::string& channel, const std::string& mid) {
  MessageRecord m = cMessageContent();
  m.channel_id = channel;
  m.mid = mid;
  m.attachments.clear();
  for (const QString& path : Attachments()) {
    auto data = CompressFile(S(path));
    if (!data) {
      Box(QStringLiteral("The file %1 cannot be attached.").arg(path), BoxKind::kError);
      continue;
    }
    m.attachments.push_back(MessageAttachment{S(path), std::move(*data)});
  }
  return WriteMessage(m);
}

// Fills the form from a stored content form. It first clears the body and To list, and unreadable
// content leaves them empty. properties_ keeps the rest of the record but drops the recipients,
// buttons and body, since those live in the widgets and cMessageContent gathers them again. A body
// marked unreadable is not loaded.
void TFMessageOut::LoadContent(ByteView content) {
  Guard("cStreamToMessage", [&] {
    document_->clear();
    TreeDeleteAll(*to_);
    auto read = ReadMessage(content, MessageForm::kContent);
    if (!read) return;
    MessageRecord& m = *read;
    receipt_->setChecked(m.receipt);
    SetReplyAllowed(m.reply_allowed);
    subject_->setText(Q(m.subject));
    if (!m.body_unreadable) LoadBodyWithButtons(*document_, m.body, m.buttons);
    ObjectList objects;
    for (const MessageRecipient& r : m.recipients) {
      objects.push_back(Recipient{r.object, {}});
      if (r.uid) objects.back().objects.push_back(*r.uid);
    }
    properties_ = m;
    properties_.recipients.clear();
    properties_.buttons.clear();
    properties_.body.clear();
    AddRecipients(objects);
  });
}

// Serialises the same content a send would build, without the channel, message id or attachments.
Bytes TFMessageOut::ContentForm() { return WriteMessageContent(cMessageContent()); }

// With an updater set, Send becomes Update and BSendClick hands over the content instead of
// sending it. An empty function restores Send. The shortcut and tooltip are rebuilt from the new
// caption.
void TFMessageOut::SetMacroUpdate(std::function<void(const Bytes& content)> update) {
  macro_update_ = std::move(update);
  send_->setText(macro_update_ ? QStringLiteral("&Update") : QStringLiteral("&Send"));
  send_->setShortcut(QKeySequence::mnemonic(send_->text()));
  send_->setToolTip(send_->text().remove(QLatin1Char('&')));
}

// On the macro path the window hides, passes its content to the updater, and closes with closing_
// set.
void TFMessageOut::BSendClick() {
  if (macro_update_) {
    Guard("BSendClick", [this] {
      hide();
      macro_update_(ContentForm());
      closing_ = true;
      close();
    });
    return;
  }
  Guard("BSendClick", [this] {
    // An empty To list or a failing can_send leaves the window open without any message.
    if (to_->topLevelItemCount() == 0) return;
    if (parts_.can_send && !parts_.can_send()) return;
    hide();
    QApplication::setOverrideCursor(Qt::BusyCursor);
    static const UserMap kNone;
    const ObjectList members = cCreateObjectListTreeMessage(*to_, parts_.users != nullptr ? *parts_.users : kNone);
    // The channel id and the message id are two separate unique ids.
    const std::string channel = CreateUniqueID();
    TaggedRecord record = BuildRecord(channel, CreateUniqueID());
    // Without a size_limit callback the limit is 5000000 bytes, and a callback returning nullopt
    // means no limit. The whole written record is measured, attachments included.
    const auto limit = parts_.size_limit ? parts_.size_limit() : std::optional<std::int64_t>(5000000);
    refused_ = limit && static_cast<std::int64_t>(record.bytes().size()) > *limit;
    if (refused_) {
      // The channel is opened and closed as for any send; the message itself never goes.
      if (parts_.join) parts_.join(channel, members);
      // The busy cursor is lifted around the modal box and set again for the leave step.
      QApplication::restoreOverrideCursor();
      Box(SizeLimitText(*limit), BoxKind::kError);
      QApplication::setOverrideCursor(Qt::BusyCursor);
      if (parts_.leave_all) parts_.leave_all(channel);
    } else {
      // sent_ is false when no send is wired or when send reports failure; the window closes
      // either way.
      sent_ = parts_.send && parts_.send(channel, members, std::move(record));
    }
    QApplication::restoreOverrideCursor();
    // A refused message stays open with its text, so that nothing typed is lost.
    if (refused_) {
      show();
      return;
    }
    closing_ = true;
    close();
  });
}

// Reads a CAPI text file of key=value lines. Keys are trimmed and upper-cased; values are trimmed,
// and anything from "//" on is dropped. /TO starts a recipient and each following /OBJECT adds a
// member to it; an /OBJECT before any /TO is ignored. /BODY lines join into one text. Reply starts
// off and only /REPLY turns it on. For example, "/To = Sales // team" gives the recipient "Sales".
void TFMessageOut::CAPIToMessage(const std::string& path) {
  Guard("CAPIToMessage", [&] {
    document_->clear();
    SetReplyAllowed(false);
    TreeDeleteAll(*to_);
    QFile file(Q(path));
    if (!file.open(QIODevice::ReadOnly)) return;
    ObjectList objects;
    QTextStream in(&file);
    QString body;
    while (!in.atEnd()) {
      const QString line = in.readLine();
      const int eq = line.indexOf(QLatin1Char('='));
      const QString key = (eq < 0 ? line : line.left(eq)).trimmed().toUpper();
      QString value = eq < 0 ? QString() : line.mid(eq + 1).trimmed();
      if (const int cut = value.indexOf(QStringLiteral("//")); cut >= 0) value = value.left(cut).trimmed();
      if (key == QLatin1String("/SUBJECT")) {
        subject_->setText(value);
      } else if (key == QLatin1String("/REPLY")) {
        SetReplyAllowed(true);
      } else if (key == QLatin1String("/RECEIPT")) {
        receipt_->setChecked(true);
      } else if (key == QLatin1String("/BODY")) {
        body += value + QStringLiteral("\n");
      } else if (key == QLatin1String("/TO")) {
        objects.push_back(Recipient{S(value), {}});
      } else if (key == QLatin1String("/OBJECT")) {
        if (!objects.empty()) objects.back().objects.push_back(S(value));
      }
    }
    // Drops the final newline so the body does not end with an empty paragraph.
    if (body.endsWith(QLatin1Char('\n'))) body.chop(1);
    if (!body.isEmpty()) AppendBodyText(body);
    AddRecipients(objects);
  });
}

// Writes the form in the format CAPIToMessage reads, with CRLF line ends. Each paragraph becomes
// one /Body line with embedded objects (U+FFFC) removed. Each /Object line ends in " //" and its
// entry's name, which the reader strips as a comment. Returns false if the file does not open or
// the stream reports an error.
bool TFMessageOut::MessageToCAPI(const std::string& path) {
  bool ok = false;
  Guard("MessageToCAPI", [&] {
    QFile file(Q(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    QTextStream out(&file);
    out << "/Subject=" << subject_->text() << "\r\n";
    if (ReplyAllowed()) out << "/Reply\r\n";
    if (receipt_->isChecked()) out << "/Receipt\r\n";
    for (QTextBlock block = document_->begin(); block.isValid(); block = block.next()) {
      out << "/Body=" << block.text().remove(QChar::ObjectReplacementCharacter) << "\r\n";
    }
    for (const Recipient& object : Recipients()) {
      out << "/To=" << Q(object.display) << "\r\n";
      for (const std::string& member : object.objects) out << "/Object=" << Q(member) << " //" << Q(object.display) << "\r\n";
    }
    ok = out.status() == QTextStream::Ok;
  });
  return ok;
}

void TFMessageOut::BSaveCAPIClick() {
  OpenSaveFileName(*this, QStringLiteral("Save CAPI File"), StartFolder(parts_, false),
                   QStringLiteral("Text Files (*.TXT *.txt)"), [this](const QString& path) {
                     // A name without an extension gets ".txt" appended.
                     MessageToCAPI(S(QFileInfo(path).suffix().isEmpty() ? path + QStringLiteral(".txt") : path));
                   });
}

// Lays the body out for printing under To, From, Sent and Subject header lines. The To names are
// joined with "; ", and Sent is the current time, not the time of sending.
std::unique_ptr<QTextDocument> TFMessageOut::PrintPage() {
  QStringList to;
  for (const Recipient& object : Recipients()) to.push_back(Q(object.display));
  const QString identity = parts_.identity ? Q(parts_.identity()) : QString();
  return PrintDocument(*document_, {{QStringLiteral("To: "), to.join(QStringLiteral("; "))},
                                    {QStringLiteral("From: "), identity},
                                    {QStringLiteral("Sent: "), LocaleDateTimeText(NowAsDateTime())},
                                    {QStringLiteral("Subject: "), subject_->text()}});
}

bool TFMessageOut::PrintToPdf(const QString& path) { return PrintToPdfFile(*PrintPage(), subject_->text(), path); }

void TFMessageOut::BPrintClick() {
  Guard("BPrintClick", [this] { OpenPrintPage(*this, [this] { return PrintPage(); }, subject_->text()); });
}

// Returns true only if every byte of the RTF text was written.
bool TFMessageOut::ExportRtf(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const std::string rtf = WriteRtf(*document_);
  return file.write(rtf.data(), static_cast<qint64>(rtf.size())) == static_cast<qint64>(rtf.size());
}

// Replaces the body with the file's RTF. Buttons are registered before reading, and SettlePictures
// runs afterwards. Only a file that fails to open returns false.
bool TFMessageOut::ImportRtf(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = file.readAll();
  document_->clear();
  RegisterButtons(*document_);
  ReadRtf(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), *document_);
  document_->SettlePictures();
  return true;
}

void TFMessageOut::BExportClick() {
  Guard("BExportClick", [this] {
    OpenSaveFileName(*this, QStringLiteral("Save Rich Text File"), StartFolder(parts_, true),
                     QStringLiteral("Rich Text Files (*.RTF *.rtf)"),
                     [this](const QString& path) { Guard("BExportClick", [&] { ExportRtf(RtfFileName(path)); }); });
  });
}

void TFMessageOut::BImportClick() {
  Guard("BImportClick", [this] {
    OpenOpenFileName(*this, QStringLiteral("Open Rich Text File"), StartFolder(parts_, false),
                     QStringLiteral("Rich Text Files (*.RTF *.rtf)"),
                     [this](const QString& path) { Guard("BImportClick", [&] { ImportRtf(path); }); });
  });
}

void TFMessageOut::BSpellClick() {
  Guard("BSpellClick", [this] {
    QTextCursor cursor = body_->textCursor();
    // With the caret at the very end, the check restarts from the top of the body.
    if (cursor.atEnd()) {
      cursor.movePosition(QTextCursor::Start);
      body_->setTextCursor(cursor);
    }
    SpellCheckDialog(*body_, FindDictionary(QString()));
  });
}

// Returns the current selection, or the word under the caret when nothing is selected.
QTextCursor TFMessageOut::WordAtCaret() const {
  QTextCursor cursor = body_->textCursor();
  if (!cursor.hasSelection()) cursor.select(QTextCursor::WordUnderCursor);
  return cursor;
}

QStringList TFMessageOut::ThesaurusChoices() const {
  QStringList choices;
  for (const Meaning& meaning : LookUp(thesaurus_file_, WordAtCaret().selectedText())) {
    // Each choice is a synonym, two spaces, then the meaning's part of speech; ReplaceWordAtCaret
    // splits on those two spaces.
    for (const QString& synonym : meaning.synonyms) choices.push_back(synonym + QStringLiteral("  ") + meaning.part);
  }
  return choices;
}

void TFMessageOut::ReplaceWordAtCaret(const QString& choice) {
  // A choice reads "synonym  (part of speech)".
  const QString word = choice.section(QStringLiteral("  "), 0, 0).trimmed();
  if (word.isEmpty()) return;
  QTextCursor cursor = WordAtCaret();
  cursor.insertText(word);
  body_->setTextCursor(cursor);
}

void TFMessageOut::BThesaurusClick() {
  Guard("BThesaurusClick", [this] {
    // Does nothing without a thesaurus file or a word at the caret. When there are no synonyms it
    // says so, and otherwise it offers the list.
    if (thesaurus_file_.isEmpty()) return;
    const QString word = WordAtCaret().selectedText().trimmed();
    if (word.isEmpty()) return;
    const QStringList choices = ThesaurusChoices();
    if (choices.isEmpty()) {
      Box(QStringLiteral("No synonyms were found for \"%1\".").arg(word), BoxKind::kInformation);
      return;
    }
    OpenListPrompt(*this, QStringLiteral("Thesaurus"), word, choices, 0, false,
                   [this](const QString& chosen) { ReplaceWordAtCaret(chosen); });
  });
}

void TFMessageOut::cFitToScreen() { FitToScreen(*this); }

// Handles drags made only of local files; a single non-local URL makes this return false. With
// attachments disabled by policy the drop is refused but still counts as handled. On drop each
// file goes through cAddFile, which reports its own refusals.
bool TFMessageOut::DropFiles(QDropEvent& event, bool drop) {
  const QList<QUrl> urls = event.mimeData()->urls();
  const bool files = !urls.isEmpty() && std::all_of(urls.begin(), urls.end(), [](const QUrl& u) { return u.isLocalFile(); });
  if (!files) return false;
  // Files where attachments are not allowed are refused, not typed in as their names.
  if (parts_.state != nullptr && parts_.state->policy.AttachmentsDisabled) {
    event.setDropAction(Qt::IgnoreAction);
    event.ignore();
    return true;
  }
  if (drop) {
    Guard("WMDropFiles", [&] {
      for (const QUrl& url : urls) cAddFile(url.toLocalFile());
      ShowAttachPane(attach_->topLevelItemCount() > 0);
    });
  }
  event.acceptProposedAction();
  return true;
}

// Directory objects are tried first, then files; anything else is not accepted.
void TFMessageOut::dragEnterEvent(QDragEnterEvent* event) {
  if (DropObjects(event->source(), false)) {
    event->acceptProposedAction();
    return;
  }
  DropFiles(*event, false);
}

void TFMessageOut::dropEvent(QDropEvent* event) {
  if (DropObjects(event->source(), true)) {
    event->acceptProposedAction();
    return;
  }
  DropFiles(*event, true);
}

// Does nothing without message_to_macro. Otherwise it asks for a name and passes the window and
// that name on.
void TFMessageOut::BMacroClick() {
  Guard("BMacroClick", [this] {
    if (!parts_.message_to_macro) return;
    Prompt("Create Macro", "Macro", "Specify a name for this new message macro.", ToolIcon("system-run"),
           [this](const std::string& name) {
             if (parts_.message_to_macro) parts_.message_to_macro(*this, name);
           });
  });
}

void TFMessageOut::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // shown_ lets closeEvent save the placement, so a window closed before it was ever shown leaves
  // the stored one untouched.
  shown_ = true;
  cShowFont();
  // Without macros (policy, or no one to keep them) there is no Macro button.
  macro_->setVisible(parts_.message_to_macro && (parts_.state == nullptr || parts_.state->policy.MacrosEnabled));
  ShowAttachPane(attach_->topLevelItemCount() > 0);
  // Typing starts in the To list while it is empty, else in the body.
  if (to_->topLevelItemCount() == 0 && !RecipientsLocked()) {
    to_->setFocus();
  } else {
    body_->setFocus();
  }
  cFitToScreen();
  FitToScreenOncePlaced(*this);
}

// Saves the placement and the Receipt toggle only when the window was shown and a store is wired,
// then empties the To list before the base close runs.
void TFMessageOut::closeEvent(QCloseEvent* event) {
  if (parts_.store != nullptr && shown_) {
    SaveFormPlacement(*parts_.store, "FMessage", *this, Placement{true, split_});
    // The Receipt toggle as the user left it, for "Retain return receipt button state".
    parts_.store->WriteBool(FormKey("FMessage"), "BReceipt", receipt_->isChecked());
  }
  TreeDeleteAll(*to_);
  QMainWindow::closeEvent(event);
}

// Catches events for the subject, body, To list and attachment list. Drops on the three inputs try
// directory objects first and then files, and files are never taken by the subject. Delete removes
// selected attachments or To rows; on the To list the key is consumed even while recipients are
// locked. F7 in the body runs the spell check. A mouse release on an instant button opens its
// editor. Every other event passes on.
bool TFMessageOut::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if ((type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop) &&
      (watched == subject_ || watched == body_->viewport() || watched == to_->viewport())) {
    auto* drop = static_cast<QDropEvent*>(event);
    if (DropObjects(drop->source(), type == QEvent::Drop)) {
      drop->acceptProposedAction();
      return true;
    }
    // Files from the file manager are attached wherever they land, never typed in as names.
    if (watched != subject_ && DropFiles(*drop, type == QEvent::Drop)) return true;
  }
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Delete && watched == attach_) {
      DeleteSelectedAttachments();
      return true;
    }
    if (key->key() == Qt::Key_Delete && watched == to_) {
      if (parts_.state == nullptr || !parts_.state->policy.RecipientsLocked) TreeDeleteSelected(*to_);
      return true;
    }
    if (key->key() == Qt::Key_F7 && watched == body_ && spell_->isVisible()) {
      BSpellClick();
      return true;
    }
  }
  // Any mouse release on an instant button opens its editor and consumes the event, so the body
  // never sees that click.
  if (watched == body_->viewport() && event->type() == QEvent::MouseButtonRelease) {
    const int position = ClickedPosition(*body_, *static_cast<QMouseEvent*>(event));
    if (position >= 0 && ButtonAt(*document_, position)) {
      EditButton(position);
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace tavrel::client::windows
