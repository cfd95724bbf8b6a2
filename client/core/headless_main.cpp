// The client without windows, for servers and desktops without a display and for process
// tests: the whole start-up, the session or the peers, reception and presence, and the close
// path on SIGTERM or SIGINT (announcing "Offline" as closing the window would). The folder of
// argv[0] is the program folder. TAVREL_CONTROL_PORT moves the loopback control port. A
// send-and-quit run ("/MESSAGE=") exits with 0 only when the server took its message, and
// otherwise says why on stderr.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <span>

#include <QCoreApplication>
#include <QTimer>

#include "client/core/headless_runtime.h"
#include "client/core/loopback_control.h"
#include "platform/user_data_folder.h"
#include "this_program_usage.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (tavrel::platform::AsksForHelp(argc, argv)) return tavrel::platform::PrintUsage(kProgramUsage);
  QCoreApplication app(argc, argv);
  tavrel::client::RuntimeOptions options;
  options.program_file = tavrel::platform::StartedProgramFile(argc > 0 ? argv[0] : nullptr);
  options.record_calls = false;
  options.control_port = tavrel::client::ControlPortFromEnvironment();
  tavrel::client::HeadlessRuntime runtime(std::move(options));
  runtime.set_on_closed([] { QCoreApplication::quit(); });

  std::signal(SIGTERM, RequestStop);
  std::signal(SIGINT, RequestStop);
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (stop_requested != 0) runtime.shell().CloseMainWindow();
  });
  watch.start(100);

  runtime.Initialize(std::span<char*>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
  std::cout << "READY" << std::endl;
  if (!runtime.closed()) QCoreApplication::exec();
  const int code = runtime.ExitCode();
  if (const std::string why = runtime.ExitReason(); !why.empty()) std::cerr << why << std::endl;
  return code;
}
