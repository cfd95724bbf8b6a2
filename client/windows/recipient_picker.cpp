/*
 * Runs the recipient picker: users move from the directory tree into the chosen tree, and the
 * caller receives that chosen tree as an object list. The constructor builds the directory tree,
 * takes both trees' font from the stored options, connects buttons, keys, clicks and drops to the
 * handlers, and restores the placement that done saves. Users are added from the directory
 * selection (BAddClick), as a typed address (BNewEMailClick) or as the selected users' addresses
 * (BAddSelectedEMailClick), each through TreeAddObjects with the directory's users. Button and
 * click work runs inside Guard, which logs exceptions rather than letting them escape. Open resets
 * ok_, and its callback gets Chosen only when the OK button set ok_ before the dialog closed.
 */
#include "client/windows/recipient_picker.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QPushButton>

#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/windows/form_binding.h"
#include "client/windows/form_placement.h"
#include "client/windows/image_list.h"
#include "client/windows/small_dialogs.h"
#include "ui_FAdd.h"

namespace tavrel::client::windows {
namespace {

// Prompt text for the new-address box that BNewEMailClick opens.
constexpr std::string_view kEMailText = "Add the following email address to the recipient list for this message.";

// Return is the main keyboard key and Enter is the keypad key; both add the selection.
bool IsEnter(const QKeyEvent* key) { return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter; }

ObjectList EMailRecipient(const std::string& address) {
  const std::string object = "SMTP=" + address;
  return ObjectList{Recipient{object, {object}}};
}

}  // namespace

// The flags give a separate window with a title, a system menu, a close button and minimize and
// maximize buttons.
TFAdd::TFAdd(PickerContext context, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::WindowMinMaxButtonsHint),
      context_(std::move(context)),
      ui_(std::make_unique<Ui::FAdd>()) {
  ui_->setupUi(this);
  setWindowIcon(ProgramIcon());
  // Equal stretch factors make the splitter share any extra space evenly between the directory and
  // the chosen list.
  ui_->Split1->setStretchFactor(0, 1);
  ui_->Split1->setStretchFactor(1, 1);
  ui_->TObjects->sortByColumn(0, Qt::AscendingOrder);
  // Both trees show users as the directory does, in its font.
  const std::string font_text =
      context_.store != nullptr ? context_.store->ReadText(FormKey("FOptions"), "PDirectoryFont.Font").value_or("") : "";
  // The dialog's current font goes in as the starting choice, together with an empty colour. When
  // there is no store, the text is empty.
  const QFont tree_font = FontFromText(font_text, FontChoice{font(), QColor()}).font;
  ui_->TDirectory->setFont(tree_font);
  ui_->TObjects->setFont(tree_font);

  connect(ui_->BAdd, &QPushButton::clicked, this, [this] { BAddClick(); });
  connect(ui_->BDelete, &QPushButton::clicked, this, [this] { BDeleteClick(); });
  connect(ui_->BNewEMail, &QPushButton::clicked, this, [this] { BNewEMailClick(); });
  connect(ui_->BAddSelectedEMail, &QPushButton::clicked, this, [this] { BAddSelectedEMailClick(); });
  // ok_ is set before accept or reject, because the callback in Open reads it once the dialog
  // closes.
  connect(ui_->BOK, &QPushButton::clicked, this, [this] { ok_ = true; accept(); });
  connect(ui_->BCancel, &QPushButton::clicked, this, [this] { ok_ = false; reject(); });
  connect(ui_->TDirectory, &QTreeWidget::itemDoubleClicked, this, [this] { BAddClick(); });
  connect(ui_->TDirectory, &QTreeWidget::itemClicked, this,
          [this] { Guard("TFRecipients.TDirectoryClick", [this] { cShowSelected(); }); });
  // Enter in the directory or the search box adds the selection, and Delete in the chosen list
  // removes entries. eventFilter tells these cases apart by the watched object.
  ui_->TDirectory->installEventFilter(this);
  ui_->ESearch->installEventFilter(this);
  ui_->TObjects->installEventFilter(this);
  // An item view takes mouse and drag events on its viewport, so the drop handling watches the
  // viewport and not the tree.
  ui_->TObjects->viewport()->installEventFilter(this);
  ui_->TObjects->viewport()->setAcceptDrops(true);

  // If building the tree throws, Guard logs the exception and the dialog still opens, holding
  // whatever was built.
  Guard("TFAdd.FormCreate", [this] {
    cCreateGroupTree(*ui_->TDirectory, groups_, context_.directory);
    // Only the first top-level group is expanded, and only if the tree has any item.
    if (QTreeWidgetItem* first = ui_->TDirectory->topLevelItem(0)) first->setExpanded(true);
    cShowSelected();
  });
  if (context_.store != nullptr) {
    // The saved size, position and splitter come back only when a store exists, under the same key
    // that done writes.
    RestoreFormPlacement(*context_.store, "FRecipients", *this, Placement{true, ui_->Split1});
  }
}

// The chosen tree is emptied through TreeDeleteAll here, while ui_ still exists; the member is
// destroyed only after this body.
TFAdd::~TFAdd() { TreeDeleteAll(*ui_->TObjects); }

// Only std::exception is caught. Its text is logged together with the routine name, and nothing is
// logged when the directory has no log.
void TFAdd::Guard(std::string_view routine, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    if (context_.directory.log != nullptr) context_.directory.log->cWriteLog(ExceptionText(e.what(), routine));
  }
}

void TFAdd::SetHeader(const QString& caption, const QString& header) {
  setWindowTitle(caption);
  ui_->PTop->setText(header);
}

// The flag also drives cShowSelected, which shows nothing while email_ is false.
void TFAdd::set_email(bool on) {
  email_ = on;
  ui_->PSMTP->setVisible(on);
}

QTreeWidget* TFAdd::objects_tree() const { return ui_->TObjects; }

// ok_ is reset first, so an OK from an earlier showing cannot hand a list to this caller.
void TFAdd::Open(QWidget& over, std::function<void(const ObjectList& chosen)> chosen) {
  ok_ = false;
  OpenPrompt(&over, this, [this, chosen = std::move(chosen)](QDialog&) {
    if (ok_) chosen(Chosen());
  });
}

// The e-mail panel is made to match email_ again at each show.
void TFAdd::showEvent(QShowEvent* event) {
  ui_->PSMTP->setVisible(email_);
  QDialog::showEvent(event);
}

// OK, Cancel and the window's close box all end here, so the placement is saved however the dialog
// closes.
void TFAdd::done(int result) {
  if (context_.store != nullptr) {
    SaveFormPlacement(*context_.store, "FRecipients", *this, Placement{true, ui_->Split1});
  }
  QDialog::done(result);
}

// A node holds its user's id under kUserRole. A node with no such role, or an id missing from the
// directory, gives nullptr.
const TUser* TFAdd::UserOf(const QTreeWidgetItem* node) const {
  if (node == nullptr || !node->data(0, kUserRole).isValid()) return nullptr;
  const auto it = context_.directory.users.find(node->data(0, kUserRole).toString().toStdString());
  return it == context_.directory.users.end() ? nullptr : it->second.get();
}

void TFAdd::BAddClick() {
  Guard("TFAdd.BAddClick", [this] {
    // The list is built from every node currently selected in the directory tree.
    const ObjectList list = CreateObjectListSelected(*ui_->TDirectory, context_.directory);
    TreeAddObjects(*ui_->TObjects, &list, context_.directory.users);
  });
}

void TFAdd::BDeleteClick() {
  Guard("TFAdd.BDeleteClick", [this] { TreeDeleteSelected(*ui_->TObjects); });
}

// The callback runs for the address the prompt returns; each address becomes one SMTP recipient.
void TFAdd::BNewEMailClick() {
  Guard("TFAdd.BNewEMail", [this] {
    context_.prompts.TFEditExecute(this, "EMail", "EMail", kEMailText, std::string(),  // image 54
                                   [this](const std::string& address) {
                                     const ObjectList list = EMailRecipient(address);
                                     TreeAddObjects(*ui_->TObjects, &list, context_.directory.users);
                                   });
  });
}

void TFAdd::BAddSelectedEMailClick() {
  Guard("TFAdd.BAddSelectedEMail", [this] {
    for (const QTreeWidgetItem* node : ui_->TDirectory->selectedItems()) {
      // Group nodes are skipped, as are users without an address, so selecting only such nodes
      // adds nothing.
      if (node->data(0, kMarkerRole).toInt() != kUserMarker) continue;
      const TUser* user = UserOf(node);
      if (user == nullptr || user->EMail.empty()) continue;
      const ObjectList list = EMailRecipient(user->EMail);
      TreeAddObjects(*ui_->TObjects, &list, context_.directory.users);
    }
  });
}

// Shows "SMTP=" and the address of the first selected user who has one. If no selected user has an
// address, the empty text clears the status line.
void TFAdd::cShowSelected() {
  if (!email_) return;
  QString text;
  for (const QTreeWidgetItem* node : ui_->TDirectory->selectedItems()) {
    const TUser* user = UserOf(node);
    if (user != nullptr && !user->EMail.empty()) {
      text = QString::fromStdString("SMTP=" + user->EMail);
      break;
    }
  }
  ui_->PStatus->setText(text);
}

// Matching uses the start of column-0 text at any depth and ignores case, so "jo" finds "John
// Smith". Only the first hit becomes current and is scrolled into view, and empty text or no match
// leaves the tree as it was.
void TFAdd::Search(const QString& text) {
  if (text.isEmpty()) return;
  const QList<QTreeWidgetItem*> found =
      ui_->TDirectory->findItems(text, Qt::MatchStartsWith | Qt::MatchRecursive, 0);
  if (found.isEmpty()) return;
  ui_->TDirectory->setCurrentItem(found.front());
  ui_->TDirectory->scrollToItem(found.front());
}

bool TFAdd::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched == ui_->ESearch) {
    if (type == QEvent::KeyPress) {
      // Enter is consumed here, so the search box never sees it.
      if (IsEnter(static_cast<QKeyEvent*>(event))) {
        BAddClick();
        return true;
      }
      // The search runs on the text the box holds once the key has been taken.
      QMetaObject::invokeMethod(this, [this] { Search(ui_->ESearch->text()); }, Qt::QueuedConnection);
    } else if (type == QEvent::KeyRelease) {
      // By the time the key is released, the directory selection may have moved, so the status
      // line is brought up to date.
      Guard("TFRecipients.ESearchKeyUp", [this] { cShowSelected(); });
    }
  } else if (watched == ui_->TDirectory) {
    if (type == QEvent::KeyPress && IsEnter(static_cast<QKeyEvent*>(event))) {
      BAddClick();
      return true;
    }
    if (type == QEvent::KeyRelease) Guard("TFRecipients.TDirectoryKeyUp", [this] { cShowSelected(); });
  } else if (watched == ui_->TObjects) {
    // Delete in the chosen list is consumed after removing the selected entries.
    if (type == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
      BDeleteClick();
      return true;
    }
  } else if (watched == ui_->TObjects->viewport()) {
    // A drop is delivered only if the enter and move events were accepted first.
    if (type == QEvent::DragEnter || type == QEvent::DragMove) {
      static_cast<QDropEvent*>(event)->acceptProposedAction();
      return true;
    }
    if (type == QEvent::Drop) {
      // Whatever was dragged, the drop adds this dialog's own directory selection.
      static_cast<QDropEvent*>(event)->acceptProposedAction();
      BAddClick();
      return true;
    }
  }
  // Every event not consumed above continues through the normal filtering.
  return QDialog::eventFilter(watched, event);
}

}  // namespace tavrel::client::windows
