// The client without windows, for servers and desktops without a display and for process
// tests: the whole start-up, the session or the peers, reception and presence, and the close
// path on SIGTERM or SIGINT (announcing "Offline" as closing the window would). The folder of
// argv[0] is the program folder. TAVREL_CONTROL_PORT moves the loopback control port. A
// send-and-quit run ("/MESSAGE=") exits with 0 only when the server took its message, and
// otherwise says why on stderr.
#include <iostream>

#include "client/core/headless_program.h"
#include "this_program_usage.h"

int main(int argc, char** argv) {
  if (tavrel::platform::AsksForHelp(argc, argv)) return tavrel::platform::PrintUsage(kProgramUsage);
  return tavrel::client::RunWithoutWindows(argc, argv, [] { std::cout << "READY" << std::endl; });
}
