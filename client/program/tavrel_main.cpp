// Tavrel, the client with its windows: the core's whole start-up through the one composition
// root, with the desktop windows in front of the headless ones. The folder of the program file
// is the program folder; TAVREL_CONTROL_PORT moves the loopback control port (tests run
// several clients). SIGTERM and SIGINT close the main window as its close box would.
#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>

#include "client/collab/chat_main_window.h"
#include "client/collab/chat_rooms.h"
#include "client/collab/chat_window.h"
#include "client/collab/remote_admin.h"
#include "client/collab/remote_admin_dialog.h"
#include "client/collab/remote_admin_system.h"
#include "client/collab/app_share_window.h"
#include "client/collab/remote_sessions.h"
#include "client/core/command_line.h"
#include "client/core/headless_program.h"
#include "client/core/headless_runtime.h"
#include "client/core/loopback_control.h"
#include "client/core/status_reception.h"
#include "client/core/switch_check.h"
#include "client/windows/desktop_windows.h"
#include "client/windows/directory_pane.h"
#include "client/windows/history_pane.h"
#include "client/windows/image_list.h"
#include "client/windows/main_window.h"
#include "client/windows/message_composer.h"
#include "client/windows/qt_windows.h"
#include "client/windows/runtime_dialogs.h"
#include "client/windows/runtime_main_window.h"
#include "client/windows/runtime_message_parts.h"
#include "client/windows/small_dialogs.h"
#include "platform/user_data_folder.h"
#include "this_program_usage.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (const auto code =
          tavrel::platform::AnswerBeforeStart(argc, argv, kProgramUsage, tavrel::platform::ToolkitOptions::kQtGui))
    return *code;
  using namespace tavrel::client;
  constexpr std::string_view kAddressSwitches[] = {"/SERVER"};
  if (const auto code = RefuseBadSwitches(argc, argv, kProgramUsage, kAddressSwitches)) return *code;
  // A start that only hands "/UNLOAD" or "/MACRO=" to the running client opens no window: it
  // needs no display, and reaches the client from a terminal or a script without one.
  if (ForwardsARequest(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0))))
    return RunWithoutWindows(argc, argv);
  QApplication app(argc, argv);
  // From the first window on a stop request only sets a flag that the watch below acts on.
  std::signal(SIGTERM, RequestStop);
  std::signal(SIGINT, RequestStop);
  QApplication::setApplicationName(QStringLiteral("Tavrel"));
  QApplication::setDesktopFileName(QStringLiteral("tavrel"));
  QApplication::setWindowIcon(windows::ProgramIcon());
  // The main window may hide in the tray; the core's close path ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  RuntimeOptions options;
  options.program_file = tavrel::platform::StartedProgramFile(argc > 0 ? argv[0] : nullptr);
  options.record_calls = false;
  options.control_port = ControlPortFromEnvironment();
  std::unique_ptr<windows::TavrelMainWindow> main_window;
  windows::QtWindows* qt_windows = nullptr;
  windows::DesktopWindows* desktop = nullptr;
  options.front_windows = [&](ClientRuntime& runtime, WindowServices& below) -> std::unique_ptr<WindowServices> {
    main_window = std::make_unique<windows::TavrelMainWindow>(runtime.store(), runtime.state());
    auto windows = std::make_unique<windows::QtWindows>(below, *main_window, runtime.store(), runtime.state());
    qt_windows = windows.get();
    // My Shortcuts, macros, hot keys and sounds stand in front of the windows.
    auto front = std::make_unique<windows::DesktopWindows>(std::move(windows));
    desktop = front.get();
    return front;
  };
  options.front_shell = [&](ClientRuntime&, MainWindowShell& below) -> std::unique_ptr<MainWindowShell> {
    return std::make_unique<windows::QtShell>(below, *main_window);
  };
  windows::QtHistoryPanes* history_panes = nullptr;
  options.front_panes = [&](ClientRuntime& runtime, HistoryPanes& below) -> std::unique_ptr<HistoryPanes> {
    auto panes = std::make_unique<windows::QtHistoryPanes>(below, runtime.store());
    history_panes = panes.get();
    return panes;
  };

  // Chat rooms in front of remote control, application sharing and voice, in front of the
  // headless collaboration; the windows are made by the models.
  std::unique_ptr<RemoteSessions> remote_sessions;
  std::unique_ptr<windows::QtAppShareWindows> app_share_windows;
  std::unique_ptr<windows::QtChatWindows> chat_windows;
  ChatRooms* chat_rooms = nullptr;
  // Remote administration in front of the chat rooms, acting on this machine.
  std::unique_ptr<ChatRooms> rooms_holder;
  const auto admin_starter = MakeDesktopStarter();
  const auto admin_power = MakeLogindPower();
  const auto admin_windows = MakeX11Windows();
  const auto admin_processes = MakeProcProcesses();
  RemoteAdmin* remote_admin = nullptr;
  options.front_collaboration = [&](ClientRuntime& runtime,
                                    CollaborationServices& below) -> std::unique_ptr<CollaborationServices> {
    remote_sessions = std::make_unique<RemoteSessions>(runtime, below);
    app_share_windows = std::make_unique<windows::QtAppShareWindows>(remote_sessions->sharing());
    remote_sessions->sharing().set_window_factory(app_share_windows.get());
    remote_sessions->remote().set_password_prompt(
        [&runtime](std::string_view caption, std::string_view title, std::string_view message,
                   std::function<void(std::optional<std::string>)> answered) {
          windows::PasswordPrompt(runtime.store(), caption, title, message, std::move(answered));
        });
    rooms_holder = std::make_unique<ChatRooms>(runtime, *remote_sessions);
    chat_rooms = rooms_holder.get();
    chat_windows = std::make_unique<windows::QtChatWindows>(*rooms_holder);
    rooms_holder->set_window_factory(chat_windows.get());
    auto admin = std::make_unique<RemoteAdmin>(
        runtime, *rooms_holder,
        RemoteAdminSystem{admin_starter.get(), admin_power.get(), admin_windows.get(), admin_processes.get()});
    remote_admin = admin.get();
    return admin;
  };

  ClientRuntime runtime(std::move(options));
  windows::WireMessageWindows(runtime, *qt_windows);
  qt_windows->message_parts()->chat_create = [chat_rooms](const RecipientList& objects, std::string_view title) {
    chat_rooms->cOutChatCreate(objects, title);
  };
  qt_windows->set_open_history_item([&runtime](std::string_view item) {
    if (TItem* found = runtime.history().FindItem(item)) runtime.history().ShowMessageItem(found->Node, false);
  });
  main_window->set_close_request([&runtime] { runtime.core_shell().CloseMainWindow(); });
  auto* directory = new windows::TFDirectory(runtime.state().policy, runtime.status().users());
  directory->set_log(&runtime.log());
  main_window->AddPane(windows::kPaneNumberDirectory, directory);  // the window owns the panes
  const std::pair<int, int> history_pane_numbers[] = {{kFolderInbox, windows::kPaneNumberInbox},
                                                      {kFolderSent, windows::kPaneNumberSent},
                                                      {kFolderDeleted, windows::kPaneNumberDeleted}};
  for (const auto& [folder, number] : history_pane_numbers) {
    windows::TFHistoryPane* pane = history_panes->pane(folder);
    main_window->AddPane(number, pane);
    pane->on_delete = [&runtime](int f) { runtime.history().DeleteCommand(f); };
    pane->on_rename = [&runtime](int f) { runtime.history().RenameMessageItem(f); };
    pane->on_open = [&runtime](RowId row) { runtime.history().ShowMessageItem(row, false); };
  }
  history_panes->set_inbox_caption_sink([&main_window](const QString& caption) {
    main_window->SetSideBarItemCaption(QStringLiteral("Inbox"), caption);
  });
  windows::WireMainWindow(runtime, *main_window, *qt_windows, *directory, *history_panes);
  windows::DialogHooks dialog_hooks;
  dialog_hooks.directory_font = [directory](const QFont& font) { directory->tree()->setFont(font); };
  dialog_hooks.options_applied = [&desktop] { desktop->RegisterOptionHotKeys(); };
  windows::WireDialogs(runtime, *main_window, *qt_windows, std::move(dialog_hooks));
  windows::AddChatRooms(runtime, *main_window, *chat_rooms, *chat_windows, *directory);
  main_window->commands().send_feature = [&, others = main_window->commands().send_feature](
                                             int feature, const ObjectList& selection) {
    if (feature != windows::kFeatureRemoteAdmin) {
      if (others) others(feature, selection);
      return;
    }
    windows::AdminWiring wiring;
    wiring.admin = remote_admin;
    wiring.store = &runtime.store();
    wiring.log = &runtime.log();
    wiring.recipients = [mw = main_window.get()]() -> std::optional<RecipientList> {
      const int pane = mw->CurrentPane();
      if ((pane != windows::kPaneNumberDirectory && pane != windows::kPaneNumberShortcuts) || !mw->commands().selection)
        return std::nullopt;
      return mw->commands().selection(pane);
    };
    wiring.message = [&qt_windows](const RecipientList& objects) {
      if (QWidget* composer = qt_windows->CreateComposer(objects)) composer->show();
    };
    wiring.chat = [&chat_rooms](const RecipientList& objects) { chat_rooms->cOutChatCreate(objects, "General Discussion"); };
    if (windows::TFAdmin* dialog = windows::CreateAdmin(std::move(wiring))) dialog->show();
  };
  windows::WireDesktop(runtime, *main_window, *desktop, *directory);
  if (windows::TFShortcuts* shortcuts = desktop->shortcuts()) {
    chat_windows->AddDropSource(shortcuts->tree(), [shortcuts] { return shortcuts->CreateObjectListSelectedS(); });
  }
  // Remote control, AppShare and Voice Conference start from the feature list.
  windows::WireRemoteSessions(
      *main_window, *remote_sessions, *app_share_windows,
      [qt_windows](const RecipientList& members) {
        if (windows::TFMessageOut* composer = qt_windows->CreateComposer(members)) {
          composer->show();
          composer->raise();
        }
      },
      [chat_rooms](const RecipientList& members) { chat_rooms->cOutChatCreate(members, "Private Discussion"); });
  chat_windows->prompts.private_message = [qt_windows](const RecipientList& members) {
    if (windows::TFMessageOut* composer = qt_windows->CreateComposer(members)) {
      composer->show();
      composer->raise();
    }
  };
  // Session windows take people from the same trees as the room windows.
  app_share_windows->hooks.dropped = chat_windows->prompts.dropped;
  runtime.set_on_closed([&main_window, &history_panes] {
    history_panes->SaveColumns();
    windows::DropPrompts();
    windows::CloseDialogs(*main_window);
    main_window->AllowClose();
    QApplication::quit();
  });

  // A stop request first ends any modal dialog (the start-up's "already running" notice, a
  // question): the close path must not run beneath a dialog or a start-up still in progress.
  bool initializing = true;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    // An /UNLOAD during a start-up box ends the box the same way.
    if (stop_requested == 0 && !runtime.close_deferred()) return;
    if (QWidget* modal = QApplication::activeModalWidget()) {
      if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
      else modal->close();
      return;
    }
    if (!initializing) runtime.core_shell().CloseMainWindow();
  });
  watch.start(100);

  runtime.Initialize(std::span<char*>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
  initializing = false;
  windows::ApplyRestrictions(runtime.state().policy, *main_window);
  if (!runtime.closed()) QApplication::exec();
  const int code = runtime.ExitCode();
  if (const std::string why = runtime.ExitReason(); !why.empty()) std::cerr << why << std::endl;
  return code;
}
