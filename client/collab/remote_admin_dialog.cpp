#include "client/collab/remote_admin_dialog.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QHeaderView>
#include <QMenu>
#include <QStringList>

#include "client/core/form_storage.h"
#include "client/collab/window_looks.h"
#include "client/windows/form_placement.h"
#include "client/windows/image_list.h"
#include "platform/qt_text.h"
#include "protocol/guarded.h"
#include "ui_FAdmin.h"

namespace tavrel::client::windows {
namespace {

// A sent notice (a read message) for the receipt toggle.
constexpr int kImageReceipt = 9;

constexpr int kUidsRole = Qt::UserRole + 1;
constexpr char kFormKey[] = "FAdmin";

}  // namespace

void AddRecentCommand(QComboBox& list, const QString& text) {
  list.insertItem(0, text);
  if (list.count() > kMaxRunHistory) list.removeItem(list.count() - 1);
}

TFAdmin* CreateAdmin(AdminWiring wiring, QWidget* parent) {
  TFAdmin* dialog = nullptr;
  LogWriter* log = wiring.log;
  try {
    dialog = new TFAdmin(std::move(wiring), parent);  // frees itself on close
  } catch (const std::exception& e) {
    if (log) log->cWriteLog(ExceptionText(e.what(), "CreateAdmin:TFAdmin"));
  }
  return dialog;
}

TFAdmin::TFAdmin(AdminWiring wiring, QWidget* parent)
    : QDialog(parent), wiring_(std::move(wiring)), ui_(std::make_unique<Ui::FAdmin>()) {
  ui_->setupUi(this);
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(380, 445);
  ui_->PAdmin->setCurrentWidget(ui_->TTasks);
  ui_->CRun->lineEdit()->setAccessibleName(ui_->CRun->accessibleName());
  QHeaderView* header = ui_->TProcess->header();
  header->setSectionsMovable(true);
  header->resizeSection(0, 150);
  header->resizeSection(1, 50);
  ui_->TProcess->sortByColumn(0, Qt::AscendingOrder);

  popup_ = new QMenu(this);
  popup_->setObjectName(QStringLiteral("PProcess"));
  QAction* message = popup_->addAction(QStringLiteral("&Message      "));
  message->setObjectName(QStringLiteral("PDirectoryMessage"));
  message->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
  QAction* chat = popup_->addAction(QStringLiteral("C&hat"));
  chat->setObjectName(QStringLiteral("PDirectoryChat"));
  chat->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
  for (QAction* a : {message, chat}) {
    a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    ui_->TProcess->addAction(a);
  }
  connect(message, &QAction::triggered, this, [this] {
    Guard("PDirectoryMessageClick", [&] {
      const RecipientList objects = SelectedTaskObjects();
      if (!objects.empty() && wiring_.message) wiring_.message(objects);
    });
  });
  connect(chat, &QAction::triggered, this, [this] {
    Guard("PDirectoryChatClick", [&] {
      const RecipientList objects = SelectedTaskObjects();
      if (!objects.empty() && wiring_.chat) wiring_.chat(objects);
    });
  });
  connect(ui_->TProcess, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { popup_->popup(ui_->TProcess->viewport()->mapToGlobal(at)); });
  connect(ui_->BSearch, &QPushButton::clicked, this, &TFAdmin::BSearchClick);
  // Enter in the filter searches; it must not reach Send, which would send and close.
  ui_->ESearch->installEventFilter(this);
  connect(ui_->BSend, &QPushButton::clicked, this, &TFAdmin::BSendClick);
  connect(ui_->BCancel, &QPushButton::clicked, this, &QDialog::close);

  ui_->BReceipt->setIcon(ToolIcon("mail-mark-important", kImageReceipt));
  ui_->BSearch->setIcon(ToolIcon("edit-find", -1));
  ui_->BSend->setIcon(ToolIcon("mail-send", -1));
  RestoreSettings();
  if (wiring_.admin) wiring_.admin->AddSink(this);
}

TFAdmin::~TFAdmin() {
  if (wiring_.admin) wiring_.admin->RemoveSink(this);
}

void TFAdmin::Guard(const char* routine, const std::function<void()>& body) {
  if (wiring_.log) Guarded(*wiring_.log, std::string("TFAdmin.") + routine, body);
  else body();
}

QTreeWidgetItem* TFAdmin::SearchWindow(const std::string& name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

void TFAdmin::AddWindow(const std::string& name, QTreeWidgetItem* row) { index_.emplace(name, row); }

void TFAdmin::AddTaskAnswer(const std::string& responder, const std::string& uid,
                            const std::vector<std::string>& names) {
  Guard("InTaskQueryResponse", [&] {
    QTreeWidget* list = ui_->TProcess;
    list->setUpdatesEnabled(false);
    const bool sorting = list->isSortingEnabled();
    list->setSortingEnabled(false);
    for (const std::string& name : names) {
      if (QTreeWidgetItem* row = SearchWindow(name)) {
        // Counted once per responder, by UID: a name may hold another's name.
        QStringList uids = row->data(0, kUidsRole).toStringList();
        if (uids.contains(Q(uid), Qt::CaseInsensitive)) continue;
        uids.append(Q(uid));
        row->setData(0, kUidsRole, uids);
        row->setText(1, QString::number(row->text(1).toInt() + 1));
        row->setText(2, row->text(2) + QStringLiteral("; ") + Q(responder));
        continue;
      }
      auto* row = new QTreeWidgetItem(list);
      row->setText(0, Q(name));
      row->setText(1, QStringLiteral("1"));
      row->setText(2, Q(responder));
      row->setIcon(0, ImageListIcon(kTaskImage));
      row->setData(0, kUidsRole, QStringList{Q(uid)});
      AddWindow(name, row);
    }
    list->setSortingEnabled(sorting);
    list->setUpdatesEnabled(true);
  });
}

RecipientList TFAdmin::SelectedTaskObjects() const {
  RecipientList objects;
  for (QTreeWidgetItem* row : ui_->TProcess->selectedItems()) {
    Recipient entry;
    entry.display = row->text(2).toStdString();
    for (const QString& uid : row->data(0, kUidsRole).toStringList()) entry.objects.push_back(uid.toStdString());
    objects.push_back(std::move(entry));
  }
  return objects;
}

void TFAdmin::BSearchClick() {
  Guard("BSearchClick", [&] {
    ui_->TProcess->clear();
    index_.clear();
    const auto recipients = wiring_.recipients ? wiring_.recipients() : std::nullopt;
    if (!recipients || !wiring_.admin) {
      query_id_.clear();
      return;
    }
    query_id_ = wiring_.admin->SendTaskQuery(*recipients, ui_->ESearch->text().toStdString());
  });
}

void TFAdmin::BSendClick() {
  const auto recipients = wiring_.recipients ? wiring_.recipients() : std::nullopt;
  if (recipients && wiring_.admin) {
    QWidget* page = ui_->PAdmin->currentWidget();
    if (page == ui_->TReboot) SendReboot(*recipients);
    else if (page == ui_->TRun) SendRun(*recipients);
    else SendTasks(*recipients);
  }
  close();
}

void TFAdmin::SendRun(const RecipientList& recipients) {
  Guard("SendRun", [&] {
    const QString text = ui_->CRun->currentText();
    wiring_.admin->SendRun(recipients, text.toStdString(), ui_->BReceipt->isChecked());
    AddRecentCommand(*ui_->CRun, text);
  });
}

void TFAdmin::SendReboot(const RecipientList& recipients) {
  Guard("SendReboot", [&] {
    RebootChoice choice;
    choice.force = ui_->CForce->isChecked();
    choice.power_off = ui_->CPowerOff->isChecked();
    choice.restart = ui_->RRestart->isChecked();
    choice.shutdown = ui_->RShutdown->isChecked();
    wiring_.admin->SendReboot(recipients, choice, ui_->BReceipt->isChecked());
  });
}

void TFAdmin::SendTasks(const RecipientList& recipients) {
  Guard("SendTasks", [&] {
    std::vector<std::string> names;
    for (QTreeWidgetItem* row : ui_->TProcess->selectedItems()) names.push_back(row->text(0).toStdString());
    wiring_.admin->SendTasks(recipients, names, ui_->BReceipt->isChecked());
  });
}

void TFAdmin::RestoreSettings() {
  if (!wiring_.store) {
    CentreOnScreen(*this);
    return;
  }
  const platform::SettingsStore& store = *wiring_.store;
  const std::string key = FormKey(kFormKey);
  if (!RestoreFormPlacement(store, kFormKey, *this)) CentreOnScreen(*this);
  for (QAbstractButton* box : std::initializer_list<QAbstractButton*>{ui_->CPowerOff, ui_->RRestart, ui_->RShutdown,
                                                                      ui_->CForce}) {
    if (const auto on = store.ReadBool(key, box->objectName().toStdString() + ".Checked")) box->setChecked(*on);
  }
  if (const auto items = store.ReadList(key, "CRun.Items.Strings")) {
    for (const std::string& item : *items) ui_->CRun->addItem(Q(item));
    ui_->CRun->setCurrentIndex(-1);
  }
  if (const auto state = store.ReadBinary(key, "TProcess"))
    ui_->TProcess->header()->restoreState(QByteArray(state->data(), static_cast<qsizetype>(state->size())));
}

void TFAdmin::SaveSettings() {
  if (!wiring_.store || saved_) return;
  saved_ = true;
  platform::SettingsStore& store = *wiring_.store;
  const std::string key = FormKey(kFormKey);
  SaveFormPlacement(store, kFormKey, *this);
  for (QAbstractButton* box : std::initializer_list<QAbstractButton*>{ui_->CPowerOff, ui_->RRestart, ui_->RShutdown,
                                                                      ui_->CForce}) {
    store.WriteBool(key, box->objectName().toStdString() + ".Checked", box->isChecked());
  }
  std::vector<std::string> items;
  for (int i = 0; i < ui_->CRun->count(); ++i) items.push_back(ui_->CRun->itemText(i).toStdString());
  store.WriteList(key, "CRun.Items.Strings", items);
  const QByteArray state = ui_->TProcess->header()->saveState();
  store.WriteBinary(key, "TProcess", ByteView(state.constData(), static_cast<std::size_t>(state.size())));
}

bool TFAdmin::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->ESearch && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      ui_->BSearch->click();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TFAdmin::closeEvent(QCloseEvent* event) {
  Guard("FormClose", [&] { SaveSettings(); });
  QDialog::closeEvent(event);
}

}  // namespace tavrel::client::windows
