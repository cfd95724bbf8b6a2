/*
 * Puts the core's window calls on real Qt widgets: QtWindows covers the prompts, message windows,
 * main window, tray and X11 foreground handling, and QtShell covers the splash, caption, menus and
 * security notice. Most overrides first call the layer below through inner() or the Forwarding
 * base, which keeps the state the core reads back, and then act on the widgets; a few, such as
 * MainWindowMinimized and SplashVisible, answer from the widgets alone. Prompts are made with new
 * and handed to OpenPrompt with a callback that reads the dialog's result. Composers and viewers
 * are kept by the id the layer below hands out, in maps of QPointer, so a deleted window reads as
 * null. Until set_message_parts runs, every message call goes to the layer below only.
 */
#include "client/windows/qt_windows.h"

#include "client/windows/image_list.h"

#include <QApplication>
#include <QLineEdit>
#include <QThread>
#include <QWindow>

#include "platform/qt_text.h"
#include "ui_FEdit.h"

#include "client/core/form_storage.h"
#include "client/core/guard.h"
#include "client/windows/form_placement.h"
#include "client/windows/message_composer.h"
#include "client/windows/small_dialogs.h"
#include "client/windows/standard_dialogs.h"
#include "client/windows/x11_desktop.h"

namespace tavrel::client::windows {

// Holds the main window, settings store and client state by reference, so each must outlive this
// object.
QtWindows::QtWindows(WindowServices& below, TavrelMainWindow& main, platform::SettingsStore& store, ClientState& state)
    : ForwardingWindows(below), main_(main), store_(store), state_(state) {}

// answer.ok is true only when the dialog was accepted, and only then are account and password
// filled; on cancel `done` still runs, with ok false and empty strings.
void QtWindows::TFLogon(QObject* owner, std::string_view account, bool refused, std::function<void(LogonAnswer)> done) {
  auto* dialog = new windows::TFLogon(&store_);
  dialog->SetAccount(Q(account));
  dialog->SetRefused(refused);
  OpenPrompt(owner, dialog, [dialog, done = std::move(done)](QDialog&) {
    LogonAnswer answer;
    answer.ok = dialog->result() == QDialog::Accepted;
    if (answer.ok) {
      answer.account = dialog->Account().toStdString();
      answer.password = dialog->Password().toStdString();
    }
    done(std::move(answer));
  });
}

// No owner is given, and `accepted` runs only on OK; a cancel calls nothing, so a caller must not
// wait for an answer.
void QtWindows::TFPasswordExecute(std::function<void(std::string)> accepted) {
  auto* dialog = new TFPassword(&store_);
  OpenPrompt(nullptr, dialog, [dialog, accepted = std::move(accepted)](QDialog&) {
    if (dialog->result() == QDialog::Accepted) accepted(dialog->Password().toStdString());
  });
}

// `done` runs on every close, cancel included; the cast relies on the dialog's int answers
// matching ConfirmAnswer's values.
void QtWindows::TFConfirmExecute(QObject* owner, std::string_view prompt, bool show_again, bool show_box,
                                 std::function<void(ConfirmAnswer, bool)> done) {
  auto* dialog = new TFConfirm;
  dialog->Prepare(Q(prompt), show_again, show_box);
  OpenPrompt(owner, dialog, [dialog, done = std::move(done)](QDialog&) {
    done(static_cast<ConfirmAnswer>(dialog->answer()), dialog->show_again());
  });
}

// Returns at once, while the prompt stays open. Its Yes looks up open_item_ when clicked, so the
// opener may be set after the prompt appears; with none set, Yes does nothing.
void QtWindows::TFProceedExecute(std::string_view history_item, std::string_view text) {
  auto* prompt = new TFProceed();  // modeless; frees itself when closed
  prompt->setAttribute(Qt::WA_DeleteOnClose);
  const std::string item(history_item);
  prompt->SetTarget(ProceedKind::kMessage, [this, item] { if (open_item_) open_item_(item); }, {});
  if (parts_) prompt->SetLog(parts_->log);
  // Drops entries whose prompt has already closed and deleted itself, so the multimap does not
  // grow with every prompt.
  std::erase_if(proceeds_, [](const auto& entry) { return entry.second.isNull(); });
  proceeds_.emplace(item, prompt);
  prompt->Execute(Q(text));
}

// Closing deletes each live prompt, since they free themselves on close; the erase then removes
// every entry for the item, including ones already null.
void QtWindows::CloseProceedPrompts(std::string_view history_item) {
  const auto [first, last] = proceeds_.equal_range(history_item);
  for (auto it = first; it != last; ++it) {
    if (!it->second.isNull()) it->second->close();
  }
  proceeds_.erase(first, last);
}

void QtWindows::TFEditExecute(QObject* owner, std::string_view caption, std::string_view title,
                              std::string_view message, std::string item, std::function<void(std::string)> accepted) {
  // The prompts that show a picture of their own.
  QIcon icon;
  // Only these two exact captions get a picture; any other caption leaves the icon null and the
  // dialog keeps its own.
  if (caption == "EMail") icon = ImageListIcon(54);
  if (caption == "Create Macro") icon = ImageListIcon(84);
  OpenEdit(owner, caption, title, message, std::move(item), icon, false, std::move(accepted));
}

// Shared by TFEditExecute and the message windows' prompts; `accepted` runs only on OK and gets
// the edited text.
void QtWindows::OpenEdit(QObject* owner, std::string_view caption, std::string_view title, std::string_view message,
                         std::string item, const QIcon& icon, bool secret, std::function<void(std::string)> accepted) {
  auto* dialog = new windows::TFEdit(&store_);
  dialog->SetPrompt(Q(caption), Q(title), Q(message));
  if (!icon.isNull()) dialog->SetIcon(icon);
  if (secret) dialog->ui().EItem->setEchoMode(QLineEdit::Password);
  dialog->SetItem(Q(item));
  OpenPrompt(owner, dialog, [dialog, accepted = std::move(accepted)](QDialog&) {
    if (dialog->result() == QDialog::Accepted) accepted(dialog->Item().toStdString());
  });
}

void QtWindows::TFComboExecute(QObject* owner, std::string_view caption, std::string_view title,
                               std::string_view message, const std::vector<std::string>& items,
                               std::function<void(int)> accepted) {
  // `accepted` gets dialog->Index(), the position of the choice in `items`.
  auto* dialog = new TFCombo(&store_);
  dialog->SetPrompt(Q(caption), Q(title), Q(message));
  QStringList list;
  for (const std::string& entry : items) list.push_back(Q(entry));
  dialog->SetItems(list);
  OpenPrompt(owner, dialog, [dialog, accepted = std::move(accepted)](QDialog&) {
    if (dialog->result() == QDialog::Accepted) accepted(dialog->Index());
  });
}

void QtWindows::TFMsgExecute(std::string_view text) {
  // The text is recorded below in both branches, before any box is shown.
  inner().TFMsgExecute(text);  // the record the headless layer keeps
  // A start-up notice waits: the program may end right after it.
  if (QThread::currentThread()->loopLevel() == 0) {
    TFMsg dialog;
    StackOverActiveWindow(dialog);
    dialog.Execute(Q(text));
    return;
  }
  // Once the program runs, the box waits on its own over the window that asked, and whatever
  // asked goes on: a handler must not wait inside a box while its window or link goes away.
  auto* box = new TFMsg;  // frees itself when closed
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->SetText(Q(text));
  StackOverActiveWindow(*box);
  // Window-modal only when stacking found a window to sit over; with no transient parent there is
  // nothing to block, so the box is modeless.
  box->setWindowModality(box->windowHandle() && box->windowHandle()->transientParent() ? Qt::WindowModal
                                                                                     : Qt::NonModal);
  box->show();
}

// Unlike TFMsgExecute this never blocks: it returns at once and reports the close through
// `closed`, which may be empty.
void QtWindows::TFMsgOpen(std::string_view text, std::function<void()> closed) {
  inner().TFMsgExecute(text);  // the record the headless layer keeps
  auto* box = new TFMsg;  // frees itself when closed
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->SetText(Q(text));
  // During the start-up nothing is active yet: the box goes over the splash, not under it.
  QWidget* over = QApplication::activeWindow();
  if (over == nullptr && main_.splash() != nullptr && main_.splash()->isVisible()) over = main_.splash();
  StackOver(over, *box);
  box->setWindowModality(Qt::ApplicationModal);
  // The box is the connection's context, so the callback goes away together with the box.
  QObject::connect(box, &QDialog::finished, box, [closed = std::move(closed)] {
    if (closed) closed();
  });
  box->open();
}

// The text goes to the layer below first; the box has no parent and is not stacked over any
// window.
void QtWindows::ShowNotice(std::string_view text) {
  inner().ShowNotice(text);
  // Whatever handler tells it goes on at once, also during the start-up; owned by no window, the
  // box holds none up while it waits to be read.
  auto* box = new TFMsg;  // frees itself when closed
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setAccessibleName(QStringLiteral("Notice"));
  box->SetText(Q(text));
  box->open();
}

// Wires the message windows' prompts to OpenEdit: the plain prompt is never secret, and the secret
// prompt never shows a picture.
void QtWindows::set_message_parts(MessageParts parts) {
  parts.windows = this;
  parts.edit_prompt = [this](QObject* owner, std::string_view caption, std::string_view title,
                             std::string_view message, std::string item, const QIcon& icon,
                             std::function<void(std::string)> accepted) {
    OpenEdit(owner, caption, title, message, std::move(item), icon, false, std::move(accepted));
  };
  parts.secret_prompt = [this](QObject* owner, std::string_view caption, std::string_view title,
                               std::string_view message, std::string item, std::function<void(std::string)> accepted) {
    OpenEdit(owner, caption, title, message, std::move(item), QIcon(), true, std::move(accepted));
  };
  parts_ = std::move(parts);
  // Each hook looks up its viewer when it is called, so an unknown id or a deleted viewer makes it
  // do nothing; the hooks capture this and must not outlive it.
  auto viewer_of = [this](WindowId id) { return viewer(id); };
  hooks_.show = [viewer_of](WindowId id, bool inactive) {
    if (TFMessageIn* v = viewer_of(id)) {
      // Set on every show, so an active show clears a flag left by an earlier inactive one.
      v->setAttribute(Qt::WA_ShowWithoutActivating, inactive);
      v->show();
      if (!inactive) {
        v->raise();
        v->activateWindow();
      }
    }
  };
  hooks_.close = [viewer_of](WindowId id) {
    if (TFMessageIn* v = viewer_of(id)) v->close();
  };
  hooks_.move = [viewer_of](WindowId id, int left, int top) {
    if (TFMessageIn* v = viewer_of(id)) {
      v->move(left, top);
      // The corner was reckoned without the window manager's frame; an unframed window gets
      // its turn once placed.
      if (v->windowHandle() != nullptr && v->windowHandle()->isExposed()) KeepFrameOnScreen(*v);
    }
  };
  hooks_.resize = [viewer_of](WindowId id, int width, int height) {
    if (TFMessageIn* v = viewer_of(id)) v->resize(width, height);
  };
  hooks_.maximize = [viewer_of](WindowId id) {
    // ORs maximized into the current state, keeping the window's other state flags.
    if (TFMessageIn* v = viewer_of(id)) v->setWindowState(v->windowState() | Qt::WindowMaximized);
  };
  hooks_.remove_system_menu = [viewer_of](WindowId id) {
    if (TFMessageIn* v = viewer_of(id)) v->RemoveSystemMenu();
  };
  hooks_.hide_delete = [viewer_of](WindowId id) {
    if (TFMessageIn* v = viewer_of(id)) v->HideDelete();
  };
  hooks_.keep_placement = [viewer_of](WindowId id, bool position, bool size) {
    if (TFMessageIn* v = viewer_of(id)) v->KeepPlacement(position, size);
  };
}

// A deleted composer's entry stays in the map, but its QPointer reads null, so it counts as
// absent.
TFMessageOut* QtWindows::composer(WindowId id) const {
  const auto it = composers_.find(id);
  return it == composers_.end() ? nullptr : it->second.data();
}

TFMessageIn* QtWindows::viewer(WindowId id) const {
  const auto it = viewers_.find(id);
  return it == viewers_.end() ? nullptr : it->second.data();
}

// Leaves out deleted viewers and ones already closing.
std::vector<std::pair<WindowId, TFMessageIn*>> QtWindows::open_viewers() const {
  std::vector<std::pair<WindowId, TFMessageIn*>> out;
  for (const auto& [id, window] : viewers_) {
    if (!window.isNull() && !window->closing()) out.emplace_back(id, window.data());
  }
  return out;
}

// Null when no message parts are set, since the layer below then makes only the id and no widget.
TFMessageOut* QtWindows::CreateComposer(const ObjectList& recipients) {
  const WindowId id = cCreateMessageOut(recipients);
  return composer(id);
}

WindowId QtWindows::cCreateMessageOut(const RecipientList& recipients) {
  if (!parts_) return inner().cCreateMessageOut(recipients);
  // Returned unchanged as 0 if the guarded body never reaches the assignment below.
  WindowId id = 0;
  Guarded(*parts_->log, "cCreateMessageOut", [&] {
    // The layer below numbers every message window, so ids never clash with viewers.
    id = inner().cCreateMessageOut({});
    auto* window = new TFMessageOut(*parts_, id);  // frees itself when closed
    window->cClear();
    window->SetArrivesRead(false);
    window->SetSilent(false);
    window->AddRecipients(recipients);
    // "Retain return receipt button state": as the last composer left it; else released.
    const bool retain = parts_->option && parts_->option("CMessageReceiptState");
    window->SetReceipt(retain && store_.ReadBool(FormKey("FMessage"), "BReceipt").value_or(false));
    const ClientPolicy& policy = state_.policy;
    // The policy flags hide controls for this composer only; a later policy change does not reach
    // windows already open.
    window->HideControls(policy.AttachmentsDisabled, policy.ReplyDisabled, policy.RecipientsLocked,
                         policy.SendState[2] == 2, policy.SubjectDisabled, policy.ExportDisabled);
    composers_[id] = window;
  });
  return id;
}

// Ids with no live composer, such as ones made before message parts were set, go to the layer
// below.
void QtWindows::CAPIToMessage(WindowId id, const std::string& path) {
  if (TFMessageOut* window = composer(id)) {
    window->CAPIToMessage(path);
  } else {
    inner().CAPIToMessage(id, path);
  }
}

// Same split as CAPIToMessage: the widget when it is alive, otherwise the layer below.
void QtWindows::BSendClick(WindowId id) {
  if (TFMessageOut* window = composer(id)) {
    window->BSendClick();
  } else {
    inner().BSendClick(id);
  }
}

// Builds the composer through CreateComposer, so it gets the same receipt and policy setup, then
// fills it in and sends it at once.
void QtWindows::cMessageSimple(const RecipientList& recipients, std::string_view subject, std::string_view text,
                               bool reply_allowed, bool mark_read, bool hide) {
  if (!parts_) return inner().cMessageSimple(recipients, subject, text, reply_allowed, mark_read, hide);
  Guarded(*parts_->log, "cMessageSimple", [&] {
    TFMessageOut* window = CreateComposer(recipients);
    if (window == nullptr) return;
    window->SetSubject(Q(subject));
    window->SetReplyAllowed(reply_allowed);
    window->SetArrivesRead(mark_read);
    window->SetSilent(hide);
    // The body text gets a CR-LF line end appended.
    window->AppendBodyText(Q(text) + QStringLiteral("\r\n"));
    window->BSendClick();
    // Without recipients Send does nothing; a hidden composer nobody can see must not stay.
    if (!window->sent() && !window->refused_kept_open()) window->close();
  });
}

// The viewer opens its composers through CreateComposer, so a reply is tracked in composers_ like
// any other composer.
WindowId QtWindows::cCreateMessageIn() {
  if (!parts_) return inner().cCreateMessageIn();
  WindowId id = 0;
  Guarded(*parts_->log, "cCreateMessageIn", [&] {
    id = inner().cCreateMessageIn();
    auto* window = new TFMessageIn(*parts_, id, [this](const ObjectList& to) { return CreateComposer(to); });
    const ClientPolicy& policy = state_.policy;
    window->HideControls(policy.ReplyDisabled, policy.SendState[2] == 2, policy.SubjectDisabled, policy.ExportDisabled);
    viewers_[id] = window;
  });
  return id;
}

// The layer below sees the record first; the widget, if alive, gets it afterwards.
void QtWindows::cStreamToMessage(WindowId id, const TaggedRecord& message) {
  inner().cStreamToMessage(id, message);
  if (TFMessageIn* window = viewer(id)) window->cStreamToMessage(message);
}

void QtWindows::cActivateFlash(WindowId id, bool on) {
  inner().cActivateFlash(id, on);
  if (TFMessageIn* window = viewer(id)) window->cActivateFlash(on);
}

// Places the viewer 20 pixels right of the largest x and 20 below the largest y of the other open
// viewers, each taken on its own: others at (100,50) and (40,200) give (120,220). With no other
// viewer open it does not move.
void QtWindows::cCascade(WindowId id) {
  inner().cCascade(id);
  TFMessageIn* self = viewer(id);
  if (self == nullptr) return;
  bool any = false;
  int left = 0, top = 0;
  for (const auto& [other, window] : viewers_) {
    if (other == id || window.isNull() || window->closing()) continue;
    left = any ? std::max(left, window->x()) : window->x();
    top = any ? std::max(top, window->y()) : window->y();
    any = true;
  }
  if (any) self->move(left + 20, top + 20);
}

// A live viewer answers from its own field; otherwise the layer below does.
std::string QtWindows::LFrom(WindowId id) {
  if (TFMessageIn* window = viewer(id)) return window->LFrom().toStdString();
  return inner().LFrom(id);
}

void QtWindows::FormShow() {
  inner().FormShow();
  main_.show();
}

void QtWindows::RestoreMainWindow() {
  inner().RestoreMainWindow();
  main_.showNormal();
  main_.raise();
  main_.activateWindow();
  // The user asked for it (a hot key, another start): the window manager's focus-stealing
  // prevention would leave it behind the window in front.
  if (x11::Available()) x11::Activate(main_);
}

void QtWindows::MinimizeAndHideMainWindow() {
  inner().MinimizeAndHideMainWindow();
  main_.MinimizeToTray();
}

// Hidden counts as minimized; the layer below is not asked.
bool QtWindows::MainWindowMinimized() { return main_.isMinimized() || !main_.isVisible(); }

void QtWindows::SetStatusText(std::string_view text) {
  inner().SetStatusText(text);
  main_.SetStatusText(Q(text));
}

void QtWindows::TrayShow(bool visible) {
  inner().TrayShow(visible);
  main_.TrayShow(visible);
}

void QtWindows::TrayEnable(bool enabled) {
  inner().TrayEnable(enabled);
  main_.TrayEnable(enabled);
}

void QtWindows::TrayStopAnimation() {
  inner().TrayStopAnimation();
  main_.TrayStopAnimation();
}

// Icons are built in the order of `images`, so the animation keeps that frame order.
void QtWindows::TrayAnimate(const std::vector<int>& images, int interval_ms) {
  inner().TrayAnimate(images, interval_ms);
  std::vector<QIcon> icons;
  for (int image : images) icons.push_back(TrayImageIcon(image));
  main_.TrayAnimate(interval_ms, std::move(icons));
}

QWidget* QtWindows::message_window(WindowId id) const {
  if (QWidget* window = viewer(id)) return window;
  return composer(id);
}

// Falls back to the layer below when the id is not a message window or X11 is not available.
bool QtWindows::IsForegroundWindow(WindowId id) {
  QWidget* window = message_window(id);
  if (window == nullptr || !x11::Available()) return inner().IsForegroundWindow(id);
  return x11::IsActive(*window);
}

// Raises and activates through Qt first; the result is whether the X11 activation succeeded.
bool QtWindows::SetForegroundWindow(WindowId id) {
  QWidget* window = message_window(id);
  if (window == nullptr || !x11::Available()) return inner().SetForegroundWindow(id);
  window->raise();
  window->activateWindow();
  return x11::Activate(*window);
}

// A viewer records the floating state even when the layer below ends up handling the call.
void QtWindows::SetWindowTopmost(WindowId id, bool on) {
  if (TFMessageIn* v = viewer(id)) v->NoteFloating(on);
  QWidget* window = message_window(id);
  if (window == nullptr || !x11::Available()) return inner().SetWindowTopmost(id, on);
  x11::SetAbove(*window, on);
}

// On X11 the layer below is never asked.
bool QtWindows::ScreenSaverActive() { return x11::Available() ? x11::ScreenSaverRunning() : inner().ScreenSaverActive(); }

void QtWindows::CloseScreenSaver() {
  if (!x11::Available()) return inner().CloseScreenSaver();
  x11::EndScreenSaver();
}

void QtWindows::Beep() {
  inner().Beep();
  QApplication::beep();
}

// QtShell mirrors QtWindows: the layer below first, then the main window.
void QtShell::SplashCreate() {
  ForwardingShell::SplashCreate();
  main_.SplashCreate();
}

// Answered from the widget alone; false before SplashCreate or once the splash is gone.
bool QtShell::SplashVisible() { return main_.splash() != nullptr && main_.splash()->isVisible(); }

// With no splash yet, or none any longer, only the layer below gets the step text.
void QtShell::SplashSetStep(std::string_view text) {
  ForwardingShell::SplashSetStep(text);
  if (main_.splash() != nullptr) main_.splash()->SetStep(Q(text));
}

void QtShell::SplashSetVersion(std::string_view text) {
  ForwardingShell::SplashSetVersion(text);
  if (main_.splash() != nullptr) main_.splash()->SetVersion(Q(text));
}

void QtShell::SplashShow() {
  ForwardingShell::SplashShow();
  if (main_.splash() != nullptr) main_.splash()->show();
}

void QtShell::SplashClose() {
  ForwardingShell::SplashClose();
  main_.SplashClose();
}

void QtShell::SetTrayHint(std::string_view text) {
  ForwardingShell::SetTrayHint(text);
  main_.TraySetHint(Q(text));
}

void QtShell::SetMainCaption(std::string_view caption) {
  ForwardingShell::SetMainCaption(caption);
  main_.setWindowTitle(Q(caption));
}

void QtShell::ShowMainWindow() {
  ForwardingShell::ShowMainWindow();
  main_.showNormal();
}

void QtShell::ShowMainWindowMinimized() {
  ForwardingShell::ShowMainWindowMinimized();
  main_.showMinimized();
}

void QtShell::HideMainWindow() {
  ForwardingShell::HideMainWindow();
  // Without a tray icon to come back from, the window waits on the task bar instead.
  if (main_.TrayIconShown()) main_.hide();
  else main_.showMinimized();
}

// Any item other than kControlPanel hides the wizard's entries.
void QtShell::HideMenuItem(MenuItem item) {
  ForwardingShell::HideMenuItem(item);
  main_.HideCompanionItems(
      {item == MenuItem::kControlPanel ? QStringLiteral("MControlPanel") : QStringLiteral("MWizard")});
}

void QtShell::HideVoiceItems() {
  ForwardingShell::HideVoiceItems();
  main_.HideCompanionItems({QStringLiteral("MVoice"), QStringLiteral("PDirectoryVoice"), QStringLiteral("PShortcutsVoice")});
}

void QtShell::SecurityMsgShow(std::string_view caption, std::string_view text) {
  ForwardingShell::SecurityMsgShow(caption, text);
  main_.SecurityMsgShow(Q(caption), Q(text));
}

void QtShell::SecurityMsgClose() {
  ForwardingShell::SecurityMsgClose();
  main_.SecurityMsgClose();
}

// Only kAlwaysVisible shows the button; every other state passes false.
void QtShell::SetGetMessagesButton(GetMessagesButton state) {
  ForwardingShell::SetGetMessagesButton(state);
  main_.SetGetMessagesButton(state == GetMessagesButton::kAlwaysVisible);
}

void QtShell::ClearConnectionGlyph() {
  ForwardingShell::ClearConnectionGlyph();
  main_.ClearConnectionGlyph();
}

void QtShell::ShowPeerToPeerPanel() {
  ForwardingShell::ShowPeerToPeerPanel();
  main_.ShowPeerToPeerPanel();
}

// If the main window has no show_pane command, only the layer below acts.
void QtWindows::ShowInbox() {
  ForwardingWindows::ShowInbox();
  if (main_.commands().show_pane) main_.commands().show_pane(kPaneNumberInbox);
}

void QtWindows::ShowDirectory() {
  ForwardingWindows::ShowDirectory();
  if (main_.commands().show_pane) main_.commands().show_pane(kPaneNumberDirectory);
}

void QtWindows::ShowMainMenu() {
  ForwardingWindows::ShowMainMenu();
  main_.ShowMainMenu();
}

// 0 means the main window knows no pane and the layer below answers; any other number is cast to
// Pane as it stands, so the two numberings must match.
Pane QtWindows::CurrentPane() {
  const int pane = main_.CurrentPane();
  return pane == 0 ? ForwardingWindows::CurrentPane() : static_cast<Pane>(pane);
}

// The caption is kept by id so that FreeSBGroup can remove the widget entry later; finding the
// same id again overwrites it.
std::optional<SideBarId> QtWindows::SearchSBGroup(std::string_view caption) {
  const auto found = ForwardingWindows::SearchSBGroup(caption);
  if (found) side_bar_captions_[*found] = Q(caption);
  return found;
}

// Ids never found through these searches leave the main window unchanged.
void QtWindows::FreeSBGroup(SideBarId group) {
  ForwardingWindows::FreeSBGroup(group);
  if (const auto it = side_bar_captions_.find(group); it != side_bar_captions_.end()) {
    main_.RemoveSideBarGroup(it->second);
    side_bar_captions_.erase(it);
  }
}

std::optional<SideBarId> QtWindows::SearchSBItem(std::string_view caption) {
  const auto found = ForwardingWindows::SearchSBItem(caption);
  if (found) side_bar_captions_[*found] = Q(caption);
  return found;
}

// The same caption map serves groups and items, so a group and an item must not share an id.
void QtWindows::FreeSBItem(SideBarId item) {
  ForwardingWindows::FreeSBItem(item);
  if (const auto it = side_bar_captions_.find(item); it != side_bar_captions_.end()) {
    main_.RemoveSideBarItem(it->second);
    side_bar_captions_.erase(it);
  }
}

void QtWindows::RefreshPAutoReply() {
  ForwardingWindows::RefreshPAutoReply();
  main_.RefreshPAutoReply();
}

void QtWindows::RefreshPStatus() {
  ForwardingWindows::RefreshPStatus();
  main_.RefreshPStatus();
}

// init_users_ is optional; without it only the layer below runs.
void QtWindows::cInitUsers() {
  ForwardingWindows::cInitUsers();
  if (init_users_) init_users_();
}

}  // namespace tavrel::client::windows
