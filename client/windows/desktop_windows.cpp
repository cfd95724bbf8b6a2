/*
 * Puts My Shortcuts, the macros, the automatic reply, the options' hot keys and sound in front of
 * QtWindows. Most overrides first pass the call on to the inner windows through inner(), then act
 * on their own parts. Until WireDesktop runs, runtime_, main_, shortcuts_ and macros_ are null,
 * and the methods that use them check for that, so an unwired layer only forwards. WireDesktop
 * builds the pane and the macros and chains the main window's commands: each new handler keeps the
 * one it replaces and calls it for every other pane number.
 */
#include "client/windows/desktop_windows.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QUrl>

#include "client/core/guard.h"
#include "client/core/headless_runtime.h"
#include "client/core/personal_folder.h"
#include "client/windows/directory_pane.h"
#include "client/windows/main_window.h"
#include "client/windows/message_composer.h"
#include "client/windows/recipient_picker.h"
#include "platform/qt_text.h"
#include "protocol/unique_id.h"

namespace tavrel::client::windows {

// The base is initialized before qt_ takes the pointer, so dereferencing `windows` here still sees
// the object. The cast selects the WindowServices reference that ForwardingWindows forwards to.
DesktopWindows::DesktopWindows(std::unique_ptr<QtWindows> windows)
    // As a WindowServices: the windows are the layer below, not a layer to copy.
    : ForwardingWindows(static_cast<WindowServices&>(*windows)), qt_(std::move(windows)) {}

DesktopWindows::~DesktopWindows() {
  // The main window and its panes outlive the core that this layer belongs to.
  if (shortcuts_ != nullptr) shortcuts_->Detach();
}

// The inner windows run the macro first; the macros run it only once WireDesktop has created them.
void DesktopWindows::ExecuteMacro(std::string_view macro_id) {
  inner().ExecuteMacro(macro_id);
  if (macros_) macros_->ExecuteMacro(std::string(macro_id));
}

void DesktopWindows::CreateTDMacros(const std::string& path) {
  inner().CreateTDMacros(path);
  if (macros_) macros_->CreateTDMacros(path);
}

void DesktopWindows::RefreshTDMacros() {
  inner().RefreshTDMacros();
  if (macros_) macros_->RefreshTDMacros();
}

// Does nothing before wiring. The `return` statements inside the guarded lambda leave only the
// lambda.
void DesktopWindows::cSendAutoReply(const TaggedRecord& message) {
  if (runtime_ == nullptr) return;
  Guarded(runtime_->log(), "cSendAutoReply", [&] {
    // Reads the fields that become the sender's name and uid and the subject.
    const std::string name = message.cGetString(103);
    const std::string uid = message.cGetString(109);
    const std::string subject = message.cGetString(105);
    // The chosen entry of the auto-reply menu; "None" when nothing is chosen.
    const std::string text = runtime_->session_window().checked_auto_reply().value_or("None");
    // A subject that already contains "AutoReply" is never answered, so two clients cannot reply
    // to each other forever. For example, "Hello" is answered as "RE: Hello (AutoReply)", and a
    // reply to that subject is skipped.
    if (text.empty() || text == "None" || subject.find("AutoReply") != std::string::npos) return;
    RecipientList sender;
    ObjectsAddObject(sender, name, uid);
    cMessageSimple(sender, "RE: " + subject + " (" + "AutoReply" + ")", text, false, false, false);
  });
}

void DesktopWindows::ShowShortcuts() {
  inner().ShowShortcuts();
  // The pane is shown only when wired. If the runtime is missing, the policy check is skipped.
  if (main_ == nullptr || shortcuts_ == nullptr) return;
  if (runtime_ != nullptr && !runtime_->state().policy.ShortcutsEnabled) return;
  main_->ShowPane(kPaneNumberShortcuts);
  main_->ClearSideBarSelection();
  main_->ShowMainMenu();
}

void DesktopWindows::RefreshTDShortcuts() {
  inner().RefreshTDShortcuts();
  if (shortcuts_ != nullptr) shortcuts_->RefreshTDShortcuts();
}

void DesktopWindows::FocusPaneTree() {
  inner().FocusPaneTree();
  // Focus moves to the shortcuts tree only while My Shortcuts is the current pane.
  if (main_ != nullptr && shortcuts_ != nullptr && main_->CurrentPane() == kPaneNumberShortcuts)
    shortcuts_->tree()->setFocus();
}

void DesktopWindows::ShowMainMenu() {
  inner().ShowMainMenu();
  if (main_ == nullptr || runtime_ == nullptr) return;
  const ClientPolicy& policy = runtime_->state().policy;
  // New Macro needs macros enabled and the item not hidden, while the shortcuts button follows
  // ShortcutsEnabled alone.
  if (QAction* item = main_->action(QStringLiteral("MMNewMacro")))
    item->setVisible(policy.MacrosEnabled && !policy.NewMacroItemHidden);
  if (QAction* button = main_->action(QStringLiteral("BShowShortcuts"))) button->setVisible(policy.ShortcutsEnabled);
}

void DesktopWindows::SetGlobalHotKey(HotKeySlot slot, std::string_view key_text, bool enabled) {
  inner().SetGlobalHotKey(slot, key_text, enabled);
  // The slot's old registration is always dropped first. A call with `enabled` false or an empty
  // key therefore just clears the slot.
  if (const auto it = option_keys_.find(slot); it != option_keys_.end()) {
    hot_keys_.Unregister(it->second);
    option_keys_.erase(it);
  }
  if (!enabled || key_text.empty() || runtime_ == nullptr) return;
  ClientRuntime* runtime = runtime_;
  // Captures the runtime pointer and the slot by value, since the lambda outlives this call.
  const auto fired = [runtime, slot] {
    if (slot == HotKeySlot::kProgram) {
      runtime->settings().HotKeyProgramDown();
    } else {
      runtime->settings().HotKeyDirectoryDown();
    }
  };
  int id = 0;
  const auto result = hot_keys_.Register(Q(key_text), fired, id);
  // Only a registered key keeps its id for the next unregister. A taken key is logged, and any
  // other result is neither kept nor logged.
  if (result == GlobalHotKeys::Result::kRegistered) {
    option_keys_[slot] = id;
  } else if (result == GlobalHotKeys::Result::kTaken) {
    runtime_->log().cWriteLog("Exception: [The hot key " + std::string(key_text) +
                              " is in use by another program] SetGlobalHotKey");
  }
}

void DesktopWindows::RegisterOptionHotKeys() {
  if (runtime_ == nullptr) return;
  const std::string key = runtime_->settings().SettingsKey("FOptions");
  const std::string program = runtime_->store().ReadText(key, "HotKey").value_or("");
  const std::string directory = runtime_->store().ReadText(key, "HotKeyDirectory").value_or("");
  // A missing stored text reads as empty and is passed as disabled, which unregisters that slot.
  SetGlobalHotKey(HotKeySlot::kProgram, program, !program.empty());
  SetGlobalHotKey(HotKeySlot::kDirectory, directory, !directory.empty());
}

bool DesktopWindows::PlaySoundFile(const std::string& path, bool loop) {
  inner().PlaySoundFile(path, loop);
  last_sound_ = path;
  // One QSoundEffect is created on first use and reused. Stopping it before changing the source
  // ends any looping sound.
  if (!sound_) sound_ = std::make_unique<QSoundEffect>();
  sound_->stop();
  sound_->setSource(QUrl::fromLocalFile(Q(path)));
  sound_->setLoopCount(loop ? QSoundEffect::Infinite : 1);
  sound_->play();
  // The inner windows' result is ignored. The return reflects only this effect's status right
  // after play().
  return sound_->status() != QSoundEffect::Error;
}

void DesktopWindows::StopSound() {
  inner().StopSound();
  if (sound_) sound_->stop();
}

void DesktopWindows::ShortcutsEdit(const QString& command) {
  if (shortcuts_ == nullptr || runtime_ == nullptr) return;
  Guarded(runtime_->log(), "TFMain.EditCommand", [&] {
    if (command == QStringLiteral("Copy")) {
      // Copy and Cut replace the whole buffer. The buffer is not cleared by Paste, so it can be
      // pasted again.
      copy_buffer_ = shortcuts_->CreateObjectListSelectedS();
    } else if (command == QStringLiteral("Cut")) {
      copy_buffer_ = shortcuts_->CreateObjectListSelectedS();
      shortcuts_->DeleteSelected();
    } else if (command == QStringLiteral("Paste")) {
      // An empty buffer makes Paste a no-op, with nothing added and nothing saved.
      if (copy_buffer_.empty()) return;
      shortcuts_->AddObjectsToShort(copy_buffer_);
      shortcuts_->SaveShortcuts();
    } else if (command == QStringLiteral("Delete")) {
      shortcuts_->DeleteSelected();
    } else if (command == QStringLiteral("Rename")) {
      shortcuts_->Rename();
    }
  });
}

// Every reference captured below (runtime, main, desktop, directory) must outlive the pane, the
// macros and the commands that hold these lambdas.
void WireDesktop(ClientRuntime& runtime, TavrelMainWindow& main, DesktopWindows& desktop, TFDirectory& directory) {
  desktop.runtime_ = &runtime;
  desktop.main_ = &main;
  desktop.shortcut_table_ = std::make_unique<ShortcutTable>(runtime.tables());
  ShortcutsParts parts{runtime.status(),
                       runtime.session_window(),
                       *desktop.shortcut_table_,
                       [&runtime] { return PersonalTablePath(runtime.state().run, "MyShortcuts"); },
                       desktop,
                       runtime.log(),
                       [] { return CreateUniqueID(); },
                       [&runtime] { return runtime.startup().closing(); },
                       [&runtime](const std::string& file) { runtime.helpers().PlayWAV(file, false); }};
  // The pane is handed to the main window just below. The desktop keeps only a raw pointer, which
  // is why the destructor detaches it.
  auto* pane = new TFShortcuts(std::move(parts));
  desktop.shortcuts_ = pane;
  main.AddPane(kPaneNumberShortcuts, pane);  // the window owns the panes
  pane->set_store(&runtime.store());
  pane->directory_font = [&runtime] { return Q(runtime.settings().options().DirectoryFont); };
  pane->on_feature = [&main](int feature) { main.ExecuteFeature(feature); };
  pane->on_edit = [&desktop](const QString& command) { desktop.ShortcutsEdit(command); };
  // Each call creates a fresh picker for users only (not e-mail), which is opened on the pane and
  // reports the chosen objects to `chosen`.
  pane->pick_users = [&runtime, &desktop, pane](std::function<void(const ObjectList&)> chosen) {
    PickerContext context{DirectoryContext{runtime.state().policy, runtime.status().users(),
                                           runtime.settings().options().DirectorySorted, &runtime.log()},
                          desktop, &runtime.store()};
    auto* picker = new TFAdd(context);
    picker->set_email(false);
    picker->SetHeader(QStringLiteral("Add to My Shortcuts"), QStringLiteral("  Users:"));
    picker->Open(*pane, std::move(chosen));
  };
  directory.on_add_shortcuts = [pane](const ObjectList& list) {
    pane->AddObjectsToShort(list);
    pane->SaveShortcuts();
  };

  MainCommands& c = main.commands();
  // The handler being replaced is captured by value. Other pane numbers still reach it, or get an
  // empty list when there was none.
  c.selection = [pane, previous = c.selection](int number) {
    if (number == kPaneNumberShortcuts) return pane->CreateObjectListSelectedS();
    return previous ? previous(number) : ObjectList{};
  };
  // Without an earlier handler, other panes report no multiple selection.
  c.multiple = [pane, previous = c.multiple](int number) {
    if (number == kPaneNumberShortcuts) return pane->cIsMultipleS();
    return previous && previous(number);
  };
  c.show_pane = [&desktop, previous = c.show_pane](int number) {
    if (number == kPaneNumberShortcuts) {
      desktop.ShowShortcuts();
      return;
    }
    if (previous) previous(number);
  };
  c.shortcuts_edit = [&desktop](const QString& command) { desktop.ShortcutsEdit(command); };
  // The new-password dialog; the password goes to the server in its string-cipher form.
  c.change_password = [&runtime] { runtime.session().cInChangePassword(); };

  // The four empty slots are filled one by one below, before the parts are moved into Macros.
  MacroParts macro_parts{main, desktop, runtime.tables(), runtime.log(), &desktop.hot_keys_, {}, {}, {}, {}};
  macro_parts.create_composer = [&desktop](const ObjectList& to) { return desktop.qt().CreateComposer(to); };
  macro_parts.selection = [&main, pane, &directory] {
    // Macros act on My Shortcuts' selection when that pane is current, otherwise on the
    // directory's.
    return main.CurrentPane() == kPaneNumberShortcuts ? pane->CreateObjectListSelectedS() : directory.Selection();
  };
  macro_parts.unique_id = [] { return CreateUniqueID(); };
  macro_parts.make_link = [&runtime](const std::string& id, const std::string& name) {
    // The program as it was started (its folder holds the macros), not where a link points.
    const std::string program =
        runtime.state().run.ProgramFolder + QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString();
    runtime.helpers().cMakeShortcut(program, {"/MACRO=" + id}, name, 0, SpecialFolder::kDesktop);
  };
  desktop.macros_ = std::make_unique<Macros>(std::move(macro_parts));
  Macros* macros = desktop.macros_.get();
  macros->set_store(&runtime.store());
  c.new_macro = [&runtime, macros] {
    if (runtime.state().policy.MacrosEnabled) macros->NewMacro();
  };
  // The composer hooks are set only when the windows expose message parts.
  if (MessageParts* message_parts = desktop.qt().message_parts()) {
    message_parts->copy_buffer = [&desktop] { return desktop.copy_buffer(); };
    // Directory and My Shortcuts nodes dragged onto a composer: the source tree's selection.
    message_parts->dragged_objects = [&directory, pane](const QObject* source) -> std::optional<ObjectList> {
      if (source == directory.tree()) return directory.Selection();
      // A drag from any other source yields no objects.
      if (source == pane->tree()) return pane->CreateObjectListSelectedS();
      return std::nullopt;
    };
    message_parts->message_to_macro = [&runtime, macros](TFMessageOut& composer, const std::string& name) {
      if (runtime.state().policy.MacrosEnabled) macros->cMessageToMacro(composer, name);
    };
  }
  // Tray balloons from the core are shown by the main window, with the texts converted to QString.
  runtime.main_window().set_balloon_sink([&main](std::string_view title, std::string_view text, int seconds) {
    main.ShowBalloon(Q(title), Q(text), seconds);
  });
}

}  // namespace tavrel::client::windows
