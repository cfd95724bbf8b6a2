/*
 * Lets the user list, add, rename and delete connection locations kept in the core's location
 * list, edit one location's details, and pick a location to connect through. TFLoc shows one row
 * per location, with the location's ID stored on the row beside its shown name. Its buttons open
 * prompts through WindowServices, and the prompts' callbacks change both the locations and the
 * rows. TFLocProp edits a location's address, type, flags and speed, and opens TFLocDUN or
 * TFLocRAS for the dial-up details; each of these looks the location up again by ID when OK is
 * pressed and saves it through Save. Every dialog restores its placement when it is built and
 * stores it again in done.
 */
#include "client/windows/location_dialogs.h"

#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/windows/form_binding.h"
#include "client/windows/form_placement.h"
#include "platform/qt_text.h"
#include "protocol/unique_id.h"
#include "ui_FLoc.h"
#include "ui_FLocDUN.h"
#include "ui_FLocProp.h"
#include "ui_FLocRAS.h"

namespace tavrel::client::windows {
namespace {

// Each row keeps its location ID under this role while its text shows the name, so two locations
// with the same name still map to different entries.
constexpr int kIdRole = Qt::UserRole;
// The list's chosen index is kept with the form, as its tag.
constexpr std::string_view kTagValue = "Tag";

// Every change goes through here: the location is written first, then the table's path is passed
// to KeepPrivate.
void Save(const LocationContext& c, const std::string& id) {
  c.locations.SaveLocation(id);
  KeepPrivate(c.locations.table_path());
}

}  // namespace

// ---------------------------------------------------------------------------------------- list

TFLoc::TFLoc(LocationContext context, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), c_(std::move(context)), ui_(std::make_unique<Ui::FLoc>()) {
  ui_->setupUi(this);
  RestoreFormPlacement(c_.store, "FLoc", *this);
  if (c_.policy.LocationsLocked) {
    // Under a locked policy only connecting and closing remain.
    for (QWidget* w : {ui_->BAdd, ui_->BDelete, ui_->BRename, ui_->BProperties}) w->hide();
  }
  connect(ui_->BAdd, &QPushButton::clicked, this, &TFLoc::BAddClick);
  connect(ui_->BDelete, &QPushButton::clicked, this, &TFLoc::BDeleteClick);
  connect(ui_->BRename, &QPushButton::clicked, this, &TFLoc::BRenameClick);
  connect(ui_->BProperties, &QPushButton::clicked, this, &TFLoc::BPropertiesClick);
  connect(ui_->CLoc, &QListWidget::itemDoubleClicked, this, [this] {
    // Tied to the button's visibility, so a locked policy also stops double-clicks from opening
    // the properties.
    if (ui_->BProperties->isVisible()) BPropertiesClick();
  });
  connect(ui_->BConnect, &QPushButton::clicked, this, &QDialog::accept);
  connect(ui_->BClose, &QPushButton::clicked, this, &QDialog::reject);
}

TFLoc::~TFLoc() = default;

void TFLoc::Fill() {
  ui_->CLoc->clear();
  for (const TLoc& loc : c_.locations.List()) {
    auto* item = new QListWidgetItem(Q(loc.Identity), ui_->CLoc);
    item->setData(kIdRole, Q(loc.ID));
  }
  const int remembered = c_.store.ReadInteger(FormKey("FLoc"), kTagValue).value_or(0);
  // A remembered row that no longer exists falls back to the first row: with 3 rows, a stored 5
  // selects row 0, and a missing value reads as 0.
  if (ui_->CLoc->count() > 0) ui_->CLoc->setCurrentRow(remembered >= 0 && remembered < ui_->CLoc->count() ? remembered : 0);
}

void TFLoc::Prepare(bool with_connect) {
  ui_->BConnect->setVisible(with_connect);
  ui_->BConnect->setEnabled(with_connect);
  // Without with_connect the button is hidden, disabled and not the default, so Enter cannot
  // accept the dialog.
  ui_->BConnect->setDefault(with_connect);
  Fill();
}

bool TFLoc::Execute(bool with_connect) {
  Prepare(with_connect);
  return exec() == QDialog::Accepted;
}

QListWidgetItem* TFLoc::ItemOf(const std::string& id) const {
  for (int row = 0; row < ui_->CLoc->count(); ++row) {
    // A linear scan that compares the ID stored on each row, not the shown name.
    if (ui_->CLoc->item(row)->data(kIdRole).toString().toStdString() == id) return ui_->CLoc->item(row);
  }
  return nullptr;
}

std::string TFLoc::CurrentId() const {
  const QListWidgetItem* item = ui_->CLoc->currentItem();
  // An empty string when nothing is selected.
  return item != nullptr ? item->data(kIdRole).toString().toStdString() : std::string();
}

void TFLoc::done(int result) {
  // Reset on every close, so a cancelled dialog never reports an earlier choice.
  chosen_.reset();
  if (result == QDialog::Accepted && ui_->CLoc->currentItem() != nullptr) chosen_ = CurrentId();
  // Stored on any close; an empty list stores -1, which the next Fill turns into row 0.
  c_.store.WriteInteger(FormKey("FLoc"), kTagValue, ui_->CLoc->currentRow());
  SaveFormPlacement(c_.store, "FLoc", *this);
  QDialog::done(result);
}

void TFLoc::BAddClick() {
  // The prompt answers through a callback that runs later, so the outer guard covers only opening
  // the prompt and the inner guard covers the work done in the callback.
  Guarded(c_.log, "TFLoc.BAddClick", [&] {
    c_.prompts.TFEditExecute(this, "Add Location", "Location", "Specify a new location where you will be using Tavrel.",
                             std::string(), [this](const std::string& name) {
                               Guarded(c_.log, "TFLoc.BAddClick", [&] {
                                 const std::string id = CreateUniqueID();
                                 // A failure is thrown inside Guarded before anything is added to
                                 // the list.
                                 if (id.empty()) throw std::runtime_error("No unique id could be made");
                                 TLoc* loc = c_.locations.AddLocation(id);
                                 if (loc == nullptr) throw std::runtime_error("The location could not be added");
                                 loc->Identity = name;
                                 auto* item = new QListWidgetItem(Q(name), ui_->CLoc);
                                 item->setData(kIdRole, Q(id));
                                 Save(c_, id);
                                 ui_->CLoc->setCurrentItem(item);
                               });
                             });
  });
}

void TFLoc::BDeleteClick() {
  Guarded(c_.log, "TFLoc.BDeleteClick", [&] {
    if (ui_->CLoc->currentItem() == nullptr) return;
    // The ID is taken now and captured by value, so the confirmation deletes the location that was
    // selected when it was asked, even if the selection changes meanwhile.
    const std::string id = CurrentId();
    c_.prompts.TFConfirmExecute(this, "Are you sure you want to delete this location?", true, false,
                                [this, id](ConfirmAnswer answer, bool) {
                                  if (answer != ConfirmAnswer::kYes) return;
                                  Guarded(c_.log, "TFLoc.BDeleteClick", [&] {
                                    // A table that cannot be changed still loses the location from
                                    // memory and the list.
                                    c_.locations.DeleteTDLocation(id);
                                    c_.locations.DeleteLocation(id);
                                    // Deleting the row removes it from the list widget; no row is
                                    // found if the location was already gone from the list.
                                    if (QListWidgetItem* item = ItemOf(id)) delete item;
                                    if (ui_->CLoc->count() > 0) ui_->CLoc->setCurrentRow(0);
                                  });
                                });
  });
}

void TFLoc::BRenameClick() {
  Guarded(c_.log, "TFLoc.BRenameClick", [&] {
    const QListWidgetItem* item = ui_->CLoc->currentItem();
    if (item == nullptr) return;
    // Captured by value, so the rename applies to this location whatever row is selected when the
    // prompt returns.
    const std::string id = CurrentId();
    c_.prompts.TFEditExecute(this, "Rename Location", "Location", "Specify a new name for this location.",
                             item->text().toStdString(), [this, id](const std::string& name) {
                               Guarded(c_.log, "TFLoc.BRenameClick", [&] {
                                 TLoc* loc = c_.locations.SearchLocation(id);
                                 // A location removed while the prompt was open is left alone.
                                 if (loc == nullptr) return;
                                 loc->Identity = name;
                                 if (QListWidgetItem* renamed = ItemOf(id)) renamed->setText(Q(name));
                                 Save(c_, id);
                                 ui_->CLoc->setCurrentRow(0);
                               });
                             });
  });
}

void TFLoc::BPropertiesClick() {
  Guarded(c_.log, "TFLoc.BPropertiesClick", [&] {
    if (ui_->CLoc->currentItem() == nullptr) return;
    // The properties dialog sets WA_DeleteOnClose in its constructor, which is what frees it.
    auto* properties = new TFLocProp(c_, CurrentId(), this);  // frees itself
    properties->open();  // over the list, without waiting in the click
  });
}

// ---------------------------------------------------------------------------------- properties

TFLocProp::TFLocProp(LocationContext context, std::string id, QWidget* parent)
    : QDialog(parent), c_(std::move(context)), id_(std::move(id)), ui_(std::make_unique<Ui::FLocProp>()) {
  ui_->setupUi(this);
  setAttribute(Qt::WA_DeleteOnClose);
  RestoreFormPlacement(c_.store, "FLocProp", *this);
  // Defaults used when the ID no longer names a location.
  ui_->RDirect->setChecked(true);
  ui_->RLAN->setChecked(true);
  if (const auto loc = c_.locations.Location(id_)) {
    ui_->EIP->setText(Q(loc->IP));
    QRadioButton* type = loc->Type == kLocationPhonebook    ? ui_->RDUN
                         : loc->Type == kLocationDialNumber ? ui_->RRAS
                         : loc->Type == kLocationPeer       ? ui_->RPeer
                                                            : ui_->RDirect;
    type->setChecked(true);
    ui_->CMessages->setChecked(loc->Messages);
    ui_->CKeepAlive->setChecked(loc->KeepAlive);
    // Speed codes: 1 is Internet, 2 is modem, and any other value shows as LAN; BOKClick writes
    // the same codes back.
    QRadioButton* speed = loc->Speed == 1 ? ui_->RInternet : loc->Speed == 2 ? ui_->RModem : ui_->RLAN;
    speed->setChecked(true);
  }
  // Called after the fields are loaded, so the settings button and the address field match the
  // loaded type.
  Refresh();
  // Only a choice the user makes moves the speed along.
  for (QRadioButton* type : {ui_->RDirect, ui_->RRAS, ui_->RDUN, ui_->RPeer})
    connect(type, &QRadioButton::clicked, this, &TFLocProp::TypeChanged);
  connect(ui_->BSettings, &QPushButton::clicked, this, &TFLocProp::BSettingsClick);
  connect(ui_->BOK, &QPushButton::clicked, this, &TFLocProp::BOKClick);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TFLocProp::~TFLocProp() = default;

void TFLocProp::Refresh() {
  // Only the two dial-up types have settings, and a peer location takes no address.
  ui_->BSettings->setEnabled(ui_->RRAS->isChecked() || ui_->RDUN->isChecked());
  ui_->EIP->setEnabled(!ui_->RPeer->isChecked());
}

void TFLocProp::TypeChanged() {
  Guarded(c_.log, "TFLocProp.RTypeClick", [&] {
    // Direct and peer move the speed to LAN, while the two dial-up types move it to modem;
    // Internet is reached only when the user picks it.
    if (ui_->RDirect->isChecked() || ui_->RPeer->isChecked()) ui_->RLAN->setChecked(true);
    if (ui_->RRAS->isChecked() || ui_->RDUN->isChecked()) ui_->RModem->setChecked(true);
    Refresh();
  });
}

void TFLocProp::BSettingsClick() {
  Guarded(c_.log, "TFLocProp.BSettingsClick", [&] {
    if (ui_->RDUN->isChecked()) {
      // An unset phonebook function gives an empty list.
      const std::vector<std::string> entries = c_.phonebook ? c_.phonebook() : std::vector<std::string>{};
      // Both dial-up dialogs save the location themselves, so their changes stand even if this
      // dialog is then cancelled.
      auto* dun = new TFLocDUN(c_, id_, entries, this);  // frees itself
      dun->open();
    } else if (ui_->RRAS->isChecked()) {
      auto* ras = new TFLocRAS(c_, id_, this);  // frees itself
      ras->open();
    }
  });
}

void TFLocProp::BOKClick() {
  Guarded(c_.log, "TFLocProp.BOKClick", [&] {
    TLoc* loc = c_.locations.SearchLocation(id_);
    // Throwing here skips accept, so the dialog stays open.
    if (loc == nullptr) throw std::runtime_error("The location is gone");
    loc->IP = ui_->EIP->text().toStdString();
    // The reverse of the constructor's mapping: Direct is stored as kLocationTCP.
    loc->Type = ui_->RDUN->isChecked()    ? kLocationPhonebook
                : ui_->RRAS->isChecked()  ? kLocationDialNumber
                : ui_->RPeer->isChecked() ? kLocationPeer
                                          : kLocationTCP;
    loc->Messages = ui_->CMessages->isChecked();
    loc->KeepAlive = ui_->CKeepAlive->isChecked();
    loc->Speed = ui_->RInternet->isChecked() ? 1 : ui_->RModem->isChecked() ? 2 : 0;
    Save(c_, id_);
    accept();
  });
}

void TFLocProp::done(int result) {
  // Placement is stored whether the dialog closes through OK or Cancel.
  SaveFormPlacement(c_.store, "FLocProp", *this);
  QDialog::done(result);
}

// ----------------------------------------------------------------------------- dial-up entry

TFLocDUN::TFLocDUN(LocationContext context, std::string id, const std::vector<std::string>& entries, QWidget* parent)
    : QDialog(parent), c_(std::move(context)), id_(std::move(id)), ui_(std::make_unique<Ui::FLocDUN>()) {
  ui_->setupUi(this);
  setAttribute(Qt::WA_DeleteOnClose);
  RestoreFormPlacement(c_.store, "FLocDUN", *this);
  // The dial-up wizard belonged to an old desktop this system never runs on.
  ui_->BWizard->setEnabled(false);
  for (const std::string& entry : entries) ui_->CPhonebookEntry->addItem(Q(entry));
  const auto loc = c_.locations.Location(id_);
  // findText gives -1 when the saved entry is missing from the current phone book, and a location
  // that is gone also gives -1, so no entry is shown as selected.
  ui_->CPhonebookEntry->setCurrentIndex(loc ? ui_->CPhonebookEntry->findText(Q(loc->PhonebookEntry)) : -1);
  connect(ui_->BOK, &QPushButton::clicked, this, &TFLocDUN::BOKClick);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TFLocDUN::~TFLocDUN() = default;

void TFLocDUN::BOKClick() {
  Guarded(c_.log, "TFLocDUN.BOKClick", [&] {
    // With no entry chosen the location is left unchanged, but the dialog still closes as
    // accepted.
    if (ui_->CPhonebookEntry->currentIndex() >= 0) {
      if (TLoc* loc = c_.locations.SearchLocation(id_)) {
        loc->PhonebookEntry = ui_->CPhonebookEntry->currentText().toStdString();
        Save(c_, id_);
      }
    }
    accept();
  });
}

void TFLocDUN::done(int result) {
  SaveFormPlacement(c_.store, "FLocDUN", *this);
  QDialog::done(result);
}

// ------------------------------------------------------------------------------ RAS dial-up

TFLocRAS::TFLocRAS(LocationContext context, std::string id, QWidget* parent)
    : QDialog(parent), c_(std::move(context)), id_(std::move(id)), ui_(std::make_unique<Ui::FLocRAS>()) {
  ui_->setupUi(this);
  setAttribute(Qt::WA_DeleteOnClose);
  RestoreFormPlacement(c_.store, "FLocRAS", *this);
  if (const auto loc = c_.locations.Location(id_)) {
    ui_->EPhone->setText(Q(loc->Phone));
    ui_->EUsername->setText(Q(loc->Username));
    ui_->EPassword->setText(Q(loc->Password));
    ui_->EDomain->setText(Q(loc->Domain));
    ui_->ECallback->setText(Q(loc->Callback));
  }
  connect(ui_->BOK, &QPushButton::clicked, this, &TFLocRAS::BOKClick);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
}

TFLocRAS::~TFLocRAS() = default;

void TFLocRAS::BOKClick() {
  Guarded(c_.log, "TFLocRAS.BOKClick", [&] {
    // If the location is gone, the dialog closes without saving anything.
    if (TLoc* loc = c_.locations.SearchLocation(id_)) {
      loc->Phone = ui_->EPhone->text().toStdString();
      loc->Username = ui_->EUsername->text().toStdString();
      loc->Password = ui_->EPassword->text().toStdString();
      loc->Domain = ui_->EDomain->text().toStdString();
      loc->Callback = ui_->ECallback->text().toStdString();
      Save(c_, id_);
    }
    accept();
  });
}

void TFLocRAS::done(int result) {
  SaveFormPlacement(c_.store, "FLocRAS", *this);
  QDialog::done(result);
}

}  // namespace tavrel::client::windows
