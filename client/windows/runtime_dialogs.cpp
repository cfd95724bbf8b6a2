/*
 * Connects the settings dialogs to one runtime and its main window. WireDialogs installs the
 * command callbacks for Options, Locations and the two personal lists, enables the Options actions
 * by policy, applies the restrictions and builds the status and auto-reply menus. Options is kept
 * to one dialog as a direct child of the main window, which OpenOptionsDialog reuses and
 * CloseDialogs deletes. The installed callbacks hold references to the runtime, the main window
 * and the windows object, so those must outlive the commands.
 */
#include "client/windows/runtime_dialogs.h"

#include <QAction>
#include <QPointer>
#include <algorithm>

#include "client/core/guard.h"
#include "client/windows/location_dialogs.h"
#include "client/windows/options_dialog.h"
#include "client/windows/personal_lists.h"
#include "client/windows/shortcuts_pane.h"
#include "client/windows/small_dialogs.h"

namespace tavrel::client::windows {
namespace {

// The phonebook callback asks the dialer to list the phonebook, then returns its entries without
// duplicates, in first-seen order; {"Home","Office","Home"} gives {"Home","Office"}.
LocationContext LocationsOf(ClientRuntime& runtime, WindowServices& prompts) {
  Locations& locations = runtime.links().locations();
  return LocationContext{locations, runtime.state().policy, prompts, runtime.store(), runtime.log(),
                         [&runtime, &locations] {
                           runtime.dial().ListPhonebook();
                           std::vector<std::string> entries;
                           for (const std::string& entry : locations.phonebook()) {
                             if (std::find(entries.begin(), entries.end(), entry) == entries.end())
                               entries.push_back(entry);
                           }
                           return entries;
                         }};
}

}  // namespace

TFOptions* OpenOptionsDialog(ClientRuntime& runtime, TavrelMainWindow& main, QtWindows& windows,
                             const DialogHooks& hooks) {
  // The policy is checked on every call, not only when wiring.
  if (runtime.state().policy.OptionsDisabled) return nullptr;
  // Only a direct child of the main window counts as the open dialog.
  TFOptions* open = main.findChild<TFOptions*>(QString(), Qt::FindDirectChildrenOnly);
  if (open == nullptr) {
    OptionsHooks options_hooks;
    options_hooks.applied = hooks.options_applied;
    // The caller's hook runs first, when one is set.
    options_hooks.directory_font = [&main, pane = hooks.directory_font](const QFont& font) {
      if (pane) pane(font);
      // My Shortcuts shows the same users as the directory, in the same font.
      if (auto* shortcuts = qobject_cast<TFShortcuts*>(main.pane(kPaneNumberShortcuts))) shortcuts->tree()->setFont(font);
    };
    // True only when the BDoNotDisturb action exists and is hidden; a missing action gives false.
    options_hooks.disturb_hidden = [&main] {
      const QAction* disturb = main.action(QStringLiteral("BDoNotDisturb"));
      return disturb != nullptr && !disturb->isVisible();
    };
    open = new TFOptions(runtime, windows, std::move(options_hooks), &main);  // frees itself when closed
  }
  // The dialog is shown, raised and activated whether it was just created or already open.
  open->show();
  open->raise();
  open->activateWindow();
  return open;
}

void ApplyRestrictions(const ClientPolicy& policy, TavrelMainWindow& main) {
  // A missing action is skipped; the presence items follow their three policy flags.
  if (QAction* a = main.action(QStringLiteral("BEditStatus"))) a->setVisible(!policy.StatusEditHidden);
  main.ShowPresenceItems(!policy.DoNotDisturbHidden, !policy.StatusChangeHidden, !policy.AutoReplyChangeHidden);
}

void CloseDialogs(TavrelMainWindow& main) {
  // Each open options dialog is deleted at once.
  for (TFOptions* open : main.findChildren<TFOptions*>(QString(), Qt::FindDirectChildrenOnly)) delete open;
}

void WireDialogs(ClientRuntime& runtime, TavrelMainWindow& main, QtWindows& windows, DialogHooks hooks) {
  MainCommands& c = main.commands();
  // The hooks are copied into the command, so later changes to the caller's copy do not reach it.
  c.options = [&runtime, &main, &windows, hooks] { OpenOptionsDialog(runtime, main, windows, hooks); };
  // The enabled state follows the policy as it stands at wiring time; ApplyRestrictions does not
  // touch these two actions.
  for (const char* name : {"MOptions", "BOptions"}) {
    if (QAction* a = main.action(QString::fromLatin1(name))) a->setEnabled(!runtime.state().policy.OptionsDisabled);
  }
  // Two forms are installed: the first opens the dialog without waiting and answers through done,
  // the second waits for the dialog. In both, cancel gives nullopt and OK without a chosen
  // location gives an empty string.
  windows.set_locations_dialog(
      [&runtime, &main, &windows](bool with_connect, std::function<void(std::optional<std::string>)> done) {
        auto* dialog = new TFLoc(LocationsOf(runtime, windows), &main);
        dialog->Prepare(with_connect);
        OpenPrompt(&main, dialog, [dialog, done = std::move(done)](QDialog&) {
          if (dialog->result() != QDialog::Accepted) return done(std::nullopt);
          done(dialog->chosen_id().value_or(std::string()));
        });
      },
      [&runtime, &main, &windows](bool with_connect) -> std::optional<std::string> {
        TFLoc dialog(LocationsOf(runtime, windows), &main);
        if (!dialog.Execute(with_connect)) return std::nullopt;
        return dialog.chosen_id().value_or(std::string());
      });
  c.locations = [&runtime] { runtime.links().MMLocationsClick(); };
  // Each personal-list editor refreshes only its own menu, status or auto-reply, when it reports a
  // change.
  const auto edit = [&runtime, &main, &windows](PersonalList which) {
    auto* dialog = new TFPersonalList(  // frees itself when closed
        which, runtime.store(), windows, runtime.log(),
        [&windows, which] {
          if (which == PersonalList::kStatus) {
            windows.RefreshPStatus();
          } else {
            windows.RefreshPAutoReply();
          }
        },
        &main);
    dialog->open();  // window-modal over the main window, without waiting here
  };
  // The commands below hold a reference to the policy, so they see later changes to its flags at
  // each call.
  const ClientPolicy& policy = runtime.state().policy;
  c.edit_status = [edit, &policy] {
    if (!policy.StatusEditHidden) edit(PersonalList::kStatus);
  };
  c.edit_auto_reply = [edit, &policy] {
    if (!policy.AutoReplyEditDisabled) edit(PersonalList::kAutoReply);
  };
  ApplyRestrictions(policy, main);
  c.status_list = [&runtime] { return ReadPersonalList(runtime.store(), PersonalList::kStatus); };
  c.auto_reply_list = [&runtime] { return ReadPersonalList(runtime.store(), PersonalList::kAutoReply); };
  // The menus are built only after status_list and auto_reply_list are installed above.
  main.RefreshPStatus();
  main.RefreshPAutoReply();
}

}  // namespace tavrel::client::windows
