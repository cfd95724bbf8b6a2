/*
 * Gives one app-sharing session, named by id_, its own Qt window. Tool-bar actions send owner
 * commands and private messages or chats for the selected member rows through sharing_ and hooks_.
 * Each row carries the member's uid under kUIDRole, which the lookups and the selection read back.
 * Drags over the member list go through eventFilter to AcceptsDrop or DropFrom and from there to
 * hooks_.dropped and sharing_.UserDrop. The first show restores the saved placement and the first
 * close saves it, each once, and tells sharing_. QtAppShareWindows creates these windows and finds
 * them by session id, WireRemoteSessions routes three send features to the sessions, and
 * PasswordPrompt asks for hidden text.
 */
#include "client/collab/app_share_window.h"

#include <algorithm>

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QStatusBar>
#include <QTreeWidget>

#include "client/collab/window_looks.h"
#include "client/core/guard.h"
#include "client/core/headless_runtime.h"
#include "client/windows/form_placement.h"
#include "client/windows/image_list.h"
#include "client/windows/main_window.h"
#include "platform/screen_reader_names.h"
#include "client/windows/small_dialogs.h"
#include "platform/qt_text.h"
#include "ui_FAppShare.h"
#include "ui_FEdit.h"

namespace tavrel::client::windows {
namespace {

// The member's uid is kept in column 0 under this role; SelectedMembers and UserRow read it back
// to tell rows apart, since the shown text is only the identity.
constexpr int kUIDRole = Qt::UserRole + 1;
// Tool-bar pictures of the shared image list.
constexpr int kImageAppShare = 41;
constexpr int kImageCompose = 84;
constexpr int kImageChat = 38;

}  // namespace

TFAppShare::TFAppShare(AppSharing& sharing, std::string id, AppShareHooks& hooks)
    : sharing_(sharing), id_(std::move(id)), hooks_(hooks), ui_(std::make_unique<Ui::FAppShare>()) {
  ui_->setupUi(this);
  NameUnnamedParts(*this);
  setAttribute(Qt::WA_DeleteOnClose, false);  // the session model owns the window
  setWindowFlag(Qt::Window);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("SStatusMsg"));
  ui_->StatusBar1->addWidget(status_, 1);
  // The filter sits on the viewport because the drag and drop events arrive there, not on the tree
  // itself.
  ui_->TUser->viewport()->installEventFilter(this);
  // Each entry names an image-list index, or with -1 a named icon instead.
  SetToolPictures({{ui_->BAppShare, nullptr, kImageAppShare},
                   {ui_->BControlOff, nullptr, kAppShareImageNoControl},
                   {ui_->BControlOn, nullptr, kAppShareImageControl},
                   {ui_->BFloat, "go-top", -1},
                   {ui_->BExpel, "list-remove", -1},
                   {ui_->BPrivateMsg, nullptr, kImageCompose},
                   {ui_->BPrivateChat, nullptr, kImageChat}});
  // Measured before the resize below, because resizeEvent compares the window width with this
  // value to choose the tool-button style.
  captions_width_ = ui_->ToolBar1->sizeHint().width();
  // Wide enough for the captions where the screen allows; the fit takes the rest.
  resize(std::max(width(), captions_width_), height());
  FitToScreen();
  Wire();
  ApplyListFont(*ui_->TUser, sharing_.runtime().settings().options().ChatListFont);
  const ClientPolicy& policy = sharing_.runtime().state().policy;
  // A hidden action still fires when triggered: policy hides and disables.
  const std::pair<int, QAction*> private_tools[] = {{kFeatureMessage, ui_->BPrivateMsg}, {kFeatureChat, ui_->BPrivateChat}};
  for (const auto& [feature, action] : private_tools) {
    if (policy.cFeatureSendAllowed(feature)) continue;
    action->setVisible(false);
    action->setEnabled(false);
  }
}

// The open prompt's answer callback captures this, so it is dropped together with the window.
TFAppShare::~TFAppShare() { DropProceedPrompt(proceed_); }

void TFAppShare::Wire() {
  connect(ui_->BAppShare, &QAction::triggered, this, [this] {
    const RecipientList selected = SelectedMembers();
    // Only the owner can do this, and only the first selected member is made host; objects.front()
    // is that row's uid, the single object SelectedMembers gives each recipient.
    if (!selected.empty() && sharing_.IsOwner(id_)) sharing_.cOutAppShareMakeHost(id_, selected.front().objects.front());
  });
  connect(ui_->BControlOff, &QAction::triggered, this,
          [this] { PerSelected([this](const std::string& uid) { sharing_.cOutAppShareUserControls(id_, uid, false); }); });
  connect(ui_->BControlOn, &QAction::triggered, this,
          [this] { PerSelected([this](const std::string& uid) { sharing_.cOutAppShareUserControls(id_, uid, true); }); });
  connect(ui_->BExpel, &QAction::triggered, this,
          [this] { PerSelected([this](const std::string& uid) { sharing_.cOutAppShareUserExpel(id_, uid); }); });
  connect(ui_->BFloat, &QAction::toggled, this, [this](bool on) {
    // Changing a window flag hides a visible Qt window, so it is shown again at once.
    setWindowFlag(Qt::WindowStaysOnTopHint, on);
    show();
  });
  connect(ui_->BPrivateMsg, &QAction::triggered, this, [this] {
    const RecipientList selected = SelectedMembers();
    if (!selected.empty() && hooks_.private_message) hooks_.private_message(selected);
  });
  connect(ui_->BPrivateChat, &QAction::triggered, this, [this] {
    const RecipientList selected = SelectedMembers();
    if (!selected.empty() && hooks_.private_chat) hooks_.private_chat(selected);
  });
}

// Each DragEnter and DragMove calls this, and hooks_.dropped runs every time; a source counts only
// if the hook gives a list, even an empty one.
bool TFAppShare::AcceptsDrop(const QObject* source) const {
  return source != nullptr && sharing_.IsOwner(id_) && hooks_.dropped && hooks_.dropped(source).has_value();
}

bool TFAppShare::DropFrom(const QObject* source) {
  if (!AcceptsDrop(source)) return false;
  // The hook runs a second time here, after the call in AcceptsDrop. An empty list is still
  // reported as taken, but nothing is sent.
  const std::optional<RecipientList> objects = hooks_.dropped(source);
  if (objects && !objects->empty()) sharing_.UserDrop(id_, *objects);
  return true;
}

void TFAppShare::PerSelected(const std::function<void(const std::string& uid)>& send) {
  // Members who are not the owner send nothing; otherwise send runs once for each selected row's
  // uid.
  if (!sharing_.IsOwner(id_)) return;
  for (const Recipient& member : SelectedMembers()) send(member.objects.front());
}

void TFAppShare::FitToScreen() { FitToScreenArea(*this); }

RecipientList TFAppShare::SelectedMembers() const {
  RecipientList list;
  for (const QTreeWidgetItem* row : ui_->TUser->selectedItems())
    list.push_back({row->text(0).toStdString(), {row->data(0, kUIDRole).toString().toStdString()}});
  return list;
}

QTreeWidgetItem* TFAppShare::UserRow(std::string_view uid) const {
  for (int i = 0; i < ui_->TUser->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = ui_->TUser->topLevelItem(i);
    // Uids match without regard to case; the first matching row is returned, and nullptr if there
    // is none.
    if (row->data(0, kUIDRole).toString().compare(Q(uid), Qt::CaseInsensitive) == 0) return row;
  }
  return nullptr;
}

void TFAppShare::AddUserRow(const TAppShareUser& member, int image) {
  // Created with the tree as parent, the item is added as the last top-level row.
  auto* row = new QTreeWidgetItem(ui_->TUser, {Q(member.Identity)});
  row->setData(0, kUIDRole, Q(member.UID));
  row->setIcon(0, ImageListIcon(image));
}

void TFAppShare::SetUserImage(std::string_view uid, int image) {
  if (QTreeWidgetItem* row = UserRow(uid)) {
    row->setIcon(0, ImageListIcon(image));
    row->setToolTip(0, image == kAppShareImageControl ? QStringLiteral("Controls on") : QStringLiteral("Controls off"));
  }
}

// An unknown uid gives nullptr, and deleting it does nothing; deleting an item takes it out of the
// tree.
void TFAppShare::RemoveUserRow(std::string_view uid) { delete UserRow(uid); }

void TFAppShare::ClearUserRows() { ui_->TUser->clear(); }

void TFAppShare::SetOwnerButtons(bool owner) {
  // Private message and chat are left out, so their state stays as the policy check in the
  // constructor set it.
  for (QAction* button : {ui_->BControlOff, ui_->BControlOn, ui_->BExpel, ui_->BAppShare}) button->setEnabled(owner);
}

void TFAppShare::ShowNow() {
  show();
  raise();
  activateWindow();
}

void TFAppShare::ShowProceed(std::string_view text) {
  // At most one prompt is open: any earlier one is dropped before the new one opens.
  DropProceedPrompt(proceed_);
  proceed_ = OpenProceedPrompt(ProceedKind::kAppShare, Q(text), &sharing_.runtime().log(),
                               [this](int answer) { sharing_.ProceedAnswered(id_, answer); });
}

void TFAppShare::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (shown_once_) return;
  shown_once_ = true;
  // Only on the first show. The saved placement is restored and then fitted again, so a position
  // saved on another screen layout is kept on the present one.
  RestoreFormPlacement(sharing_.runtime().store(), "FAppShare", *this, Placement{true, nullptr});
  FitToScreen();
  sharing_.WindowShown(id_);
}

void TFAppShare::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  // closed_ makes later close events skip the save and the WindowClosed call.
  if (closed_) return;
  closed_ = true;
  SaveFormPlacement(sharing_.runtime().store(), "FAppShare", *this, Placement{true, nullptr});
  sharing_.WindowClosed(id_);
}

void TFAppShare::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // Too narrow for the captions, the bar shows its pictures alone (the captions stay as hints)
  // rather than hide tools behind its overflow button.
  ui_->ToolBar1->setToolButtonStyle(width() >= captions_width_ ? Qt::ToolButtonTextBesideIcon
                                                               : Qt::ToolButtonIconOnly);
}

bool TFAppShare::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->TUser->viewport()) {
    // Drops from the directory or My Shortcuts, for the owner only.
    const QEvent::Type type = event->type();
    // Only these three drag events are handled here; all other events go on to the base filter.
    if (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop) {
      auto* drag = static_cast<QDropEvent*>(event);
      bool taken = false;
      Guarded(sharing_.runtime().log(), "TFAppShare.TUserDragDrop", [&] {
        // A drop runs the full drop; enter and move only ask whether the drop would be taken.
        // Guarded runs the check under the log name given, and taken stays false unless the call
        // sets it.
        taken = type == QEvent::Drop ? DropFrom(drag->source()) : AcceptsDrop(drag->source());
      });
      if (taken) drag->acceptProposedAction();
      else drag->ignore();
      // The event counts as handled either way, so the tree's own drag handling never sees it.
      return true;
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

std::unique_ptr<AppShareWindow> QtAppShareWindows::CreateAppShareWindow(std::string_view id) {
  // The window is given hooks by reference, so it uses whatever functions the hooks hold at the
  // time an action fires.
  return std::make_unique<TFAppShare>(sharing_, std::string(id), hooks);
}

void QtAppShareWindows::ConfirmCloseAll(std::string_view text, std::function<void(bool yes, bool ask_again)> answered) {
  AskCloseAll(confirm, text, std::move(answered));
}

TFAppShare* QtAppShareWindows::Window(std::string_view id) {
  const TAppShare* session = sharing_.SearchAppShare(id);
  // Yields nullptr for an unknown id, a session without a window, or a window that is not a
  // TFAppShare.
  return session && session->Window ? dynamic_cast<TFAppShare*>(session->Window.get()) : nullptr;
}

void WireRemoteSessions(TavrelMainWindow& main, RemoteSessions& sessions, QtAppShareWindows& windows,
                        std::function<void(const RecipientList&)> message,
                        std::function<void(const RecipientList&)> chat) {
  // The earlier send_feature is kept in the lambda, so any feature other than these three still
  // reaches it; if there was none, it is ignored.
  main.commands().send_feature = [others = main.commands().send_feature, &sessions](int feature,
                                                                                    const ObjectList& selection) {
    switch (feature) {
      case kFeatureRemoteControl: sessions.remote().cOutRemote(selection); return;
      case kFeatureAppShare: sessions.sharing().cOutAppShareCreate(selection); return;
      case kFeatureVoice: sessions.sharing().cOutVoiceCreate(selection); return;
      default:
        if (others) others(feature, selection);
    }
  };
  windows.hooks.private_message = std::move(message);
  windows.hooks.private_chat = std::move(chat);
}

void PasswordPrompt(platform::SettingsStore& store, std::string_view caption, std::string_view title,
                    std::string_view message, std::function<void(std::optional<std::string>)> answered) {
  // The edit dialog is reused for the password; its echo mode hides the typed text.
  auto* dialog = new TFEdit(&store);
  dialog->SetPrompt(Q(caption), Q(title), Q(message));
  dialog->ui().EItem->setEchoMode(QLineEdit::Password);
  OpenPrompt(nullptr, dialog, [dialog, answered = std::move(answered)](QDialog&) {
    // Accept passes the typed text, even if empty; any other result passes nullopt.
    if (dialog->result() == QDialog::Accepted) answered(dialog->Item().toStdString());
    else answered(std::nullopt);
  });
}

}  // namespace tavrel::client::windows
