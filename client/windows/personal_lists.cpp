/*
 * Runs both personal-list dialogs, for status messages and auto replies, through one class steered
 * by PersonalList, with Texts and Design picking each list's labels and form layout. A dialog
 * loads the stored form into its list widget when it is created and each time show() is called.
 * Add, Edit and Delete change only the widget. OK writes the list back to the settings store, and
 * Cancel reloads it from the store. Each handler runs inside Guarded under a log label that Name
 * builds.
 */
#include "client/windows/personal_lists.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QShowEvent>

#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/windows/form_binding.h"
#include "client/windows/form_placement.h"
#include "ui_FAutoReply.h"
#include "ui_FStatus.h"

namespace tavrel::client::windows {
namespace {

// Texts for one list: class_name prefixes the log labels, control names the list widget in the
// form, and the add and edit fields are the caption, title and prompt passed to TFEditExecute.
struct ListTexts {
  const char* class_name;
  const char* control;
  const char* add_caption;
  const char* add_title;
  const char* add_text;
  const char* edit_caption;
  const char* edit_text;
};

// Both tables are function statics, so the returned reference stays valid for the program's life;
// any value other than kStatus gets the auto-reply texts.
const ListTexts& Texts(PersonalList which) {
  static const ListTexts status = {"TFStatus",
                                   "CStatus",
                                   "Add Status",
                                   "Status",
                                   "Specify a status message to be added to your personal status messages.",
                                   "Edit Status",
                                   "Specify changes to an existing personal status message."};
  static const ListTexts auto_reply = {
      "TFAutoReply",
      "CAutoReply",
      "Add Auto Reply",
      "Auto Reply",
      "Specify an automated reply message to be added to your personal auto reply list.",
      "Edit Auto Reply",
      "Specify changes to an existing auotmated reply message."};
  return which == PersonalList::kStatus ? status : auto_reply;
}

const FormDesign& Design(PersonalList which) {
  return which == PersonalList::kStatus ? StatusFormDesign() : AutoReplyFormDesign();
}

}  // namespace

// Reads the list without a dialog: a fresh form from the design is filled from the store, so
// entries the store lacks keep the design's values, and the items of the list control are
// returned.
std::vector<std::string> ReadPersonalList(const platform::SettingsStore& store, PersonalList which) {
  FormControls form(Design(which));
  RestoreForm(store, form);
  return form.Items(Texts(which).control);
}

TFPersonalList::TFPersonalList(PersonalList which, platform::SettingsStore& store, WindowServices& prompts,
                               LogWriter& log, std::function<void()> menu_changed, QWidget* parent)
    : QDialog(parent, which == PersonalList::kStatus ? Qt::Dialog | Qt::WindowStaysOnTopHint : Qt::Dialog),
      which_(which),
      store_(store),
      prompts_(prompts),
      log_(log),
      menu_changed_(std::move(menu_changed)),
      form_(Design(which)) {
  // setupUi parents every widget to this dialog, so list_ stays valid after the local Ui struct
  // goes out of scope.
  if (which == PersonalList::kStatus) {
    Ui::FStatus ui;
    ui.setupUi(this);
    list_ = ui.CStatus;
  } else {
    Ui::FAutoReply ui;
    ui.setupUi(this);
    list_ = ui.CAutoReply;
  }
  // accept() and reject() therefore delete the dialog, and the destructor then stores its
  // placement under the same key used to restore it.
  setAttribute(Qt::WA_DeleteOnClose);
  if (auto* heading = findChild<QLabel*>("LHeading")) {
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
  }
  const std::string key = which == PersonalList::kStatus ? "FStatus" : "FAutoReply";
  RestoreFormPlacement(store_, key, *this);
  connect(findChild<QPushButton*>("BAdd"), &QPushButton::clicked, this, &TFPersonalList::BAddClick);
  connect(findChild<QPushButton*>("BEdit"), &QPushButton::clicked, this, &TFPersonalList::BEditClick);
  connect(findChild<QPushButton*>("BDelete"), &QPushButton::clicked, this, &TFPersonalList::BDeleteClick);
  connect(findChild<QPushButton*>("BOK"), &QPushButton::clicked, this, &TFPersonalList::BOKClick);
  connect(findChild<QPushButton*>("BCancel"), &QPushButton::clicked, this, &TFPersonalList::BCancelClick);
  // The defaults are written the first time.
  Open();
  Save();
}

TFPersonalList::~TFPersonalList() {
  SaveFormPlacement(store_, which_ == PersonalList::kStatus ? "FStatus" : "FAutoReply", *this);
}

// For example, the status dialog's Add handler logs as TFStatus.BAddClick.
std::string TFPersonalList::Name(const char* handler) const { return std::string(Texts(which_).class_name) + "." + handler; }

void TFPersonalList::Open() {
  Guarded(log_, Name(which_ == PersonalList::kStatus ? "OpenStatus" : "OpenAutoReply"), [&] {
    // Starting from a fresh design form drops whatever earlier edits left in form_ before the
    // store is read.
    form_ = FormControls(Design(which_));
    RestoreForm(store_, form_);
    LoadControls(form_, *this);
  });
}

void TFPersonalList::Save() {
  Guarded(log_, Name(which_ == PersonalList::kStatus ? "SaveStatus" : "SaveAutoReply"), [&] {
    StoreControls(*this, form_);
    // A failed store throws, which ends the guarded block; in BOKClick this skips KeepPrivate and
    // the menu callback.
    if (!SaveForm(store_, form_)) throw std::runtime_error("The list cannot be stored");
  });
}

void TFPersonalList::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous shows come from the window system, such as restoring a minimized window; only a
  // show() call reloads the stored list and drops unsaved changes.
  if (event->spontaneous()) return;
  Guarded(log_, Name("FormShow"), [&] {
    Open();
    if (list_->count() > 0) list_->setCurrentRow(0);
  });
}

void TFPersonalList::BAddClick() {
  Guarded(log_, Name("BAddClick"), [&] {
    const ListTexts& t = Texts(which_);
    // The callback appends the new item at the end of the list but moves the selection to the
    // first row.
    prompts_.TFEditExecute(this, t.add_caption, t.add_title, t.add_text, std::string(), [this](const std::string& item) {
      list_->addItem(QString::fromStdString(item));
      list_->setCurrentRow(0);
    });
  });
}

void TFPersonalList::BEditClick() {
  Guarded(log_, Name("BEditClick"), [&] {
    QListWidgetItem* chosen = list_->currentItem();
    if (chosen == nullptr) return;
    const ListTexts& t = Texts(which_);
    // The row is captured rather than the item pointer, and the callback checks item(row), so a
    // row that no longer exists is skipped.
    const int row = list_->row(chosen);
    prompts_.TFEditExecute(this, t.edit_caption, t.add_title, t.edit_text, chosen->text().toStdString(),
                           [this, row](const std::string& item) {
                             if (QListWidgetItem* edited = list_->item(row)) edited->setText(QString::fromStdString(item));
                             list_->setCurrentRow(0);
                           });
  });
}

void TFPersonalList::BDeleteClick() {
  Guarded(log_, Name("BDeleteClick"), [&] {
    const int row = list_->currentRow();
    if (row < 0) return;
    // takeItem hands ownership of the item to the caller, so it is deleted here.
    delete list_->takeItem(row);
    if (list_->count() > 0) list_->setCurrentRow(0);
  });
}

void TFPersonalList::BOKClick() {
  Guarded(log_, Name("BOKClick"), [&] {
    Save();
    KeepPrivate(store_.FilePath(FormKey(form_.key_name())));
    if (menu_changed_) menu_changed_();
  });
  accept();
}

void TFPersonalList::BCancelClick() {
  // Reloading the stored list before reject() throws away any unsaved Add, Edit and Delete
  // changes.
  Guarded(log_, Name("BCancelClick"), [&] { Open(); });
  reject();
}

}  // namespace tavrel::client::windows
