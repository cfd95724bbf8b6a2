/*
 * Fills one MessageParts with pointers into the runtime and with lambdas that reach back into it,
 * then gives the parts to the front windows and points the runtime's panes and session window at
 * the windows' message hooks. The lambdas capture `runtime` and `windows` by reference, so both
 * must outlive the parts the windows keep. The history lambdas look the viewer's item up again by
 * id each time they run, so a viewer whose item is gone makes them do nothing.
 */
#include "client/windows/runtime_message_parts.h"

#include <QMessageBox>

#include "client/core/form_controls.h"
#include "client/windows/small_dialogs.h"

namespace tavrel::client::windows {

void WireMessageWindows(ClientRuntime& runtime, QtWindows& windows) {
  MessageParts parts;
  parts.state = &runtime.state();
  parts.users = &runtime.status().users();
  parts.store = &runtime.store();
  parts.log = &runtime.log();
  parts.option = [&runtime](std::string_view control) { return runtime.settings().GetOptB(control, kChecked); };
  parts.email_gateway = [&runtime] { return runtime.session().approved_settings().SMTPEnable; };
  parts.identity = [&runtime] { return runtime.helpers().cGetIdentity(); };
  parts.now = [&runtime] { return runtime.now(); };
  // Recomputed from the approved settings at every call rather than once here, so a limit the
  // session approves later is seen.
  parts.size_limit = [&runtime] { return MessageSizeLimit(runtime.session().approved_settings()); };
  parts.can_send = [&runtime] { return runtime.links().server().bCanOutStream(); };
  parts.join = [&runtime](std::string_view channel, const RecipientList& members) {
    runtime.links().channels().cOutJoin(channel, members);
  };
  parts.leave_all = [&runtime](std::string_view channel) { runtime.links().channels().cOutLeaveAll(channel); };
  // Through the client's outgoing messages, which keep a message until the server has it.
  parts.send = [&runtime](const std::string& channel, const RecipientList& members, TaggedRecord record) {
    return runtime.outgoing().SendRecord(channel, members, std::move(record));
  };
  parts.delivered = [&runtime](std::string_view mid, std::int32_t state) {
    runtime.reception().cOutMessageDelivered(mid, state);
  };
  parts.execute = [&runtime](const std::string& target, std::function<void(const QString&)> failed) {
    runtime.helpers().Execute(target, {}, {}, nullptr, std::move(failed));
  };
  // The window that asked owns the question: it goes along when that window closes.
  parts.ask = [](QObject* owner, const QString& question, std::function<void(bool yes)> answered) {
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Tavrel"), question,
                                QMessageBox::Yes | QMessageBox::No);
    box->setObjectName(QStringLiteral("DQuestion"));
    // A box closed without pressing Yes, by No or by Escape, gives `answered(false)`, since its
    // clicked button is then not the Yes button.
    OpenPrompt(owner, box, [box, answered = std::move(answered)](QDialog&) {
      answered(box->clickedButton() == box->button(QMessageBox::Yes));
    });
  };
  parts.message_box = [](const QString& text, BoxKind kind) {
    const QMessageBox::Icon icon = kind == BoxKind::kError     ? QMessageBox::Critical
                                   : kind == BoxKind::kWarning ? QMessageBox::Warning
                                                               : QMessageBox::Information;
    // Nothing waits on a notice: it stays on its own until read.
    auto* box = new QMessageBox(icon, QStringLiteral("Tavrel"), text, QMessageBox::Ok);
    // The box frees itself when dismissed; `show` rather than `exec` lets the caller go on at
    // once.
    box->setAttribute(Qt::WA_DeleteOnClose);
    StackOverActiveWindow(*box);
    box->show();
  };
  parts.temp_folder = [&runtime] { return runtime.private_temp().path(); };
  parts.viewer_closed = [&runtime](WindowId viewer) {
    // The viewer is marked as closing before anything else, ahead of the read mark, the expiry
    // stop and the pane's close.
    runtime.session_window().set_closing(viewer, true);
    // A message whose window closes has been read.
    MessageHistory& history = runtime.history();
    // Only an item still unread is marked, so a message that was already read is not marked a
    // second time.
    if (const TItem* item = history.FindItem(runtime.windows().HistoryItem(viewer)); item != nullptr && item->Read == 0)
      history.ShowMessageRead(item->Node, true);
    runtime.reception().StopExpiry(viewer);
    runtime.panes().CloseViewer(viewer);
  };
  parts.restore_tray = [&runtime] { runtime.settings().cShowTray(true); };
  parts.play_sound = [&runtime](const std::string& file) { runtime.helpers().PlayWAV(file, false); };
  parts.email = [&runtime] { return runtime.settings().options().EMail; };
  parts.message_font = [&runtime] { return QString::fromStdString(runtime.settings().options().MessageFont); };
  parts.message_folder = [&runtime] { return runtime.state().policy.ExportFolder; };
  parts.window_sound = [&runtime](WindowId viewer, std::optional<WindowSound> sound) {
    runtime.session_window().set_window_sound(viewer, std::move(sound));
  };
  parts.history_neighbours = [&runtime](WindowId viewer) {
    HistoryNeighbours around;
    MessageHistory& history = runtime.history();
    const TItem* item = history.FindItem(runtime.windows().HistoryItem(viewer));
    if (item == nullptr) return around;
    around.has_item = true;
    around.single_window = runtime.windows().Navigating(viewer);
    around.unread = history.unread_count();
    // Looked up at every message shown: the pane is not listed for it.
    const RowNeighbours rows = runtime.core_panes().Neighbours(item->Folder, item->Node);
    if (!rows.found) return around;
    // A row id of 0 means there is no neighbour on that side; a neighbour row with no history item
    // also leaves that side empty.
    if (rows.previous != 0) {
      if (const TItem* before = history.ItemOfRow(rows.previous)) around.previous = before->ID;
    }
    if (rows.next != 0) {
      if (const TItem* after = history.ItemOfRow(rows.next)) around.next = after->ID;
    }
    return around;
  };
  parts.history_show = [&runtime, &windows](WindowId viewer, const std::string& id) {
    MessageHistory& history = runtime.history();
    // The message being left is marked read before the viewer moves on.
    if (const TItem* current = history.FindItem(runtime.windows().HistoryItem(viewer))) {
      history.ShowMessageRead(current->Node, true);
    }
    const TItem* next = history.FindItem(id);
    if (next == nullptr) return;
    // What expired with the message shown before no longer closes this window.
    runtime.reception().StopExpiry(viewer);
    const RowId row = next->Node;
    // The viewer takes the new id before its content is streamed, so the id and the text shown
    // never disagree; the unread count is redone after the read mark.
    windows.SetHistoryItem(viewer, id);
    windows.cStreamToMessage(viewer, TaggedRecord(history.GetMessageStream(row)));
    history.ShowMessageRead(row, true);
    history.ShowMessageUnreadCount();
  };
  parts.history_delete = [&runtime, &windows](WindowId viewer, QObject* owner, std::function<void()> deleted) {
    MessageHistory& history = runtime.history();
    const std::string id = runtime.windows().HistoryItem(viewer);
    const TItem* item = history.FindItem(id);
    if (item == nullptr) return;
    // `id` and `viewer` are copied into the callback because the question may be answered after
    // this call has returned.
    const auto remove = [&runtime, &windows, viewer, id, deleted = std::move(deleted)](bool confirmed) {
      // Whatever the answer, a proceed prompt for the item does not outlive it.
      windows.CloseProceedPrompts(id);
      MessageHistory& history = runtime.history();
      // The item may have gone, or the viewer moved on, while the question waited.
      const TItem* item = history.FindItem(id);
      if (!confirmed || item == nullptr || runtime.windows().HistoryItem(viewer) != id) return;
      const RowId row = item->Node;
      std::optional<sqlite::Database> table;
      // The history table is opened only while it is in use; otherwise both delete routines get a
      // null table.
      if (history.HistoryTableInUse()) table = history.OpenTDHistory(history.path(), false);
      bool done = false;
      // An inbox item is marked read and moved to the deleted folder, and the viewer keeps its id;
      // an item in any other folder is removed outright and the viewer's id is cleared. `deleted`
      // runs only when the routine reports success.
      if (item->Folder == kFolderInbox) {
        history.ShowMessageRead(row, true);
        done = history.cMoveMessageToDeleted(row, table ? &*table : nullptr);
      } else {
        done = history.cDeleteMessageItem(row, table ? &*table : nullptr);
        if (done) runtime.windows().SetHistoryItem(viewer, "");
      }
      if (done && deleted) deleted();
    };
    if (item->Folder == kFolderSent) {
      history.ConfirmDeleteItem(owner, "Permanently remove this item from the sent folder?", remove);
    } else if (item->Folder == kFolderDeleted) {
      history.ConfirmDeleteItem(owner, "Permanently remove this item from the deleted folder?", remove);
    } else {
      // No question for other folders; for the inbox this is only a move to the deleted folder.
      remove(true);
    }
  };
  // The parts are handed over first, then the runtime's panes and session window are given the
  // hooks the windows now own.
  windows.set_message_parts(std::move(parts));
  runtime.panes().set_hooks(&windows.message_hooks());
  runtime.session_window().set_hooks(&windows.message_hooks());
}

}  // namespace tavrel::client::windows
