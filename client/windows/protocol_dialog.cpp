/*
 * Edits a copy of the core's protocol form: the broadcast or multicast choice, the IP and IPX
 * subnet lists and the sending route. The constructor opens the form in the settings with
 * ProtOpen, copies it, fills the route combo from the given addresses and loads the controls. The
 * destructor's ProtClose is paired with that open. Only OK writes the copy back into the core's
 * form, refreshes the protocol settings and saves them; Cancel never writes the copy back.
 */
#include "client/windows/protocol_dialog.h"

#include "client/windows/help_document.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QShowEvent>

#include "client/core/guard.h"
#include "client/core/headless_runtime.h"
#include "client/windows/form_binding.h"
#include "client/windows/form_placement.h"
#include "ui_FProtocol.h"

namespace tavrel::client::windows {
namespace {

constexpr const char* kIPText =
    "Specify the broadcast subnet for remote network.  This number is usually in the form of 255.255.255.255 for "
    "limited broadcasts or 10.11.255.255 for directed broadcasts, where 10.11.255.255 represents your remote network.";
constexpr const char* kIPXText =
    "Specify the remote network using the notation 00.00.00.00:FF.FF.FF.FF.FF.FF for limited broadcasts and the "
    "notation 12.A3.47.3B:FF.FF.FF.FF.FF.FF for directed broadcasts.";
constexpr int kHostNameLimit = 64;

void SelectFirst(QListWidget* list) {
  if (list->count() > 0) list->setCurrentRow(0);
}

}  // namespace

// Lists the IPv4 addresses of the local host name, at most 64 characters of it, in lookup order.
// An empty host name gives an empty list, and IPv6 addresses are dropped. QHostInfo::fromName
// blocks until the lookup ends.
std::vector<std::string> HostAddresses() {
  std::vector<std::string> out;
  const QString name = QHostInfo::localHostName().left(kHostNameLimit);
  if (name.isEmpty()) return out;
  for (const QHostAddress& address : QHostInfo::fromName(name).addresses()) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) out.push_back(address.toString().toStdString());
  }
  return out;
}

TFProtocol::TFProtocol(ClientRuntime& runtime, WindowServices& prompts, std::vector<std::string> addresses,
                       QWidget* parent)
    : QDialog(parent), runtime_(runtime), prompts_(prompts), ui_(std::make_unique<Ui::FProtocol>()),
      copy_(ProtocolFormDesign()) {
  ui_->setupUi(this);
  setAttribute(Qt::WA_DeleteOnClose);
  RestoreFormPlacement(runtime_.store(), "FProtocol", *this);
  runtime_.settings().ProtOpen();
  // Without an open protocol form, the copy keeps the design's values.
  if (const FormControls* form = runtime_.settings().protocol_form()) copy_ = *form;
  // The route combo is filled before its currentIndexChanged signal is connected, so the clear and
  // refill in GetAddresses leave the copy's tag alone.
  GetAddresses(addresses);
  LoadControls(copy_, *this);
  connect(ui_->BOK, &QPushButton::clicked, this, &TFProtocol::BOKClick);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ui_->BHelp, &QPushButton::clicked, this, [this] {
    OpenHelp(runtime_.state().run.ProgramFolder, "protocol", this, [this](const QString& text) {
      prompts_.TFMsgExecute(text.toStdString() +
                            "\r\n\r\nThese settings tell Tavrel where to send datagrams when it works without a server.");
    });
  });
  connect(ui_->RBroadcast, &QRadioButton::toggled, this, &TFProtocol::ShowChoice);
  connect(ui_->CInterface, &QCheckBox::toggled, this, &TFProtocol::ShowChoice);
  connect(ui_->CNAT, &QCheckBox::toggled, this, &TFProtocol::ShowChoice);
  connect(ui_->BIPAdd, &QPushButton::clicked, this, [this] { EditList(false, true); });
  connect(ui_->BIPEdit, &QPushButton::clicked, this, [this] { EditList(false, false); });
  connect(ui_->BIPDelete, &QPushButton::clicked, this, [this] { DeleteEntry(false); });
  connect(ui_->BIPXAdd, &QPushButton::clicked, this, [this] { EditList(true, true); });
  connect(ui_->BIPXEdit, &QPushButton::clicked, this, [this] { EditList(true, false); });
  connect(ui_->BIPXDelete, &QPushButton::clicked, this, [this] { DeleteEntry(true); });
  // A cleared combo reports index -1; max stores 0 instead.
  connect(ui_->CAddress, &QComboBox::currentIndexChanged, this,
          [this](int index) { copy_.SetTag("CAddress", std::max(index, 0)); });
}

TFProtocol::~TFProtocol() { runtime_.settings().ProtClose(); }

// The placement is stored on both OK and Cancel, before QDialog::done deletes the dialog through
// WA_DeleteOnClose.
void TFProtocol::done(int result) {
  SaveFormPlacement(runtime_.store(), "FProtocol", *this);
  QDialog::done(result);
}

void TFProtocol::GetAddresses(const std::vector<std::string>& addresses) {
  Guarded(runtime_.log(), "TFProtocol.GetAddresses", [&] {
    std::vector<std::string> entries = {"Use detected route"};
    for (std::size_t i = 0; i < addresses.size(); ++i)
      entries.push_back(addresses[i] + "  Route [" + std::to_string(i) + "]");
    copy_.SetItems("CAddress", entries);
    const std::int32_t chosen = copy_.Tag("CAddress");
    if (chosen < 0 || static_cast<std::size_t>(chosen) >= entries.size()) copy_.SetTag("CAddress", 0);
    ui_->CAddress->clear();
    for (const std::string& entry : entries) ui_->CAddress->addItem(QString::fromStdString(entry));
    ui_->CAddress->setCurrentIndex(copy_.Tag("CAddress"));
  });
}

void TFProtocol::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Only a show() call, not a restore by the window system, refreshes the choice page and selects
  // the first subnet of each list.
  if (event->spontaneous()) return;
  Guarded(runtime_.log(), "TFProtocol.FormShow", [&] {
    ShowChoice();
    SelectFirst(ui_->CIP);
    SelectFirst(ui_->CIPX);
  });
}

void TFProtocol::ShowChoice() {
  // The multicast page shows only while RMulticast is checked; every other state shows the
  // broadcast page.
  ui_->PCIP->setCurrentWidget(ui_->RMulticast->isChecked() ? ui_->TSMulticast : ui_->TSBroadcast);
  ui_->EInterface->setEnabled(ui_->CInterface->isChecked());
}

void TFProtocol::EditList(bool ipx, bool add) {
  Guarded(runtime_.log(), ipx ? (add ? "TFProtocol.BIPXAddClick" : "TFProtocol.BIPXEditClick")
                              : (add ? "TFProtocol.BIPAddClick" : "TFProtocol.BIPEditClick"),
          [&] {
            QListWidget* list = ipx ? ui_->CIPX : ui_->CIP;
            QListWidgetItem* chosen = list->currentItem();
            if (!add && chosen == nullptr) return;
            std::string item = add ? std::string() : chosen->text().toStdString();
            // A row of -1 marks an add for the callback. For an edit, the row rather than the item
            // pointer is captured and looked up again in the callback.
            const int row = add ? -1 : list->row(chosen);
            const char* caption = ipx ? (add ? "Add IPX Subnet" : "Edit IPX Subnet") : (add ? "Add IP Subnet" : "Edit IP Subnet");
            prompts_.TFEditExecute(this, caption, "Address", ipx ? kIPXText : kIPText, std::move(item),
                                   [list, row](const std::string& given) {
                                     if (row < 0) list->addItem(QString::fromStdString(given));
                                     else if (QListWidgetItem* edited = list->item(row))
                                       edited->setText(QString::fromStdString(given));
                                     SelectFirst(list);
                                   });
          });
}

void TFProtocol::DeleteEntry(bool ipx) {
  Guarded(runtime_.log(), ipx ? "TFProtocol.BIPXDeleteClick" : "TFProtocol.BIPDeleteClick", [&] {
    QListWidget* list = ipx ? ui_->CIPX : ui_->CIP;
    const int row = list->currentRow();
    if (row < 0) return;
    delete list->takeItem(row);
    SelectFirst(list);
  });
}

void TFProtocol::BOKClick() {
  Guarded(runtime_.log(), "TFProtocol.BOKClick", [&] {
    StoreControls(*this, copy_);
    SettingsAccess& settings = runtime_.settings();
    FormControls* form = settings.protocol_form();
    // A throw here, or in any later step, ends the guarded block before accept(), so the dialog
    // stays open.
    if (form == nullptr) throw std::runtime_error("The protocol form is not open");
    *form = copy_;
    // The core's form is replaced and refreshed before SaveProtocolOptions stores it, and the
    // stored file is then kept private.
    settings.RefreshProtocol();
    runtime_.core_windows().SaveProtocolOptions(*form);
    KeepPrivate(runtime_.store().FilePath(settings.SettingsKey("FProtocol")));
    accept();
  });
}

}  // namespace tavrel::client::windows
