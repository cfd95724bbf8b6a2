// The client without windows, for servers and desktops without a display and for process
// tests: the whole start-up, the session or the peers, reception and presence, and the close
// path on SIGTERM or SIGINT (announcing "Offline" as closing the window would). The folder of
// argv[0] is the program folder. TAVREL_CONTROL_PORT moves the loopback control port. A
// send-and-quit run ("/MESSAGE=") exits with 0 only when the server took its message, and
// otherwise says why on stderr. "READY" on stdout says that the start-up is done and the client
// runs. "/SETSERVER=address" saves the server as the connection wizard would: a host without a
// display has no wizard. A server address that is none refuses the start (exit code 2).
// "/PASSWORDFILE=path" takes the logon's password from a file only its user may read, and
// "/PASSWORDFILE=-" from standard input, where no other user sees it as they see "/PASSWORD=";
// a file others may read refuses the start (exit code 2).
#include <iostream>
#include <optional>
#include <string>

#include "client/core/command_line.h"
#include "client/core/headless_program.h"
#include "client/core/password_file.h"
#include "client/core/switch_check.h"
#include "client/core/text_helpers.h"
#include "this_program_usage.h"

int main(int argc, char** argv) {
  if (const auto code = tavrel::platform::AnswerBeforeStart(argc, argv, kProgramUsage)) return *code;
  constexpr std::string_view kAddressSwitches[] = {"/SERVER", "/SETSERVER"};
  if (const auto code = tavrel::client::RefuseBadSwitches(argc, argv, kProgramUsage, kAddressSwitches)) return *code;
  std::string set_server;
  std::optional<std::string> password_file;
  for (int i = 1; i < argc; ++i) {
    const tavrel::client::SwitchArgument argument = tavrel::client::SplitArgument(argv[i]);
    if (argument.name == "/SETSERVER") set_server = tavrel::client::Trim(argument.value);
    if (argument.name == "/PASSWORDFILE") password_file = tavrel::client::Trim(argument.value);
  }
  std::optional<std::string> password;
  if (password_file) {
    tavrel::client::PasswordSource source = tavrel::client::ReadPasswordSource(*password_file);
    if (!source.refusal.empty()) {
      std::cerr << kProgramUsage.name << ": " << source.refusal << std::endl;
      return 2;
    }
    password = std::move(source.password);
  }
  return tavrel::client::RunWithoutWindows(argc, argv, [] { std::cout << "READY" << std::endl; },
                                           std::move(set_server), std::move(password));
}
