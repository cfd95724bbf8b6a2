/*
 * Implements the Qt room window (TFChat) behind the ChatWindow interface, and the QtChatWindows
 * factory that creates it and chains drop sources. A window shows the room's lines in a chat view
 * and a system view, and its members in a tree where each member row has one child row for its
 * live-typing line. Toolbar and menu actions read the selection and the model through ChatRooms
 * and call its senders, so the window itself holds no room state. The first show restores
 * placement and toggles, applies the policy and then calls ChatRooms::WindowShown. The first close
 * saves them and calls ChatRooms::WindowClosed. Flashing combines a one-second timer, the tray
 * animation and the window manager's urgency, and almost any user activity stops it.
 */
#include "client/collab/chat_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDropEvent>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QPrinter>
#include <QScreen>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/core/headless_runtime.h"
#include "client/core/personal_folder.h"
#include "client/collab/rooms_pane.h"
#include "client/collab/window_looks.h"
#include "client/windows/body_document.h"
#include "client/windows/find_replace.h"
#include "client/windows/form_binding.h"
#include "client/windows/form_placement.h"
#include "client/windows/image_list.h"
#include "client/windows/rich_text.h"
#include "platform/desktop_opener.h"
#include "platform/screen_reader_names.h"
#include "client/windows/small_dialogs.h"
#include "client/windows/standard_dialogs.h"
#include "client/windows/x11_desktop.h"
#include "platform/qt_text.h"
#include "ui_FEdit.h"
#include "ui_FChat.h"

namespace tavrel::client::windows {
namespace {

// A member row keeps its UID under this role in column 0, and its image number under Qt::UserRole
// + 2; UserRow finds rows by the UID.
constexpr int kUidRole = Qt::UserRole + 1;
// The typing child row keeps the full line under this role, while its visible text holds only the
// tail that fits the list.
constexpr int kTypingRole = Qt::UserRole + 3;  // the whole live-typing line
// Tool-bar pictures of the shared image list.
constexpr int kImageCompose = 84;
constexpr int kImageChat = 38;

// The style set's own look, before the font options.
QTextCharFormat DefaultStyle(int style) {
  // The fallback when a chat font option does not parse: every style is Arial, sent text is bold
  // blue, received text is bold navy (0, 0, 128), and user and system text keep the default
  // colour.
  QTextCharFormat format;
  format.setFontFamilies({QStringLiteral("Arial")});
  if (style == kStyleSentText) {
    format.setFontWeight(QFont::Bold);
    format.setForeground(QColor(Qt::blue));
  } else if (style == kStyleReceiveText) {
    format.setFontWeight(QFont::Bold);
    format.setForeground(QColor(0, 0, 128));
  }
  return format;
}

}  // namespace

// A view shows its newest line after each one added, also when a long text is laid out only
// later; a reader scrolling back keeps the place until the next line.
class NewestLine final : public QObject {
 public:
  // The follower is parented to the scroll bar, so it goes with it. Because rangeChanged fires
  // again whenever a late layout grows the document, the view still lands on the newest line after
  // Show. A user action on the bar clears follow_, so later range changes leave the reader's place
  // alone until the next Show.
  explicit NewestLine(QScrollBar& bar) : QObject(&bar), bar_(bar) {
    connect(&bar, &QScrollBar::rangeChanged, this, [this](int, int maximum) {
      if (follow_) bar_.setValue(maximum);
    });
    connect(&bar, &QScrollBar::actionTriggered, this, [this] { follow_ = false; });
  }
  void Show() {
    follow_ = true;
    bar_.setValue(bar_.maximum());
  }

 private:
  QScrollBar& bar_;
  bool follow_ = false;
};

namespace {

// UIDs match when neither orders before the other under CaseLess, the same ordering the room maps
// use, so a row is found whenever the model would find the member.
bool SameUid(std::string_view a, std::string_view b) { return !CaseLess{}(a, b) && !CaseLess{}(b, a); }

}  // namespace

// Gives nullopt when the option text does not parse, so the caller falls back to DefaultStyle.
// Only the properties the parsed font names are set on the format. The font's own colour wins when
// it is valid; otherwise the given colour is used.
std::optional<QTextCharFormat> OptionFont(std::string_view text, const QColor& colour) {
  const std::optional<FontChoice> choice = ParseFontText(text);
  if (!choice) return std::nullopt;
  QTextCharFormat format;
  format.setFont(choice->font, QTextCharFormat::FontPropertiesSpecifiedOnly);
  format.setForeground(choice->colour.isValid() ? choice->colour : colour);
  return format;
}

// The constructor builds the two views with their newest-line followers, adds the title edit to
// the moderator toolbar, a status label, a one-second flash timer and the two pop-up menus. It
// then applies fonts and wires signals, hides the moderator tools, and sets the caption. The
// caption stays unset when the room is not in the model yet.
TFChat::TFChat(ChatRooms& rooms, std::string cid, ChatPrompts& prompts)
    : rooms_(rooms), cid_(std::move(cid)), prompts_(prompts), ui_(std::make_unique<Ui::FChat>()) {
  ui_->setupUi(this);
  NameUnnamedParts(*this);
  // Its own taskbar button.
  setWindowFlag(Qt::Window);
  chat_doc_ = new BodyDocument(this);
  system_doc_ = new BodyDocument(this);
  ui_->RChat->setDocument(chat_doc_);
  ui_->RSystem->setDocument(system_doc_);
  chat_end_ = new NewestLine(*ui_->RChat->verticalScrollBar());
  system_end_ = new NewestLine(*ui_->RSystem->verticalScrollBar());
  system_doc_->setDocumentMargin(2);
  ui_->RChat->setReadOnly(true);
  ui_->RSystem->setReadOnly(true);
  title_ = new QLineEdit(this);
  title_->setObjectName(QStringLiteral("ETitle"));
  title_->setFixedWidth(180);
  title_->setPlaceholderText(QStringLiteral("Room"));
  title_->setAccessibleName(QStringLiteral("Room"));
  ui_->TModerator->addWidget(title_);
  // The edits and views in the form's order, the room's title last.
  QWidget::setTabOrder(ui_->EChat, ui_->RChat);
  QWidget::setTabOrder(ui_->RChat, ui_->TUser);
  QWidget::setTabOrder(ui_->TUser, ui_->RSystem);
  QWidget::setTabOrder(ui_->RSystem, title_);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("SStatusMsg"));
  status_->setAccessibleName(QStringLiteral("Room status"));
  ui_->StatusBar->addWidget(status_, 1);
  flash_ = new QTimer(this);
  flash_->setObjectName(QStringLiteral("TFlash"));
  flash_->setInterval(1000);

  // Each menu item only triggers its toolbar twin, so the menu and the toolbar share one handler;
  // ApplyPolicy later hides twins by these object names.
  chat_menu_ = new QMenu(this);
  chat_menu_->setObjectName(QStringLiteral("PRChat"));
  user_menu_ = new QMenu(this);
  user_menu_->setObjectName(QStringLiteral("PTUser"));
  const auto item = [](QMenu* menu, const char* name, const QString& text, QAction* twin) {
    QAction* a = menu->addAction(text);
    a->setObjectName(QString::fromLatin1(name));
    QObject::connect(a, &QAction::triggered, twin, &QAction::trigger);
    return a;
  };
  item(chat_menu_, "MCopy", QStringLiteral("&Copy"), ui_->BCopy);
  item(chat_menu_, "MPrint", QStringLiteral("&Print"), ui_->BPrint);
  item(chat_menu_, "MExport", QStringLiteral("&Export"), ui_->BExport);
  // Find has no toolbar twin and calls its own slot.
  QAction* find = chat_menu_->addAction(QStringLiteral("&Find       "));
  find->setObjectName(QStringLiteral("MFind"));
  connect(find, &QAction::triggered, this, &TFChat::ShowFind);
  item(user_menu_, "PTUserMessage", QStringLiteral("Private &Message"), ui_->BPrivateMsg);
  item(user_menu_, "PTUserChat", QStringLiteral("Private &Chat"), ui_->BPrivateChat);
  item(user_menu_, "PTUserGrant", QStringLiteral("&Grant Moderator"), ui_->BGrantModerator);
  item(user_menu_, "PTUserAddPart", QStringLiteral("Grant &Add Participants"), ui_->BGrantAddPart);
  item(user_menu_, "PTUserExpel", QStringLiteral("&Expel"), ui_->BExpel);
  ui_->RChat->setContextMenuPolicy(Qt::CustomContextMenu);
  ui_->TUser->setContextMenuPolicy(Qt::CustomContextMenu);
  // Key presses and drags are filtered on the widgets themselves.
  for (QWidget* w : {static_cast<QWidget*>(ui_->RChat), static_cast<QWidget*>(ui_->RSystem),
                     static_cast<QWidget*>(ui_->TUser)})
    w->installEventFilter(this);
  // Mouse tracking makes move events reach the filter without a button held, so moving over these
  // widgets can stop the flashing. Drag events also arrive at the viewports.
  for (QWidget* w : {ui_->RChat->viewport(), ui_->RSystem->viewport(), ui_->TUser->viewport(),
                     static_cast<QWidget*>(ui_->EChat)}) {
    w->setMouseTracking(true);
    w->installEventFilter(this);
  }
  // The room's title edit only for its keys.
  title_->installEventFilter(this);
  // Without accepting drops, the viewports would never send DragEnter, and the filter could not
  // offer member drops.
  for (QWidget* w : {ui_->RChat->viewport(), ui_->RSystem->viewport(), ui_->TUser->viewport()}) w->setAcceptDrops(true);
  SetToolPictures({{ui_->BNew, "document-new", -1},
                   {ui_->BExport, "document-save-as", -1},
                   {ui_->BPrint, "document-print", -1},
                   {ui_->BCopy, "edit-copy", -1},
                   {ui_->BPaste, "edit-paste", -1},
                   {ui_->BFloat, "go-top", -1},
                   {ui_->BHideSystem, "view-conceal", -1},
                   {ui_->BRotate, "object-rotate-right", -1},
                   {ui_->BExpandUsers, "view-list", -1},
                   {ui_->BPrivateMsg, nullptr, kImageCompose},
                   {ui_->BPrivateChat, nullptr, kImageChat},
                   {ui_->BGrantModerator, nullptr, kChatImageModerator},
                   {ui_->BGrantAddPart, nullptr, kChatImageParticipant},
                   {ui_->BPassword, "dialog-password", kRoomImagePassword},
                   {ui_->BExpel, "list-remove", -1},
                   {ui_->BLeaveAll, "system-log-out", -1}});
  // The public/private button starts in its private look; the toggled handler keeps icon and tip
  // in step, and the first show sets the check from the room.
  ui_->BPublicPrivate->setIcon(ImageListIcon(kRoomImagePrivate));
  ui_->BPublicPrivate->setToolTip(QStringLiteral("Make public"));
  ApplyFonts();
  Wire();
  // The moderator tools stay hidden until the model calls ShowModerator(true).
  ShowModerator(false);
  Caption();
}

// The four text styles, the member list and the chat edit take the chat font options.
void TFChat::ApplyFonts() {
  // Each of the four styles takes its parsed option font or, failing that, DefaultStyle. styles_
  // is indexed by the style number 0 to 3.
  const OptionsCache& options = rooms_.runtime().settings().options();
  const std::pair<int, const std::string*> styles[] = {{kStyleUserText, &options.ChatUserFont},
                                                       {kStyleSentText, &options.ChatSentFont},
                                                       {kStyleReceiveText, &options.ChatReceiveFont},
                                                       {kStyleSystemText, &options.ChatSystemFont}};
  // The options' own colours when a font names none: default, red, blue and green.
  const QColor colours[] = {QColor(Qt::red), palette().color(QPalette::Text), QColor(Qt::blue), QColor(0, 128, 0)};
  for (const auto& [style, text] : styles) {
    const std::size_t at = static_cast<std::size_t>(style);
    styles_[at] = OptionFont(*text, colours[at]).value_or(DefaultStyle(style));
  }
  // A member row is coloured with the received-text colour while that member types.
  typing_colour_ = styles_[kStyleReceiveText].foreground().color();
  ApplyListFont(*ui_->TUser, options.ChatListFont);
}

// The proceed prompt's answer callback captures this window, and the destructor hands proceed_ to
// DropProceedPrompt.
TFChat::~TFChat() { DropProceedPrompt(proceed_); }

void TFChat::Wire() {
  // Return sends the line. Every edit, including the clear after a send, feeds EChatChange and so
  // the live-typing sender.
  connect(ui_->EChat, &QLineEdit::returnPressed, this, &TFChat::SendLine);
  connect(ui_->EChat, &QLineEdit::textChanged, this, &TFChat::EChatChange);
  connect(ui_->RChat, &QTextBrowser::anchorClicked, this, &TFChat::LinkClicked);
  // New empties only this window's chat view; the model's rooms and lines are untouched.
  connect(ui_->BNew, &QAction::triggered, this, [this] { chat_doc_->clear(); });
  connect(ui_->BCopy, &QAction::triggered, ui_->RChat, &QTextBrowser::copy);
  connect(ui_->BPaste, &QAction::triggered, this, [this] { PasteText(QApplication::clipboard()->text()); });
  connect(ui_->BPrint, &QAction::triggered, this, &TFChat::PrintChat);
  // A prompts_.export_name hook replaces the dialog, and an empty name from it cancels. The dialog
  // path answers later through write. Neither path looks at ExportTo's result.
  connect(ui_->BExport, &QAction::triggered, this, [this] {
    const QString folder = ExportStartFolder();
    // A file that cannot be written is let go.
    const auto write = [this](const QString& chosen) { ExportTo(ExportFileName(chosen)); };
    if (prompts_.export_name) {
      if (const QString chosen = prompts_.export_name(folder); !chosen.isEmpty()) write(chosen);
      return;
    }
    // The room may close this window while the dialog is open: the dialog goes with it.
    // Names on this system tell case apart.
    OpenSaveFileName(*this, QStringLiteral("Save Rich Text File"), folder, QStringLiteral("Rich Text Files (*.RTF *.rtf)"),
                     write);
  });
  // Changing a window flag hides a shown top-level widget in Qt, so the window is shown again
  // right away.
  connect(ui_->BFloat, &QAction::toggled, this, [this](bool on) {
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    show();
  });
  connect(ui_->BHideSystem, &QAction::toggled, this, [this](bool on) { ShowSystem(!on); });
  connect(ui_->BRotate, &QAction::toggled, this, &TFChat::ShowRotated);
  connect(ui_->BExpandUsers, &QAction::toggled, this, &TFChat::ShowExpandUsers);
  // Each selected row with a UID becomes one recipient named by its visible text; the typing child
  // rows carry no UID and are skipped. Nothing is created when no member row is selected.
  connect(ui_->BPrivateChat, &QAction::triggered, this, [this] {
    RecipientList objects;
    for (QTreeWidgetItem* row : ui_->TUser->selectedItems()) {
      const QString uid = row->data(0, kUidRole).toString();
      if (!uid.isEmpty()) objects.push_back({row->text(0).toStdString(), {uid.toStdString()}});
    }
    if (!objects.empty()) rooms_.cOutChatCreate(objects, "Private Discussion");
  });
  // A private message is offered only through the prompts hook; without a hook the click does
  // nothing.
  connect(ui_->BPrivateMsg, &QAction::triggered, this, [this] {
    RecipientList objects;
    for (QTreeWidgetItem* row : ui_->TUser->selectedItems()) {
      const QString uid = row->data(0, kUidRole).toString();
      if (!uid.isEmpty()) objects.push_back({row->text(0).toStdString(), {uid.toStdString()}});
    }
    if (!objects.empty() && prompts_.private_message) prompts_.private_message(objects);
  });
  // Moderator rights are checked against the model at click time, and each selected member gets
  // its own expel.
  connect(ui_->BExpel, &QAction::triggered, this, [this] {
    if (!OwnModerator()) return;
    for (const std::string& uid : SelectedUIDs()) rooms_.cOutChatUserExpel(cid_, uid);
  });
  connect(ui_->BGrantModerator, &QAction::triggered, this, [this] {
    if (!OwnModerator()) return;
    for (const std::string& uid : SelectedUIDs()) rooms_.cOutChatUserModerator(cid_, uid);
  });
  connect(ui_->BGrantAddPart, &QAction::triggered, this, [this] {
    if (!OwnModerator()) return;
    for (const std::string& uid : SelectedUIDs()) rooms_.cOutChatUserParticipants(cid_, uid);
  });
  // Closing the room for everybody is asked of the model only by a moderator.
  connect(ui_->BLeaveAll, &QAction::triggered, this, [this] {
    if (OwnModerator()) rooms_.cOutChatLeave(cid_, true);
  });
  // The title is sent only when it differs from the model's title by an exact comparison. Focus
  // returns to the chat edit either way.
  connect(title_, &QLineEdit::returnPressed, this, [this] {
    const TChat* room = rooms_.SearchChat(cid_);
    if (room && title_->text().toStdString() != room->Title) rooms_.cOutChatTitle(cid_, title_->text().toStdString());
    ui_->EChat->setFocus();
  });
  // Toggled also fires when showEvent sets the check, so the look follows the room's flag without
  // sending anything.
  connect(ui_->BPublicPrivate, &QAction::toggled, this, [this](bool down) {
    ui_->BPublicPrivate->setIcon(ImageListIcon(down ? kRoomImagePublic : kRoomImagePrivate));
    ui_->BPublicPrivate->setToolTip(down ? QStringLiteral("Make private") : QStringLiteral("Make public"));
  });
  // Triggered fires only on a user click. It sends the room's settings with the new public flag
  // and the member count taken from the model's Users map.
  connect(ui_->BPublicPrivate, &QAction::triggered, this, [this](bool down) {
    const TChat* room = rooms_.SearchChat(cid_);
    if (!room) return;
    rooms_.cOutChatRoomSet(cid_, room->Title, room->Owner, room->OwnerIdentity,
                           static_cast<std::int32_t>(room->Users.size()), down, room->HasPassword);
  });
  // The hook returns nothing when cancelled. The fallback TFEdit is window-modal, masks its input,
  // deletes itself on close, and sends the password only when accepted.
  connect(ui_->BPassword, &QAction::triggered, this, [this] {
    if (prompts_.password) {
      if (const std::optional<QString> text = prompts_.password()) rooms_.cOutChatPasswordSet(cid_, text->toStdString());
      return;
    }
    // The room may close this window while the prompt is open: the prompt goes with it.
    auto* prompt = new TFEdit(&rooms_.runtime().store(), this);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setWindowModality(Qt::WindowModal);
    prompt->SetPrompt(QStringLiteral("Set Password"), QStringLiteral("Password"),
                      QStringLiteral("Specify a password to join the public chat room"));
    prompt->ui().EItem->setEchoMode(QLineEdit::Password);
    connect(prompt, &QDialog::accepted, this,
            [this, prompt] { rooms_.cOutChatPasswordSet(cid_, prompt->Item().toStdString()); });
    prompt->open();
  });
  // Example: with 10 to 20 selected, a right click at position 25 clears the selection, while one
  // at 15 keeps it for Copy.
  connect(ui_->RChat, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // A right click outside the selection drops it; on the selection it keeps it for Copy.
    QTextCursor selection = ui_->RChat->textCursor();
    const int clicked = ui_->RChat->cursorForPosition(at).position();  // `at` is on the viewport
    if (selection.hasSelection() && (clicked < selection.selectionStart() || clicked > selection.selectionEnd())) {
      selection.clearSelection();
      ui_->RChat->setTextCursor(selection);
    }
    chat_menu_->popup(ui_->RChat->viewport()->mapToGlobal(at));
  });
  connect(ui_->TUser, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { user_menu_->popup(ui_->TUser->viewport()->mapToGlobal(at)); });
  // The window flashes through the window manager's urgency, so its caption never goes blank for
  // a screen reader or a task bar; the option is read at each tick.
  connect(flash_, &QTimer::timeout, this,
          [this] { Attention(rooms_.runtime().settings().GetOptB("CChatFlash", "Checked")); });
  // Any toolbar or pop-up menu click stops the flashing.
  for (QAction* a : ui_->TButton->actions()) connect(a, &QAction::triggered, this, [this] { StartFlash(false); });
  for (QAction* a : ui_->TModerator->actions()) connect(a, &QAction::triggered, this, [this] { StartFlash(false); });
  for (QMenu* menu : {chat_menu_, user_menu_})
    for (QAction* a : menu->actions()) connect(a, &QAction::triggered, this, [this] { StartFlash(false); });
}

// The caption is the title plus the room's kind; for example, a public room titled "Team" reads
// "Team (Public)". Nothing changes while the room is unknown.
void TFChat::Caption() {
  const TChat* room = rooms_.SearchChat(cid_);
  if (!room) return;
  setWindowTitle(Q(room->Title) + (room->Public ? QStringLiteral(" (Public)") : QStringLiteral(" (Private)")));
}

// Rights come from the model's moderator set, not from the row images.
bool TFChat::OwnModerator() const { return rooms_.SearchChatModerator(cid_, rooms_.own_uid()); }

std::vector<std::string> TFChat::SelectedUIDs() const {
  std::vector<std::string> uids;
  for (QTreeWidgetItem* row : ui_->TUser->selectedItems()) {
    const QString uid = row->data(0, kUidRole).toString();
    if (!uid.isEmpty()) uids.push_back(uid.toStdString());
  }
  return uids;
}

QTextDocument* TFChat::chat_document() const { return chat_doc_; }
QTextDocument* TFChat::system_document() const { return system_doc_; }

// A block is inserted only after existing text, so the first line does not start below an empty
// paragraph. Every system line takes the system style, and the view then follows it.
void TFChat::AppendSystem(std::string_view line) {
  QTextCursor cursor(system_doc_);
  cursor.movePosition(QTextCursor::End);
  if (!system_doc_->isEmpty()) cursor.insertBlock();
  cursor.insertText(Q(line), StyleFormat(kStyleSystemText));
  system_end_->Show();
}

// All runs form one new block. A link run is drawn bold, underlined and blue, and becomes an
// anchor whose href is its own text; a click on it reaches LinkClicked through anchorClicked.
void TFChat::AppendChat(const std::vector<ChatRun>& runs) {
  QTextCursor cursor(chat_doc_);
  cursor.movePosition(QTextCursor::End);
  if (!chat_doc_->isEmpty()) cursor.insertBlock();
  for (const ChatRun& run : runs) {
    QTextCharFormat format = StyleFormat(run.style);
    if (run.link) {
      format.setFontWeight(QFont::Bold);
      format.setFontUnderline(true);
      format.setForeground(QColor(Qt::blue));
      format.setAnchor(true);
      format.setAnchorHref(Q(run.text));
    }
    cursor.insertText(Q(run.text), format);
  }
  chat_end_->Show();
}

// A linear scan of the top-level rows only; it gives nullptr when no row matches, so every setter
// below does nothing for an unknown UID.
QTreeWidgetItem* TFChat::UserRow(std::string_view uid) const {
  for (int i = 0; i < ui_->TUser->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = ui_->TUser->topLevelItem(i);
    if (SameUid(row->data(0, kUidRole).toString().toStdString(), uid)) return row;
  }
  return nullptr;
}

// The new row shows the identity with the present image. Its one child row is empty and not
// selectable, and it waits for the typing line. The row's expansion follows the expand-users
// toggle.
void TFChat::AddUserRow(const TChatUser& member) {
  auto* row = new QTreeWidgetItem(ui_->TUser, {Q(member.Identity)});
  row->setData(0, kUidRole, Q(member.UID));
  row->setData(0, Qt::UserRole + 2, kChatImagePresent);
  row->setIcon(0, ImageListIcon(kChatImagePresent));
  auto* typing = new QTreeWidgetItem(row, {QString()});
  typing->setFlags(typing->flags() & ~Qt::ItemIsSelectable);
  row->setExpanded(ui_->BExpandUsers->isChecked());
}

// The tip names the image, and any image other than 12, 14 or 15 reads "Present". Present rows are
// italic and moderator rows are underlined; for example, image 12 sets the tip "Listening" with
// neither.
void TFChat::SetUserImage(std::string_view uid, int image) {
  if (QTreeWidgetItem* row = UserRow(uid)) {
    row->setData(0, Qt::UserRole + 2, image);
    row->setIcon(0, ImageListIcon(image));
    const char* tip = image == kChatImageModerator     ? "Moderator"
                      : image == kChatImageParticipant ? "May add participants"
                      : image == kChatImageListening   ? "Listening"
                                                       : "Present";
    row->setToolTip(0, QString::fromLatin1(tip));
    QFont font = row->font(0);
    font.setItalic(image == kChatImagePresent);
    font.setUnderline(image == kChatImageModerator);
    row->setFont(0, font);
  }
}

void TFChat::SetUserCaption(std::string_view uid, std::string_view caption) {
  if (QTreeWidgetItem* row = UserRow(uid)) row->setText(0, Q(caption));
}

// The full line goes to the child's role and only its tail is shown. While the line is not empty,
// the member row is bold in the typing colour; an empty line resets it to the default brush.
void TFChat::SetUserTyping(std::string_view uid, std::string_view line) {
  QTreeWidgetItem* row = UserRow(uid);
  if (!row || row->childCount() == 0) return;
  row->child(0)->setData(0, kTypingRole, Q(line));
  ShowTypingTail(*row->child(0));
  QFont font = row->font(0);
  font.setBold(!line.empty());
  row->setFont(0, font);
  row->setForeground(0, line.empty() ? QBrush() : QBrush(typing_colour_));
}

// A live-typing line shows the longest tail that fits the list's width less 48 pixels.
void TFChat::ShowTypingTail(QTreeWidgetItem& line) {
  const QString text = line.data(0, kTypingRole).toString();
  const QFontMetrics metrics(ui_->TUser->font());
  const int room = ui_->TUser->viewport()->width() - 48;
  int width = 0;
  qsizetype start = text.size();
  while (start > 0) {
    const int next = metrics.horizontalAdvance(text.at(start - 1));
    if (width + next > room) break;
    width += next;
    --start;
  }
  line.setText(0, text.mid(start));
}

// Deleting the item also takes its typing child out of the tree; an unknown UID deletes nullptr,
// which does nothing.
void TFChat::RemoveUserRow(std::string_view uid) { delete UserRow(uid); }

// The toolbar and the three moderator menu items follow shown. Outside server mode the
// public/private and password buttons stay hidden whatever shown is.
void TFChat::ShowModerator(bool shown) {
  ui_->TModerator->setVisible(shown);
  for (const char* name : {"PTUserGrant", "PTUserAddPart", "PTUserExpel"})
    if (QAction* a = user_menu_->findChild<QAction*>(QString::fromLatin1(name))) a->setEnabled(shown);
  if (!rooms_.server_mode()) {
    ui_->BPublicPrivate->setVisible(false);
    ui_->BPassword->setVisible(false);
  }
}

// Turning the flash on starts the timer and the tray animation, and asks for urgency when the
// option allows. Turning it off also runs on nearly every key, click and fourth mouse move, and
// each time it restores the tray icon and stops any WAV.
void TFChat::StartFlash(bool on) {
  SettingsAccess& settings = rooms_.runtime().settings();
  if (on) {
    flash_->start();
    settings.cShowTrayAnimation(ChatTrayImages());
    Attention(settings.GetOptB("CChatFlash", "Checked"));
  } else {
    flash_->stop();
    Attention(false);
    // Stopping restores the tray icon and ends a looping line sound.
    settings.cShowTray(true);
    rooms_.runtime().helpers().StopWAV();
  }
}

// attention_ becomes true only when DemandAttention succeeds. A failed request while turning on
// leaves it false, so the next tick asks again; turning off is always recorded.
void TFChat::Attention(bool on) {
  // A window not shown yet is asked at the next tick.
  if (attention_ != on && (x11::DemandAttention(*this, on) || !on)) attention_ = on;
}

// Example: a window opening with CChatTop checked and RChatShowInactive unchecked is raised and
// activated. With RChatShowInactive also checked, it is shown without activation and not raised. A
// window that is already visible always comes to the front.
void TFChat::ShowNow() {
  // A window opening takes the keyboard only when the options say so; one already open comes
  // to the front.
  const bool opening = !isVisible();
  SettingsAccess& settings = rooms_.runtime().settings();
  const bool to_front = !opening || (settings.GetOptB("CChatTop", "Checked") &&
                                     !settings.GetOptB("RChatShowInactive", "Checked"));
  setAttribute(Qt::WA_ShowWithoutActivating, !to_front);
  showNormal();
  if (!to_front) return;
  raise();
  activateWindow();
  // A window manager keeps focus from a program that asks only through Qt.
  if (x11::Available()) x11::Activate(*this);
}

// The window is shown minimised and without taking focus.
void TFChat::ShowInactive() {
  setAttribute(Qt::WA_ShowWithoutActivating);
  showMinimized();
}

// An earlier prompt is dropped first, so at most one is open per window. The answer goes to
// ChatRooms::ProceedAnswered under this window's room.
void TFChat::ShowProceed(std::string_view text) {
  DropProceedPrompt(proceed_);
  proceed_ = OpenProceedPrompt(ProceedKind::kChat, Q(text), &rooms_.runtime().log(),
                               [this](int answer) { rooms_.ProceedAnswered(cid_, answer); });
}

void TFChat::ShowSystem(bool shown) { ui_->RSystem->setVisible(shown); }

void TFChat::FitToScreen() { FitToScreenArea(*this); }

// The policy's folder is used, after trimming, only when it is an existing directory; otherwise
// the default save folder for the run is used.
QString TFChat::ExportStartFolder() const {
  const std::string& folder = rooms_.runtime().state().policy.ExportFolder;
  const QString policy = Q(folder).trimmed();
  if (!policy.isEmpty() && QFileInfo(policy).isDir()) return policy;
  return Q(DefaultSaveFolder(rooms_.runtime().state().run));
}

// Messages go to the inform hook when set, or to the settings' message dialog otherwise. The
// printing runs guarded under the log name, and a printer that is invalid or in the Error state
// afterwards produces the not-available message.
void TFChat::PrintChat() {
  const auto inform = [this](const QString& text) {
    if (prompts_.inform) prompts_.inform(text);
    else rooms_.runtime().settings().cMessageDlg(text.toStdString());
  };
  const auto print = [this, inform](QPrinter& printer) {
    Guarded(rooms_.runtime().log(), "TFChat.BPrintClick", [&] {
      printer.setDocName(QStringLiteral("Chat"));
      chat_doc_->print(&printer);
      if (!printer.isValid() || printer.printerState() == QPrinter::Error)
        inform(QStringLiteral("The default printer is not available."));
    });
  };
  // The hook path prints at high resolution with 20 mm margins on each side, and prints only when
  // the hook returns true.
  if (prompts_.print_dialog) {
    QPrinter printer(QPrinter::HighResolution);
    printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
    if (prompts_.print_dialog(printer)) print(printer);
    return;
  }
  // Without a printer the dialog still offers a PDF file. The room may close this window while
  // the dialog is open, and the dialog goes with it.
  OpenPrint(*this, print);
}

// Without a selection the cursor moves to the start, so the search begins at the top. The dialog
// is created once and reused while find_ holds it, and it deletes itself on close. If the guarded
// block fails, the user is told.
void TFChat::ShowFind() {
  const bool shown = Guarded(rooms_.runtime().log(), "TFChat.MFindClick", [&] {
    // Without a selection the search starts at the top of the chat.
    if (!ui_->RChat->textCursor().hasSelection()) ui_->RChat->moveCursor(QTextCursor::Start);
    if (!find_) {
      auto* dialog = new FindReplace(*ui_->RChat, false, this);
      dialog->setAttribute(Qt::WA_DeleteOnClose);
      find_ = dialog;
    }
    find_->show();
    find_->raise();
    find_->activateWindow();
  });
  if (!shown) rooms_.runtime().settings().cMessageDlg("Unable to display the find dialog.");
}

// The splitter sizes are carried across the orientation change, so the two panes keep their
// shares.
void TFChat::ShowRotated(bool rotated) {
  const QList<int> sizes = ui_->Split2->sizes();
  ui_->Split2->setOrientation(rotated ? Qt::Vertical : Qt::Horizontal);
  ui_->Split2->setSizes(sizes);
}

void TFChat::ShowExpandUsers(bool expand) {
  for (int i = 0; i < ui_->TUser->topLevelItemCount(); ++i) ui_->TUser->topLevelItem(i)->setExpanded(expand);
}

// The edit is cleared only when the model sent the line; the clearing then sends an empty
// live-typing line through EChatChange.
void TFChat::SendLine() {
  // A line that was not sent stays to be sent again.
  if (rooms_.cOutChatKeys(cid_, ui_->EChat->text().toStdString())) ui_->EChat->clear();
}

// The pieces go out in order, and the first one that is refused stops the rest. For example,
// "a\r\nb\r\n" gives the pieces "a", "b" and "".
void TFChat::PasteText(const QString& text) {
  for (const std::string& line : PastedLines(text.toStdString())) {
    if (!rooms_.cOutChatKeys(cid_, line)) break;  // the rest would go nowhere either
  }
}

void TFChat::ShowRoomNotice(std::string_view text) {
  status_->setText(Q(text));
  status_->setAccessibleDescription(Q(text));  // what a screen reader reads beside the line's name
}

// The window stays readable, but it takes no typing, pasting, moderator actions or drops on the
// window itself.
void TFChat::EndRoom() {
  ui_->EChat->setEnabled(false);
  ui_->BPaste->setEnabled(false);
  ShowModerator(false);
  setAcceptDrops(false);
}

// Only a single character added at the end goes out as that character without clear. For example,
// "hel" then "hell" sends (false, "l"). Any other change sends the whole text with clear, so "hel"
// then "he" sends (true, "he"), and the first character typed sends (true, "h").
void TFChat::EChatChange(const QString& text) {
  const std::string now = text.toStdString();
  // The last character counts in characters, not bytes.
  const QString last = QString::fromStdString(last_text_);
  bool clear = true;
  QString line = text;
  if (text.size() > 1 && !last.isEmpty() && text.left(text.size() - 1) == last) {
    clear = false;
    line = text.right(1);
  }
  rooms_.cOutChatKey(cid_, clear, line.toStdString());
  last_text_ = now;
}

void TFChat::LinkClicked(const QUrl& url) {
  QString target = url.toString();
  if (target.startsWith(QStringLiteral("www."), Qt::CaseInsensitive)) target.prepend(QStringLiteral("http://"));
  const QUrl open(target);
  const QString scheme = open.scheme().toLower();
  const bool web = (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !open.host().isEmpty();
  // go captures copies and the runtime, not the window, so it still works, and still reports a
  // desktop failure, after the window is gone.
  const auto go = [open_url = prompts_.open_url, open, &runtime = rooms_.runtime()] {
    if (open_url) return open_url(open);
    // What the desktop could not open is told, also once this window has gone.
    const std::string target = open.toString(QUrl::FullyEncoded).toStdString();
    runtime.helpers().Execute(target, {}, {}, nullptr, [&runtime, target](const QString& why) {
      runtime.settings().cMessageDlg(platform::CannotOpenText(QString::fromStdString(target), why).toStdString());
    });
  };
  if (web) return go();
  // Anything but a web address is shown first and opened only when the user agrees. The
  // question is this window's own: the room may close the window meanwhile, and takes the
  // question along.
  if (prompts_.open_other_link) {
    if (prompts_.open_other_link(url.toString())) go();
    return;
  }
  // The question is parented to this window through OpenPrompt, and the link opens only on Yes.
  auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Tavrel"),
                              QStringLiteral("Open this link?\n") + url.toString(), QMessageBox::Yes | QMessageBox::No);
  box->setObjectName(QStringLiteral("DQuestion"));
  OpenPrompt(this, box, [box, go](QDialog&) {
    if (box->clickedButton() == box->button(QMessageBox::Yes)) go();
  });
}

// A drop is offered only when the local user is a moderator or may add participants in the model,
// and the dropped hook recognises the source.
bool TFChat::AcceptsDrop(const QObject* source) const {
  const std::string me = rooms_.own_uid();
  if (!rooms_.SearchChatModerator(cid_, me) && !rooms_.SearchChatParticipants(cid_, me)) return false;
  return source != nullptr && prompts_.dropped && prompts_.dropped(source).has_value();
}

// An empty list from the hook is refused as well, so ChatUserDrop always gets at least one object.
bool TFChat::DropFrom(const QObject* source) {
  if (!AcceptsDrop(source)) return false;
  const std::optional<RecipientList> objects = prompts_.dropped(source);
  if (!objects || objects->empty()) return false;
  rooms_.ChatUserDrop(cid_, *objects);
  return true;
}

QString TFChat::ExportFileName(const QString& chosen) {
  return RtfFileName(chosen);
}

// Returns false when the file cannot be opened or when fewer bytes are written than the RTF holds.
// The Unicode option chooses between the Unicode and ANSI text modes.
bool TFChat::ExportTo(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  // "Use Unicode language settings" writes the text as Unicode; without it, in the code page.
  const bool unicode = rooms_.runtime().settings().options().Unicode;
  const std::string rtf = WriteRtf(*chat_doc_, unicode ? RtfText::kUnicode : RtfText::kAnsi);
  return file.write(rtf.data(), static_cast<qint64>(rtf.size())) == static_cast<qint64>(rtf.size());
}

// Only the first show restores the window. Default splitter sizes come first, then the stored
// placement, then the stored toggles and percentages, which are then applied to the views.
// ChatRooms::WindowShown comes last, once the window is laid out.
void TFChat::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (shown_once_) return;
  shown_once_ = true;
  const TChat* room = rooms_.SearchChat(cid_);
  // The splitters' default percentages, before the stored ones.
  ui_->Split3->setSizes({860, 140});
  ui_->Split1->setSizes({210, 790});
  ui_->Split2->setSizes({730, 270});
  RestoreFormPlacement(rooms_.runtime().store(), "FChat", *this, Placement{true, ui_->Split1});
  RestoreSettings();

  ShowSystem(!ui_->BHideSystem->isChecked());
  ShowRotated(ui_->BRotate->isChecked());
  ShowExpandUsers(ui_->BExpandUsers->isChecked());
  ui_->BPublicPrivate->setChecked(room && room->Public);
  if (room) title_->setText(Q(room->Title));
  if (!rooms_.runtime().settings().options().ChatSentFont.empty()) ui_->EChat->setFont(StyleFormat(kStyleSentText).font());
  ui_->EChat->setFocus();
  FitToScreen();
  // A system pane that leaves the chat less than 40 pixels takes half the height.
  if (ui_->Split1->isVisible()) {
    const int height = ui_->Split1->height();
    if (ui_->Split1->sizes().value(0) > height - 40) ui_->Split1->setSizes({height / 2, height - height / 2});
  }
  ApplyPolicy();
  rooms_.WindowShown(cid_);
}

// The toggles and the other two splitters, shared by every chat window.
void TFChat::RestoreSettings() {
  const platform::SettingsStore& store = rooms_.runtime().store();
  const std::string key = FormKey("FChat");
  for (QAction* toggle : {ui_->BFloat, ui_->BHideSystem, ui_->BRotate, ui_->BExpandUsers})
    if (const auto down = store.ReadBool(key, toggle->objectName().toStdString() + ".Down")) toggle->setChecked(*down);
  for (QSplitter* split : {ui_->Split2, ui_->Split3}) {
    const auto percent = store.ReadInteger(key, split->objectName().toStdString());
    if (!percent || *percent <= 0 || *percent >= 100) continue;
    const QList<int> sizes = split->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    if (total > 0) split->setSizes({total * *percent / 100, total - total * *percent / 100});
  }
}

// The percent is truncated; for example, 729 of 1000 pixels is stored as 72. A splitter with no
// size stores nothing.
void TFChat::SaveSettings() {
  platform::SettingsStore& store = rooms_.runtime().store();
  const std::string key = FormKey("FChat");
  for (QAction* toggle : {ui_->BFloat, ui_->BHideSystem, ui_->BRotate, ui_->BExpandUsers})
    store.WriteBool(key, toggle->objectName().toStdString() + ".Down", toggle->isChecked());
  for (QSplitter* split : {ui_->Split2, ui_->Split3}) {
    const QList<int> sizes = split->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    if (total > 0) store.WriteInteger(key, split->objectName().toStdString(), sizes.value(0) * 100 / total);
  }
}

// Runs on the first show only. hide removes the toolbar action and its menu twin by name.
void TFChat::ApplyPolicy() {
  const ClientPolicy& policy = rooms_.runtime().state().policy;
  const auto hide = [this](QAction* action, const char* twin) {
    action->setVisible(false);
    action->setEnabled(false);
    for (QMenu* menu : {chat_menu_, user_menu_})
      if (QAction* a = menu->findChild<QAction*>(QString::fromLatin1(twin))) a->setVisible(false);
  };
  if (!policy.cFeatureSendAllowed(kFeatureMessage)) hide(ui_->BPrivateMsg, "PTUserMessage");
  if (!policy.cFeatureSendAllowed(kFeatureChat)) hide(ui_->BPrivateChat, "PTUserChat");
  if (policy.ChatExportDisabled) hide(ui_->BExport, "MExport");
  if (policy.ChatPrintDisabled) hide(ui_->BPrint, "MPrint");
  // With copying barred, the chat view still opens links by mouse but allows no selection, and the
  // system view allows no interaction at all.
  if (policy.ChatCopyDisabled) {
    hide(ui_->BCopy, "MCopy");
    ui_->RChat->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    ui_->RSystem->setTextInteractionFlags(Qt::NoTextInteraction);
  }
}

// closed_ makes the save and the model's notice happen once, even when the model later closes an
// already closed window. The timer stops first so no tick runs during teardown.
void TFChat::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  if (closed_) return;
  closed_ = true;
  flash_->stop();
  SaveFormPlacement(rooms_.runtime().store(), "FChat", *this, Placement{true, ui_->Split1});
  SaveSettings();
  rooms_.WindowClosed(cid_);
}

// Any key that reaches the window itself stops the flashing.
void TFChat::keyPressEvent(QKeyEvent* event) {
  StartFlash(false);
  QMainWindow::keyPressEvent(event);
}

void TFChat::enterEvent(QEnterEvent* event) {
  StartFlash(false);
  QMainWindow::enterEvent(event);
}

void TFChat::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) StartFlash(false);
  QMainWindow::changeEvent(event);
}

// The filter handles four things: it refits the typing tails when the list's viewport resizes,
// offers member drops on the views and the list, stops the flash on mouse moves and keys, and
// sends typed characters to the chat edit.
bool TFChat::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::Resize && watched == ui_->TUser->viewport()) {
    for (int i = 0; i < ui_->TUser->topLevelItemCount(); ++i)
      if (QTreeWidgetItem* row = ui_->TUser->topLevelItem(i); row->childCount() > 0) ShowTypingTail(*row->child(0));
  }
  if ((type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop) && watched != title_) {
    auto* drop = static_cast<QDropEvent*>(event);
    bool taken = false;
    // The drop check runs guarded, so a failure is logged and leaves taken false.
    Guarded(rooms_.runtime().log(), "TFChat.ChatUserDrop", [&] {
      taken = type == QEvent::Drop ? DropFrom(drop->source()) : AcceptsDrop(drop->source());
    });
    if (taken) {
      drop->acceptProposedAction();
      return true;
    }
    // The chat edit still takes dropped text; the views and the list take nothing else.
    if (watched == ui_->EChat) return QMainWindow::eventFilter(watched, event);
    drop->ignore();
    return true;
  }
  // The count is shared by all the watched widgets, so the fourth move anywhere among them resets
  // it.
  if (event->type() == QEvent::MouseMove && ++mouse_moves_ >= 4) {
    // Every fourth move over the views, the list or the edit stops the flashing.
    mouse_moves_ = 0;
    StartFlash(false);
  }
  // The window sees every key first: any key stops the flashing, wherever the focus is.
  if (type == QEvent::KeyPress) StartFlash(false);
  // Example: typing "a" in the member list moves the focus to the end of the chat edit and inserts
  // "a". Enter in a view only moves the focus there. Ctrl or Alt combinations and keys without a
  // printable character keep their usual work.
  if (event->type() == QEvent::KeyPress && watched != ui_->EChat && watched != title_) {
    auto* key = static_cast<QKeyEvent*>(event);
    // A character typed in a view or the member list goes to the chat edit; the keys that move
    // (arrows, Tab, pages) keep their work, so the list stays usable from the keyboard.
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    const bool character = !key->text().isEmpty() && key->text().at(0).isPrint();
    if ((key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) || (!enter && !character))
      return QMainWindow::eventFilter(watched, event);
    ui_->EChat->setFocus();
    ui_->EChat->end(false);
    if (!enter) ui_->EChat->insert(key->text());
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

// Each window gets the shared prompts as they stand when it is created.
std::unique_ptr<ChatWindow> QtChatWindows::CreateChatWindow(std::string_view cid) {
  return std::make_unique<TFChat>(rooms_, std::string(cid), prompts);
}

void QtChatWindows::ConfirmCloseAll(std::string_view text, std::function<void(bool yes, bool ask_again)> answered) {
  AskCloseAll(confirm, text, std::move(answered));
}

// Each new source wraps the previous hook, so the newest tree is checked first and an unknown
// source falls through to nullopt. For example, after adding A and then B, a drop from A still
// reaches A's selection.
void QtChatWindows::AddDropSource(const QObject* tree, std::function<RecipientList()> selection) {
  auto previous = prompts.dropped;
  prompts.dropped = [tree, selection = std::move(selection), previous](const QObject* source) -> std::optional<RecipientList> {
    if (source != nullptr && source == tree) return selection();
    return previous ? previous(source) : std::nullopt;
  };
}

// Gives nullptr when the room is unknown, has no window, or its window is not a TFChat.
TFChat* QtChatWindows::Window(std::string_view cid) {
  const TChat* room = rooms_.SearchChat(cid);
  return room && room->Window ? dynamic_cast<TFChat*>(room->Window.get()) : nullptr;
}

}  // namespace tavrel::client::windows
