#include "client/core/headless_program.h"

#include <csignal>
#include <iostream>
#include <span>

#include <QCoreApplication>
#include <QTimer>

#include "client/core/headless_runtime.h"
#include "client/core/loopback_control.h"
#include "platform/user_data_folder.h"

namespace tavrel::client {
namespace {

volatile std::sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

}  // namespace

int RunWithoutWindows(int argc, char** argv, const std::function<void()>& ready, std::string set_server,
                      std::optional<std::string> password) {
  QCoreApplication app(argc, argv);
  RuntimeOptions options;
  options.program_file = platform::StartedProgramFile(argc > 0 ? argv[0] : nullptr);
  options.record_calls = false;
  options.control_port = ControlPortFromEnvironment();
  options.set_server = std::move(set_server);
  options.start_password = std::move(password);
  HeadlessRuntime runtime(std::move(options));
  runtime.set_on_closed([] { QCoreApplication::quit(); });

  std::signal(SIGTERM, RequestStop);
  std::signal(SIGINT, RequestStop);
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (stop_requested != 0) runtime.shell().CloseMainWindow();
  });
  watch.start(100);

  runtime.Initialize(std::span<char*>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
  const ClientState& state = runtime.state();
  // A running client in peer mode, where its user named a server, says so where it was started.
  if (!state.start.SendAndQuit && !state.run.MissingLocation.empty())
    std::cerr << state.run.MissingLocation << " The client runs without a server"
              << (state.start.StartLocationName.empty()
                      ? " (/SETSERVER=" + state.start.StartServerAddress + " saves that address as the location Default)."
                      : ".")
              << std::endl;
  // Only a client that goes on running is ready: not a start that forwards a request, sends a
  // message and quits, or ends because the folder's client runs.
  if (ready && state.run.NormalStart && !state.start.SendAndQuit && !runtime.closed()) ready();
  if (!runtime.closed()) QCoreApplication::exec();
  const int code = runtime.ExitCode();
  if (const std::string why = runtime.ExitReason(); !why.empty()) std::cerr << why << std::endl;
  return code;
}

}  // namespace tavrel::client
